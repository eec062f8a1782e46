// The AVX2/FMA kernel path: one register per 8-float vector, fused
// multiply-add. Only these functions carry the AVX2 target (no per-file
// flag), so library code inlined here is never compiled for AVX2 and later
// shared with the baseline path; the table is used only where the CPU check
// of platform/cpu/kernel_path.cc found AVX2 and FMA. On i686 GCC realigns
// the stack of each function that spills a 32-byte vector, whatever
// alignment its caller gave.
#include <immintrin.h>

#include "simd_kernels.h"

namespace awseg::avx2 {

#define AW_TARGET __attribute__((target("avx2,fma")))
#define AW_V inline __attribute__((always_inline, target("avx2,fma")))

namespace {

constexpr std::size_t kLanes = 8;
constexpr bool kPairsTransposed = false;
constexpr KernelPath kPath = KernelPath::kAvx2;
#if defined(__x86_64__)
constexpr std::size_t kTileRows = 6, kTilePanels = 2, kDepthwisePixels = 4; // 16 registers
constexpr std::size_t kWindowTileRows = kTileRows, kWindowTilePanels = kTilePanels;
constexpr std::size_t kOddPanelRows = kTileRows, kRowsPerPointer = kTileRows, kPairTilePairs = 8;
constexpr std::size_t kSlidePixels = 8;
constexpr bool kSlidePinWeights = true;
constexpr std::size_t kPeakChains = 12;
#else
// 8 registers: a packed row's tile holds 6 sums, the weights and an input;
// windows, read in short runs, go faster in tiles of 3 x 2.
constexpr std::size_t kTileRows = 6, kTilePanels = 1, kDepthwisePixels = 6;
constexpr std::size_t kWindowTileRows = 3, kWindowTilePanels = 2;
constexpr std::size_t kOddPanelRows = 6, kRowsPerPointer = 3;
// Paired outputs: 5 sums, the weights, and two halves of an input pair.
constexpr std::size_t kPairTilePairs = 5;
// Sliding depthwise blocks of 6 sums, the weights read from memory.
constexpr std::size_t kSlidePixels = 6;
constexpr bool kSlidePinWeights = false;
constexpr std::size_t kPeakChains = 7;
#endif

struct V {
    __m256 v;
};

AW_V __m256i firstLanes(std::size_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
AW_V V vload(const float* p) { return {_mm256_loadu_ps(p)}; }
AW_V void vstore(float* p, V x) { _mm256_storeu_ps(p, x.v); }
// The first n (< 8) floats; the rest read as zero and are not written.
AW_V V vloadn(const float* p, std::size_t n) { return {_mm256_maskload_ps(p, firstLanes(n))}; }
AW_V void vstoren(float* p, V x, std::size_t n) { _mm256_maskstore_ps(p, firstLanes(n), x.v); }
AW_V V vset(float x) { return {_mm256_set1_ps(x)}; }
AW_V V vsetGroups(const float* x) { return {_mm256_set_m128(_mm_set1_ps(x[1]), _mm_set1_ps(x[0]))}; }
// x as it is, held in a register. With 8 registers the compiler folds the
// load of a value used by several multiply-adds into each of them and loads
// their other operands apart: twice the loads.
AW_V V vpin(V x) {
#if !defined(__x86_64__)
    __asm__("" : "+x"(x.v));
#endif
    return x;
}
AW_V V vadd(V x, V y) { return {_mm256_add_ps(x.v, y.v)}; }
AW_V V vsub(V x, V y) { return {_mm256_sub_ps(x.v, y.v)}; }
AW_V V vmul(V x, V y) { return {_mm256_mul_ps(x.v, y.v)}; }
AW_V V vdiv(V x, V y) { return {_mm256_div_ps(x.v, y.v)}; }
AW_V V vfma(V x, V y, V z) { return {_mm256_fmadd_ps(x.v, y.v, z.v)}; }
AW_V V vmin(V x, V y) { return {_mm256_min_ps(x.v, y.v)}; }
AW_V V vmax(V x, V y) { return {_mm256_max_ps(x.v, y.v)}; }
AW_V V vround(V x) { return {_mm256_round_ps(x.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)}; }
// 2^n for integral n in [-126, 127].
AW_V V vexp2(V n) {
    return {_mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n.v), _mm256_set1_epi32(127)), 23))};
}
// yes where x >= 0, no elsewhere.
AW_V V vselectNonNegative(V x, V yes, V no) {
    return {_mm256_blendv_ps(no.v, yes.v, _mm256_cmp_ps(x.v, _mm256_setzero_ps(), _CMP_GE_OQ))};
}

} // namespace

#include "simd_kernels.inc"

} // namespace awseg::avx2
