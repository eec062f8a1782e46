// 1x1 convolution over NHWC pixels, our own kernel: on this kind of CPU
// XNNPACK's f32 GEMM (5x16, FMA3) keeps one accumulator on the stack, and
// the models' short reductions (16 to 128 input channels) leave it at about
// a third of the FMA rate. Here the tile is 6 pixels by 16 channels with
// every accumulator in a register, and weights are packed once at load.
#ifndef AW_SEGMENTATION_POINTWISE_H
#define AW_SEGMENTATION_POINTWISE_H

#include <cstddef>
#include <vector>

namespace awseg {

// Where a pixel's reduction inputs lie: `segments` runs of `span`
// consecutive floats, `segmentStride` apart, with pixels `pixelStride`
// apart. A packed pixel row is one segment of its channels; a convolution
// window read in place is one segment per window row.
struct PixelReduction {
    std::size_t pixelStride, segments, segmentStride, span;
};

class PointwiseConvolution {
public:
    // True when this CPU runs the kernel (x86 with AVX2 and FMA); otherwise
    // the graph keeps XNNPACK's convolution.
    static bool available();

    // weights [out][in], bias [out] or null; outputs clamped to [lo, hi].
    PointwiseConvolution(std::size_t inChannels, std::size_t outChannels, const float* weights, const float* bias,
                         float lo, float hi);

    // out[p][n] = clamp(bias[n] + sum_k in[p][k] * w[n][k]) for `pixels`
    // rows, plus residual[p][n] when given (a skip connection summed on
    // store); in and out must not overlap.
    void run(const float* in, float* out, std::size_t pixels, const float* residual = nullptr) const;
    // The same over inputs laid out as `red` says (segments * span must be
    // the input channel count).
    void run(const float* in, const PixelReduction& red, float* out, std::size_t pixels) const;

    std::size_t bytes() const { return packed_.size() * sizeof(float); }

private:
    std::size_t in_, out_;
    float lo_, hi_;
    // Per panel of 8 output channels (the last zero-padded): 8 biases, then
    // for each input channel the panel's 8 weights.
    std::vector<float> packed_;
};

// A transposed convolution whose kernel equals its stride and crops
// nothing: every input pixel alone makes a kh x kw block of the output, so
// it is a pointwise convolution to kh * kw * out channels whose results are
// scattered into their blocks, one input row at a time.
class BlockTransposeConvolution {
public:
    // filter [out][kh][kw][in], bias [out] or null.
    BlockTransposeConvolution(std::size_t inChannels, std::size_t outChannels, int kh, int kw, std::size_t width,
                              const float* filter, const float* bias);

    // in: rows x width x inChannels; out: rows*kh x width*kw x outChannels.
    void run(const float* in, float* out, std::size_t rows);

    std::size_t bytes() const { return pointwise_.bytes() + row_.size() * sizeof(float); }

private:
    static std::vector<float> blockWeights(std::size_t in, std::size_t out, int kh, int kw, const float* filter);
    static std::vector<float> blockBias(std::size_t out, int kh, int kw, const float* bias);

    std::size_t in_, out_, width_;
    int kh_, kw_;
    PointwiseConvolution pointwise_;
    std::vector<float> row_; // one input row's blocks, width x kh x kw x out
};

// A convolution over few input channels (the models' first layer reads the
// 3 colour channels), where XNNPACK's general path is far from the FMA
// rate: the pointwise kernel with the kh * kw * in window as its reduction,
// read in place where windows lie inside the image and gathered with zero
// padding at the borders.
struct WindowGeometry {
    int inH, inW, channels;
    int kh, kw, strideH, strideW, dilationH, dilationW;
    int padTop, padLeft;
    int outH, outW;
};

class PatchConvolution {
public:
    // filter [out][kh][kw][in], bias [out] or null; outputs clamped to [lo, hi].
    PatchConvolution(const WindowGeometry& g, std::size_t outChannels, const float* filter, const float* bias,
                     float lo, float hi);

    // in: images x inH x inW x channels; out: images x outH x outW x outChannels.
    void run(const float* in, float* out, std::size_t images);

    std::size_t bytes() const { return pointwise_.bytes() + row_.size() * sizeof(float); }

private:
    void gather(const float* image, int oy, int oxBegin, int oxEnd);
    void runGathered(const float* image, int oy, int oxBegin, int oxEnd, float* outRow);

    WindowGeometry g_;
    std::size_t out_, patch_;
    PointwiseConvolution pointwise_;
    std::vector<float> row_;              // gathered windows, up to outW x kh x kw x channels
    int firstInside_ = 0, endInside_ = 0; // output columns read in place
};

// Depthwise convolution, one filter per channel (multiplier 1), channels a
// multiple of 8: XNNPACK's kernel spends most of its time on its
// indirection, here four output pixels share each tap's weight vector and
// windows are read in place, bounds-checked only at the borders.
class DepthwiseConvolution {
public:
    static bool supports(int channels, int multiplier) { return multiplier == 1 && channels % 8 == 0; }

    // filter [kh][kw][channels], bias [channels] or null; outputs clamped to [lo, hi].
    DepthwiseConvolution(const WindowGeometry& g, const float* filter, const float* bias, float lo, float hi);

    // in: images x inH x inW x channels; out: images x outH x outW x
    // channels, plus residual (shaped like out) after the clamp when given.
    void run(const float* in, float* out, std::size_t images, const float* residual = nullptr) const;

    std::size_t bytes() const { return (weights_.size() + bias_.size()) * sizeof(float); }

private:
    WindowGeometry g_;
    float lo_, hi_;
    std::vector<float> weights_, bias_;
    int firstInside_ = 0, endInside_ = 0; // output columns whose windows need no bounds check
};

// out = clamp(x * gate[channel] + y) over pixels x channels, channels a
// multiple of 8: a per-channel gate followed by a residual sum, in one pass
// over the picture instead of two.
void gatedSum(const float* x, const float* gate, const float* y, float* out, std::size_t pixels,
              std::size_t channels, float lo, float hi);

} // namespace awseg

#endif // AW_SEGMENTATION_POINTWISE_H
