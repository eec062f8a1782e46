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

// The unsure pixels of a span, each through a model blended between the
// cell models left and right of it (wx runs from wx0 by dwx per pixel), so
// no cell's border shows. Branch-free so the loop vectorises; spans are
// short, so it is not cloned (a clone is an indirect call).
inline void ColourRefiner::refineSpan(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* alpha, int n,
                               const CellModel& left, const CellModel& right, float wx0, float dwx) {
    for (int i = 0; i < n; ++i) {
        const float wx = wx0 + float(i) * dwx;
        auto mix = [wx](float l, float r) { return l + wx * (r - l); };
        const float a = float(alpha[i]);
        // Where the pixel lies between the two means, 0 background .. 1 person.
        float t = (float(y[i]) - mix(left.by, right.by)) * mix(left.dy, right.dy) +
                  (float(u[i]) - mix(left.bu, right.bu)) * mix(left.du, right.du) +
                  (float(v[i]) - mix(left.bv, right.bv)) * mix(left.dv, right.dv);
        t = t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t;
        // Pulled fully where the model is most unsure, fading to nothing at
        // the sure ends, so no contour of the model's matte shows.
        const float fromEnd = (a < 255.0f - a ? a : 255.0f - a) - float(kSureLow);
        const float weight = fromEnd <= 0.0f ? 0.0f : fromEnd >= kFade ? 1.0f : fromEnd * (1.0f / kFade);
        alpha[i] = uint8_t(int(a + weight * mix(left.trust, right.trust) * (t * 255.0f - a) + 0.5f));
    }
}

namespace {

ColourRefiner::CellModel blend(const ColourRefiner::CellModel& a, const ColourRefiner::CellModel& b, float w) {
    auto mix = [w](float x, float y) { return x + w * (y - x); };
    return {mix(a.by, b.by), mix(a.bu, b.bu), mix(a.bv, b.bv), mix(a.dy, b.dy),
            mix(a.du, b.du), mix(a.dv, b.dv), mix(a.trust, b.trust)};
}

} // namespace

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
}

void ColourRefiner::run(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* alpha, int stride, int x0,
                        int y0, int x1, int y1) {
    if (x1 <= x0 || y1 <= y0) return;
    const int cx0 = x0 / kCell, cy0 = y0 / kCell, cx1 = (x1 - 1) / kCell + 1, cy1 = (y1 - 1) / kCell + 1;
    const int gx = m_CellsX;
    std::fill(m_Sums.begin(), m_Sums.end(), 0.0f);
    // Means need no more than every third pixel of every third row. Sums
    // are kept in registers over a cell's span of a row.
    constexpr int kStep = 3;
    for (int py = y0; py < y1; py += kStep) {
        const std::size_t row = std::size_t(py) * stride;
        float* cells = m_Sums.data() + std::size_t(py / kCell) * gx * 8;
        for (int cx = cx0; cx < cx1; ++cx) {
            const int to = std::min((cx + 1) * kCell, x1);
            float py_ = 0, pu = 0, pv = 0, pn = 0, by = 0, bu = 0, bv = 0, bn = 0;
            for (int px = std::max(cx * kCell, x0); px < to; px += kStep) {
                const uint8_t a = alpha[row + px];
                const float isPerson = a >= kSureHigh ? 1.0f : 0.0f, isBackground = a <= kSureLow ? 1.0f : 0.0f;
                const float cy = y[row + px], cu = u[row + px], cv = v[row + px];
                py_ += isPerson * cy, pu += isPerson * cu, pv += isPerson * cv, pn += isPerson;
                by += isBackground * cy, bu += isBackground * cu, bv += isBackground * cv, bn += isBackground;
            }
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
            m = CellModel{};  // trust 0: the model's alpha stays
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
    // Cell centres are at (c + 0.5) kCell; pixels between two centres blend
    // the two, those beyond the box's outer centres take the outer cell.
    auto centre = [](int p, int lo, int hi, int* c0, int* c1, float* w) {
        const float f = (float(p) + 0.5f) / float(kCell) - 0.5f;
        int c = int(f + 1.0f) - 1;  // floor for f >= -1
        *w = f - float(c);
        if (c < lo) c = lo, *w = 0.0f;
        if (c >= hi - 1) c = hi - 1, *w = 0.0f;
        *c0 = c;
        *c1 = std::min(c + 1, hi - 1);
    };
    for (int py = y0; py < y1; ++py) {
        const std::size_t row = std::size_t(py) * stride;
        int ra, rb;
        float wy;
        centre(py, cy0, cy1, &ra, &rb, &wy);
        for (int cx = cx0; cx < cx1; ++cx) {
            // Most spans hold only sure pixels, which stay as they are.
            const int s0 = std::max(cx * kCell, x0), s1 = std::min((cx + 1) * kCell, x1);
            // kSureLow < a < kSureHigh, as one unsigned compare.
            uint8_t unsure = 0;
            for (int px = s0; px < s1; ++px)
                unsure |= uint8_t(alpha[row + px] - (kSureLow + 1)) < uint8_t(kSureHigh - kSureLow - 1);
            if (!unsure) continue;
            // Two halves of the cell's span, each between one pair of centres.
            const int mid = cx * kCell + kCell / 2;
            const int halves[2][2] = {{std::max(cx * kCell, x0), std::min(mid, x1)},
                                      {std::max(mid, x0), std::min((cx + 1) * kCell, x1)}};
            for (const auto& h : halves) {
                if (h[0] >= h[1]) continue;
                int c0, c1;
                float wx;
                centre(h[0], cx0, cx1, &c0, &c1, &wx);
                const CellModel* top = &m_Models[std::size_t(ra) * gx];
                const CellModel* bottom = &m_Models[std::size_t(rb) * gx];
                const CellModel left = blend(top[c0], bottom[c0], wy), right = blend(top[c1], bottom[c1], wy);
                if (left.trust + right.trust <= 0.0f) continue;
                const bool flat = c0 == c1;  // beyond the outer centre: no blend across
                refineSpan(y + row + h[0], u + row + h[0], v + row + h[0], alpha + row + h[0], h[1] - h[0], left,
                           right, wx, flat ? 0.0f : 1.0f / float(kCell));
            }
        }
    }
}

} // namespace awpe
