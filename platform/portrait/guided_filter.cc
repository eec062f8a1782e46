#include "guided_filter.h"

#include "kernels.h"

#include <algorithm>
#include <cmath>

namespace awpe {

void GuidedUpsampler::configure(int lowWidth, int lowHeight, int outWidth, int outHeight) {
    if (lowWidth == m_LowW && lowHeight == m_LowH && outWidth == m_OutW && outHeight == m_OutH) return;
    m_LowW = lowWidth;
    m_LowH = lowHeight;
    m_OutW = outWidth;
    m_OutH = outHeight;
    const std::size_t n = std::size_t(lowWidth) * lowHeight;
    for (auto* v : {&m_I, &m_P, &m_MeanI, &m_MeanP, &m_CorrIP, &m_CorrII, &m_Tmp, &m_A, &m_B}) v->assign(n, 0.0f);
    m_ExpandedA.assign(std::size_t(outWidth) * lowHeight, 0.0f);
    m_ExpandedB.assign(std::size_t(outWidth) * lowHeight, 0.0f);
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
    bytesToFloatRow(guideLow, m_I.data(), int(n), 1.0f / 255.0f);
    for (std::size_t i = 0; i < n; ++i) {
        m_P[i] = mask[i] * m_I[i];   // I * p, boxed below
        m_A[i] = m_I[i] * m_I[i];    // I * I
    }
    const int r = params.radius;
    boxMean(m_I.data(), m_MeanI.data(), m_Tmp.data(), w, h, r);
    boxMean(mask, m_MeanP.data(), m_Tmp.data(), w, h, r);
    boxMean(m_P.data(), m_CorrIP.data(), m_Tmp.data(), w, h, r);
    boxMean(m_A.data(), m_CorrII.data(), m_Tmp.data(), w, h, r);
    for (std::size_t i = 0; i < n; ++i) {
        const float var = m_CorrII[i] - m_MeanI[i] * m_MeanI[i];
        const float cov = m_CorrIP[i] - m_MeanI[i] * m_MeanP[i];
        const float a = cov / (var + params.eps);
        m_P[i] = a;
        m_I[i] = m_MeanP[i] - a * m_MeanI[i];
    }
    boxMean(m_P.data(), m_A.data(), m_Tmp.data(), w, h, r);
    boxMean(m_I.data(), m_B.data(), m_Tmp.data(), w, h, r);
    // Output scaled to 0..255 with the luma in bytes: alpha = a * g + 255 b.
    for (float& b : m_B) b *= 255.0f;

    // Columns first, once per mask row (the only gathers), then each output
    // row is a contiguous blend of two expanded rows and the guide.
    const int ow = m_OutW;
    for (int y = 0; y < h; ++y) {
        const std::size_t src = std::size_t(y) * w, dst = std::size_t(y) * ow;
        expandRowLinear(m_A.data() + src, m_X0.data(), m_WX.data(), m_ExpandedA.data() + dst, ow);
        expandRowLinear(m_B.data() + src, m_X0.data(), m_WX.data(), m_ExpandedB.data() + dst, ow);
    }
    const float scaleY = float(h) / float(m_OutH);
    for (int oy = 0; oy < m_OutH; ++oy) {
        const float sy = std::max((float(oy) + 0.5f) * scaleY - 0.5f, 0.0f);
        const int y0 = std::min(int(sy), h - 1), y1 = std::min(y0 + 1, h - 1);
        const float wy = sy - float(y0);
        applyLinearModelRow(m_ExpandedA.data() + std::size_t(y0) * ow, m_ExpandedA.data() + std::size_t(y1) * ow,
                            m_ExpandedB.data() + std::size_t(y0) * ow, m_ExpandedB.data() + std::size_t(y1) * ow, wy,
                            guideOut + std::size_t(oy) * guideStride, alphaOut + std::size_t(oy) * alphaStride, ow);
    }
}

} // namespace awpe
