// Row kernels behind the engine's scaling and blending (scale.h), one set
// per kernel path. The portable rows are the reference the SIMD rows must
// match exactly; the path is picked once for the CPU at hand.
#ifndef AW_PORTRAIT_PIXEL_ROWS_H
#define AW_PORTRAIT_PIXEL_ROWS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

// PixelRows::boxAcross of the kernel path in use, named outside the
// namespace for the effects' kernels (kernels.cc), which 32-bit builds
// compile once per path, each in a namespace of its own.
void (*awBoxAcrossOfPath())(const float* row, float* out, int width, int radius);

namespace awpe {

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
    // settleAndSteepenRow (kernels.h), with noise2 the noise squared, at
    // least 1e-6, and gain at least 1.
    void (*settleSteepen)(uint8_t* state, uint8_t* alpha, int n, float noise2, float gain);
    // Box means of rows x span pixels (span 2..8, span * rows <= 257, so
    // that the sums fit 16 bits), i < n:
    //   sum = src[r * stride + span * i + k] summed over r < rows, k < span,
    //   dst[i] = (sum * (65536 / (span * rows))) >> 16;
    // acc is scratch for span * n + 16 values.
    void (*boxSpans)(const uint8_t* src, std::ptrdiff_t stride, int rows, int span, uint16_t* acc, uint8_t* dst,
                     int n);
};

constexpr int kMatteStep = 32;
// The settling's spans: one whose state is its matte, all 0 or 255, stays.
constexpr int kSettleSpan = 32;
enum MatteKind : uint8_t { kAllZero, kAllFull, kSomeBetween };

enum class KernelPath { kPortable, kSse2, kAvx2 };

// The rows of one path, or null where this build or CPU has none.
const PixelRows* pixelRowsFor(KernelPath path);

// The rows in use: the best path of the CPU unless useKernelPath chose
// another.
const PixelRows& pixelRows();

// The best path this CPU runs.
KernelPath bestKernelPath();

// Makes every later scaling and blending use path (for benchmarks and tests
// of a slower path); false, nothing changed, when the CPU lacks it.
bool useKernelPath(KernelPath path);

// Per-path row sets, defined by pixel_rows.cc and pixel_rows_x86.cc.
extern const PixelRows kPortableRows;
void sampleAcrossPortable(const uint16_t* mixed, const int* column, const uint32_t* weight, uint8_t* dst, int n);
void matteRunsPortable(const uint8_t* row, int n, uint8_t* kinds);
void expandLinearPortable(const float* src, const int* x0, const float* wx, float* dst, int n);
void settleSteepenPortable(uint8_t* state, uint8_t* alpha, int n, float noise2, float gain);
// The portable boxAcross, inline, so that kernels built for a CPU (target
// clones) vectorise it for theirs.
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
void applyLinearPortable(const float* a0, const float* a1, const float* b0, const float* b1, float wy,
                         const uint8_t* guide, uint8_t* out, int n);
void boxSpansPortable(const uint8_t* src, std::ptrdiff_t stride, int rows, int span, uint16_t* acc, uint8_t* dst,
                      int n);
const PixelRows* x86Rows(KernelPath path);

} // namespace awpe

#endif // AW_PORTRAIT_PIXEL_ROWS_H
