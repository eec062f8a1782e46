/*
 * Runs elementwise, broadcasting, averaging and bilinear-resize layers over float buffers that the
 * caller owns. The broadcast and resize constructors do the shape arithmetic once, leaving strides
 * or tables of source positions and weights, so their run methods only step pointers and call
 * kernels from the KernelTable. Average pooling instead does its arithmetic in its own loops.
 * Pooling and resizing take images back to back with channels innermost. Buffer sizes are not
 * checked here, so they must match the shapes a layer was built with.
 */
#include "layers.h"

#include <algorithm>

namespace awseg {

// Treats the tensor as one flat run of m_Count floats, so its shape plays no part; m_Lo and m_Hi
// matter to Clamp alone.
void Unary::run(const float* in, float* out) const {
    switch (m_Kind) {
    case Kind::Clamp: m_Kernels.clamp(in, out, m_Count, m_Lo, m_Hi); break;
    case Kind::HardSwish: m_Kernels.hardSwish(in, out, m_Count); break;
    case Kind::Sigmoid: m_Kernels.sigmoid(in, out, m_Count); break;
    }
}

BroadcastBinary::BroadcastBinary(const KernelTable& k, Op op, const std::vector<std::int32_t>& a,
                                 const std::vector<std::int32_t>& b, float lo, float hi)
    : m_Kernels(k), m_Op(op), m_Lo(lo), m_Hi(hi) {
    // Both shapes padded to 4-D at the front; the graph checked that they
    // broadcast.
    std::size_t da[4], db[4], d[4];
    for (int i = 0; i < 4; ++i) {
        // A negative index is a leading dimension the shape lacks, read as extent 1: shape {16}
        // becomes 1, 1, 1, 16.
        const int ia = i - (4 - int(a.size())), ib = i - (4 - int(b.size()));
        da[i] = ia < 0 ? 1 : std::size_t(a[std::size_t(ia)]);
        db[i] = ib < 0 ? 1 : std::size_t(b[std::size_t(ib)]);
        d[i] = std::max(da[i], db[i]);
    }
    std::size_t sa[4], sb[4], ra = 1, rb = 1;
    for (int i = 3; i >= 0; --i) {
        // Stride 0 makes an operand of extent 1 reread the same element while the other one
        // advances. The running products use each operand's own extents, since each is stored
        // densely at its own size.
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
        // The outer stride must equal the inner stride times the inner extent, for both operands.
        // With a = {1,8,8,16} and b = {16}, the two 8s merge into 64 (a: 128 == 16 * 8, b: 0 == 0
        // * 8), but 16 stays apart because b has 0 against 1 * 16. The result is 64 by 16, with
        // strides 16, 1 for a and 0, 1 for b.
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
    // Merged dimensions go to the inner end, so the kernel, which covers the last two, gets as
    // much work per call as possible.
    for (std::size_t i = 0; i < 4; ++i) {
        const bool padding = i < 4 - n;
        m_Dims[i] = padding ? 1 : md[i - (4 - n)];
        m_StrideA[i] = padding ? 0 : ma[i - (4 - n)];
        m_StrideB[i] = padding ? 0 : mb[i - (4 - n)];
    }
}

// The output is dense in the merged dimensions, so each kernel call fills the next plane.
void BroadcastBinary::run(const float* a, const float* b, float* out) const {
    const auto kernel = m_Op == Op::Add ? m_Kernels.add : m_Kernels.mul;
    const std::size_t plane = m_Dims[2] * m_Dims[3];
    for (std::size_t i = 0; i < m_Dims[0]; ++i)
        for (std::size_t j = 0; j < m_Dims[1]; ++j)
            kernel(a + i * m_StrideA[0] + j * m_StrideA[1], m_StrideA[2], m_StrideA[3],
                   b + i * m_StrideB[0] + j * m_StrideB[1], m_StrideB[2], m_StrideB[3],
                   out + (i * m_Dims[1] + j) * plane, m_Dims[2], m_Dims[3], m_Lo, m_Hi);
}

// A null plus is passed on as null for every image, never offset.
void GlobalAverage::run(const float* in, float* out, std::size_t images, const float* plus) const {
    const std::size_t image = m_Pixels * m_Channels;
    for (std::size_t n = 0; n < images; ++n)
        m_Kernels.globalAverage(in + n * image, plus ? plus + n * image : nullptr, m_Pixels, m_Channels, out + n * m_Channels,
                         m_Lo, m_Hi);
}

void AveragePool::run(const float* in, float* out, std::size_t images) const {
    const std::size_t c = std::size_t(m_Geometry.channels);
    for (std::size_t n = 0; n < images; ++n) {
        const float* image = in + n * std::size_t(m_Geometry.inH) * std::size_t(m_Geometry.inW) * c;
        for (int oy = 0; oy < m_Geometry.outH; ++oy) {
            // The window is cut to the image: with kernel 3, stride 2 and top padding 1, output
            // row 0 covers input rows 0 and 1 only.
            const int y0 = std::max(0, oy * m_Geometry.strideH - m_Geometry.padTop);
            const int y1 = std::min(m_Geometry.inH, oy * m_Geometry.strideH - m_Geometry.padTop + m_Geometry.kh);
            // out moves on by one pixel here and is never reset, so rows and images follow each
            // other without gaps.
            for (int ox = 0; ox < m_Geometry.outW; ++ox, out += c) {
                const int x0 = std::max(0, ox * m_Geometry.strideW - m_Geometry.padLeft);
                const int x1 = std::min(m_Geometry.inW, ox * m_Geometry.strideW - m_Geometry.padLeft + m_Geometry.kw);
                std::fill(out, out + c, 0.0f);
                for (int y = y0; y < y1; ++y)
                    for (int x = x0; x < x1; ++x) {
                        const float* p = image + (std::size_t(y) * std::size_t(m_Geometry.inW) + std::size_t(x)) * c;
                        for (std::size_t k = 0; k < c; ++k)
                            out[k] += p[k];
                    }
                // Padding does not count in the divisor: a 3x3 window cut to 2x2 at a corner
                // divides by 4.
                const float scale = 1.0f / float((y1 - y0) * (x1 - x0));
                for (std::size_t k = 0; k < c; ++k)
                    out[k] = std::min(m_Hi, std::max(m_Lo, out[k] * scale));
            }
        }
    }
}

namespace {

// Source coordinate of output pixel o along an axis, TensorFlow's way.
float sourceOf(int o, int in, int out, ResizeBilinear::Mode mode) {
    // The last output pixel lands on the last input pixel: 4 to 7 maps 6 to 3. A single output
    // pixel takes 0, avoiding a division by zero.
    if (mode == ResizeBilinear::Mode::AlignCorners)
        return out > 1 ? float(o) * float(in - 1) / float(out - 1) : 0.0f;
    const float scale = float(in) / float(out);
    if (mode == ResizeBilinear::Mode::Legacy)
        return float(o) * scale;
    // From 4 to 8, pixels 0, 1 and 2 map to -0.25, 0.25 and 0.75. Raising the first to 0 also lets
    // the callers' int() act as floor.
    return std::max(0.0f, (float(o) + 0.5f) * scale - 0.5f);
}

} // namespace

ResizeBilinear::ResizeBilinear(const KernelTable& k, int inH, int inW, int channels, int outH, int outW, Mode mode)
    : m_Kernels(k), m_InH(std::size_t(inH)), m_InW(std::size_t(inW)), m_Channels(std::size_t(channels)),
      m_OutW(std::size_t(outW)) {
    for (int x = 0; x < outW; ++x) {
        const float s = sourceOf(x, inW, outW, mode);
        // Both taps stay inside the row; at the right edge they coincide.
        const int x0 = std::min(int(s), inW - 1), x1 = std::min(x0 + 1, inW - 1);
        m_Taps.push_back({std::size_t(x0) * m_Channels, std::size_t(x1) * m_Channels, s - float(x0)});
    }
    // Twice the width, without align_corners: every output column pair
    // takes the same weights (half-pixel centres 0.25 towards each side's
    // neighbour; the legacy convention its own column, then halfway to
    // the right one).
    if (outW == 2 * inW && mode != Mode::AlignCorners) {
        m_DoubleWidth = true;
        m_Left = mode == Mode::HalfPixel ? 0.25f : 0.0f;
        m_Right = mode == Mode::HalfPixel ? 0.25f : 0.5f;
    }
    for (int y = 0; y < outH; ++y) {
        const float s = sourceOf(y, inH, outH, mode);
        const int y0 = std::min(int(s), inH - 1), y1 = std::min(y0 + 1, inH - 1);
        // Rows are kept as plain indices, while the column taps are already multiplied by the
        // channel count; runRows scales the rows.
        m_Rows.push_back({std::size_t(y0), std::size_t(y1), s - float(y0)});
    }
}

void ResizeBilinear::run(const float* in, float* out, std::size_t images) const {
    const std::size_t outImage = m_Rows.size() * m_OutW * m_Channels;
    for (std::size_t n = 0; n < images; ++n)
        runRows(in, out + n * outImage, n, 0, m_Rows.size());
}

// in is the start of the whole batch, but out is where row begin goes, so a caller can produce a
// few rows into a small buffer.
void ResizeBilinear::runRows(const float* in, float* out, std::size_t image, std::size_t begin,
                             std::size_t end) const {
    const std::size_t inRow = m_InW * m_Channels, outRow = m_OutW * m_Channels;
    const float* picture = in + image * m_InH * inRow;
    for (std::size_t y = begin; y < end; ++y, out += outRow) {
        const Row& r = m_Rows[y];
        // Only the horizontal weights are special here; the vertical blend still comes from the
        // row table, so any output height works. This kernel takes the input width, the general
        // one the output width.
        if (m_DoubleWidth)
            m_Kernels.resizeRowDouble(picture + r.y0 * inRow, picture + r.y1 * inRow, r.fy, m_InW, m_Channels, m_Left, m_Right,
                               out);
        else
            m_Kernels.resizeRow(picture + r.y0 * inRow, picture + r.y1 * inRow, r.fy, m_Taps.data(), m_OutW, m_Channels, out);
    }
}

} // namespace awseg
