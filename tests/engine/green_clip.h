// A synthetic green-screen clip with an exact matte: a figure (head, hair
// strands, shoulders) in front of an unevenly lit green backdrop, with green
// light spilled onto the figure's rim and sensor noise. Used by the quality
// test and the benchmarks.
#ifndef AW_TESTS_ENGINE_GREEN_CLIP_H
#define AW_TESTS_ENGINE_GREEN_CLIP_H

#include "image_io.h"
#include "test_assets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace awtest {

struct GreenFrame {
    int width = 0, height = 0;
    std::vector<uint8_t> truth;     // 1 where the figure is, per pixel centre
    std::vector<uint8_t> rimDepth;  // figure pixels: distance to the backdrop in pixels, capped at 255
    std::vector<uint8_t> rgb;       // the picture, bytes R, G, B
    std::vector<uint8_t> i420;      // the same as an I420 frame
};

// Chamfer (3-4) distance, in pixels, from each truth pixel to the nearest
// backdrop pixel; 0 on the backdrop.
inline std::vector<uint8_t> rimDistance(const std::vector<uint8_t>& truth, int w, int h) {
    const int kInf = 1 << 20;
    std::vector<int> d(truth.size());
    for (std::size_t i = 0; i < truth.size(); ++i) d[i] = truth[i] ? kInf : 0;
    auto relax = [&](int x, int y, int dx, int dy, int cost) {
        const int nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) return;
        int& here = d[std::size_t(y) * w + x];
        here = std::min(here, d[std::size_t(ny) * w + nx] + cost);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            relax(x, y, -1, 0, 3), relax(x, y, 0, -1, 3), relax(x, y, -1, -1, 4), relax(x, y, 1, -1, 4);
        }
    for (int y = h - 1; y >= 0; --y)
        for (int x = w - 1; x >= 0; --x) {
            relax(x, y, 1, 0, 3), relax(x, y, 0, 1, 3), relax(x, y, 1, 1, 4), relax(x, y, -1, 1, 4);
        }
    std::vector<uint8_t> out(truth.size());
    for (std::size_t i = 0; i < d.size(); ++i) out[i] = uint8_t(std::min(d[i] / 3, 255));
    return out;
}

inline float distanceToSegment(float px, float py, float ax, float ay, float bx, float by) {
    const float vx = bx - ax, vy = by - ay;
    const float t = std::min(1.0f, std::max(0.0f, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)));
    return std::hypot(px - ax - t * vx, py - ay - t * vy);
}

// Frame index shifts the figure a little, so a clip has motion.
inline GreenFrame makeGreenFrame(int w, int h, int index) {
    GreenFrame f;
    f.width = w;
    f.height = h;
    const float s = h / 720.0f;  // figure drawn for 720 rows, scaled
    const float cx = w * 0.5f + 6.0f * index * s, headY = h * 0.36f;
    const float headRx = 95 * s, headRy = 120 * s;
    f.truth.assign(std::size_t(w) * h, 0);
    // Parts: 0 backdrop, 1 skin, 2 shirt, 3 hair.

    // Hair strands: polylines rising from the crown, 2 to 3 pixels wide.
    struct Strand {
        float ax, ay, bx, by, cx2, cy2, halfWidth;
        float minX, minY, maxX, maxY;  // bounding box, to skip far pixels
    };
    std::vector<Strand> strands;
    XorShift rng(1234);
    for (int i = 0; i < 36; ++i) {
        const float angle = -2.6f + 2.2f * (float(i) + 0.5f) / 36.0f;  // fan over the top of the head
        const float baseX = cx + std::cos(angle) * headRx * 0.9f, baseY = headY + std::sin(angle) * headRy * 0.9f;
        const float len = (70 + float(rng.below(60))) * s;
        const float bend = (float(rng.below(40)) - 20.0f) * s;
        const float midX = baseX + std::cos(angle) * len * 0.5f + bend, midY = baseY + std::sin(angle) * len * 0.5f;
        const float tipX = baseX + std::cos(angle) * len + 2 * bend, tipY = baseY + std::sin(angle) * len;
        const float hw = (2.0f + float(rng.below(2))) * 0.5f * std::max(s, 1.0f);
        strands.push_back({baseX, baseY, midX, midY, tipX, tipY, hw,
                           std::min({baseX, midX, tipX}) - hw, std::min({baseY, midY, tipY}) - hw,
                           std::max({baseX, midX, tipX}) + hw, std::max({baseY, midY, tipY}) + hw});
    }
    // Edges are anti-aliased as a lens and sensor would: 3 x 3 samples a
    // pixel; the truth is where most samples hit the figure.
    auto partAt = [&](float px, float py) -> uint8_t {
        const float hx = (px - cx) / headRx, hy = (py - headY) / headRy;
        if (hx * hx + hy * hy < 1.0f) return 1;
        // Neck and shoulders: a rounded trapezoid from below the chin.
        const float top = headY + headRy * 0.8f;
        if (py > top) {
            const float grow = std::min(1.0f, (py - top) / (90 * s));
            const float half = 50 * s + grow * 260 * s;
            if (std::fabs(px - cx) < half) return py < top + 40 * s ? 1 : 2;
        }
        for (const Strand& st : strands)
            if (px >= st.minX && px <= st.maxX && py >= st.minY && py <= st.maxY &&
                (distanceToSegment(px, py, st.ax, st.ay, st.bx, st.by) < st.halfWidth ||
                 distanceToSegment(px, py, st.bx, st.by, st.cx2, st.cy2) < st.halfWidth))
                return 3;
        return 0;
    };
    constexpr int kSamples = 3;
    std::vector<uint8_t> coverage(std::size_t(w) * h * 4, 0);  // samples per part 0..3
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* cov = &coverage[(std::size_t(y) * w + x) * 4];
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx)
                    ++cov[partAt(x + (sx + 0.5f) / kSamples, y + (sy + 0.5f) / kSamples)];
            f.truth[std::size_t(y) * w + x] = cov[0] * 2 < kSamples * kSamples ? 1 : 0;
        }
    f.rimDepth = rimDistance(f.truth, w, h);

    const float green[3] = {30, 172, 62}, skin[3] = {214, 166, 136}, shirt[3] = {44, 52, 122}, hair[3] = {72, 46, 30};
    f.rgb.resize(std::size_t(w) * h * 3);
    XorShift noise(77u + uint32_t(index));
    const float rim = 8.0f * std::max(s, 1.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * w + x;
            // One soft light from the upper left and a darker bottom right.
            const float lx = float(x) / w - 0.25f, ly = float(y) / h - 0.2f;
            const float light = 0.72f + 0.28f * std::exp(-(lx * lx + ly * ly) * 2.5f);
            // Green light bounced from the backdrop onto the figure's rim.
            const float spill = 0.35f * std::max(0.0f, 1.0f - float(f.rimDepth[i]) / rim);
            const float* colours[4] = {green, skin, shirt, hair};
            const uint8_t* cov = &coverage[i * 4];
            float c[3] = {0, 0, 0};
            for (int part = 0; part < 4; ++part) {
                const float weight = float(cov[part]) / (kSamples * kSamples);
                for (int k = 0; k < 3; ++k) {
                    const float lit = colours[part][k] * light;
                    c[k] += weight * (part ? lit * (1 - spill) + green[k] * light * spill : lit);
                }
            }
            for (int k = 0; k < 3; ++k) {
                const float v = c[k] + float(int(noise.below(7)) - 3);
                f.rgb[3 * i + k] = uint8_t(std::min(255.0f, std::max(0.0f, v)) + 0.5f);
            }
        }
    awimg::Image img;
    img.width = w;
    img.height = h;
    img.channels = 3;
    img.pixels = f.rgb;
    awimg::imageToI420(img, &f.i420);
    return f;
}

} // namespace awtest

#endif // AW_TESTS_ENGINE_GREEN_CLIP_H
