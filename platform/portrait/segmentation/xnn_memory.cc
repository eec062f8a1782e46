/*
 * Supplies XNNPACK with an allocator that keeps a byte balance for the XnnAllocationScope open on
 * the calling thread. Opening a scope points the thread-local counter at the scope's own total;
 * allocations then add the requested size and frees subtract the size stored in the block's
 * header. With no scope open the same functions serve memory and count nothing.
 */
#include "xnn_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <xnnpack.h>

namespace awseg {

namespace {

thread_local long long* t_counter = nullptr;

// Every block carries its size and the start of the underlying malloc
// block just below the address handed out, so frees can be counted.
struct alignas(16) BlockHeader {
    void* raw;
    std::size_t size;
};

void* allocateAligned(std::size_t alignment, std::size_t size) {
    if (alignment < alignof(BlockHeader))
        alignment = alignof(BlockHeader);
    // Without this check a size near SIZE_MAX would wrap the sum below into a small request.
    if (size > SIZE_MAX - alignment - sizeof(BlockHeader))
        return nullptr;
    void* raw = std::malloc(size + alignment + sizeof(BlockHeader));
    if (raw == nullptr)
        return nullptr;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw) + sizeof(BlockHeader);
    // Rounding up by mask needs a power-of-two alignment. With alignment 64 and raw at 0x1010,
    // first is 0x1020 and user 0x1040, leaving the header at 0x1030, inside the block.
    const std::uintptr_t user = (first + alignment - 1) & ~std::uintptr_t(alignment - 1);
    BlockHeader* header = reinterpret_cast<BlockHeader*>(user) - 1;
    header->raw = raw;
    header->size = size;
    if (t_counter)
        *t_counter += (long long)size;
    return reinterpret_cast<void*>(user);
}

BlockHeader* headerOf(void* pointer) { return static_cast<BlockHeader*>(pointer) - 1; }

void release(void* pointer) {
    if (pointer == nullptr)
        return;
    BlockHeader* header = headerOf(pointer);
    if (t_counter)
        *t_counter -= (long long)header->size;
    std::free(header->raw);
}

void* xnnAllocate(void*, std::size_t size) { return allocateAligned(alignof(BlockHeader), size); }

void* xnnReallocate(void*, void* pointer, std::size_t size) {
    // The old block is released only after the copy, so a failed allocation leaves it intact and
    // still owned by the caller.
    void* fresh = allocateAligned(alignof(BlockHeader), size);
    if (fresh == nullptr || pointer == nullptr)
        return fresh;
    const std::size_t old = headerOf(pointer)->size;
    std::memcpy(fresh, pointer, old < size ? old : size);
    release(pointer);
    return fresh;
}

void xnnDeallocate(void*, void* pointer) { release(pointer); }
void* xnnAlignedAllocate(void*, std::size_t alignment, std::size_t size) { return allocateAligned(alignment, size); }

const xnn_allocator kCountingAllocator = {
    nullptr, xnnAllocate, xnnReallocate, xnnDeallocate, xnnAlignedAllocate, xnnDeallocate,
};

} // namespace

bool initXnnpack(std::string* error) {
    static std::once_flag once;
    // Kept across calls, so later callers get the first attempt's result, failure included,
    // without a retry.
    static xnn_status status = xnn_status_uninitialized;
    std::call_once(once, [] { status = xnn_initialize(&kCountingAllocator); });
    if (status != xnn_status_success) {
        *error = "failed to initialise XNNPACK: status " + std::to_string(int(status));
        return false;
    }
    return true;
}

XnnAllocationScope::XnnAllocationScope() { t_counter = &bytes_; }
XnnAllocationScope::~XnnAllocationScope() { t_counter = nullptr; }

} // namespace awseg
