#include "kernel_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace awcpu {
namespace {

#if defined(__i386__) || defined(__x86_64__)
// CPUID leaf 1, ECX and EDX; leaf 7 subleaf 0, EBX.
constexpr std::uint32_t kLeaf1EdxSse2 = 1u << 26;
constexpr std::uint32_t kLeaf1EcxFma = 1u << 12;
constexpr std::uint32_t kLeaf1EcxOsXsave = 1u << 27;
constexpr std::uint32_t kLeaf1EcxAvx = 1u << 28;
constexpr std::uint32_t kLeaf7EbxAvx2 = 1u << 5;
constexpr std::uint32_t kLeaf7EbxAvx512F = 1u << 16;
constexpr std::uint32_t kLeaf7EbxAvx512Dq = 1u << 17;
constexpr std::uint32_t kLeaf7EbxAvx512Bw = 1u << 30;
constexpr std::uint32_t kLeaf7EbxAvx512Vl = 1u << 31;
// XCR0: the register state the operating system saves on a thread switch.
// A vector register's upper part that is not saved may be lost, so a CPU
// feature counts only with its state enabled here.
constexpr std::uint64_t kXcr0SseYmm = 0x6;         // XMM (bit 1) and the YMM upper halves (bit 2)
constexpr std::uint64_t kXcr0Zmm = 0xe0;           // opmasks, ZMM0-15 upper halves, ZMM16-31 (bits 5-7)

std::uint64_t xcr0() {
    std::uint32_t lo, hi;
    // XGETBV with ECX 0, spelled as bytes: the instruction needs no -mxsave.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t(hi) << 32) | lo;
}

// The best path of this CPU and operating system.
KernelPath probe() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(d & kLeaf1EdxSse2)) return KernelPath::kPortable;
    const bool avx = (c & kLeaf1EcxOsXsave) && (c & kLeaf1EcxAvx) && (c & kLeaf1EcxFma);
    if (!avx) return KernelPath::kSse2;
    const std::uint64_t state = xcr0();
    unsigned ebx7 = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) ebx7 = b;
    if ((state & kXcr0SseYmm) != kXcr0SseYmm || !(ebx7 & kLeaf7EbxAvx2)) return KernelPath::kSse2;
    constexpr std::uint32_t avx512 = kLeaf7EbxAvx512F | kLeaf7EbxAvx512Dq | kLeaf7EbxAvx512Bw | kLeaf7EbxAvx512Vl;
    if ((state & kXcr0Zmm) != kXcr0Zmm || (ebx7 & avx512) != avx512) return KernelPath::kAvx2;
    return KernelPath::kAvx512;
}
#else
KernelPath probe() { return KernelPath::kPortable; }
#endif

// The cap CVNRV_KERNEL_PATH asks for; the fastest path when it is not set.
// A value that names no path is reported once and ignored, so a typing
// error does not pass for a run on the path meant.
KernelPath requestedCap() {
    const char* asked = std::getenv("CVNRV_KERNEL_PATH");
    KernelPath cap = KernelPath::kAvx512;
    if (asked && *asked && !kernelPathNamed(asked, &cap))
        std::fprintf(stderr, "CVNRV_KERNEL_PATH=%s names no kernel path (portable, sse2, avx2, avx512): ignored\n",
                     asked);
    return cap;
}

} // namespace

KernelPath bestKernelPath() {
    static const KernelPath best = probe();
    return best;
}

bool cpuRuns(KernelPath path) { return path <= bestKernelPath(); }

KernelPath kernelPath() {
    static const KernelPath inUse = [] {
        const KernelPath cap = requestedCap();
        return cap < bestKernelPath() ? cap : bestKernelPath();
    }();
    return inUse;
}

bool kernelPathAvailable(KernelPath path) { return path <= kernelPath(); }

const char* kernelPathName(KernelPath path) {
    switch (path) {
    case KernelPath::kPortable:
        return "portable";
    case KernelPath::kSse2:
        return "sse2";
    case KernelPath::kAvx2:
        return "avx2";
    case KernelPath::kAvx512:
        return "avx512";
    }
    return "?";
}

bool kernelPathNamed(const char* name, KernelPath* path) {
    for (KernelPath p : kKernelPaths)
        if (std::strcmp(name, kernelPathName(p)) == 0) {
            *path = p;
            return true;
        }
    return false;
}

} // namespace awcpu
