// Picks the row kernels for the CPU at hand, once. x86 builds (32- and
// 64-bit) carry SSE2 and AVX2 rows; the CPU check decides between them, as a
// 32-bit host may run on a CPU without AVX2. The environment variable
// CVNRV_PIXEL_KERNELS ("portable" or "sse2") asks for a slower path, so the
// same tests can hold every path to its reference.
#include "pixel_rows.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace awpe {
namespace {

bool cpuRuns(KernelPath path) {
    switch (path) {
    case KernelPath::kPortable:
        return true;
#if defined(__i386__) || defined(__x86_64__)
    case KernelPath::kSse2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2");
    case KernelPath::kAvx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
#endif
    default:
        return false;
    }
}

std::atomic<const PixelRows*> g_Rows{nullptr};

KernelPath requestedPath() {
    const char* asked = std::getenv("CVNRV_PIXEL_KERNELS");
    if (asked && std::strcmp(asked, "portable") == 0) return KernelPath::kPortable;
    if (asked && std::strcmp(asked, "sse2") == 0 && pixelRowsFor(KernelPath::kSse2)) return KernelPath::kSse2;
    return bestKernelPath();
}

} // namespace

const PixelRows* pixelRowsFor(KernelPath path) {
    if (!cpuRuns(path)) return nullptr;
    if (path == KernelPath::kPortable) return &kPortableRows;
#if defined(__i386__) || defined(__x86_64__)
    return x86Rows(path);
#else
    return nullptr;
#endif
}

KernelPath bestKernelPath() {
    for (KernelPath path : {KernelPath::kAvx2, KernelPath::kSse2})
        if (cpuRuns(path)) return path;
    return KernelPath::kPortable;
}

const PixelRows& pixelRows() {
    const PixelRows* rows = g_Rows.load(std::memory_order_acquire);
    if (!rows) {
        // Racing first callers pick the same rows.
        rows = pixelRowsFor(requestedPath());
        g_Rows.store(rows, std::memory_order_release);
    }
    return *rows;
}

bool useKernelPath(KernelPath path) {
    const PixelRows* rows = pixelRowsFor(path);
    if (!rows) return false;
    g_Rows.store(rows, std::memory_order_release);
    return true;
}

} // namespace awpe
