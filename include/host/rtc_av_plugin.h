// The host's plugin contract: the interfaces the host calls on a plugin, the
// frame record it hands to capture observers, the plugin manager and its log
// function. The layout, virtual order and linkage are fixed by hosts that
// already exist: nothing may be added, removed or reordered here.
#ifndef HOST_RTC_AV_PLUGIN_H
#define HOST_RTC_AV_PLUGIN_H

#include <cstdint>

// Windows hosts are built with MSVC, so a GCC (MinGW) build declares the
// interfaces in MSVC's layout: a virtual destructor takes one vtable slot
// there, the scalar deleting destructor, where GCC's own ABI gives it two.
// Slot 0 is declared as that function; a protected non-virtual destructor
// and a destroying operator delete keep `delete p` working, through slot 0.
// The other members are thiscall, GCC's default there as MSVC's.
#if defined(_WIN32) && !defined(_MSC_VER)
#  define CVNRV_MSVC_LAYOUT 1
#  include <new>
#  define CVNRV_INTERFACE_DESTRUCTOR(Interface)                                      \
    virtual void* __thiscall scalarDeletingDestructor(unsigned int flags) = 0; /* bit 0: free */ \
    void operator delete(Interface* p, std::destroying_delete_t) {                     \
        if (p) p->scalarDeletingDestructor(1u); /* the language leaves null to us */   \
    }                                                                                  \
                                                                                       \
protected:                                                                             \
    ~Interface() = default;                                                            \
                                                                                       \
public:
#else
#  define CVNRV_INTERFACE_DESTRUCTOR(Interface) virtual ~Interface() {}
#endif

#if defined(_WIN32)
#  if defined(CVNRV_BUILDING_MANAGER)
#    define CVNRV_MANAGER_API __declspec(dllexport)
#  else
#    define CVNRV_MANAGER_API __declspec(dllimport)
#  endif
#  if defined(CVNRV_BUILDING_PLUGIN)
#    define CVNRV_PLUGIN_API __declspec(dllexport)
#  else
#    define CVNRV_PLUGIN_API __declspec(dllimport)
#  endif
#  define CVNRV_CDECL __cdecl
#else
#  define CVNRV_MANAGER_API __attribute__((visibility("default")))
#  define CVNRV_PLUGIN_API __attribute__((visibility("default")))
#  define CVNRV_CDECL
#endif

namespace corvan::nrv {

constexpr uint32_t kBgReplaceObserverId  = 0xF5AF0001;
constexpr uint32_t kBgBlurringObserverId = 0xF5AF0002;

// One captured frame. Valid only for the duration of onVideoFrame.
struct VideoCaptureFrame {
    uint32_t type;    // leading field, never read by the plugin
    int32_t  width;
    int32_t  height;
    uint8_t* data;
};

class ICRTCAvPluginVideoCaptureObserver {
public:
    CVNRV_INTERFACE_DESTRUCTOR(ICRTCAvPluginVideoCaptureObserver)
    virtual bool onVideoFrame(VideoCaptureFrame* frame) = 0;   // [capture thread, per frame]
    virtual void onCaptureEvent() = 0;                          // [capture thread]
};

class ICRTCAvPlugin {
public:
    CVNRV_INTERFACE_DESTRUCTOR(ICRTCAvPlugin)
    virtual void        release() = 0;
    virtual const char* getParameter(const char* key) = 0;
    virtual int32_t     setParameter(const char* key, const char* value) = 0;
    virtual bool        checkInterface(uint32_t id) = 0;
    virtual void*       queryInterface(uint32_t id) = 0;
    virtual int32_t     load(const char* path) = 0;
    virtual int32_t     unload() = 0;
    virtual int32_t     activate(bool on) = 0;
    virtual bool        isSupported() = 0;
};

using CreatePluginFn = ICRTCAvPlugin* (*)();

// The host's plugin manager. The plugin calls registerPlugin only; the five
// operations before it belong to the host (our stand-in implements them).
class ICRtcAvPluginManager {
public:
    CVNRV_INTERFACE_DESTRUCTOR(ICRtcAvPluginManager)
    virtual int32_t        loadPlugin(const char* libraryPath) = 0;   // load a plugin library file; 0 or -1
    virtual int32_t        pluginCount() = 0;                         // factories registered so far
    virtual const char*    pluginName(int32_t index) = 0;             // name of factory #index, or null
    virtual ICRTCAvPlugin* createPlugin(const char* name) = 0;        // call the factory registered under name, or null
    virtual int32_t        registerPlugin(const char* name, CreatePluginFn factory) = 0;
};

} // namespace corvan::nrv

extern "C" {
CVNRV_MANAGER_API corvan::nrv::ICRtcAvPluginManager* CVNRV_CDECL createCRtcAvPluginManager();
CVNRV_MANAGER_API void CVNRV_CDECL PluginLog(const char* logName, const char* file, int32_t line, const char* format, ...);
CVNRV_PLUGIN_API corvan::nrv::ICRTCAvPlugin* CVNRV_CDECL createCNRVAvPlugin();   // the plugin's one export
}

#endif // HOST_RTC_AV_PLUGIN_H
