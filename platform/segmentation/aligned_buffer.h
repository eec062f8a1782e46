// Memory aligned to a cache line for the kernels' packed weights and the
// activation arena: a 32-byte vector load then never spans two lines. The
// C runtimes differ (std::aligned_alloc is missing on Windows, and malloc
// aligns to 8 bytes on 32-bit Windows), so the block is over-allocated and
// its start kept just below the aligned address.
#ifndef AW_SEGMENTATION_ALIGNED_BUFFER_H
#define AW_SEGMENTATION_ALIGNED_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace awseg {

constexpr std::size_t kCacheLine = 64;

inline void* alignedAlloc(std::size_t bytes) {
    if (bytes > SIZE_MAX - kCacheLine - sizeof(void*))
        return nullptr;
    void* raw = std::malloc(bytes + kCacheLine + sizeof(void*));
    if (raw == nullptr)
        return nullptr;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    void** user = reinterpret_cast<void**>((first + kCacheLine - 1) & ~std::uintptr_t(kCacheLine - 1));
    user[-1] = raw;
    return user;
}

inline void alignedFree(void* p) {
    if (p)
        std::free(static_cast<void**>(p)[-1]);
}

template <class T>
struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) {
        void* p = n > SIZE_MAX / sizeof(T) ? nullptr : alignedAlloc(n * sizeof(T));
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { alignedFree(p); }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const CacheLineAllocator<U>&) const { return false; }
};

using AlignedFloats = std::vector<float, CacheLineAllocator<float>>;

// A graph's activation memory: cache-line aligned and zeroed when made.
// Graphs that never run at the same time can share one.
class ActivationArena {
public:
    // Null when the memory is not there.
    static std::shared_ptr<ActivationArena> make(std::size_t bytes) {
        void* p = alignedAlloc(bytes ? bytes : kCacheLine);
        if (p == nullptr)
            return nullptr;
        std::memset(p, 0, bytes);
        return std::shared_ptr<ActivationArena>(new ActivationArena(static_cast<float*>(p), bytes));
    }
    ~ActivationArena() { alignedFree(m_Data); }
    ActivationArena(const ActivationArena&) = delete;
    ActivationArena& operator=(const ActivationArena&) = delete;

    float* data() const { return m_Data; }
    std::size_t bytes() const { return m_Bytes; }

private:
    ActivationArena(float* data, std::size_t bytes) : m_Data(data), m_Bytes(bytes) {}
    float* m_Data;
    std::size_t m_Bytes;
};

} // namespace awseg

#endif // AW_SEGMENTATION_ALIGNED_BUFFER_H
