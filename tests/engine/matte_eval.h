// Matte quality on real photographs with hand-drawn person masks: loading
// the labelme examples at frame size, and the measures the quality tests and
// bench/quality share (IoU, old-background leakage, soft-edge width, flicker,
// pop-ins), and clips made from the photographs (a person walking in, pans,
// sways, cuts, stills under camera noise) with the measures of a matte over
// time (vanishing people, following a cut).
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

// Pop-ins in a clip's mattes: frames in which more than 2% of the frame
// jumps by more than half from the frame before, where the truth did not
// change, and most of it comes back (to within a quarter of its value
// before) within 5 frames; "it" being the places whose truth is then still
// what it was before the jump, and those most of the jump: a matte that
// catches up with a person late and then follows them on as they leave a
// place went where the truth went, it did not come back from a pop-in.
// The jumps are taken over the whole frame, not per connected region:
// several people, or pieces of one, that vanish together are the one pop-in
// a viewer sees, and pieces each under 2% are not missed. Read on every 4th pixel of every 4th row. *largest, where
// given: the largest pop-in's jump, as a share of the frame. shifts, where
// given: how far the whole picture moved right in each frame (px, from the
// frame before); each place is then followed where the picture took it, so
// that a matte that moves with the picture does not jump where its edge
// lies off the truth's, nor come back where the picture turns.
inline int countPopIns(const std::vector<std::vector<uint8_t>>& mattes, const std::vector<std::vector<uint8_t>>& truths,
                       int width, int height, double* largest = nullptr, const std::vector<int>* shifts = nullptr) {
    constexpr int kStep = 4;
    const int gw = width / kStep, gh = height / kStep;
    const std::size_t cells = std::size_t(gw) * gh;
    // Where the picture took the place x of frame from in frame to.
    auto moved = [&](int x, std::size_t from, std::size_t to) {
        for (std::size_t k = from + 1; shifts && k <= to; ++k) x += (*shifts)[k];
        for (std::size_t k = to + 1; shifts && k <= from; ++k) x -= (*shifts)[k];
        return x;
    };
    auto value = [&](const std::vector<uint8_t>& plane, int x, int y) { return plane[std::size_t(y) * width + x]; };
    int popIns = 0;
    if (largest) *largest = 0;
    struct Place {
        int x, y, before;  // the place in the frame of the jump, and where it lay in the frame before
    };
    std::vector<Place> jumped;
    for (std::size_t t = 1; t < mattes.size(); ++t) {
        const auto &prev = mattes[t - 1], &cur = mattes[t];
        jumped.clear();
        for (int gy = 0; gy < gh; ++gy)
            for (int gx = 0; gx < gw; ++gx) {
                const int x = gx * kStep, y = gy * kStep, b = moved(x, t, t - 1);
                if (b < 0 || b >= width) continue;
                if (std::abs(int(value(cur, x, y)) - int(value(prev, b, y))) > 128 &&
                    value(truths[t], x, y) == value(truths[t - 1], b, y))
                    jumped.push_back({x, y, b});
            }
        if (jumped.size() * 50 <= cells) continue;
        for (std::size_t k = t + 1; k <= t + 5 && k < mattes.size(); ++k) {
            std::size_t back = 0, stayed = 0;
            for (const Place& p : jumped) {
                const int xk = moved(p.x, t, k);
                if (xk < 0 || xk >= width || value(truths[k], xk, p.y) != value(truths[t - 1], p.before, p.y)) continue;
                ++stayed;
                back += std::abs(int(value(mattes[k], xk, p.y)) - int(value(prev, p.before, p.y))) < 64;
            }
            if (stayed * 2 > jumped.size() && back * 2 > stayed) {
                ++popIns;
                if (largest) *largest = std::max(*largest, double(jumped.size()) / double(cells));
                break;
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
    std::vector<float> motion;  // px the picture moved since the frame before
    std::vector<int> shift;     // px it moved right, where it moved as one (a sway); else empty
    int cut = -1;               // the first frame of a new picture, where there is one
};

// ---- the sample's astronaut ------------------------------------------------------------

// A box of pixels, its right and bottom edges outside.
struct PixelBox {
    int x0, y0, x1, y1;
};

// The wall right of the astronaut's neck and above her suit's ring, in
// astronaut.png's pixels (512 x 512): where the sample clip's matte keeps a
// white cloud of the old wall over the new background.
constexpr PixelBox kAstronautNeckWall = {280, 148, 314, 190};

// Share of the old picture left in a box of a replaced frame's luma over a
// flat new background of luma newY: the mean distance of the output to
// newY against the input's (0 replaced, 1 untouched). With minLuma, only
// the pixels whose input is at least that bright count: a light wall
// beside a darker person is judged up to the person's outline, however it
// runs through the box.
inline double oldPictureShare(const uint8_t* out, const uint8_t* in, int width, const PixelBox& b, int newY,
                              int minLuma = 0) {
    double left = 0, whole = 0;
    for (int y = b.y0; y < b.y1; ++y)
        for (int x = b.x0; x < b.x1; ++x) {
            const std::size_t i = std::size_t(y) * width + x;
            if (in[i] < minLuma) continue;
            left += std::abs(int(out[i]) - newY);
            whole += std::abs(int(in[i]) - newY);
        }
    return whole > 0 ? left / whole : 0.0;
}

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

// Runs frames through one effect, effect(frame, width, height); returns
// every frame (I420), or nothing when a call failed.
template <typename Effect>
std::vector<std::vector<uint8_t>> processFrames(const std::vector<std::vector<uint8_t>>& frames, int width, int height,
                                                Effect effect) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& source : frames) {
        out.push_back(source);
        if (effect(out.back().data(), width, height) != 0) return {};
    }
    return out;
}

inline std::vector<std::vector<uint8_t>> replaceFrames(const std::vector<std::vector<uint8_t>>& frames, int width,
                                                       int height) {
    return processFrames(frames, width, height, AWPortraitCVX::aw_effect_bg_replace);
}

inline std::vector<std::vector<uint8_t>> blurFrames(const std::vector<std::vector<uint8_t>>& frames, int width,
                                                    int height, int level) {
    return processFrames(frames, width, height, [level](uint8_t* f, int w, int h) {
        return AWPortraitCVX::aw_effect_bg_bokeh(f, w, h, level);
    });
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

// The last frame (I420) of a still's run through replacement on a fresh
// engine; with matteView its luma is the matte.
inline bool runStill(const std::string& modelDir, int n, const std::vector<uint8_t>& i420, int width, int height,
                     bool matteView, int backgroundY, std::vector<uint8_t>* last) {
    if (!startEngine(modelDir, n, matteView, backgroundY)) return false;
    auto done = replaceFrames(std::vector<std::vector<uint8_t>>(3, i420), width, height);
    if (done.empty()) return false;
    *last = std::move(done.back());
    return true;
}

inline bool measureStill(const std::string& modelDir, int n, const TruthFrame& t, const TruthBands& bands,
                         StillFigures* out) {
    std::vector<uint8_t> last[3];
    const int runs[3][2] = {{1, kDarkY}, {0, kDarkY}, {0, kBrightY}};  // matte view, background
    for (int r = 0; r < 3; ++r)
        if (!runStill(modelDir, n, t.i420, t.width, t.height, runs[r][0] != 0, runs[r][1], &last[r])) return false;
    out->matte = lumaOf(last[0], t.width, t.height);
    out->overDark = last[1];
    out->iou = matteIoU(out->matte, t.truth);
    out->leakage = leakage(lumaOf(last[1], t.width, t.height), lumaOf(last[2], t.width, t.height), kDarkY, kBrightY,
                           t, bands);
    out->edge = softEdgeWidth(out->matte, t.width, t.height);
    return true;
}

inline bool judged(const std::vector<uint8_t>& truth) {
    return std::any_of(truth.begin(), truth.end(), [](uint8_t v) { return v != kTruthVoid; });
}

// Mean IoU of a clip's mattes from frame `from` on, over the frames with a
// truth (-1 where none has one), and the least of a frame in *worst.
inline double meanIoU(const std::vector<std::vector<uint8_t>>& mattes, const std::vector<std::vector<uint8_t>>& truths,
                      std::size_t from = 3, double* worst = nullptr) {
    double sum = 0, least = 1;
    std::size_t n = 0;
    for (std::size_t k = from; k < mattes.size(); ++k) {
        if (!judged(truths[k])) continue;
        const double iou = matteIoU(mattes[k], truths[k]);
        sum += iou, least = std::min(least, iou), ++n;
    }
    if (worst) *worst = n ? least : -1.0;
    return n ? sum / double(n) : -1.0;
}

// ---- clips ---------------------------------------------------------------------------

inline uint32_t xorshift(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// The photograph standing still under a camera: exposure times the light
// (the gamma-encoded levels scaled by exposure^(1/2.2) towards black), with
// fresh sensor noise in every frame, close to a Gaussian of sigma lumaSigma
// luma steps and chromaSigma chroma steps.
inline Clip noisyStillClip(const TruthFrame& t, const std::string& name, int frames, double exposure, float lumaSigma,
                           float chromaSigma) {
    Clip c;
    c.name = name;
    c.width = t.width;
    c.height = t.height;
    uint32_t seed = 12345;
    const std::size_t luma = std::size_t(t.width) * t.height;
    const float gain = float(std::pow(exposure, 1.0 / 2.2));
    std::vector<float> lit(t.i420.begin(), t.i420.end());
    if (gain != 1.0f)
        for (std::size_t i = 0; i < lit.size(); ++i) {
            const float black = i < luma ? 16.0f : 128.0f;
            lit[i] = black + (lit[i] - black) * gain;
        }
    for (int k = 0; k < frames; ++k) {
        std::vector<uint8_t> f(t.i420.size());
        for (std::size_t i = 0; i < f.size(); ++i) {
            // Sum of four uniforms: close to a Gaussian, sigma 1 per unit.
            float n = 0;
            for (int j = 0; j < 4; ++j) n += float(xorshift(seed) >> 8) * (1.0f / 16777216.0f);
            n = (n - 2.0f) * 1.732f * (i < luma ? lumaSigma : chromaSigma);
            f[i] = uint8_t(std::min(std::max(int(std::lround(lit[i] + n)), 0), 255));
        }
        c.frames.push_back(std::move(f));
        c.truths.push_back(t.truth);
        c.motion.push_back(0.0f);
    }
    return c;
}

// The photograph standing still, with fresh sensor noise (sigma about 3
// luma steps, 1.5 chroma) in every frame.
inline Clip staticNoisyClip(const TruthFrame& t, int frames) {
    return noisyStillClip(t, "static noisy", frames, 1.0, 3.0f, 1.5f);
}

// The photograph at a third of its exposure, as a dim room gives it, with
// the noise a camera adds there (sigma 10 luma steps, 4 chroma).
inline Clip lowLightClip(const TruthFrame& t, const std::string& name, int frames) {
    return noisyStillClip(t, name, frames, 1.0 / 3.0, 10.0f, 4.0f);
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
        c.motion.push_back(k ? float(step) : 0.0f);
    }
    return true;
}

// A 16:9 window over a photograph, from one place and size to another at
// an even pace: a pan and zoom. A window is its width as a share of the
// photograph's, and its left and top as shares of the room it leaves. With
// no mask every pixel is void (nothing to judge against).
struct PanWindow {
    double left, top, width;
};

inline void panZoomClip(const awimg::Image& photo, const awimg::Image* mask, int frames, PanWindow from,
                        PanWindow to, Clip* out) {
    Clip& c = *out;
    int lastX = 0, lastW = 0;
    for (int k = 0; k < frames; ++k) {
        const double s = double(k) / (frames - 1);
        const int cw = int(photo.width * (from.width - (from.width - to.width) * s)) & ~1, chh = (cw * 9 / 16) & ~1;
        const int x0 = int((photo.width - cw) * (from.left + (to.left - from.left) * s));
        const int y0 = int((photo.height - chh) * (from.top + (to.top - from.top) * s));
        std::vector<uint8_t> f;
        scaledI420(photo, x0, y0, cw, chh, c.width, c.height, &f);
        c.frames.push_back(std::move(f));
        c.truths.push_back(mask ? sampledTruth(*mask, x0, y0, cw, chh, c.width, c.height)
                                : std::vector<uint8_t>(std::size_t(c.width) * c.height, kTruthVoid));
        // The picture's move at the frame's edges: the pan and half the zoom.
        const double scale = double(c.width) / cw;
        c.motion.push_back(k ? float((std::abs((x0 & ~1) - lastX) + std::abs(cw - lastW) / 2.0) * scale) : 0.0f);
        lastX = x0 & ~1, lastW = cw;
    }
}

// A 16:9 window over the group photograph that pans across and zooms in.
inline bool panClip(const std::string& dir, int frames, Clip* out, std::string* error) {
    out->name = "pan and zoom";
    awimg::Image photo, mask;
    if (!loadMaskedImages(dir, "2011_000006", &photo, &mask, error)) return false;
    panZoomClip(photo, &mask, frames, {0.0, 0.2, 1.0}, {1.0, 0.6, 0.7}, out);
    return true;
}

// Columns x0 .. x0 + width - 1 of a picture, mirrored first on request;
// columns past its right edge come round from its left. Whole columns and
// an even x0, so the chroma stays with its luma.
inline TruthFrame windowOf(const TruthFrame& t, int x0, int width, bool mirror) {
    TruthFrame w;
    w.width = width;
    w.height = t.height;
    w.i420.resize(awimg::i420Size(width, t.height));
    w.truth.resize(std::size_t(width) * t.height);
    const int W = t.width;
    auto column = [&](int x) {
        const int c = ((x0 + x) % W + W) % W;
        return mirror ? W - 1 - c : c;
    };
    for (int y = 0; y < t.height; ++y)
        for (int x = 0; x < width; ++x) {
            w.i420[std::size_t(y) * width + x] = t.i420[std::size_t(y) * W + column(x)];
            w.truth[std::size_t(y) * width + x] = t.truth[std::size_t(y) * W + column(x)];
        }
    const int cw = (width + 1) / 2, CW = (W + 1) / 2, ch = (t.height + 1) / 2;
    const std::size_t dstPlane = std::size_t(cw) * ch, srcPlane = std::size_t(CW) * ch;
    uint8_t* du = w.i420.data() + std::size_t(width) * t.height;
    const uint8_t* su = t.i420.data() + std::size_t(W) * t.height;
    for (int p = 0; p < 2; ++p)
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x)
                du[p * dstPlane + std::size_t(y) * cw + x] = su[p * srcPlane + std::size_t(y) * CW + column(2 * x) / 2];
    return w;
}

// The picture slid left and right as someone rocking in a chair moves:
// amplitude * sin(2 pi k / period) px, in whole even pixels, seen through a
// window amplitude px narrower on each side, so that every frame shows only
// the picture itself. 48 px over 36 frames (1.2 s at 30 fps) moves it up to
// 8.4 px a frame.
inline Clip swayClip(const TruthFrame& t, const std::string& name, int frames, int amplitude = 48,
                     double period = 36.0) {
    Clip c;
    c.name = name;
    c.width = (t.width - 2 * amplitude) & ~1;
    c.height = t.height;
    const double kTwoPi = 6.283185307179586;
    int last = 0;
    for (int k = 0; k < frames; ++k) {
        const int dx = 2 * int(std::lround(amplitude * std::sin(kTwoPi * k / period) / 2));
        TruthFrame f = windowOf(t, (amplitude - dx) & ~1, c.width, false);
        c.frames.push_back(std::move(f.i420));
        c.truths.push_back(std::move(f.truth));
        c.motion.push_back(float(std::abs(dx - last)));
        c.shift.push_back(dx - last);
        last = dx;
    }
    return c;
}

// before frames of picture a, then a hard cut to picture b (of a's size)
// for after frames.
inline Clip cutClip(const std::string& name, const TruthFrame& a, const TruthFrame& b, int before, int after) {
    Clip c;
    c.name = name;
    c.width = a.width;
    c.height = a.height;
    c.cut = before;
    for (int k = 0; k < before + after; ++k) {
        const TruthFrame& t = k < before ? a : b;
        c.frames.push_back(t.i420);
        c.truths.push_back(t.truth);
        c.motion.push_back(k == before ? float(a.width) : 0.0f);
    }
    return c;
}

// The picture mirrored and moved by shift px (what leaves the right edge
// comes in at the left): a cut to the same scene from elsewhere.
inline TruthFrame mirroredShifted(const TruthFrame& t, int shift) {
    return windowOf(t, (t.width - shift) & ~1, t.width, true);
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

// Flicker on a clip that stands still: the mean frame-to-frame luma change
// after the first five frames on the background more than 12 px from the
// person, and on the band 12 px either side of the outline; of the input,
// of the replacement's composite (over flat grey) and of the blur's, and
// of the matte on the band. The truth is the first frame's. The effects'
// figures are read against the input's own change on the same pixels: its
// noise (backgroundRatio and the like).
struct Flicker {
    double input = 0, background = 0, outline = 0;
    double inputEdge = 0, edge = 0;          // the input and the replacement on the band
    double blurBackground = 0, blurEdge = 0;  // the blur, on the background and on the band
    double backgroundRatio() const { return background / input; }
    double edgeRatio() const { return edge / inputEdge; }
    double blurBackgroundRatio() const { return blurBackground / input; }
    double blurEdgeRatio() const { return blurEdge / inputEdge; }
};

inline bool measureFlicker(const std::string& modelDir, int n, const Clip& c, const TruthBands& bands, Flicker* out,
                           int blurLevel = 3) {
    if (!startEngine(modelDir, n, true, 128)) return false;
    const auto mattes = replaceFrames(c.frames, c.width, c.height);
    if (!startEngine(modelDir, n, false, 128)) return false;
    const auto outs = replaceFrames(c.frames, c.width, c.height);
    if (!startEngine(modelDir, n, false, 128)) return false;
    const auto blurred = blurFrames(c.frames, c.width, c.height, blurLevel);
    if (mattes.empty() || outs.empty() || blurred.empty()) return false;
    Flicker r;
    std::size_t nb = 0, ne = 0;
    const std::vector<uint8_t>& truth = c.truths[0];
    auto change = [](const std::vector<std::vector<uint8_t>>& frames, std::size_t k, std::size_t i) {
        return std::abs(int(frames[k][i]) - int(frames[k - 1][i]));
    };
    for (std::size_t k = 6; k < outs.size(); ++k)
        for (std::size_t i = 0; i < truth.size(); ++i) {
            if (truth[i] == kTruthBackground && bands.toPerson[i] > 12.0f) {
                r.input += change(c.frames, k, i);
                r.background += change(outs, k, i);
                r.blurBackground += change(blurred, k, i);
                ++nb;
            } else if (truth[i] != kTruthVoid && bands.toPerson[i] <= 12.0f && bands.toBackground[i] <= 12.0f) {
                r.outline += change(mattes, k, i);
                r.inputEdge += change(c.frames, k, i);
                r.edge += change(outs, k, i);
                r.blurEdge += change(blurred, k, i);
                ++ne;
            }
        }
    const double background = double(std::max<std::size_t>(nb, 1)), band = double(std::max<std::size_t>(ne, 1));
    r.input /= background;
    r.background /= background;
    r.blurBackground /= background;
    r.outline /= band;
    r.inputEdge /= band;
    r.edge /= band;
    r.blurEdge /= band;
    *out = r;
    return true;
}

// The mattes (luma size) of a clip's frames run in order on a fresh engine.
inline bool runningMattes(const std::string& modelDir, int n, const Clip& c, std::vector<std::vector<uint8_t>>* out) {
    if (!startEngine(modelDir, n, true, kDarkY)) return false;
    *out = replaceFrames(c.frames, c.width, c.height);
    for (auto& m : *out) m = lumaOf(m, c.width, c.height);
    return !out->empty();
}

// Each frame's own answer: its matte as a still on a fresh engine
// (runStill). A frame equal to an earlier one takes that one's answer.
inline bool aloneMattes(const std::string& modelDir, int n, const Clip& c, std::vector<std::vector<uint8_t>>* out) {
    out->assign(c.frames.size(), {});
    for (std::size_t k = 0; k < c.frames.size(); ++k) {
        for (std::size_t j = 0; j < k && (*out)[k].empty(); ++j)
            if (c.frames[j] == c.frames[k]) (*out)[k] = (*out)[j];
        if (!(*out)[k].empty()) continue;
        std::vector<uint8_t> last;
        if (!runStill(modelDir, n, c.frames[k], c.width, c.height, true, kDarkY, &last)) return false;
        (*out)[k] = lumaOf(last, c.width, c.height);
    }
    return true;
}

// Vanish: the share of the frame the running matte calls background (< 128)
// where the frame's own answer calls a person (>= 128).
inline double vanishedShare(const std::vector<uint8_t>& running, const std::vector<uint8_t>& alone) {
    std::size_t lost = 0;
    for (std::size_t i = 0; i < running.size(); ++i) lost += running[i] < 128 && alone[i] >= 128;
    return running.empty() ? 0.0 : double(lost) / double(running.size());
}

// Agreement of two mattes: IoU of their persons (>= 128), 1 where neither
// has one.
inline double matteAgreement(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::size_t both = 0, either = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        both += a[i] >= 128 && b[i] >= 128;
        either += a[i] >= 128 || b[i] >= 128;
    }
    return either ? double(both) / double(either) : 1.0;
}

// How the running matte follows a cut: its agreement with each frame's own
// answer from the cut on; settled, the mean of the last five; and the
// frames after the cut until it stays within 0.05 of settled (0: followed
// in the cut's own frame).
struct CutFollow {
    std::vector<double> agreement;
    double settled = -1;
    int frames = -1;
};

inline CutFollow followCut(const std::vector<std::vector<uint8_t>>& running,
                           const std::vector<std::vector<uint8_t>>& alone, int cut) {
    CutFollow f;
    if (cut < 0 || running.size() < std::size_t(cut) + 5) return f;
    for (std::size_t k = std::size_t(cut); k < running.size(); ++k)
        f.agreement.push_back(matteAgreement(running[k], alone[k]));
    const std::size_t n = f.agreement.size();
    f.settled = 0;
    for (std::size_t k = n - 5; k < n; ++k) f.settled += f.agreement[k] / 5.0;
    f.frames = int(n);
    while (f.frames > 0 && f.agreement[std::size_t(f.frames) - 1] >= f.settled - 0.05) --f.frames;
    return f;
}

// A moving clip's figures, from its mattes. IoU and leakage are the mean
// over the frames from the third on, with the least IoU of a frame;
// vanish is the mean over the frames where the picture moved (a cut's
// frame not counted), with the most of a frame.
struct ClipFigures {
    double iou = 0, ghost = 0;
    int popIns = 0;
    double popInLargest = 0;             // share of the frame
    double iouWorst = -1, leakage = -1;  // leakage with kMeasureLeakage
    double vanish = -1, vanishWorst = -1;  // with kMeasureAgainstAlone
    CutFollow cut;                         // with kMeasureAgainstAlone on a clip with a cut
};

// What measureClip measures beyond IoU, ghost and pop-ins: each costs runs
// of the whole clip.
enum ClipMeasure : unsigned {
    kMeasureLeakage = 1u,       // two more runs, over a dark and a bright background
    kMeasureAgainstAlone = 2u,  // every frame alone (vanish, following a cut)
};

inline bool measureClip(const std::string& modelDir, int n, const Clip& c, ClipFigures* out, unsigned measures = 0) {
    std::vector<std::vector<uint8_t>> mattes;
    if (!runningMattes(modelDir, n, c, &mattes)) return false;
    out->iou = meanIoU(mattes, c.truths, 3, &out->iouWorst);
    out->ghost = ghostShare(mattes, c);
    out->popIns =
        countPopIns(mattes, c.truths, c.width, c.height, &out->popInLargest, c.shift.empty() ? nullptr : &c.shift);
    if (measures & kMeasureLeakage) {
        std::vector<std::vector<uint8_t>> over[2];
        const int backgrounds[2] = {kDarkY, kBrightY};
        for (int r = 0; r < 2; ++r) {
            if (!startEngine(modelDir, n, false, backgrounds[r])) return false;
            over[r] = replaceFrames(c.frames, c.width, c.height);
            if (over[r].empty()) return false;
        }
        double sum = 0;
        std::size_t frames = 0;
        for (std::size_t k = 3; k < c.frames.size(); ++k) {
            if (!judged(c.truths[k])) continue;
            const TruthFrame t{c.width, c.height, {}, c.truths[k]};
            sum += leakage(lumaOf(over[0][k], c.width, c.height), lumaOf(over[1][k], c.width, c.height), kDarkY,
                           kBrightY, t, truthBands(t));
            ++frames;
        }
        out->leakage = frames ? sum / double(frames) : -1.0;
    }
    if (measures & kMeasureAgainstAlone) {
        std::vector<std::vector<uint8_t>> alone;
        if (!aloneMattes(modelDir, n, c, &alone)) return false;
        double sum = 0, worst = 0;
        std::size_t moving = 0;
        for (std::size_t k = 1; k < c.frames.size(); ++k) {
            if (k < c.motion.size() && c.motion[k] <= 0.0f) continue;
            if (int(k) == c.cut) continue;
            const double v = vanishedShare(mattes[k], alone[k]);
            sum += v, worst = std::max(worst, v), ++moving;
        }
        if (moving) out->vanish = sum / double(moving), out->vanishWorst = worst;
        out->cut = followCut(mattes, alone, c.cut);
    }
    return true;
}

} // namespace awtest

#endif // AW_TESTS_ENGINE_MATTE_EVAL_H
