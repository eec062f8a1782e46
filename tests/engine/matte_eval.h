// Matte quality on real photographs with hand-drawn person masks: loading
// the labelme examples at frame size, and the measures the quality tests and
// bench/quality share (IoU, old-background leakage, soft-edge width, flicker,
// pop-ins).
#ifndef AW_TESTS_ENGINE_MATTE_EVAL_H
#define AW_TESTS_ENGINE_MATTE_EVAL_H

#include "aw_portrait_sdk.h"
#include "image_io.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace awtest {

// Truth classes of a frame pixel.
enum : uint8_t { kTruthBackground = 0, kTruthPerson = 1, kTruthVoid = 2 };

// A picture at frame size with its truth, one class per luma pixel.
struct TruthFrame {
    int width = 0, height = 0;
    std::vector<uint8_t> i420;
    std::vector<uint8_t> truth;
};

// Class of a VOC palette colour: person, and what a person holds (bottle), is
// the person; the annotators' "ignore" regions are not judged.
inline uint8_t vocClass(const uint8_t* rgb) {
    auto is = [&](int r, int g, int b) { return rgb[0] == r && rgb[1] == g && rgb[2] == b; };
    if (is(192, 128, 128) || is(128, 0, 128)) return kTruthPerson;
    if (is(224, 224, 192)) return kTruthVoid;
    return kTruthBackground;
}

// Picture scaled to width x height (bilinear), as I420.
inline bool scaledI420(const awimg::Image& image, int x0, int y0, int cw, int ch, int width, int height,
                       std::vector<uint8_t>* out) {
    std::vector<uint8_t> src;
    if (!awimg::imageToI420(image, &src)) return false;
    const int sw = image.width, sh = image.height, scw = (sw + 1) / 2, dcw = (width + 1) / 2;
    const uint8_t* su = src.data() + std::size_t(sw) * sh;
    const uint8_t* sv = su + std::size_t(scw) * ((sh + 1) / 2);
    out->assign(awimg::i420Size(width, height), 0);
    uint8_t* du = out->data() + std::size_t(width) * height;
    uint8_t* dv = du + std::size_t(dcw) * ((height + 1) / 2);
    x0 &= ~1;
    y0 &= ~1;
    const std::size_t c0 = std::size_t(y0 / 2) * scw + x0 / 2;
    return libyuv::I420Scale(src.data() + std::size_t(y0) * sw + x0, sw, su + c0, scw, sv + c0, scw, cw, ch,
                             out->data(), width, du, dcw, dv, dcw, width, height, libyuv::kFilterBilinear) == 0;
}

// Class map of a rectangle of a mask picture, sampled to width x height.
inline std::vector<uint8_t> sampledTruth(const awimg::Image& mask, int x0, int y0, int cw, int ch, int width,
                                         int height) {
    std::vector<uint8_t> truth(std::size_t(width) * height);
    x0 &= ~1;
    y0 &= ~1;
    for (int y = 0; y < height; ++y) {
        const int sy = std::min(y0 + int((y + 0.5) * ch / height), mask.height - 1);
        for (int x = 0; x < width; ++x) {
            const int sx = std::min(x0 + int((x + 0.5) * cw / width), mask.width - 1);
            truth[std::size_t(y) * width + x] = vocClass(&mask.pixels[(std::size_t(sy) * mask.width + sx) * 3]);
        }
    }
    return truth;
}

// Loads dir/name.jpg and its class mask dir/name.png.
inline bool loadMaskedImages(const std::string& dir, const std::string& name, awimg::Image* photo,
                             awimg::Image* mask, std::string* error) {
    if (!awimg::decodeFile(dir + "/" + name + ".jpg", photo, error, 3)) return false;
    if (!awimg::decodeFile(dir + "/" + name + ".png", mask, error, 3)) return false;
    if (photo->width != mask->width || photo->height != mask->height) {
        *error = name + ": photograph and mask differ in size";
        return false;
    }
    return true;
}

// A labelme photograph, whole, scaled to height rows (aspect kept, even width).
inline bool loadMaskedPhoto(const std::string& dir, const std::string& name, int height, TruthFrame* out,
                            std::string* error) {
    awimg::Image photo, mask;
    if (!loadMaskedImages(dir, name, &photo, &mask, error)) return false;
    const int width = (int(std::lround(double(height) * photo.width / photo.height)) + 1) & ~1;
    out->width = width;
    out->height = height;
    out->truth = sampledTruth(mask, 0, 0, photo.width, photo.height, width, height);
    return scaledI420(photo, 0, 0, photo.width, photo.height, width, height, &out->i420);
}

// Distance in pixels (chamfer 1, sqrt 2) from each pixel to the nearest pixel
// for which inside(i) holds.
template <typename Inside>
std::vector<float> distanceTo(int width, int height, Inside inside) {
    const float kFar = 1e9f, kDiag = 1.41421356f;
    std::vector<float> d(std::size_t(width) * height);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = inside(i) ? 0.0f : kFar;
    auto at = [&](int x, int y) -> float& { return d[std::size_t(y) * width + x]; };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float v = at(x, y);
            if (x > 0) v = std::min(v, at(x - 1, y) + 1.0f);
            if (y > 0) {
                v = std::min(v, at(x, y - 1) + 1.0f);
                if (x > 0) v = std::min(v, at(x - 1, y - 1) + kDiag);
                if (x + 1 < width) v = std::min(v, at(x + 1, y - 1) + kDiag);
            }
            at(x, y) = v;
        }
    for (int y = height - 1; y >= 0; --y)
        for (int x = width - 1; x >= 0; --x) {
            float v = at(x, y);
            if (x + 1 < width) v = std::min(v, at(x + 1, y) + 1.0f);
            if (y + 1 < height) {
                v = std::min(v, at(x, y + 1) + 1.0f);
                if (x + 1 < width) v = std::min(v, at(x + 1, y + 1) + kDiag);
                if (x > 0) v = std::min(v, at(x - 1, y + 1) + kDiag);
            }
            at(x, y) = v;
        }
    return d;
}

// Regions of a truth map: the band just outside the person where leakage is
// read, and the band on both sides of the outline (edge flicker).
struct TruthBands {
    std::vector<float> toPerson;      // distance to the nearest person pixel
    std::vector<float> toBackground;  // distance to the nearest background pixel
};

inline TruthBands truthBands(const TruthFrame& t) {
    TruthBands b;
    b.toPerson = distanceTo(t.width, t.height, [&](std::size_t i) { return t.truth[i] == kTruthPerson; });
    b.toBackground = distanceTo(t.width, t.height, [&](std::size_t i) { return t.truth[i] == kTruthBackground; });
    return b;
}

// Matte >= 128 against the person, void pixels not counted.
inline double matteIoU(const std::vector<uint8_t>& matte, const std::vector<uint8_t>& truth) {
    std::size_t both = 0, either = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        if (truth[i] == kTruthVoid) continue;
        const bool person = matte[i] >= 128, truePerson = truth[i] == kTruthPerson;
        both += person && truePerson;
        either += person || truePerson;
    }
    return either ? double(both) / double(either) : 1.0;
}

// Old background left after replacement, from the lumas of two composites
// over flat new backgrounds of luma darkY and brightY: 1 - (dark - bright) /
// (darkY - brightY) is the share of the pixel that is not the new picture
// (0 clean, 1 untouched). Mean over background pixels 1 to 12 px outside
// the person.
inline double leakage(const std::vector<uint8_t>& overDark, const std::vector<uint8_t>& overBright, int darkY,
                      int brightY, const TruthFrame& t, const TruthBands& bands) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.truth.size(); ++i) {
        if (t.truth[i] != kTruthBackground || bands.toPerson[i] > 12.0f) continue;
        const double newShare = double(int(overBright[i]) - int(overDark[i])) / double(brightY - darkY);
        sum += std::min(std::max(1.0 - newShare, 0.0), 1.0);
        ++n;
    }
    return n ? sum / double(n) : 0.0;
}

// Soft-edge width: pixels of a matte between 5% and 95% per pixel of its
// outline (matte >= 128 pixels with a 4-neighbour below).
inline double softEdgeWidth(const std::vector<uint8_t>& matte, int width, int height) {
    std::size_t soft = 0, outline = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t i = std::size_t(y) * width + x;
            soft += matte[i] >= 13 && matte[i] <= 242;
            if (matte[i] < 128) continue;
            const bool edge = (x > 0 && matte[i - 1] < 128) || (x + 1 < width && matte[i + 1] < 128) ||
                              (y > 0 && matte[i - width] < 128) || (y + 1 < height && matte[i + width] < 128);
            outline += edge;
        }
    return outline ? double(soft) / double(outline) : 0.0;
}

// Pop-ins in a clip's mattes: a connected region over 2% of the frame whose
// matte jumps by more than half from one frame to the next, where the truth
// did not change, and comes back (most of it within a quarter of its value
// before) within 5 frames. Read on every 4th pixel of every 4th row.
inline int countPopIns(const std::vector<std::vector<uint8_t>>& mattes, const std::vector<std::vector<uint8_t>>& truths,
                       int width, int height) {
    constexpr int kStep = 4;
    const int gw = width / kStep, gh = height / kStep;
    const std::size_t cells = std::size_t(gw) * gh;
    auto cell = [&](const std::vector<uint8_t>& plane, std::size_t c) {
        return plane[std::size_t(c / gw) * kStep * width + (c % gw) * kStep];
    };
    int popIns = 0;
    std::vector<int> label(cells);
    std::vector<std::size_t> stack, region;
    for (std::size_t t = 1; t < mattes.size(); ++t) {
        const auto &prev = mattes[t - 1], &cur = mattes[t];
        std::vector<uint8_t> jump(cells);
        for (std::size_t c = 0; c < cells; ++c)
            jump[c] = std::abs(int(cell(cur, c)) - int(cell(prev, c))) > 128 &&
                      cell(truths[t], c) == cell(truths[t - 1], c);
        std::fill(label.begin(), label.end(), 0);
        for (std::size_t seed = 0; seed < cells; ++seed) {
            if (!jump[seed] || label[seed]) continue;
            region.clear();
            stack.assign(1, seed);
            label[seed] = 1;
            while (!stack.empty()) {
                const std::size_t c = stack.back();
                stack.pop_back();
                region.push_back(c);
                const int cx = int(c % gw), cy = int(c / gw);
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = cx + dx, ny = cy + dy;
                        if (nx < 0 || ny < 0 || nx >= gw || ny >= gh) continue;
                        const std::size_t nc = std::size_t(ny) * gw + nx;
                        if (jump[nc] && !label[nc]) label[nc] = 1, stack.push_back(nc);
                    }
            }
            if (region.size() * 50 <= cells) continue;
            for (std::size_t k = t + 1; k <= t + 5 && k < mattes.size(); ++k) {
                std::size_t back = 0;
                for (std::size_t c : region) back += std::abs(int(cell(mattes[k], c)) - int(cell(prev, c))) < 64;
                if (back * 2 > region.size()) {
                    ++popIns;
                    break;
                }
            }
        }
    }
    return popIns;
}

} // namespace awtest

#endif // AW_TESTS_ENGINE_MATTE_EVAL_H
