// Matte quality on real photographs of people with hand-drawn masks (the
// labelme examples fetched into assets/labelme/), for the plain matte and
// the refined one side by side:
//   - per picture: IoU against the person mask, old-background leakage in
//     the band 1-12 px outside the person, soft-edge width;
//   - a static clip of a photograph with camera noise: flicker of the
//     composite's background and of the matte on the outline band;
//   - moving clips (a cut-out person walking across a street at 8 px per
//     frame, in from the frame's edge; a pan and zoom over a group): IoU,
//     pop-ins, and the matte left behind where the person was (ghosting);
//   - motion clips, for the engine as it is (the refined matte): the two
//     photographs swaying, cuts, slow pans and zooms (one over the
//     astronaut, who has no mask) and the walk: IoU and leakage on every
//     frame, pop-ins, the share of the frame that vanishes against each
//     frame's own answer while the picture moves, and how many frames the
//     matte takes to follow a cut;
//   - stills under camera noise, at full exposure and at a third of it:
//     flicker of the background and of the edge band, for replacement and
//     for blur (level 3), each against the input's own change;
//   - the sample's framing of the astronaut: the share of the old wall left
//     right of her neck.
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
using awtest::Clip;
using awtest::TruthFrame;
using StillResult = awtest::StillFigures;

const std::string kAssets = CVNRV_ASSETS_DIR;
const char* const kPhotos[] = {"2011_000003", "2011_000006"};
constexpr int kRows = 720;

int g_Model = 144;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "quality_eval: %s\n", what.c_str());
    std::exit(1);
}

// Motion clips are this long: two periods of the sway.
constexpr int kSwayFrames = 72;
constexpr int kStillFrames = 30;

// A figure, or a dash where the clip has none (no truth, no cut).
std::string figure(double v, const char* format = "%.3f") {
    if (v < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// The motion clips' figures, one row a clip, then each cut's agreement
// frame by frame.
void printMotion(const std::string& models, const std::vector<Clip>& clips) {
    awpe::setPlainMatte(false);
    std::printf("%-30s %-9s %-13s %-8s %-16s %-15s %s\n", "motion clip (refined)", "size", "IoU mean/worst",
                "leakage", "pop-ins (largest)", "vanish mean/max", "cut followed after");
    std::vector<std::pair<std::string, awtest::CutFollow>> cuts;
    for (const Clip& c : clips) {
        awtest::ClipFigures r;
        if (!awtest::measureClip(models, g_Model, c, &r, awtest::kMeasureLeakage | awtest::kMeasureAgainstAlone))
            fail("engine failed");
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        const std::string iou = figure(r.iou) + " / " + figure(r.iouWorst);
        const std::string vanish = figure(r.vanish * 100, "%.2f%%") + " / " + figure(r.vanishWorst * 100, "%.1f%%");
        const std::string follow = r.cut.frames < 0 ? "-" : std::to_string(r.cut.frames) + " frames";
        const std::string popIns =
            std::to_string(r.popIns) + (r.popIns ? " (" + figure(r.popInLargest * 100, "%.1f%%") + ")" : "");
        std::printf("%-30s %-9s %-13s %-8s %-16s %-15s %s\n", c.name.c_str(), size.c_str(), iou.c_str(),
                    figure(r.leakage).c_str(), popIns.c_str(), vanish.c_str(), follow.c_str());
        if (r.cut.frames >= 0) cuts.push_back({c.name, r.cut});
    }
    for (const auto& [name, cut] : cuts) {
        std::printf("%s: agreement with each frame's own answer from the cut on:", name.c_str());
        for (std::size_t k = 0; k < std::min<std::size_t>(cut.agreement.size(), 8); ++k)
            std::printf(" %.2f", cut.agreement[k]);
        std::printf(" ... settled %.3f\n", cut.settled);
    }
}

// The sample's framing of the astronaut (her top 288 rows, 30 frames):
// the share of the old wall left right of her neck, the white cloud of
// out/compare.png.
void printSampleWall(const std::string& models) {
    awpe::setPlainMatte(false);
    awimg::Image photo;
    std::string error;
    if (!awimg::decodeFile(kAssets + "/images/astronaut.png", &photo, &error, 3) || photo.width != 512) fail(error);
    photo.height = 288;
    photo.pixels.resize(std::size_t(512) * 288 * 3);
    std::vector<uint8_t> frame;
    if (!awimg::imageToI420(photo, &frame) || !awtest::startEngine(models, g_Model, false, 41)) fail("engine failed");
    const auto out = awtest::replaceFrames(std::vector<std::vector<uint8_t>>(30, frame), 512, 288);
    if (out.empty()) fail("engine failed");
    const awtest::PixelBox& b = awtest::kAstronautNeckWall;
    std::printf("\nsample framing, the wall right of the astronaut's neck (%d,%d)-(%d,%d): share of it left %.3f\n",
                b.x0, b.y0, b.x1, b.y1, awtest::oldPictureShare(out.back().data(), frame.data(), 512, b, 41));
}

// Flicker of still clips under camera noise, each effect's change against
// the input's own on the same pixels.
void printNoise(const std::string& models, const std::vector<std::pair<Clip, awtest::TruthBands>>& stills) {
    awpe::setPlainMatte(false);
    std::printf("\n%-28s %-16s %-16s %-16s %s\n", "still clip (refined)", "input bg / edge", "replace bg / edge",
                "blur 3 bg / edge", "outline matte");
    for (const auto& [c, bands] : stills) {
        awtest::Flicker f;
        if (!awtest::measureFlicker(models, g_Model, c, bands, &f)) fail("engine failed");
        std::printf("%-28s %5.2f / %5.2f    %5.3f / %5.3f    %5.3f / %5.3f    %.3f\n", c.name.c_str(), f.input,
                    f.inputEdge, f.backgroundRatio(), f.edgeRatio(), f.blurBackgroundRatio(), f.blurEdgeRatio(),
                    f.outline);
    }
    std::printf("(effects: change per frame as a share of the input's own on the same pixels)\n");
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
    awimg::i420ToImage(plain.overDark.data(), t.width, t.height, &before);
    awimg::i420ToImage(refined.overDark.data(), t.width, t.height, &after);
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
    const std::string models = kAssets + "/models", labelme = kAssets + "/labelme";
    const char* const kFetch = " (run scripts/fetch-assets.sh)";

    std::printf("model %d, frames of %d rows; each figure: plain matte -> refined matte\n\n", g_Model, kRows);
    std::printf("%-14s %-17s %-17s %-17s\n", "picture", "IoU", "leakage", "soft edge (px)");
    double sums[2][3] = {};
    std::vector<TruthFrame> stills;
    std::vector<awtest::TruthBands> bands;
    for (const char* name : kPhotos) {
        TruthFrame t;
        std::string error;
        if (!awtest::loadMaskedPhoto(labelme, name, kRows, &t, &error)) fail(error + kFetch);
        const awtest::TruthBands b = awtest::truthBands(t);
        StillResult r[2];
        for (int k = 0; k < 2; ++k) {
            awpe::setPlainMatte(k == 0);
            if (!awtest::measureStill(models, g_Model, t, b, &r[k])) fail(std::string("engine failed") + kFetch);
            sums[k][0] += r[k].iou;
            sums[k][1] += r[k].leakage;
            sums[k][2] += r[k].edge;
        }
        std::printf("%-14s %.3f -> %.3f    %.3f -> %.3f    %5.1f -> %5.1f\n", name, r[0].iou, r[1].iou, r[0].leakage,
                    r[1].leakage, r[0].edge, r[1].edge);
        int index = 0;
        for (const auto& w : worstWindows(t, r[0], r[1], 2))
            writeCrop(out + "/" + name + "-worst" + std::to_string(++index) + ".png", t, r[0], r[1], w.first, w.second);
        writeOverview(out + "/" + name + "-overview.png", t, r[1]);
        stills.push_back(std::move(t));
        bands.push_back(b);
    }
    const double n = double(std::size(kPhotos));
    std::printf("%-14s %.3f -> %.3f    %.3f -> %.3f    %5.1f -> %5.1f\n\n", "mean", sums[0][0] / n, sums[1][0] / n,
                sums[0][1] / n, sums[1][1] / n, sums[0][2] / n, sums[1][2] / n);

    const Clip still = awtest::staticNoisyClip(stills[0], 30);
    awtest::Flicker flicker[2];
    for (int k = 0; k < 2; ++k) {
        awpe::setPlainMatte(k == 0);
        if (!awtest::measureFlicker(models, g_Model, still, bands[0], &flicker[k])) fail("engine failed");
    }
    std::printf("flicker, %s (%s, 30 frames; input change %.2f): background %.3f -> %.3f, outline matte %.3f -> %.3f\n\n",
                still.name.c_str(), kPhotos[0], flicker[0].input, flicker[0].background, flicker[1].background,
                flicker[0].outline, flicker[1].outline);

    std::printf("%-17s %-17s %-11s %-17s\n", "clip", "IoU", "pop-ins", "ghost");
    Clip walk, pan;
    std::string error;
    if (!awtest::walkClip(labelme, 60, 8, &walk, &error) || !awtest::panClip(labelme, 48, &pan, &error))
        fail(error + kFetch);
    const Clip* const clips[] = {&walk, &pan, &still};
    for (const Clip* c : clips) {
        awtest::ClipFigures r[2];
        for (int k = 0; k < 2; ++k) {
            awpe::setPlainMatte(k == 0);
            if (!awtest::measureClip(models, g_Model, *c, &r[k])) fail("engine failed");
        }
        // Ghosting is read where the person walked away; the pan and the
        // still clip move the camera or nothing.
        if (c == &walk)
            std::printf("%-17s %.3f -> %.3f    %d -> %d     %.3f -> %.3f\n", c->name.c_str(), r[0].iou, r[1].iou,
                        r[0].popIns, r[1].popIns, r[0].ghost, r[1].ghost);
        else
            std::printf("%-17s %.3f -> %.3f    %d -> %d\n", c->name.c_str(), r[0].iou, r[1].iou, r[0].popIns,
                        r[1].popIns);
    }
    std::printf("\n");

    // Motion: sways of both photographs, a cut to the group mirrored and
    // moved, a cut from one photograph to the other (the hut cropped to the
    // group's width), slow pans and zooms, and the walk.
    std::vector<Clip> motion;
    const TruthFrame& hut = stills[0];
    const TruthFrame& group = stills[1];
    motion.push_back(awtest::swayClip(group, std::string("sway ") + kPhotos[1], kSwayFrames));
    motion.push_back(awtest::swayClip(hut, std::string("sway ") + kPhotos[0], kSwayFrames));
    motion.push_back(awtest::cutClip("cut to it mirrored, 280 px", group, awtest::mirroredShifted(group, 280), 20, 30));
    motion.push_back(awtest::cutClip(std::string("cut ") + kPhotos[1] + " -> " + kPhotos[0], group,
                                     awtest::windowOf(hut, (hut.width - group.width) / 2 & ~1, group.width, false),
                                     20, 30));
    {
        awimg::Image photo, mask;
        if (!awtest::loadMaskedImages(labelme, kPhotos[0], &photo, &mask, &error)) fail(error + kFetch);
        Clip c;
        c.name = std::string("slow pan and zoom ") + kPhotos[0];
        awtest::panZoomClip(photo, &mask, 60, {0.0, 0.3, 1.0}, {1.0, 0.5, 0.9}, &c);
        motion.push_back(std::move(c));
        if (!awimg::decodeFile(kAssets + "/images/astronaut.png", &photo, &error, 3)) fail(error + kFetch);
        c = Clip();
        c.name = "slow pan and zoom astronaut";
        awtest::panZoomClip(photo, nullptr, 60, {0.0, 0.0, 1.0}, {1.0, 0.1, 0.9}, &c);
        motion.push_back(std::move(c));
    }
    motion.push_back(walk);
    printMotion(models, motion);

    std::vector<std::pair<Clip, awtest::TruthBands>> noisy;
    noisy.push_back({awtest::staticNoisyClip(hut, kStillFrames), bands[0]});
    noisy.back().first.name += std::string(" ") + kPhotos[0];
    for (int k = 0; k < 2; ++k)
        noisy.push_back(
            {awtest::lowLightClip(stills[k], std::string("low light ") + kPhotos[k], kStillFrames), bands[k]});
    printNoise(models, noisy);
    printSampleWall(models);

    aw_effect_bg_release();
    std::printf("\ncrops of the worst places: %s/*-worst*.png (frame | plain | refined | plain matte | refined matte)\n",
                out.c_str());
    return 0;
}
