#include "person_motion.h"

#include "kernels.h"

#include <algorithm>
#include <cstdlib>

namespace awpe {

namespace {

// Mean difference of the samples at one shift; -1 when none lies inside.
float costAt(const uint8_t* look, const uint32_t* at, int count, const uint8_t* now, int width, int height, int sx,
             int sy) {
    long sum = 0;
    int inside = 0;
    for (int i = 0; i < count; ++i) {
        const int x = int(at[i] & 0xFFFF) + sx, y = int(at[i] >> 16) + sy;
        if (unsigned(x) >= unsigned(width) || unsigned(y) >= unsigned(height)) continue;
        sum += std::abs(int(look[i]) - int(now[std::size_t(y) * width + x]));
        ++inside;
    }
    return inside * 4 >= count ? float(sum) / float(inside) : -1.0f;
}

// The fraction of a pixel by which the least of three costs lies off the
// middle one, in [-0.5, 0.5]: a sum of absolute differences rises about
// linearly from its least, so two lines of one slope are fitted (a
// parabola would pull towards the flatter side).
float vMinimum(float left, float mid, float right) {
    const float rise = std::max(left, right) - mid;
    if (rise <= 0.0f) return 0.0f;
    return std::min(std::max(0.5f * (left - right) / rise, -0.5f), 0.5f);
}

} // namespace

Shift findShift(const uint8_t* look, const uint32_t* at, int count, const uint8_t* now, int width, int height,
                int cx, int cy, int radius) {
    constexpr int kMaxSide = 2 * 8 + 1;
    radius = std::min(radius, 8);
    const int side = 2 * radius + 1;
    float costs[kMaxSide * kMaxSide];
    Shift best{float(cx), float(cy), 255.0f};
    int bi = -1, bj = -1;
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            const float c = costAt(look, at, count, now, width, height, cx + i - radius, cy + j - radius);
            costs[j * side + i] = c;
            // Ties go to the shift nearest the one expected.
            if (c >= 0.0f && c < best.cost) best.cost = c, bi = i, bj = j;
        }
    if (bi < 0) return best;
    best.x = float(cx + bi - radius);
    best.y = float(cy + bj - radius);
    // The fraction only between two costs on either side; at the search's
    // edge (or beside a shift with no sample inside) the whole shift stands.
    auto cost = [&](int i, int j) { return i < 0 || j < 0 || i >= side || j >= side ? -1.0f : costs[j * side + i]; };
    const float l = cost(bi - 1, bj), r = cost(bi + 1, bj), u = cost(bi, bj - 1), d = cost(bi, bj + 1);
    if (l >= 0.0f && r >= 0.0f) best.x += vMinimum(l, best.cost, r);
    if (u >= 0.0f && d >= 0.0f) best.y += vMinimum(u, best.cost, d);
    return best;
}

void settleWhereStillRow(float* state, const float* cur, const uint8_t* lumaNow, const uint8_t* lumaBefore, int n,
                         float noise, int stillLevels) {
    auto moving = [&](int i) { return std::abs(int(lumaNow[i]) - int(lumaBefore[i])) > stillLevels; };
    // Runs of still cells settle in one call; a moving cell takes the new value.
    for (int i = 0; i < n;) {
        int j = i;
        while (j < n && !moving(j)) ++j;
        if (j > i) smoothTemporalRow(state + i, cur + i, j - i, noise);
        for (; j < n && moving(j); ++j) state[j] = cur[j];
        i = j;
    }
}

} // namespace awpe
