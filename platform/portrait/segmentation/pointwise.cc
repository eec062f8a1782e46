/*
 * Runs float convolutions with AVX2 and FMA, most of them reduced to one operation: pixels times a
 * packed weight matrix, plus bias, clamped. Patch convolutions feed it windows, read in place
 * where they lie inside the image and gathered with zero padding elsewhere; block transposed ones
 * compute a whole output block as the channels of one pixel and then reorder it. Depthwise
 * convolutions and the gated sum have loops of their own. The kernels do not check the CPU and
 * compile to nothing without x86 support, so PointwiseConvolution::available() has to be asked
 * first.
 */
#include "pointwise.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define AW_POINTWISE_AVX2 1
#include <immintrin.h>
#endif

namespace awseg {

namespace {

constexpr std::size_t kPanel = 8;   // output channels per packed panel, one AVX register
// That is 15 of the 16 YMM registers of x86-64; a seventh pixel would need 14 + 2 + 1 = 17 and
// push accumulators out to memory.
constexpr std::size_t kRows = 6;    // pixels per tile: 6 x 2 accumulators + 2 weights + 1 broadcast

// A panel is one vector of biases followed by one vector of weights per input channel: 3 inputs
// take 8 * 4 = 32 floats.
std::size_t panelFloats(std::size_t inChannels) { return kPanel * (inChannels + 1); }

// Output columns [*first, *end) whose windows lie wholly inside the image width.
void insideColumns(const WindowGeometry& g, int* first, int* end) {
    // Columns from the first tap to the last: 3 taps at dilation 2 cover 5.
    const int span = (g.kw - 1) * g.dilationW + 1;
    *first = std::min(g.outW, (g.padLeft + g.strideW - 1) / g.strideW);
    // With inW 8, kw 3, stride 2, padLeft 1 and outW 4, *first is 1 and lastX is 8 - 3 + 1 = 6, so
    // *end is 4: column 0 starts at -1 and needs padding, columns 1 to 3 start at 1, 3 and 5. A
    // negative lastX (window wider than the padded space) is tested apart because the division
    // rounds towards zero and would still admit a column.
    const int lastX = g.inW - span + g.padLeft; // largest window start, in padded columns
    *end = std::max(*first, lastX < 0 ? 0 : std::min(g.outW, lastX / g.strideW + 1));
}

#ifdef AW_POINTWISE_AVX2

// Enables the instructions function by function, so the file itself can be built for a baseline
// CPU.
#define AW_AVX2 __attribute__((target("avx2,fma")))
// The tile loops must unroll fully so the accumulators live in registers.
#define AW_UNROLL _Pragma("GCC unroll 8")

// One tile: MR pixels by NV panels. `valid` is how many channels of the
// last panel are real (1..8); the rest are padding and not stored. Packed
// rows (not Windows) fix the layout at compile time: the general one costs
// the pointwise case about 8%.
template <bool Windows, std::size_t MR, std::size_t NV>
AW_AVX2 inline void tile(const float* in, const PixelReduction& red, const float* panel, std::size_t panelStride, float* out,
                         const float* res, std::size_t outStride, std::size_t valid, __m256 lo, __m256 hi) {
    __m256 acc[MR][NV];
    AW_UNROLL
    for (std::size_t v = 0; v < NV; ++v) {
        // The first vector of a panel holds its biases. Starting the sums from them saves an
        // addition at the end.
        const __m256 b = _mm256_loadu_ps(panel + v * panelStride);
        AW_UNROLL
        for (std::size_t r = 0; r < MR; ++r)
            acc[r][v] = b;
    }
    // In the packed case the segment loop is known to run once and the step from pixel to pixel is
    // the span itself, so pixels must lie back to back.
    const std::size_t segments = Windows ? red.segments : 1;
    const std::size_t pixelStride = Windows ? red.pixelStride : red.span;
    // w moves on through all segments without a reset: the weights must be packed in the order the
    // window is read, segment after segment.
    const float* w = panel + kPanel;
    for (std::size_t seg = 0; seg < segments; ++seg) {
        const float* x0 = in + seg * red.segmentStride;
        for (std::size_t i = 0; i < red.span; ++i, w += kPanel) {
            __m256 wv[NV];
            AW_UNROLL
            for (std::size_t v = 0; v < NV; ++v)
                wv[v] = _mm256_loadu_ps(w + v * panelStride);
            AW_UNROLL
            for (std::size_t r = 0; r < MR; ++r) {
                // One input value times the weights of eight output channels per panel; this is
                // why the constructor interleaves the weights by output channel.
                const __m256 x = _mm256_broadcast_ss(x0 + r * pixelStride + i);
                AW_UNROLL
                for (std::size_t v = 0; v < NV; ++v)
                    acc[r][v] = _mm256_fmadd_ps(x, wv[v], acc[r][v]);
            }
        }
    }
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Lanes whose index is below valid are set: valid = 3 sets lanes 0, 1 and 2, valid = 8 sets
    // them all.
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(valid)), lanes);
    AW_UNROLL
    for (std::size_t r = 0; r < MR; ++r)
        AW_UNROLL
        for (std::size_t v = 0; v < NV; ++v) {
            // The clamp applies to the convolution alone; the residual is added afterwards and the
            // sum is not clamped again. A NaN sum becomes lo, as the max returns its second
            // operand then.
            __m256 y = _mm256_min_ps(_mm256_max_ps(acc[r][v], lo), hi);
            float* o = out + r * outStride + v * kPanel;
            // Pixels are outStride floats apart with no padding between them, so a full load or
            // store here would reach into the next pixel's first channels, or past the end of the
            // buffer at the last pixel.
            const bool partial = v + 1 == NV && valid < kPanel;
            if (res) {
                const float* e = res + r * outStride + v * kPanel;
                y = _mm256_add_ps(y, partial ? _mm256_maskload_ps(e, mask) : _mm256_loadu_ps(e));
            }
            if (partial)
                _mm256_maskstore_ps(o, mask, y);
            else
                _mm256_storeu_ps(o, y);
        }
}

// MR pixels across every output channel, two panels at a time.
template <bool Windows, std::size_t MR>
AW_AVX2 void rows(const float* in, const PixelReduction& red, const float* packed, std::size_t n, float* out,
                  const float* res, __m256 lo, __m256 hi) {
    // Must equal the stride the constructor packed with, so segments * span has to be the layer's
    // input channel count.
    const std::size_t stride = panelFloats(red.segments * red.span);
    const std::size_t panels = (n + kPanel - 1) / kPanel;
    for (std::size_t p = 0; p < panels; p += 2) {
        const float* panel = packed + p * stride;
        float* o = out + p * kPanel;
        const float* e = res ? res + p * kPanel : nullptr;
        if (p + 1 < panels) {
            // With n = 20 there are 3 panels: the pair at p = 0 gets min(8, 20 - 8) = 8 valid
            // channels, and the single panel at p = 2 gets 20 - 16 = 4.
            const std::size_t valid = std::min(kPanel, n - (p + 1) * kPanel);
            tile<Windows, MR, 2>(in, red, panel, stride, o, e, n, valid, lo, hi);
        } else {
            tile<Windows, MR, 1>(in, red, panel, stride, o, e, n, n - p * kPanel, lo, hi);
        }
    }
}

template <bool Windows>
AW_AVX2 void runAvx2(const float* in, const PixelReduction& red, const float* packed, std::size_t n, float* out,
                     const float* res, std::size_t pixels, float loValue, float hiValue) {
    const __m256 lo = _mm256_set1_ps(loValue), hi = _mm256_set1_ps(hiValue);
    std::size_t p = 0;
    for (; p + kRows <= pixels; p += kRows)
        rows<Windows, kRows>(in + p * red.pixelStride, red, packed, n, out + p * n, res ? res + p * n : nullptr, lo,
                             hi);
    const float* i = in + p * red.pixelStride;
    float* o = out + p * n;
    const float* e = res ? res + p * n : nullptr;
    // The tile height is a template argument, so each remainder has its own instantiation: 20
    // pixels run as three tiles of six, then case 2. Zero pixels left do nothing.
    switch (pixels - p) {
    case 5: rows<Windows, 5>(i, red, packed, n, o, e, lo, hi); break;
    case 4: rows<Windows, 4>(i, red, packed, n, o, e, lo, hi); break;
    case 3: rows<Windows, 3>(i, red, packed, n, o, e, lo, hi); break;
    case 2: rows<Windows, 2>(i, red, packed, n, o, e, lo, hi); break;
    case 1: rows<Windows, 1>(i, red, packed, n, o, e, lo, hi); break;
    default: break;
    }
}

// P adjacent output pixels of one row, every channel; Checked drops the
// taps outside the image width (the rows outside were dropped by the caller:
// rows[ky] is null for them).
template <int KW, std::size_t P, bool Checked>
AW_AVX2 inline void depthwisePixels(const WindowGeometry& g, const float* const* rows, int ox, const float* weights,
                                    const float* bias, float* out, const float* res, __m256 lo, __m256 hi) {
    const std::size_t c = std::size_t(g.channels);
    // Image column of the window's first tap, negative when the window begins in the left padding.
    const int x0 = ox * g.strideW - g.padLeft;
    const int kw = KW ? KW : g.kw; // the models' 3 and 5 unroll
    // Each step loads and stores eight whole floats with no masked tail, so the channel count has
    // to be a multiple of 8.
    for (std::size_t cb = 0; cb < c; cb += kPanel) {
        __m256 acc[P];
        AW_UNROLL
        for (std::size_t j = 0; j < P; ++j)
            acc[j] = _mm256_loadu_ps(bias + cb);
        for (int ky = 0; ky < g.kh; ++ky) {
            // Padding counts as zero, so leaving a row out gives the same sum as multiplying it by
            // its weights.
            if (!rows[ky])
                continue;
            AW_UNROLL
            for (int kx = 0; kx < kw; ++kx) {
                const int ix = x0 + kx * g.dilationW;
                // Tests the column of the first pixel only, which is why the checked
                // instantiations use P = 1.
                if (Checked && (ix < 0 || ix >= g.inW))
                    continue;
                // Weights are laid out [ky][kx][channel], so a tap's weights line up with the
                // channels of an image pixel and need no packing.
                const __m256 w = _mm256_loadu_ps(weights + std::size_t(ky * kw + kx) * c + cb);
                const float* x = rows[ky] + std::size_t(ix) * c + cb;
                AW_UNROLL
                for (std::size_t j = 0; j < P; ++j)
                    acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(x + j * std::size_t(g.strideW) * c), w, acc[j]);
            }
        }
        AW_UNROLL
        for (std::size_t j = 0; j < P; ++j) {
            __m256 y = _mm256_min_ps(_mm256_max_ps(acc[j], lo), hi);
            if (res)
                y = _mm256_add_ps(y, _mm256_loadu_ps(res + j * c + cb));
            _mm256_storeu_ps(out + j * c + cb, y);
        }
    }
}

constexpr std::size_t kDepthwisePixels = 4;

template <int KW>
AW_AVX2 void depthwiseRow(const WindowGeometry& g, const float* image, int oy, int firstInside, int endInside,
                          const float* weights, const float* bias, float* out, const float* res, float loValue,
                          float hiValue) {
    const __m256 lo = _mm256_set1_ps(loValue), hi = _mm256_set1_ps(hiValue);
    const std::size_t c = std::size_t(g.channels);
    // Input rows of the window, null where they fall in the padding.
    constexpr int kMaxRows = 16;
    const float* rowsBuffer[kMaxRows];
    std::vector<const float*> rowsHeap;
    const float** rows = rowsBuffer;
    // Kernels of up to 16 rows stay on the stack, so an output row costs no allocation.
    if (g.kh > kMaxRows) {
        rowsHeap.resize(std::size_t(g.kh));
        rows = rowsHeap.data();
    }
    for (int ky = 0; ky < g.kh; ++ky) {
        // With padTop 1 and strideH 2, output row 0 has its first tap row at -1, which becomes
        // null; output row 1 begins at image row 1.
        const int iy = oy * g.strideH - g.padTop + ky * g.dilationH;
        rows[ky] = iy < 0 || iy >= g.inH ? nullptr : image + std::size_t(iy) * std::size_t(g.inW) * c;
    }
    // Four loops share ox and cover the row once, in order. With outW 12 and inside columns [1,
    // 11): column 0 is checked, 1 to 4 and 5 to 8 run as fours, 9 and 10 singly, and 11 is checked
    // again. An empty inside range leaves everything to the two checked loops.
    int ox = 0;
    for (; ox < firstInside; ++ox)
        depthwisePixels<KW, 1, true>(g, rows, ox, weights, bias, out + std::size_t(ox) * c,
                                                  res ? res + std::size_t(ox) * c : nullptr, lo, hi);
    for (; ox + int(kDepthwisePixels) <= endInside; ox += int(kDepthwisePixels))
        depthwisePixels<KW, kDepthwisePixels, false>(g, rows, ox, weights, bias, out + std::size_t(ox) * c,
                                                  res ? res + std::size_t(ox) * c : nullptr, lo, hi);
    for (; ox < endInside; ++ox)
        depthwisePixels<KW, 1, false>(g, rows, ox, weights, bias, out + std::size_t(ox) * c,
                                                  res ? res + std::size_t(ox) * c : nullptr, lo, hi);
    for (; ox < g.outW; ++ox)
        depthwisePixels<KW, 1, true>(g, rows, ox, weights, bias, out + std::size_t(ox) * c,
                                                  res ? res + std::size_t(ox) * c : nullptr, lo, hi);
}

AW_AVX2 void gatedSumAvx2(const float* x, const float* gate, const float* y, float* out, std::size_t pixels,
                          std::size_t channels, float loValue, float hiValue) {
    const __m256 lo = _mm256_set1_ps(loValue), hi = _mm256_set1_ps(hiValue);
    // gate does not advance with the pixels: one gate value per channel scales the whole run.
    // Channels have to be a multiple of 8 here too.
    for (std::size_t p = 0; p < pixels; ++p, x += channels, y += channels, out += channels)
        for (std::size_t c = 0; c < channels; c += kPanel) {
            // Unlike the residual of the convolutions, y is added before the clamp, so the result
            // stays within lo and hi.
            const __m256 v = _mm256_fmadd_ps(_mm256_loadu_ps(x + c), _mm256_loadu_ps(gate + c), _mm256_loadu_ps(y + c));
            _mm256_storeu_ps(out + c, _mm256_min_ps(_mm256_max_ps(v, lo), hi));
        }
}

#endif // AW_POINTWISE_AVX2

} // namespace

bool PointwiseConvolution::available() {
#ifdef AW_POINTWISE_AVX2
    // Both features are needed, as the kernels are compiled for the two together; on a CPU lacking
    // either they could stop the process with an illegal instruction.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// Copies the [out][in] weights into panels, so the caller's arrays may go afterwards. With 3
// inputs and 10 outputs there are 2 panels of 32 floats; output 9 goes to panel 1, lane 1, and its
// weight for input 2 lands at 32 + 8 + 2 * 8 + 1 = 57.
PointwiseConvolution::PointwiseConvolution(std::size_t inChannels, std::size_t outChannels, const float* weights,
                                           const float* bias, float lo, float hi)
    : in_(inChannels), out_(outChannels), lo_(lo), hi_(hi) {
    const std::size_t panels = (outChannels + kPanel - 1) / kPanel;
    const std::size_t stride = panelFloats(inChannels);
    // The zeros stay in the unused lanes of the last panel, which are computed along with the
    // others but not stored.
    packed_.assign(panels * stride, 0.0f);
    for (std::size_t n = 0; n < outChannels; ++n) {
        float* panel = packed_.data() + (n / kPanel) * stride;
        const std::size_t lane = n % kPanel;
        panel[lane] = bias ? bias[n] : 0.0f;
        for (std::size_t k = 0; k < inChannels; ++k)
            panel[kPanel + k * kPanel + lane] = weights[n * inChannels + k];
    }
}

void PointwiseConvolution::run(const float* in, float* out, std::size_t pixels, const float* residual) const {
#ifdef AW_POINTWISE_AVX2
    // Each pixel is a single segment of in_ floats, so the segment stride of 0 has no effect.
    runAvx2<false>(in, PixelReduction{in_, 1, 0, in_}, packed_.data(), out_, out, residual, pixels, lo_, hi_);
#else
    (void)in, (void)out, (void)pixels, (void)residual;
#endif
}

void PointwiseConvolution::run(const float* in, const PixelReduction& red, float* out, std::size_t pixels) const {
#ifdef AW_POINTWISE_AVX2
    runAvx2<true>(in, red, packed_.data(), out_, out, nullptr, pixels, lo_, hi_);
#else
    (void)in, (void)red, (void)out, (void)pixels;
#endif
}

std::vector<float> BlockTransposeConvolution::blockWeights(std::size_t in, std::size_t out, int kh, int kw,
                                                       const float* filter) {
    // Pointwise channel (dy * kw + dx) * out + o takes filter[o][dy][dx].
    const std::size_t taps = std::size_t(kh) * std::size_t(kw);
    // Rows of `in` weights move whole. With a 2 x 2 kernel and 3 outputs, o = 2 at dy = 1, dx = 0
    // (t = 2) moves from filter row 2 * 4 + 2 = 10 to pointwise row 2 * 3 + 2 = 8.
    std::vector<float> w(taps * out * in);
    for (std::size_t o = 0; o < out; ++o)
        for (std::size_t t = 0; t < taps; ++t)
            std::memcpy(&w[(t * out + o) * in], &filter[(o * taps + t) * in], in * sizeof(float));
    return w;
}

// Repeats the biases once per tap, since every position of a block adds the bias of its output
// channel; without a bias all are zero.
std::vector<float> BlockTransposeConvolution::blockBias(std::size_t out, int kh, int kw, const float* bias) {
    std::vector<float> b(std::size_t(kh) * std::size_t(kw) * out, 0.0f);
    if (bias)
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = bias[i % out];
    return b;
}

// The rearranged weights and biases are temporaries that live just until pointwise_ is built,
// which suffices because it packs its own copy. The infinite bounds switch the clamp off.
BlockTransposeConvolution::BlockTransposeConvolution(std::size_t inChannels, std::size_t outChannels, int kh, int kw,
                                                     std::size_t width, const float* filter, const float* bias)
    : in_(inChannels), out_(outChannels), width_(width), kh_(kh), kw_(kw),
      pointwise_(inChannels, std::size_t(kh) * std::size_t(kw) * outChannels,
                 blockWeights(inChannels, outChannels, kh, kw, filter).data(),
                 blockBias(outChannels, kh, kw, bias).data(), -std::numeric_limits<float>::infinity(),
                 std::numeric_limits<float>::infinity()),
      row_(width * std::size_t(kh) * std::size_t(kw) * outChannels) {}

// Blocks do not overlap: each input pixel fills its own kh x kw output pixels, as a transposed
// convolution does when its stride equals its kernel. row_ is scratch that each input row
// overwrites, so one object must not run on two threads at once.
void BlockTransposeConvolution::run(const float* in, float* out, std::size_t rows) {
    const std::size_t block = std::size_t(kw_) * out_;      // one block row of one pixel
    const std::size_t outRow = width_ * block;              // one output row
    for (std::size_t y = 0; y < rows; ++y) {
        pointwise_.run(in + y * width_ * in_, row_.data(), width_);
        for (int dy = 0; dy < kh_; ++dy) {
            float* o = out + (y * std::size_t(kh_) + std::size_t(dy)) * outRow;
            // row_ holds whole blocks, pixel by pixel. With a 2 x 2 kernel and one output, pixel x
            // gives a b c d: a b go to output row 2y, c d to row 2y + 1, both at column 2x.
            const float* r = row_.data() + std::size_t(dy) * block;
            // Blocks are a few floats (2 in the served models): a plain loop,
            // a memcpy call per block costs more than the copy.
            for (std::size_t x = 0; x < width_; ++x)
                for (std::size_t i = 0; i < block; ++i)
                    o[x * block + i] = r[x * std::size_t(kh_) * block + i];
        }
    }
}

// Treats each window as one pixel of kh * kw * channels inputs, which makes the convolution a
// pointwise one. row_ has space for the windows of a full output row, the most runGathered() asks
// for.
PatchConvolution::PatchConvolution(const WindowGeometry& g, std::size_t outChannels, const float* filter,
                                   const float* bias, float lo, float hi)
    : g_(g), out_(outChannels), patch_(std::size_t(g.kh) * std::size_t(g.kw) * std::size_t(g.channels)),
      // [out][kh][kw][in] is already [out][patch] in the order windows are read.
      pointwise_(patch_, outChannels, filter, bias, lo, hi), row_(std::size_t(g.outW) * patch_) {
    // Columns whose windows lie inside the image width are read in place;
    // windows of adjacent taps are one run of kw * channels floats.
    if (g.dilationW == 1)
        insideColumns(g, &firstInside_, &endInside_);
}

void PatchConvolution::gather(const float* image, int oy, int oxBegin, int oxEnd) {
    const std::size_t c = std::size_t(g_.channels);
    // Windows are written from the start of row_ whatever oxBegin is; runGathered() reads them
    // back from there and offsets only the output.
    float* dst = row_.data();
    for (int ox = oxBegin; ox < oxEnd; ++ox) {
        const int x0 = ox * g_.strideW - g_.padLeft;
        for (int ky = 0; ky < g_.kh; ++ky) {
            const int iy = oy * g_.strideH - g_.padTop + ky * g_.dilationH;
            for (int kx = 0; kx < g_.kw; ++kx, dst += c) {
                const int ix = x0 + kx * g_.dilationW;
                if (iy < 0 || iy >= g_.inH || ix < 0 || ix >= g_.inW) {
                    // Taps outside the image are written as zeros rather than skipped, so that the
                    // later taps still meet their own weights.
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
    // Happens when the image has no left or right edge columns to gather.
    if (oxBegin >= oxEnd)
        return;
    gather(image, oy, oxBegin, oxEnd);
    pointwise_.run(row_.data(), outRow + std::size_t(oxBegin) * out_, std::size_t(oxEnd - oxBegin));
}

void PatchConvolution::run(const float* in, float* out, std::size_t images) {
    const std::size_t c = std::size_t(g_.channels);
    const std::size_t inRow = std::size_t(g_.inW) * c;
    const std::size_t outRow = std::size_t(g_.outW) * out_;
    // A window in place is kh segments of kw * c floats. For a 3 x 3 kernel at stride 2, no
    // dilation, on 3 channels and inW 8: windows start 6 floats apart and have 3 segments of 9
    // floats, 24 floats apart.
    const PixelReduction inPlace{std::size_t(g_.strideW) * c, std::size_t(g_.kh),
                                 std::size_t(g_.dilationH) * inRow, std::size_t(g_.kw) * c};
    for (std::size_t n = 0; n < images; ++n) {
        const float* image = in + n * std::size_t(g_.inH) * inRow;
        for (int oy = 0; oy < g_.outH; ++oy) {
            float* o = out + (n * std::size_t(g_.outH) + std::size_t(oy)) * outRow;
            const int y0 = oy * g_.strideH - g_.padTop;
            // If any tap row lies above or below the image, the whole output row is gathered, as
            // in-place reading cannot supply zeros. The same goes when no column is inside.
            if (y0 < 0 || y0 + (g_.kh - 1) * g_.dilationH >= g_.inH || firstInside_ == endInside_) {
                runGathered(image, oy, 0, g_.outW, o);
                continue;
            }
            runGathered(image, oy, 0, firstInside_, o);
            // Not negative, since firstInside_ is the first column whose window starts inside the
            // image.
            const int x0 = firstInside_ * g_.strideW - g_.padLeft;
            pointwise_.run(image + std::size_t(y0) * inRow + std::size_t(x0) * c, inPlace,
                           o + std::size_t(firstInside_) * out_, std::size_t(endInside_ - firstInside_));
            runGathered(image, oy, endInside_, g_.outW, o);
        }
    }
}

DepthwiseConvolution::DepthwiseConvolution(const WindowGeometry& g, const float* filter, const float* bias, float lo,
                                           float hi)
    : g_(g), lo_(lo), hi_(hi),
      weights_(filter, filter + std::size_t(g.kh) * std::size_t(g.kw) * std::size_t(g.channels)),
      bias_(std::size_t(g.channels), 0.0f) {
    if (bias)
        std::copy(bias, bias + g.channels, bias_.begin());
    // Done for any dilation, unlike in PatchConvolution: each tap is addressed on its own here, so
    // gaps between taps do not matter.
    insideColumns(g, &firstInside_, &endInside_);
}

void DepthwiseConvolution::run(const float* in, float* out, std::size_t images, const float* residual) const {
#ifdef AW_POINTWISE_AVX2
    const std::size_t inImage = std::size_t(g_.inH) * std::size_t(g_.inW) * std::size_t(g_.channels);
    const std::size_t outRow = std::size_t(g_.outW) * std::size_t(g_.channels);
    // Widths 3 and 5 get loops with a fixed tap count; 0 stands for any other width, read from the
    // geometry at run time.
    const auto row = g_.kw == 3 ? depthwiseRow<3> : g_.kw == 5 ? depthwiseRow<5> : depthwiseRow<0>;
    for (std::size_t n = 0; n < images; ++n)
        for (int oy = 0; oy < g_.outH; ++oy) {
            // The same offset serves out and residual, so a residual must have the shape of the
            // output.
            const std::size_t at = (n * std::size_t(g_.outH) + std::size_t(oy)) * outRow;
            row(g_, in + n * inImage, oy, firstInside_, endInside_, weights_.data(), bias_.data(), out + at,
                residual ? residual + at : nullptr, lo_, hi_);
        }
#else
    (void)in, (void)out, (void)images, (void)residual;
#endif
}

void gatedSum(const float* x, const float* gate, const float* y, float* out, std::size_t pixels,
              std::size_t channels, float lo, float hi) {
#ifdef AW_POINTWISE_AVX2
    // No CPU check is made on this way, so the caller must know that AVX2 and FMA are there.
    gatedSumAvx2(x, gate, y, out, pixels, channels, lo, hi);
#else
    (void)x, (void)gate, (void)y, (void)out, (void)pixels, (void)channels, (void)lo, (void)hi;
#endif
}

} // namespace awseg
