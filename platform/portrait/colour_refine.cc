#include "colour_refine.h"

#include "kernels.h"
#include "pixel_rows.h"
#include "scale.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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


// Adds a sampled row's every other cell to the column sums: luma, u, v
// and count of the sure person, then of the sure background, each a run
// of columns. Without branches: which side a cell is on follows no
// pattern. SSE2 (every x86 build) takes eight columns at a time.
void sampleRow(const float* p, const uint8_t* y, const uint8_t* u, const uint8_t* v, int columns, int16_t* c) {
    int16_t* sums[kStats];
    for (int k = 0; k < kStats; ++k) sums[k] = c + k * columns;
    int j = 0;
#if defined(__SSE2__)
    const __m128 surePerson = _mm_set1_ps(kSurePerson), sureBg = _mm_set1_ps(kSureBg);
    const __m128i lowBytes = _mm_set1_epi16(0x00FF), zero = _mm_setzero_si128();
    auto add = [&](int k, __m128i value) {
        __m128i* at = reinterpret_cast<__m128i*>(sums[k] + j);
        _mm_storeu_si128(at, _mm_add_epi16(_mm_loadu_si128(at), value));
    };
    for (; j + 8 <= columns; j += 8) {
        const float* pj = p + 2 * j;
        const __m128 low = _mm_shuffle_ps(_mm_loadu_ps(pj), _mm_loadu_ps(pj + 4), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 high = _mm_shuffle_ps(_mm_loadu_ps(pj + 8), _mm_loadu_ps(pj + 12), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128i person = _mm_packs_epi32(_mm_castps_si128(_mm_cmpge_ps(low, surePerson)),
                                               _mm_castps_si128(_mm_cmpge_ps(high, surePerson)));
        const __m128i background = _mm_packs_epi32(_mm_castps_si128(_mm_cmple_ps(low, sureBg)),
                                                   _mm_castps_si128(_mm_cmple_ps(high, sureBg)));
        const __m128i colour[3] = {
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * j)), lowBytes),
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + j)), zero),
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + j)), zero)};
        for (int k = 0; k < 3; ++k) {
            add(k, _mm_and_si128(person, colour[k]));
            add(4 + k, _mm_and_si128(background, colour[k]));
        }
        add(3, _mm_sub_epi16(zero, person));
        add(7, _mm_sub_epi16(zero, background));
    }
#endif
    for (; j < columns; ++j) {
        const int16_t side[2] = {int16_t(p[2 * j] >= kSurePerson), int16_t(p[2 * j] <= kSureBg)};
        const int16_t colour[3] = {y[2 * j], u[j], v[j]};
        for (int s = 0; s < 2; ++s) {
            for (int k = 0; k < 3; ++k) sums[4 * s + k][j] = int16_t(sums[4 * s + k][j] + side[s] * colour[k]);
            sums[4 * s + 3][j] = int16_t(sums[4 * s + 3][j] + side[s]);
        }
    }
}

} // namespace

void ColourRefiner::refine(const float* p, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h,
                           float* out) {
    const int cw = (w + 1) / 2;
    const int gw = (w + kBlock - 1) / kBlock, gh = (h + kBlock - 1) / kBlock;
    const std::size_t blocks = std::size_t(gw) * gh;
    if (m_Near.size() < blocks) m_Sums.resize(blocks * kStats), m_Near.resize(blocks);
    // The sides' colours from every other cell of every fourth row: means
    // over many cells hardly change, for an eighth of the work. A block
    // row's sampled rows (at most four: 16 bits hold their sums) are summed
    // per sampled column first, many columns a vector, then per block.
    const int columns = w / 2;
    if (m_Columns.size() < std::size_t(columns) * kStats) m_Columns.resize(std::size_t(columns) * kStats);
    for (int by = 0; by < gh; ++by) {
        int16_t* const c = m_Columns.data();
        std::fill(c, c + std::size_t(columns) * kStats, int16_t(0));
        for (int r = (by * kBlock + kSampleStep - 1) / kSampleStep * kSampleStep; r < std::min(h, (by + 1) * kBlock);
             r += kSampleStep)
            sampleRow(p + std::size_t(r) * w, y + std::size_t(r) * w, u + std::size_t(r / 2) * cw,
                      v + std::size_t(r / 2) * cw, columns, c);
        int32_t* row = m_Sums.data() + std::size_t(by) * gw * kStats;
        for (int bx = 0; bx < gw; ++bx)
            for (int k = 0; k < kStats; ++k) {
                int32_t sum = 0;
                for (int j = bx * kBlock / 2; j < std::min(columns, (bx + 1) * kBlock / 2); ++j)
                    sum += c[std::size_t(k) * columns + j];
                row[bx * kStats + k] = sum;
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
    // unsure ones of every 4 are taken from the bits of their compares, so
    // that the sure ones cost no branch each.
    for (int r = 0; r < h; ++r) {
        const float* pr = p + std::size_t(r) * w;
        float* o = out + std::size_t(r) * w;
        const uint8_t* yr = y + std::size_t(r) * w;
        const uint8_t* ur = u + std::size_t(r / 2) * cw;
        const uint8_t* vr = v + std::size_t(r / 2) * cw;
        const Near* nrow = m_Near.data() + std::size_t(r / kBlock) * gw;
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
#if defined(__SSE2__)
        // Copied and looked at four cells a vector, in one pass.
        const __m128 leanBg = _mm_set1_ps(kLeanBg), leanPerson = _mm_set1_ps(kLeanPerson);
        for (; x + 4 <= w; x += 4) {
            const __m128 q = _mm_loadu_ps(pr + x);
            _mm_storeu_ps(o + x, q);
            unsigned flags = unsigned(_mm_movemask_ps(_mm_and_ps(_mm_cmplt_ps(q, leanPerson), _mm_cmpgt_ps(q, leanBg))));
            for (; flags; flags &= flags - 1) lean(x + __builtin_ctz(flags));
        }
#endif
        for (; x < w; ++x) {
            o[x] = pr[x];
            if (pr[x] < kLeanPerson && pr[x] > kLeanBg) lean(x);
        }
    }
}

void ColourChoke::apply(float* s, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h) {
    const int hw = (w + 1) / 2, hh = (h + 1) / 2;
    const std::size_t n = std::size_t(hw) * hh, row = std::size_t(hw);
    constexpr int kRing = 2 * kRadius + 2;  // the window's rows, and the one leaving it
    if (m_Luma.size() < n) m_Luma.resize(n);
    if (m_Target.size() < row) {
        m_Ring.resize(kChokePlanes * kRing * row);
        m_Sums.resize(kChokePlanes * row);
        m_Means.resize(kChokePlanes * row);
        m_Target.resize(row);
        m_Trust.resize(row);
    }
    // The cells' luma: the model's luma halved, as its chroma is.
    scalePlane(y, w, w, h, m_Luma.data(), hw, hw, hh, kScaleBox);
    // The sides of half-size row k, into its place in the ring. Made before
    // any cell of theirs is lowered: the window runs kRadius rows ahead.
    auto sidesOf = [&](int k) {
        float* sides[kChokePlanes];
        for (int p = 0; p < kChokePlanes; ++p) sides[p] = m_Ring.data() + (std::size_t(p) * kRing + k % kRing) * row;
        const std::size_t at = std::size_t(k) * hw;
        chokeSidesRow(s + std::size_t(2 * k) * w, s + std::size_t(std::min(2 * k + 1, h - 1)) * w,
                      m_Luma.data() + at, u + at, v + at, sides, hw, w, kTerms.chromaWeight);
    };
    auto ringRow = [&](int p, int k) { return m_Ring.data() + (std::size_t(p) * kRing + k % kRing) * row; };
    // The window's sums down the columns, moved a row at a time; then its
    // means across, which are the means over the window times its rows.
    std::fill(m_Sums.begin(), m_Sums.begin() + kChokePlanes * row, 0.0f);
    for (int k = 0; k <= std::min(kRadius, hh - 1); ++k) {
        sidesOf(k);
        for (int p = 0; p < kChokePlanes; ++p) slideSumRow(m_Sums.data() + p * row, ringRow(p, k), nullptr, hw);
    }
    const PixelRows& rows = pixelRows();
    for (int r = 0; r < hh; ++r) {
        const int enter = r + kRadius, leave = r - kRadius - 1;
        if (r > 0) {
            if (enter < hh) sidesOf(enter);
            for (int p = 0; p < kChokePlanes; ++p)
                slideSumRow(m_Sums.data() + p * row, enter < hh ? ringRow(p, enter) : nullptr,
                            leave >= 0 ? ringRow(p, leave) : nullptr, hw);
        }
        const float* m[kChokePlanes];
        for (int p = 0; p < kChokePlanes; ++p) {
            rows.boxAcross(m_Sums.data() + p * row, m_Means.data() + p * row, hw, kRadius);
            m[p] = m_Means.data() + p * row;
        }
        ChokeTerms terms = kTerms;
        terms.minShare *= float(std::min(enter, hh - 1) - std::max(r - kRadius, 0) + 1);
        const std::size_t at = std::size_t(r) * hw;
        chokeTargetRow(m_Luma.data() + at, u + at, v + at, m, m_Target.data(), m_Trust.data(), hw, terms);
        // A cell only moves down, towards its colour's side: the model's
        // unsure cells were asked already, and a person-coloured cell the
        // model left out stays out. Most cells are far from the edge, with
        // no trust.
        for (int yy = 2 * r; yy < std::min(2 * r + 2, h); ++yy) {
            float* sr = s + std::size_t(yy) * w;
            for (int j = 0; j < hw; ++j) {
                const float t = m_Trust[j];
                if (t == 0.0f) continue;
                for (int x = 2 * j; x < std::min(2 * j + 2, w); ++x)
                    sr[x] = std::min(sr[x], sr[x] + t * (m_Target[j] - sr[x]));
            }
        }
    }
}

} // namespace awpe
