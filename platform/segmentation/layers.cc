#include "layers.h"

#include <algorithm>

namespace awseg {

void Unary::run(const float* in, float* out) const {
    switch (kind_) {
    case Kind::Clamp: k_.clamp(in, out, n_, lo_, hi_); break;
    case Kind::HardSwish: k_.hardSwish(in, out, n_); break;
    case Kind::Sigmoid: k_.sigmoid(in, out, n_); break;
    }
}

BroadcastBinary::BroadcastBinary(const KernelTable& k, Op op, const std::vector<std::int32_t>& a,
                                 const std::vector<std::int32_t>& b, float lo, float hi)
    : k_(k), op_(op), lo_(lo), hi_(hi) {
    // Both shapes padded to 4-D at the front; the graph checked that they
    // broadcast.
    std::size_t da[4], db[4], d[4];
    for (int i = 0; i < 4; ++i) {
        const int ia = i - (4 - int(a.size())), ib = i - (4 - int(b.size()));
        da[i] = ia < 0 ? 1 : std::size_t(a[std::size_t(ia)]);
        db[i] = ib < 0 ? 1 : std::size_t(b[std::size_t(ib)]);
        d[i] = std::max(da[i], db[i]);
    }
    std::size_t sa[4], sb[4], ra = 1, rb = 1;
    for (int i = 3; i >= 0; --i) {
        sa[i] = da[i] == 1 ? 0 : ra;
        sb[i] = db[i] == 1 ? 0 : rb;
        ra *= da[i];
        rb *= db[i];
    }
    // Merge each dimension into the next inner one when both operands step
    // through the pair as through one dimension; extents of 1 vanish.
    std::size_t n = 0, md[4], ma[4], mb[4];
    for (int i = 0; i < 4; ++i) {
        if (d[i] == 1)
            continue;
        if (n > 0 && ma[n - 1] == sa[i] * d[i] && mb[n - 1] == sb[i] * d[i]) {
            md[n - 1] *= d[i];
            ma[n - 1] = sa[i];
            mb[n - 1] = sb[i];
            continue;
        }
        md[n] = d[i];
        ma[n] = sa[i];
        mb[n] = sb[i];
        ++n;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const bool padding = i < 4 - n;
        dims_[i] = padding ? 1 : md[i - (4 - n)];
        strideA_[i] = padding ? 0 : ma[i - (4 - n)];
        strideB_[i] = padding ? 0 : mb[i - (4 - n)];
    }
}

void BroadcastBinary::run(const float* a, const float* b, float* out) const {
    const auto kernel = op_ == Op::Add ? k_.add : k_.mul;
    const std::size_t plane = dims_[2] * dims_[3];
    for (std::size_t i = 0; i < dims_[0]; ++i)
        for (std::size_t j = 0; j < dims_[1]; ++j)
            kernel(a + i * strideA_[0] + j * strideA_[1], strideA_[2], strideA_[3],
                   b + i * strideB_[0] + j * strideB_[1], strideB_[2], strideB_[3],
                   out + (i * dims_[1] + j) * plane, dims_[2], dims_[3], lo_, hi_);
}

void GlobalAverage::run(const float* in, float* out, std::size_t images, const float* plus) const {
    const std::size_t image = pixels_ * channels_;
    for (std::size_t n = 0; n < images; ++n)
        k_.globalAverage(in + n * image, plus ? plus + n * image : nullptr, pixels_, channels_, out + n * channels_,
                         lo_, hi_);
}

void AveragePool::run(const float* in, float* out, std::size_t images) const {
    const std::size_t c = std::size_t(g_.channels);
    for (std::size_t n = 0; n < images; ++n) {
        const float* image = in + n * std::size_t(g_.inH) * std::size_t(g_.inW) * c;
        for (int oy = 0; oy < g_.outH; ++oy) {
            const int y0 = std::max(0, oy * g_.strideH - g_.padTop);
            const int y1 = std::min(g_.inH, oy * g_.strideH - g_.padTop + g_.kh);
            for (int ox = 0; ox < g_.outW; ++ox, out += c) {
                const int x0 = std::max(0, ox * g_.strideW - g_.padLeft);
                const int x1 = std::min(g_.inW, ox * g_.strideW - g_.padLeft + g_.kw);
                std::fill(out, out + c, 0.0f);
                for (int y = y0; y < y1; ++y)
                    for (int x = x0; x < x1; ++x) {
                        const float* p = image + (std::size_t(y) * std::size_t(g_.inW) + std::size_t(x)) * c;
                        for (std::size_t k = 0; k < c; ++k)
                            out[k] += p[k];
                    }
                const float scale = 1.0f / float((y1 - y0) * (x1 - x0));
                for (std::size_t k = 0; k < c; ++k)
                    out[k] = std::min(hi_, std::max(lo_, out[k] * scale));
            }
        }
    }
}

namespace {

// Source coordinate of output pixel o along an axis, TensorFlow's way.
float sourceOf(int o, int in, int out, ResizeBilinear::Mode mode) {
    if (mode == ResizeBilinear::Mode::AlignCorners)
        return out > 1 ? float(o) * float(in - 1) / float(out - 1) : 0.0f;
    const float scale = float(in) / float(out);
    if (mode == ResizeBilinear::Mode::Legacy)
        return float(o) * scale;
    return std::max(0.0f, (float(o) + 0.5f) * scale - 0.5f);
}

} // namespace

ResizeBilinear::ResizeBilinear(const KernelTable& k, int inH, int inW, int channels, int outH, int outW, Mode mode)
    : k_(k), inH_(std::size_t(inH)), inW_(std::size_t(inW)), channels_(std::size_t(channels)),
      outW_(std::size_t(outW)) {
    for (int x = 0; x < outW; ++x) {
        const float s = sourceOf(x, inW, outW, mode);
        const int x0 = std::min(int(s), inW - 1), x1 = std::min(x0 + 1, inW - 1);
        taps_.push_back({std::size_t(x0) * channels_, std::size_t(x1) * channels_, s - float(x0)});
    }
    // Twice the width, without align_corners: every output column pair
    // takes the same weights (half-pixel centres 0.25 towards each side's
    // neighbour; the legacy convention its own column, then halfway to
    // the right one).
    if (outW == 2 * inW && mode != Mode::AlignCorners) {
        doubleWidth_ = true;
        left_ = mode == Mode::HalfPixel ? 0.25f : 0.0f;
        right_ = mode == Mode::HalfPixel ? 0.25f : 0.5f;
    }
    for (int y = 0; y < outH; ++y) {
        const float s = sourceOf(y, inH, outH, mode);
        const int y0 = std::min(int(s), inH - 1), y1 = std::min(y0 + 1, inH - 1);
        rows_.push_back({std::size_t(y0), std::size_t(y1), s - float(y0)});
    }
}

void ResizeBilinear::run(const float* in, float* out, std::size_t images) const {
    const std::size_t outImage = rows_.size() * outW_ * channels_;
    for (std::size_t n = 0; n < images; ++n)
        runRows(in, out + n * outImage, n, 0, rows_.size());
}

void ResizeBilinear::runRows(const float* in, float* out, std::size_t image, std::size_t begin,
                             std::size_t end) const {
    const std::size_t inRow = inW_ * channels_, outRow = outW_ * channels_;
    const float* picture = in + image * inH_ * inRow;
    for (std::size_t y = begin; y < end; ++y, out += outRow) {
        const Row& r = rows_[y];
        if (doubleWidth_)
            k_.resizeRowDouble(picture + r.y0 * inRow, picture + r.y1 * inRow, r.fy, inW_, channels_, left_, right_,
                               out);
        else
            k_.resizeRow(picture + r.y0 * inRow, picture + r.y1 * inRow, r.fy, taps_.data(), outW_, channels_, out);
    }
}

} // namespace awseg
