#include "kernels.h"

#include "pixel_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace awpe {
namespace {

// Branch-free clamps (ternaries the vectoriser turns into min/max).
inline float clampf(float v, float lo, float hi) {
    v = v < lo ? lo : v;
    return v > hi ? hi : v;
}

inline uint8_t roundToByte(float v) { return uint8_t(int(clampf(v, 0.0f, 255.0f) + 0.5f)); }

// Pixels per strip of yuvToRgbRow.
constexpr int kStrip = 256;

} // namespace

bool estimateGreenKey(const uint8_t* u, const uint8_t* v, int width, int height, int stride,
                      ChromaKey* key) {
    // 32 x 32 bins of 8 chroma steps; green has both U and V below neutral.
    // A backdrop is large and flat: every fourth row and column is plenty.
    constexpr int kBins = 32, kShift = 3, kNeutralMargin = 8, kStep = 4;
    uint32_t count[kBins * kBins] = {};
    uint32_t sumU[kBins * kBins] = {};
    uint32_t sumV[kBins * kBins] = {};
    uint32_t samples = 0;
    for (int y = 0; y < height; y += kStep) {
        const uint8_t* ru = u + std::size_t(y) * stride;
        const uint8_t* rv = v + std::size_t(y) * stride;
        for (int x = 0; x < width; x += kStep) {
            ++samples;
            const int cu = ru[x], cv = rv[x];
            if (cu >= 128 - kNeutralMargin || cv >= 128 - kNeutralMargin) continue;
            const int bin = (cu >> kShift) * kBins + (cv >> kShift);
            ++count[bin];
            sumU[bin] += uint32_t(cu);
            sumV[bin] += uint32_t(cv);
        }
    }
    int best = -1;
    uint32_t bestCount = 0;
    for (int i = 0; i < kBins * kBins; ++i)
        if (count[i] > bestCount) bestCount = count[i], best = i;
    if (best < 0) return false;
    // Mean over the peak bin and its neighbours, so a backdrop lying across
    // a bin border is measured whole.
    uint64_t n = 0, su = 0, sv = 0;
    const int bu = best / kBins, bv = best % kBins;
    for (int du = -1; du <= 1; ++du)
        for (int dv = -1; dv <= 1; ++dv) {
            const int iu = bu + du, iv = bv + dv;
            if (iu < 0 || iv < 0 || iu >= kBins || iv >= kBins) continue;
            const int bin = iu * kBins + iv;
            n += count[bin];
            su += sumU[bin];
            sv += sumV[bin];
        }
    if (n * 20 < samples) return false;
    key->u = float(su) / float(n);
    key->v = float(sv) / float(n);
    return true;
}

namespace {

inline float chromaDistance(float u, float v, ChromaKey key) {
    const float du = u - key.u, dv = v - key.v;
    return std::sqrt(du * du + dv * dv);
}

// Unit vector from neutral towards the key; false for a grey key.
inline bool keyDirection(ChromaKey key, float* ku, float* kv) {
    const float du = key.u - 128.0f, dv = key.v - 128.0f;
    const float len = std::sqrt(du * du + dv * dv);
    if (len < 1.0f) return false;
    *ku = du / len;
    *kv = dv / len;
    return true;
}

inline void despill(uint8_t* u, uint8_t* v, float ku, float kv) {
    const float cu = float(*u) - 128.0f, cv = float(*v) - 128.0f;
    const float dot = cu * ku + cv * kv;
    const float towardsKey = dot > 0.0f ? dot : 0.0f;
    *u = roundToByte(cu - towardsKey * ku + 128.0f);
    *v = roundToByte(cv - towardsKey * kv + 128.0f);
}

} // namespace

void chromaKeyMatteRow(const uint8_t* u, const uint8_t* v, uint8_t* alpha, int n, ChromaKey key,
                       KeyRange range) {
    const float scale = 255.0f / std::max(range.outer - range.inner, 1.0f);
    for (int i = 0; i < n; ++i) alpha[i] = roundToByte((chromaDistance(u[i], v[i], key) - range.inner) * scale);
}

AW_SIMD_CLONES
void keyAndDespillRow(uint8_t* u, uint8_t* v, uint8_t* matte, int n, ChromaKey key, KeyRange range) {
    const float scale = 255.0f / std::max(range.outer - range.inner, 1.0f);
    for (int i = 0; i < n; ++i) matte[i] = roundToByte((chromaDistance(u[i], v[i], key) - range.inner) * scale);
    // Spill in integers: the key direction in 14-bit fixed point, the
    // projection taken down to 7 bits before the second product, so every
    // product fits 32 bits (|chroma| <= 128).
    float ku = 0.0f, kv = 0.0f;  // a grey key has no spill direction
    keyDirection(key, &ku, &kv);
    const int32_t du = int32_t(std::lround(ku * 16384.0f)), dv = int32_t(std::lround(kv * 16384.0f));
    for (int i = 0; i < n; ++i) {
        const int32_t cu = int32_t(u[i]) - 128, cv = int32_t(v[i]) - 128;
        const int32_t dot = cu * du + cv * dv;
        const int32_t towards = (dot > 0 ? dot : 0) >> 7;
        int32_t ou = cu - ((towards * du + (1 << 20)) >> 21) + 128;
        int32_t ov = cv - ((towards * dv + (1 << 20)) >> 21) + 128;
        ou = ou < 0 ? 0 : ou > 255 ? 255 : ou;
        ov = ov < 0 ? 0 : ov > 255 ? 255 : ov;
        u[i] = uint8_t(ou);
        v[i] = uint8_t(ov);
    }
}

AW_SIMD_CLONES
static void refineWithLumaSpan(const uint8_t* luma, const uint8_t* clean, const uint8_t* chromaMatte, uint8_t* alpha,
                               int n,
                       int chromaFloor, int lo, int hi) {
    // 16-bit lanes throughout, twice the pixels per vector of 32-bit ones.
    // Slopes are 7-bit fixed point, and a slope times its largest input
    // (255 - floor, or the luma excess capped at hi - lo) stays below 2^15.
    const uint16_t floor = uint16_t(std::min(std::max(chromaFloor, 0), 254));
    const uint16_t chromaSlope = uint16_t((128 * 255) / (255 - floor));
    const uint16_t low = uint16_t(std::min(std::max(lo, 0), 254));
    const uint16_t span = uint16_t(std::min(std::max(hi - lo, 1), 255));
    const uint16_t lumaSlope = uint16_t((128 * 255) / span);
    for (int i = 0; i < n; ++i) {
        const uint16_t m = chromaMatte[i];
        const uint16_t overFloor = m > floor ? uint16_t(m - floor) : uint16_t(0);
        // Products fit 16 bits: truncate before shifting so the multiply
        // stays a 16-bit one.
        uint16_t fromChroma = uint16_t(uint16_t(overFloor * chromaSlope) >> 7);
        fromChroma = fromChroma > 255 ? uint16_t(255) : fromChroma;
        const uint16_t y = luma[i], c = clean[i];
        const uint16_t d = y > c ? uint16_t(y - c) : uint16_t(c - y);
        uint16_t excess = d > low ? uint16_t(d - low) : uint16_t(0);
        excess = excess > span ? span : excess;
        uint16_t fromLuma = uint16_t(uint16_t(excess * lumaSlope) >> 7);
        fromLuma = fromLuma > 255 ? uint16_t(255) : fromLuma;
        const uint16_t keyed = fromLuma > fromChroma ? fromLuma : fromChroma;
        alpha[i] = uint8_t(m ? keyed : 0);
    }
}

void refineWithLumaRow(const uint8_t* luma, const uint8_t* cleanHalf, const uint8_t* chromaMatte, uint8_t* alpha,
                       int n, int chromaFloor, int lo, int hi) {
    // Most of a frame is plain backdrop (matte 0) or solid figure (255),
    // where the answer is known: only spans that mix them are computed.
    constexpr int kSpan = 64;
    uint8_t clean[kSpan];
    for (int x0 = 0; x0 < n; x0 += kSpan) {
        const int len = std::min(kSpan, n - x0);
        uint8_t least = 255, most = 0;
        for (int i = 0; i < len; ++i) {
            least = std::min(least, chromaMatte[x0 + i]);
            most = std::max(most, chromaMatte[x0 + i]);
        }
        if (most == 0 || least == 255) {
            std::memset(alpha + x0, most, std::size_t(len));
            continue;
        }
        // x0 is even: pairs of pixels share one clean-plate value.
        const uint8_t* half = cleanHalf + x0 / 2;
        for (int i = 0; i < kSpan / 2; ++i) clean[2 * i] = clean[2 * i + 1] = half[std::min(i, (len - 1) / 2)];
        refineWithLumaSpan(luma + x0, clean, chromaMatte + x0, alpha + x0, len, chromaFloor, lo, hi);
    }
}

void suppressSpillRow(uint8_t* u, uint8_t* v, int n, ChromaKey key) {
    float ku, kv;
    if (!keyDirection(key, &ku, &kv)) return;
    for (int i = 0; i < n; ++i) despill(&u[i], &v[i], ku, kv);
}

AW_SIMD_CLONES
void premultiplyByInverseRow(const uint8_t* src, const uint8_t* alpha, uint8_t* premultiplied, uint8_t* weight,
                             int n) {
    for (int i = 0; i < n; ++i) {
        const uint16_t w = uint16_t(255 - alpha[i]);
        weight[i] = uint8_t(w);
        // Exact round(x / 255) for x up to 255 * 255, in 16-bit lanes.
        const uint16_t x = uint16_t(src[i] * w + 128);
        premultiplied[i] = uint8_t(uint16_t(x + (x >> 8)) >> 8);
    }
}

void blendRow(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n) {
    for (int i = 0; i < n; ++i) {
        const uint32_t a = alpha[i];
        dst[i] = uint8_t((uint32_t(src0[i]) * a + uint32_t(src1[i]) * (255u - a) + 255u) >> 8);
    }
}


namespace {

// A plane's values by row and column, for the box means.
struct PlaneValues {
    const float* plane;
    std::size_t width;
    float operator()(int row, int x) const { return plane[std::size_t(row) * width + x]; }
};

// The guided fit's inputs, made from the guide and the mask where the box
// means read them (as guideProductsRow makes them): Kind 0 the guide I,
// 1 the mask p, 2 I * p, 3 I * I.
template <int Kind>
struct GuideValues {
    const uint8_t* guide;
    const float* mask;
    float scale;
    std::size_t width;
    float operator()(int row, int x) const {
        const std::size_t at = std::size_t(row) * width + x;
        const float g = float(guide[at]) * scale;
        return Kind == 0 ? g : Kind == 1 ? mask[at] : Kind == 2 ? mask[at] * g : g * g;
    }
};

// The vertical running window of a box mean moved to row y: out holds the
// mean over rows y - radius .. y + radius (those inside the plane) of the
// values after it, row y - 1's before it (but for row 0). The mean of row
// y comes from row y - 1's times its count, plus the row entering and
// minus the row leaving the window, so the plane is swept once and the
// window stays one row, in cache.
template <typename Values>
[[gnu::always_inline]] inline void moveWindow(const Values& src, float* out, int width, int height, int radius,
                                              int y) {
    const int lo = std::max(y - radius, 0), hi = std::min(y + radius, height - 1);
    const float inv = 1.0f / float(hi - lo + 1);
    if (y == 0) {
        std::fill(out, out + width, 0.0f);
        for (int r = lo; r <= hi; ++r)
            for (int x = 0; x < width; ++x) out[x] += src(r, x);
        for (int x = 0; x < width; ++x) out[x] *= inv;
        return;
    }
    const int prevLo = std::max(y - 1 - radius, 0), prevHi = std::min(y - 1 + radius, height - 1);
    const float prevCount = float(prevHi - prevLo + 1);
    const bool add = hi > prevHi, sub = lo > prevLo;
    if (add && sub) {  // the interior rows: one fused pass
        for (int x = 0; x < width; ++x) out[x] = (out[x] * prevCount + src(hi, x) - src(prevLo, x)) * inv;
        return;
    }
    for (int x = 0; x < width; ++x) out[x] *= prevCount;
    if (add)
        for (int x = 0; x < width; ++x) out[x] += src(hi, x);
    if (sub)
        for (int x = 0; x < width; ++x) out[x] -= src(prevLo, x);
    for (int x = 0; x < width; ++x) out[x] *= inv;
}

// The box row across. 32-bit x86 has too few registers for the
// vectoriser's: there the kernel path's own row (pixel_rows_x86.cc) is
// called. Elsewhere the portable row is inlined into each target clone.
#if defined(__i386__)
using BoxAcross = void (*)(const float* row, float* out, int width, int radius);
inline BoxAcross boxAcrossInUse() { return awBoxAcrossOfPath(); }
#else
struct BoxAcross {
    [[gnu::always_inline]] void operator()(const float* row, float* out, int width, int radius) const {
        boxAcrossRow(row, out, width, radius);
    }
};
inline BoxAcross boxAcrossInUse() { return {}; }
#endif

// Row y of the box mean of src: the window moved in window, then boxed
// across into out. A radius of 0 copies the row.
template <typename Values>
[[gnu::always_inline]] inline void boxMeanRow(BoxAcross across, const Values& src, float* window, float* out,
                                              int width, int height, int radius, int y) {
    if (radius <= 0) {
        for (int x = 0; x < width; ++x) out[x] = src(y, x);
        return;
    }
    moveWindow(src, window, width, height, radius, y);
    across(window, out, width, radius);
}

// moveWindow on an interior row of the guided fit's four windows (the
// inputs of GuideValues in order), from the guide and mask rows entering
// (gin, pin) and leaving (gout, pout); count is the window's rows.
[[gnu::always_inline]] inline void moveFourWindows(const uint8_t* __restrict gin, const uint8_t* __restrict gout,
                                                   const float* __restrict pin, const float* __restrict pout,
                                                   float scale, float count, float* __restrict w0,
                                                   float* __restrict w1, float* __restrict w2, float* __restrict w3,
                                                   int width) {
    const float inv = 1.0f / count;
    for (int x = 0; x < width; ++x) {
        const float gi = float(gin[x]) * scale, go = float(gout[x]) * scale;
        const float pi = pin[x], po = pout[x];
        w0[x] = (w0[x] * count + gi - go) * inv;
        w1[x] = (w1[x] * count + pi - po) * inv;
        w2[x] = (w2[x] * count + pi * gi - po * go) * inv;
        w3[x] = (w3[x] * count + gi * gi - go * go) * inv;
    }
}

[[gnu::always_inline]] inline void fitRow(const float* meanI, const float* meanP, const float* corrIP,
                                          const float* corrII, float eps, float* __restrict a, float* __restrict b,
                                          int n) {
    for (int x = 0; x < n; ++x) {
        const float var = corrII[x] - meanI[x] * meanI[x];
        const float cov = corrIP[x] - meanI[x] * meanP[x];
        const float ax = cov / (var + eps);
        a[x] = ax;
        b[x] = meanP[x] - ax * meanI[x];
    }
}

[[gnu::always_inline]] inline void sureRow(const float* a, const float* b, uint8_t* __restrict zero,
                                           uint8_t* __restrict full, int n) {
    for (int x = 0; x < n; ++x) {
        const float reach = std::fabs(a[x]) * 255.0f;
        zero[x] = uint8_t(b[x] + reach < 0.5f);
        full[x] = uint8_t(b[x] - reach > 254.5f);
    }
}

} // namespace

AW_SIMD_CLONES
void boxMean(const float* src, float* dst, float* tmp, int width, int height, int radius) {
    const BoxAcross across = boxAcrossInUse();
    const PlaneValues values{src, std::size_t(width)};
    for (int y = 0; y < height; ++y)
        boxMeanRow(across, values, tmp, dst + std::size_t(y) * width, width, height, radius, y);
}

AW_SIMD_CLONES
void unpremultiplyRow(const float* premultiplied, const float* weight, const uint8_t* fallback,
                      uint8_t* out, int n, float minWeight) {
    // Every input is read on every pixel, so the select stays branch-free
    // and the loop vectorises (a mispredicted branch per edge pixel costs
    // more than the division).
    for (int i = 0; i < n; ++i) {
        const float w = weight[i];
        const float other = float(fallback[i]);
        const bool usable = w > minWeight;
        const float quotient = premultiplied[i] / (usable ? w : 1.0f);
        out[i] = roundToByte(usable ? quotient : other);
    }
}

// BT.601 limited range, coefficients in 1/256: Y' = 1.164 (Y - 16),
// R = Y' + 1.596 V', G = Y' - 0.391 U' - 0.813 V', B = Y' + 2.018 U'.
// In strips of pixels: the chroma terms per pixel pair first, then each
// channel as a plain loop the vectoriser takes, then the bytes interleaved.
AW_SIMD_CLONES
void yuvToRgbRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgb, int width) {
    int32_t r[kStrip], g[kStrip], b[kStrip];
    uint8_t out[3][kStrip];
    for (int x0 = 0; x0 < width; x0 += kStrip) {
        const int n = width - x0 < kStrip ? width - x0 : kStrip;
        // Per chroma sample, stored for both its pixels (x0 is even): an
        // index of x / 2 would keep the loop from being vectorised.
        const uint8_t *uc = u + x0 / 2, *vc = v + x0 / 2;
        for (int j = 0; j < (n + 1) / 2; ++j) {
            const int d = uc[j] - 128, e = vc[j] - 128;
            r[2 * j] = r[2 * j + 1] = 409 * e;
            g[2 * j] = g[2 * j + 1] = -100 * d - 208 * e;
            b[2 * j] = b[2 * j + 1] = 516 * d;
        }
        const int32_t* terms[3] = {r, g, b};
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < n; ++i) {
                const int value = (298 * (y[x0 + i] - 16) + 128 + terms[c][i]) >> 8;
                out[c][i] = uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
            }
        uint8_t* dst = rgb + 3 * x0;
        for (int i = 0; i < n; ++i) {
            dst[3 * i] = out[0][i];
            dst[3 * i + 1] = out[1][i];
            dst[3 * i + 2] = out[2][i];
        }
    }
}

void bytesToFloatRow(const uint8_t* src, float* dst, int n, float scale) {
    for (int i = 0; i < n; ++i) dst[i] = float(src[i]) * scale;
}

AW_SIMD_CLONES
void guideProductsRow(const uint8_t* guide, const float* mask, float* __restrict i, float* __restrict ip,
                      float* __restrict ii, int n, float scale) {
    for (int x = 0; x < n; ++x) {
        const float g = float(guide[x]) * scale;
        i[x] = g;
        ip[x] = mask[x] * g;
        ii[x] = g * g;
    }
}

AW_SIMD_CLONES
void guidedModelRow(const float* meanI, const float* meanP, const float* corrIP, const float* corrII, float eps,
                    float* __restrict a, float* __restrict b, int n) {
    fitRow(meanI, meanP, corrIP, corrII, eps, a, b, n);
}

AW_SIMD_CLONES
void guidedFit(const uint8_t* guide, const float* mask, float scale, float eps, float* __restrict a,
               float* __restrict b, float* tmp, int width, int height, int radius) {
    // Row y of each mean is made just before the model's row y reads it, so
    // the means never leave tmp: four windows, then four mean rows. Their
    // inputs are made from the guide and the mask as the windows take them
    // in and let them go, so they are never stored either. Rows are a
    // little more than a row apart: a mean row 4 KiB from the window it is
    // boxed from (rows of 256) makes the CPU hold each load of the window
    // until the store before it is done.
    const std::size_t stride = std::size_t(guidedTmpRow(width));
    float* const means = tmp + 4 * stride;
    const BoxAcross across = boxAcrossInUse();
    for (int y = 0; y < height; ++y) {
        const int lo = y - radius, hi = y + radius;
        if (radius > 0 && lo > 0 && hi < height) {
            // The interior rows: the four windows moved in one pass, the
            // guide and the mask of the rows entering and leaving read and
            // made into the inputs once.
            const std::size_t in = std::size_t(hi) * width, out = std::size_t(lo - 1) * width;
            moveFourWindows(guide + in, guide + out, mask + in, mask + out, scale, float(2 * radius + 1), tmp,
                            tmp + stride, tmp + 2 * stride, tmp + 3 * stride, width);
            for (int k = 0; k < 4; ++k) across(tmp + k * stride, means + k * stride, width, radius);
        } else {  // the rows near the ends, the first, and a radius of 0: a window at a time
            auto mean = [&](auto kind) __attribute__((always_inline)) {
                const GuideValues<decltype(kind)::value> values{guide, mask, scale, std::size_t(width)};
                boxMeanRow(across, values, tmp + kind * stride, means + kind * stride, width, height, radius, y);
            };
            mean(std::integral_constant<int, 0>());
            mean(std::integral_constant<int, 1>());
            mean(std::integral_constant<int, 2>());
            mean(std::integral_constant<int, 3>());
        }
        const std::size_t row = std::size_t(y) * width;
        fitRow(means, means + stride, means + 2 * stride, means + 3 * stride, eps, a + row, b + row, width);
    }
}

AW_SIMD_CLONES
void guidedOutputModel(const float* a, const float* b, float* __restrict meanA, float* __restrict meanB,
                       uint8_t* __restrict zero, uint8_t* __restrict full, float* tmp, int width, int height,
                       int radius) {
    const BoxAcross across = boxAcrossInUse();
    const PlaneValues valuesA{a, std::size_t(width)}, valuesB{b, std::size_t(width)};
    for (int y = 0; y < height; ++y) {
        const std::size_t row = std::size_t(y) * width;
        boxMeanRow(across, valuesA, tmp, meanA + row, width, height, radius, y);
        boxMeanRow(across, valuesB, tmp + guidedTmpRow(width), meanB + row, width, height, radius, y);
        for (int x = 0; x < width; ++x) meanB[row + x] *= 255.0f;
        sureRow(meanA + row, meanB + row, zero + row, full + row, width);
    }
}

AW_SIMD_CLONES
void sureCellsRow(const float* a, const float* b, uint8_t* __restrict zero, uint8_t* __restrict full, int n) {
    sureRow(a, b, zero, full, n);
}

AW_SIMD_CLONES
void stretchRow(const float* src, float* dst, int n, float lo, float hi) {
    const float scale = 1.0f / std::max(hi - lo, 1e-6f);
    for (int i = 0; i < n; ++i) dst[i] = clampf((src[i] - lo) * scale, 0.0f, 1.0f);
}

AW_SIMD_CLONES
void smoothTemporalRow(float* state, const float* cur, int n, float noise) {
    if (noise <= 0.0f) {
        std::copy(cur, cur + n, state);
        return;
    }
    const float noise2 = noise * noise;
    for (int i = 0; i < n; ++i) {
        const float d = cur[i] - state[i];
        const float k = d * d / (d * d + noise2);
        state[i] += k * d;
    }
}

AW_SIMD_CLONES
void gateRow(uint8_t* alpha, const uint8_t* gate, int n) {
    for (int i = 0; i < n; ++i) {
        // Exact round(x / 255) for x up to 255 * 255, in 16-bit lanes.
        const uint16_t x = uint16_t(alpha[i] * gate[i] + 128);
        alpha[i] = uint8_t(uint16_t(x + (x >> 8)) >> 8);
    }
}

AW_SIMD_CLONES
void chokeSidesRow(const float* s0, const float* s1, uint8_t* __restrict person, uint8_t* __restrict background,
                   int n, int width) {
    const float lo = 1.0f - kChokeSure;
    const int pairs = std::min(n, width / 2);
    int j = 0;
#if defined(__SSE2__)
    // Four cells a vector: the two rows' least and most, then of each
    // column pair, as bytes 0 or 1.
    const __m128 sure = _mm_set1_ps(kChokeSure), unsure = _mm_set1_ps(lo);
    const __m128i one = _mm_set1_epi32(1);
    auto bytes = [&](__m128 flags) {
        const __m128i words = _mm_and_si128(_mm_castps_si128(flags), one);
        return _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(words, words), _mm_setzero_si128()));
    };
    for (; j + 4 <= pairs; j += 4) {
        const __m128 a0 = _mm_loadu_ps(s0 + 2 * j), a1 = _mm_loadu_ps(s0 + 2 * j + 4);
        const __m128 b0 = _mm_loadu_ps(s1 + 2 * j), b1 = _mm_loadu_ps(s1 + 2 * j + 4);
        const __m128 least0 = _mm_min_ps(a0, b0), least1 = _mm_min_ps(a1, b1);
        const __m128 most0 = _mm_max_ps(a0, b0), most1 = _mm_max_ps(a1, b1);
        const __m128 least = _mm_min_ps(_mm_shuffle_ps(least0, least1, _MM_SHUFFLE(2, 0, 2, 0)),
                                        _mm_shuffle_ps(least0, least1, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128 most = _mm_max_ps(_mm_shuffle_ps(most0, most1, _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm_shuffle_ps(most0, most1, _MM_SHUFFLE(3, 1, 3, 1)));
        const int32_t p = bytes(_mm_cmpge_ps(least, sure)), b = bytes(_mm_cmple_ps(most, unsure));
        std::memcpy(person + j, &p, sizeof p);
        std::memcpy(background + j, &b, sizeof b);
    }
#endif
    for (; j < pairs; ++j) {
        const float most = std::max(std::max(s0[2 * j], s0[2 * j + 1]), std::max(s1[2 * j], s1[2 * j + 1]));
        const float least = std::min(std::min(s0[2 * j], s0[2 * j + 1]), std::min(s1[2 * j], s1[2 * j + 1]));
        person[j] = least >= kChokeSure ? 1 : 0;
        background[j] = most <= lo ? 1 : 0;
    }
    if (pairs < n) {  // an odd width's last column
        person[pairs] = std::min(s0[2 * pairs], s1[2 * pairs]) >= kChokeSure ? 1 : 0;
        background[pairs] = std::max(s0[2 * pairs], s1[2 * pairs]) <= lo ? 1 : 0;
    }
}

namespace {

// chokeSlideRow for one cell.
inline void slideCell(float* const sums[kChokePlanes], const ChokeRow& enter, const ChokeRow& leave, int j,
                      float w2) {
    // A cell's colour planes: y, u, v and |c|^2.
    auto planes = [&](const ChokeRow& row, float out[4]) {
        const float y = float(row.y[j]), u = float(row.u[j]), v = float(row.v[j]);
        out[0] = y, out[1] = u, out[2] = v, out[3] = y * y + w2 * (u * u + v * v);
    };
    float e[4], l[4];
    planes(enter, e);
    planes(leave, l);
    for (int side = 0; side < 2; ++side) {
        const float on = float((side ? enter.background : enter.person)[j]);
        const float off = float((side ? leave.background : leave.person)[j]);
        sums[5 * side][j] += on - off;
        for (int p = 0; p < 4; ++p) sums[5 * side + 1 + p][j] += on * e[p] - off * l[p];
    }
}

#if defined(__SSE2__)
// Four bytes as four floats.
inline __m128 floatsOf(const uint8_t* p) {
    int32_t word;
    std::memcpy(&word, p, sizeof word);
    const __m128i zero = _mm_setzero_si128();
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero));
}
#endif

} // namespace

// The check's spans are short (a few vectors): in explicit vectors of
// four, which the vectoriser's loops (peeled and unrolled for long rows)
// would leave to their scalar ends. Every value is a whole number, so the
// sums are exact either way.
AW_SIMD_CLONES
void chokeSlideRow(float* const sums[kChokePlanes], ChokeRow enter, ChokeRow leave, int n, float chromaWeight) {
    const float w2 = chromaWeight * chromaWeight;
    int j = 0;
#if defined(__SSE2__)
    const __m128 weight = _mm_set1_ps(w2);
    for (; j + 4 <= n; j += 4) {
        const __m128 ey = floatsOf(enter.y + j), eu = floatsOf(enter.u + j), ev = floatsOf(enter.v + j);
        const __m128 ly = floatsOf(leave.y + j), lu = floatsOf(leave.u + j), lv = floatsOf(leave.v + j);
        const __m128 eq = _mm_add_ps(_mm_mul_ps(ey, ey),
                                     _mm_mul_ps(weight, _mm_add_ps(_mm_mul_ps(eu, eu), _mm_mul_ps(ev, ev))));
        const __m128 lq = _mm_add_ps(_mm_mul_ps(ly, ly),
                                     _mm_mul_ps(weight, _mm_add_ps(_mm_mul_ps(lu, lu), _mm_mul_ps(lv, lv))));
        const __m128 e[4] = {ey, eu, ev, eq}, l[4] = {ly, lu, lv, lq};
        for (int side = 0; side < 2; ++side) {
            const __m128 on = floatsOf((side ? enter.background : enter.person) + j);
            const __m128 off = floatsOf((side ? leave.background : leave.person) + j);
            float* count = sums[5 * side] + j;
            _mm_storeu_ps(count, _mm_add_ps(_mm_loadu_ps(count), _mm_sub_ps(on, off)));
            for (int p = 0; p < 4; ++p) {
                float* sum = sums[5 * side + 1 + p] + j;
                const __m128 moved = _mm_sub_ps(_mm_mul_ps(on, e[p]), _mm_mul_ps(off, l[p]));
                _mm_storeu_ps(sum, _mm_add_ps(_mm_loadu_ps(sum), moved));
            }
        }
    }
#endif
    for (; j < n; ++j) slideCell(sums, enter, leave, j, w2);
}

AW_SIMD_CLONES
void chokeCountRow(uint8_t* __restrict person, uint8_t* __restrict background, ChokeRow enter, ChokeRow leave,
                   int n) {
    for (int j = 0; j < n; ++j) {
        person[j] = uint8_t(person[j] + enter.person[j] - leave.person[j]);
        background[j] = uint8_t(background[j] + enter.background[j] - leave.background[j]);
    }
}

AW_SIMD_CLONES
void chokeNearRow(const uint8_t* person, const uint8_t* background, const uint8_t* least, uint8_t* __restrict near,
                  int n) {
    constexpr int kWindow = 2 * kChokeRadius + 1;  // at most 81 cells: bytes hold the sums
    const uint8_t *p = person - kChokeRadius, *b = background - kChokeRadius;
    for (int j = 0; j < n; ++j) {
        uint8_t sp = 0, sb = 0;
        for (int k = 0; k < kWindow; ++k) {
            sp = uint8_t(sp + p[j + k]);
            sb = uint8_t(sb + b[j + k]);
        }
        near[j] = sp >= least[j] && sb >= least[j] ? 1 : 0;
    }
}

AW_SIMD_CLONES
void chokeBoxSpan(const float* const sums[kChokePlanes], float* const means[kChokePlanes], int c0, int c1,
                  int width) {
    constexpr int r = kChokeRadius;
    const bool whole = width - 2 * r > 0;
    const int lo = whole ? std::min(std::max(c0, r), c1) : c1, hi = whole ? std::max(std::min(c1, width - r), lo) : c1;
    for (int p = 0; p < kChokePlanes; ++p) {
        const float* row = sums[p];
        float* out = means[p];
        for (int x = c0; x < lo; ++x) out[x - c0] = box_detail::clipped(row, width, r, x);
        int x = lo;
#if defined(__SSE2__)
        // Short spans: in explicit vectors, summed from the left from 0
        // as boxAcross does, so the same floats.
        const __m128 inverse = _mm_set1_ps(1.0f / float(2 * r + 1));
        for (; x + 4 <= hi; x += 4) {
            __m128 sum = _mm_setzero_ps();
            for (int k = -r; k <= r; ++k) sum = _mm_add_ps(sum, _mm_loadu_ps(row + x + k));
            _mm_storeu_ps(out + (x - c0), _mm_mul_ps(sum, inverse));
        }
#endif
        box_detail::interior<r>(row + x - r, out + (x - c0), hi - x);
        for (int x = hi; x < c1; ++x) out[x - c0] = box_detail::clipped(row, width, r, x);
    }
}

AW_SIMD_CLONES
void chokeTargetRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, const float* const means[kChokePlanes],
                    float* __restrict target, float* __restrict trust, int n, ChokeTerms terms) {
    const float w2 = terms.chromaWeight * terms.chromaWeight;
    const float sep2 = w2 / (terms.separation * terms.separation);
    const float spread2 = terms.minSpread * terms.minSpread;
    for (int j = 0; j < n; ++j) {
        const float sp = means[0][j], sb = means[5][j];
        const bool near = sp >= terms.minShare && sb >= terms.minShare;
        // Divided only where both sides are near; elsewhere by 1, and the
        // trust is 0.
        const float ip = 1.0f / (near ? sp : 1.0f), ib = 1.0f / (near ? sb : 1.0f);
        const float pY = means[1][j] * ip, pU = means[2][j] * ip, pV = means[3][j] * ip;
        const float bY = means[6][j] * ib, bU = means[7][j] * ib, bV = means[8][j] * ib;
        const float pSpread2 = means[4][j] * ip - (pY * pY + w2 * (pU * pU + pV * pV));
        const float bSpread2 = means[9][j] * ib - (bY * bY + w2 * (bU * bU + bV * bV));
        const float cY = float(y[j]), cU = float(u[j]), cV = float(v[j]);
        const float dp2 = (cY - pY) * (cY - pY) + w2 * ((cU - pU) * (cU - pU) + (cV - pV) * (cV - pV));
        const float db2 = (cY - bY) * (cY - bY) + w2 * ((cU - bU) * (cU - bU) + (cV - bV) * (cV - bV));
        const float dp = std::sqrt(dp2 / std::max(pSpread2, spread2));
        const float db = std::sqrt(db2 / std::max(bSpread2, spread2));
        const float q = db / std::max(dp + db, 1e-6f);
        const float apart2 = (pU - bU) * (pU - bU) + (pV - bV) * (pV - bV);
        target[j] = clampf(0.5f + terms.slope * (q - 0.5f), 0.0f, 1.0f);
        trust[j] = near ? std::sqrt(std::min(apart2 * sep2, 1.0f)) : 0.0f;
    }
}

} // namespace awpe
