#include "guided_filter.h"

#include "kernels.h"
#include "pixel_rows.h"

#include <algorithm>
#include <cstring>

namespace awpe {
namespace {

// Whether all n flags (bytes of 0 or 1) are 1.
bool allSet(const uint8_t* flags, int n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, flags + i, 8);
        if (word != kOnes) return false;
    }
    for (; i < n; ++i)
        if (!flags[i]) return false;
    return true;
}

} // namespace

void GuidedScratch::fit(std::size_t lowPixels, int lowWidth, int outWidth) {
    auto atLeast = [](auto& v, std::size_t n) {
        if (v.size() < n) v.resize(n);
    };
    atLeast(a, lowPixels);
    atLeast(b, lowPixels);
    // One element of padding: the column expansion reads one past a row.
    atLeast(meanA, lowPixels + 1);
    atLeast(meanB, lowPixels + 1);
    atLeast(tmp, std::size_t(kGuidedTmpRows) * guidedTmpRow(lowWidth));
    atLeast(expandedA, 2 * std::size_t(outWidth));
    atLeast(expandedB, 2 * std::size_t(outWidth));
    atLeast(zero, lowPixels);
    atLeast(full, lowPixels);
}

void GuidedUpsampler::shareScratch(std::shared_ptr<GuidedScratch> scratch) {
    m_Scratch = std::move(scratch);
    if (m_LowW > 0) m_Scratch->fit(std::size_t(m_LowW) * m_LowH, m_LowW, m_OutW);
}

void GuidedUpsampler::configure(int lowWidth, int lowHeight, int outWidth, int outHeight) {
    if (lowWidth == m_LowW && lowHeight == m_LowH && outWidth == m_OutW && outHeight == m_OutH) return;
    m_LowW = lowWidth;
    m_LowH = lowHeight;
    m_OutW = outWidth;
    m_OutH = outHeight;
    if (!m_Scratch) m_Scratch = std::make_shared<GuidedScratch>();
    m_Scratch->fit(std::size_t(lowWidth) * lowHeight, lowWidth, outWidth);
    m_SpanState.assign(std::size_t((outWidth + kSpan - 1) / kSpan) * lowHeight, kMixed);
    m_X0.resize(std::size_t(outWidth));
    m_WX.resize(std::size_t(outWidth));
    // Half-pixel centres, as libyuv and the model's resize use.
    const float scale = float(lowWidth) / float(outWidth);
    for (int x = 0; x < outWidth; ++x) {
        const float sx = std::max((float(x) + 0.5f) * scale - 0.5f, 0.0f);
        const int x0 = std::min(int(sx), lowWidth - 1);
        m_X0[x] = x0;
        m_WX[x] = x0 + 1 < lowWidth ? sx - float(x0) : 0.0f;
    }
}

void GuidedUpsampler::run(const uint8_t* guideLow, const float* mask, const uint8_t* guideOut, int guideStride,
                          uint8_t* alphaOut, int alphaStride, const GuidedParams& params) {
    GuidedScratch& s = *m_Scratch;
    const int w = m_LowW, h = m_LowH;
    const std::size_t n = std::size_t(w) * h;
    const int r = params.radius;
    guidedFit(guideLow, mask, 1.0f / 255.0f, params.eps, s.a.data(), s.b.data(), s.tmp.data(), w, h, r);
    // The model's means, with the output scaled to 0..255 with the luma in
    // bytes: alpha = A * g + B.
    float *A = s.meanA.data(), *B = s.meanB.data();
    uint8_t* zero = s.zero.data();
    uint8_t* full = s.full.data();
    guidedOutputModel(s.a.data(), s.b.data(), A, B, zero, full, s.tmp.data(), w, h, r);
    A[n] = B[n] = 0.0f;  // the padding the last row's expansion reads, with weight 0

    // Where the fitted model is constant 0 or 255 over a span, and so are
    // its neighbours', the output is known; most of a frame is such spans
    // (background, or the person's inside). Only the other spans are
    // expanded to output columns and applied.
    const int ow = m_OutW;
    const int spans = (ow + kSpan - 1) / kSpan;
    for (int y = 0; y < h; ++y) {
        const std::size_t row = std::size_t(y) * w;
        for (int sp = 0; sp < spans; ++sp) {
            const int c0 = m_X0[sp * kSpan], c1 = std::min(m_X0[std::min((sp + 1) * kSpan, ow) - 1] + 1, w - 1);
            const int cells = c1 - c0 + 1;
            m_SpanState[std::size_t(y) * spans + sp] = allSet(zero + row + c0, cells)   ? kAllZero
                                                       : allSet(full + row + c0, cells) ? kAllFull
                                                                                        : kMixed;
        }
    }
    auto state = [&](int y, int sp) { return m_SpanState[std::size_t(std::min(std::max(y, 0), h - 1)) * spans + sp]; };
    // Neighbouring spans alike are handled as one stretch: one call of a
    // row kernel or a fill each, not one a span.
    auto forEachStretch = [spans, ow](auto&& kindOf, auto&& emit) {
        for (int sp = 0; sp < spans;) {
            const int kind = kindOf(sp);
            int end = sp + 1;
            while (end < spans && kindOf(end) == kind) ++end;
            emit(kind, sp * kSpan, std::min(end * kSpan, ow) - sp * kSpan);
            sp = end;
        }
    };
    // Mask rows expanded to output columns, two at a time (the output rows
    // between them read both): row y in slot y & 1.
    const PixelRows& rows = pixelRows();
    int held[2] = {-1, -1};
    float* const planes[2] = {s.expandedA.data(), s.expandedB.data()};
    auto expanded = [&](int y) {
        const std::size_t slot = std::size_t(y & 1) * ow;
        if (held[y & 1] == y) return slot;
        held[y & 1] = y;
        float *a = planes[0] + slot, *b = planes[1] + slot;
        const std::size_t src = std::size_t(y) * w;
        // A span no output row between this row and a neighbour reads is
        // left out.
        auto needed = [&](int sp) {
            const uint8_t here = state(y, sp);
            return int(here == kMixed || state(y - 1, sp) != here || state(y + 1, sp) != here);
        };
        forEachStretch(needed, [&](int need, int x0, int len) {
            if (!need) return;
            rows.expandLinear(A + src, m_X0.data() + x0, m_WX.data() + x0, a + x0, len);
            rows.expandLinear(B + src, m_X0.data() + x0, m_WX.data() + x0, b + x0, len);
        });
        return slot;
    };
    const float scaleY = float(h) / float(m_OutH);
    for (int oy = 0; oy < m_OutH; ++oy) {
        const float sy = std::max((float(oy) + 0.5f) * scaleY - 0.5f, 0.0f);
        const int y0 = std::min(int(sy), h - 1), y1 = std::min(y0 + 1, h - 1);
        const float wy = sy - float(y0);
        uint8_t* out = alphaOut + std::size_t(oy) * alphaStride;
        const uint8_t* guide = guideOut + std::size_t(oy) * guideStride;
        // A span is 0 or 255 where both rows agree it is, else computed.
        auto kind = [&](int sp) {
            const uint8_t s0 = state(y0, sp);
            return s0 != kMixed && s0 == state(y1, sp) ? int(s0) : int(kMixed);
        };
        std::size_t r0 = 0, r1 = 0;
        bool ready = false;
        forEachStretch(kind, [&](int k, int x0, int len) {
            if (k != kMixed) {
                std::memset(out + x0, k == kAllZero ? 0 : 255, std::size_t(len));
                return;
            }
            if (!ready) {
                r0 = expanded(y0);
                r1 = expanded(y1);
                ready = true;
            }
            rows.applyLinear(planes[0] + r0 + x0, planes[0] + r1 + x0, planes[1] + r0 + x0, planes[1] + r1 + x0, wy,
                             guide + x0, out + x0, len);
        });
    }
}

} // namespace awpe
