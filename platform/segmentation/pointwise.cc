/*
 * Runs convolutions by bringing them into the form the kernels of a KernelTable take. A patch
 * convolution becomes a pointwise one whose input pixel is a whole window, and a transposed
 * convolution a pointwise one whose output pixel is a whole block; depthwise windows go row by row
 * to a kernel of their own. PointwiseDepthwise and PointwiseAverage chain two steps over short
 * stretches, so that intermediate results are read again soon after they are written. Constructors
 * pack or copy the weights. The non-const run methods write to scratch buffers, so one object must
 * not run twice at the same time.
 */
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
    // Example: inW 8, kw 3, strideW 2, padLeft 0 and outW 4 give a span of 3, a first column of 0
    // and an end of 5 / 2 + 1 = 3. Column 3 starts at pixel 6 and would read pixel 8, so it
    // belongs to the right edge.
    const int span = (g.kw - 1) * g.dilationW + 1;
    *first = std::min(g.outW, (g.padLeft + g.strideW - 1) / g.strideW);
    // A negative value means that no window fits. It needs its own case because division truncates
    // towards zero: -1 / 2 + 1 would wrongly give 1 column. The lower bound of *first keeps an
    // empty range from running backwards.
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
    // rows needs room for kh pointers. With padTop 1, stride 1 and no dilation, output row 0
    // starts at input row -1, so rows[0] is null and rows[1] is input row 0.
    for (int ky = 0; ky < g.kh; ++ky) {
        const int iy = oy * g.strideH - g.padTop + ky * g.dilationH;
        rows[ky] = iy < 0 || iy >= g.inH ? nullptr : row(iy);
    }
}

} // namespace

// Packs the weights, given as [output][input], into the order the chosen kernel reads. Both arrays
// are copied, so they may be freed afterwards, and a null bias counts as zeros. readsWindows rules
// out the paired layout, because the windowed run() uses pointwiseWindows, which has no paired
// counterpart here.
PointwiseConvolution::PointwiseConvolution(const KernelTable& k, std::size_t inChannels, std::size_t outChannels,
                                           const float* weights, const float* bias, float lo, float hi,
                                           bool hardSwish, bool readsWindows)
    : m_Kernels(k), m_In(inChannels), m_Out(outChannels), m_Lo(lo), m_Hi(hi), m_HardSwish(hardSwish),
      m_Paired(outChannels == kPairedOutputs && !readsWindows) {
    // Layout: one group of kPairedFloats biases, then one group of weights per input channel.
    // run() has to pick the kernel by the same m_Paired, or the numbers would be read in the wrong
    // order.
    if (m_Paired && k.pairsTransposed) {
        m_Packed.assign(kPairedFloats * (inChannels + 1), 0.0f);
        for (std::size_t n = 0; n < outChannels; ++n)
            for (std::size_t p = 0; p < kPairedPixels; ++p) {
                // Lanes go by output first, then by pixel, so one output's value is repeated in
                // neighbouring lanes. If kPairedPixels were 4, output 1 would fill lanes 4 to 7.
                const std::size_t lane = n * kPairedPixels + p;
                m_Packed[lane] = bias ? bias[n] : 0.0f;
                for (std::size_t i = 0; i < inChannels; ++i)
                    m_Packed[kPairedFloats * (i + 1) + lane] = weights[n * inChannels + i];
            }
        return;
    }
    const std::size_t width = k.panel;
    // Rounded up: 10 outputs in panels of 8 take 2 panels, and the 6 unused lanes of the second
    // stay zero from the assign below.
    const std::size_t panels = (outChannels + width - 1) / width;
    // Floats per panel: one group of width biases, followed by one group of width weights for each
    // input channel.
    const std::size_t stride = width * (inChannels + 1);
    m_Packed.assign(panels * stride, 0.0f);
    for (std::size_t n = 0; n < outChannels; ++n) {
        float* panel = m_Packed.data() + (n / width) * stride;
        // Paired outputs in every group of the panel.
        const std::size_t copies = m_Paired ? width / kPairedOutputs : 1;
        for (std::size_t copy = 0; copy < copies; ++copy) {
            // With a panel of 8 and kPairedOutputs of 2, output 1 goes to lanes 1, 3, 5 and 7, so
            // the panel serves several pixels at once. Without pairing there is one copy, in lane
            // n % width.
            const std::size_t lane = n % width + copy * kPairedOutputs;
            panel[lane] = bias ? bias[n] : 0.0f;
            for (std::size_t i = 0; i < inChannels; ++i)
                panel[width + i * width + lane] = weights[n * inChannels + i];
        }
    }
}

// With gated, the real input is clamp(in * gate + plus), which is never stored as a whole picture.
// It is made a run at a time in gated->rows, which must hold gatedPixels() * m_In floats and is
// overwritten by the next run.
void PointwiseConvolution::run(const float* in, float* out, std::size_t pixels, const float* residual,
                               const GatedInput* gated) const {
    if (!gated) {
        runUngated(in, out, pixels, residual);
        return;
    }
    const std::size_t run = gatedPixels();
    for (std::size_t p = 0; p < pixels; p += run) {
        const std::size_t n = std::min(run, pixels - p);
        m_Kernels.gatedSum(in + p * m_In, gated->gate, gated->plus + p * m_In, gated->rows, n, m_In, gated->lo, gated->hi);
        // plus has the shape of the input and advances by m_In per pixel; the residual has the
        // shape of the output and advances by m_Out.
        runUngated(gated->rows, out + p * m_Out, n, residual ? residual + p * m_Out : nullptr);
    }
}

void PointwiseConvolution::runUngated(const float* in, float* out, std::size_t pixels, const float* residual) const {
    // A pixel is described as a window of one row: m_In floats, with the next pixel m_In floats
    // further on. The distance between rows is unused with a single row, hence 0.
    const PixelReduction red{m_In, 1, 0, m_In};
    const auto kernel = m_Paired ? m_Kernels.pairedPointwise : m_Kernels.pointwise;
    if (!m_HardSwish) {
        kernel(in, red, m_Packed.data(), m_Out, out, residual, pixels, m_Lo, m_Hi);
        return;
    }
    // In runs of pixels whose outputs are still in L1 when the activation
    // reads them again.
    const std::size_t run = std::max<std::size_t>(1, 4096 / m_Out);
    // For 96 outputs a run is 4096 / 96 = 42 pixels, about 16 KB of floats. Above 4096 outputs the
    // quotient is 0, and the lower bound of 1 keeps this loop advancing.
    for (std::size_t p = 0; p < pixels; p += run) {
        const std::size_t n = std::min(run, pixels - p);
        kernel(in + p * m_In, red, m_Packed.data(), m_Out, out + p * m_Out, nullptr, n, m_Lo, m_Hi);
        m_Kernels.hardSwish(out + p * m_Out, out + p * m_Out, n * m_Out);
    }
}

// Each output pixel reads the window that red describes, whose rows together must hold m_In
// floats. The object must have been built with readsWindows. No hard-swish is applied here;
// PatchConvolution does that on the finished row.
void PointwiseConvolution::run(const float* in, const PixelReduction& red, float* out, std::size_t pixels) const {
    m_Kernels.pointwiseWindows(in, red, m_Packed.data(), m_Out, out, nullptr, pixels, m_Lo, m_Hi);
}

// Reorders the filter so that a single pointwise pass yields all kh * kw taps of an input pixel.
std::vector<float> TransposeConvolution::blockWeights(const TransposeGeometry& g, const float* filter) {
    // Pointwise channel (dy * kw + dx) * out + o takes filter[o][dy][dx].
    const std::size_t taps = std::size_t(g.kh) * std::size_t(g.kw), in = std::size_t(g.inChannels);
    // With a 2 x 2 kernel and 3 output channels, tap 2 (dy 1, dx 0) of output 1 becomes channel 2
    // * 3 + 1 = 7, taken from filter position 1 * 4 + 2 = 6.
    const std::size_t out = std::size_t(g.outChannels);
    std::vector<float> w(taps * out * in);
    for (std::size_t o = 0; o < out; ++o)
        for (std::size_t t = 0; t < taps; ++t)
            std::memcpy(&w[(t * out + o) * in], &filter[(o * taps + t) * in], in * sizeof(float));
    return w;
}

// Called from the constructor's initialiser list, and reads m_Geometry, m_Tiles and m_Bias. The
// class must therefore declare these three before m_Pointwise, as members are initialised in order
// of declaration.
std::vector<float> TransposeConvolution::blockBias() const {
    // Where blocks tile the output each tap carries the bias; where they
    // overlap the output starts at the bias instead.
    std::vector<float> b(std::size_t(m_Geometry.kh) * std::size_t(m_Geometry.kw) * std::size_t(m_Geometry.outChannels), 0.0f);
    if (m_Tiles)
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = m_Bias[i % std::size_t(m_Geometry.outChannels)];
    return b;
}

// m_Tiles holds when kernel and stride are equal and nothing is cropped or added, so each output
// pixel gets exactly one tap: a 2 x 2 kernel with stride 2 tiles, a 3 x 3 one overlaps. The
// temporary weight and bias vectors may die after this, since m_Pointwise packs its own copy.
// m_Row holds the blocks of one input row.
TransposeConvolution::TransposeConvolution(const KernelTable& k, const TransposeGeometry& g, const float* filter,
                                           const float* bias, bool sigmoid)
    : m_Kernels(k), m_Geometry(g),
      m_Tiles(g.kh == g.strideH && g.kw == g.strideW && g.cropTop == 0 && g.cropLeft == 0 && g.outH == g.inH * g.kh &&
             g.outW == g.inW * g.kw),
      m_Sigmoid(sigmoid),
      m_Bias(bias ? std::vector<float>(bias, bias + g.outChannels) : std::vector<float>(std::size_t(g.outChannels))),
      m_Pointwise(k, std::size_t(g.inChannels), std::size_t(g.kh) * std::size_t(g.kw) * std::size_t(g.outChannels),
                 blockWeights(g, filter).data(), blockBias().data(), -kInf, kInf),
      m_Row(std::size_t(g.inW) * std::size_t(g.kh) * std::size_t(g.kw) * std::size_t(g.outChannels)) {}

// Used when blocks tile. m_Row keeps each pixel's block together, but the picture wants the first
// row of all blocks, then the second, and so on. y is an input row and fills kh output rows.
void TransposeConvolution::copyBlocks(float* out, std::size_t y) const {
    const std::size_t block = std::size_t(m_Geometry.kw) * std::size_t(m_Geometry.outChannels); // one block row of one pixel
    const std::size_t width = std::size_t(m_Geometry.inW), outRow = width * block;
    // The test counts floats, so it also takes a kernel 1 wide with two channels; the copying is
    // the same.
    if (block == 2 && m_Geometry.kh == 2) {
        // The served models' 2 x 2 blocks of one channel: each pixel's 4
        // floats are its top pair, then its bottom one.
        float* top = out + y * 2 * outRow;
        float* bottom = top + outRow;
        const float* r = m_Row.data();
        std::size_t x = 0;
#if defined(__SSE2__)
        // Two floats travel as one double, without arithmetic, so their bits do not change. a
        // holds the top and bottom pair of one pixel, b those of the next: the low halves together
        // make 4 floats of the top row, the high halves 4 of the bottom row.
        for (; x + 2 <= width; x += 2, r += 8) {
            const __m128d a = _mm_castps_pd(_mm_loadu_ps(r)), b = _mm_castps_pd(_mm_loadu_ps(r + 4));
            _mm_storeu_ps(top + 2 * x, _mm_castpd_ps(_mm_unpacklo_pd(a, b)));
            _mm_storeu_ps(bottom + 2 * x, _mm_castpd_ps(_mm_unpackhi_pd(a, b)));
        }
#endif
        // Takes the last pixel of an odd width, or all of them without SSE2.
        for (; x < width; ++x, r += 4) {
            std::memcpy(top + 2 * x, r, 2 * sizeof(float));
            std::memcpy(bottom + 2 * x, r + 2, 2 * sizeof(float));
        }
        return;
    }
    for (int dy = 0; dy < m_Geometry.kh; ++dy) {
        float* o = out + (y * std::size_t(m_Geometry.kh) + std::size_t(dy)) * outRow;
        // Row dy of the first pixel's block; the same row of the next pixel lies kh * block floats
        // further on.
        const float* r = m_Row.data() + std::size_t(dy) * block;
        // Blocks are a few floats (2 in the served models): copies of a
        // size known here, a memcpy call per block costs more than the copy.
        const std::size_t step = std::size_t(m_Geometry.kh) * block;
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

// Used when blocks overlap or are cropped. It adds to what is there, so runRows must have set the
// picture to the bias first. Output rows or columns that no tap reaches simply keep the bias.
void TransposeConvolution::sumBlocks(float* image, std::size_t y) const {
    const std::size_t oc = std::size_t(m_Geometry.outChannels);
    for (int x = 0; x < m_Geometry.inW; ++x)
        for (int dy = 0; dy < m_Geometry.kh; ++dy) {
            // Kernel 4 and stride 2 with SAME on 4 rows crop 1 row on each side: tap row 0 of
            // input row 0 lands on -1, and tap row 3 of input row 3 on 8, just past the 8 output
            // rows. Both are dropped.
            const int oy = int(y) * m_Geometry.strideH + dy - m_Geometry.cropTop;
            if (oy < 0 || oy >= m_Geometry.outH)
                continue;
            for (int dx = 0; dx < m_Geometry.kw; ++dx) {
                const int ox = x * m_Geometry.strideW + dx - m_Geometry.cropLeft;
                if (ox < 0 || ox >= m_Geometry.outW)
                    continue;
                // The same tap and channel order as in blockWeights; the two must change together.
                const float* r = m_Row.data() + ((std::size_t(x) * m_Geometry.kh + dy) * m_Geometry.kw + dx) * oc;
                float* o = image + (std::size_t(oy) * std::size_t(m_Geometry.outW) + std::size_t(ox)) * oc;
                for (std::size_t c = 0; c < oc; ++c)
                    o[c] += r[c];
            }
        }
}

void TransposeConvolution::run(const float* in, float* out, std::size_t images) {
    const std::size_t inImage = std::size_t(m_Geometry.inH) * std::size_t(m_Geometry.inW) * std::size_t(m_Geometry.inChannels);
    for (std::size_t n = 0; n < images; ++n)
        runRows(in + n * inImage, out, n, 0, m_Geometry.inH);
}

// rows points at input row begin, while out is the start of the whole output with all its images.
// When blocks overlap, the ranges of an image must cover it once, starting with the one at row 0
// and finishing with the one that ends at inH, because the first sets the bias and the last
// applies the logistic function.
void TransposeConvolution::runRows(const float* rows, float* out, std::size_t image, int begin, int end) {
    const std::size_t inRow = std::size_t(m_Geometry.inW) * std::size_t(m_Geometry.inChannels);
    const std::size_t oc = std::size_t(m_Geometry.outChannels);
    const std::size_t outImage = std::size_t(m_Geometry.outH) * std::size_t(m_Geometry.outW) * oc;
    float* picture = out + image * outImage;
    // Done once per image, before its first row. Repeating it for a later range would erase sums
    // already made.
    if (!m_Tiles && begin == 0)
        for (std::size_t p = 0; p < outImage; p += oc)
            std::copy(m_Bias.begin(), m_Bias.end(), picture + p);
    for (int y = begin; y < end; ++y) {
        m_Pointwise.run(rows + std::size_t(y - begin) * inRow, m_Row.data(), std::size_t(m_Geometry.inW));
        if (!m_Tiles) {
            sumBlocks(picture, std::size_t(y));
            continue;
        }
        // Blocks that tile the output are final: through the logistic
        // function while they are in L1.
        if (m_Sigmoid)
            m_Kernels.sigmoid(m_Row.data(), m_Row.data(), m_Row.size());
        copyBlocks(picture, std::size_t(y));
    }
    // Has to wait for the last input row: a later row can still add to output pixels an earlier
    // one wrote, and the logistic function of a sum is not the sum of the logistic values.
    if (m_Sigmoid && !m_Tiles && end == m_Geometry.inH)
        m_Kernels.sigmoid(picture, picture, outImage);
}

// Each window is treated as one pixel of m_Patch inputs. m_Row has room for the windows of a full
// output row, enough when none can be read in place. m_Pointwise is built without hard-swish
// because run() applies it to whole rows.
PatchConvolution::PatchConvolution(const KernelTable& k, const WindowGeometry& g, std::size_t outChannels,
                                   const float* filter, const float* bias, float lo, float hi, bool hardSwish)
    : m_Kernels(k), m_Geometry(g), m_Out(outChannels), m_Patch(std::size_t(g.kh) * std::size_t(g.kw) * std::size_t(g.channels)),
      m_HardSwish(hardSwish),
      // [out][kh][kw][in] is already [out][patch] in the order windows are read.
      m_Pointwise(k, m_Patch, outChannels, filter, bias, lo, hi, false, true), m_Row(std::size_t(g.outW) * m_Patch) {
    // Columns whose windows lie inside the image width are read in place;
    // windows of adjacent taps are one run of kw * channels floats.
    if (g.dilationW == 1)
        insideColumns(g, &m_FirstInside, &m_EndInside);
}

// Lays the windows of output columns [oxBegin, oxEnd) one after another from the start of m_Row,
// each in the filter's order of row, column, channel.
void PatchConvolution::gather(const float* image, int oy, int oxBegin, int oxEnd) {
    const std::size_t c = std::size_t(m_Geometry.channels);
    float* dst = m_Row.data();
    for (int ox = oxBegin; ox < oxEnd; ++ox) {
        const int x0 = ox * m_Geometry.strideW - m_Geometry.padLeft;
        for (int ky = 0; ky < m_Geometry.kh; ++ky) {
            const int iy = oy * m_Geometry.strideH - m_Geometry.padTop + ky * m_Geometry.dilationH;
            for (int kx = 0; kx < m_Geometry.kw; ++kx, dst += c) {
                const int ix = x0 + kx * m_Geometry.dilationW;
                if (iy < 0 || iy >= m_Geometry.inH || ix < 0 || ix >= m_Geometry.inW) {
                    // The zeros have to be written, as m_Row still holds earlier windows. dst
                    // moves on in the loop header, so a padded tap takes up its place like a real
                    // one.
                    std::fill(dst, dst + c, 0.0f);
                    continue;
                }
                const float* src = image + (std::size_t(iy) * std::size_t(m_Geometry.inW) + std::size_t(ix)) * c;
                std::copy(src, src + c, dst);
            }
        }
    }
}

// outRow is the start of the full output row and oxBegin is added here, whereas the gathered
// windows start at the front of m_Row. An empty range does nothing, so run() can pass edges that
// have no columns.
void PatchConvolution::runGathered(const float* image, int oy, int oxBegin, int oxEnd, float* outRow) {
    if (oxBegin >= oxEnd)
        return;
    gather(image, oy, oxBegin, oxEnd);
    m_Pointwise.run(m_Row.data(), outRow + std::size_t(oxBegin) * m_Out, std::size_t(oxEnd - oxBegin));
}

void PatchConvolution::run(const float* in, float* out, std::size_t images) {
    const std::size_t c = std::size_t(m_Geometry.channels);
    const std::size_t inRow = std::size_t(m_Geometry.inW) * c;
    const std::size_t outRow = std::size_t(m_Geometry.outW) * m_Out;
    // From window to window strideW * c floats; each window has kh rows, dilationH * inRow apart,
    // of kw * c floats. For 4 x 4 patches with stride 4 on 3 channels that is a step of 12 and 4
    // rows of 12 floats.
    const PixelReduction inPlace{std::size_t(m_Geometry.strideW) * c, std::size_t(m_Geometry.kh),
                                 std::size_t(m_Geometry.dilationH) * inRow, std::size_t(m_Geometry.kw) * c};
    for (std::size_t n = 0; n < images; ++n) {
        const float* image = in + n * std::size_t(m_Geometry.inH) * inRow;
        for (int oy = 0; oy < m_Geometry.outH; ++oy) {
            float* o = out + (n * std::size_t(m_Geometry.outH) + std::size_t(oy)) * outRow;
            const int y0 = oy * m_Geometry.strideH - m_Geometry.padTop;
            // A window reaching above or below the picture needs zeros, so the whole output row is
            // gathered. Equal bounds mean that no column can be read in place.
            if (y0 < 0 || y0 + (m_Geometry.kh - 1) * m_Geometry.dilationH >= m_Geometry.inH || m_FirstInside == m_EndInside) {
                runGathered(image, oy, 0, m_Geometry.outW, o);
            } else {
                runGathered(image, oy, 0, m_FirstInside, o);
                // Not negative, because m_FirstInside is padLeft / strideW rounded up.
                const int x0 = m_FirstInside * m_Geometry.strideW - m_Geometry.padLeft;
                m_Pointwise.run(image + std::size_t(y0) * inRow + std::size_t(x0) * c, inPlace,
                               o + std::size_t(m_FirstInside) * m_Out, std::size_t(m_EndInside - m_FirstInside));
                runGathered(image, oy, m_EndInside, m_Geometry.outW, o);
            }
            if (m_HardSwish)
                m_Kernels.hardSwish(o, o, outRow);
        }
    }
}

DepthwiseConvolution::DepthwiseConvolution(const KernelTable& k, const WindowGeometry& g, int multiplier,
                                           const float* filter, const float* bias, float lo, float hi,
                                           bool hardSwish)
    : m_Kernels(k), m_Geometry(g), m_Multiplier(multiplier), m_Lo(lo), m_Hi(hi), m_HardSwish(hardSwish),
      m_Weights(filter, filter + std::size_t(g.kh) * std::size_t(g.kw) * std::size_t(g.channels * multiplier)),
      m_Bias(std::size_t(g.channels * multiplier), 0.0f) {
    if (bias)
        std::copy(bias, bias + g.channels * multiplier, m_Bias.begin());
    // These bounds go to depthwiseRow with each row, to tell the columns that need no padding from
    // the edges.
    insideColumns(g, &m_FirstInside, &m_EndInside);
}

// The general path, one output value at a time, for a multiplier other than 1 or a window taller
// than kMaxWindowRows. Taps in the padding are skipped, which equals adding zeros.
void DepthwiseConvolution::runPlain(const float* image, float* out, const float* residual) const {
    const int oc = m_Geometry.channels * m_Multiplier;
    for (int oy = 0; oy < m_Geometry.outH; ++oy)
        for (int ox = 0; ox < m_Geometry.outW; ++ox)
            for (int c = 0; c < oc; ++c) {
                float sum = m_Bias[std::size_t(c)];
                for (int ky = 0; ky < m_Geometry.kh; ++ky) {
                    const int iy = oy * m_Geometry.strideH - m_Geometry.padTop + ky * m_Geometry.dilationH;
                    if (iy < 0 || iy >= m_Geometry.inH)
                        continue;
                    for (int kx = 0; kx < m_Geometry.kw; ++kx) {
                        const int ix = ox * m_Geometry.strideW - m_Geometry.padLeft + kx * m_Geometry.dilationW;
                        if (ix < 0 || ix >= m_Geometry.inW)
                            continue;
                        // With a multiplier of 2, output channels 0 and 1 both read input channel
                        // 0, and 2 and 3 read channel 1.
                        sum += image[(std::size_t(iy) * std::size_t(m_Geometry.inW) + std::size_t(ix)) * m_Geometry.channels +
                                     c / m_Multiplier] *
                               m_Weights[(std::size_t(ky) * m_Geometry.kw + kx) * oc + c];
                    }
                }
                const std::size_t at = (std::size_t(oy) * std::size_t(m_Geometry.outW) + std::size_t(ox)) * oc + c;
                // The residual is added after the clamp, so the stored value may lie outside
                // [m_Lo, m_Hi].
                out[at] = std::min(m_Hi, std::max(m_Lo, sum)) + (residual ? residual[at] : 0.0f);
            }
}

void DepthwiseConvolution::run(const float* in, float* out, std::size_t images, const float* residual) const {
    const std::size_t inImage = std::size_t(m_Geometry.inH) * std::size_t(m_Geometry.inW) * std::size_t(m_Geometry.channels);
    const std::size_t outRow = std::size_t(m_Geometry.outW) * std::size_t(m_Geometry.channels * m_Multiplier);
    const std::size_t outImage = outRow * std::size_t(m_Geometry.outH);
    // The row kernel is used for one output per channel and for windows whose row pointers fit the
    // fixed array below.
    const bool plain = m_Multiplier != 1 || m_Geometry.kh > kMaxWindowRows;
    for (std::size_t n = 0; n < images; ++n) {
        if (plain) {
            runPlain(in + n * inImage, out + n * outImage, residual ? residual + n * outImage : nullptr);
            if (m_HardSwish)
                m_Kernels.hardSwish(out + n * outImage, out + n * outImage, outImage);
            continue;
        }
        const float* image = in + n * inImage;
        const std::size_t inRow = std::size_t(m_Geometry.inW) * std::size_t(m_Geometry.channels);
        for (int oy = 0; oy < m_Geometry.outH; ++oy) {
            const float* rows[kMaxWindowRows];
            windowRows(m_Geometry, oy, [&](int iy) { return image + std::size_t(iy) * inRow; }, rows);
            const std::size_t at = n * outImage + std::size_t(oy) * outRow;
            runRow(rows, out + at, residual ? residual + at : nullptr);
        }
    }
}

// Computes one output row from kh row pointers, null for padding. The rows need not be adjacent in
// memory, which lets PointwiseDepthwise pass slots of its ring. Requires a multiplier of 1: the
// hard-swish length below counts the input channels only.
void DepthwiseConvolution::runRow(const float* const* rows, float* out, const float* residual) const {
    m_Kernels.depthwiseRow(m_Geometry, rows, m_FirstInside, m_EndInside, m_Weights.data(), m_Bias.data(), out, residual, m_Lo, m_Hi);
    if (m_HardSwish)
        m_Kernels.hardSwish(out, out, std::size_t(m_Geometry.outW) * std::size_t(m_Geometry.channels));
}

PointwiseDepthwise::PointwiseDepthwise(std::shared_ptr<const PointwiseConvolution> pointwise,
                                       std::shared_ptr<const DepthwiseConvolution> depthwise, bool skip,
                                       std::shared_ptr<AlignedFloats> ring)
    : m_Pointwise(std::move(pointwise)), m_Depthwise(std::move(depthwise)), m_Skip(skip), m_Ring(std::move(ring)) {
    const WindowGeometry& g = m_Depthwise->geometry();
    // Rows from the first to the last tap, gaps included: kh 3 with dilation 2 spans 5.
    m_WindowRows = (g.kh - 1) * g.dilationH + 1;
    m_RowFloats = std::size_t(g.inW) * std::size_t(g.channels);
    // Room for more rows than a window spans lets the pointwise kernel make
    // several rows a call: a narrow row is few tiles, one of them short.
    // 64 KB is more than a 48 KB L1 holds, but rings of 32 or 48 KB
    // measured no faster.
    constexpr std::size_t kRingFloats = 16384;
    // Rows of 14 pixels by 96 channels are 1344 floats, so 12 fit. Rows of 112 by 96 leave room
    // for only 1, and the window's height decides. The next line restores that height when the
    // window is taller than the picture.
    m_RingRows = std::min(std::size_t(g.inH), std::max(std::size_t(m_WindowRows), kRingFloats / m_RowFloats));
    m_RingRows = std::max(m_RingRows, std::size_t(m_WindowRows));
    // The ring may be shared with other objects, so it only grows. Nothing in it has to last
    // between runs.
    if (m_Ring->size() < m_RingRows * m_RowFloats)
        m_Ring->resize(m_RingRows * m_RowFloats);
}

void PointwiseDepthwise::run(const float* in, float* out, std::size_t images, const float* residual,
                             const GatedInput* gated, const RowBand* band) {
    const WindowGeometry& g = m_Depthwise->geometry();
    const std::size_t inRow = std::size_t(g.inW) * m_Pointwise->inputs();
    const std::size_t outRow = std::size_t(g.outW) * std::size_t(g.channels);
    // Fetched anew in each run, since another object sharing the ring may have resized it and
    // moved its storage.
    float* const ring = m_Ring->data();
    const auto ringRow = [&](int iy) { return ring + std::size_t(iy) % m_RingRows * m_RowFloats; };
    for (std::size_t n = 0; n < images; ++n) {
        int next = 0; // first pointwise row not computed yet
        for (int oy = 0; oy < g.outH; ++oy) {
            const int top = oy * g.strideH - g.padTop;
            // The window's rows are at most m_RingRows consecutive ones, each
            // in a slot of its own. Rows are made ahead as far as the ring
            // holds them without overwriting this window's, in runs that
            // do not wrap around its end.
            const int last = std::min(g.inH - 1, top + m_WindowRows - 1);
            // Rows above the window are not needed any more. With a stride larger than the window,
            // some rows are thus never computed.
            next = std::max(next, top);
            while (next <= last) {
                const int rows = int(m_RingRows);
                // Stops at the last input row, at the last row that leaves the window's top
                // intact, or at the ring's end. With 8 slots, top 6 and next 8, rows 8 to 13 go to
                // slots 0 to 5, while rows 6 and 7 stay in slots 6 and 7.
                const int end = std::min({g.inH - 1, top + rows - 1, next + (rows - next % rows) - 1});
                const std::size_t from = (n * std::size_t(g.inH) + std::size_t(next)) * inRow;
                GatedInput these{};
                if (gated) {
                    these = *gated;
                    // plus covers all the images, so it moves to the first row of this call, just
                    // like in. The gate and the scratch rows stay the same.
                    these.plus += from;
                }
                m_Pointwise->run(in + from, ringRow(next), std::size_t(end - next + 1) * std::size_t(g.inW), nullptr,
                                gated ? &these : nullptr);
                next = end + 1;
            }
            const float* rows[kMaxWindowRows];
            windowRows(g, oy, ringRow, rows);
            const std::size_t at = (n * std::size_t(g.outH) + std::size_t(oy)) * outRow;
            // With a band, out holds only band->rows rows that are used over and over; otherwise
            // it holds the whole output.
            float* const o = band ? out + std::size_t(oy % band->rows) * outRow : out + at;
            // With m_Skip the residual is the pointwise output itself, read from the ring, and the
            // residual argument is ignored. Row oy must still be in its slot, which holds when the
            // window contains it, as with stride 1 and SAME padding.
            m_Depthwise->runRow(rows, o, m_Skip ? ringRow(oy) : residual ? residual + at : nullptr);
            // The band is handed over when full or at the end of the image, before the next row
            // overwrites it. With 4 rows a band and 10 output rows, take gets 0 to 4, 4 to 8 and 8
            // to 10.
            if (band && ((oy + 1) % band->rows == 0 || oy + 1 == g.outH))
                band->take(n, oy - oy % band->rows, oy + 1);
        }
    }
}

// For 96 outputs, 4096 / 96 is 42, cut to 40 pixels a run; with very many outputs the lower bound
// of 4 applies. m_RunPixels and m_Sums are computed from m_Pointwise, which must be declared
// before them.
PointwiseAverage::PointwiseAverage(const KernelTable& k, std::shared_ptr<const PointwiseConvolution> pointwise,
                                   std::size_t pixels, float lo, float hi)
    : m_Kernels(k), m_Pointwise(std::move(pointwise)), m_Pixels(pixels),
      // About 16 KB of output a run, whole multiples of the 4 sums per
      // channel the average keeps.
      m_RunPixels(std::max<std::size_t>(4, 4096 / m_Pointwise->outputs() / 4 * 4)), m_Lo(lo), m_Hi(hi),
      m_Sums(4 * m_Pointwise->outputs()) {}

// Writes the pointwise result to out and, in the same pass, gathers the sums of out and other for
// the average, so the picture is not read a second time from memory. out itself does not get other
// added.
void PointwiseAverage::run(const float* in, const float* other, float* out, float* mean, std::size_t images) {
    const std::size_t cin = m_Pointwise->inputs(), c = m_Pointwise->outputs();
    for (std::size_t n = 0; n < images; ++n) {
        // The sums carry over from run to run within an image and must start from zero for the
        // next one.
        std::fill(m_Sums.begin(), m_Sums.end(), 0.0f);
        for (std::size_t p = 0; p < m_Pixels; p += m_RunPixels) {
            const std::size_t count = std::min(m_RunPixels, m_Pixels - p), at = n * m_Pixels + p;
            m_Pointwise->run(in + at * cin, out + at * c, count);
            m_Kernels.averageSums(out + at * c, other + at * c, count, c, m_Sums.data());
        }
        m_Kernels.averageOfSums(m_Sums.data(), m_Pixels, c, mean + n * c, m_Lo, m_Hi);
    }
}

// Whole rows that fit in a run: with 40 pixels a run and a width of 16 that is 2. A row wider than
// a run still makes a band of 1.
std::size_t PointwiseAverage::bandRows(const ResizeBilinear& resize) const {
    return std::max<std::size_t>(1, m_RunPixels / resize.outWidth());
}

// The size the caller has to give the rows buffer of the resizing run() below.
std::size_t PointwiseAverage::bandFloats(const ResizeBilinear& resize) const {
    return bandRows(resize) * resize.outWidth() * resize.channels();
}

// Like the run above, but the input is resized a band at a time into rows, so the full resized
// picture never exists. The resize must produce as many channels as the pointwise step takes, and
// its output rows times width must equal m_Pixels, which the offsets and the final average rely
// on.
void PointwiseAverage::run(const float* in, const ResizeBilinear& resize, float* rows, const float* other, float* out,
                           float* mean, std::size_t images) {
    const std::size_t c = m_Pointwise->outputs(), width = resize.outWidth(), height = resize.outRows();
    const std::size_t band = bandRows(resize);
    for (std::size_t n = 0; n < images; ++n) {
        std::fill(m_Sums.begin(), m_Sums.end(), 0.0f);
        for (std::size_t y = 0; y < height; y += band) {
            const std::size_t end = std::min(height, y + band), count = (end - y) * width;
            const std::size_t at = n * m_Pixels + y * width;
            // runRows takes all the images and the image number, and fills rows from its start.
            // The pointwise step has to use the band before the next one replaces it.
            resize.runRows(in, rows, n, y, end);
            m_Pointwise->run(rows, out + at * c, count);
            m_Kernels.averageSums(out + at * c, other + at * c, count, c, m_Sums.data());
        }
        m_Kernels.averageOfSums(m_Sums.data(), m_Pixels, c, mean + n * c, m_Lo, m_Hi);
    }
}

} // namespace awseg
