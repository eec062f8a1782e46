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

// The fraction of a pixel by which a parabola through three costs has its
// least, in [-0.5, 0.5].
float parabolaMinimum(float left, float mid, float right) {
    const float curve = left + right - 2.0f * mid;
    if (curve <= 0.0f) return 0.0f;
    return std::min(std::max(0.5f * (left - right) / curve, -0.5f), 0.5f);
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
    auto cost = [&](int i, int j) {
        const float c = i < 0 || j < 0 || i >= side || j >= side ? -1.0f : costs[j * side + i];
        return c < 0.0f ? best.cost : c;
    };
    best.x += parabolaMinimum(cost(bi - 1, bj), best.cost, cost(bi + 1, bj));
    best.y += parabolaMinimum(cost(bi, bj - 1), best.cost, cost(bi, bj + 1));
    return best;
}

void settleWhereStillRow(float* state, const float* cur, const uint8_t* lumaNow, const uint8_t* lumaBefore, int n,
                         float noise, int stillLevels) {
    constexpr int kRun = 256;
    for (int x0 = 0; x0 < n; x0 += kRun) {
        const int len = std::min(kRun, n - x0);
        // Runs of still cells settle in one call; a moving cell takes the new value.
        int i = 0;
        while (i < len) {
            int j = i;
            while (j < len && std::abs(int(lumaNow[x0 + j]) - int(lumaBefore[x0 + j])) <= stillLevels) ++j;
            if (j > i) smoothTemporalRow(state + x0 + i, cur + x0 + i, j - i, noise);
            for (; j < len && std::abs(int(lumaNow[x0 + j]) - int(lumaBefore[x0 + j])) > stillLevels; ++j)
                state[x0 + j] = cur[x0 + j];
            i = j;
        }
    }
}

} // namespace awpe
