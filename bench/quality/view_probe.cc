// Which view of a frame makes the models see its old background as
// background: each model is run, raw, on other views of the labelme
// photographs (the engine's view, mirrored, shifted by half a cell, boxes
// around the persons, the frame letterboxed with context around, tighter
// boxes at up to twice the resolution), its probabilities mapped back to the frame and measured
// against the truth where the view covers it: IoU (>= 0.5), the band 1-12 px
// outside the person (mean probability, share >= 0.9: sure of a person that
// is not there) and named places (where the engine's matte is sure but
// wrong, and the persons' own edges that must stay). Then the views fused
// with the engine's one. A diagnostic, not a test.
//   view_probe [--out=DIR]   (DIR gets each view's probabilities as a PNG)
#include "image_io.h"
#include "kernels.h"
#include "matte_eval.h"
#include "scale.h"
#include "segmenter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kAssets = CVNRV_ASSETS_DIR;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "view_probe: %s\n", what.c_str());
    std::exit(1);
}

struct Rect {
    double x0, y0, w, h;
};

// A view: the rectangle of the frame (frame pixels; may reach past it, where
// the model sees pad) the model's input is stretched over.
struct View {
    std::string name;
    bool square;  // the square model, else the landscape one
    Rect r;
    bool flip = false;
    int pad = 16;  // luma beyond the frame
};

// A named place of a picture, in frame pixels.
struct Place {
    const char* name;
    int x0, y0, x1, y1;
};

struct Picture {
    const char* name;
    std::vector<Place> places;
    std::vector<Rect> persons;  // a tight box per person, frame pixels
    Rect square;                // the box the engine picks once it refits to its own matte (measured)
};

// Planes of the frame the model's input is sampled from: luma whole and
// halved (as the engine sees it), chroma.
struct Planes {
    int w, h, cw, ch;
    std::vector<uint8_t> y, yHalf, u, v;
};

Planes planesOf(const awtest::TruthFrame& t) {
    Planes p;
    p.w = t.width, p.h = t.height, p.cw = (t.width + 1) / 2, p.ch = (t.height + 1) / 2;
    p.y.assign(t.i420.begin(), t.i420.begin() + std::size_t(p.w) * p.h);
    p.u.assign(t.i420.begin() + p.y.size(), t.i420.begin() + p.y.size() + std::size_t(p.cw) * p.ch);
    p.v.assign(t.i420.begin() + p.y.size() + p.u.size(), t.i420.begin() + p.y.size() + 2 * p.u.size());
    p.yHalf.resize(p.u.size());
    awpe::scalePlane(p.y.data(), p.w, p.w, p.h, p.yHalf.data(), p.cw, p.cw, p.ch, awpe::kScaleBox);
    return p;
}

// Bilinear at plane index (fx, fy) (pixel centres at integers), clamped to
// the plane.
double bilinear(const uint8_t* plane, int w, int h, double fx, double fy) {
    fx = std::min(std::max(fx, 0.0), double(w - 1));
    fy = std::min(std::max(fy, 0.0), double(h - 1));
    const int x = std::min(int(fx), w - 2 < 0 ? 0 : w - 2), y = std::min(int(fy), h - 2 < 0 ? 0 : h - 2);
    const double ax = fx - x, ay = fy - y;
    auto at = [&](int xx, int yy) { return double(plane[std::size_t(yy) * w + xx]); };
    return (at(x, y) * (1 - ax) + at(x + 1, y) * ax) * (1 - ay) + (at(x, y + 1) * (1 - ax) + at(x + 1, y + 1) * ax) * ay;
}

// Frame x of model column i's centre (continuous frame coordinates).
double frameX(const View& v, int mw, double i) {
    const double s = (i + 0.5) * v.r.w / mw;
    return v.flip ? v.r.x0 + v.r.w - s : v.r.x0 + s;
}

// The model's probabilities for a view, mapped back to the frame: -1 where
// the view does not cover the frame.
std::vector<float> runView(awseg::Segmenter& seg, const Planes& p, const View& v) {
    const int mw = seg.width(), mh = seg.height(), mcw = (mw + 1) / 2, mch = (mh + 1) / 2;
    std::vector<uint8_t> small(std::size_t(mw) * mh + 2 * std::size_t(mcw) * mch);
    uint8_t* sy = small.data();
    uint8_t* su = sy + std::size_t(mw) * mh;
    uint8_t* sv = su + std::size_t(mcw) * mch;
    auto inside = [&](double X, double Y) { return X >= 0 && Y >= 0 && X <= p.w && Y <= p.h; };
    // Finer than two frame pixels a model pixel, the luma is read whole.
    const bool fine = v.r.w / mw < 2.0;
    for (int j = 0; j < mh; ++j)
        for (int i = 0; i < mw; ++i) {
            const double X = frameX(v, mw, i), Y = v.r.y0 + (j + 0.5) * v.r.h / mh;
            double l = v.pad;
            if (inside(X, Y))
                l = fine ? bilinear(p.y.data(), p.w, p.h, X - 0.5, Y - 0.5)
                         : bilinear(p.yHalf.data(), p.cw, p.ch, X / 2 - 0.5, Y / 2 - 0.5);
            sy[std::size_t(j) * mw + i] = uint8_t(std::lround(l));
        }
    for (int j = 0; j < mch; ++j)
        for (int i = 0; i < mcw; ++i) {
            const double X = frameX(v, mw, 2.0 * i + 0.5), Y = v.r.y0 + (2.0 * j + 1) * v.r.h / mh;
            double cu = 128, cv = 128;
            if (inside(X, Y)) {
                cu = bilinear(p.u.data(), p.cw, p.ch, X / 2 - 0.5, Y / 2 - 0.5);
                cv = bilinear(p.v.data(), p.cw, p.ch, X / 2 - 0.5, Y / 2 - 0.5);
            }
            su[std::size_t(j) * mcw + i] = uint8_t(std::lround(cu));
            sv[std::size_t(j) * mcw + i] = uint8_t(std::lround(cv));
        }
    std::vector<uint8_t> rgb(std::size_t(mw) * 3);
    float* in = seg.input();
    for (int row = 0; row < mh; ++row, in += rgb.size()) {
        const std::size_t c = std::size_t(row / 2) * mcw;
        awpe::i420ToRgb24(sy + std::size_t(row) * mw, mw, su + c, mcw, sv + c, mcw, rgb.data(), mw * 3, mw, 1);
        awpe::bytesToFloatRow(rgb.data(), in, int(rgb.size()), 1.0f / 255.0f);
    }
    std::string error;
    if (!seg.run(&error)) fail(error);
    const float* out = seg.output();
    std::vector<float> prob(std::size_t(p.w) * p.h, -1.0f);
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            const double X = x + 0.5, Y = y + 0.5;
            const double dx = X - v.r.x0, dy = Y - v.r.y0;
            if (dx < 0 || dy < 0 || dx >= v.r.w || dy >= v.r.h) continue;
            double fi = (v.flip ? v.r.w - dx : dx) * mw / v.r.w - 0.5, fj = dy * mh / v.r.h - 0.5;
            fi = std::min(std::max(fi, 0.0), double(mw - 1));
            fj = std::min(std::max(fj, 0.0), double(mh - 1));
            const int i = std::min(int(fi), mw - 2), j = std::min(int(fj), mh - 2);
            const double ax = fi - i, ay = fj - j;
            auto at = [&](int ii, int jj) { return double(out[std::size_t(jj) * mw + ii]); };
            prob[std::size_t(y) * p.w + x] = float((at(i, j) * (1 - ax) + at(i + 1, j) * ax) * (1 - ay) +
                                                   (at(i, j + 1) * (1 - ax) + at(i + 1, j + 1) * ax) * ay);
        }
    return prob;
}

// Figures of a probability map over the pixels it covers.
struct Figures {
    double iou = 0, bandMean = 0, bandSure = 0, cover = 0;
    std::vector<double> placeSure, placeKept;  // per place: band sure share, person mean probability
};

Figures measure(const std::vector<float>& prob, const awtest::TruthFrame& t, const awtest::TruthBands& b,
                const std::vector<Place>& places) {
    Figures f;
    std::size_t both = 0, either = 0, band = 0, covered = 0;
    double bandSum = 0, sure = 0;
    for (std::size_t i = 0; i < prob.size(); ++i) {
        if (prob[i] < 0 || t.truth[i] == awtest::kTruthVoid) continue;
        ++covered;
        const bool person = prob[i] >= 0.5f, truth = t.truth[i] == awtest::kTruthPerson;
        both += person && truth;
        either += person || truth;
        if (!truth && b.toPerson[i] <= 12.0f) {
            ++band;
            bandSum += prob[i];
            sure += prob[i] >= 0.9f;
        }
    }
    f.iou = either ? double(both) / either : 1.0;
    f.bandMean = band ? bandSum / band : 0;
    f.bandSure = band ? sure / band : 0;
    f.cover = double(covered) / double(prob.size());
    for (const Place& pl : places) {
        double s = 0, kept = 0;
        std::size_t nb = 0, np = 0;
        for (int y = pl.y0; y < pl.y1; ++y)
            for (int x = pl.x0; x < std::min(pl.x1, t.width); ++x) {
                const std::size_t i = std::size_t(y) * t.width + x;
                if (prob[i] < 0) continue;
                if (t.truth[i] == awtest::kTruthPerson) kept += prob[i], ++np;
                if (t.truth[i] == awtest::kTruthBackground && b.toPerson[i] <= 12.0f) s += prob[i] >= 0.9f, ++nb;
            }
        f.placeSure.push_back(nb ? s / nb : -1);
        f.placeKept.push_back(np ? kept / np : -1);
    }
    return f;
}

void printRow(const std::string& name, const Figures& f) {
    std::printf("  %-26s %4.0f%%  %.3f  %.3f %.3f ", name.c_str(), 100 * f.cover, f.iou, f.bandMean, f.bandSure);
    for (std::size_t k = 0; k < f.placeSure.size(); ++k) {
        if (f.placeSure[k] < 0 && f.placeKept[k] < 0)
            std::printf(" %11s", "-");
        else
            std::printf("  %4.2f/%4.2f", std::max(f.placeSure[k], 0.0), std::max(f.placeKept[k], 0.0));
    }
    std::printf("\n");
}

void writeProb(const std::string& path, const std::vector<float>& prob, int w, int h) {
    std::vector<uint8_t> g(prob.size() * 3);
    for (std::size_t i = 0; i < prob.size(); ++i)
        g[3 * i] = g[3 * i + 1] = g[3 * i + 2] = prob[i] < 0 ? 64 : uint8_t(std::lround(prob[i] * 255));
    std::string error;
    if (!awimg::encodePng(path, g.data(), w, h, 3, std::size_t(w) * 3, &error)) fail(error);
}

// A square around a box with a margin of 15% (the engine's), not fitted
// into the frame.
Rect squareAround(const Rect& r, double margin = 0.15) {
    const double side = std::max(r.w, r.h) * (1 + 2 * margin);
    return {r.x0 + r.w / 2 - side / 2, r.y0 + r.h / 2 - side / 2, side, side};
}

} // namespace

int main(int argc, char** argv) {
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--out=", 0) == 0)
            out = a.substr(6);
        else
            fail("usage: view_probe [--out=DIR]");
    }
    if (!out.empty()) std::filesystem::create_directories(out);
    std::string error;
    auto square = awseg::Segmenter::load(kAssets + "/models/selfie_segmentation.tflite", &error);
    auto landscape = awseg::Segmenter::load(kAssets + "/models/selfie_segmentation_landscape.tflite", &error);
    if (!square || !landscape) fail(error + " (run scripts/fetch-assets.sh)");

    const Picture pictures[] = {
        {"2011_000003",
         {{"arm+bottle", 770, 320, 960, 470}, {"edge man", 900, 170, 1066, 720}, {"left man", 400, 220, 680, 700}},
         {{410, 225, 260, 475}, {775, 175, 291, 545}},
         {214, 0, 852, 720}},
        {"2011_000006",
         {{"ring left", 170, 280, 370, 470},
          {"ring right", 560, 220, 740, 470},
          {"legs/seat", 430, 490, 530, 560},
          {"shelf", 190, 600, 310, 715}},
         {{175, 205, 290, 430}, {345, 205, 240, 350}, {555, 215, 175, 270}},
         {98, 14, 706, 706}},
    };
    for (const Picture& pic : pictures) {
        awtest::TruthFrame t;
        if (!awtest::loadMaskedPhoto(kAssets + "/labelme", pic.name, 720, &t, &error)) fail(error);
        const awtest::TruthBands bands = awtest::truthBands(t);
        const Planes planes = planesOf(t);
        const double W = t.width, H = t.height;
        // The box cropAround gives for the true persons: their box with its
        // margin, square where the frame allows, inside the frame.
        double px0 = W, py0 = H, px1 = 0, py1 = 0;
        for (int y = 0; y < t.height; ++y)
            for (int x = 0; x < t.width; ++x)
                if (t.truth[std::size_t(y) * t.width + x] == awtest::kTruthPerson)
                    px0 = std::min(px0, double(x)), py0 = std::min(py0, double(y)), px1 = std::max(px1, x + 1.0),
                    py1 = std::max(py1, y + 1.0);
        Rect box = squareAround({px0, py0, px1 - px0, py1 - py0});
        box.w = std::min(box.w, W), box.h = std::min(box.h, H);
        box.x0 = std::min(std::max(box.x0, 0.0), W - box.w);
        box.y0 = std::min(std::max(box.y0, 0.0), H - box.h);
        const double cell = box.w / 256, cellY = box.h / 256;

        // On a still the engine keeps the whole frame as its box (the first
        // frame's, before any matte: it still fits the persons), stretched
        // into the square model.
        std::vector<View> views = {
            {"frame stretched (engine)", true, {0, 0, W, H}},
            {"frame stretched, flipped", true, {0, 0, W, H}, true},
            {"frame stretched +1/2 cell", true, {W / 512, H / 512, W, H}},
            {"persons' box", true, box},
            {"box flipped", true, box, true},
            {"engine's matte's box", true, pic.square},
            {"engine's matte's box flipped", true, pic.square, true},
            {"box +1/2 cell x", true, {box.x0 + cell / 2, box.y0, box.w, box.h}},
            {"box +1/2 cell y", true, {box.x0, box.y0 + cellY / 2, box.w, box.h}},
            {"box +1/2 cell xy", true, {box.x0 + cell / 2, box.y0 + cellY / 2, box.w, box.h}},
            {"box 1.25x wider", true, squareAround(box, 0.125)},
            {"frame letterboxed, dark", true, {0, (H - W) / 2, W, W}},
            {"frame letterboxed, grey", true, {0, (H - W) / 2, W, W}, false, 128},
            {"frame +25% around", true, squareAround({0, 0, W, H}, 0.125)},
        };
        // The lower half at twice the box's resolution, in overlapping squares.
        const double half = std::min(box.w, box.h) / 2;
        for (int k = 0; k < 3; ++k)
            views.push_back({"lower half 2x #" + std::to_string(k), true,
                             {box.x0 + k * (box.w - half) / 2, box.y0 + box.h - half, half, half}});
        for (std::size_t k = 0; k < pic.persons.size(); ++k) {
            views.push_back({"person " + std::to_string(k), true, squareAround(pic.persons[k])});
            views.push_back({"person " + std::to_string(k) + " flipped", true, squareAround(pic.persons[k]), true});
        }
        const double lw = H / 2 * 16 / 9;
        views.push_back({"L frame (the gate)", false, {0, 0, W, H}});
        views.push_back({"L frame flipped", false, {0, 0, W, H}, true});
        views.push_back({"L lower left 2x", false, {0, H / 2, lw, H / 2}});
        views.push_back({"L lower right 2x", false, {W - lw, H / 2, lw, H / 2}});

        std::printf("%s (%dx%d), persons' box x %.0f-%.0f y %.0f-%.0f (%.2f x %.2f px a cell)\n", pic.name, t.width,
                    t.height, box.x0, box.x0 + box.w, box.y0, box.y0 + box.h, cell, cellY);
        std::printf("  %-26s cover  IoU    band mean/sure ", "view");
        for (const Place& pl : pic.places) std::printf("  %-10.10s", pl.name);
        std::printf("\n  %-26s %5s  %5s  %10s  ", "", "", "", "");
        for (std::size_t k = 0; k < pic.places.size(); ++k) std::printf("  sure/kept ");
        std::printf("\n");
        std::vector<std::vector<float>> probs;
        for (const View& v : views) {
            probs.push_back(runView(v.square ? *square : *landscape, planes, v));
            printRow(v.name, measure(probs.back(), t, bands, pic.places));
            if (!out.empty()) {
                std::string file = v.name;
                for (char& c : file)
                    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                writeProb(out + "/" + pic.name + "-" + file + ".png", probs.back(), t.width, t.height);
            }
        }
        // Fused with the engine's view where the other covers the frame.
        std::printf("  fused with the engine's view (mean, the lesser), where the other covers the frame:\n");
        const std::vector<float>& base = probs[0];
        auto fuse = [&](const std::vector<float>& other, const std::function<float(float, float)>& op) {
            std::vector<float> f = base;
            for (std::size_t i = 0; i < f.size(); ++i)
                if (f[i] >= 0 && other[i] >= 0) f[i] = op(f[i], other[i]);
            return f;
        };
        const auto mean = [](float a, float b) { return (a + b) / 2; };
        const auto least = [](float a, float b) { return std::min(a, b); };
        for (std::size_t k = 1; k < views.size(); ++k) {
            printRow("mean " + views[k].name, measure(fuse(probs[k], mean), t, bands, pic.places));
            printRow("min  " + views[k].name, measure(fuse(probs[k], least), t, bands, pic.places));
        }
        std::printf("\n");
    }
    return 0;
}
