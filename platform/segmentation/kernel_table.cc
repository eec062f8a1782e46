#include "simd_kernels.h"

namespace awseg {

// The model kernels have an SSE2, an AVX2/FMA and an AVX-512 body: the
// portable path (the runtime is x86 only) runs the SSE2 one.
const KernelTable& kernelTable(KernelPath path) {
#if defined(__x86_64__) || defined(__i386__)
    if (path >= KernelPath::kAvx512 && awcpu::cpuRuns(KernelPath::kAvx512)) return avx512::kTable;
    if (path >= KernelPath::kAvx2 && awcpu::cpuRuns(KernelPath::kAvx2)) return avx2::kTable;
#endif
    return sse2::kTable;
}

} // namespace awseg
