// The edge's colour check's input for its benchmarks, at the square
// model's size: a person it is sure of (a disk in two colours), a ring of
// the background's hue it takes for the person too, the background sure
// around; colours with noise. About as many cells are near both sides as
// on the 720p bench frame.
#ifndef AW_BENCH_CHOKE_PICTURE_H
#define AW_BENCH_CHOKE_PICTURE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace awbench {

struct ChokePicture {
    static constexpr int kWidth = 256, kHeight = 256;
    std::vector<float> probabilities;
    std::vector<uint8_t> y, u, v;
};

inline ChokePicture chokePicture() {
    constexpr int w = ChokePicture::kWidth, h = ChokePicture::kHeight, hw = w / 2;
    ChokePicture pic;
    pic.probabilities.resize(std::size_t(w) * h);
    pic.y.resize(pic.probabilities.size());
    pic.u.resize(std::size_t(hw) * (h / 2));
    pic.v.resize(pic.u.size());
    uint32_t seed = 1;
    auto noisy = [&](int value) {
        seed = seed * 1664525u + 1013904223u;
        return uint8_t(std::min(std::max(value + int(seed >> 28) - 8, 0), 255));
    };
    auto region = [](int x, int r) {  // person, ring, background
        const double d = std::hypot(x - 0.5 * w, r - 0.6 * h) - 0.3 * w;
        return d < 0 ? 0 : d < 6 ? 1 : 2;
    };
    const uint8_t colours[3][3] = {{60, 150, 110}, {170, 120, 140}, {62, 100, 150}};
    auto colourOf = [&](int x, int r) {
        const int k = region(x, r);
        return colours[k == 0 ? (x / 6) % 2 : 2];
    };
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            pic.probabilities[std::size_t(r) * w + x] = region(x, r) < 2 ? 1.0f : 0.0f;
            pic.y[std::size_t(r) * w + x] = noisy(colourOf(x, r)[0]);
            if (r % 2 == 0 && x % 2 == 0) {
                pic.u[std::size_t(r / 2) * hw + x / 2] = noisy(colourOf(x, r)[1]);
                pic.v[std::size_t(r / 2) * hw + x / 2] = noisy(colourOf(x, r)[2]);
            }
        }
    return pic;
}

} // namespace awbench

#endif // AW_BENCH_CHOKE_PICTURE_H
