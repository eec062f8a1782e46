// The effect rows' body for AVX2 CPUs (x86, 32- and 64-bit). Only these
// functions carry the AVX2 target (no per-file flag), so library code
// inlined here is never compiled for AVX2 and later shared with the
// baseline body; the table is used only on the AVX2 kernel path. FMA is
// left out, as the baseline has none: the bodies give the same bytes.
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#define AW_TARGET __attribute__((target("avx2")))

namespace awpe::avx2 {

constexpr KernelPath kPath = KernelPath::kAvx2;

#include "kernels.inc"

} // namespace awpe::avx2
