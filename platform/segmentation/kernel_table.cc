#include "simd_kernels.h"

namespace awseg {

// The model kernels have an SSE2 and an AVX2/FMA body: the portable path
// (the runtime is x86 only) runs the SSE2 one, and an AVX-512 CPU the
// AVX2 one until the kernels have a body of their own for it.
const KernelTable& kernelTable(KernelPath path) {
#if defined(__x86_64__) || defined(__i386__)
    if (path >= KernelPath::kAvx2 && awcpu::cpuRuns(KernelPath::kAvx2)) return avx2::kTable;
#endif
    return sse2::kTable;
}

} // namespace awseg
