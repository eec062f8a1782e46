// The baseline kernel path: SSE2, two registers per 8-float vector, no FMA.
// Compiled for the baseline ISA only (on i686 the library is built with
// -msse2), so it runs on every CPU we ship to.
#include <emmintrin.h>

#include "simd_kernels.h"

namespace awseg::sse2 {

#define AW_TARGET
#define AW_V inline __attribute__((always_inline))

namespace {

constexpr std::size_t kLanes = 8;
constexpr bool kPairsTransposed = false;
constexpr KernelPath kPath = KernelPath::kSse2;
#if defined(__x86_64__)
constexpr std::size_t kTileRows = 6, kTilePanels = 1, kDepthwisePixels = 4; // 16 registers
constexpr std::size_t kPairTilePairs = 4;
#else
constexpr std::size_t kTileRows = 2, kTilePanels = 1, kDepthwisePixels = 2; // 8 registers
constexpr std::size_t kPairTilePairs = 2;
#endif
constexpr std::size_t kWindowTileRows = kTileRows, kWindowTilePanels = kTilePanels;
constexpr std::size_t kOddPanelRows = kTileRows; // one panel per tile already
// The sliding depthwise kernel with its weights read from memory: two
// registers a sum leave too few for a window row's weights.
#if defined(__x86_64__)
constexpr std::size_t kSlidePixels = 4;
#else
constexpr std::size_t kSlidePixels = 2;
#endif
constexpr bool kSlidePinWeights = false;
#define AW_SLIDE_ROWS_UNROLL _Pragma("GCC unroll 1") // unrolled, its depthwise 16% slower
#if defined(__x86_64__)
constexpr std::size_t kPeakChains = 7; // two registers each, and the constant's two
#else
constexpr std::size_t kPeakChains = 3;
#endif
constexpr std::size_t kRowsPerPointer = kTileRows;

struct V {
    __m128 a, b;
};

AW_V V vload(const float* p) { return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)}; }
AW_V void vstore(float* p, V v) {
    _mm_storeu_ps(p, v.a);
    _mm_storeu_ps(p + 4, v.b);
}
// The first n (< 8) floats; the rest read as zero and are not written.
AW_V V vloadn(const float* p, std::size_t n) {
    alignas(16) float t[8] = {};
    for (std::size_t i = 0; i < n; ++i)
        t[i] = p[i];
    return {_mm_load_ps(t), _mm_load_ps(t + 4)};
}
AW_V void vstoren(float* p, V v, std::size_t n) {
    alignas(16) float t[8];
    _mm_store_ps(t, v.a);
    _mm_store_ps(t + 4, v.b);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = t[i];
}
AW_V V vset(float x) { return {_mm_set1_ps(x), _mm_set1_ps(x)}; }
AW_V V vsetGroups(const float* x) { return {_mm_set1_ps(x[0]), _mm_set1_ps(x[1])}; }
AW_V V vpin(V x) { return x; } // two registers a vector: nothing to fold
AW_V V vadd(V x, V y) { return {_mm_add_ps(x.a, y.a), _mm_add_ps(x.b, y.b)}; }
AW_V V vsub(V x, V y) { return {_mm_sub_ps(x.a, y.a), _mm_sub_ps(x.b, y.b)}; }
AW_V V vmul(V x, V y) { return {_mm_mul_ps(x.a, y.a), _mm_mul_ps(x.b, y.b)}; }
AW_V V vdiv(V x, V y) { return {_mm_div_ps(x.a, y.a), _mm_div_ps(x.b, y.b)}; }
AW_V V vfma(V x, V y, V z) { return vadd(vmul(x, y), z); }
AW_V V vmin(V x, V y) { return {_mm_min_ps(x.a, y.a), _mm_min_ps(x.b, y.b)}; }
AW_V V vmax(V x, V y) { return {_mm_max_ps(x.a, y.a), _mm_max_ps(x.b, y.b)}; }
// Nearest integer, as a float (the current rounding mode: to nearest).
AW_V V vround(V x) { return {_mm_cvtepi32_ps(_mm_cvtps_epi32(x.a)), _mm_cvtepi32_ps(_mm_cvtps_epi32(x.b))}; }
// 2^n for integral n in [-126, 127].
AW_V __m128 exp2Half(__m128 n) {
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_cvtps_epi32(n), _mm_set1_epi32(127)), 23));
}
AW_V V vexp2(V n) { return {exp2Half(n.a), exp2Half(n.b)}; }
AW_V __m128 selectHalf(__m128 x, __m128 yes, __m128 no) {
    const __m128 m = _mm_cmpge_ps(x, _mm_setzero_ps());
    return _mm_or_ps(_mm_and_ps(m, yes), _mm_andnot_ps(m, no));
}
// yes where x >= 0, no elsewhere.
AW_V V vselectNonNegative(V x, V yes, V no) { return {selectHalf(x.a, yes.a, no.a), selectHalf(x.b, yes.b, no.b)}; }

} // namespace

#include "simd_kernels.inc"

} // namespace awseg::sse2
