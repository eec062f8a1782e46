// Matte quality on real photographs with hand-drawn person masks: loading
// the labelme examples at frame size, and the measures the quality tests and
// bench/quality share (IoU, old-background leakage, soft-edge width, flicker,
// pop-ins).
#ifndef AW_TESTS_ENGINE_MATTE_EVAL_H
#define AW_TESTS_ENGINE_MATTE_EVAL_H

#include "aw_portrait_sdk.h"
#include "image_io.h"

// The frames of these tests were tuned on libyuv's scaling; where libyuv
// is missing (the Windows build) the engine's own scaler makes them.
#if __has_include(<libyuv/scale.h>)
#include <libyuv/scale.h>
#define AW_TEST_FRAMES_BY_LIBYUV 1
#else
#include "scale.h"
#endif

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
#if defined(AW_TEST_FRAMES_BY_LIBYUV)
    return libyuv::I420Scale(src.data() + std::size_t(y0) * sw + x0, sw, su + c0, scw, sv + c0, scw, cw, ch,
                             out->data(), width, du, dcw, dv, dcw, width, height, libyuv::kFilterBilinear) == 0;
#else
    return awpe::i420Scale(src.data() + std::size_t(y0) * sw + x0, sw, su + c0, scw, sv + c0, scw, cw, ch,
                           out->data(), width, du, dcw, dv, dcw, width, height, awpe::kScaleBilinear) == 0;
#endif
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

struct Clip {
    std::string name;
    int width = 1280, height = 720;
    std::vector<std::vector<uint8_t>> frames;  // I420
    std::vector<std::vector<uint8_t>> truths;
};

// ---- running the engine ---------------------------------------------------------------

// A fresh engine with the plugin's settings (matte view on request: the
// luma shows the matte) and a flat background of luma backgroundY.
inline bool startEngine(const std::string& modelDir, int n, bool matteView, int backgroundY) {
    using namespace AWPortraitCVX;
    aw_effect_bg_release();
    aw_effect_set_params(2, true, matteView, 1, true, 0.07f);
    if (aw_effect_bg_init(modelDir.c_str(), n) != 0) return false;
    std::vector<uint8_t> bg(awimg::i420Size(16, 16), 128);
    std::fill(bg.begin(), bg.begin() + 256, uint8_t(backgroundY));
    return aw_effect_bg_mem(bg.data(), 16, 16) == 0;
}

// Runs frames through replacement; returns every frame (I420), or nothing
// when a call failed.
inline std::vector<std::vector<uint8_t>> replaceFrames(const std::vector<std::vector<uint8_t>>& frames, int width,
                                                       int height) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& source : frames) {
        out.push_back(source);
        if (AWPortraitCVX::aw_effect_bg_replace(out.back().data(), width, height) != 0) return {};
    }
    return out;
}

inline std::vector<uint8_t> lumaOf(const std::vector<uint8_t>& i420, int width, int height) {
    return std::vector<uint8_t>(i420.begin(), i420.begin() + std::size_t(width) * height);
}

// A still's figures. The still runs as a call would see it: the same
// picture three frames running, on a fresh engine.
struct StillFigures {
    double iou = 0, leakage = 0, edge = 0;
    std::vector<uint8_t> matte;     // luma size
    std::vector<uint8_t> overDark;  // I420, the composite over the dark background
};
constexpr int kDarkY = 16, kBrightY = 235;

inline bool measureStill(const std::string& modelDir, int n, const TruthFrame& t, const TruthBands& bands,
                         StillFigures* out) {
    const std::vector<std::vector<uint8_t>> frames(3, t.i420);
    std::vector<uint8_t> last[3];
    const int runs[3][2] = {{1, kDarkY}, {0, kDarkY}, {0, kBrightY}};  // matte view, background
    for (int r = 0; r < 3; ++r) {
        if (!startEngine(modelDir, n, runs[r][0] != 0, runs[r][1])) return false;
        auto done = replaceFrames(frames, t.width, t.height);
        if (done.empty()) return false;
        last[r] = std::move(done.back());
    }
    out->matte = lumaOf(last[0], t.width, t.height);
    out->overDark = last[1];
    out->iou = matteIoU(out->matte, t.truth);
    out->leakage = leakage(lumaOf(last[1], t.width, t.height), lumaOf(last[2], t.width, t.height), kDarkY, kBrightY,
                           t, bands);
    out->edge = softEdgeWidth(out->matte, t.width, t.height);
    return true;
}

// Mean IoU of a clip's mattes from frame `from` on.
inline double meanIoU(const std::vector<std::vector<uint8_t>>& mattes, const std::vector<std::vector<uint8_t>>& truths,
                      std::size_t from = 3) {
    double sum = 0;
    for (std::size_t k = from; k < mattes.size(); ++k) sum += matteIoU(mattes[k], truths[k]);
    return mattes.size() > from ? sum / double(mattes.size() - from) : 0.0;
}

// ---- clips ---------------------------------------------------------------------------

inline uint32_t xorshift(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// The photograph standing still, with fresh sensor noise (sigma about 3
// luma steps, 1.5 chroma) in every frame.
inline Clip staticNoisyClip(const TruthFrame& t, int frames) {
    Clip c;
    c.name = "static noisy";
    c.width = t.width;
    c.height = t.height;
    uint32_t seed = 12345;
    const std::size_t luma = std::size_t(t.width) * t.height;
    for (int k = 0; k < frames; ++k) {
        std::vector<uint8_t> f = t.i420;
        for (std::size_t i = 0; i < f.size(); ++i) {
            // Sum of four uniforms: close to a Gaussian, sigma 1 per unit.
            float n = 0;
            for (int j = 0; j < 4; ++j) n += float(xorshift(seed) >> 8) * (1.0f / 16777216.0f);
            n = (n - 2.0f) * 1.732f * (i < luma ? 3.0f : 1.5f);
            f[i] = uint8_t(std::min(std::max(int(std::lround(f[i] + n)), 0), 255));
        }
        c.frames.push_back(std::move(f));
        c.truths.push_back(t.truth);
    }
    return c;
}

// The clip with every sample moved by -1, 0 or +1 at random: the same
// footage as another colour converter or scaler would give it.
inline Clip withLevelNoise(Clip c, uint32_t seed) {
    for (auto& f : c.frames)
        for (uint8_t& v : f) v = uint8_t(std::min(std::max(int(v) + int(xorshift(seed) % 3) - 1, 0), 255));
    c.name += ", levels +-1";
    return c;
}

// The person the truth shows leftmost (largest part of the left third), cut
// out of the photograph at scale, walking left to right over a street at
// step px per frame, in from beyond the frame's left edge. dir: the labelme
// assets. False and *error set when a file is missing.
inline bool walkClip(const std::string& dir, int frames, int step, Clip* out, std::string* error) {
    Clip& c = *out;
    c.name = "walk " + std::to_string(step) + " px/frame";
    awimg::Image photo, mask, street;
    if (!loadMaskedImages(dir, "2011_000003", &photo, &mask, error)) return false;
    if (!awimg::decodeFile(dir + "/street.jpg", &street, error, 3)) return false;
    std::vector<uint8_t> bg;
    scaledI420(street, 0, 0, street.width, street.height, c.width, c.height, &bg);
    // Box of the person pixels in the left 45% of the photograph.
    int bx0 = photo.width, by0 = photo.height, bx1 = 0, by1 = 0;
    for (int y = 0; y < mask.height; ++y)
        for (int x = 0; x < mask.width * 45 / 100; ++x)
            if (vocClass(&mask.pixels[(std::size_t(y) * mask.width + x) * 3]) == kTruthPerson)
                bx0 = std::min(bx0, x), by0 = std::min(by0, y), bx1 = std::max(bx1, x), by1 = std::max(by1, y);
    bx0 &= ~1;
    by0 &= ~1;
    const int bw = (bx1 - bx0 + 2) & ~1, bh = (by1 - by0 + 2) & ~1;
    const int ch = c.height * 80 / 100 & ~1, cw = (bw * ch / bh + 1) & ~1;
    std::vector<uint8_t> cut;
    scaledI420(photo, bx0, by0, bw, bh, cw, ch, &cut);
    std::vector<uint8_t> cutTruth = sampledTruth(mask, bx0, by0, bw, bh, cw, ch);
    for (uint8_t& v : cutTruth) v = v == kTruthPerson;  // the cut-out's own other pixels are the street
    const int top = c.height - ch;
    const int W = c.width, H = c.height, CW = W / 2, CWc = cw / 2;
    for (int k = 0; k < frames; ++k) {
        const int left = (-cw / 2 + k * step) & ~1;
        std::vector<uint8_t> f = bg, truth(std::size_t(W) * H, kTruthBackground);
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                const int fx = left + x, fy = top + y;
                if (fx < 0 || fx >= W || !cutTruth[std::size_t(y) * cw + x]) continue;
                f[std::size_t(fy) * W + fx] = cut[std::size_t(y) * cw + x];
                truth[std::size_t(fy) * W + fx] = kTruthPerson;
                if ((x | y) & 1) continue;
                const std::size_t src = std::size_t(y / 2) * CWc + x / 2, dst = std::size_t(fy / 2) * CW + fx / 2;
                const std::size_t srcPlane = std::size_t(cw) * ch / 4, dstPlane = std::size_t(W) * H / 4;
                const std::size_t srcU = std::size_t(cw) * ch, dstU = std::size_t(W) * H;
                f[dstU + dst] = cut[srcU + src];
                f[dstU + dstPlane + dst] = cut[srcU + srcPlane + src];
            }
        c.frames.push_back(std::move(f));
        c.truths.push_back(std::move(truth));
    }
    return true;
}

// A 16:9 window over the group photograph that pans across and zooms in.
inline bool panClip(const std::string& dir, int frames, Clip* out, std::string* error) {
    Clip& c = *out;
    c.name = "pan and zoom";
    awimg::Image photo, mask;
    if (!loadMaskedImages(dir, "2011_000006", &photo, &mask, error)) return false;
    for (int k = 0; k < frames; ++k) {
        const double s = double(k) / (frames - 1);
        const int cw = int(photo.width * (1.0 - 0.3 * s)) & ~1, chh = (cw * 9 / 16) & ~1;
        const int x0 = int((photo.width - cw) * s), y0 = int((photo.height - chh) * (0.2 + 0.4 * s));
        std::vector<uint8_t> f;
        scaledI420(photo, x0, y0, cw, chh, c.width, c.height, &f);
        c.frames.push_back(std::move(f));
        c.truths.push_back(sampledTruth(mask, x0, y0, cw, chh, c.width, c.height));
    }
    return true;
}

// Ghosting: the mean matte (0..1) on background pixels more than 4 px from
// the person that were the person lag frames before, over the frames from
// lag on.
inline double ghostShare(const std::vector<std::vector<uint8_t>>& mattes, const Clip& c, int lag = 3) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t k = std::size_t(lag); k < mattes.size(); ++k) {
        const auto toPerson = distanceTo(c.width, c.height, [&](std::size_t i) { return c.truths[k][i] == kTruthPerson; });
        for (std::size_t i = 0; i < toPerson.size(); ++i)
            if (toPerson[i] > 4.0f && c.truths[k - lag][i] == kTruthPerson && c.truths[k][i] == kTruthBackground)
                sum += mattes[k][i] / 255.0, ++n;
    }
    return n ? sum / double(n) : 0.0;
}

// Flicker on a clip that stands still: the mean frame-to-frame change after
// the first five frames, of the input and of the composite (over flat grey)
// on the background more than 12 px from the person, and of the matte on
// the band 12 px either side of the outline. The truth is the first frame's.
struct Flicker {
    double input = 0, background = 0, outline = 0;
};

inline bool measureFlicker(const std::string& modelDir, int n, const Clip& c, const TruthBands& bands, Flicker* out) {
    if (!startEngine(modelDir, n, true, 128)) return false;
    const auto mattes = replaceFrames(c.frames, c.width, c.height);
    if (!startEngine(modelDir, n, false, 128)) return false;
    const auto outs = replaceFrames(c.frames, c.width, c.height);
    if (mattes.empty() || outs.empty()) return false;
    Flicker r;
    std::size_t nb = 0, ne = 0;
    const std::vector<uint8_t>& truth = c.truths[0];
    for (std::size_t k = 6; k < outs.size(); ++k)
        for (std::size_t i = 0; i < truth.size(); ++i) {
            if (truth[i] == kTruthBackground && bands.toPerson[i] > 12.0f) {
                r.input += std::abs(int(c.frames[k][i]) - int(c.frames[k - 1][i]));
                r.background += std::abs(int(outs[k][i]) - int(outs[k - 1][i]));
                ++nb;
            } else if (truth[i] != kTruthVoid && bands.toPerson[i] <= 12.0f && bands.toBackground[i] <= 12.0f) {
                r.outline += std::abs(int(mattes[k][i]) - int(mattes[k - 1][i]));
                ++ne;
            }
        }
    r.input /= double(std::max<std::size_t>(nb, 1));
    r.background /= double(std::max<std::size_t>(nb, 1));
    r.outline /= double(std::max<std::size_t>(ne, 1));
    *out = r;
    return true;
}

// A moving clip's figures, from its mattes.
struct ClipFigures {
    double iou = 0, ghost = 0;
    int popIns = 0;
};

inline bool measureClip(const std::string& modelDir, int n, const Clip& c, ClipFigures* out) {
    if (!startEngine(modelDir, n, true, kDarkY)) return false;
    auto mattes = replaceFrames(c.frames, c.width, c.height);
    if (mattes.empty()) return false;
    for (auto& m : mattes) m = lumaOf(m, c.width, c.height);
    out->iou = meanIoU(mattes, c.truths);
    out->ghost = ghostShare(mattes, c);
    out->popIns = countPopIns(mattes, c.truths, c.width, c.height);
    return true;
}

} // namespace awtest

#endif // AW_TESTS_ENGINE_MATTE_EVAL_H
