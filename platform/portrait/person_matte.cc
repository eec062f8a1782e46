// The person matte shared by replacement and bokeh: the model's mask,
// smoothed over time and fitted to the frame's edges.
#include "engine_state.h"

#include "engine_internal.h"
#include "scale.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace awpe {
namespace {

// Mask probabilities below this (and above 1 minus this) count as exactly
// background (person): the model's soft edge, stretched so, shows less of
// the old backdrop as a glow around the person.
constexpr float kMaskFloor = 0.15f;

std::atomic<bool> g_PlainMatte{false};

// Runs a model on a picture at chroma size, three planes of one stride (as
// PersonMasker::run), and folds its answer into
// a smoothed state, taken as it is while *valid is false. Logs a failure.
bool runIntoState(Engine& engine, PersonMasker& masker, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                  int stride, int width, int height, float* state, bool* valid, const Params& p) {
    std::string error;
    if (!masker.run(y, stride, width, height, u, v, stride, width, height, &error)) {
        engine.log(kLogError, "aw_effect_bg: segmentation failed: %s", error.c_str());
        return false;
    }
    const int n = masker.width() * masker.height();
    if (*valid && p.smoothing)
        smoothTemporalRow(state, masker.mask(), n, p.noise);
    else
        std::copy(masker.mask(), masker.mask() + n, state);
    *valid = true;
    return true;
}

} // namespace

void setPlainMatte(bool on) {
    g_PlainMatte.store(on);
}

// Person matte of the frame into alphaHalf (chroma size); the effects double it as they blend.
int Engine::personMatte(const Frame& f, const Params& p) {
    FrameWork& w = m_Work;
    const int mw = m_Masker->width(), mh = m_Masker->height();
    const int n = mw * mh;
    const bool runModel = !w.smoothedValid || w.frameCounter % unsigned(p.cadence) == 0;
    if (runModel) {
        // The model gets the frame at chroma size: the luma's 2x box is
        // cheap and is needed below as the guide anyway.
        scalePlane(f.y, f.width, f.width, f.height, w.guideHalf.data(), f.chromaWidth, f.chromaWidth,
                           f.chromaHeight, kScaleBox);
        if (!runIntoState(*this, *m_Masker, w.guideHalf.data(), f.u, f.v, f.chromaWidth, f.chromaWidth,
                          f.chromaHeight, w.smoothed.data(), &w.smoothedValid, p))
            return kErrInference;
    }
    ++w.frameCounter;
    if (!runModel)
        scalePlane(f.y, f.width, f.width, f.height, w.guideHalf.data(), f.chromaWidth, f.chromaWidth,
                           f.chromaHeight, kScaleBox);
    if (p.edgeRadius > 0) {
        // The guide at mask size is the luma the model saw, when it ran on
        // this frame.
        const uint8_t* guideLow = m_Masker->lumaAtModelSize();
        if (!runModel) {
            scalePlane(w.guideHalf.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.guideLow.data(),
                               mw, mw, mh, kScaleBox);
            guideLow = w.guideLow.data();
        }
        // A model never says exactly 0 or 1; without the faint rest most of
        // the frame is exactly constant, and so cheap for the upsampler.
        stretchRow(w.smoothed.data(), w.stretched.data(), n, kMaskFloor, 1.0f - kMaskFloor);
        GuidedParams gp;
        gp.radius = p.edgeRadius;
        w.guided.run(guideLow, w.stretched.data(), w.guideHalf.data(), f.chromaWidth, w.alphaHalf.data(),
                     f.chromaWidth, gp);
    } else {
        for (int i = 0; i < n; ++i)
            w.guideLow[i] = uint8_t(std::min(std::max(w.smoothed[i], 0.0f), 1.0f) * 255.0f + 0.5f);
        scalePlane(w.guideLow.data(), mw, mw, mh, w.alphaHalf.data(), f.chromaWidth, f.chromaWidth,
                           f.chromaHeight, kScaleBilinear);
    }
    return kOk;
}

void prepareCrop(PersonCrop& crop, const PersonMasker* masker, int cw, int ch) {
    crop.box = crop.seen = crop.rejected = CropBox{};
    crop.stateValid = crop.trial = crop.gateValid = false;
    crop.looks = 0;
    if (!masker) return;
    const std::size_t n = std::size_t(masker->width()) * masker->height();
    crop.settled.resize(std::size_t(cw) * ch);
    crop.gate.resize(std::size_t(cw) * ch);
    crop.settledValid = false;
    crop.guideLow.resize(n);
    const std::size_t half = std::size_t((masker->width() + 1) / 2) * ((masker->height() + 1) / 2);
    crop.uLow.resize(half);
    crop.vLow.resize(half);
    crop.smoothed.resize(n);
    crop.refined.resize(n);
    crop.stretched.resize(n);
    // Sized once for the largest box, so a new box allocates nothing.
    crop.guided.configure(masker->width(), masker->height(), cw, ch);
    crop.regions.fit(cw, ch);
}

namespace {

// Matte jitter (in 8-bit steps) held back over frames, and the slope of the
// steepened edge.
constexpr float kMatteNoise = 16.0f;
constexpr float kEdgeGain = 2.0f;
// Probability jitter of the colours' decision held back over frames.
constexpr float kColourNoise = 0.15f;


// Looks at the whole frame with the landscape model every this many model
// runs, to find persons outside the box.
constexpr unsigned kLookEvery = 8;
// Looks for which a find the square model disowned stays disowned.
constexpr unsigned kRejectedLooks = 8;

// Persons of a look (in model cells) grown by this many cells, then
// softened over as many again: the square model's edge may reach past the
// landscape model's (hair, fingers), and the person moves until the next
// look.
constexpr int kGateCells = 6;
// Where the landscape model says person at least this much, on its own
// faint evidence (a limb it is unsure of), the square model is believed.
constexpr float kGateFloor = 0.05f;

// In place over a w x h plane of 0 and 255 (grow) or any values (soften):
// each value 255 where any value within r is not 0 (grow), or their mean
// (soften), along rows, then along columns. tmp holds a plane.
void spreadPlane(uint8_t* plane, uint8_t* tmp, int w, int h, int r, bool grow) {
    auto pass = [&](const uint8_t* src, uint8_t* dst, int n, int count, int step, int lineStep) {
        for (int line = 0; line < count; ++line) {
            const uint8_t* s = src + std::size_t(line) * lineStep;
            uint8_t* d = dst + std::size_t(line) * lineStep;
            // A running sum over [i - r, i + r], cut at the line's ends.
            int sum = 0;
            for (int j = 0; j < std::min(r, n); ++j) sum += s[j * step];
            for (int i = 0; i < n; ++i) {
                if (i + r < n) sum += s[(i + r) * step];
                if (i - r - 1 >= 0) sum -= s[(i - r - 1) * step];
                const int len = std::min(i + r, n - 1) - std::max(i - r, 0) + 1;
                d[i * step] = uint8_t(grow ? (sum ? 255 : 0) : (sum + len / 2) / len);
            }
        }
    };
    pass(plane, tmp, w, h, 1, w);
    pass(tmp, plane, h, w, w, 1);
}

// gateRow with one gate value for the n pixels (the gate's edge, where the
// gate moved with the persons reaches past the frame): one call a stretch.
void gateByEdge(uint8_t* alpha, uint8_t gate, int n) {
    if (n <= 0) return;
    constexpr int kChunk = 256;
    uint8_t same[kChunk];
    std::memset(same, gate, sizeof same);
    for (int x = 0; x < n; x += kChunk) gateRow(alpha + x, same, std::min(kChunk, n - x));
}

// personBox of a matte that is 0 outside box, read only there: the box
// widened to whole cells (4 pixels, row pairs), so the same cells are read.
CropBox personsInBox(const uint8_t* alpha, int width, int height, const CropBox& box, PersonRegions* regions) {
    const CropBox r{box.x0 & ~3, box.y0 & ~1, std::min((box.x1 + 3) & ~3, width), std::min((box.y1 + 1) & ~1, height)};
    CropBox found = personBox(alpha + std::size_t(r.y0) * width + r.x0, r.width(), r.height(), width, regions);
    if (found.empty()) return found;
    found.x0 += r.x0, found.x1 += r.x0, found.y0 += r.y0, found.y1 += r.y0;
    return found;
}

} // namespace

// The landscape model on the whole frame: where its persons are sets the
// crop's gate and, with moveBox, goes to crop.seen in chroma pixels. False
// when it failed (logged).
bool Engine::lookForPersons(const Frame& f, bool moveBox) {
    FrameWork& w = m_Work;
    std::string error;
    if (!m_Masker->run(w.guideHalf.data(), f.chromaWidth, f.chromaHeight, f.u, f.v, f.chromaWidth, f.chromaHeight,
                       &error)) {
        log(kLogError, "aw_effect_bg: segmentation failed: %s", error.c_str());
        return false;
    }
    const int mw = m_Masker->width(), mh = m_Masker->height();
    const float* mask = m_Masker->mask();
    for (int i = 0; i < mw * mh; ++i) w.guideLow[i] = mask[i] > 0.5f ? 255 : 0;
    const CropBox low = personBox(w.guideLow.data(), mw, mh, mw, &w.crop.regions);
    PersonCrop& c = w.crop;
    if (low.empty()) {
        // Nobody seen: no evidence against what the square model finds.
        std::fill(c.gate.begin(), c.gate.end(), uint8_t(255));
    } else {
        uint8_t* gl = c.gateLow.data();
        for (int i = 0; i < mw * mh; ++i) gl[i] = mask[i] > kGateFloor ? 255 : 0;
        spreadPlane(gl, w.guideLow.data(), mw, mh, kGateCells, true);
        spreadPlane(gl, w.guideLow.data(), mw, mh, kGateCells, false);
        scalePlane(gl, mw, mw, mh, c.gate.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, kScaleBilinear);
    }
    c.gateValid = true;
    if (!moveBox) return true;
    CropBox seen;
    if (!low.empty()) {
        // Model cells to chroma pixels, rounded outwards.
        seen.x0 = low.x0 * f.chromaWidth / mw;
        seen.y0 = low.y0 * f.chromaHeight / mh;
        seen.x1 = std::min((low.x1 * f.chromaWidth + mw - 1) / mw, f.chromaWidth);
        seen.y1 = std::min((low.y1 * f.chromaHeight + mh - 1) / mh, f.chromaHeight);
    }
    // What a look found and the square model then disowned (a lorry, a
    // poster) is not taken in again for a while: as it comes and goes with
    // the camera's noise, the box would jump with it.
    if (!c.rejected.empty() && ++c.rejectedLooks > kRejectedLooks) c.rejected = CropBox{};
    const CropBox known = unite(c.box, c.rejected);
    constexpr int kSlack = 8;
    if (!c.rejected.empty() && seen.x0 >= known.x0 - kSlack && seen.y0 >= known.y0 - kSlack &&
        seen.x1 <= known.x1 + kSlack && seen.y1 <= known.y1 + kSlack)
        seen = CropBox{};
    c.seen = seen;
    return true;
}

// Person matte from the square model on a box around the person (the
// persons of the last matte and of the last look at the whole frame).
int Engine::personMatteCropped(const Frame& f, const Params& p) {
    FrameWork& w = m_Work;
    PersonCrop& c = w.crop;
    const int cw = f.chromaWidth, ch = f.chromaHeight;
    const int mw = m_CropMasker->width(), mh = m_CropMasker->height();
    const int n = mw * mh;
    w.smoothedValid = false;  // the whole-frame matte's state is not kept up meanwhile
    c.regions.fit(m_Masker->width(), m_Masker->height());  // for the looks at the whole frame
    // The luma at chroma size, made where it is read: the whole frame for a
    // look, else the box (the box's halving is the frame's there).
    bool wholeGuide = false;
    auto guideWhole = [&] {
        if (!wholeGuide) scalePlane(f.y, f.width, f.width, f.height, w.guideHalf.data(), cw, cw, ch, kScaleBox);
        wholeGuide = true;
    };
    bool runModel = !c.stateValid || w.frameCounter % unsigned(p.cadence) == 0;
    ++w.frameCounter;
    const CropBox found = c.box.empty() ? CropBox{} : personsInBox(w.alphaHalf.data(), cw, ch, c.box, &c.regions);
    if (!c.gateValid) {
        // The first frame is looked at whole as well: the square model's
        // answer is gated by a look from the start.
        c.looks = 0;
        guideWhole();
        if (!lookForPersons(f, false)) return kErrInference;
        c.gateAnchor = found;
    }
    if (runModel && c.stateValid && ++c.looks >= kLookEvery) {
        // This frame the landscape model looks at the whole frame; the matte
        // reuses the box's last answer, as between model runs.
        c.looks = 0;
        guideWhole();
        if (!lookForPersons(f, true)) return kErrInference;
        c.gateAnchor = found;
        runModel = false;
    } else {
        bool recrop = false;
        if (c.trial) {
            // The box took in persons only the last look found, and the
            // square model has now looked there: where it finds nobody, the
            // landscape model was wrong, and the box goes back to the
            // persons at once (not when it grows too wide).
            c.trial = false;
            if (!cropStillFits(cropAround(found, cw, ch), c.seen, cw, ch)) {
                c.rejected = c.seen;
                c.rejectedLooks = 0;
                c.seen = CropBox{};
                recrop = true;
            }
        }
        const CropBox person = unite(found, c.seen);
        if (recrop || !cropStillFits(c.box, person, cw, ch)) {
            c.trial = !c.seen.empty() && !cropStillFits(cropAround(found, cw, ch), c.seen, cw, ch);
            c.box = cropAround(person, cw, ch);
            c.stateValid = false;
            runModel = true;
        }
        if (!c.trial) c.seen = CropBox{};  // the box holds them; the matte follows them from here
    }
    const CropBox& b = c.box;
    const std::size_t offset = std::size_t(b.y0) * cw + b.x0;
    if (!wholeGuide) {
        // An odd frame's last column and row halve themselves, as there.
        const int x = 2 * b.x0, y = 2 * b.y0;
        scalePlane(f.y + std::size_t(y) * f.width + x, f.width, std::min(2 * b.width(), f.width - x),
                   std::min(2 * b.height(), f.height - y), w.guideHalf.data() + offset, cw, b.width(), b.height(),
                   kScaleBox);
    }
    if (runModel) {
        // The model reads the box where it lies in the frame's planes.
        const bool wasValid = c.stateValid;
        if (!runIntoState(*this, *m_CropMasker, w.guideHalf.data() + offset, f.u + offset, f.v + offset, cw,
                          b.width(), b.height(), c.smoothed.data(), &c.stateValid, p))
            return kErrInference;
        // Where the model is unsure, the colours decide; as they carry the
        // camera's noise, the decision settles over frames too (stretched
        // is free until the upsampling below).
        const bool settle = wasValid && p.smoothing;
        c.colour.refine(c.smoothed.data(), m_CropMasker->lumaAtModelSize(), m_CropMasker->uAtModelSize(),
                        m_CropMasker->vAtModelSize(), mw, mh, settle ? c.stretched.data() : c.refined.data());
        if (settle) smoothTemporalRow(c.refined.data(), c.stretched.data(), n, kColourNoise);
    }
    c.guided.configure(mw, mh, b.width(), b.height());
    uint8_t* alpha = w.alphaHalf.data() + offset;
    if (p.edgeRadius > 0) {
        const uint8_t* guideLow = m_CropMasker->lumaAtModelSize();
        const uint8_t* uLow = m_CropMasker->uAtModelSize();
        const uint8_t* vLow = m_CropMasker->vAtModelSize();
        if (!runModel) {
            scalePlane(w.guideHalf.data() + offset, cw, b.width(), b.height(), c.guideLow.data(), mw, mw, mh,
                               kScaleBox);
            const int hw = (mw + 1) / 2, hh = (mh + 1) / 2;
            scalePlane(f.u + offset, cw, b.width(), b.height(), c.uLow.data(), hw, hw, hh, kScaleBox);
            scalePlane(f.v + offset, cw, b.width(), b.height(), c.vLow.data(), hw, hw, hh, kScaleBox);
            guideLow = c.guideLow.data();
            uLow = c.uLow.data();
            vLow = c.vLow.data();
        }
        stretchRow(c.refined.data(), c.stretched.data(), n, kMaskFloor, 1.0f - kMaskFloor);
        // What the model is sure of along its edge is checked against the
        // colours there.
        c.choke.apply(c.stretched.data(), guideLow, uLow, vLow, mw, mh);
        GuidedParams gp;
        gp.radius = p.edgeRadius;
        c.guided.run(guideLow, c.stretched.data(), w.guideHalf.data() + offset, cw, alpha, cw, gp);
    } else {
        for (int i = 0; i < n; ++i)
            c.guideLow[i] = uint8_t(std::min(std::max(c.refined[i], 0.0f), 1.0f) * 255.0f + 0.5f);
        scalePlane(c.guideLow.data(), mw, mw, mh, alpha, cw, b.width(), b.height(), kScaleBilinear);
    }
    // The gate moves with the persons since the look (their box in the
    // gated matte), so a person walking is not cut until the next look.
    if (c.gateAnchor.empty()) c.gateAnchor = found;
    const int dx = c.gateAnchor.empty() || found.empty() ? 0 : (found.x0 + found.x1 - c.gateAnchor.x0 - c.gateAnchor.x1) / 2;
    const int dy = c.gateAnchor.empty() || found.empty() ? 0 : (found.y0 + found.y1 - c.gateAnchor.y0 - c.gateAnchor.y1) / 2;
    // Columns whose gate lies inside the frame, and the edge's value beyond.
    const int lo = std::min(std::max(b.x0, dx), b.x1), hi = std::max(std::min(b.x1, cw + dx), lo);
    // The edge from the model is wide (a model cell is 2 to 4 chroma
    // pixels): steepened, the old background shows less around the person.
    // The guide's camera noise passing into the steeper edge is held back
    // by letting the matte settle over frames. Then the gate. One pass
    // over the rows: outside the box the matte is 0, and so is what
    // settled there.
    const bool settledValid = c.settledValid;
    c.settledValid = true;
    for (int y = 0; y < ch; ++y) {
        uint8_t* a = w.alphaHalf.data() + std::size_t(y) * cw;
        uint8_t* settled = c.settled.data() + std::size_t(y) * cw;
        if (y < b.y0 || y >= b.y1) {
            std::fill(a, a + cw, uint8_t(0));
            std::fill(settled, settled + cw, uint8_t(0));
            continue;
        }
        for (uint8_t* row : {a, settled}) {
            std::fill(row, row + b.x0, uint8_t(0));
            std::fill(row + b.x1, row + cw, uint8_t(0));
        }
        if (!settledValid) std::copy(a + b.x0, a + b.x1, settled + b.x0);
        settleAndSteepenRow(settled + b.x0, a + b.x0, b.width(), p.smoothing ? kMatteNoise : 0.0f, kEdgeGain);
        const uint8_t* gate = c.gate.data() + std::size_t(std::min(std::max(y - dy, 0), ch - 1)) * cw;
        gateByEdge(a + b.x0, gate[0], lo - b.x0);
        gateRow(a + lo, gate + lo - dx, hi - lo);
        gateByEdge(a + hi, gate[cw - 1], b.x1 - hi);
    }
    return kOk;
}

// Person matte of a frame; with the matte view on, also shows it and sets
// *done.
int Engine::matteFrame(const Frame& f, const Params& p, bool* done, bool cropped) {
    prepare(f.width, f.height);
    if (cropped && m_CropMasker && !g_PlainMatte.load()) {
        if (int r = personMatteCropped(f, p)) return r;
    } else {
        m_Work.crop.stateValid = m_Work.crop.settledValid = m_Work.crop.gateValid = false;
        m_Work.crop.box = m_Work.crop.seen = m_Work.crop.rejected = CropBox{};
        m_Work.crop.trial = false;
        if (int r = personMatte(f, p)) return r;
    }
    if (p.matteView) {
        Composite::showMatte(f, m_Work.alphaHalf.data(), nullptr);
        *done = true;
    }
    return kOk;
}

} // namespace awpe
