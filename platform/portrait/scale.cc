// Plane scaling and blending: validate, handle the trivial case, pick the
// rows once, loop rows. Exact halvings and doublings (the engine's hot
// steps between frame and chroma size) run on the SIMD rows of
// pixel_rows.h; other ratios on portable loops that work in column strips
// of bounded size, so no call allocates.
#include "scale.h"

#include "kernels.h"
#include "pixel_rows.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace awpe {
namespace {

// Scratch values per strip of columns, and destination columns per strip,
// both on the stack.
constexpr int kStripValues = 2048;
constexpr int kStripPixels = 512;

// floor((a + i * b) / d) for i = 0, 1, 2, ... without a division per step
// (64-bit divisions are library calls on 32-bit x86).
class FloorSteps {
public:
    FloorSteps(int64_t a, int64_t b, int64_t d) : m_Value(a / d), m_Rem(a % d), m_Q(b / d), m_R(b % d), m_D(d) {}
    int64_t value() const { return m_Value; }
    int64_t peekNext() const { return m_Value + m_Q + (m_Rem + m_R >= m_D ? 1 : 0); }
    void advance() {
        m_Value += m_Q;
        m_Rem += m_R;
        if (m_Rem >= m_D) m_Rem -= m_D, ++m_Value;
    }

private:
    int64_t m_Value, m_Rem, m_Q, m_R, m_D;
};

// Destination pixel i of a box spans source [edge(i), edge(i + 1)),
// edge(i) = floor(i * step) with the 16.16 step floor(src / dst), as
// libyuv steps its boxes.
FloorSteps spanEdges(int src, int dst) {
    return FloorSteps(0, (int64_t(src) << 16) / dst, 65536);
}

// Bilinear source position of destination pixel i in 16.16 fixed point,
// plus 1/2 (taken off by clampedPosition). Reductions: half-pixel centres,
// (i + 1/2) * src / dst - 1/2. Enlargements: the corners on the corners,
// i * (src - 1) / (dst - 1), as libyuv enlarges (what the engine's tuning
// and the tests' pictures were made with).
FloorSteps bilinearPositions(int src, int dst) {
    if (dst > src && src > 1)
        return FloorSteps(int64_t(32768) * (dst - 1), int64_t(src - 1) * 65536, int64_t(dst - 1));
    return FloorSteps(int64_t(src) * 65536, int64_t(src) * 131072, int64_t(dst) * 2);
}

int64_t clampedPosition(const FloorSteps& p, int src) {
    return std::min(std::max(p.value() - 32768, int64_t(0)), int64_t(src - 1) * 65536);
}

bool validPlane(const void* p, int stride, int width, int height, int channels) {
    return p && width > 0 && height > 0 && int64_t(width) * channels <= stride && width <= (1 << 24) &&
           height <= (1 << 24);
}

void copyRows(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int rowBytes, int height) {
    for (int y = 0; y < height; ++y)
        std::memmove(dst + std::ptrdiff_t(y) * dstStride, src + std::ptrdiff_t(y) * srcStride, std::size_t(rowBytes));
}

void halvePlane(const PixelRows& rows, const uint8_t* src, int srcStride, int sw, int sh, uint8_t* dst, int dstStride,
                int dw, int dh) {
    for (int y = 0; y < dh; ++y) {
        const uint8_t* r0 = src + std::ptrdiff_t(2 * y) * srcStride;
        const uint8_t* r1 = 2 * y + 1 < sh ? r0 + srcStride : r0;
        uint8_t* d = dst + std::ptrdiff_t(y) * dstStride;
        rows.down2Box(r0, r1, d, sw / 2);
        // An odd last column averages its own two pixels.
        if (sw & 1) d[dw - 1] = uint8_t((r0[sw - 1] + r1[sw - 1] + 1) >> 1);
    }
}

// Two output rows between source rows s0 and s1 (d0 nearer s0); the first
// and the last column are the clamped edge, the rest comes from the rows.
void doubleRowPair(const PixelRows& rows, const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1, int sw,
                   int dw) {
    d0[0] = uint8_t((3 * s0[0] + s1[0] + 2) >> 2);
    d1[0] = uint8_t((s0[0] + 3 * s1[0] + 2) >> 2);
    rows.up2Bilinear(s0, s1, d0 + 1, d1 + 1, sw - 1);
    if (dw == 2 * sw) {
        d0[dw - 1] = uint8_t((3 * s0[sw - 1] + s1[sw - 1] + 2) >> 2);
        d1[dw - 1] = uint8_t((s0[sw - 1] + 3 * s1[sw - 1] + 2) >> 2);
    }
}

// The row pairs of a doubling with half-pixel centres: each output row pair
// (d0 nearer s0) between source rows s0 and s1, given as indices; a single
// output row (the first, a last of an even height, every row when only
// the width doubles) comes with d1 == d0 and s1 == s0.
template <typename Pair>
void forEachDoubledRowPair(int sh, int dh, Pair&& pair) {
    if (dh == sh) {
        for (int y = 0; y < sh; ++y) pair(y, y, y, y);
        return;
    }
    pair(0, 0, 0, 0);
    for (int y = 0; y + 1 < sh; ++y) pair(y, y + 1, 2 * y + 1, 2 * y + 2);
    if (dh == 2 * sh) pair(sh - 1, sh - 1, dh - 1, dh - 1);
}

// Doubling with half-pixel centres: destination pixel x samples source
// x / 2 - 1/4. A destination of 2n - 1 is the doubling without its last
// pixel.
void doublePlane(const PixelRows& rows, const uint8_t* src, int srcStride, int sw, int sh, uint8_t* dst,
                 int dstStride, int dw, int dh) {
    forEachDoubledRowPair(sh, dh, [&](int y0, int y1, int o0, int o1) {
        doubleRowPair(rows, src + std::ptrdiff_t(y0) * srcStride, src + std::ptrdiff_t(y1) * srcStride,
                      dst + std::ptrdiff_t(o0) * dstStride, dst + std::ptrdiff_t(o1) * dstStride, sw, dw);
    });
}

// The mean of a box as libyuv's box takes it (the engine's tuning was made
// with it): the sum times a 16-bit reciprocal of the count, truncated. The
// spans of a row take two widths at most, so the last two reciprocals are
// kept: a division a pixel cost more than the rest of its mean.
class Divider {
public:
    uint32_t quotient(uint32_t sum, uint32_t count) {
        if (count >= 65536) return sum / count;
        return (sum * reciprocal(count)) >> 16;
    }

private:
    uint32_t reciprocal(uint32_t count) {
        if (count == m_Count[0]) return m_Reciprocal[0];
        if (count != m_Count[1]) m_Count[1] = count, m_Reciprocal[1] = 65536u / count;
        std::swap(m_Count[0], m_Count[1]);
        std::swap(m_Reciprocal[0], m_Reciprocal[1]);
        return m_Reciprocal[0];
    }

    uint32_t m_Count[2] = {0, 0}, m_Reciprocal[2] = {0, 0};
};

// One strip row of a box: each destination pixel sums its span of the
// column sums. kSpan > 0: every span is kSpan pixels (an integer ratio).
template <int kChannels, int kSpan, typename Sum>
void boxStripRow(const Sum* acc, const int* edge, int n, uint32_t rows, uint8_t* d, Divider* divider) {
    for (int i = 0; i < n; ++i) {
        const int span = kSpan > 0 ? kSpan : edge[i + 1] - edge[i];
        const Sum* a = acc + (kSpan > 0 ? i * kSpan : edge[i] - edge[0]) * kChannels;
        const uint32_t count = uint32_t(span) * rows;
        for (int ch = 0; ch < kChannels; ++ch) {
            uint32_t sum = 0;
            for (int k = 0; k < span; ++k) sum += a[k * kChannels + ch];
            d[i * kChannels + ch] = uint8_t(divider->quotient(sum, count));
        }
    }
}

template <typename Sum>
void boxStripRowFor(int channels, int span, const Sum* acc, const int* edge, int n, uint32_t rows, uint8_t* d,
                    Divider* divider) {
    if (channels == 4) return boxStripRow<4, 0>(acc, edge, n, rows, d, divider);
    switch (span) {
    case 2:
        return boxStripRow<1, 2>(acc, edge, n, rows, d, divider);
    case 4:
        return boxStripRow<1, 4>(acc, edge, n, rows, d, divider);
    case 5:
        return boxStripRow<1, 5>(acc, edge, n, rows, d, divider);
    case 8:
        return boxStripRow<1, 8>(acc, edge, n, rows, d, divider);
    default:
        return boxStripRow<1, 0>(acc, edge, n, rows, d, divider);
    }
}

// Area average over whole-pixel spans, in strips of destination columns
// whose source span fits the accumulator.
void boxScale(const PixelRows& kernels, const uint8_t* src, int srcStride, int sw, int sh, uint8_t* dst, int dstStride,
              int dw, int dh, int channels) {
    uint32_t acc[kStripValues];
    uint16_t acc16[kStripValues + 16];  // and the span row's scratch past a strip
    int edge[kStripPixels + 1];
    Divider divider;
    // An integer ratio across gives spans of one width; narrow ones of a
    // plane, whose sums fit 16 bits, take the row kernel.
    const int span = sw % dw == 0 ? sw / dw : 0;
    const bool spanRows = channels == 1 && span >= 2 && span <= 8;
    FloorSteps cols = spanEdges(sw, dw);
    for (int x0 = 0; x0 < dw;) {
        // The strip: as many columns as fit, at least one.
        edge[0] = int(cols.value());
        int n = 0;
        do {
            cols.advance();
            edge[++n] = int(cols.value());
        } while (x0 + n < dw && n < kStripPixels && (cols.peekNext() - edge[0]) * channels <= kStripValues);
        const int values = (edge[n] - edge[0]) * channels;
        FloorSteps rowEdges = spanEdges(sh, dh);
        for (int y = 0; y < dh; ++y) {
            const int ys = int(rowEdges.value());
            rowEdges.advance();
            const int rows = int(rowEdges.value()) - ys;
            const uint8_t* first = src + std::ptrdiff_t(ys) * srcStride + std::ptrdiff_t(edge[0]) * channels;
            uint8_t* d = dst + std::ptrdiff_t(y) * dstStride + std::ptrdiff_t(x0) * channels;
            if (values > kStripValues) {
                // One destination pixel wider than a strip: summed directly.
                const uint64_t count = uint64_t(values / channels) * uint64_t(rows);
                for (int ch = 0; ch < channels; ++ch) {
                    uint64_t sum = 0;
                    for (int yy = 0; yy < rows; ++yy)
                        for (int i = ch; i < values; i += channels) sum += first[std::ptrdiff_t(yy) * srcStride + i];
                    d[ch] = uint8_t(count < 65536 ? divider.quotient(uint32_t(sum), uint32_t(count)) : sum / count);
                }
                continue;
            }
            if (spanRows && span * rows <= 257) {
                kernels.boxSpans(first, srcStride, rows, span, acc16, d, n);
            } else if (rows <= 257) {
                kernels.sumRows16(first, srcStride, rows, acc16, values);
                boxStripRowFor(channels, span, acc16, edge, n, uint32_t(rows), d, &divider);
            } else {
                kernels.sumRows32(first, srcStride, rows, acc, values);
                boxStripRowFor(channels, span, acc, edge, n, uint32_t(rows), d, &divider);
            }
        }
        x0 += n;
    }
}

// Linear interpolation across a row of 16-bit vertical mixes at each pixel's
// column and weight.
template <int kChannels>
void sampleAcross(const uint16_t* mixed, const int* column, const uint32_t* weight, int n, uint8_t* d) {
    for (int i = 0; i < n; ++i) {
        const uint16_t* m = mixed + column[i] * kChannels;
        const uint32_t fx = weight[i];
        for (int ch = 0; ch < kChannels; ++ch)
            d[i * kChannels + ch] = uint8_t((m[ch] * (256 - fx) + m[kChannels + ch] * fx + 32768) >> 16);
    }
}

// Bilinear with 8-bit weights: the two source rows are blended first, into
// 16-bit values of a strip of columns, then sampled across.
void bilinearScale(const PixelRows& kernels, const uint8_t* src, int srcStride, int sw, int sh, uint8_t* dst,
                   int dstStride, int dw, int dh, int channels) {
    uint16_t mixed[kStripValues + 4];
    int column[kStripPixels];  // source column of each strip pixel, from the strip's first
    uint32_t weight[kStripPixels];
    FloorSteps cols = bilinearPositions(sw, dw);
    for (int x0 = 0; x0 < dw;) {
        const int first = int(clampedPosition(cols, sw) >> 16);
        int n = 0;
        // The strip ends where a pixel's right neighbour would leave the
        // scratch.
        while (x0 + n < dw && n < kStripPixels) {
            const int64_t p = clampedPosition(cols, sw);
            if ((int(p >> 16) + 2 - first) * channels > kStripValues) break;
            column[n] = int(p >> 16) - first;
            weight[n] = uint32_t(p >> 8) & 255;
            ++n;
            cols.advance();
        }
        const int last = std::min(first + column[n - 1] + 2, sw);
        const int values = (last - first) * channels;
        FloorSteps rows = bilinearPositions(sh, dh);
        for (int y = 0; y < dh; ++y, rows.advance()) {
            const int64_t py = clampedPosition(rows, sh);
            const int y0 = int(py >> 16), y1 = std::min(y0 + 1, sh - 1);
            const uint32_t fy = uint32_t(py >> 8) & 255;
            const uint8_t* a = src + std::ptrdiff_t(y0) * srcStride + std::ptrdiff_t(first) * channels;
            const uint8_t* b = src + std::ptrdiff_t(y1) * srcStride + std::ptrdiff_t(first) * channels;
            kernels.mixRows(a, b, fy, mixed, values);
            // The clamped last column reads its neighbour with weight 0.
            for (int ch = 0; ch < channels; ++ch) mixed[values + ch] = mixed[values - channels + ch];
            uint8_t* d = dst + std::ptrdiff_t(y) * dstStride + std::ptrdiff_t(x0) * channels;
            if (channels == 1)
                kernels.sampleAcross(mixed, column, weight, d, n);
            else
                sampleAcross<4>(mixed, column, weight, n, d);
        }
        x0 += n;
    }
}

int scalePixels(const PixelRows& rows, const uint8_t* src, int srcStride, int sw, int sh, uint8_t* dst, int dstStride,
                int dw, int dh, ScaleFilter filter, int channels) {
    if (!validPlane(src, srcStride, sw, sh, channels) || !validPlane(dst, dstStride, dw, dh, channels)) return -1;
    if (sw == dw && sh == dh) {
        copyRows(src, srcStride, dst, dstStride, sw * channels, sh);
        return 0;
    }
    if (filter == kScaleBox && (dw > sw || dh > sh)) filter = kScaleBilinear;
    if (channels == 1 && filter == kScaleBox && dw == (sw + 1) / 2 && dh == (sh + 1) / 2) {
        halvePlane(rows, src, srcStride, sw, sh, dst, dstStride, dw, dh);
    } else if (channels == 1 && filter == kScaleBilinear && (dw + 1) / 2 == sw && (dh + 1) / 2 == sh) {
        doublePlane(rows, src, srcStride, sw, sh, dst, dstStride, dw, dh);
    } else if (filter == kScaleBox) {
        boxScale(rows, src, srcStride, sw, sh, dst, dstStride, dw, dh, channels);
    } else {
        bilinearScale(rows, src, srcStride, sw, sh, dst, dstStride, dw, dh, channels);
    }
    return 0;
}

} // namespace

int scalePlane(const PixelRows& rows, const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst,
               int dstStride, int dstWidth, int dstHeight, ScaleFilter filter) {
    return scalePixels(rows, src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight, filter, 1);
}

int scalePlane(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst, int dstStride,
               int dstWidth, int dstHeight, ScaleFilter filter) {
    return scalePlane(pixelRows(), src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight, filter);
}

int scaleArgb(const PixelRows& rows, const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst,
              int dstStride, int dstWidth, int dstHeight, ScaleFilter filter) {
    return scalePixels(rows, src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight, filter, 4);
}

int scaleArgb(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst, int dstStride,
              int dstWidth, int dstHeight, ScaleFilter filter) {
    return scaleArgb(pixelRows(), src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight, filter);
}

int i420Scale(const uint8_t* srcY, int srcStrideY, const uint8_t* srcU, int srcStrideU, const uint8_t* srcV,
              int srcStrideV, int srcWidth, int srcHeight, uint8_t* dstY, int dstStrideY, uint8_t* dstU,
              int dstStrideU, uint8_t* dstV, int dstStrideV, int dstWidth, int dstHeight, ScaleFilter filter) {
    if (srcWidth < 1 || srcHeight < 1 || dstWidth < 1 || dstHeight < 1) return -1;
    const int scw = (srcWidth + 1) / 2, sch = (srcHeight + 1) / 2;
    const int dcw = (dstWidth + 1) / 2, dch = (dstHeight + 1) / 2;
    if (!validPlane(srcU, srcStrideU, scw, sch, 1) || !validPlane(srcV, srcStrideV, scw, sch, 1) ||
        !validPlane(dstU, dstStrideU, dcw, dch, 1) || !validPlane(dstV, dstStrideV, dcw, dch, 1))
        return -1;
    if (scalePlane(srcY, srcStrideY, srcWidth, srcHeight, dstY, dstStrideY, dstWidth, dstHeight, filter) != 0)
        return -1;
    scalePlane(srcU, srcStrideU, scw, sch, dstU, dstStrideU, dcw, dch, filter);
    scalePlane(srcV, srcStrideV, scw, sch, dstV, dstStrideV, dcw, dch, filter);
    return 0;
}

namespace {

// Most of a frame's matte is exactly 0 (background) or 255 (the person's
// inside), where the blend gives src1 or src0 as they are and the doubling
// need not be made: the matte's kinds are found per step of kMatteStep,
// this many steps at a time.
constexpr int kKindSteps = 256;

// Calls emit(kind, from, to) for the longest stretches [from, to) of
// 0 <= i < n whose steps (of step each) classify(i, end) gives the same
// MatteKind: long stretches, so that few copies and blends are called.
template <typename Classify, typename Emit>
void forEachRun(int n, int step, Classify&& classify, Emit&& emit) {
    int from = 0;
    uint8_t current = kSomeBetween;
    for (int i = 0; i < n; i += step) {
        const uint8_t run = classify(i, std::min(i + step, n));
        if (i > 0 && run != current) {
            emit(current, from, i);
            from = i;
        }
        current = run;
    }
    if (n > 0) emit(current, from, n);
}

// A stretch of a constant matte: the source it gives, copied unless it is
// dst.
void constantRun(uint8_t kind, const uint8_t* src0, const uint8_t* src1, uint8_t* dst, int n) {
    const uint8_t* from = kind == kAllZero ? src1 : src0;
    if (from != dst) std::memmove(dst, from, std::size_t(n));
}

} // namespace

int blendPlanes(const PixelRows& rows, const uint8_t* src0, int src0Stride, const uint8_t* src1, int src1Stride,
                const uint8_t* alpha, int alphaStride, uint8_t* dst, int dstStride, int width, int height,
                BlendRow blend) {
    if (!validPlane(src0, src0Stride, width, height, 1) || !validPlane(src1, src1Stride, width, height, 1) ||
        !validPlane(alpha, alphaStride, width, height, 1) || !validPlane(dst, dstStride, width, height, 1))
        return -1;
    if (!blend) blend = rows.blend;
    // Packed planes blend as one long row.
    if (src0Stride == width && src1Stride == width && alphaStride == width && dstStride == width &&
        int64_t(width) * height <= INT32_MAX) {
        width *= height;
        height = 1;
    }
    for (int y = 0; y < height; ++y)
        blend(src0 + std::ptrdiff_t(y) * src0Stride, src1 + std::ptrdiff_t(y) * src1Stride,
              alpha + std::ptrdiff_t(y) * alphaStride, dst + std::ptrdiff_t(y) * dstStride, width);
    return 0;
}

int blendPlanes(const uint8_t* src0, int src0Stride, const uint8_t* src1, int src1Stride, const uint8_t* alpha,
                int alphaStride, uint8_t* dst, int dstStride, int width, int height, BlendRow blend) {
    return blendPlanes(pixelRows(), src0, src0Stride, src1, src1Stride, alpha, alphaStride, dst, dstStride, width,
                       height, blend);
}

int blendPlanesDoubledMatte(const PixelRows& rows, const uint8_t* src0, int src0Stride, const uint8_t* src1,
                            int src1Stride, const uint8_t* matte, int matteStride, uint8_t* dst, int dstStride,
                            int width, int height, BlendRow blend) {
    const int mw = (width + 1) / 2, mh = (height + 1) / 2;
    if (!validPlane(src0, src0Stride, width, height, 1) || !validPlane(src1, src1Stride, width, height, 1) ||
        !validPlane(matte, matteStride, mw, mh, 1) || !validPlane(dst, dstStride, width, height, 1))
        return -1;
    if (!blend) blend = rows.blend;
    // The doubled matte of a piece of a run, for the two output rows.
    uint8_t alpha0[2 * kStripPixels], alpha1[2 * kStripPixels];
    forEachDoubledRowPair(mh, height, [&](int y0, int y1, int o0, int o1) {
        const uint8_t* m0 = matte + std::ptrdiff_t(y0) * matteStride;
        const uint8_t* m1 = matte + std::ptrdiff_t(y1) * matteStride;
        const int outRows = o1 == o0 ? 1 : 2;
        const uint8_t* s0[2] = {src0 + std::ptrdiff_t(o0) * src0Stride, src0 + std::ptrdiff_t(o1) * src0Stride};
        const uint8_t* s1[2] = {src1 + std::ptrdiff_t(o0) * src1Stride, src1 + std::ptrdiff_t(o1) * src1Stride};
        uint8_t* d[2] = {dst + std::ptrdiff_t(o0) * dstStride, dst + std::ptrdiff_t(o1) * dstStride};
        // The first and last column: the clamped edge, as the doubling has it.
        auto edge = [&](int x, int mx) {
            const uint8_t a[2] = {uint8_t((3 * m0[mx] + m1[mx] + 2) >> 2), uint8_t((m0[mx] + 3 * m1[mx] + 2) >> 2)};
            for (int r = 0; r < outRows; ++r) {
                if (a[r] == 0 || a[r] == 255)  // the blend's value, as in a run of that kind, without its call
                    d[r][x] = (a[r] ? s0[r] : s1[r])[x];
                else
                    blend(s0[r] + x, s1[r] + x, a + r, d[r] + x, 1);
            }
        };
        edge(0, 0);
        if (width == 2 * mw) edge(width - 1, mw - 1);
        // Matte column i gives output columns 1 + 2i and 2 + 2i, from i and
        // i + 1 of both matte rows; runs over those i < mw - 1.
        auto blendMixed = [&](int from, int to) {
            for (int i = from; i < to; i += kStripPixels) {
                const int n = std::min(kStripPixels, to - i), x = 1 + 2 * i;
                rows.up2Bilinear(m0 + i, m1 + i, alpha0, alpha1, n);
                const uint8_t* a[2] = {alpha0, alpha1};
                for (int r = 0; r < outRows; ++r) blend(s0[r] + x, s1[r] + x, a[r], d[r] + x, 2 * n);
            }
        };
        // Columns i to end - 1 read the matte up to end, in both rows; the
        // steps' kinds are made a strip of steps at a time.
        uint8_t kinds[2][kKindSteps + 1];  // and the byte after a strip's last step
        for (int strip = 0; strip < mw - 1; strip += kKindSteps * kMatteStep) {
            const int stripEnd = std::min(strip + kKindSteps * kMatteStep, mw - 1);
            const int bytes = std::min(stripEnd + 1, mw) - strip;
            rows.matteRuns(m0 + strip, bytes, kinds[0]);
            rows.matteRuns(m1 + strip, bytes, kinds[1]);
            forEachRun(
                stripEnd - strip, kMatteStep,
                [&](int i, int end) {
                    const uint8_t kind = kinds[0][i / kMatteStep];
                    if (kind == kSomeBetween || kinds[1][i / kMatteStep] != kind) return uint8_t(kSomeBetween);
                    // The step's last column reads the first byte of the next.
                    const uint8_t value = kind == kAllZero ? 0 : 255;
                    if (end == i + kMatteStep && (m0[strip + end] != value || m1[strip + end] != value))
                        return uint8_t(kSomeBetween);
                    return kind;
                },
                [&](uint8_t kind, int from, int to) {
                    if (kind == kSomeBetween) return blendMixed(strip + from, strip + to);
                    const int x = 1 + 2 * (strip + from);
                    for (int r = 0; r < outRows; ++r)
                        constantRun(kind, s0[r] + x, s1[r] + x, d[r] + x, 2 * (to - from));
                });
        }
    });
    return 0;
}

int blendPlanesDoubledMatte(const uint8_t* src0, int src0Stride, const uint8_t* src1, int src1Stride,
                            const uint8_t* matte, int matteStride, uint8_t* dst, int dstStride, int width, int height,
                            BlendRow blend) {
    return blendPlanesDoubledMatte(pixelRows(), src0, src0Stride, src1, src1Stride, matte, matteStride, dst, dstStride,
                                   width, height, blend);
}

} // namespace awpe
