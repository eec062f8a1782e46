#include "kernel_path.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "simd_kernels.h"

namespace awseg {

namespace {

// -1: no path forced; otherwise a KernelPath.
std::atomic<int> g_forced{-1};

// CVNRV_SEGMENTATION_KERNELS=sse2 or avx2: the process behaves as on a CPU
// without the wider paths, so whole suites (the engine's too) can run on
// each narrower one.
KernelPath widestAllowed() {
    static const KernelPath widest = [] {
        const char* v = std::getenv("CVNRV_SEGMENTATION_KERNELS");
        if (v != nullptr && std::strcmp(v, "sse2") == 0)
            return KernelPath::Sse2;
        if (v != nullptr && std::strcmp(v, "avx2") == 0)
            return KernelPath::Avx2;
        return KernelPath::Avx512;
    }();
    return widest;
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

bool cpuHasAvx512() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    // As for AVX2, libgcc's check includes XGETBV (ZMM and mask state).
    static const bool has = [] {
        __builtin_cpu_init();
        return cpuHasAvx2Fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    }();
    return has;
#else
    return false;
#endif
}

bool kernelPathAvailable(KernelPath path) {
    if (int(path) > int(widestAllowed()))
        return false;
    switch (path) {
    case KernelPath::Sse2:
        return true;
    case KernelPath::Avx2:
        return cpuHasAvx2Fma();
    case KernelPath::Avx512:
        return cpuHasAvx512();
    }
    return false;
}

KernelPath bestKernelPath() {
    for (KernelPath path : {KernelPath::Avx512, KernelPath::Avx2})
        if (kernelPathAvailable(path))
            return path;
    return KernelPath::Sse2;
}

KernelPath defaultKernelPath() {
    const int forced = g_forced.load(std::memory_order_relaxed);
    if (forced >= 0 && kernelPathAvailable(KernelPath(forced)))
        return KernelPath(forced);
    return bestKernelPath();
}

void forceKernelPath(KernelPath path) { g_forced.store(int(path), std::memory_order_relaxed); }

const KernelTable& kernelTable(KernelPath path) {
    if (!kernelPathAvailable(path))
        return sse2::kTable;
    switch (path) {
    case KernelPath::Sse2:
        break;
    case KernelPath::Avx2:
        return avx2::kTable;
    case KernelPath::Avx512:
        return avx512::kTable;
    }
    return sse2::kTable;
}

const char* kernelPathName(KernelPath path) {
    switch (path) {
    case KernelPath::Sse2:
        break;
    case KernelPath::Avx2:
        return "avx2";
    case KernelPath::Avx512:
        return "avx512";
    }
    return "sse2";
}

} // namespace awseg
