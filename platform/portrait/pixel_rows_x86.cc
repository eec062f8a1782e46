// SSE2 and AVX2 row kernels (x86, 32- and 64-bit). Each computes exactly what
// its portable row in pixel_rows.cc computes, over a vector of pixels at a
// time; the portable row finishes the tail.
#include "pixel_rows.h"

#include <immintrin.h>
#include <cstring>

#define AW_AVX2 __attribute__((target("avx2")))

namespace awpe {
namespace {

// --- SSE2 ---

// Sums of horizontal byte pairs of v as 16-bit lanes.
inline __m128i pairSums(__m128i v) {
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    return _mm_add_epi16(_mm_and_si128(v, lowBytes), _mm_srli_epi16(v, 8));
}

void down2BoxSse2(const uint8_t* r0, const uint8_t* r1, uint8_t* dst, int n) {
    const __m128i two = _mm_set1_epi16(2);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint8_t* a = r0 + 2 * i;
        const uint8_t* b = r1 + 2 * i;
        __m128i lo = _mm_add_epi16(pairSums(_mm_loadu_si128((const __m128i*)a)),
                                   pairSums(_mm_loadu_si128((const __m128i*)b)));
        __m128i hi = _mm_add_epi16(pairSums(_mm_loadu_si128((const __m128i*)(a + 16))),
                                   pairSums(_mm_loadu_si128((const __m128i*)(b + 16))));
        lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
        hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
        _mm_storeu_si128((__m128i*)(dst + i), _mm_packus_epi16(lo, hi));
    }
    kPortableRows.down2Box(r0 + 2 * i, r1 + 2 * i, dst + i, n - i);
}

inline __m128i times3(__m128i v) {
    return _mm_add_epi16(v, _mm_add_epi16(v, v));
}

// (3x + y + 8) >> 4 for two 16-bit terms x, y already holding 3a + b sums.
inline __m128i nearFar(__m128i x, __m128i y) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(times3(x), y), _mm_set1_epi16(8)), 4);
}

// Eight column pairs, as 16-bit lanes of a, b (row 0) and c, d (row 1), into
// 16 output bytes of each row.
inline void up2Eight(__m128i a, __m128i b, __m128i c, __m128i d, uint8_t* d0, uint8_t* d1) {
    const __m128i p = _mm_add_epi16(times3(a), b), q = _mm_add_epi16(a, times3(b));
    const __m128i r = _mm_add_epi16(times3(c), d), s = _mm_add_epi16(c, times3(d));
    // Each output pair as one 16-bit lane: left byte low, right byte high.
    const __m128i row0 = _mm_or_si128(nearFar(p, r), _mm_slli_epi16(nearFar(q, s), 8));
    const __m128i row1 = _mm_or_si128(nearFar(r, p), _mm_slli_epi16(nearFar(s, q), 8));
    _mm_storeu_si128((__m128i*)d0, row0);
    _mm_storeu_si128((__m128i*)d1, row1);
}

void up2BilinearSse2(const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1, int n) {
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(s0 + i)), zero);
        const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(s0 + i + 1)), zero);
        const __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(s1 + i)), zero);
        const __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(s1 + i + 1)), zero);
        up2Eight(a, b, c, d, d0 + 2 * i, d1 + 2 * i);
    }
    kPortableRows.up2Bilinear(s0 + i, s1 + i, d0 + 2 * i, d1 + 2 * i, n - i);
}

inline __m128i blendWords(__m128i s0, __m128i s1, __m128i a) {
    const __m128i full = _mm_set1_epi16(255);
    const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(s0, a), _mm_mullo_epi16(s1, _mm_sub_epi16(full, a)));
    return _mm_srli_epi16(_mm_add_epi16(sum, full), 8);
}

inline __m128i blend16(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i s0 = _mm_loadu_si128((const __m128i*)src0);
    const __m128i s1 = _mm_loadu_si128((const __m128i*)src1);
    const __m128i a = _mm_loadu_si128((const __m128i*)alpha);
    const __m128i lo = blendWords(_mm_unpacklo_epi8(s0, zero), _mm_unpacklo_epi8(s1, zero), _mm_unpacklo_epi8(a, zero));
    const __m128i hi = blendWords(_mm_unpackhi_epi8(s0, zero), _mm_unpackhi_epi8(s1, zero), _mm_unpackhi_epi8(a, zero));
    return _mm_packus_epi16(lo, hi);
}

// A row's last pixels are the last whole vector, overlapping the one before
// (the blend's runs are short: a scalar tail cost as much as the rest). It
// is read before anything is stored, as a row blended in place (dst ==
// src0) would read that overlap blended already.
void blendSse2(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n) {
    if (n < 16) return kPortableRows.blend(src0, src1, alpha, dst, n);
    const __m128i last = blend16(src0 + n - 16, src1 + n - 16, alpha + n - 16);
    for (int i = 0; i + 16 <= n; i += 16) _mm_storeu_si128((__m128i*)(dst + i), blend16(src0 + i, src1 + i, alpha + i));
    _mm_storeu_si128((__m128i*)(dst + n - 16), last);
}

// --- AVX2: the same arithmetic on 256-bit vectors ---

AW_AVX2 inline __m256i pairSums256(__m256i v) {
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    return _mm256_add_epi16(_mm256_and_si256(v, lowBytes), _mm256_srli_epi16(v, 8));
}

AW_AVX2 void down2BoxAvx2(const uint8_t* r0, const uint8_t* r1, uint8_t* dst, int n) {
    const __m256i two = _mm256_set1_epi16(2);
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const uint8_t* a = r0 + 2 * i;
        const uint8_t* b = r1 + 2 * i;
        __m256i lo = _mm256_add_epi16(pairSums256(_mm256_loadu_si256((const __m256i*)a)),
                                      pairSums256(_mm256_loadu_si256((const __m256i*)b)));
        __m256i hi = _mm256_add_epi16(pairSums256(_mm256_loadu_si256((const __m256i*)(a + 32))),
                                      pairSums256(_mm256_loadu_si256((const __m256i*)(b + 32))));
        lo = _mm256_srli_epi16(_mm256_add_epi16(lo, two), 2);
        hi = _mm256_srli_epi16(_mm256_add_epi16(hi, two), 2);
        // The pack works per 128-bit lane: put the quarters back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
        _mm256_storeu_si256((__m256i*)(dst + i), packed);
    }
    down2BoxSse2(r0 + 2 * i, r1 + 2 * i, dst + i, n - i);
}

AW_AVX2 inline __m256i times3x(__m256i v) {
    return _mm256_add_epi16(v, _mm256_add_epi16(v, v));
}

AW_AVX2 inline __m256i nearFar256(__m256i x, __m256i y) {
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(times3x(x), y), _mm256_set1_epi16(8)), 4);
}

AW_AVX2 inline __m256i widen16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)p));
}

AW_AVX2 void up2BilinearAvx2(const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1, int n) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = widen16(s0 + i), b = widen16(s0 + i + 1);
        const __m256i c = widen16(s1 + i), d = widen16(s1 + i + 1);
        const __m256i p = _mm256_add_epi16(times3x(a), b), q = _mm256_add_epi16(a, times3x(b));
        const __m256i r = _mm256_add_epi16(times3x(c), d), s = _mm256_add_epi16(c, times3x(d));
        const __m256i row0 = _mm256_or_si256(nearFar256(p, r), _mm256_slli_epi16(nearFar256(q, s), 8));
        const __m256i row1 = _mm256_or_si256(nearFar256(r, p), _mm256_slli_epi16(nearFar256(s, q), 8));
        _mm256_storeu_si256((__m256i*)(d0 + 2 * i), row0);
        _mm256_storeu_si256((__m256i*)(d1 + 2 * i), row1);
    }
    up2BilinearSse2(s0 + i, s1 + i, d0 + 2 * i, d1 + 2 * i, n - i);
}

AW_AVX2 inline __m256i blendWords256(__m256i s0, __m256i s1, __m256i a) {
    const __m256i full = _mm256_set1_epi16(255);
    const __m256i sum =
        _mm256_add_epi16(_mm256_mullo_epi16(s0, a), _mm256_mullo_epi16(s1, _mm256_sub_epi16(full, a)));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, full), 8);
}

AW_AVX2 inline __m256i blend32(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i s0 = _mm256_loadu_si256((const __m256i*)src0);
    const __m256i s1 = _mm256_loadu_si256((const __m256i*)src1);
    const __m256i a = _mm256_loadu_si256((const __m256i*)alpha);
    // Unpack and pack both work per 128-bit lane, so the order survives.
    const __m256i lo = blendWords256(_mm256_unpacklo_epi8(s0, zero), _mm256_unpacklo_epi8(s1, zero),
                                     _mm256_unpacklo_epi8(a, zero));
    const __m256i hi = blendWords256(_mm256_unpackhi_epi8(s0, zero), _mm256_unpackhi_epi8(s1, zero),
                                     _mm256_unpackhi_epi8(a, zero));
    return _mm256_packus_epi16(lo, hi);
}

// The last vector overlapping, read first, as in blendSse2.
AW_AVX2 void blendAvx2(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n) {
    if (n < 32) return blendSse2(src0, src1, alpha, dst, n);
    const __m256i last = blend32(src0 + n - 32, src1 + n - 32, alpha + n - 32);
    for (int i = 0; i + 32 <= n; i += 32)
        _mm256_storeu_si256((__m256i*)(dst + i), blend32(src0 + i, src1 + i, alpha + i));
    _mm256_storeu_si256((__m256i*)(dst + n - 32), last);
}

// A pixel's two neighbours gathered as one 32-bit word.
AW_AVX2 void sampleAcrossAvx2(const uint16_t* mixed, const int* column, const uint32_t* weight, uint8_t* dst,
                              int n) {
    const __m256i low = _mm256_set1_epi32(0xFFFF), full = _mm256_set1_epi32(256), half = _mm256_set1_epi32(32768);
    // The low byte of each 32-bit lane, to the first four bytes of its 128-bit half.
    const __m256i firstBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4,
                                                8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i at = _mm256_loadu_si256((const __m256i*)(column + i));
        const __m256i pairs = _mm256_i32gather_epi32((const int*)mixed, at, 2);
        const __m256i fx = _mm256_loadu_si256((const __m256i*)(weight + i));
        const __m256i sum = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_and_si256(pairs, low), _mm256_sub_epi32(full, fx)),
                             _mm256_mullo_epi32(_mm256_srli_epi32(pairs, 16), fx)),
            half);
        const __m256i bytes = _mm256_shuffle_epi8(_mm256_srli_epi32(sum, 16), firstBytes);
        const uint32_t a = uint32_t(_mm256_extract_epi32(bytes, 0)), b = uint32_t(_mm256_extract_epi32(bytes, 4));
        std::memcpy(dst + i, &a, 4);
        std::memcpy(dst + i + 4, &b, 4);
    }
    sampleAcrossPortable(mixed, column + i, weight + i, dst + i, n - i);
}

inline uint8_t kindOf(bool zero, bool full) {
    return zero ? kAllZero : full ? kAllFull : kSomeBetween;
}

void matteRunsSse2(const uint8_t* row, int n, uint8_t* kinds) {
    const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi8(-1);
    int k = 0;
    for (; (k + 1) * kMatteStep <= n; ++k) {
        const __m128i a = _mm_loadu_si128((const __m128i*)(row + k * kMatteStep));
        const __m128i b = _mm_loadu_si128((const __m128i*)(row + k * kMatteStep + 16));
        const int zeros = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)));
        const int fulls = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, full), _mm_cmpeq_epi8(b, full)));
        kinds[k] = kindOf(zeros == 0xFFFF, fulls == 0xFFFF);
    }
    matteRunsPortable(row + k * kMatteStep, n - k * kMatteStep, kinds + k);
}

AW_AVX2 void matteRunsAvx2(const uint8_t* row, int n, uint8_t* kinds) {
    const __m256i zero = _mm256_setzero_si256(), full = _mm256_set1_epi8(-1);
    int k = 0;
    for (; (k + 1) * kMatteStep <= n; ++k) {
        const __m256i a = _mm256_loadu_si256((const __m256i*)(row + k * kMatteStep));
        kinds[k] = kindOf(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)) == -1,
                          _mm256_movemask_epi8(_mm256_cmpeq_epi8(a, full)) == -1);
    }
    matteRunsPortable(row + k * kMatteStep, n - k * kMatteStep, kinds + k);
}

// Eight columns at a time. Where their sources lie within eight floats (an
// enlargement), the eight are loaded at once and each column's two picked
// by a permute; elsewhere gathered. Gathers are slow on some CPUs, the
// permute is not.
AW_AVX2 void expandLinearAvx2(const float* src, const int* x0, const float* wx, float* dst, int n) {
    const int readable = n > 0 ? x0[n - 1] + 1 : 0;  // the last element src holds for this row
    const __m256i one = _mm256_set1_epi32(1);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const int first = x0[i];
        const __m256i at = _mm256_loadu_si256((const __m256i*)(x0 + i));
        __m256 left, right;
        if (x0[i + 7] + 1 - first < 8 && first + 7 <= readable) {
            const __m256 window = _mm256_loadu_ps(src + first);
            const __m256i offset = _mm256_sub_epi32(at, _mm256_set1_epi32(first));
            left = _mm256_permutevar8x32_ps(window, offset);
            right = _mm256_permutevar8x32_ps(window, _mm256_add_epi32(offset, one));
        } else {
            left = _mm256_i32gather_ps(src, at, 4);
            right = _mm256_i32gather_ps(src + 1, at, 4);
        }
        const __m256 w = _mm256_loadu_ps(wx + i);
        _mm256_storeu_ps(dst + i, _mm256_add_ps(left, _mm256_mul_ps(w, _mm256_sub_ps(right, left))));
    }
    expandLinearPortable(src, x0 + i, wx + i, dst + i, n - i);
}

// Eight bytes as eight floats.
AW_AVX2 inline __m256 bytesAsFloats(const uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)p)));
}

// The portable rows' round(clamp(v, 0, 255)) as 32-bit values: max then
// min, as its ternaries, so a NaN goes to 0 as there.
AW_AVX2 inline __m256i clampToWords(__m256 v) {
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    return _mm256_cvttps_epi32(_mm256_add_ps(clamped, _mm256_set1_ps(0.5f)));
}

// Sixteen pixels at a time, in the portable row's steps (the vectoriser's
// version of it spills on 32-bit x86, with eight vector registers).
AW_AVX2 void applyLinearAvx2(const float* a0, const float* a1, const float* b0, const float* b1, float wy,
                             const uint8_t* guide, uint8_t* out, int n) {
    const __m256 w = _mm256_set1_ps(wy);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i words[2];
        for (int h = 0; h < 2; ++h) {
            const int x = i + 8 * h;
            const __m256 g = bytesAsFloats(guide + x);
            const __m256 lowA = _mm256_loadu_ps(a0 + x), lowB = _mm256_loadu_ps(b0 + x);
            const __m256 a = _mm256_add_ps(lowA, _mm256_mul_ps(w, _mm256_sub_ps(_mm256_loadu_ps(a1 + x), lowA)));
            const __m256 b = _mm256_add_ps(lowB, _mm256_mul_ps(w, _mm256_sub_ps(_mm256_loadu_ps(b1 + x), lowB)));
            words[h] = clampToWords(_mm256_add_ps(_mm256_mul_ps(a, g), b));
        }
        // Packing works per 128-bit lane: the 64-bit quarters put back in order.
        const __m256i shorts = _mm256_permute4x64_epi64(_mm256_packus_epi32(words[0], words[1]), 0xD8);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(shorts), _mm256_extracti128_si256(shorts, 1));
        _mm_storeu_si128((__m128i*)(out + i), bytes);
    }
    applyLinearPortable(a0 + i, a1 + i, b0 + i, b1 + i, wy, guide + i, out + i, n - i);
}

// Four vectors of 32-bit values 0..255 as 32 bytes in order (packing works
// per 128-bit lane: the groups of four put back in place).
AW_AVX2 inline __m256i packWords(const __m256i* w) {
    const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(w[0], w[1]), _mm256_packus_epi32(w[2], w[3]));
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// A span of 32 at a time: settled ones found by compares, the others in
// the portable row's steps, eight pixels a vector.
AW_AVX2 void settleSteepenAvx2(uint8_t* state, uint8_t* alpha, int n, float noise2, float gain) {
    const __m256i none = _mm256_setzero_si256(), all = _mm256_set1_epi8(-1);
    const __m256 noise = _mm256_set1_ps(noise2), slope = _mm256_set1_ps(gain), middle = _mm256_set1_ps(127.5f);
    const __m256 zero = _mm256_setzero_ps(), half = _mm256_set1_ps(0.5f), minusHalf = _mm256_set1_ps(-0.5f);
    int x0 = 0;
    for (; x0 + kSettleSpan <= n; x0 += kSettleSpan) {
        const __m256i s = _mm256_loadu_si256((const __m256i*)(state + x0));
        const __m256i a = _mm256_loadu_si256((const __m256i*)(alpha + x0));
        const __m256i ends = _mm256_or_si256(_mm256_cmpeq_epi8(a, none), _mm256_cmpeq_epi8(a, all));
        if (_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(s, a), ends)) == -1) continue;
        __m256i settledWords[4], steepWords[4];
        for (int q = 0; q < 4; ++q) {
            const __m256 sf = bytesAsFloats(state + x0 + 8 * q);
            const __m256 af = bytesAsFloats(alpha + x0 + 8 * q);
            const __m256 d = _mm256_sub_ps(af, sf);
            const __m256 d2 = _mm256_mul_ps(d, d);
            const __m256 step = _mm256_div_ps(_mm256_mul_ps(d2, d), _mm256_add_ps(d2, noise));
            const __m256 away = _mm256_blendv_ps(half, minusHalf, _mm256_cmp_ps(step, zero, _CMP_LT_OQ));
            const __m256 settled = _mm256_add_ps(sf, _mm256_cvtepi32_ps(_mm256_cvttps_epi32(_mm256_add_ps(step, away))));
            settledWords[q] = _mm256_cvttps_epi32(settled);
            const __m256 steep = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(settled, middle), slope), middle);
            steepWords[q] = clampToWords(steep);
        }
        _mm256_storeu_si256((__m256i*)(state + x0), packWords(settledWords));
        _mm256_storeu_si256((__m256i*)(alpha + x0), packWords(steepWords));
    }
    settleSteepenPortable(state + x0, alpha + x0, n - x0, noise2, gain);
}

// Eight whole windows at a time, their sums in the portable row's order,
// from one pointer (the vectoriser's version keeps a pointer per term, which
// 32-bit x86 has too few registers for). The last eight overlap the ones
// before rather than leave a scalar tail: they are the same values again.
// n >= 8.
template <int R>
AW_AVX2 inline void boxEight(const float* q, float* out, __m256 inv) {
    __m256 sum = _mm256_add_ps(_mm256_setzero_ps(), _mm256_loadu_ps(q));
    for (int k = 1; k <= 2 * R; ++k) sum = _mm256_add_ps(sum, _mm256_loadu_ps(q + k));
    _mm256_storeu_ps(out, _mm256_mul_ps(sum, inv));
}

template <int R>
AW_AVX2 void boxInteriorAvx2(const float* first, float* out, int n) {
    const __m256 inv = _mm256_set1_ps(1.0f / float(2 * R + 1));
    for (int x = 0; x + 8 <= n; x += 8) boxEight<R>(first + x, out + x, inv);
    if (n % 8) boxEight<R>(first + n - 8, out + n - 8, inv);
}

// out may not be row (the overlapping vector reads what it would have
// written).
AW_AVX2 void boxAcrossAvx2(const float* row, float* out, int width, int radius) {
    const int n = width - 2 * radius;
    if (n < 8 || radius > 8) return boxAcrossPortable(row, out, width, radius);
    box_detail::withUpToEight<1>(radius, [&](auto r) { boxInteriorAvx2<r>(row, out + r, n); });
    box_detail::ends(row, out, width, radius);
}

// For span s, the byte shuffle of each of the s vectors of span sums of
// 16 means (vector v, lane l: the sum starting at 16v + l): mean j, the
// low byte of the sum at s * j, to byte j of its 128-bit half, others 0.
template <int kSpan>
struct SpanPicks {
    uint8_t shuffle[kSpan][32];
};

template <int kSpan>
constexpr SpanPicks<kSpan> spanPicks() {
    SpanPicks<kSpan> p{};
    for (int v = 0; v < kSpan; ++v)
        for (int b = 0; b < 32; ++b) {
            const int lane = kSpan * (b % 16) - 16 * v - 8 * (b / 16);  // within the half
            p.shuffle[v][b] = lane >= 0 && lane < 8 ? uint8_t(2 * lane) : uint8_t(0x80);
        }
    return p;
}

// The column sums first, 16 columns a vector over all rows, then 16 means
// at a time: the sums starting at every column of the block, by 16-bit
// adds of shifted loads, their means, and every span-th picked.
template <int kSpan>
AW_AVX2 void spanMeansAvx2(const uint8_t* src, std::ptrdiff_t stride, int rows, uint16_t* acc, uint8_t* dst,
                           int n) {
    static constexpr SpanPicks<kSpan> kPicks = spanPicks<kSpan>();
    const int values = kSpan * n;
    int x = 0;
    for (; x + 16 <= values; x += 16) {
        __m256i sum = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(src + x)));
        for (int r = 1; r < rows; ++r)
            sum = _mm256_add_epi16(sum, _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(src + r * stride + x))));
        _mm256_storeu_si256((__m256i*)(acc + x), sum);
    }
    for (; x < values; ++x) {
        uint32_t sum = 0;
        for (int r = 0; r < rows; ++r) sum += src[r * stride + x];
        acc[x] = uint16_t(sum);
    }
    // What the last block's shifted loads read past the sums, not used.
    _mm256_storeu_si256((__m256i*)(acc + values), _mm256_setzero_si256());
    const __m256i reciprocal = _mm256_set1_epi16(short(65536 / (kSpan * rows)));
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint16_t* a = acc + kSpan * i;
        __m256i picked = _mm256_setzero_si256();
        for (int v = 0; v < kSpan; ++v) {
            __m256i sum = _mm256_loadu_si256((const __m256i*)(a + 16 * v));
            for (int k = 1; k < kSpan; ++k)
                sum = _mm256_add_epi16(sum, _mm256_loadu_si256((const __m256i*)(a + 16 * v + k)));
            const __m256i means = _mm256_mulhi_epu16(sum, reciprocal);
            picked = _mm256_or_si256(
                picked, _mm256_shuffle_epi8(means, _mm256_loadu_si256((const __m256i*)kPicks.shuffle[v])));
        }
        const __m128i bytes = _mm_or_si128(_mm256_castsi256_si128(picked), _mm256_extracti128_si256(picked, 1));
        _mm_storeu_si128((__m128i*)(dst + i), bytes);
    }
    for (; i < n; ++i) {
        uint32_t sum = 0;
        for (int k = 0; k < kSpan; ++k) sum += acc[kSpan * i + k];
        dst[i] = uint8_t((sum * uint32_t(65536 / (kSpan * rows))) >> 16);
    }
}

AW_AVX2 void boxSpansAvx2(const uint8_t* src, std::ptrdiff_t stride, int rows, int span, uint16_t* acc, uint8_t* dst,
                          int n) {
    box_detail::withUpToEight<2>(span, [&](auto s) { spanMeansAvx2<s>(src, stride, rows, acc, dst, n); });
}

// The vectoriser's loops of the portable rows, compiled for AVX2.
AW_AVX2 void sumRows16Avx2(const uint8_t* src, std::ptrdiff_t stride, int rows, uint16_t* acc, int n) {
    sumRowsLoop(src, stride, rows, acc, n);
}

AW_AVX2 void sumRows32Avx2(const uint8_t* src, std::ptrdiff_t stride, int rows, uint32_t* acc, int n) {
    sumRowsLoop(src, stride, rows, acc, n);
}

AW_AVX2 void mixRowsAvx2(const uint8_t* a, const uint8_t* b, uint32_t fy, uint16_t* mixed, int n) {
    mixRowsLoop(a, b, fy, mixed, n);
}

const PixelRows kSse2Rows = {down2BoxSse2,  up2BilinearSse2,      blendSse2,           sampleAcrossPortable,
                             matteRunsSse2, expandLinearPortable, applyLinearPortable, boxAcrossPortable,
                             settleSteepenPortable, boxSpansPortable, sumRows16Portable, sumRows32Portable,
                             mixRowsPortable};
const PixelRows kAvx2Rows = {down2BoxAvx2,  up2BilinearAvx2,  blendAvx2,      sampleAcrossAvx2,
                             matteRunsAvx2, expandLinearAvx2, applyLinearAvx2, boxAcrossAvx2,
                             settleSteepenAvx2, boxSpansAvx2, sumRows16Avx2, sumRows32Avx2, mixRowsAvx2};

} // namespace

const PixelRows* x86Rows(KernelPath path) {
    switch (path) {
    case KernelPath::kSse2:
        return &kSse2Rows;
    case KernelPath::kAvx2:
    case KernelPath::kAvx512:  // no AVX-512 rows of their own
        return &kAvx2Rows;
    default:
        return nullptr;
    }
}

} // namespace awpe
