// Picks the engine's row kernels, the pixel rows (pixel_rows.h) and the
// effect rows (kernels.h), for the process's kernel path, once: x86 builds
// (32- and 64-bit) carry SSE2 and AVX2 rows, and a 32-bit host may run on
// a CPU without AVX2. The per-path lookups serve that choice and the tests
// that hold each path to the others.
#include "kernels.h"
#include "pixel_rows.h"

namespace awpe {

namespace plain {
extern const EffectRows kEffectRows;
}
#if defined(__i386__) || defined(__x86_64__)
namespace avx2 {
extern const EffectRows kEffectRows;
}
#endif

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

// The process's path is always one it runs, so neither lookup is null;
// racing first callers wait for the one that chooses.
const PixelRows& pixelRows() {
    static const PixelRows& rows = *pixelRowsFor(awcpu::kernelPath());
    return rows;
}

const EffectRows& effectRows() {
    static const EffectRows& rows = *effectRowsFor(awcpu::kernelPath());
    return rows;
}

} // namespace awpe
