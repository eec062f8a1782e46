/*
 * Picks the SSE2 or AVX2 kernels for the models and hands out the matching table. One atomic holds
 * the choice: the first defaultKernelPath() call fills it from the environment or the CPU check,
 * unless forceKernelPath() stored a path before. The CPU is tested again when the path or table is
 * returned, so a forced AVX2 falls back to SSE2 where the CPU cannot run it.
 */
#include "kernel_path.h"

#include "simd_kernels.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace awseg {

namespace {

// -1: not decided yet; otherwise a KernelPath.
std::atomic<int> g_forced{-1};

KernelPath fromEnvironment() {
    const char* v = std::getenv("CVNRV_SEGMENTATION_KERNELS");
    if (v && std::strcmp(v, "sse2") == 0)
        return KernelPath::Sse2;
    return bestKernelPath();
}

} // namespace

bool cpuHasAvx2Fma() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    // libgcc's check includes the OS part (XGETBV: YMM state enabled).
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
#else
    return false;
#endif
}

KernelPath bestKernelPath() { return cpuHasAvx2Fma() ? KernelPath::Avx2 : KernelPath::Sse2; }

bool kernelPathAvailable(KernelPath path) { return path == KernelPath::Sse2 || cpuHasAvx2Fma(); }

KernelPath defaultKernelPath() {
    int v = g_forced.load(std::memory_order_relaxed);
    if (v < 0) {
        int expected = -1;
        // Succeeds only while the value is still -1, so a path another thread forces meanwhile is
        // kept; the reload picks up whichever won.
        g_forced.compare_exchange_strong(expected, int(fromEnvironment()));
        v = g_forced.load(std::memory_order_relaxed);
    }
    const KernelPath path = KernelPath(v);
    return kernelPathAvailable(path) ? path : KernelPath::Sse2;
}

void forceKernelPath(KernelPath path) { g_forced.store(int(path), std::memory_order_relaxed); }

const KernelTable& kernelTable(KernelPath path) {
    return path == KernelPath::Avx2 && cpuHasAvx2Fma() ? avx2::kTable : sse2::kTable;
}

const char* kernelPathName(KernelPath path) { return path == KernelPath::Avx2 ? "avx2" : "sse2"; }

} // namespace awseg
