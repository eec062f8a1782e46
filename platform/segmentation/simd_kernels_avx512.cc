// The AVX-512 kernel path (F, BW, VL and DQ): one register per 16-float
// vector, fused multiply-add, masked loads and stores for the last lanes,
// and 32 vector registers on x86-64 for larger tiles. As on the AVX2 path
// only these functions carry the target (no per-file flag), and the table
// is used only where the CPU check of platform/cpu/kernel_path.cc found
// AVX-512 and the operating system's saving of the 512-bit state.
#include <immintrin.h>

#include "simd_kernels.h"

// GCC 12 takes the undefined vector its 512-bit minimum and maximum start
// from for a value used before it is set.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace awseg::avx512 {

#define AW_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma")))
#define AW_V inline __attribute__((always_inline, target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma")))

namespace {

constexpr std::size_t kLanes = 16;
// Each pixel's input broadcast to 4 lanes would take a permute per
// multiply-add: paired outputs transpose their inputs.
constexpr bool kPairsTransposed = true;
#define AW_PAIRS_TRANSPOSED
constexpr KernelPath kPath = KernelPath::kAvx512;
#if defined(__x86_64__)
// 32 registers: 12 pixels by two panels (24 sums, the panels' weights and
// an input); a lone panel (16 outputs) in 24 pixels.
constexpr std::size_t kTileRows = 12, kTilePanels = 2, kDepthwisePixels = 6;
constexpr std::size_t kWindowTileRows = kTileRows, kWindowTilePanels = kTilePanels;
constexpr std::size_t kOddPanelRows = 24, kRowsPerPointer = 3, kPairTileGroups = 16;
constexpr std::size_t kSlidePixels = 8;
constexpr bool kSlidePinWeights = true;
constexpr std::size_t kPeakChains = 16;
#define AW_UNROLL _Pragma("GCC unroll 32")
#else
// 8 registers, as on 32-bit AVX2.
constexpr std::size_t kTileRows = 6, kTilePanels = 1, kDepthwisePixels = 6;
constexpr std::size_t kWindowTileRows = 3, kWindowTilePanels = 2;
constexpr std::size_t kOddPanelRows = 6, kRowsPerPointer = 3;
constexpr std::size_t kPairTileGroups = 6;
constexpr std::size_t kSlidePixels = 0; // 6: its depthwise 7% slower
constexpr bool kSlidePinWeights = false;
constexpr std::size_t kPeakChains = 7;
#endif

struct V {
    __m512 v;
};

AW_V __mmask16 firstLanes(std::size_t n) { return __mmask16((1u << n) - 1u); }
AW_V V vload(const float* p) { return {_mm512_loadu_ps(p)}; }
AW_V void vstore(float* p, V x) { _mm512_storeu_ps(p, x.v); }
// The first n (< 16) floats; the rest read as zero and are not written.
AW_V V vloadn(const float* p, std::size_t n) { return {_mm512_maskz_loadu_ps(firstLanes(n), p)}; }
AW_V void vstoren(float* p, V x, std::size_t n) { _mm512_mask_storeu_ps(p, firstLanes(n), x.v); }
AW_V V vset(float x) { return {_mm512_set1_ps(x)}; }
AW_V V vloadQuad(const float* p) { return {_mm512_broadcast_f32x4(_mm_loadu_ps(p))}; }
// The low (high) two floats of each quarter of a, then those of b.
AW_V __m512 lowPairs(__m512 a, __m512 b) {
    return _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}
AW_V __m512 highPairs(__m512 a, __m512 b) {
    return _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}
AW_V void vtransposeQuarters(V& r0, V& r1, V& r2, V& r3) {
    const __m512 t0 = _mm512_unpacklo_ps(r0.v, r1.v), t1 = _mm512_unpackhi_ps(r0.v, r1.v);
    const __m512 t2 = _mm512_unpacklo_ps(r2.v, r3.v), t3 = _mm512_unpackhi_ps(r2.v, r3.v);
    r0.v = lowPairs(t0, t2);
    r1.v = highPairs(t0, t2);
    r2.v = lowPairs(t1, t3);
    r3.v = highPairs(t1, t3);
}
AW_V void vpixelOrder(V* sums) {
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    sums[0].v = _mm512_permutexvar_ps(order, sums[0].v);
}
// x as it is, held in a register (see the AVX2 path).
AW_V V vpin(V x) {
#if !defined(__x86_64__)
    __asm__("" : "+v"(x.v));
#endif
    return x;
}
AW_V V vadd(V x, V y) { return {_mm512_add_ps(x.v, y.v)}; }
AW_V V vsub(V x, V y) { return {_mm512_sub_ps(x.v, y.v)}; }
AW_V V vmul(V x, V y) { return {_mm512_mul_ps(x.v, y.v)}; }
AW_V V vdiv(V x, V y) { return {_mm512_div_ps(x.v, y.v)}; }
AW_V V vfma(V x, V y, V z) { return {_mm512_fmadd_ps(x.v, y.v, z.v)}; }
AW_V V vmin(V x, V y) { return {_mm512_min_ps(x.v, y.v)}; }
AW_V V vmax(V x, V y) { return {_mm512_max_ps(x.v, y.v)}; }
AW_V V vround(V x) { return {_mm512_roundscale_ps(x.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)}; }
// 2^n for integral n in [-126, 127].
AW_V V vexp2(V n) {
    return {_mm512_castsi512_ps(
        _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n.v), _mm512_set1_epi32(127)), 23))};
}
// yes where x >= 0, no elsewhere.
AW_V V vselectNonNegative(V x, V yes, V no) {
    return {_mm512_mask_blend_ps(_mm512_cmp_ps_mask(x.v, _mm512_setzero_ps(), _CMP_GE_OQ), no.v, yes.v)};
}

} // namespace

#include "simd_kernels.inc"

} // namespace awseg::avx512
