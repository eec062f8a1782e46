// XNNPACK start-up with an allocator that can tell how many bytes a
// segmenter's operators hold (packed weights, indirection buffers), so
// memoryBytes() reports them too.
#ifndef AW_SEGMENTATION_XNN_MEMORY_H
#define AW_SEGMENTATION_XNN_MEMORY_H

#include <cstddef>
#include <string>

namespace awseg {

// Initialises XNNPACK once per process. When another component of the
// process initialised it first, its allocator stays in place and
// XnnAllocationScope counts nothing.
bool initXnnpack(std::string* error);

// Counts the bytes XNNPACK allocates (less what it frees) on this thread
// while the scope is alive. Scopes do not nest.
class XnnAllocationScope {
public:
    XnnAllocationScope();
    ~XnnAllocationScope();
    XnnAllocationScope(const XnnAllocationScope&) = delete;
    XnnAllocationScope& operator=(const XnnAllocationScope&) = delete;
    std::size_t bytes() const { return bytes_ > 0 ? std::size_t(bytes_) : 0; }

private:
    long long bytes_ = 0;
};

} // namespace awseg

#endif // AW_SEGMENTATION_XNN_MEMORY_H
