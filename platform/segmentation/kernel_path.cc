#include "kernel_path.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "simd_kernels.h"

namespace awseg {

namespace {

// -1: no path forced; otherwise a KernelPath.
std::atomic<int> g_forced{-1};

// CVNRV_SEGMENTATION_KERNELS=sse2: the process behaves as on a CPU without
// AVX2, so whole suites (the engine's too) can run on the baseline.
bool baselineOnly() {
    static const bool only = [] {
        const char* v = std::getenv("CVNRV_SEGMENTATION_KERNELS");
        return v != nullptr && std::strcmp(v, "sse2") == 0;
    }();
    return only;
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

bool kernelPathAvailable(KernelPath path) {
    return path == KernelPath::Sse2 || (cpuHasAvx2Fma() && !baselineOnly());
}

KernelPath bestKernelPath() { return kernelPathAvailable(KernelPath::Avx2) ? KernelPath::Avx2 : KernelPath::Sse2; }

KernelPath defaultKernelPath() {
    const int forced = g_forced.load(std::memory_order_relaxed);
    if (forced >= 0 && kernelPathAvailable(KernelPath(forced)))
        return KernelPath(forced);
    return bestKernelPath();
}

void forceKernelPath(KernelPath path) { g_forced.store(int(path), std::memory_order_relaxed); }

const KernelTable& kernelTable(KernelPath path) {
    return kernelPathAvailable(path) && path == KernelPath::Avx2 ? avx2::kTable : sse2::kTable;
}

const char* kernelPathName(KernelPath path) { return path == KernelPath::Avx2 ? "avx2" : "sse2"; }

} // namespace awseg
