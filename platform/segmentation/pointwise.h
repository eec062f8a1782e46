// The convolutions of the graph on our own kernels (simd_kernels.h). The
// pointwise kernel is the core: a tile of pixels by 16 output channels
// (8 on the baseline path) with every accumulator in a register and the
// weights packed once at load; convolutions over few input channels and
// transposed convolutions are expressed through it.
#ifndef AW_SEGMENTATION_POINTWISE_H
#define AW_SEGMENTATION_POINTWISE_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "aligned_buffer.h"
#include "simd_kernels.h"

namespace awseg {

class ResizeBilinear;

// What a pointwise convolution reads in place of its input `in`: clamp(in *
// gate[channel] + plus) to [lo, hi], a per-channel gate and a skip
// connection, made a few pixels at a time into `rows` while they stay in
// L1, so the gated picture is never written out and read back.
struct GatedInput {
    const float* gate;
    const float* plus; // shaped like the input, from its first pixel
    float lo, hi;
    float* rows;       // PointwiseConvolution::gatedFloats() of them
};

class PointwiseConvolution {
public:
    // weights [out][in], bias [out] or null; outputs clamped to [lo, hi],
    // then through hard swish when `hardSwish`. `readsWindows`: the second
    // run() serves too, whose kernel reads the panels of every other
    // output count, so kPairedOutputs are packed in them as well.
    PointwiseConvolution(const KernelTable& k, std::size_t inChannels, std::size_t outChannels, const float* weights,
                         const float* bias, float lo, float hi, bool hardSwish = false, bool readsWindows = false);

    // out[p][n] = clamp(bias[n] + sum_k in[p][k] * w[n][k]) for `pixels`
    // rows, plus residual[p][n] when given (a skip connection summed on
    // store; not with hard swish); in and out must not overlap.
    // With `gated`, the convolution reads what it says of `in`.
    void run(const float* in, float* out, std::size_t pixels, const float* residual = nullptr,
             const GatedInput* gated = nullptr) const;
    // The same over inputs laid out as `red` says (segments * span must be
    // the input channel count).
    void run(const float* in, const PixelReduction& red, float* out, std::size_t pixels) const;

    std::size_t bytes() const { return m_Packed.size() * sizeof(float); }
    std::size_t inputs() const { return m_In; }
    std::size_t outputs() const { return m_Out; }
    // Floats of GatedInput::rows.
    std::size_t gatedFloats() const { return gatedPixels() * m_In; }

private:
    void runUngated(const float* in, float* out, std::size_t pixels, const float* residual) const;
    // Gated pixels made at a time: a multiple of the kernels' tile
    // heights, about 16 KB.
    std::size_t gatedPixels() const { return std::max<std::size_t>(24, 4096 / m_In / 24 * 24); }

    const KernelTable& m_Kernels;
    std::size_t m_In, m_Out;
    float m_Lo, m_Hi;
    bool m_HardSwish;
    bool m_Paired; // on pairedPointwise, packed as kPairedOutputs says
    // Per panel of the table's `panel` output channels (the last
    // zero-padded): their biases, then for each input channel the panel's
    // weights.
    AlignedFloats m_Packed;
};

// Transposed convolution, filter [out][kh][kw][in]: every input pixel
// alone makes a kh x kw block of taps, a pointwise convolution to
// kh * kw * out channels. When the kernel equals its stride and nothing
// is cropped the blocks tile the output and are copied into place;
// otherwise they are summed into an output that starts at the bias, and
// what falls in the cropped border is dropped.
struct TransposeGeometry {
    int inH, inW, inChannels, outChannels;
    int kh, kw, strideH, strideW;
    int cropTop, cropLeft; // output rows/columns cut before the first kept one
    int outH, outW;
};

class TransposeConvolution {
public:
    // sigmoid: the output goes through the logistic function.
    TransposeConvolution(const KernelTable& k, const TransposeGeometry& g, const float* filter, const float* bias,
                         bool sigmoid = false);

    // in: images x inH x inW x inChannels; out: images x outH x outW x outChannels.
    void run(const float* in, float* out, std::size_t images);
    // Input rows [begin, end) of image `image` (`rows` holds them from
    // row begin on) into their place in `out`, which is all the images.
    // Bands of an image must come in order, from row 0 to its last.
    void runRows(const float* rows, float* out, std::size_t image, int begin, int end);

    std::size_t bytes() const { return m_Pointwise.bytes() + (m_Row.size() + m_Bias.size()) * sizeof(float); }

private:
    static std::vector<float> blockWeights(const TransposeGeometry& g, const float* filter);
    std::vector<float> blockBias() const;
    void copyBlocks(float* out, std::size_t y) const;
    void sumBlocks(float* image, std::size_t y) const;

    const KernelTable& m_Kernels;
    TransposeGeometry m_Geometry;
    bool m_Tiles, m_Sigmoid;
    std::vector<float> m_Bias;
    PointwiseConvolution m_Pointwise;
    std::vector<float> m_Row; // one input row's blocks, inW x kh x kw x out
};

// A convolution read as a reduction over its whole window: the pointwise
// kernel with the kh * kw * in window as the reduction, read in place where
// windows lie inside the image and gathered with zero padding at the
// borders. It serves every convolution that is not a 1x1 of stride 1; with
// few input channels (the models' first layer reads the 3 colour channels)
// it is far faster than a per-tap loop.
class PatchConvolution {
public:
    // filter [out][kh][kw][in], bias [out] or null; outputs clamped to
    // [lo, hi], then through hard swish when `hardSwish`.
    PatchConvolution(const KernelTable& k, const WindowGeometry& g, std::size_t outChannels, const float* filter,
                     const float* bias, float lo, float hi, bool hardSwish = false);

    // in: images x inH x inW x channels; out: images x outH x outW x outChannels.
    void run(const float* in, float* out, std::size_t images);

    std::size_t bytes() const { return m_Pointwise.bytes() + m_Row.size() * sizeof(float); }

private:
    void gather(const float* image, int oy, int oxBegin, int oxEnd);
    void runGathered(const float* image, int oy, int oxBegin, int oxEnd, float* outRow);

    const KernelTable& m_Kernels;
    WindowGeometry m_Geometry;
    std::size_t m_Out, m_Patch;
    bool m_HardSwish;
    PointwiseConvolution m_Pointwise;
    std::vector<float> m_Row;              // gathered windows, up to outW x kh x kw x channels
    int m_FirstInside = 0, m_EndInside = 0; // output columns read in place
};

// Depthwise convolution, one filter per channel: four output pixels (two
// on 32-bit baseline) share each tap's weight vector and windows are read
// in place, bounds-checked only at the borders. Depth multipliers above 1
// and windows taller than kMaxWindowRows, which no served model has, run
// on plain loops.
class DepthwiseConvolution {
public:
    // filter [kh][kw][channels * multiplier], bias [channels * multiplier]
    // or null; outputs clamped to [lo, hi], then through hard swish when
    // `hardSwish`.
    DepthwiseConvolution(const KernelTable& k, const WindowGeometry& g, int multiplier, const float* filter,
                         const float* bias, float lo, float hi, bool hardSwish = false);

    // in: images x inH x inW x channels; out: images x outH x outW x
    // channels * multiplier, plus residual (shaped like out) after the
    // clamp when given (not with hard swish).
    void run(const float* in, float* out, std::size_t images, const float* residual = nullptr) const;

    std::size_t bytes() const { return (m_Weights.size() + m_Bias.size()) * sizeof(float); }

    const WindowGeometry& geometry() const { return m_Geometry; }
    // Whether rows run on the vector kernel (runRow); else only run() serves.
    bool byRows() const { return m_Multiplier == 1 && m_Geometry.kh <= kMaxWindowRows; }
    // One output row from the input rows of its window (rows[ky], null in
    // the padding), residual: that row of the skip connection or null.
    void runRow(const float* const* rows, float* out, const float* residual) const;

private:
    void runPlain(const float* image, float* out, const float* residual) const;

    const KernelTable& m_Kernels;
    WindowGeometry m_Geometry;
    int m_Multiplier;
    float m_Lo, m_Hi;
    bool m_HardSwish;
    AlignedFloats m_Weights, m_Bias;
    int m_FirstInside = 0, m_EndInside = 0; // output columns whose windows need no bounds check
};

// Output rows handed on a band at a time to the step that reads them next
// (the transposed convolution after the last decoder block), while they
// are still in cache, so the picture between the two is never written
// whole: the output buffer then holds `rows` rows, and take(image, begin,
// end) is called once rows [begin, end) of that image are in it.
struct RowBand {
    int rows;
    std::function<void(std::size_t image, int begin, int end)> take;
};

// A pointwise convolution and the depthwise one that reads its output, run
// row by row: the pointwise rows a depthwise window needs are kept in a ring
// of at least (kh - 1) * dilation + 1 rows, so the picture between the two,
// as large as the network's widest, is never written out and read back.
class PointwiseDepthwise {
public:
    // `skip`: the depthwise result is summed with the pointwise one (a
    // skip connection around the depthwise convolution, which then keeps
    // its input's shape), read from the ring. The depthwise one must run
    // by rows.
    // `ring`: rows shared by every such step of a graph (they run one at a
    // time), grown here to what this one needs.
    PointwiseDepthwise(std::shared_ptr<const PointwiseConvolution> pointwise,
                       std::shared_ptr<const DepthwiseConvolution> depthwise, bool skip,
                       std::shared_ptr<AlignedFloats> ring);

    // in: images x inH x inW x pointwise inputs; out: what the depthwise
    // convolution gives, plus residual (shaped like out) when given.
    // `gated`: what the pointwise convolution reads (its plus from in's
    // first pixel). `band`: out is that band's rows, not the whole output.
    void run(const float* in, float* out, std::size_t images, const float* residual = nullptr,
             const GatedInput* gated = nullptr, const RowBand* band = nullptr);

    // Floats of one output row.
    std::size_t outRowFloats() const {
        return std::size_t(m_Depthwise->geometry().outW) * std::size_t(m_Depthwise->geometry().channels);
    }
    int outRows() const { return m_Depthwise->geometry().outH; }

    // Without the shared ring.
    std::size_t bytes() const { return m_Pointwise->bytes() + m_Depthwise->bytes(); }

private:
    std::shared_ptr<const PointwiseConvolution> m_Pointwise;
    std::shared_ptr<const DepthwiseConvolution> m_Depthwise;
    bool m_Skip;
    int m_WindowRows;                   // input rows a window spans
    std::size_t m_RingRows, m_RowFloats; // rows the ring holds, floats of one
    std::shared_ptr<AlignedFloats> m_Ring;
};

// A pointwise convolution whose output, summed with another picture of its
// shape, only a global average reads besides what reads the output itself:
// the average is taken over each run of output pixels as it is made,
// while it is in L1, not over the whole picture read back.
class PointwiseAverage {
public:
    // `pixels` per image; the average of `channels` (the convolution's
    // outputs) clamped to [lo, hi].
    PointwiseAverage(const KernelTable& k, std::shared_ptr<const PointwiseConvolution> pointwise, std::size_t pixels,
                     float lo, float hi);

    // in: the convolution's input; out: its output; other: the picture
    // summed with it; mean: images x channels.
    void run(const float* in, const float* other, float* out, float* mean, std::size_t images);

    // The same where the convolution's input is `resize` of `in` (the
    // decoder's last upsampling), made a band of rows at a time into
    // `rows` (bandFloats(resize) of them) as the convolution reads it, so
    // the resized picture is never written whole.
    void run(const float* in, const ResizeBilinear& resize, float* rows, const float* other, float* out, float* mean,
             std::size_t images);
    std::size_t bandFloats(const ResizeBilinear& resize) const;

    std::size_t bytes() const { return m_Pointwise->bytes() + m_Sums.size() * sizeof(float); }

private:
    std::size_t bandRows(const ResizeBilinear& resize) const;

    const KernelTable& m_Kernels;
    std::shared_ptr<const PointwiseConvolution> m_Pointwise;
    std::size_t m_Pixels, m_RunPixels;
    float m_Lo, m_Hi;
    AlignedFloats m_Sums;
};

} // namespace awseg

#endif // AW_SEGMENTATION_POINTWISE_H
