// The vector kernels the graph's operators run on, one table per body (the
// kernel path, kernel_path.h, chooses the body). Every table is built from
// the same source (simd_kernels.inc) over its body's vector: 8 floats in
// one AVX register or two SSE2 ones, 16 in an AVX-512 register. Pointwise
// weights are packed in panels of one vector's outputs (the table's
// `panel`).
#ifndef AW_SEGMENTATION_SIMD_KERNELS_H
#define AW_SEGMENTATION_SIMD_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "kernel_path.h"

namespace awseg {

using awcpu::KernelPath;

// Output channels per packed weight panel of the pointwise kernel on the
// widest body.
constexpr std::size_t kMaxPanel = 16;
// Pointwise outputs of this many channels (the transposed convolutions'
// 2 x 2 blocks of one channel) run on packed rows (pairedPointwise)
// several pixels a vector, so no lane idles. On 8-float vectors each
// pixel's input is broadcast to its group of 4 lanes: the panel repeats its
// 4 biases and its 4 weights of each input in every group. On a table whose
// `pairsTransposed` is set the inputs of kPairedPixels pixels are
// transposed instead and a vector holds their sums output by output: the
// panel holds, per input channel (and for the biases first), each output's
// weight once for every pixel, [output][pixel], kPairedFloats in all.
constexpr std::size_t kPairedOutputs = 4;
constexpr std::size_t kPairedPixels = 4;
constexpr std::size_t kPairedFloats = kPairedOutputs * kPairedPixels;

// Where a pixel's reduction inputs lie: `segments` runs of `span`
// consecutive floats, `segmentStride` apart, with pixels `pixelStride`
// apart. A packed pixel row is one segment of its channels; a convolution
// window read in place is one segment per window row.
struct PixelReduction {
    std::size_t pixelStride, segments, segmentStride, span;
};

// Window rows the depthwise kernel takes; taller windows run on plain loops.
constexpr int kMaxWindowRows = 16;

// A convolution window over an NHWC image, padding in pixels.
struct WindowGeometry {
    int inH, inW, channels;
    int kh, kw, strideH, strideW, dilationH, dilationW;
    int padTop, padLeft;
    int outH, outW;
};

// One output column of a bilinear resize: offsets (in floats) of its two
// source pixels in a row and the weight of the second.
struct ResizeTap {
    std::size_t x0, x1;
    float fx;
};

struct KernelTable {
    KernelPath path;
    // Floats per vector: the outputs of a packed weight panel.
    std::size_t panel;
    // How paired outputs are packed (kPairedOutputs).
    bool pairsTransposed;

    // out[p][n] = clamp(panel bias + sum over the reduction of in * w) for
    // `pixels` pixels of `n` channels, plus res[p][n] when res is given.
    // `packed`: per panel of `panel` outputs, their biases then their
    // weights of each input.
    // The first form reads packed rows (red.span channels per pixel), the
    // second windows as `red` lays them out.
    void (*pointwise)(const float* in, const PixelReduction& red, const float* packed, std::size_t n, float* out,
                      const float* res, std::size_t pixels, float lo, float hi);
    void (*pointwiseWindows)(const float* in, const PixelReduction& red, const float* packed, std::size_t n,
                             float* out, const float* res, std::size_t pixels, float lo, float hi);
    // The same for n = kPairedOutputs on packed rows, weights packed as
    // kPairedOutputs says.
    void (*pairedPointwise)(const float* in, const PixelReduction& red, const float* packed, std::size_t n,
                            float* out, const float* res, std::size_t pixels, float lo, float hi);
    // One output row of a depthwise convolution (multiplier 1) from the
    // input rows of its window: rows[ky] for ky < kh, null where a row falls
    // in the padding (they need not lie in one image: a fused step keeps
    // them in a ring). Weights [kh][kw][channels]. Columns
    // [firstInside, endInside) need no bounds check. res (shaped like out)
    // is added after the clamp when given.
    void (*depthwiseRow)(const WindowGeometry& g, const float* const* rows, int firstInside, int endInside,
                         const float* weights, const float* bias, float* out, const float* res, float lo, float hi);
    // out = clamp(x * gate[channel] + y) over pixels x channels.
    void (*gatedSum)(const float* x, const float* gate, const float* y, float* out, std::size_t pixels,
                     std::size_t channels, float lo, float hi);
    // out[c] = clamp(mean over the pixels of in[p][c]), of in[p][c] +
    // plus[p][c] when plus is given (a sum that only this mean reads).
    void (*globalAverage)(const float* in, const float* plus, std::size_t pixels, std::size_t channels, float* out,
                          float lo, float hi);
    // The same over a picture in parts: each part's pixels of in + plus
    // added to `sums` (4 x channels floats, zero before the first part;
    // every part but the last a multiple of 4 pixels, so the sums are
    // added in the order of one pass and the mean equals globalAverage's),
    // then out from the sums of `pixels` in all.
    void (*averageSums)(const float* in, const float* plus, std::size_t pixels, std::size_t channels, float* sums);
    void (*averageOfSums)(const float* sums, std::size_t pixels, std::size_t channels, float* out, float lo,
                          float hi);
    void (*clamp)(const float* in, float* out, std::size_t n, float lo, float hi);
    void (*hardSwish)(const float* in, float* out, std::size_t n);
    void (*sigmoid)(const float* in, float* out, std::size_t n);
    // Over `rows` rows of n floats (out is rows x n, packed):
    // out[r][i] = clamp(a[r * rowA + i * sa] op b[r * rowB + i * sb]);
    // sa and sb are 0 (one value broadcast along the row) or 1.
    void (*add)(const float* a, std::size_t rowA, std::size_t sa, const float* b, std::size_t rowB, std::size_t sb,
                float* out, std::size_t rows, std::size_t n, float lo, float hi);
    void (*mul)(const float* a, std::size_t rowA, std::size_t sa, const float* b, std::size_t rowB, std::size_t sb,
                float* out, std::size_t rows, std::size_t n, float lo, float hi);
    // One output row of a bilinear resize between two source rows.
    void (*resizeRow)(const float* top, const float* bottom, float fy, const ResizeTap* taps, std::size_t outW,
                      std::size_t channels, float* out);
    // The same for an output twice the source width (inW columns in):
    // output column 2i is source column i moved towards column i - 1 by
    // `left`, column 2i + 1 towards i + 1 by `right`, each edge column its
    // own neighbour past the end.
    void (*resizeRowDouble)(const float* top, const float* bottom, float fy, std::size_t inW, std::size_t channels,
                            float left, float right, float* out);
    // The benches' peak probe: `rounds` rounds of independent chains of
    // multiply-adds, as many as the path's registers hold; returns how
    // many multiply-adds of one float that was, and writes a value that
    // depends on all of them to sink[0..panel).
    double (*multiplyAddLoop)(std::size_t rounds, float* sink);
};

// The table of the best body at or below `path` that this CPU runs.
const KernelTable& kernelTable(KernelPath path);

namespace sse2 { extern const KernelTable kTable; }
#if defined(__x86_64__) || defined(__i386__)
namespace avx2 { extern const KernelTable kTable; }
namespace avx512 { extern const KernelTable kTable; }
#endif

} // namespace awseg

#endif // AW_SEGMENTATION_SIMD_KERNELS_H
