// Row kernels behind the engine's scaling and blending (scale.h), one set
// per kernel path (kernel_path.h). The portable rows are the reference the
// SIMD rows must match exactly; the process's path picks the set once.
#ifndef AW_PORTRAIT_PIXEL_ROWS_H
#define AW_PORTRAIT_PIXEL_ROWS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernel_path.h"

namespace awpe {

using awcpu::bestKernelPath;
using awcpu::KernelPath;

struct PixelRows {
    // dst[i] = (r0[2i] + r0[2i+1] + r1[2i] + r1[2i+1] + 2) >> 2, i < n.
    void (*down2Box)(const uint8_t* r0, const uint8_t* r1, uint8_t* dst, int n);
    // 2x bilinear with half-pixel centres between two source rows: for each
    // column pair a = s0[i], b = s0[i+1], c = s1[i], d = s1[i+1], i < n,
    //   d0[2i]     = (9a + 3b + 3c +  d + 8) >> 4
    //   d0[2i + 1] = (3a + 9b +  c + 3d + 8) >> 4
    // and d1 the same with the rows swapped (the row nearer s1). s0 and s1
    // hold n + 1 pixels, d0 and d1 2n; d0 may equal d1 when s0 equals s1.
    void (*up2Bilinear)(const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1, int n);
    // dst = (src0 * alpha + src1 * (255 - alpha) + 255) >> 8; dst may be src0.
    void (*blend)(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n);
    // Across a row of 16-bit vertical mixes: with m = mixed + column[i] and
    // fx = weight[i] (0..255), i < n,
    //   dst[i] = (m[0] * (256 - fx) + m[1] * fx + 32768) >> 16.
    // mixed holds one value past the last column read.
    void (*sampleAcross)(const uint16_t* mixed, const int* column, const uint32_t* weight, uint8_t* dst, int n);
    // What each step of kMatteStep bytes of a matte row holds (the last
    // step may be shorter): kinds[k] = kAllZero when all its bytes are 0,
    // kAllFull when all are 255, else kSomeBetween; k < ceil(n / kMatteStep).
    void (*matteRuns)(const uint8_t* row, int n, uint8_t* kinds);
    // Linear interpolation of a row of floats at precomputed columns, i < n:
    //   dst[i] = src[x0[i]] + wx[i] * (src[x0[i] + 1] - src[x0[i]]),
    // with x0 non-decreasing; src[x0[i] + 1] is read also where wx[i] is 0,
    // so src is readable up to x0[n - 1] + 1.
    void (*expandLinear)(const float* src, const int* x0, const float* wx, float* dst, int n);
    // One output row of a per-pixel linear model between two rows of its
    // coefficients, i < n:
    //   a = a0[i] + wy * (a1[i] - a0[i]),  b = b0[i] + wy * (b1[i] - b0[i]),
    //   out[i] = int(clamp(a * guide[i] + b, 0, 255) + 0.5).
    void (*applyLinear)(const float* a0, const float* a1, const float* b0, const float* b1, float wy,
                        const uint8_t* guide, uint8_t* out, int n);
    // Horizontal box mean of a row of floats, i < width: the window
    // row[i - radius .. i + radius], clipped to the row, summed from the
    // left starting at 0, then times 1 / (2 radius + 1) where it is whole
    // and radius <= 8, else divided by its count. radius >= 1.
    void (*boxAcross)(const float* row, float* out, int width, int radius);
    // settleAndSteepenRow (below), with noise2 the noise squared, at least
    // 1e-6, and gain at least 1.
    void (*settleSteepen)(uint8_t* state, uint8_t* alpha, int n, float noise2, float gain);
    // Box means of rows x span pixels (span 2..8, span * rows <= 257, so
    // that the sums fit 16 bits), i < n:
    //   sum = src[r * stride + span * i + k] summed over r < rows, k < span,
    //   dst[i] = (sum * (65536 / (span * rows))) >> 16;
    // acc is scratch for span * n + 16 values.
    void (*boxSpans)(const uint8_t* src, std::ptrdiff_t stride, int rows, int span, uint16_t* acc, uint8_t* dst,
                     int n);
    // acc[i] = sum over rows of src[row * stride + i], i < n, rows >= 1.
    // 16-bit sums serve up to 257 rows and halve the memory the sums pass
    // through.
    void (*sumRows16)(const uint8_t* src, std::ptrdiff_t stride, int rows, uint16_t* acc, int n);
    void (*sumRows32)(const uint8_t* src, std::ptrdiff_t stride, int rows, uint32_t* acc, int n);
    // mixed[i] = a[i] * (256 - fy) + b[i] * fy, i < n: two rows blended,
    // kept at 16 bits (fy <= 256).
    void (*mixRows)(const uint8_t* a, const uint8_t* b, uint32_t fy, uint16_t* mixed, int n);
};

constexpr int kMatteStep = 32;
// The settling's spans: one whose state is its matte, all 0 or 255, stays.
constexpr int kSettleSpan = 32;
enum MatteKind : uint8_t { kAllZero, kAllFull, kSomeBetween };

// The rows of one path (of the best path below it that has rows of its
// own), or null where the process does not run that path
// (awcpu::kernelPathAvailable).
const PixelRows* pixelRowsFor(KernelPath path);

// The rows of the process's kernel path, chosen at the first call.
const PixelRows& pixelRows();

// A matte settling over frames with a steepened edge, per pixel: state
// moves towards alpha by d * d^2 / (d^2 + noise^2), d = alpha - state,
// rounded (jitter well below noise is held, larger changes are followed at
// once); then alpha = the new state through a slope of gain around the
// middle, clamped.
inline void settleAndSteepenRow(uint8_t* state, uint8_t* alpha, int n, float noise, float gain) {
    const float noise2 = noise * noise > 1e-6f ? noise * noise : 1e-6f;
    pixelRows().settleSteepen(state, alpha, n, noise2, gain);
}

// Per-path row sets, defined by pixel_rows.cc and pixel_rows_x86.cc.
extern const PixelRows kPortableRows;
void sampleAcrossPortable(const uint16_t* mixed, const int* column, const uint32_t* weight, uint8_t* dst, int n);
void matteRunsPortable(const uint8_t* row, int n, uint8_t* kinds);
void expandLinearPortable(const float* src, const int* x0, const float* wx, float* dst, int n);
void settleSteepenPortable(uint8_t* state, uint8_t* alpha, int n, float noise2, float gain);
// The portable boxAcross, inline, so that the effect rows' body for each
// instruction set (kernels.inc) vectorises it for its own.
namespace box_detail {

// Column x where its window is clipped, or long.
inline float clipped(const float* row, int width, int radius, int x) {
    const int lo = x - radius > 0 ? x - radius : 0, hi = x + radius < width - 1 ? x + radius : width - 1;
    float sum = 0.0f;
    for (int k = lo; k <= hi; ++k) sum += row[k];
    return sum / float(hi - lo + 1);
}

// The whole windows with the radius known at compile time: the window sum
// unrolls and the loop over x vectorises.
template <int R>
inline void interior(const float* first, float* out, int n) {
    constexpr float kInv = 1.0f / float(2 * R + 1);
    for (int x = 0; x < n; ++x) {
        float sum = 0.0f;
        for (int k = 0; k <= 2 * R; ++k) sum += first[x + k];
        out[x] = sum * kInv;
    }
}

// The clipped columns at both ends, radius each; width > 2 radius.
inline void ends(const float* row, float* out, int width, int radius) {
    for (int x = 0; x < radius; ++x) {
        out[x] = clipped(row, width, radius, x);
        out[width - 1 - x] = clipped(row, width, radius, width - 1 - x);
    }
}

// f(std::integral_constant<int, v>()) for a v of First to 8 (one outside:
// the nearer end), so that a window's radius or a box's span is known
// at compile time.
template <int First, typename F>
[[gnu::always_inline]] inline void withUpToEight(int v, F&& f) {
    if constexpr (First < 8) {
        if (v > First) return withUpToEight<First + 1>(v, f);
    }
    f(std::integral_constant<int, First>());
}

} // namespace box_detail

[[gnu::always_inline]] inline void boxAcrossRow(const float* row, float* out, int width, int radius) {
    using namespace box_detail;
    const int n = width - 2 * radius;
    if (n <= 0 || radius > 8) {
        for (int x = 0; x < width; ++x) out[x] = clipped(row, width, radius, x);
        return;
    }
    withUpToEight<1>(radius, [&](auto r) __attribute__((always_inline)) { interior<r>(row, out + r, n); });
    ends(row, out, width, radius);
}

void boxAcrossPortable(const float* row, float* out, int width, int radius);

// The loops of sumRows16, sumRows32 and mixRows, inline, so that each
// path's row vectorises them for its own instruction set.
template <typename Sum>
[[gnu::always_inline]] inline void sumRowsLoop(const uint8_t* src, std::ptrdiff_t stride, int rows, Sum* acc, int n) {
    for (int i = 0; i < n; ++i) acc[i] = src[i];
    for (int r = 1; r < rows; ++r) {
        const uint8_t* row = src + r * stride;
        for (int i = 0; i < n; ++i) acc[i] = Sum(acc[i] + row[i]);
    }
}
[[gnu::always_inline]] inline void mixRowsLoop(const uint8_t* a, const uint8_t* b, uint32_t fy, uint16_t* mixed,
                                               int n) {
    for (int i = 0; i < n; ++i) mixed[i] = uint16_t(a[i] * (256 - fy) + b[i] * fy);
}
void sumRows16Portable(const uint8_t* src, std::ptrdiff_t stride, int rows, uint16_t* acc, int n);
void sumRows32Portable(const uint8_t* src, std::ptrdiff_t stride, int rows, uint32_t* acc, int n);
void mixRowsPortable(const uint8_t* a, const uint8_t* b, uint32_t fy, uint16_t* mixed, int n);
void applyLinearPortable(const float* a0, const float* a1, const float* b0, const float* b1, float wy,
                         const uint8_t* guide, uint8_t* out, int n);
void boxSpansPortable(const uint8_t* src, std::ptrdiff_t stride, int rows, int span, uint16_t* acc, uint8_t* dst,
                      int n);
const PixelRows* x86Rows(KernelPath path);

} // namespace awpe

#endif // AW_PORTRAIT_PIXEL_ROWS_H
