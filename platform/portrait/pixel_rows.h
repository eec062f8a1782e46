// Row kernels behind the engine's scaling and blending (scale.h), one set
// per kernel path. The portable rows are the reference the SIMD rows must
// match exactly; the path is picked once for the CPU at hand.
#ifndef AW_PORTRAIT_PIXEL_ROWS_H
#define AW_PORTRAIT_PIXEL_ROWS_H

#include <cstddef>
#include <cstdint>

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
void applyLinearPortable(const float* a0, const float* a1, const float* b0, const float* b1, float wy,
                         const uint8_t* guide, uint8_t* out, int n);
void boxSpansPortable(const uint8_t* src, std::ptrdiff_t stride, int rows, int span, uint16_t* acc, uint8_t* dst,
                      int n);
const PixelRows* x86Rows(KernelPath path);

} // namespace awpe

#endif // AW_PORTRAIT_PIXEL_ROWS_H
