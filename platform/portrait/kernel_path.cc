// Picks the engine's row kernels, the pixel rows (pixel_rows.h) and the
// effect rows (kernels.h), for the process's kernel path, once: x86 builds
// (32- and 64-bit) carry SSE2 and AVX2 rows, and a 32-bit host may run on
// a CPU without AVX2. useKernelPath moves both to a slower path together,
// so the same tests and benchmarks can hold every path to its reference.
#include "kernels.h"
#include "pixel_rows.h"

#include <atomic>

namespace awpe {

namespace plain {
extern const EffectRows kEffectRows;
}
#if defined(__i386__) || defined(__x86_64__)
namespace avx2 {
extern const EffectRows kEffectRows;
}
#endif

namespace {

std::atomic<const PixelRows*> g_PixelRows{nullptr};
std::atomic<const EffectRows*> g_EffectRows{nullptr};

// The tables in use; racing first callers pick the same ones.
template <typename Rows>
const Rows& inUse(std::atomic<const Rows*>& rows, const Rows* (*rowsFor)(KernelPath)) {
    const Rows* chosen = rows.load(std::memory_order_acquire);
    if (!chosen) {
        chosen = rowsFor(awcpu::kernelPath());
        rows.store(chosen, std::memory_order_release);
    }
    return *chosen;
}

} // namespace

const PixelRows* pixelRowsFor(KernelPath path) {
    if (!awcpu::kernelPathAvailable(path)) return nullptr;
    if (path == KernelPath::kPortable) return &kPortableRows;
#if defined(__i386__) || defined(__x86_64__)
    return x86Rows(path);
#else
    return &kPortableRows;
#endif
}

const EffectRows* effectRowsFor(KernelPath path) {
    if (!awcpu::kernelPathAvailable(path)) return nullptr;
#if defined(__i386__) || defined(__x86_64__)
    if (path >= KernelPath::kAvx2) return &avx2::kEffectRows;
#endif
    return &plain::kEffectRows;
}

const PixelRows& pixelRows() { return inUse(g_PixelRows, pixelRowsFor); }

const EffectRows& effectRows() { return inUse(g_EffectRows, effectRowsFor); }

bool useKernelPath(KernelPath path) {
    const PixelRows* pixel = pixelRowsFor(path);
    const EffectRows* effect = effectRowsFor(path);
    if (!pixel || !effect) return false;
    g_PixelRows.store(pixel, std::memory_order_release);
    g_EffectRows.store(effect, std::memory_order_release);
    return true;
}

} // namespace awpe
