// For our own implementations of the host interfaces (plugin, observers,
// manager): derive from Implements<Interface, Self> instead of Interface.
// In MSVC's layout it supplies slot 0, the scalar deleting destructor, from
// Self's destructor; in GCC's own layout it is the interface itself.
#ifndef HOST_INTERFACE_IMPL_H
#define HOST_INTERFACE_IMPL_H

#include "host/rtc_av_plugin.h"

namespace corvan::nrv {

#if defined(CVNRV_MSVC_LAYOUT)
template <class Interface, class Self>
class Implements : public Interface {
public:
    // Destroys the object; frees it only when the caller asks with bit 0. An
    // MSVC host destroying an object it did not allocate passes 0.
    void* __thiscall scalarDeletingDestructor(unsigned int flags) override {
        Self* self = static_cast<Self*>(this);
        self->~Self();
        if (flags & 1u) ::operator delete(self);
        return self;
    }
};
#else
template <class Interface, class Self>
using Implements = Interface;
#endif

} // namespace corvan::nrv

#endif // HOST_INTERFACE_IMPL_H
