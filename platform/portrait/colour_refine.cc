#include "colour_refine.h"

#include <algorithm>
#include <cstring>

namespace awpe {
namespace {

// Cells per block side: the sure person and background near a cell are
// those of its block and the 8 around it (42 cells, a sixth of the model's
// side: a head and the wall beside it).
constexpr int kBlock = 14;
// Probabilities the model is sure of: they are left alone and give the colours.
constexpr float kSureBg = 0.2f, kSurePerson = 0.8f;
// Probabilities the colours may change: fully between the sure ones, fading
// to nothing at these.
constexpr float kLeanBg = 0.1f, kLeanPerson = 0.9f;
constexpr float kLeanSlope = 1.0f / (kSureBg - kLeanBg);
// Distance (in 8-bit levels) between the two sides' mean colours at which
// the colours are trusted half: alike, they say nothing.
constexpr float kSeparation = 48.0f;
// Chroma counts twice: in low light the luma of hair and wall is alike.
constexpr float kChromaWeight = 2.0f;
// Sure cells of a side (of those read) near a cell for its colour to be fully believed.
constexpr float kFullCells = 16.0f;
constexpr int kStats = 8;
// Rows between those the sides' colours are read from.
constexpr int kSampleStep = 4;

// The index of the lowest nonzero byte of a nonzero word read from memory
// (x86 is little-endian).
inline int lowestSetByte(uint32_t word) {
    return __builtin_ctz(word) / 8;
}

} // namespace

void ColourRefiner::refine(const float* p, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h,
                           float* out) {
    const int cw = (w + 1) / 2;
    const int gw = (w + kBlock - 1) / kBlock, gh = (h + kBlock - 1) / kBlock;
    const std::size_t blocks = std::size_t(gw) * gh;
    if (m_Near.size() < blocks) m_Sums.resize(blocks * kStats), m_Near.resize(blocks);
    if (m_Unsure.size() < std::size_t(w)) m_Unsure.resize(std::size_t(w));
    std::fill(m_Sums.begin(), m_Sums.begin() + blocks * kStats, 0);
    // The sides' colours from every other cell of every fourth row: means
    // over many cells hardly change, for an eighth of the work.
    for (int r = 0; r < h; r += kSampleStep) {
        const float* pr = p + std::size_t(r) * w;
        const uint8_t* yr = y + std::size_t(r) * w;
        const uint8_t* ur = u + std::size_t(r / 2) * cw;
        const uint8_t* vr = v + std::size_t(r / 2) * cw;
        int32_t* row = m_Sums.data() + std::size_t(r / kBlock) * gw * kStats;
        for (int bx = 0; bx < gw; ++bx) {
            // Without branches: which side a cell is on follows no pattern.
            int32_t py = 0, pu = 0, pv = 0, pn = 0, by = 0, bu = 0, bv = 0, bn = 0;
            for (int j = bx * kBlock / 2; j < std::min(w, (bx + 1) * kBlock) / 2; ++j) {
                const int32_t person = -int32_t(pr[2 * j] >= kSurePerson), background = -int32_t(pr[2 * j] <= kSureBg);
                const int32_t cy = yr[2 * j], cu = ur[j], cv = vr[j];
                py += person & cy, pu += person & cu, pv += person & cv, pn -= person;
                by += background & cy, bu += background & cu, bv += background & cv, bn -= background;
            }
            int32_t* s = row + bx * kStats;
            s[0] += py, s[1] += pu, s[2] += pv, s[3] += pn, s[4] += by, s[5] += bu, s[6] += bv, s[7] += bn;
        }
    }
    const float sep2 = kSeparation * kSeparation;
    for (int by = 0; by < gh; ++by)
        for (int bx = 0; bx < gw; ++bx) {
            int32_t n[kStats] = {};
            for (int dy = std::max(by - 1, 0); dy <= std::min(by + 1, gh - 1); ++dy)
                for (int dx = std::max(bx - 1, 0); dx <= std::min(bx + 1, gw - 1); ++dx) {
                    const int32_t* b = m_Sums.data() + (std::size_t(dy) * gw + dx) * kStats;
                    for (int k = 0; k < kStats; ++k) n[k] += b[k];
                }
            Near& near = m_Near[std::size_t(by) * gw + bx];
            near.trust = 0.0f;
            if (n[3] == 0 || n[7] == 0) continue;
            float apart = 0.0f;
            for (int k = 0; k < 3; ++k) {
                near.person[k] = float(n[k]) / float(n[3]);
                near.background[k] = float(n[4 + k]) / float(n[7]);
                const float d = near.person[k] - near.background[k];
                apart += (k ? kChromaWeight : 1.0f) * d * d;
            }
            // Trust grows with the sure cells seen, so that it does not jump
            // as a few of them come and go with the camera's noise.
            near.trust = apart / (apart + sep2) * std::min(float(n[3]) / kFullCells, 1.0f) *
                         std::min(float(n[7]) / kFullCells, 1.0f);
        }
    // Few cells are unsure (a twentieth of a frame with a person): the
    // unsure ones of every 4 are taken from their flags' bits, so that the
    // sure ones cost no branch each.
    for (int r = 0; r < h; ++r) {
        const float* pr = p + std::size_t(r) * w;
        float* o = out + std::size_t(r) * w;
        const uint8_t* yr = y + std::size_t(r) * w;
        const uint8_t* ur = u + std::size_t(r / 2) * cw;
        const uint8_t* vr = v + std::size_t(r / 2) * cw;
        const Near* nrow = m_Near.data() + std::size_t(r / kBlock) * gw;
        std::copy(pr, pr + w, o);
        uint8_t* const unsure = m_Unsure.data();
        for (int x = 0; x < w; ++x) unsure[x] = uint8_t(int(pr[x] < kLeanPerson) & int(pr[x] > kLeanBg));
        auto lean = [&](int x) {
            const Near& n = nrow[x / kBlock];
            if (n.trust == 0.0f) return;
            // The lean fades out towards the sure probabilities, so that a
            // cell crossing one with the noise does not jump.
            const float fade = std::min(std::min(pr[x] - kLeanBg, kLeanPerson - pr[x]) * kLeanSlope, 1.0f);
            const float c[3] = {float(yr[x]), float(ur[x / 2]), float(vr[x / 2])};
            float df = 0.0f, db = 0.0f;
            for (int k = 0; k < 3; ++k) {
                const float wk = k ? kChromaWeight : 1.0f;
                df += wk * (c[k] - n.person[k]) * (c[k] - n.person[k]);
                db += wk * (c[k] - n.background[k]) * (c[k] - n.background[k]);
            }
            // Nearer the person's colours: towards 1.
            const float q = db / (df + db + 1e-6f);
            o[x] = pr[x] + fade * n.trust * (q - pr[x]);
        };
        int x = 0;
        for (; x + 4 <= w; x += 4) {
            uint32_t flags;  // a byte of 0 or 1 per cell
            std::memcpy(&flags, unsure + x, 4);
            for (; flags; flags &= flags - 1) lean(x + lowestSetByte(flags));
        }
        for (; x < w; ++x)
            if (unsure[x]) lean(x);
    }
}

} // namespace awpe
