// Plain loops computing what each operator means, NHWC, batch 1, written
// for clarity rather than speed: the yardstick the graph's kernels are held to.
#ifndef AW_SEGMENTATION_REFERENCE_OPS_H
#define AW_SEGMENTATION_REFERENCE_OPS_H

#include <algorithm>
#include <cmath>
#include <vector>

namespace awseg::test {

// Interleaved height by width by channel floats: the channel index moves fastest, then x, then y.
// The sizing constructor zero-fills, which the scatter loop of the transposed convolution relies
// on, since it only adds into its canvas. The at() accessors check no bounds, so callers test
// coordinates first.
struct Image {
    int h = 0, w = 0, c = 0;
    std::vector<float> v;
    Image() = default;
    Image(int height, int width, int channels)
        : h(height), w(width), c(channels), v(std::size_t(height) * width * channels, 0.0f) {}
    float& at(int y, int x, int ch) { return v[(std::size_t(y) * w + x) * c + ch]; }
    float at(int y, int x, int ch) const { return v[(std::size_t(y) * w + x) * c + ch]; }
};

// TensorFlow's SAME: output ceil(in / stride), padding split with the odd
// pixel after.
inline int samePadBefore(int in, int out, int k, int stride, int dilation) {
    // With 256 pixels in, 128 out, a kernel of 3 and stride 2, the total is 127 * 2 + 2 + 1 - 256
    // = 1, giving 0 before and 1 after. The clamp covers strides wider than the kernel, where the
    // sum can go negative.
    const int total = std::max(0, (out - 1) * stride + (k - 1) * dilation + 1 - in);
    return total / 2;
}

struct ConvGeometry {
    int kh, kw, strideH, strideW, dilationH, dilationW;
    bool same;
    int outH(int in) const {
        // Without SAME, only windows lying wholly inside count: input 5, kernel 3, stride 2 gives
        // (5 - 2 - 1) / 2 + 1 = 2. This assumes the dilated kernel fits in the input.
        return same ? (in + strideH - 1) / strideH : (in - (kh - 1) * dilationH - 1) / strideH + 1;
    }
    int outW(int in) const {
        return same ? (in + strideW - 1) / strideW : (in - (kw - 1) * dilationW - 1) / strideW + 1;
    }
};

// Convolution with weights(oc, ky, kx, ic_in_group); depthwise is the case
// of groups == input channels.
template <class Weight>
Image referenceConvolution(const Image& in, const ConvGeometry& g, int outChannels, int groups, Weight weight,
                           const std::vector<float>& bias, float lo, float hi) {
    Image out(g.outH(in.h), g.outW(in.w), outChannels);
    const int padTop = g.same ? samePadBefore(in.h, out.h, g.kh, g.strideH, g.dilationH) : 0;
    const int padLeft = g.same ? samePadBefore(in.w, out.w, g.kw, g.strideW, g.dilationW) : 0;
    // The group count must divide both channel counts. With 8 inputs, 16 outputs and 8 groups,
    // each group reads 1 channel and writes 2, so output 5 belongs to group 2.
    const int inPerGroup = in.c / groups, outPerGroup = outChannels / groups;
    for (int oy = 0; oy < out.h; ++oy)
        for (int ox = 0; ox < out.w; ++ox)
            for (int oc = 0; oc < outChannels; ++oc) {
                // Summing in double keeps rounding error from the order of additions far below
                // float precision.
                double sum = bias.empty() ? 0.0 : bias[oc];
                const int group = oc / outPerGroup;
                for (int ky = 0; ky < g.kh; ++ky)
                    for (int kx = 0; kx < g.kw; ++kx) {
                        const int iy = oy * g.strideH - padTop + ky * g.dilationH;
                        const int ix = ox * g.strideW - padLeft + kx * g.dilationW;
                        // Skipping a tap outside the picture is the same as padding with zeros.
                        if (iy < 0 || iy >= in.h || ix < 0 || ix >= in.w)
                            continue;
                        // The weight callback gets the channel within the group, while the input
                        // is read at its absolute channel.
                        for (int ic = 0; ic < inPerGroup; ++ic)
                            sum += double(in.at(iy, ix, group * inPerGroup + ic)) * weight(oc, ky, kx, ic);
                    }
                // The activation range is applied last, after the bias is included.
                out.at(oy, ox, oc) = std::min(hi, std::max(lo, float(sum)));
            }
    return out;
}

// Transposed convolution, filter [out][kh][kw][in]. To keep it obviously
// right it scatters every input pixel into an uncropped canvas, then crops
// the SAME padding off (the odd row at the end).
inline Image referenceTransposeConvolution(const Image& in, const std::vector<float>& filter, int outChannels,
                                           int kh, int kw, int stride, bool same, const std::vector<float>& bias) {
    const int fullH = (in.h - 1) * stride + kh, fullW = (in.w - 1) * stride + kw;
    const int outH = same ? in.h * stride : fullH, outW = same ? in.w * stride : fullW;
    // The canvas takes the larger size because SAME output can exceed the scattered extent: 2
    // rows, kernel 1 and stride 2 fill 3 rows but must yield 4. The extra row holds only bias.
    Image canvas(std::max(fullH, outH), std::max(fullW, outW), outChannels);
    for (int y = 0; y < in.h; ++y)
        for (int x = 0; x < in.w; ++x)
            for (int oc = 0; oc < outChannels; ++oc)
                for (int ky = 0; ky < kh; ++ky)
                    for (int kx = 0; kx < kw; ++kx)
                        for (int ic = 0; ic < in.c; ++ic)
                            canvas.at(y * stride + ky, x * stride + kx, oc) +=
                                in.at(y, x, ic) * filter[((std::size_t(oc) * kh + ky) * kw + kx) * in.c + ic];
    // For 2 rows, kernel 3 and stride 2, the full height is 5 and the output 4, so top is 1 / 2 =
    // 0 and the last row is dropped.
    const int top = std::max(0, fullH - outH) / 2, left = std::max(0, fullW - outW) / 2;
    Image out(outH, outW, outChannels);
    for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x)
            for (int oc = 0; oc < outChannels; ++oc)
                out.at(y, x, oc) = canvas.at(y + top, x + left, oc) + (bias.empty() ? 0.0f : bias[oc]);
    return out;
}

// Average over the window's pixels inside the picture (padding not counted).
inline Image referenceAveragePool(const Image& in, const ConvGeometry& g) {
    Image out(g.outH(in.h), g.outW(in.w), in.c);
    // The window is walked undilated, so the geometry should carry a dilation of 1 for outH and
    // outW to agree with it.
    const int padTop = g.same ? samePadBefore(in.h, out.h, g.kh, g.strideH, 1) : 0;
    const int padLeft = g.same ? samePadBefore(in.w, out.w, g.kw, g.strideW, 1) : 0;
    for (int oy = 0; oy < out.h; ++oy)
        for (int ox = 0; ox < out.w; ++ox)
            for (int c = 0; c < in.c; ++c) {
                double sum = 0;
                int count = 0;
                for (int ky = 0; ky < g.kh; ++ky)
                    for (int kx = 0; kx < g.kw; ++kx) {
                        const int iy = oy * g.strideH - padTop + ky, ix = ox * g.strideW - padLeft + kx;
                        if (iy >= 0 && iy < in.h && ix >= 0 && ix < in.w) {
                            sum += in.at(iy, ix, c);
                            ++count;
                        }
                    }
                // Dividing by the pixels actually visited keeps borders unbiased: a 3x3 SAME
                // window at a corner with stride 1 averages 4 values, not 9. SAME padding is at
                // most half the window, so the count is at least 1.
                out.at(oy, ox, c) = float(sum / count);
            }
    return out;
}

enum class ResizeMode { HalfPixel, AlignCorners, Legacy };

inline Image referenceResizeBilinear(const Image& in, int outH, int outW, ResizeMode mode) {
    Image out(outH, outW, in.c);
    // Maps an output index to a fractional input coordinate. Going from 2 to 4 pixels, Legacy
    // gives 0, 0.5, 1, 1.5 and HalfPixel gives 0, 0.25, 0.75, 1.25.
    auto source = [&](int o, int inSize, int outSize) {
        if (mode == ResizeMode::AlignCorners)
            return outSize > 1 ? float(o) * float(inSize - 1) / float(outSize - 1) : 0.0f;
        const float scale = float(inSize) / float(outSize);
        if (mode == ResizeMode::Legacy)
            return float(o) * scale;
        // The first half-pixel coordinate can be negative when enlarging, here -0.25; clamping it
        // repeats the edge and lets int() act as floor.
        return std::max(0.0f, (float(o) + 0.5f) * scale - 0.5f);
    };
    for (int y = 0; y < outH; ++y) {
        const float sy = source(y, in.h, outH);
        // On the last row both neighbours become the same row, so the blend returns it unchanged
        // whatever the fraction.
        const int y0 = std::min(int(sy), in.h - 1), y1 = std::min(y0 + 1, in.h - 1);
        const float fy = sy - float(y0);
        for (int x = 0; x < outW; ++x) {
            const float sx = source(x, in.w, outW);
            const int x0 = std::min(int(sx), in.w - 1), x1 = std::min(x0 + 1, in.w - 1);
            const float fx = sx - float(x0);
            for (int c = 0; c < in.c; ++c) {
                const float top = in.at(y0, x0, c) * (1 - fx) + in.at(y0, x1, c) * fx;
                const float bottom = in.at(y1, x0, c) * (1 - fx) + in.at(y1, x1, c) * fx;
                out.at(y, x, c) = top * (1 - fy) + bottom * fy;
            }
        }
    }
    return out;
}

// Gives 0 up to -3 and x itself from 3 on; in between, 1 becomes 1 * 4 / 6, about 0.667.
inline float referenceHardSwish(float x) { return x * std::min(6.0f, std::max(0.0f, x + 3.0f)) / 6.0f; }
// For very negative x the exponential overflows to infinity and the result is 0, not NaN.
inline float referenceSigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

} // namespace awseg::test

#endif // AW_SEGMENTATION_REFERENCE_OPS_H
