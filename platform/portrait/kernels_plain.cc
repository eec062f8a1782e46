// The effect rows' body for the baseline: compiled for the library's own
// instruction set (SSE2 on x86, on 32-bit x86 too), so it runs on every
// CPU the build runs on. It serves the portable and the SSE2 paths.
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define AW_TARGET

namespace awpe::plain {

#if defined(__i386__) || defined(__x86_64__)
constexpr KernelPath kPath = KernelPath::kSse2;
#else
constexpr KernelPath kPath = KernelPath::kPortable;
#endif

#include "kernels.inc"

} // namespace awpe::plain
