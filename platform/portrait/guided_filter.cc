#include "guided_filter.h"

#include "kernels.h"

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

void GuidedUpsampler::configure(int lowWidth, int lowHeight, int outWidth, int outHeight) {
    if (lowWidth == m_LowW && lowHeight == m_LowH && outWidth == m_OutW && outHeight == m_OutH) return;
    m_LowW = lowWidth;
    m_LowH = lowHeight;
    m_OutW = outWidth;
    m_OutH = outHeight;
    const std::size_t n = std::size_t(lowWidth) * lowHeight;
    for (auto* v : {&m_I, &m_P, &m_MeanI, &m_MeanP, &m_CorrIP, &m_CorrII, &m_Tmp}) v->assign(n, 0.0f);
    // One element of padding: the column expansion reads one past a row.
    m_A.assign(n + 1, 0.0f);
    m_B.assign(n + 1, 0.0f);
    m_ExpandedA.assign(std::size_t(outWidth) * lowHeight, 0.0f);
    m_ExpandedB.assign(std::size_t(outWidth) * lowHeight, 0.0f);
    m_Zero.assign(std::size_t(lowWidth), 0);
    m_Full.assign(std::size_t(lowWidth), 0);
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
    const int w = m_LowW, h = m_LowH;
    const std::size_t n = std::size_t(w) * h;
    guideProductsRow(guideLow, mask, m_I.data(), m_P.data(), m_A.data(), int(n), 1.0f / 255.0f);
    const int r = params.radius;
    boxMean(m_I.data(), m_MeanI.data(), m_Tmp.data(), w, h, r);
    boxMean(mask, m_MeanP.data(), m_Tmp.data(), w, h, r);
    boxMean(m_P.data(), m_CorrIP.data(), m_Tmp.data(), w, h, r);
    boxMean(m_A.data(), m_CorrII.data(), m_Tmp.data(), w, h, r);
    guidedModelRow(m_MeanI.data(), m_MeanP.data(), m_CorrIP.data(), m_CorrII.data(), params.eps, m_P.data(),
                   m_I.data(), int(n));
    boxMean(m_P.data(), m_A.data(), m_Tmp.data(), w, h, r);
    boxMean(m_I.data(), m_B.data(), m_Tmp.data(), w, h, r);
    // Output scaled to 0..255 with the luma in bytes: alpha = a * g + 255 b.
    for (std::size_t i = 0; i < n; ++i) m_B[i] *= 255.0f;

    // Where the fitted model is constant 0 or 255 over a span, and so are
    // its neighbours', the output is known; most of a frame is such spans
    // (background, or the person's inside). Only the other spans are
    // expanded to output columns (the gathers) and applied.
    const int ow = m_OutW;
    const int spans = (ow + kSpan - 1) / kSpan;
    for (int y = 0; y < h; ++y) {
        const std::size_t row = std::size_t(y) * w;
        sureCellsRow(m_A.data() + row, m_B.data() + row, m_Zero.data(), m_Full.data(), w);
        for (int sp = 0; sp < spans; ++sp) {
            const int c0 = m_X0[sp * kSpan], c1 = std::min(m_X0[std::min((sp + 1) * kSpan, ow) - 1] + 1, w - 1);
            const int cells = c1 - c0 + 1;
            m_SpanState[std::size_t(y) * spans + sp] = allSet(m_Zero.data() + c0, cells)   ? kAllZero
                                                       : allSet(m_Full.data() + c0, cells) ? kAllFull
                                                                                           : kMixed;
        }
    }
    auto state = [&](int y, int sp) { return m_SpanState[std::size_t(std::min(std::max(y, 0), h - 1)) * spans + sp]; };
    for (int y = 0; y < h; ++y) {
        for (int sp = 0; sp < spans; ++sp) {
            if (state(y - 1, sp) != kMixed && state(y, sp) != kMixed && state(y + 1, sp) != kMixed &&
                state(y - 1, sp) == state(y, sp) && state(y + 1, sp) == state(y, sp))
                continue;  // no output row between this row and a neighbour reads it
            const int x0 = sp * kSpan, len = std::min(kSpan, ow - x0);
            const std::size_t src = std::size_t(y) * w, dst = std::size_t(y) * ow + x0;
            expandRowLinear(m_A.data() + src, m_X0.data() + x0, m_WX.data() + x0, m_ExpandedA.data() + dst, len);
            expandRowLinear(m_B.data() + src, m_X0.data() + x0, m_WX.data() + x0, m_ExpandedB.data() + dst, len);
        }
    }
    const float scaleY = float(h) / float(m_OutH);
    for (int oy = 0; oy < m_OutH; ++oy) {
        const float sy = std::max((float(oy) + 0.5f) * scaleY - 0.5f, 0.0f);
        const int y0 = std::min(int(sy), h - 1), y1 = std::min(y0 + 1, h - 1);
        const float wy = sy - float(y0);
        uint8_t* out = alphaOut + std::size_t(oy) * alphaStride;
        const uint8_t* guide = guideOut + std::size_t(oy) * guideStride;
        for (int sp = 0; sp < spans; ++sp) {
            const int x0 = sp * kSpan, len = std::min(kSpan, ow - x0);
            const uint8_t s0 = state(y0, sp);
            if (s0 != kMixed && s0 == state(y1, sp)) {
                std::memset(out + x0, s0 == kAllZero ? 0 : 255, std::size_t(len));
                continue;
            }
            const std::size_t r0 = std::size_t(y0) * ow + x0, r1 = std::size_t(y1) * ow + x0;
            applyLinearModelRow(m_ExpandedA.data() + r0, m_ExpandedA.data() + r1, m_ExpandedB.data() + r0,
                                m_ExpandedB.data() + r1, wy, guide + x0, out + x0, len);
        }
    }
}

} // namespace awpe
