#include "colour_refine.h"

#include "kernels.h"

#include <algorithm>

namespace awpe {
namespace {

constexpr int kPerson = 0, kBackground = 4;  // offsets of the two sums in a cell's 8

// One axis of the (2 kReach + 1) box sum over cells, n cells kStride floats
// apart, 8 floats per cell.
void sumAlong(const float* src, float* dst, int n, int stride) {
    constexpr int r = ColourRefiner::kReach;
    for (int i = 0; i < n; ++i) {
        float acc[8] = {};
        for (int k = std::max(i - r, 0); k <= std::min(i + r, n - 1); ++k)
            for (int c = 0; c < 8; ++c) acc[c] += src[std::size_t(k) * stride + c];
        std::copy(acc, acc + 8, dst + std::size_t(i) * stride);
    }
}

} // namespace

// The unsure pixels of a span through one cell's model, branch-free so the
// loop vectorises.
AW_SIMD_CLONES
void ColourRefiner::refineSpan(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* alpha, int n,
                               const CellModel& m) {
    for (int i = 0; i < n; ++i) {
        const float a = float(alpha[i]);
        // Where the pixel lies between the two means, 0 background .. 1 person.
        float t = (float(y[i]) - m.by) * m.dy + (float(u[i]) - m.bu) * m.du + (float(v[i]) - m.bv) * m.dv;
        t = t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t;
        const float refined = a + m.trust * (t * 255.0f - a) + 0.5f;
        const bool unsure = alpha[i] > kSureLow && alpha[i] < kSureHigh;
        alpha[i] = unsure ? uint8_t(int(refined)) : alpha[i];
    }
}

void ColourRefiner::configure(int width, int height) {
    if (width == m_Width && height == m_Height) return;
    m_Width = width;
    m_Height = height;
    m_CellsX = (width + kCell - 1) / kCell;
    m_CellsY = (height + kCell - 1) / kCell;
    const std::size_t cells = std::size_t(m_CellsX) * m_CellsY;
    m_Sums.assign(cells * 8, 0.0f);
    m_Tmp.assign(cells * 8, 0.0f);
    m_Models.assign(cells, CellModel{});
    m_Unsure.assign(cells, 0);
}

void ColourRefiner::run(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* alpha, int stride, int x0,
                        int y0, int x1, int y1) {
    if (x1 <= x0 || y1 <= y0) return;
    const int cx0 = x0 / kCell, cy0 = y0 / kCell, cx1 = (x1 - 1) / kCell + 1, cy1 = (y1 - 1) / kCell + 1;
    const int gx = m_CellsX;
    std::fill(m_Sums.begin(), m_Sums.end(), 0.0f);
    std::fill(m_Unsure.begin(), m_Unsure.end(), uint8_t(0));
    // Means need no more than every third pixel of every third row. Sums
    // are kept in registers over a cell's span of a row.
    constexpr int kStep = 3;
    for (int py = y0; py < y1; py += kStep) {
        const std::size_t row = std::size_t(py) * stride;
        float* cells = m_Sums.data() + std::size_t(py / kCell) * gx * 8;
        for (int cx = cx0; cx < cx1; ++cx) {
            const int to = std::min((cx + 1) * kCell, x1);
            float py_ = 0, pu = 0, pv = 0, pn = 0, by = 0, bu = 0, bv = 0, bn = 0;
            int unsure = 0;
            for (int px = std::max(cx * kCell, x0); px < to; px += kStep) {
                const uint8_t a = alpha[row + px];
                const float isPerson = a >= kSureHigh ? 1.0f : 0.0f, isBackground = a <= kSureLow ? 1.0f : 0.0f;
                const float cy = y[row + px], cu = u[row + px], cv = v[row + px];
                py_ += isPerson * cy, pu += isPerson * cu, pv += isPerson * cv, pn += isPerson;
                by += isBackground * cy, bu += isBackground * cu, bv += isBackground * cv, bn += isBackground;
                unsure |= a > kSureLow && a < kSureHigh;
            }
            m_Unsure[std::size_t(py / kCell) * gx + cx] |= uint8_t(unsure);
            float* cell = cells + std::size_t(cx) * 8;
            cell[kPerson] += py_, cell[kPerson + 1] += pu, cell[kPerson + 2] += pv, cell[kPerson + 3] += pn;
            cell[kBackground] += by, cell[kBackground + 1] += bu, cell[kBackground + 2] += bv, cell[kBackground + 3] += bn;
        }
    }
    // Box sums over neighbouring cells: across each cell row, then down.
    for (int cy = cy0; cy < cy1; ++cy) {
        const std::size_t first = (std::size_t(cy) * gx + cx0) * 8;
        sumAlong(m_Sums.data() + first, m_Tmp.data() + first, cx1 - cx0, 8);
    }
    for (int cx = cx0; cx < cx1; ++cx) {
        const std::size_t first = (std::size_t(cy0) * gx + cx) * 8;
        sumAlong(m_Tmp.data() + first, m_Sums.data() + first, cy1 - cy0, gx * 8);
    }
    const float trust2 = kTrust * kTrust;
    for (int cy = cy0; cy < cy1; ++cy)
        for (int cx = cx0; cx < cx1; ++cx) {
            const std::size_t cell = std::size_t(cy) * gx + cx;
            const float* s = m_Sums.data() + cell * 8;
            CellModel& m = m_Models[cell];
            m.trust = 0.0f;
            if (s[kPerson + 3] < 2.0f || s[kBackground + 3] < 2.0f) continue;
            const float fp = 1.0f / s[kPerson + 3], fb = 1.0f / s[kBackground + 3];
            m.by = s[kBackground] * fb;
            m.bu = s[kBackground + 1] * fb;
            m.bv = s[kBackground + 2] * fb;
            const float dy = s[kPerson] * fp - m.by, du = s[kPerson + 1] * fp - m.bu, dv = s[kPerson + 2] * fp - m.bv;
            const float len = dy * dy + 2.0f * (du * du + dv * dv);
            if (len < 1.0f) continue;
            m.dy = dy / len;
            m.du = 2.0f * du / len;
            m.dv = 2.0f * dv / len;
            m.trust = len / (len + trust2);
        }
    for (int py = y0; py < y1; ++py) {
        const std::size_t row = std::size_t(py) * stride;
        const CellModel* models = m_Models.data() + std::size_t(py / kCell) * gx;
        for (int cx = cx0; cx < cx1; ++cx) {
            const CellModel m = models[cx];
            // Cells whose samples were all sure are left alone: a band of
            // unsure pixels is wider than the sampling step.
            if (m.trust <= 0.0f || !m_Unsure[std::size_t(py / kCell) * gx + cx]) continue;
            const int from = std::max(cx * kCell, x0), to = std::min((cx + 1) * kCell, x1);
            refineSpan(y + row + from, u + row + from, v + row + from, alpha + row + from, to - from, m);
        }
    }
}

} // namespace awpe
