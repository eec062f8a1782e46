#include "pointwise.h"

#include <algorithm>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "layers.h"

namespace awseg {

namespace {

// Output columns [*first, *end) whose windows lie wholly inside the image width.
void insideColumns(const WindowGeometry& g, int* first, int* end) {
    const int span = (g.kw - 1) * g.dilationW + 1;
    *first = std::min(g.outW, (g.padLeft + g.strideW - 1) / g.strideW);
    const int lastX = g.inW - span + g.padLeft; // largest window start, in padded columns
    *end = std::max(*first, lastX < 0 ? 0 : std::min(g.outW, lastX / g.strideW + 1));
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// B floats out of every `step` of r, packed into o, `count` times.
template <std::size_t B>
void copyEvery(const float* r, std::size_t step, float* o, std::size_t count) {
    for (std::size_t x = 0; x < count; ++x)
        std::memcpy(o + x * B, r + x * step, B * sizeof(float));
}

// The input rows of output row oy's window: row(iy) for those inside the
// input, null in the padding.
template <typename Row>
void windowRows(const WindowGeometry& g, int oy, Row&& row, const float** rows) {
    for (int ky = 0; ky < g.kh; ++ky) {
        const int iy = oy * g.strideH - g.padTop + ky * g.dilationH;
        rows[ky] = iy < 0 || iy >= g.inH ? nullptr : row(iy);
    }
}

} // namespace

PointwiseConvolution::PointwiseConvolution(const KernelTable& k, std::size_t inChannels, std::size_t outChannels,
                                           const float* weights, const float* bias, float lo, float hi,
                                           bool hardSwish)
    : k_(k), in_(inChannels), out_(outChannels), lo_(lo), hi_(hi), hardSwish_(hardSwish) {
    const std::size_t width = k.panel;
    const std::size_t panels = (outChannels + width - 1) / width;
    const std::size_t stride = width * (inChannels + 1);
    packed_.assign(panels * stride, 0.0f);
    for (std::size_t n = 0; n < outChannels; ++n) {
        float* panel = packed_.data() + (n / width) * stride;
        // Paired outputs (kPairedOutputs) in every group of the panel.
        const std::size_t copies = outChannels == kPairedOutputs ? width / kPairedOutputs : 1;
        for (std::size_t copy = 0; copy < copies; ++copy) {
            const std::size_t lane = n % width + copy * kPairedOutputs;
            panel[lane] = bias ? bias[n] : 0.0f;
            for (std::size_t i = 0; i < inChannels; ++i)
                panel[width + i * width + lane] = weights[n * inChannels + i];
        }
    }
}

void PointwiseConvolution::run(const float* in, float* out, std::size_t pixels, const float* residual,
                               const GatedInput* gated) const {
    if (!gated) {
        runUngated(in, out, pixels, residual);
        return;
    }
    const std::size_t run = gatedPixels();
    for (std::size_t p = 0; p < pixels; p += run) {
        const std::size_t n = std::min(run, pixels - p);
        k_.gatedSum(in + p * in_, gated->gate, gated->plus + p * in_, gated->rows, n, in_, gated->lo, gated->hi);
        runUngated(gated->rows, out + p * out_, n, residual ? residual + p * out_ : nullptr);
    }
}

void PointwiseConvolution::runUngated(const float* in, float* out, std::size_t pixels, const float* residual) const {
    const PixelReduction red{in_, 1, 0, in_};
    if (!hardSwish_) {
        k_.pointwise(in, red, packed_.data(), out_, out, residual, pixels, lo_, hi_);
        return;
    }
    // In runs of pixels whose outputs are still in L1 when the activation
    // reads them again.
    const std::size_t run = std::max<std::size_t>(1, 4096 / out_);
    for (std::size_t p = 0; p < pixels; p += run) {
        const std::size_t n = std::min(run, pixels - p);
        k_.pointwise(in + p * in_, red, packed_.data(), out_, out + p * out_, nullptr, n, lo_, hi_);
        k_.hardSwish(out + p * out_, out + p * out_, n * out_);
    }
}

void PointwiseConvolution::run(const float* in, const PixelReduction& red, float* out, std::size_t pixels) const {
    k_.pointwiseWindows(in, red, packed_.data(), out_, out, nullptr, pixels, lo_, hi_);
}

std::vector<float> TransposeConvolution::blockWeights(const TransposeGeometry& g, const float* filter) {
    // Pointwise channel (dy * kw + dx) * out + o takes filter[o][dy][dx].
    const std::size_t taps = std::size_t(g.kh) * std::size_t(g.kw), in = std::size_t(g.inChannels);
    const std::size_t out = std::size_t(g.outChannels);
    std::vector<float> w(taps * out * in);
    for (std::size_t o = 0; o < out; ++o)
        for (std::size_t t = 0; t < taps; ++t)
            std::memcpy(&w[(t * out + o) * in], &filter[(o * taps + t) * in], in * sizeof(float));
    return w;
}

std::vector<float> TransposeConvolution::blockBias() const {
    // Where blocks tile the output each tap carries the bias; where they
    // overlap the output starts at the bias instead.
    std::vector<float> b(std::size_t(g_.kh) * std::size_t(g_.kw) * std::size_t(g_.outChannels), 0.0f);
    if (tiles_)
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = bias_[i % std::size_t(g_.outChannels)];
    return b;
}

TransposeConvolution::TransposeConvolution(const KernelTable& k, const TransposeGeometry& g, const float* filter,
                                           const float* bias, bool sigmoid)
    : k_(k), g_(g),
      tiles_(g.kh == g.strideH && g.kw == g.strideW && g.cropTop == 0 && g.cropLeft == 0 && g.outH == g.inH * g.kh &&
             g.outW == g.inW * g.kw),
      sigmoid_(sigmoid),
      bias_(bias ? std::vector<float>(bias, bias + g.outChannels) : std::vector<float>(std::size_t(g.outChannels))),
      pointwise_(k, std::size_t(g.inChannels), std::size_t(g.kh) * std::size_t(g.kw) * std::size_t(g.outChannels),
                 blockWeights(g, filter).data(), blockBias().data(), -kInf, kInf),
      row_(std::size_t(g.inW) * std::size_t(g.kh) * std::size_t(g.kw) * std::size_t(g.outChannels)) {}

void TransposeConvolution::copyBlocks(float* out, std::size_t y) const {
    const std::size_t block = std::size_t(g_.kw) * std::size_t(g_.outChannels); // one block row of one pixel
    const std::size_t width = std::size_t(g_.inW), outRow = width * block;
    if (block == 2 && g_.kh == 2) {
        // The served models' 2 x 2 blocks of one channel: each pixel's 4
        // floats are its top pair, then its bottom one.
        float* top = out + y * 2 * outRow;
        float* bottom = top + outRow;
        const float* r = row_.data();
        std::size_t x = 0;
#if defined(__SSE2__)
        for (; x + 2 <= width; x += 2, r += 8) {
            const __m128d a = _mm_castps_pd(_mm_loadu_ps(r)), b = _mm_castps_pd(_mm_loadu_ps(r + 4));
            _mm_storeu_ps(top + 2 * x, _mm_castpd_ps(_mm_unpacklo_pd(a, b)));
            _mm_storeu_ps(bottom + 2 * x, _mm_castpd_ps(_mm_unpackhi_pd(a, b)));
        }
#endif
        for (; x < width; ++x, r += 4) {
            std::memcpy(top + 2 * x, r, 2 * sizeof(float));
            std::memcpy(bottom + 2 * x, r + 2, 2 * sizeof(float));
        }
        return;
    }
    for (int dy = 0; dy < g_.kh; ++dy) {
        float* o = out + (y * std::size_t(g_.kh) + std::size_t(dy)) * outRow;
        const float* r = row_.data() + std::size_t(dy) * block;
        // Blocks are a few floats (2 in the served models): copies of a
        // size known here, a memcpy call per block costs more than the copy.
        const std::size_t step = std::size_t(g_.kh) * block;
        if (block == 2)
            copyEvery<2>(r, step, o, width);
        else if (block == 1)
            copyEvery<1>(r, step, o, width);
        else
            for (std::size_t x = 0; x < width; ++x)
                for (std::size_t i = 0; i < block; ++i)
                    o[x * block + i] = r[x * step + i];
    }
}

void TransposeConvolution::sumBlocks(float* image, std::size_t y) const {
    const std::size_t oc = std::size_t(g_.outChannels);
    for (int x = 0; x < g_.inW; ++x)
        for (int dy = 0; dy < g_.kh; ++dy) {
            const int oy = int(y) * g_.strideH + dy - g_.cropTop;
            if (oy < 0 || oy >= g_.outH)
                continue;
            for (int dx = 0; dx < g_.kw; ++dx) {
                const int ox = x * g_.strideW + dx - g_.cropLeft;
                if (ox < 0 || ox >= g_.outW)
                    continue;
                const float* r = row_.data() + ((std::size_t(x) * g_.kh + dy) * g_.kw + dx) * oc;
                float* o = image + (std::size_t(oy) * std::size_t(g_.outW) + std::size_t(ox)) * oc;
                for (std::size_t c = 0; c < oc; ++c)
                    o[c] += r[c];
            }
        }
}

void TransposeConvolution::run(const float* in, float* out, std::size_t images) {
    const std::size_t inImage = std::size_t(g_.inH) * std::size_t(g_.inW) * std::size_t(g_.inChannels);
    for (std::size_t n = 0; n < images; ++n)
        runRows(in + n * inImage, out, n, 0, g_.inH);
}

void TransposeConvolution::runRows(const float* rows, float* out, std::size_t image, int begin, int end) {
    const std::size_t inRow = std::size_t(g_.inW) * std::size_t(g_.inChannels);
    const std::size_t oc = std::size_t(g_.outChannels);
    const std::size_t outImage = std::size_t(g_.outH) * std::size_t(g_.outW) * oc;
    float* picture = out + image * outImage;
    if (!tiles_ && begin == 0)
        for (std::size_t p = 0; p < outImage; p += oc)
            std::copy(bias_.begin(), bias_.end(), picture + p);
    for (int y = begin; y < end; ++y) {
        pointwise_.run(rows + std::size_t(y - begin) * inRow, row_.data(), std::size_t(g_.inW));
        if (!tiles_) {
            sumBlocks(picture, std::size_t(y));
            continue;
        }
        // Blocks that tile the output are final: through the logistic
        // function while they are in L1.
        if (sigmoid_)
            k_.sigmoid(row_.data(), row_.data(), row_.size());
        copyBlocks(picture, std::size_t(y));
    }
    if (sigmoid_ && !tiles_ && end == g_.inH)
        k_.sigmoid(picture, picture, outImage);
}

PatchConvolution::PatchConvolution(const KernelTable& k, const WindowGeometry& g, std::size_t outChannels,
                                   const float* filter, const float* bias, float lo, float hi, bool hardSwish)
    : k_(k), g_(g), out_(outChannels), patch_(std::size_t(g.kh) * std::size_t(g.kw) * std::size_t(g.channels)),
      hardSwish_(hardSwish),
      // [out][kh][kw][in] is already [out][patch] in the order windows are read.
      pointwise_(k, patch_, outChannels, filter, bias, lo, hi), row_(std::size_t(g.outW) * patch_) {
    // Columns whose windows lie inside the image width are read in place;
    // windows of adjacent taps are one run of kw * channels floats.
    if (g.dilationW == 1)
        insideColumns(g, &firstInside_, &endInside_);
}

void PatchConvolution::gather(const float* image, int oy, int oxBegin, int oxEnd) {
    const std::size_t c = std::size_t(g_.channels);
    float* dst = row_.data();
    for (int ox = oxBegin; ox < oxEnd; ++ox) {
        const int x0 = ox * g_.strideW - g_.padLeft;
        for (int ky = 0; ky < g_.kh; ++ky) {
            const int iy = oy * g_.strideH - g_.padTop + ky * g_.dilationH;
            for (int kx = 0; kx < g_.kw; ++kx, dst += c) {
                const int ix = x0 + kx * g_.dilationW;
                if (iy < 0 || iy >= g_.inH || ix < 0 || ix >= g_.inW) {
                    std::fill(dst, dst + c, 0.0f);
                    continue;
                }
                const float* src = image + (std::size_t(iy) * std::size_t(g_.inW) + std::size_t(ix)) * c;
                std::copy(src, src + c, dst);
            }
        }
    }
}

void PatchConvolution::runGathered(const float* image, int oy, int oxBegin, int oxEnd, float* outRow) {
    if (oxBegin >= oxEnd)
        return;
    gather(image, oy, oxBegin, oxEnd);
    pointwise_.run(row_.data(), outRow + std::size_t(oxBegin) * out_, std::size_t(oxEnd - oxBegin));
}

void PatchConvolution::run(const float* in, float* out, std::size_t images) {
    const std::size_t c = std::size_t(g_.channels);
    const std::size_t inRow = std::size_t(g_.inW) * c;
    const std::size_t outRow = std::size_t(g_.outW) * out_;
    const PixelReduction inPlace{std::size_t(g_.strideW) * c, std::size_t(g_.kh),
                                 std::size_t(g_.dilationH) * inRow, std::size_t(g_.kw) * c};
    for (std::size_t n = 0; n < images; ++n) {
        const float* image = in + n * std::size_t(g_.inH) * inRow;
        for (int oy = 0; oy < g_.outH; ++oy) {
            float* o = out + (n * std::size_t(g_.outH) + std::size_t(oy)) * outRow;
            const int y0 = oy * g_.strideH - g_.padTop;
            if (y0 < 0 || y0 + (g_.kh - 1) * g_.dilationH >= g_.inH || firstInside_ == endInside_) {
                runGathered(image, oy, 0, g_.outW, o);
            } else {
                runGathered(image, oy, 0, firstInside_, o);
                const int x0 = firstInside_ * g_.strideW - g_.padLeft;
                pointwise_.run(image + std::size_t(y0) * inRow + std::size_t(x0) * c, inPlace,
                               o + std::size_t(firstInside_) * out_, std::size_t(endInside_ - firstInside_));
                runGathered(image, oy, endInside_, g_.outW, o);
            }
            if (hardSwish_)
                k_.hardSwish(o, o, outRow);
        }
    }
}

DepthwiseConvolution::DepthwiseConvolution(const KernelTable& k, const WindowGeometry& g, int multiplier,
                                           const float* filter, const float* bias, float lo, float hi,
                                           bool hardSwish)
    : k_(k), g_(g), multiplier_(multiplier), lo_(lo), hi_(hi), hardSwish_(hardSwish),
      weights_(filter, filter + std::size_t(g.kh) * std::size_t(g.kw) * std::size_t(g.channels * multiplier)),
      bias_(std::size_t(g.channels * multiplier), 0.0f) {
    if (bias)
        std::copy(bias, bias + g.channels * multiplier, bias_.begin());
    insideColumns(g, &firstInside_, &endInside_);
}

void DepthwiseConvolution::runPlain(const float* image, float* out, const float* residual) const {
    const int oc = g_.channels * multiplier_;
    for (int oy = 0; oy < g_.outH; ++oy)
        for (int ox = 0; ox < g_.outW; ++ox)
            for (int c = 0; c < oc; ++c) {
                float sum = bias_[std::size_t(c)];
                for (int ky = 0; ky < g_.kh; ++ky) {
                    const int iy = oy * g_.strideH - g_.padTop + ky * g_.dilationH;
                    if (iy < 0 || iy >= g_.inH)
                        continue;
                    for (int kx = 0; kx < g_.kw; ++kx) {
                        const int ix = ox * g_.strideW - g_.padLeft + kx * g_.dilationW;
                        if (ix < 0 || ix >= g_.inW)
                            continue;
                        sum += image[(std::size_t(iy) * std::size_t(g_.inW) + std::size_t(ix)) * g_.channels +
                                     c / multiplier_] *
                               weights_[(std::size_t(ky) * g_.kw + kx) * oc + c];
                    }
                }
                const std::size_t at = (std::size_t(oy) * std::size_t(g_.outW) + std::size_t(ox)) * oc + c;
                out[at] = std::min(hi_, std::max(lo_, sum)) + (residual ? residual[at] : 0.0f);
            }
}

void DepthwiseConvolution::run(const float* in, float* out, std::size_t images, const float* residual) const {
    const std::size_t inImage = std::size_t(g_.inH) * std::size_t(g_.inW) * std::size_t(g_.channels);
    const std::size_t outRow = std::size_t(g_.outW) * std::size_t(g_.channels * multiplier_);
    const std::size_t outImage = outRow * std::size_t(g_.outH);
    const bool plain = multiplier_ != 1 || g_.kh > kMaxWindowRows;
    for (std::size_t n = 0; n < images; ++n) {
        if (plain) {
            runPlain(in + n * inImage, out + n * outImage, residual ? residual + n * outImage : nullptr);
            if (hardSwish_)
                k_.hardSwish(out + n * outImage, out + n * outImage, outImage);
            continue;
        }
        const float* image = in + n * inImage;
        const std::size_t inRow = std::size_t(g_.inW) * std::size_t(g_.channels);
        for (int oy = 0; oy < g_.outH; ++oy) {
            const float* rows[kMaxWindowRows];
            windowRows(g_, oy, [&](int iy) { return image + std::size_t(iy) * inRow; }, rows);
            const std::size_t at = n * outImage + std::size_t(oy) * outRow;
            runRow(rows, out + at, residual ? residual + at : nullptr);
        }
    }
}

void DepthwiseConvolution::runRow(const float* const* rows, float* out, const float* residual) const {
    k_.depthwiseRow(g_, rows, firstInside_, endInside_, weights_.data(), bias_.data(), out, residual, lo_, hi_);
    if (hardSwish_)
        k_.hardSwish(out, out, std::size_t(g_.outW) * std::size_t(g_.channels));
}

PointwiseDepthwise::PointwiseDepthwise(std::shared_ptr<const PointwiseConvolution> pointwise,
                                       std::shared_ptr<const DepthwiseConvolution> depthwise, bool skip,
                                       std::shared_ptr<AlignedFloats> ring)
    : pointwise_(std::move(pointwise)), depthwise_(std::move(depthwise)), skip_(skip), ring_(std::move(ring)) {
    const WindowGeometry& g = depthwise_->geometry();
    windowRows_ = (g.kh - 1) * g.dilationH + 1;
    rowFloats_ = std::size_t(g.inW) * std::size_t(g.channels);
    // Room for more rows than a window spans, up to what stays in L1
    // beside the kernels' other data, lets the pointwise kernel make
    // several rows a call: a narrow row is few tiles, one of them short.
    constexpr std::size_t kRingFloats = 16384;
    ringRows_ = std::min(std::size_t(g.inH), std::max(std::size_t(windowRows_), kRingFloats / rowFloats_));
    ringRows_ = std::max(ringRows_, std::size_t(windowRows_));
    if (ring_->size() < ringRows_ * rowFloats_)
        ring_->resize(ringRows_ * rowFloats_);
}

void PointwiseDepthwise::run(const float* in, float* out, std::size_t images, const float* residual,
                             const GatedInput* gated, const RowBand* band) {
    const WindowGeometry& g = depthwise_->geometry();
    const std::size_t inRow = std::size_t(g.inW) * pointwise_->inputs();
    const std::size_t outRow = std::size_t(g.outW) * std::size_t(g.channels);
    float* const ring = ring_->data();
    const auto ringRow = [&](int iy) { return ring + std::size_t(iy) % ringRows_ * rowFloats_; };
    for (std::size_t n = 0; n < images; ++n) {
        int next = 0; // first pointwise row not computed yet
        for (int oy = 0; oy < g.outH; ++oy) {
            const int top = oy * g.strideH - g.padTop;
            // The window's rows are at most ringRows_ consecutive ones, each
            // in a slot of its own. Rows are made ahead as far as the ring
            // holds them without overwriting this window's, in runs that
            // do not wrap around its end.
            const int last = std::min(g.inH - 1, top + windowRows_ - 1);
            next = std::max(next, top);
            while (next <= last) {
                const int rows = int(ringRows_);
                const int end = std::min({g.inH - 1, top + rows - 1, next + (rows - next % rows) - 1});
                const std::size_t from = (n * std::size_t(g.inH) + std::size_t(next)) * inRow;
                GatedInput these{};
                if (gated) {
                    these = *gated;
                    these.plus += from;
                }
                pointwise_->run(in + from, ringRow(next), std::size_t(end - next + 1) * std::size_t(g.inW), nullptr,
                                gated ? &these : nullptr);
                next = end + 1;
            }
            const float* rows[kMaxWindowRows];
            windowRows(g, oy, ringRow, rows);
            const std::size_t at = (n * std::size_t(g.outH) + std::size_t(oy)) * outRow;
            float* const o = band ? out + std::size_t(oy % band->rows) * outRow : out + at;
            depthwise_->runRow(rows, o, skip_ ? ringRow(oy) : residual ? residual + at : nullptr);
            if (band && ((oy + 1) % band->rows == 0 || oy + 1 == g.outH))
                band->take(n, oy - oy % band->rows, oy + 1);
        }
    }
}

PointwiseAverage::PointwiseAverage(const KernelTable& k, std::shared_ptr<const PointwiseConvolution> pointwise,
                                   std::size_t pixels, float lo, float hi)
    : k_(k), pointwise_(std::move(pointwise)), pixels_(pixels),
      // About 16 KB of output a run, whole multiples of the 4 sums per
      // channel the average keeps.
      runPixels_(std::max<std::size_t>(4, 4096 / pointwise_->outputs() / 4 * 4)), lo_(lo), hi_(hi),
      sums_(4 * pointwise_->outputs()) {}

void PointwiseAverage::run(const float* in, const float* other, float* out, float* mean, std::size_t images) {
    const std::size_t cin = pointwise_->inputs(), c = pointwise_->outputs();
    for (std::size_t n = 0; n < images; ++n) {
        std::fill(sums_.begin(), sums_.end(), 0.0f);
        for (std::size_t p = 0; p < pixels_; p += runPixels_) {
            const std::size_t count = std::min(runPixels_, pixels_ - p), at = n * pixels_ + p;
            pointwise_->run(in + at * cin, out + at * c, count);
            k_.averageSums(out + at * c, other + at * c, count, c, sums_.data());
        }
        k_.averageOfSums(sums_.data(), pixels_, c, mean + n * c, lo_, hi_);
    }
}

std::size_t PointwiseAverage::bandRows(const ResizeBilinear& resize) const {
    return std::max<std::size_t>(1, runPixels_ / resize.outWidth());
}

std::size_t PointwiseAverage::bandFloats(const ResizeBilinear& resize) const {
    return bandRows(resize) * resize.outWidth() * resize.channels();
}

void PointwiseAverage::run(const float* in, const ResizeBilinear& resize, float* rows, const float* other, float* out,
                           float* mean, std::size_t images) {
    const std::size_t c = pointwise_->outputs(), width = resize.outWidth(), height = resize.outRows();
    const std::size_t band = bandRows(resize);
    for (std::size_t n = 0; n < images; ++n) {
        std::fill(sums_.begin(), sums_.end(), 0.0f);
        for (std::size_t y = 0; y < height; y += band) {
            const std::size_t end = std::min(height, y + band), count = (end - y) * width;
            const std::size_t at = n * pixels_ + y * width;
            resize.runRows(in, rows, n, y, end);
            pointwise_->run(rows, out + at * c, count);
            k_.averageSums(out + at * c, other + at * c, count, c, sums_.data());
        }
        k_.averageOfSums(sums_.data(), pixels_, c, mean + n * c, lo_, hi_);
    }
}

} // namespace awseg
