// Matte quality on real photographs of people with hand-drawn masks (the
// labelme examples fetched into assets/labelme/), for the plain matte and
// the refined one side by side:
//   - per picture: IoU against the person mask, old-background leakage in
//     the band 1-12 px outside the person, soft-edge width;
//   - a static clip of a photograph with camera noise: flicker of the
//     composite's background and of the matte on the outline band;
//   - moving clips (a cut-out person walking across a street at 8 px per
//     frame, in from the frame's edge; a pan and zoom over a group): IoU,
//     pop-ins, and the matte left behind where the person was (ghosting).
// Crops of the worst places go to the output folder as PNGs: the frame, the
// composite over a dark picture with the plain matte and with the refined
// one, and the two mattes.
//   quality_eval [--out=DIR] [--model=144|256]
#include "aw_portrait_sdk.h"
#include "engine_internal.h"
#include "image_io.h"
#include "matte_eval.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace AWPortraitCVX;
using awtest::TruthFrame;

const std::string kAssets = CVNRV_ASSETS_DIR;
const char* const kPhotos[] = {"2011_000003", "2011_000006"};
constexpr int kRows = 720;
constexpr int kDarkY = 16, kBrightY = 235;

int g_Model = 144;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "quality_eval: %s\n", what.c_str());
    std::exit(1);
}

// A fresh engine with the plugin's settings (matte view on request).
void startEngine(bool matteView) {
    aw_effect_bg_release();
    aw_effect_set_params(2, true, matteView, 1, true, 0.07f);
    if (aw_effect_bg_init((kAssets + "/models").c_str(), g_Model) != 0) fail("model missing: run scripts/fetch-assets.sh");
}

void flatBackground(int y) {
    std::vector<uint8_t> bg(awimg::i420Size(16, 16), 128);
    std::fill(bg.begin(), bg.begin() + 256, uint8_t(y));
    if (aw_effect_bg_mem(bg.data(), 16, 16) != 0) fail("aw_effect_bg_mem failed");
}

// Runs a clip through replacement; returns the luma of every frame.
std::vector<std::vector<uint8_t>> runClip(const std::vector<std::vector<uint8_t>>& frames, int width, int height) {
    std::vector<std::vector<uint8_t>> lumas;
    for (const auto& source : frames) {
        std::vector<uint8_t> f = source;
        if (aw_effect_bg_replace(f.data(), width, height) != 0) fail("aw_effect_bg_replace failed");
        lumas.emplace_back(f.begin(), f.begin() + std::size_t(width) * height);
    }
    return lumas;
}

// The still as a call would see it: the same picture a few frames running.
std::vector<uint8_t> runStill(const TruthFrame& t, bool matteView, int backgroundY, std::vector<uint8_t>* i420 = nullptr) {
    startEngine(matteView);
    flatBackground(backgroundY);
    std::vector<uint8_t> f;
    for (int i = 0; i < 3; ++i) {
        f = t.i420;
        if (aw_effect_bg_replace(f.data(), t.width, t.height) != 0) fail("aw_effect_bg_replace failed");
    }
    if (i420) *i420 = f;
    return std::vector<uint8_t>(f.begin(), f.begin() + std::size_t(t.width) * t.height);
}

struct StillResult {
    double iou, leakage, edge;
    std::vector<uint8_t> matte, overDark;  // luma
    std::vector<uint8_t> overDarkI420;
};

StillResult evaluateStill(const TruthFrame& t, const awtest::TruthBands& bands) {
    StillResult r;
    r.matte = runStill(t, true, kDarkY);
    r.overDark = runStill(t, false, kDarkY, &r.overDarkI420);
    const std::vector<uint8_t> overBright = runStill(t, false, kBrightY);
    r.iou = awtest::matteIoU(r.matte, t.truth);
    r.leakage = awtest::leakage(r.overDark, overBright, kDarkY, kBrightY, t, bands);
    r.edge = awtest::softEdgeWidth(r.matte, t.width, t.height);
    return r;
}

// ---- clips -------------------------------------------------------------------------

struct Clip {
    std::string name;
    int width = 1280, height = 720;
    std::vector<std::vector<uint8_t>> frames;  // I420
    std::vector<std::vector<uint8_t>> truths;
};

uint32_t xorshift(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// The photograph standing still, with fresh sensor noise (sigma about 3
// luma steps, 1.5 chroma) in every frame.
Clip staticNoisyClip(const TruthFrame& t, int frames) {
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

// The person the truth shows leftmost (largest part of the left third), cut
// out of the photograph at scale, walking left to right over a street at
// step px per frame, in from beyond the frame's left edge.
Clip walkClip(int frames, int step) {
    Clip c;
    c.name = "walk 8 px/frame";
    std::string error;
    awimg::Image photo, mask, street;
    if (!awtest::loadMaskedImages(kAssets + "/labelme", "2011_000003", &photo, &mask, &error)) fail(error);
    if (!awimg::decodeFile(kAssets + "/labelme/street.jpg", &street, &error, 3)) fail(error);
    std::vector<uint8_t> bg;
    awtest::scaledI420(street, 0, 0, street.width, street.height, c.width, c.height, &bg);
    // Box of the person pixels in the left 45% of the photograph.
    int bx0 = photo.width, by0 = photo.height, bx1 = 0, by1 = 0;
    for (int y = 0; y < mask.height; ++y)
        for (int x = 0; x < mask.width * 45 / 100; ++x)
            if (awtest::vocClass(&mask.pixels[(std::size_t(y) * mask.width + x) * 3]) == awtest::kTruthPerson)
                bx0 = std::min(bx0, x), by0 = std::min(by0, y), bx1 = std::max(bx1, x), by1 = std::max(by1, y);
    bx0 &= ~1;
    by0 &= ~1;
    const int bw = (bx1 - bx0 + 2) & ~1, bh = (by1 - by0 + 2) & ~1;
    const int ch = c.height * 80 / 100 & ~1, cw = (bw * ch / bh + 1) & ~1;
    std::vector<uint8_t> cut;
    awtest::scaledI420(photo, bx0, by0, bw, bh, cw, ch, &cut);
    std::vector<uint8_t> cutTruth = awtest::sampledTruth(mask, bx0, by0, bw, bh, cw, ch);
    for (uint8_t& v : cutTruth) v = v == awtest::kTruthPerson;  // the cut-out's own other pixels are the street
    const int top = c.height - ch;
    const int W = c.width, H = c.height, CW = W / 2, CWc = cw / 2;
    for (int k = 0; k < frames; ++k) {
        const int left = (-cw / 2 + k * step) & ~1;
        std::vector<uint8_t> f = bg, truth(std::size_t(W) * H, awtest::kTruthBackground);
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                const int fx = left + x, fy = top + y;
                if (fx < 0 || fx >= W || !cutTruth[std::size_t(y) * cw + x]) continue;
                f[std::size_t(fy) * W + fx] = cut[std::size_t(y) * cw + x];
                truth[std::size_t(fy) * W + fx] = awtest::kTruthPerson;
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
    return c;
}

// A 16:9 window over the group photograph that pans across and zooms in.
Clip panClip(int frames) {
    Clip c;
    c.name = "pan and zoom";
    std::string error;
    awimg::Image photo, mask;
    if (!awtest::loadMaskedImages(kAssets + "/labelme", "2011_000006", &photo, &mask, &error)) fail(error);
    for (int k = 0; k < frames; ++k) {
        const double s = double(k) / (frames - 1);
        const int cw = int(photo.width * (1.0 - 0.3 * s)) & ~1, chh = (cw * 9 / 16) & ~1;
        const int x0 = int((photo.width - cw) * s), y0 = int((photo.height - chh) * (0.2 + 0.4 * s));
        std::vector<uint8_t> f;
        awtest::scaledI420(photo, x0, y0, cw, chh, c.width, c.height, &f);
        c.frames.push_back(std::move(f));
        c.truths.push_back(awtest::sampledTruth(mask, x0, y0, cw, chh, c.width, c.height));
    }
    return c;
}

struct ClipResult {
    double iou = 0, ghost = 0;
    int popIns = 0;
};

// Mean IoU over the frames after the first three, the pop-ins, and the
// ghost: the mean matte on background pixels more than 4 px from the person
// that were the person three frames before.
ClipResult evaluateClip(const Clip& c) {
    startEngine(true);
    flatBackground(kDarkY);
    const auto mattes = runClip(c.frames, c.width, c.height);
    ClipResult r;
    int n = 0;
    double ghostSum = 0;
    std::size_t ghostN = 0;
    for (std::size_t k = 3; k < mattes.size(); ++k, ++n) {
        r.iou += awtest::matteIoU(mattes[k], c.truths[k]);
        const auto toPerson = awtest::distanceTo(c.width, c.height,
                                                 [&](std::size_t i) { return c.truths[k][i] == awtest::kTruthPerson; });
        for (std::size_t i = 0; i < toPerson.size(); ++i)
            if (toPerson[i] > 4.0f && c.truths[k - 3][i] == awtest::kTruthPerson && c.truths[k][i] == awtest::kTruthBackground)
                ghostSum += mattes[k][i] / 255.0, ++ghostN;
    }
    r.iou /= n;
    r.ghost = ghostN ? ghostSum / double(ghostN) : 0.0;
    r.popIns = awtest::countPopIns(mattes, c.truths, c.width, c.height);
    return r;
}

struct FlickerResult {
    double input, background, edge;
};

// Mean frame-to-frame change after the first five frames: of the input and
// of the composite (over a flat grey) on the background more than 12 px from
// the person, and of the matte on the band 12 px either side of the outline.
FlickerResult evaluateFlicker(const Clip& c, const awtest::TruthBands& bands) {
    startEngine(true);
    flatBackground(128);
    const auto mattes = runClip(c.frames, c.width, c.height);
    startEngine(false);
    flatBackground(128);
    const auto outs = runClip(c.frames, c.width, c.height);
    FlickerResult r{0, 0, 0};
    std::size_t nb = 0, ne = 0;
    for (std::size_t k = 6; k < outs.size(); ++k)
        for (std::size_t i = 0; i < outs[k].size(); ++i) {
            if (c.truths[k][i] == awtest::kTruthVoid) continue;
            if (c.truths[k][i] == awtest::kTruthBackground && bands.toPerson[i] > 12.0f) {
                r.input += std::abs(int(c.frames[k][i]) - int(c.frames[k - 1][i]));
                r.background += std::abs(int(outs[k][i]) - int(outs[k - 1][i]));
                ++nb;
            } else if (bands.toPerson[i] <= 12.0f && bands.toBackground[i] <= 12.0f) {
                r.edge += std::abs(int(mattes[k][i]) - int(mattes[k - 1][i]));
                ++ne;
            }
        }
    r.input /= double(nb);
    r.background /= double(nb);
    r.edge /= double(ne);
    return r;
}

// ---- crops -------------------------------------------------------------------------

constexpr int kCrop = 200;

// Windows (kCrop square, apart) with the most matte error against the truth
// in either run: leakage outside, loss inside.
std::vector<std::pair<int, int>> worstWindows(const TruthFrame& t, const StillResult& a, const StillResult& b, int count) {
    const int step = kCrop / 4;
    std::vector<std::pair<double, std::pair<int, int>>> scored;
    for (int y0 = 0; y0 + kCrop <= t.height; y0 += step)
        for (int x0 = 0; x0 + kCrop <= t.width; x0 += step) {
            double err = 0;
            for (int y = y0; y < y0 + kCrop; y += 2)
                for (int x = x0; x < x0 + kCrop; x += 2) {
                    const std::size_t i = std::size_t(y) * t.width + x;
                    if (t.truth[i] == awtest::kTruthVoid) continue;
                    const double want = t.truth[i] == awtest::kTruthPerson ? 255.0 : 0.0;
                    err += std::max(std::fabs(a.matte[i] - want), std::fabs(b.matte[i] - want));
                }
            scored.push_back({err, {x0, y0}});
        }
    std::sort(scored.begin(), scored.end(), [](const auto& l, const auto& r) { return l.first > r.first; });
    std::vector<std::pair<int, int>> chosen;
    for (const auto& s : scored) {
        bool apart = true;
        for (const auto& c : chosen)
            apart &= std::abs(c.first - s.second.first) >= kCrop || std::abs(c.second - s.second.second) >= kCrop;
        if (apart) chosen.push_back(s.second);
        if (int(chosen.size()) == count) break;
    }
    return chosen;
}

// One PNG: frame | plain composite | refined composite | plain matte | refined matte.
void writeCrop(const std::string& path, const TruthFrame& t, const StillResult& plain, const StillResult& refined,
               int x0, int y0) {
    awimg::Image frame, before, after;
    awimg::i420ToImage(t.i420.data(), t.width, t.height, &frame);
    awimg::i420ToImage(plain.overDarkI420.data(), t.width, t.height, &before);
    awimg::i420ToImage(refined.overDarkI420.data(), t.width, t.height, &after);
    const int panels = 5, w = kCrop * panels;
    std::vector<uint8_t> rgb(std::size_t(w) * kCrop * 3);
    for (int y = 0; y < kCrop; ++y)
        for (int x = 0; x < kCrop; ++x) {
            const std::size_t src = std::size_t(y0 + y) * t.width + x0 + x;
            const awimg::Image* rgba[] = {&frame, &before, &after};
            for (int p = 0; p < panels; ++p) {
                uint8_t* d = &rgb[(std::size_t(y) * w + p * kCrop + x) * 3];
                if (p < 3) {
                    std::memcpy(d, &rgba[p]->pixels[src * 4], 3);
                } else {
                    const uint8_t m = (p == 3 ? plain : refined).matte[src];
                    d[0] = d[1] = d[2] = m;
                }
            }
        }
    std::string error;
    if (!awimg::encodePng(path, rgb.data(), w, kCrop, 3, std::size_t(w) * 3, &error)) fail(error);
}

// The whole frame, the refined matte against the truth: kept person in its
// colours, missed person red, old background kept blue, void grey.
void writeOverview(const std::string& path, const TruthFrame& t, const StillResult& r) {
    awimg::Image frame;
    awimg::i420ToImage(t.i420.data(), t.width, t.height, &frame);
    std::vector<uint8_t> rgb(std::size_t(t.width) * t.height * 3);
    for (std::size_t i = 0; i < t.truth.size(); ++i) {
        const uint8_t* p = &frame.pixels[i * 4];
        uint8_t* d = &rgb[i * 3];
        const bool person = r.matte[i] >= 128;
        const uint8_t grey = uint8_t((p[0] + p[1] + p[2]) / 6);
        if (t.truth[i] == awtest::kTruthVoid) {
            d[0] = d[1] = d[2] = 128;
        } else if (t.truth[i] == awtest::kTruthPerson) {
            if (person)
                std::memcpy(d, p, 3);
            else
                d[0] = 200, d[1] = grey, d[2] = grey;
        } else {
            d[0] = grey, d[1] = grey, d[2] = person ? 220 : grey;
        }
    }
    std::string error;
    if (!awimg::encodePng(path, rgb.data(), t.width, t.height, 3, std::size_t(t.width) * 3, &error)) fail(error);
}

} // namespace

int main(int argc, char** argv) {
    std::string out = "out/quality";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--out=", 0) == 0)
            out = a.substr(6);
        else if (a.rfind("--model=", 0) == 0)
            g_Model = std::atoi(a.c_str() + 8);
        else
            fail("usage: quality_eval [--out=DIR] [--model=144|256]");
    }
    std::filesystem::create_directories(out);

    std::printf("model %d, frames of %d rows; each figure: plain matte -> refined matte\n\n", g_Model, kRows);
    std::printf("%-14s %-17s %-17s %-17s\n", "picture", "IoU", "leakage", "soft edge (px)");
    double sums[2][3] = {};
    std::vector<TruthFrame> stills;
    std::vector<awtest::TruthBands> bands;
    for (const char* name : kPhotos) {
        TruthFrame t;
        std::string error;
        if (!awtest::loadMaskedPhoto(kAssets + "/labelme", name, kRows, &t, &error)) fail(error + " (run scripts/fetch-assets.sh)");
        const awtest::TruthBands b = awtest::truthBands(t);
        awpe::setPlainMatte(true);
        const StillResult plain = evaluateStill(t, b);
        awpe::setPlainMatte(false);
        const StillResult refined = evaluateStill(t, b);
        std::printf("%-14s %.3f -> %.3f    %.3f -> %.3f    %5.1f -> %5.1f\n", name, plain.iou, refined.iou,
                    plain.leakage, refined.leakage, plain.edge, refined.edge);
        const StillResult* both[] = {&plain, &refined};
        for (int k = 0; k < 2; ++k) {
            sums[k][0] += both[k]->iou;
            sums[k][1] += both[k]->leakage;
            sums[k][2] += both[k]->edge;
        }
        int index = 0;
        for (const auto& w : worstWindows(t, plain, refined, 2))
            writeCrop(out + "/" + name + "-worst" + std::to_string(++index) + ".png", t, plain, refined, w.first,
                      w.second);
        writeOverview(out + "/" + name + "-overview.png", t, refined);
        stills.push_back(std::move(t));
        bands.push_back(b);
    }
    const double n = double(std::size(kPhotos));
    std::printf("%-14s %.3f -> %.3f    %.3f -> %.3f    %5.1f -> %5.1f\n\n", "mean", sums[0][0] / n, sums[1][0] / n,
                sums[0][1] / n, sums[1][1] / n, sums[0][2] / n, sums[1][2] / n);

    const Clip still = staticNoisyClip(stills[0], 30);
    FlickerResult flicker[2];
    for (int k = 0; k < 2; ++k) {
        awpe::setPlainMatte(k == 0);
        flicker[k] = evaluateFlicker(still, bands[0]);
    }
    std::printf("flicker, %s (%s, 30 frames; input change %.2f): background %.3f -> %.3f, outline matte %.3f -> %.3f\n\n",
                still.name.c_str(), kPhotos[0], flicker[0].input, flicker[0].background, flicker[1].background,
                flicker[0].edge, flicker[1].edge);

    std::printf("%-17s %-17s %-11s %-17s\n", "clip", "IoU", "pop-ins", "ghost");
    const Clip clips[] = {walkClip(60, 8), panClip(48), still};
    for (const Clip& c : clips) {
        ClipResult r[2];
        for (int k = 0; k < 2; ++k) {
            awpe::setPlainMatte(k == 0);
            r[k] = evaluateClip(c);
        }
        std::printf("%-17s %.3f -> %.3f    %d -> %d     %.3f -> %.3f\n", c.name.c_str(), r[0].iou, r[1].iou,
                    r[0].popIns, r[1].popIns, r[0].ghost, r[1].ghost);
    }
    aw_effect_bg_release();
    std::printf("\ncrops of the worst places: %s/*-worst*.png (frame | plain | refined | plain matte | refined matte)\n",
                out.c_str());
    return 0;
}
