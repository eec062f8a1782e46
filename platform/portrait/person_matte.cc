#include "person_matte.h"

#include "kernels.h"
#include "person_motion.h"
#include "scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace awpe {
namespace {

// Mask probabilities below this (and above 1 minus this) count as exactly
// background (person): the model's soft edge, stretched so, shows less of
// the old backdrop as a glow around the person.
constexpr float kMaskFloor = 0.15f;
// The square model on a crop sees a person large and without the frame
// around them, and calls more of their surroundings person than the
// whole frame does (a basket between the knees, a chair under an arm):
// its answer counts as background up to this probability.
constexpr float kCropFloor = 0.45f;
// How far beyond its person (in percent of their box's longer side, and
// kOwnFrames frames of its motion) a piece of the matte is used: the
// person's box is from a look, predicted to the crop's frame.
constexpr int kOwnMargin = 15;
constexpr float kOwnFrames = 2.0f;
// A crop whose matte holds less than this share (percent) of its person's
// box disowns the person the look found there.
constexpr int kDisownedPercent = 2;
// The most a piece's matte changes from one crop to the next, moved with
// its person (8-bit steps).
constexpr int kPieceStep = 100;
// The grid of the crops' corners and sides, in chroma pixels.
constexpr int kCropGrid = 8;

// Matte jitter (in 8-bit steps) held back over frames, and the slope of the
// steepened edge.
constexpr float kMatteNoise = 16.0f;
constexpr float kEdgeGain = 2.0f;
// Probability jitter of the colours' decision held back over frames.
constexpr float kColourNoise = 0.15f;

// A model cell whose luma changed by more than this between two frames is
// moving: there the whole-frame matte takes the model's new answer. Camera
// noise at the model's size (each cell the mean of many pixels) stays well
// below it, even in low light.
constexpr int kStillLevels = 10;

// Persons of a look (model cells over kGateFloor) grown by this many
// cells, then softened over as many again: the square model's edge may
// reach past the landscape model's (hair, fingers). The look is at most a
// frame old and moves with the piece it gates, so the gate is narrow.
constexpr int kGateCells = 2;
constexpr float kGateFloor = 0.05f;
// Where the landscape model is this sure of a person, one cell inside
// its edge, the matte keeps the person whatever the crops say.
constexpr float kSurePerson = 0.9f;
// Where the last look's core lay (moved with the pieces), the core holds on
// while the new look is this sure of a person there, this many cells inside
// their edge: held nearer the edge, the sofa's sway keeps more of the table.
constexpr float kHeldPerson = 0.6f;
constexpr int kHeldInside = 2;
constexpr int kCoreInside = 1;  // cells: 2 loses a leg by a table to the crops' framing on the sofa's sway
// Beside a person the look is sure of (within this many cells of its sure
// cells), its edge falls from sure to nothing in a few cells and is where
// the person ends: there a crop's answer it is not sure of (below
// kCropSure) is held to the look's, from nothing at kGateFloor to all at
// kLookEven. A person the look hardly sees (in the dark, cut by the
// frame's edge) has no sure cells near, and the crop decides there alone:
// held everywhere, the hut's right man loses his dark sleeve.
constexpr int kBesideSureCells = 10;
constexpr float kCropSure = 0.99f;
constexpr float kLookEven = 0.5f;
// The whole frame's answer settles for the gate and the core over this
// much jitter in probability.
constexpr float kLookNoise = 0.1f;

// A look whose persons changed from the last look's (by more than half in
// probability) on more than this share of the cells either calls a person
// is a cut, when they cover one cell in kPersonsAtAll at all.
constexpr float kSamePersons = 0.5f;
constexpr int kPersonsAtAll = 100;  // one cell in kPersonsAtAll

// Samples of a piece's luma matched each frame, at most, and how far
// around the predicted shift the search goes (quarter-size pixels).
constexpr int kMaxSamples = 768;
constexpr int kSearchRadius = 3;
// Pieces not made again within this many frames are dropped; looks in a
// row that see nobody on a piece drop it too.
constexpr unsigned kMaxAge = 24;
constexpr unsigned kMissedLooks = 2;

constexpr int kThumbWidth = 32, kThumbHeight = 18;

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

CropBox shifted(const CropBox& b, int dx, int dy) {
    return {b.x0 + dx, b.y0 + dy, b.x1 + dx, b.y1 + dy};
}

CropBox clipped(const CropBox& b, int w, int h) {
    return {std::max(b.x0, 0), std::max(b.y0, 0), std::min(b.x1, w), std::min(b.y1, h)};
}

// A box's sides rounded up and its corner rounded to the nearest multiple
// of kCropGrid, kept inside the frame.
CropBox onGrid(const CropBox& b, int w, int h) {
    auto span = [](int lo, int len, int limit, int* outLo, int* outHi) {
        len = std::min((len + kCropGrid - 1) / kCropGrid * kCropGrid, limit);
        lo = std::min(std::max((lo + kCropGrid / 2) / kCropGrid * kCropGrid, 0), limit - len);
        *outLo = lo;
        *outHi = lo + len;
    };
    CropBox out;
    span(b.x0, b.width(), w, &out.x0, &out.x1);
    span(b.y0, b.height(), h, &out.y0, &out.y1);
    return out;
}

CropBox intersection(const CropBox& a, const CropBox& b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

long overlap(const CropBox& a, const CropBox& b) {
    const int w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0), h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    return w > 0 && h > 0 ? long(w) * h : 0;
}

// row[x] = max(row[x], v[x]).
void maxInto(uint8_t* row, const uint8_t* v, int n) {
    for (int x = 0; x < n; ++x) row[x] = std::max(row[x], v[x]);
}

// A row of a plane (w x h) moved by (sx, sy): the plane's pixels at
// (x - sx, y - sy) for x in [x0, x1), its border repeated beyond.
void shiftedRow(const uint8_t* plane, int w, int h, int y, int x0, int x1, int sx, int sy, uint8_t* out) {
    const uint8_t* src = plane + std::size_t(std::min(std::max(y - sy, 0), h - 1)) * w;
    const int lo = std::min(std::max(x0, sx), x1), hi = std::max(std::min(x1, w + sx), lo);
    std::fill(out, out + (lo - x0), src[0]);
    std::memcpy(out + (lo - x0), src + lo - sx, std::size_t(hi - lo));
    std::fill(out + (hi - x0), out + (x1 - x0), src[w - 1]);
}

} // namespace

CropBox PersonMatte::Piece::placed(int cw, int ch) const {
    return clipped(shifted(box, dx, dy), cw, ch);
}

PersonMatte::PersonMatte() : m_Scratch(std::make_shared<GuidedScratch>()) {
    m_WholeGuided.shareScratch(m_Scratch);
    m_CropGuided.shareScratch(m_Scratch);
}

void PersonMatte::prepare(const PersonMasker& whole, const PersonMasker* square, int width, int height) {
    if (width == m_Width && height == m_Height && &whole == m_WholeModel && square == m_SquareModel) return;
    m_Width = width;
    m_Height = height;
    m_WholeModel = &whole;
    m_SquareModel = square;
    m_Cw = (width + 1) / 2;
    m_Ch = (height + 1) / 2;
    m_Qw = (m_Cw + 1) / 2;
    m_Qh = (m_Ch + 1) / 2;
    const std::size_t half = std::size_t(m_Cw) * m_Ch;
    const int mw = whole.width(), mh = whole.height();
    const std::size_t model = std::size_t(mw) * mh;
    m_Guide.resize(half);
    m_Alpha.resize(half);
    m_Quarter.resize(std::size_t(m_Qw) * m_Qh);
    m_Thumb.resize(kThumbWidth * kThumbHeight);
    m_ThumbBefore.resize(kThumbWidth * kThumbHeight);
    m_WholeState.resize(model);
    m_GuideLow.resize(model);
    m_WholeLumaBefore.resize(model);
    m_WholeGuided.configure(mw, mh, m_Cw, m_Ch);
    std::size_t stretched = model;
    if (square) {
        const int sw = square->width(), sh = square->height();
        const std::size_t n = std::size_t(sw) * sh;
        stretched = std::max(stretched, n);
        for (auto* v : {&m_Persons, &m_PersonsBefore, &m_Low, &m_LowTmp, &m_CoreLow, &m_CoreLowMoved, &m_HeldLow,
                        &m_BesideSure})
            v->resize(model);
        for (auto& gate : m_Gates) gate.resize(half);
        m_Core.resize(half);
        m_Row.resize(std::size_t(std::max(m_Cw, mw)));  // a row of a piece, or of the look's cells
        m_Colours.resize(n);
        m_CropLow.resize(n);
        m_Unsure.assign((std::size_t(sw) + 7) / 8 * 8, 0);  // whole words of eight, the rest 0
        for (Piece& piece : m_Pieces) {
            piece.alpha.resize(half);
            piece.settled.resize(half);
            piece.look.resize(kMaxSamples);
            piece.at.resize(kMaxSamples);
            piece.smoothed.resize(n);
            piece.refined.resize(n);
        }
        // Sized once for the largest crop, so a new crop allocates nothing.
        m_CropGuided.configure(sw, sh, m_Cw, m_Ch);
        m_RegionScratch.fit(std::max(std::max(mw, sw), m_Cw), std::max(std::max(mh, sh), m_Ch));
    }
    m_Stretched.resize(stretched);
    reset();
}

void PersonMatte::reset() {
    m_ThumbValid = m_WholeValid = m_LookValid = m_GateValid = false;
    m_RegionCount = 0;
    m_Frames = m_ModelFrames = 0;
    dropPieces();
}

void PersonMatte::dropPieces() {
    for (Piece& piece : m_Pieces) piece.live = false;
}

// Whether the frame changed as a whole since the last one (its thumbnail,
// made here from the quarter-size luma).
bool PersonMatte::frameCut() {
    const int tw = std::min(kThumbWidth, m_Qw), th = std::min(kThumbHeight, m_Qh);
    scalePlane(m_Quarter.data(), m_Qw, m_Qw, m_Qh, m_Thumb.data(), tw, tw, th, kScaleBox);
    long change = 0;
    for (int i = 0; i < tw * th; ++i) change += std::abs(int(m_Thumb[i]) - int(m_ThumbBefore[i]));
    const bool cut = !m_ThumbValid || change > long(kCutLevels) * tw * th;
    m_Thumb.swap(m_ThumbBefore);
    m_ThumbValid = true;
    return cut;
}

bool PersonMatte::make(const Frame& f, const Params& p, PersonMasker& whole, PersonMasker* square,
                       std::string* error) {
    const int cw = m_Cw, ch = m_Ch;
    const bool tracked = square != nullptr;
    if (tracked != m_Tracked) reset();
    m_Tracked = tracked;
    // The model sees the frame at chroma size: the luma's 2x box is cheap
    // and is the guide of the edge refinement anyway.
    scalePlane(f.y, f.width, f.width, f.height, m_Guide.data(), cw, cw, ch, kScaleBox);
    scalePlane(m_Guide.data(), cw, cw, ch, m_Quarter.data(), m_Qw, m_Qw, m_Qh, kScaleBox);
    bool cut = frameCut();
    const unsigned frame = m_Frames++;
    if (!tracked) {
        const bool runModel = cut || !m_WholeValid || frame % unsigned(p.cadence) == 0;
        if (runModel) {
            if (!whole.run(m_Guide.data(), cw, ch, f.u, f.v, cw, ch, error)) return false;
            if (cut) m_WholeValid = false;
        }
        makeWhole(p, runModel, whole);
        return true;
    }
    if (cut) {
        dropPieces();
        m_WholeValid = m_GateValid = false;
    }
    const bool modelFrame = cut || !m_LookValid || frame % unsigned(p.cadence) == 0;
    if (!cut) movePieces();
    bool anyPiece = false;
    for (const Piece& piece : m_Pieces) anyPiece |= piece.live;
    // The look at the whole frame on every other model frame; on every one
    // while there is nobody to crop.
    const bool lookNow = modelFrame && (cut || !m_LookValid || !anyPiece || m_ModelFrames % 2 == 0);
    if (modelFrame) ++m_ModelFrames;
    ++m_FramesSinceLook;
    if (lookNow) {
        bool answerCut = false;
        if (!look(f, whole, &answerCut, error)) return false;
        if (answerCut) {
            dropPieces();
            cut = true;
        }
    }
    if (cut || !anyPiece) {
        // A fresh start: every region's crop, in this frame. The square
        // model looks at the whole frame first, for persons the landscape
        // model missed (one half in the frame, at its edge).
        if (cut && !findMorePersons(f, *square, error)) return false;
        for (int r = 0; r < m_RegionCount; ++r)
            if (!refreshRegion(r, f, p, *square, error)) return false;
    } else if (modelFrame && !lookNow && m_RegionCount > 0) {
        if (!refreshRegion(stalestRegion(), f, p, *square, error)) return false;
    }
    fuse(lookNow);
    return true;
}

// The whole-frame matte: the model's answer (when it ran on this frame)
// settled where the picture stands still, stretched and fitted to the
// frame's edges.
void PersonMatte::makeWhole(const Params& p, bool runModel, PersonMasker& whole) {
    const int cw = m_Cw, ch = m_Ch;
    const int mw = whole.width(), mh = whole.height();
    const int n = mw * mh;
    if (runModel) {
        const float* mask = whole.mask();
        const uint8_t* luma = whole.lumaAtModelSize();
        if (m_WholeValid && p.smoothing)
            settleWhereStillRow(m_WholeState.data(), mask, luma, m_WholeLumaBefore.data(), n, p.noise, kStillLevels);
        else
            std::copy(mask, mask + n, m_WholeState.data());
        std::copy(luma, luma + n, m_WholeLumaBefore.data());
        m_WholeValid = true;
    }
    if (p.edgeRadius > 0) {
        // The guide at mask size is the luma the model saw, when it ran on
        // this frame.
        const uint8_t* guideLow = whole.lumaAtModelSize();
        if (!runModel) {
            scalePlane(m_Guide.data(), cw, cw, ch, m_GuideLow.data(), mw, mw, mh, kScaleBox);
            guideLow = m_GuideLow.data();
        }
        // A model never says exactly 0 or 1; without the faint rest most of
        // the frame is exactly constant, and so cheap for the upsampler.
        stretchRow(m_WholeState.data(), m_Stretched.data(), n, kMaskFloor, 1.0f - kMaskFloor);
        GuidedParams gp;
        gp.radius = p.edgeRadius;
        m_WholeGuided.run(guideLow, m_Stretched.data(), m_Guide.data(), cw, m_Alpha.data(), cw, gp);
    } else {
        for (int i = 0; i < n; ++i)
            m_GuideLow[i] = uint8_t(std::min(std::max(m_WholeState[i], 0.0f), 1.0f) * 255.0f + 0.5f);
        scalePlane(m_GuideLow.data(), mw, mw, mh, m_Alpha.data(), cw, cw, ch, kScaleBilinear);
    }
}

// Each piece's shift since it was made, measured on this frame's luma near
// where its velocity says it went.
void PersonMatte::movePieces() {
    for (Piece& piece : m_Pieces) {
        if (!piece.live) continue;
        if (++piece.age > kMaxAge) {
            piece.live = false;
            continue;
        }
        const float px = (float(piece.dx) + piece.vx) * 0.5f, py = (float(piece.dy) + piece.vy) * 0.5f;
        const Shift s = findShift(piece.look.data(), piece.at.data(), piece.samples, m_Quarter.data(), m_Qw, m_Qh,
                                  int(std::lround(px)), int(std::lround(py)), kSearchRadius);
        // Within a chroma pixel of where it was, the piece stays: camera
        // noise moves the estimate by a fraction, and a still person's
        // matte must not jitter with it.
        const float mx = 2.0f * s.x, my = 2.0f * s.y;
        const int ndx = std::fabs(mx - float(piece.dx)) < 1.0f ? piece.dx : int(std::lround(mx));
        const int ndy = std::fabs(my - float(piece.dy)) < 1.0f ? piece.dy : int(std::lround(my));
        piece.vx = 0.5f * piece.vx + 0.5f * float(ndx - piece.dx);
        piece.vy = 0.5f * piece.vy + 0.5f * float(ndy - piece.dy);
        piece.dx = ndx;
        piece.dy = ndy;
    }
}

// The landscape model on the whole frame: its persons, regions, gate and
// core; pieces that it sees nobody on are counted towards being dropped.
bool PersonMatte::look(const Frame& f, PersonMasker& whole, bool* answerCut, std::string* error) {
    const int cw = m_Cw, ch = m_Ch;
    if (!whole.run(m_Guide.data(), cw, ch, f.u, f.v, cw, ch, error)) return false;
    const int mw = whole.width(), mh = whole.height();
    const int n = mw * mh;
    const float* raw = whole.mask();
    m_Persons.swap(m_PersonsBefore);
    for (int i = 0; i < n; ++i) m_Persons[i] = uint8_t(std::min(std::max(raw[i], 0.0f), 1.0f) * 255.0f + 0.5f);
    // The look's persons against the last look's: where they are others
    // altogether, the frames before were of another picture. Cells are
    // compared by how far their probability moved, so a model unsure of a
    // cell (near 0.5 either way) does not make a cut of it.
    std::size_t changed = 0, either = 0;
    for (int i = 0; i < n; ++i) {
        changed += std::abs(int(m_Persons[i]) - int(m_PersonsBefore[i])) > 128;
        either += (m_Persons[i] | m_PersonsBefore[i]) >= 128;
    }
    *answerCut = m_LookValid && either * kPersonsAtAll >= std::size_t(n) &&
                 float(changed) > (1.0f - kSamePersons) * float(either);
    m_LookValid = true;
    // The gate and the core come from the answer settled where the picture
    // stands still: the camera's noise moves a raw answer's edge from look
    // to look, and the matte's edge with it.
    const uint8_t* luma = whole.lumaAtModelSize();
    if (m_WholeValid && !*answerCut)
        settleWhereStillRow(m_WholeState.data(), raw, luma, m_WholeLumaBefore.data(), n, kLookNoise, kStillLevels);
    else
        std::copy(raw, raw + n, m_WholeState.data());
    std::copy(luma, luma + n, m_WholeLumaBefore.data());
    m_WholeValid = true;
    const float* mask = m_WholeState.data();
    CropBox low[kMaxPersons];
    m_RegionCount = personBoxes(m_Persons.data(), mw, mh, mw, &m_RegionScratch, low, kMaxPersons);
    for (int r = 0; r < m_RegionCount; ++r) {
        // Model cells to chroma pixels, rounded outwards.
        CropBox& b = m_Regions[r];
        b.x0 = low[r].x0 * cw / mw;
        b.y0 = low[r].y0 * ch / mh;
        b.x1 = std::min((low[r].x1 * cw + mw - 1) / mw, cw);
        b.y1 = std::min((low[r].y1 * ch + mh - 1) / mh, ch);
    }
    uint8_t* gl = m_Low.data();
    // The gates of the looks before stay beside the new one (kGateLooks),
    // the oldest making room for it. After a cut the frames before are of
    // another picture.
    const bool keepBefore = m_GateValid && !*answerCut;
    std::vector<uint8_t>& gate = m_Gates[0];
    if (keepBefore) std::rotate(std::begin(m_Gates), std::end(m_Gates) - 1, std::end(m_Gates));
    if (m_RegionCount == 0) {
        // Nobody seen: no evidence against what the square model finds.
        std::fill(gate.begin(), gate.end(), uint8_t(255));
    } else {
        for (int i = 0; i < n; ++i) gl[i] = mask[i] > kGateFloor ? 255 : 0;
        spreadPlane(gl, m_LowTmp.data(), mw, mh, kGateCells, true);
        spreadPlane(gl, m_LowTmp.data(), mw, mh, kGateCells, false);
        scalePlane(gl, mw, mw, mh, gate.data(), cw, cw, ch, kScaleBilinear);
    }
    for (int k = kGateLooks - 1; k > 0; --k) {
        if (!keepBefore) std::copy(gate.begin(), gate.end(), m_Gates[k].begin());
        if (k > 1) m_LookGaps[k - 1] = keepBefore ? m_LookGaps[k - 2] : m_FramesSinceLook;
    }
    m_LookGaps[0] = m_FramesSinceLook;
    m_GateValid = true;
    // The core of the look before, moved as each piece over it moved since.
    const bool holdCore = !*answerCut && moveCore();
    // The core: sure cells whose neighbours within kCoreInside are all sure
    // (the sure cells' complement grown by that).
    for (int i = 0; i < n; ++i) gl[i] = mask[i] >= kSurePerson ? 0 : 255;
    markBesideSure(gl, mw, mh);
    uint8_t* core = m_CoreLow.data();
    insideCells(mask, kSurePerson, kCoreInside, core);
    if (holdCore) {
        // A place the last look held stays held while this look still calls
        // it a person, well inside their edge: the model's sureness over a
        // leg or an arm flips about 0.9 from look to look, and a core that
        // followed it would take the place in and out every other look.
        uint8_t* held = m_HeldLow.data();
        insideCells(mask, kHeldPerson, kHeldInside, held);
        for (int i = 0; i < n; ++i) core[i] = std::max(core[i], std::min(m_CoreLowMoved[i], held[i]));
    }
    scalePlane(core, mw, mw, mh, m_Core.data(), cw, cw, ch, kScaleBilinear);
    m_FramesSinceLook = 0;
    for (Piece& piece : m_Pieces) {
        if (!piece.live) continue;
        const CropBox at = piece.placed(cw, ch);
        bool seen = false;
        for (int r = 0; r < m_RegionCount; ++r) seen |= overlap(at, m_Regions[r]) > 0;
        piece.missedLooks = seen ? 0 : piece.missedLooks + 1;
        if (piece.missedLooks >= kMissedLooks) piece.live = false;
        const Offset now{piece.dx, piece.dy};
        for (int k = kGateLooks - 1; k > 0; --k) piece.looked[k] = keepBefore ? piece.looked[k - 1] : now;
        piece.looked[0] = now;
    }
    // A piece speaks for its person as far as this look finds them, within
    // its crop: a man coming in at the frame's edge grows from look to look,
    // and the piece made for less of him would leave his arm to an older
    // piece that ages out.
    for (int r = 0; r < m_RegionCount; ++r) {
        Piece* piece = pieceOf(r);
        if (!piece || piece->disowned) continue;
        const CropBox them = shifted(m_Regions[r], -piece->dx, -piece->dy);
        piece->person = intersection(unite(piece->person, them), piece->box);
    }
    return true;
}

// The model cells of the look at or over probability least whose
// neighbours within inside cells are too (the complement grown by that):
// 255, the others 0, into out (model size).
void PersonMatte::insideCells(const float* mask, float least, int inside, uint8_t* out) {
    const int n = m_WholeModel->width() * m_WholeModel->height();
    for (int i = 0; i < n; ++i) out[i] = mask[i] >= least ? 0 : 255;
    spreadPlane(out, m_LowTmp.data(), m_WholeModel->width(), m_WholeModel->height(), inside, true);
    for (int i = 0; i < n; ++i) out[i] = uint8_t(255 - out[i]);
}

// The last look's core cells into m_CoreLowMoved, each piece's part of them
// moved as that piece moved since the look (to the nearest model cell);
// none where no piece is. False when no piece is live.
bool PersonMatte::moveCore() {
    const int cw = m_Cw, ch = m_Ch;
    const int mw = m_WholeModel->width(), mh = m_WholeModel->height();
    bool any = false;
    std::fill(m_CoreLowMoved.begin(), m_CoreLowMoved.end(), uint8_t(0));
    uint8_t* row = m_Row.data();
    for (const Piece& piece : m_Pieces) {
        if (!piece.live || piece.disowned) continue;
        const CropBox at = intersection(piece.placed(cw, ch), ownBox(piece));
        if (at.empty()) continue;
        any = true;
        const CropBox cells{at.x0 * mw / cw, at.y0 * mh / ch, std::min((at.x1 * mw + cw - 1) / cw, mw),
                            std::min((at.y1 * mh + ch - 1) / ch, mh)};
        const int sx = int(std::lround(float(piece.dx - piece.looked[0].dx) * float(mw) / float(cw)));
        const int sy = int(std::lround(float(piece.dy - piece.looked[0].dy) * float(mh) / float(ch)));
        for (int y = cells.y0; y < cells.y1; ++y) {
            shiftedRow(m_CoreLow.data(), mw, mh, y, cells.x0, cells.x1, sx, sy, row);
            maxInto(m_CoreLowMoved.data() + std::size_t(y) * mw + cells.x0, row, cells.x1 - cells.x0);
        }
    }
    return any;
}

// m_BesideSure from the look's cells that are not sure of a person
// (notSure: 0 where sure, 255 elsewhere; mw x mh): 255 within
// kBesideSureCells of a sure cell. Made in pairs of cells each way, a
// quarter of the work: "beside" needs no finer measure.
void PersonMatte::markBesideSure(const uint8_t* notSure, int mw, int mh) {
    const int pw = (mw + 1) / 2, ph = (mh + 1) / 2;
    for (int y = 0; y < ph; ++y) {
        const uint8_t* r0 = notSure + std::size_t(2 * y) * mw;
        const uint8_t* r1 = notSure + std::size_t(std::min(2 * y + 1, mh - 1)) * mw;
        uint8_t* out = m_BesideSure.data() + std::size_t(y) * pw;
        for (int x = 0; x < mw / 2; ++x) out[x] = uint8_t(~(r0[2 * x] & r0[2 * x + 1] & r1[2 * x] & r1[2 * x + 1]));
        if (mw % 2) out[pw - 1] = uint8_t(~(r0[mw - 1] & r1[mw - 1]));
    }
    spreadPlane(m_BesideSure.data(), m_LowTmp.data(), pw, ph, kBesideSureCells / 2, true);
}

// The square model on the whole frame: its persons that no region of the
// look holds become regions too.
bool PersonMatte::findMorePersons(const Frame& f, PersonMasker& square, std::string* error) {
    const int cw = m_Cw, ch = m_Ch;
    if (m_RegionCount >= kMaxPersons) return true;
    if (!square.run(m_Guide.data(), cw, ch, f.u, f.v, cw, ch, error)) return false;
    const int sw = square.width(), sh = square.height();
    const float* mask = square.mask();
    for (int i = 0; i < sw * sh; ++i) m_CropLow[i] = mask[i] > 0.5f ? 255 : 0;
    CropBox low[kMaxPersons];
    const int found = personBoxes(m_CropLow.data(), sw, sh, sw, &m_RegionScratch, low, kMaxPersons);
    for (int k = 0; k < found && m_RegionCount < kMaxPersons; ++k) {
        const CropBox b{low[k].x0 * cw / sw, low[k].y0 * ch / sh, std::min((low[k].x1 * cw + sw - 1) / sw, cw),
                        std::min((low[k].y1 * ch + sh - 1) / sh, ch)};
        long held = 0;
        for (int r = 0; r < m_RegionCount; ++r) held += overlap(b, m_Regions[r]);
        if (held * 2 < long(b.width()) * b.height()) m_Regions[m_RegionCount++] = b;
    }
    return true;
}

// The region whose matte is oldest (no piece on it: the oldest of all).
int PersonMatte::stalestRegion() const {
    int best = 0;
    unsigned bestAge = 0;
    for (int r = 0; r < m_RegionCount; ++r) {
        const Piece* piece = pieceOf(r);
        const unsigned age = piece ? piece->age : ~0u;
        if (r == 0 || age > bestAge) best = r, bestAge = age;
    }
    return best;
}

// The square model on a crop around a region (as the look found it, moved
// as its piece moved since): a new piece in place of the pieces whose
// middle the crop holds, settled against them.
bool PersonMatte::refreshRegion(int region, const Frame& f, const Params& p, PersonMasker& square,
                                std::string* error) {
    const int cw = m_Cw, ch = m_Ch;
    const int mw = square.width(), mh = square.height();
    const int n = mw * mh;
    Piece* old = pieceOf(region);
    CropBox person = m_Regions[region];
    float vx = 0, vy = 0;
    if (old) {
        person = shifted(person, old->dx - old->looked[0].dx, old->dy - old->looked[0].dy);
        vx = old->vx;
        vy = old->vy;
    }
    // The look the new piece is gated by is as many frames old as the
    // person moved since; the looks before, as many frames before that as
    // lay between them.
    Offset looked[kGateLooks];
    unsigned frames = m_FramesSinceLook;
    for (int k = 0; k < kGateLooks; ++k) {
        if (old)
            looked[k] = Offset{old->looked[k].dx - old->dx, old->looked[k].dy - old->dy};
        else
            looked[k] = Offset{-int(std::lround(vx * float(frames))), -int(std::lround(vy * float(frames)))};
        if (k + 1 < kGateLooks) frames += m_LookGaps[k];
    }
    // The crop is a function of where the person is, on a grid: the
    // model's answer changes with its framing, and a person standing still
    // keeps one framing (and the model's state in it) from crop to crop.
    const bool still = old && old->dx == 0 && old->dy == 0;
    const CropBox box = onGrid(cropAround(person, cw, ch), cw, ch);
    Piece* slot = nullptr;
    for (Piece& piece : m_Pieces)
        if (!piece.live) slot = &piece;
    if (!slot) {
        for (Piece& piece : m_Pieces)
            if (&piece != old && (!slot || piece.age > slot->age)) slot = &piece;
    }
    Piece& fresh = *slot;
    const std::size_t offset = std::size_t(box.y0) * cw + box.x0;
    // The model reads the crop where it lies in the frame's planes.
    if (!square.run(m_Guide.data() + offset, cw, box.width(), box.height(), f.u + offset, f.v + offset, cw,
                    box.width(), box.height(), error))
        return false;
    const float* mask = square.mask();
    const bool keepState = p.smoothing && still && old->modelValid && old->box.x0 == box.x0 &&
                           old->box.y0 == box.y0 && old->box.x1 == box.x1 && old->box.y1 == box.y1;
    if (keepState) {
        std::copy(old->smoothed.begin(), old->smoothed.begin() + n, fresh.smoothed.begin());
        smoothTemporalRow(fresh.smoothed.data(), mask, n, p.noise);
    } else {
        std::copy(mask, mask + n, fresh.smoothed.begin());
    }
    // Where the model is unsure, the colours decide; as they carry the
    // camera's noise, the decision settles over frames too.
    const uint8_t* yLow = square.lumaAtModelSize();
    const uint8_t* uLow = square.uAtModelSize();
    const uint8_t* vLow = square.vAtModelSize();
    if (keepState) {
        m_Colour.refine(fresh.smoothed.data(), yLow, uLow, vLow, mw, mh, m_Colours.data());
        std::copy(old->refined.begin(), old->refined.begin() + n, fresh.refined.begin());
        smoothTemporalRow(fresh.refined.data(), m_Colours.data(), n, kColourNoise);
    } else {
        m_Colour.refine(fresh.smoothed.data(), yLow, uLow, vLow, mw, mh, fresh.refined.data());
    }
    fresh.modelValid = true;
    const int bw = box.width(), bh = box.height();
    uint8_t* alpha = fresh.alpha.data();
    if (p.edgeRadius > 0) {
        stretchRow(fresh.refined.data(), m_Stretched.data(), n, kCropFloor, 1.0f);
        holdToLook(box, looked[0].dx, looked[0].dy, fresh.refined.data(), m_Stretched.data(), mw, mh);
        // What the model is sure of along its edge is checked against the
        // colours there (beside a person the look is sure of, against the
        // background the look made of what the crop was unsure of).
        m_Choke.apply(m_Stretched.data(), yLow, uLow, vLow, mw, mh);
        m_CropGuided.configure(mw, mh, bw, bh);
        GuidedParams gp;
        gp.radius = p.edgeRadius;
        m_CropGuided.run(yLow, m_Stretched.data(), m_Guide.data() + offset, cw, alpha, bw, gp);
    } else {
        for (int i = 0; i < n; ++i)
            m_CropLow[i] = uint8_t(std::min(std::max(fresh.refined[i], 0.0f), 1.0f) * 255.0f + 0.5f);
        scalePlane(m_CropLow.data(), mw, mw, mh, alpha, bw, bw, bh, kScaleBilinear);
    }
    // The settled matte of the region's piece where it lies now; the new
    // answer where it did not lie.
    uint8_t* settled = fresh.settled.data();
    std::copy(alpha, alpha + std::size_t(bw) * bh, settled);
    if (old && p.smoothing) {
        const CropBox both = intersection(old->placed(cw, ch), box);
        const int pw = old->box.width();
        if (both.x1 > both.x0)
            for (int y = both.y0; y < both.y1; ++y)
                std::memcpy(settled + std::size_t(y - box.y0) * bw + (both.x0 - box.x0),
                            old->settled.data() + std::size_t(y - old->dy - old->box.y0) * pw +
                                (both.x0 - old->dx - old->box.x0),
                            std::size_t(both.x1 - both.x0));
    }
    // The edge from the model is wide (a model cell is 2 to 4 chroma
    // pixels): steepened, the old background shows less around the person.
    // The guide's camera noise passing into the steeper edge is held back
    // by letting the matte settle over frames.
    for (int y = 0; y < bh; ++y)
        settleAndSteepenRow(settled + std::size_t(y) * bw, alpha + std::size_t(y) * bw, bw,
                            p.smoothing ? kMatteNoise : 0.0f, kEdgeGain);
    // Moved with the person, the old piece and the new answer differ where
    // the crops saw the same place differently (a framing that takes in a
    // leg or not), more than where the person changed: the new piece moves
    // from the old by at most kPieceStep a crop, so such a place comes and
    // goes over two crops, not as a pop-in. What the whole frame is sure of
    // is kept at once by the core, what it rules out gated away at once.
    if (old && p.smoothing) {
        const CropBox both = intersection(old->placed(cw, ch), box);
        const int pw = old->box.width();
        if (both.x1 > both.x0)
            for (int y = both.y0; y < both.y1; ++y) {
                uint8_t* a = alpha + std::size_t(y - box.y0) * bw + (both.x0 - box.x0);
                const uint8_t* o = old->alpha.data() + std::size_t(y - old->dy - old->box.y0) * pw +
                                   (both.x0 - old->dx - old->box.x0);
                for (int x = 0; x < both.x1 - both.x0; ++x)
                    a[x] = uint8_t(std::min(std::max(int(a[x]), int(o[x]) - kPieceStep), int(o[x]) + kPieceStep));
            }
    }
    // The luma under the person, to find the piece again in later frames.
    const int qx0 = (box.x0 + 1) / 2, qy0 = (box.y0 + 1) / 2, qx1 = box.x1 / 2, qy1 = box.y1 / 2;
    long people = 0;
    for (int qy = qy0; qy < qy1; ++qy)
        for (int qx = qx0; qx < qx1; ++qx) people += alpha[std::size_t(2 * qy - box.y0) * bw + (2 * qx - box.x0)] >= 128;
    const long every = std::max(1L, (people + kMaxSamples - 1) / kMaxSamples);
    int count = 0;
    long seen = 0;
    for (int qy = qy0; qy < qy1; ++qy)
        for (int qx = qx0; qx < qx1; ++qx) {
            if (alpha[std::size_t(2 * qy - box.y0) * bw + (2 * qx - box.x0)] < 128) continue;
            if (seen++ % every || count == kMaxSamples) continue;
            fresh.look[count] = m_Quarter[std::size_t(qy) * m_Qw + qx];
            fresh.at[count] = uint32_t(qx) | uint32_t(qy) << 16;
            ++count;
        }
    fresh.samples = count;
    // A region the square model finds nobody in (a lorry the whole frame
    // half took for a person) gets no core: the crop looked, in time.
    long inside = 0;
    const CropBox them = intersection(person, box);
    for (int y = them.y0; y < them.y1; ++y)
        for (int x = them.x0; x < them.x1; ++x) inside += alpha[std::size_t(y - box.y0) * bw + (x - box.x0)] >= 128;
    fresh.disowned = inside * 100 < long(them.width()) * them.height() * kDisownedPercent;
    fresh.box = box;
    fresh.person = person;
    fresh.dx = fresh.dy = 0;
    std::copy(std::begin(looked), std::end(looked), std::begin(fresh.looked));
    fresh.vx = vx;
    fresh.vy = vy;
    fresh.age = 0;
    fresh.missedLooks = 0;
    fresh.live = true;
    dropCoveredPieces();
    return true;
}

// The crop's answer (stretched: mw x mh cells over box) held to the last
// look where the crop is not sure of a person and the look is sure of one
// beside (kBesideSureCells). The square model, seeing a person large, takes
// a wall or a lamp beside them for half a person (the sample's wall right
// of the astronaut's neck, 0.55-0.75); steepened, that is a patch of old
// wall, and the gate's soft margin leaves a band of it along her outline.
// The look is read where the person was when it looked, (dx, dy) from here.
void PersonMatte::holdToLook(const CropBox& box, int dx, int dy, const float* refined, float* stretched, int mw,
                             int mh) {
    const int lw = m_WholeModel->width(), lh = m_WholeModel->height();
    const float* look = m_WholeState.data();
    const float toLookX = float(lw) / float(m_Cw), toLookY = float(lh) / float(m_Ch);
    const float cellW = float(box.width()) / float(mw), cellH = float(box.height()) / float(mh);
    const float scale = 1.0f / (kLookEven - kGateFloor);
    const int pw = (lw + 1) / 2;  // the width of m_BesideSure, in pairs of cells
    for (int j = 0; j < mh; ++j) {
        // The cell's middle in the look's cells.
        const float fy = std::min(std::max((float(box.y0 + dy) + (float(j) + 0.5f) * cellH) * toLookY - 0.5f, 0.0f),
                                  float(lh - 1));
        const int y0 = int(fy), y1 = std::min(y0 + 1, lh - 1);
        const float wy = fy - float(y0);
        const uint8_t* beside = m_BesideSure.data() + std::size_t(int(fy + 0.5f) / 2) * pw;
        const float *r0 = look + std::size_t(y0) * lw, *r1 = look + std::size_t(y1) * lw;
        float* s = stretched + std::size_t(j) * mw;
        const float* p = refined + std::size_t(j) * mw;
        // The cells to ask, flagged first (a loop the compiler makes wide)
        // and then found eight at a time: they are the crop's edge, a few
        // in a hundred.
        uint8_t* unsure = m_Unsure.data();
        for (int i = 0; i < mw; ++i) unsure[i] = uint8_t(p[i] > kCropFloor) & uint8_t(p[i] < kCropSure);
        for (int i0 = 0; i0 < mw; i0 += 8) {
            uint64_t eight;
            std::memcpy(&eight, unsure + i0, sizeof eight);
            if (eight == 0) continue;
            for (int i = i0; i < std::min(i0 + 8, mw); ++i) {
                if (!unsure[i]) continue;
                const float fx = std::min(
                    std::max((float(box.x0 + dx) + (float(i) + 0.5f) * cellW) * toLookX - 0.5f, 0.0f), float(lw - 1));
                if (!beside[int(fx + 0.5f) / 2]) continue;
                const int x0 = int(fx), x1 = std::min(x0 + 1, lw - 1);
                const float wx = fx - float(x0);
                const float l =
                    (r0[x0] + wx * (r0[x1] - r0[x0])) * (1.0f - wy) + (r1[x0] + wx * (r1[x1] - r1[x0])) * wy;
                s[i] = std::min(s[i], std::min(std::max((l - kGateFloor) * scale, 0.0f), 1.0f));
            }
        }
    }
}

// Drops the pieces whose persons the pieces made after them hold: a piece
// of two persons that the look now sees apart stays until each has a piece
// of their own.
void PersonMatte::dropCoveredPieces() {
    for (Piece& piece : m_Pieces) {
        if (!piece.live) continue;
        const CropBox them = shifted(piece.person, piece.dx, piece.dy);
        long covered = 0;
        for (const Piece& newer : m_Pieces)
            if (newer.live && newer.age < piece.age)
                covered += overlap(them, shifted(newer.person, newer.dx, newer.dy));
        if (covered * 5 >= long(them.width()) * them.height() * 4) piece.live = false;
    }
}

// The pieces where they are now, each gated by the last three looks moved
// as it moved since; then the look's core, so that no person it is sure of
// is lost.
void PersonMatte::fuse(bool lookedNow) {
    const int cw = m_Cw, ch = m_Ch;
    std::fill(m_Alpha.begin(), m_Alpha.end(), uint8_t(0));
    uint8_t* row = m_Row.data();
    for (const Piece& piece : m_Pieces) {
        if (!piece.live) continue;
        const CropBox at = intersection(piece.placed(cw, ch), ownBox(piece));
        if (at.empty()) continue;
        const int sx = piece.dx - piece.looked[0].dx, sy = piece.dy - piece.looked[0].dy;
        const int bw = piece.box.width(), len = at.x1 - at.x0;
        for (int y = at.y0; y < at.y1; ++y) {
            uint8_t* out = m_Alpha.data() + std::size_t(y) * cw + at.x0;
            const uint8_t* src = piece.alpha.data() + std::size_t(y - piece.dy - piece.box.y0) * bw +
                                 (at.x0 - piece.dx - piece.box.x0);
            std::memcpy(row, src, std::size_t(len));
            // The gate and the core share one scratch row, one after the other.
            uint8_t gate[1024], before[1024];
            for (int x0 = 0; x0 < len; x0 += int(sizeof gate)) {
                const int n = std::min(int(sizeof gate), len - x0);
                shiftedRow(m_Gates[0].data(), cw, ch, y, at.x0 + x0, at.x0 + x0 + n, sx, sy, gate);
                for (int k = 1; k < kGateLooks; ++k) {
                    shiftedRow(m_Gates[k].data(), cw, ch, y, at.x0 + x0, at.x0 + x0 + n,
                               piece.dx - piece.looked[k].dx, piece.dy - piece.looked[k].dy, before);
                    maxInto(gate, before, n);
                }
                gateRow(row + x0, gate, n);
                if (piece.disowned) continue;
                shiftedRow(m_Core.data(), cw, ch, y, at.x0 + x0, at.x0 + x0 + n, sx, sy, gate);
                maxInto(row + x0, gate, n);
            }
            maxInto(out, row, len);
        }
    }
    // The look's core holds on each person it found: on the look's own
    // frame also where no piece is yet, on the frames after moved as the
    // person's piece moved, over the whole region the look found (a
    // piece's own box is of the person as an older look found them: a man
    // coming in at the frame's edge grows from look to look); not where a
    // crop found nobody.
    for (int r = 0; r < m_RegionCount; ++r) {
        const CropBox& region = m_Regions[r];
        bool disowned = false;
        for (const Piece& piece : m_Pieces)
            disowned |= piece.live && piece.disowned &&
                        2 * overlap(region, ownBox(piece)) >= long(region.width()) * region.height();
        if (disowned) continue;
        int sx = 0, sy = 0;
        if (!lookedNow) {
            const Piece* piece = pieceOf(r);
            if (!piece) continue;
            sx = piece->dx - piece->looked[0].dx;
            sy = piece->dy - piece->looked[0].dy;
        }
        const CropBox at = clipped(shifted(region, sx, sy), cw, ch);
        for (int y = at.y0; y < at.y1; ++y) {
            shiftedRow(m_Core.data(), cw, ch, y, at.x0, at.x1, sx, sy, row);
            maxInto(m_Alpha.data() + std::size_t(y) * cw + at.x0, row, at.x1 - at.x0);
        }
    }
}

// The piece of a region of the last look: the one over most of it.
PersonMatte::Piece* PersonMatte::pieceOf(int region) {
    return const_cast<Piece*>(static_cast<const PersonMatte*>(this)->pieceOf(region));
}

const PersonMatte::Piece* PersonMatte::pieceOf(int region) const {
    const Piece* best = nullptr;
    long most = 0;
    for (const Piece& piece : m_Pieces) {
        if (!piece.live) continue;
        const long o = overlap(m_Regions[region], shifted(piece.person, piece.looked[0].dx, piece.looked[0].dy));
        if (o > most) most = o, best = &piece;
    }
    return best;
}

// Where a piece speaks for its own person: beyond them its crop sees
// another's surroundings without their context, and the fused maximum
// would keep every crop's mistakes there.
CropBox PersonMatte::ownBox(const Piece& piece) const {
    const int g = std::max(piece.person.width(), piece.person.height()) * kOwnMargin / 100 +
                  int(std::ceil(kOwnFrames * std::max(std::fabs(piece.vx), std::fabs(piece.vy))));
    const CropBox& b = piece.person;
    return clipped(shifted({b.x0 - g, b.y0 - g, b.x1 + g, b.y1 + g}, piece.dx, piece.dy), m_Cw, m_Ch);
}

} // namespace awpe
