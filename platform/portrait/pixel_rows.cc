// The portable row kernels: the reference for the SIMD rows, and the path
// of CPUs without them.
#include "pixel_rows.h"

namespace awpe {
namespace {

// The + 2 is half the divisor, so the mean rounds to nearest with halves going up: 1, 2, 2, 2 sum
// to 7, and (7 + 2) >> 2 is 2.
void down2BoxPortable(const uint8_t* r0, const uint8_t* r1, uint8_t* dst, int n) {
    for (int i = 0; i < n; ++i)
        dst[i] = uint8_t((r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1] + 2) >> 2);
}

// The weights are the products of 3/4 and 1/4 across and down, and sum to 16. With 100 and 200 in
// both rows, the left output is (2000 + 8) >> 4 = 125, a quarter of the way across.
void up2BilinearPortable(const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1, int n) {
    for (int i = 0; i < n; ++i) {
        const int a = s0[i], b = s0[i + 1], c = s1[i], d = s1[i + 1];
        d0[2 * i] = uint8_t((9 * a + 3 * b + 3 * c + d + 8) >> 4);
        d0[2 * i + 1] = uint8_t((3 * a + 9 * b + c + 3 * d + 8) >> 4);
        d1[2 * i] = uint8_t((3 * a + b + 9 * c + 3 * d + 8) >> 4);
        d1[2 * i + 1] = uint8_t((a + 3 * b + 3 * c + 9 * d + 8) >> 4);
    }
}

void blendPortable(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n) {
    // Adding 255 rather than 128 keeps both ends exact: at alpha 255 the sum is 256 * src0 + (255
    // - src0), which shifts back to src0, and alpha 0 returns src1 likewise. The largest sum,
    // 65280, still fits the 16-bit lanes of the SIMD rows.
    for (int i = 0; i < n; ++i) dst[i] = uint8_t((src0[i] * alpha[i] + src1[i] * (255 - alpha[i]) + 255) >> 8);
}

} // namespace

void sampleAcrossPortable(const uint16_t* mixed, const int* column, const uint32_t* weight, uint8_t* dst, int n) {
    for (int i = 0; i < n; ++i) {
        const uint16_t* m = mixed + column[i];
        const uint32_t fx = weight[i];
        // The mixes already carry a factor of 256 from mixRows, so the second weighting brings the
        // scale to 65536 and 32768 is its half.
        dst[i] = uint8_t((m[0] * (256 - fx) + m[1] * fx + 32768) >> 16);
    }
}

void matteRunsPortable(const uint8_t* row, int n, uint8_t* kinds) {
    // With n = 0 nothing is written, which the SIMD rows rely on when they pass on an empty tail.
    for (int k = 0; k * kMatteStep < n; ++k) {
        const uint8_t* step = row + k * kMatteStep;
        const int len = n - k * kMatteStep < kMatteStep ? n - k * kMatteStep : kMatteStep;
        bool zero = true, full = true;
        for (int i = 0; i < len; ++i) {
            zero &= step[i] == 0;
            full &= step[i] == 255;
        }
        kinds[k] = zero ? kAllZero : full ? kAllFull : kSomeBetween;
    }
}

namespace {

// round(clamp(v, 0, 255)); its ternaries the vectoriser turns into min and max.
inline uint8_t clampToByte(float v) {
    v = v < 0.0f ? 0.0f : v;
    v = v > 255.0f ? 255.0f : v;
    // Clamping comes first because the conversion needs a value in range; 255 + 0.5 still
    // truncates to 255.
    return uint8_t(int(v + 0.5f));
}

} // namespace

void expandLinearPortable(const float* src, const int* x0, const float* wx, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        const float left = src[x0[i]], right = src[x0[i] + 1];
        dst[i] = left + wx[i] * (right - left);
    }
}

void applyLinearPortable(const float* a0, const float* a1, const float* b0, const float* b1, float wy,
                         const uint8_t* guide, uint8_t* out, int n) {
    for (int i = 0; i < n; ++i) {
        const float a = a0[i] + wy * (a1[i] - a0[i]);
        // The coefficients are interpolated, not the results, so the guide keeps its full detail:
        // a = 1.5 and b = -20 turn a guide of 100 into 130, and 200 into 280, clamped to 255.
        const float b = b0[i] + wy * (b1[i] - b0[i]);
        out[i] = clampToByte(a * float(guide[i]) + b);
    }
}

// Gives the inline loop an address for the table. out must not be row, as later windows would read
// means already written.
void boxAcrossPortable(const float* row, float* out, int width, int radius) {
    boxAcrossRow(row, out, width, radius);
}

namespace {

void settleSteepenSpan(uint8_t* state, uint8_t* alpha, int n, float noise2, float gain) {
    for (int i = 0; i < n; ++i) {
        const float s = float(state[i]);
        const float d = float(alpha[i]) - s;
        // With noise2 = 100, a difference of 2 gives 8 / 104, rounded to 0 and held, 10 gives 5,
        // and 100 gives about 99. A positive noise2 keeps the division defined at d = 0.
        const float step = d * d * d / (d * d + noise2);
        // Round half away from zero; the sum stays within 0..255.
        const float settled = s + float(int(step + (step < 0.0f ? -0.5f : 0.5f)));
        // The state keeps the value before steepening; otherwise the slope would be applied again
        // on the next frame.
        state[i] = uint8_t(int(settled));
        alpha[i] = clampToByte((settled - 127.5f) * gain + 127.5f);
    }
}

} // namespace

void settleSteepenPortable(uint8_t* state, uint8_t* alpha, int n, float noise2, float gain) {
    // Most of a matte is settled 0 or 255, which the steepening keeps: only
    // spans with other values are computed.
    for (int x0 = 0; x0 < n; x0 += kSettleSpan) {
        const int len = n - x0 < kSettleSpan ? n - x0 : kSettleSpan;
        // Stays 0 only if each state equals its alpha and each alpha is 0 or 255: adding 1 in
        // eight bits maps 255 to 0 and 0 to 1, and other values above 1.
        uint8_t moving = 0;
        for (int i = x0; i < x0 + len; ++i)
            moving |= uint8_t((state[i] ^ alpha[i]) | (uint8_t(alpha[i] + 1) > 1 ? 1 : 0));
        if (moving) settleSteepenSpan(state + x0, alpha + x0, len, noise2, gain);
    }
}

namespace {

// The spans' sums of boxSpansPortable, of a span known when compiled.
template <int kSpan>
void spanMeansPortable(const uint16_t* acc, uint32_t reciprocal, uint8_t* dst, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t sum = 0;
        for (int k = 0; k < kSpan; ++k) sum += acc[kSpan * i + k];
        // Both the reciprocal and this shift round down, so a flat area can lose a level: nine
        // samples of 255 give 2295 * 7281 >> 16 = 254, while four give exactly 255.
        dst[i] = uint8_t((sum * reciprocal) >> 16);
    }
}

} // namespace

void boxSpansPortable(const uint8_t* src, std::ptrdiff_t stride, int rows, int span, uint16_t* acc, uint8_t* dst,
                      int n) {
    const int values = span * n;
    // The first row assigns, so acc needs no clearing, and rows must be at least 1.
    for (int i = 0; i < values; ++i) acc[i] = src[i];
    for (int r = 1; r < rows; ++r)
        for (int i = 0; i < values; ++i) acc[i] = uint16_t(acc[i] + src[r * stride + i]);
    const uint32_t reciprocal = 65536u / uint32_t(span * rows);
    box_detail::withUpToEight<2>(span, [&](auto s) { spanMeansPortable<s>(acc, reciprocal, dst, n); });
}

void sumRows16Portable(const uint8_t* src, std::ptrdiff_t stride, int rows, uint16_t* acc, int n) {
    sumRowsLoop(src, stride, rows, acc, n);
}

void sumRows32Portable(const uint8_t* src, std::ptrdiff_t stride, int rows, uint32_t* acc, int n) {
    sumRowsLoop(src, stride, rows, acc, n);
}

void mixRowsPortable(const uint8_t* a, const uint8_t* b, uint32_t fy, uint16_t* mixed, int n) {
    mixRowsLoop(a, b, fy, mixed, n);
}

// The initialisers are positional and must follow the order of PixelRows's fields; several share a
// signature, so a swap could compile unnoticed. Some SSE2 rows finish their tails through this
// table.
const PixelRows kPortableRows = {down2BoxPortable,      up2BilinearPortable,  blendPortable,      sampleAcrossPortable,
                                 matteRunsPortable,     expandLinearPortable, applyLinearPortable,
                                 boxAcrossPortable,     settleSteepenPortable, boxSpansPortable,
                                 sumRows16Portable,     sumRows32Portable,    mixRowsPortable};

} // namespace awpe
