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
    m_RowA.assign(std::size_t(lowWidth) + 1, 0.0f);
    m_RowB.assign(std::size_t(lowWidth) + 1, 0.0f);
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

    const float scaleY = float(h) / float(m_OutH);
    for (int oy = 0; oy < m_OutH; ++oy) {
        const float sy = std::max((float(oy) + 0.5f) * scaleY - 0.5f, 0.0f);
        const int y0 = std::min(int(sy), h - 1), y1 = std::min(y0 + 1, h - 1);
        const float wy = sy - float(y0);
        const float* a0 = m_A.data() + std::size_t(y0) * w;
        const float* a1 = m_A.data() + std::size_t(y1) * w;
        const float* b0 = m_B.data() + std::size_t(y0) * w;
        const float* b1 = m_B.data() + std::size_t(y1) * w;
        for (int x = 0; x < w; ++x) {
            m_RowA[x] = a0[x] + wy * (a1[x] - a0[x]);
            m_RowB[x] = b0[x] + wy * (b1[x] - b0[x]);
        }
        m_RowA[w] = m_RowA[w - 1];
        m_RowB[w] = m_RowB[w - 1];
        const uint8_t* g = guideOut + std::size_t(oy) * guideStride;
        uint8_t* out = alphaOut + std::size_t(oy) * alphaStride;
        const float* rowA = m_RowA.data();
        const float* rowB = m_RowB.data();
        for (int x = 0; x < m_OutW; ++x) {
            const int x0 = m_X0[x];
            const float wx = m_WX[x];
            const float a = rowA[x0] + wx * (rowA[x0 + 1] - rowA[x0]);
            const float b = rowB[x0] + wx * (rowB[x0 + 1] - rowB[x0]);
            const float q = a * float(g[x]) + b;
            out[x] = uint8_t(std::min(std::max(q, 0.0f), 255.0f) + 0.5f);
        }
    }
}

} // namespace awpe
