#include "colour_refine.h"

#include "kernels.h"
#include "pixel_rows.h"
#include "scale.h"

#include <algorithm>
#include <cstring>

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
    // Cells are found near, boxed and decided a block of a vector's cells
    // at a time, and summed a part of a block as wide as the window's
    // reach either side at a time, so that a block's window reads the
    // parts beside it.
    constexpr int kSpan = 8, kPart = kRadius;
    static_assert(kSpan % kPart == 0, "a block is whole parts");
    const int blocks = (hw + kSpan - 1) / kSpan, parts = (hw + kPart - 1) / kPart;
    const std::size_t padded = row + 2 * kRadius;
    if (m_Luma.size() < n) {
        m_Luma.resize(n);
        m_Person.resize(n);
        m_Background.resize(n);
    }
    if (m_Zero.size() < row) {
        m_Zero.assign(row, 0);
        m_Sums.resize(kChokePlanes * row);
        m_Counts.resize(2 * padded);
        m_Least.resize(row);
        m_NearFlags.resize(std::size_t(blocks) * kSpan);
        m_SumsAt.resize(parts);
        m_Wanted.resize(parts);
        m_NearBlocks.resize(blocks);
    }
    // The near cells' runs are gathered over rows, boxed into a batch as
    // long as a few rows, and decided together in whole vectors.
    const std::size_t batch = (std::max(row, std::size_t(kBatchCells)) + kSpan - 1) / kSpan * kSpan;
    if (m_Target.size() < batch) {
        m_Means.resize(kChokePlanes * batch);
        m_Colours.resize(3 * batch);
        m_Target.resize(batch);
        m_Trust.resize(batch);
        m_Runs.reserve(batch);
    }
    // The cells' luma: the model's luma halved, as its chroma is. The sides
    // are all made before any cell is lowered.
    scalePlane(y, w, w, h, m_Luma.data(), hw, hw, hh, kScaleBox);
    for (int k = 0; k < hh; ++k)
        chokeSidesRow(s + std::size_t(2 * k) * w, s + std::size_t(std::min(2 * k + 1, h - 1)) * w,
                      m_Person.data() + k * row, m_Background.data() + k * row, hw, w);
    const uint8_t* zero = m_Zero.data();
    auto rowOf = [&](int k, int c0) {
        if (k < 0 || k >= hh) return ChokeRow{zero, zero, zero, zero, zero};
        const std::size_t at = std::size_t(k) * row + c0;
        return ChokeRow{m_Person.data() + at, m_Background.data() + at, m_Luma.data() + at, u + at, v + at};
    };
    float* sums[kChokePlanes];
    for (int p = 0; p < kChokePlanes; ++p) sums[p] = m_Sums.data() + p * row;
    // The batch decided: padded to whole vectors with its last cell, then
    // each run's cells lowered. A cell only moves down, towards its
    // colour's side: the model's unsure cells were asked already, and a
    // person-coloured cell the model left out stays out. With no trust it
    // keeps its value exactly: no branch per cell. (The sides were all
    // made before, so lowering later changes nothing of them.)
    std::size_t batched = 0;
    ChokeTerms batchTerms = kTerms;
    uint8_t *cy = m_Colours.data(), *cu = cy + batch, *cv = cu + batch;
    auto decide = [&] {
        if (batched == 0) return;
        const std::size_t worked = (batched + kSpan - 1) / kSpan * kSpan;
        const float* m[kChokePlanes];
        for (int p = 0; p < kChokePlanes; ++p) {
            float* plane = m_Means.data() + p * batch;
            std::fill(plane + batched, plane + worked, plane[batched - 1]);
            m[p] = plane;
        }
        for (uint8_t* c : {cy, cu, cv}) std::fill(c + batched, c + worked, c[batched - 1]);
        chokeTargetRow(cy, cu, cv, m, m_Target.data(), m_Trust.data(), int(worked), batchTerms);
        std::size_t i0 = 0;
        for (const Run& run : m_Runs) {
            const int pairs = std::min(run.c1, w / 2);
            const float *trust = m_Trust.data() + i0, *target = m_Target.data() + i0;
            for (int yy = 2 * run.row; yy < std::min(2 * run.row + 2, h); ++yy) {
                float* sr = s + std::size_t(yy) * w;
                auto lower = [&](int x, int i) { sr[x] = std::min(sr[x], sr[x] + trust[i] * (target[i] - sr[x])); };
                for (int j = run.c0; j < pairs; ++j) {
                    lower(2 * j, j - run.c0);
                    lower(2 * j + 1, j - run.c0);
                }
                if (pairs < run.c1) lower(2 * pairs, pairs - run.c0);  // an odd width's last column
            }
            i0 += std::size_t(run.c1 - run.c0);
        }
        m_Runs.clear();
        batched = 0;
    };
    // The window's planes summed down the columns of cells [c0, c1), moved
    // on from the row `from` to row k (at most kRadius rows on), or summed
    // anew.
    auto sumSpan = [&](int c0, int c1, int from, int k) {
        float* at[kChokePlanes];
        for (int p = 0; p < kChokePlanes; ++p) at[p] = sums[p] + c0;
        if (from < k - kRadius) {
            for (int p = 0; p < kChokePlanes; ++p) std::fill(at[p], at[p] + (c1 - c0), 0.0f);
            for (int i = std::max(k - kRadius, 0); i <= std::min(k + kRadius, hh - 1); ++i)
                chokeSlideRow(at, rowOf(i, c0), rowOf(-1, 0), c1 - c0, kTerms.chromaWeight);
            return;
        }
        for (int i = from + 1; i <= k; ++i)
            chokeSlideRow(at, rowOf(i + kRadius, c0), rowOf(i - kRadius - 1, c0), c1 - c0, kTerms.chromaWeight);
    };
    // The sides' counts down every column, moved a row at a time, tell
    // which cells are near both sides: a band along the edge, a few of a
    // row's. Only there are the planes summed (the blocks around the near
    // ones, moved on while they stay wanted), boxed across and decided.
    uint8_t* personCount = m_Counts.data() + kRadius;
    uint8_t* backgroundCount = personCount + padded;
    std::fill(m_Counts.begin(), m_Counts.begin() + 2 * padded, uint8_t(0));
    std::fill(m_SumsAt.begin(), m_SumsAt.begin() + parts, -kRadius - 2);
    std::fill(m_NearFlags.begin() + hw, m_NearFlags.begin() + std::size_t(blocks) * kSpan, uint8_t(0));  // past the row
    for (int k = 0; k < std::min(kRadius, hh); ++k) chokeCountRow(personCount, backgroundCount, rowOf(k, 0), rowOf(-1, 0), hw);
    int leastFor = 0;
    for (int r = 0; r < hh; ++r) {
        const int enter = r + kRadius, leave = r - kRadius - 1;
        if (enter < hh || leave >= 0) chokeCountRow(personCount, backgroundCount, rowOf(enter, 0), rowOf(leave, 0), hw);
        const int windowRows = std::min(enter, hh - 1) - std::max(r - kRadius, 0) + 1;
        ChokeTerms terms = kTerms;
        terms.minShare *= float(windowRows);
        if (windowRows != leastFor) {
            leastCounts(terms.minShare, hw);
            leastFor = windowRows;
        }
        chokeNearRow(personCount, backgroundCount, m_Least.data(), m_NearFlags.data(), hw);
        // The blocks holding near cells, and the parts their windows read.
        bool anyNear = false;
        for (int k = 0; k < blocks; ++k) {
            uint64_t flags;  // the block's kSpan bytes
            static_assert(sizeof flags == kSpan, "a block's flags are read as one word");
            std::memcpy(&flags, m_NearFlags.data() + k * kSpan, sizeof flags);
            m_NearBlocks[k] = flags != 0;
            anyNear = anyNear || flags != 0;
        }
        if (!anyNear) continue;
        std::fill(m_Wanted.begin(), m_Wanted.begin() + parts, uint8_t(0));
        for (int k = 0; k < blocks; ++k)
            if (m_NearBlocks[k])
                for (int i = std::max(k * (kSpan / kPart) - 1, 0); i <= std::min((k + 1) * (kSpan / kPart), parts - 1); ++i)
                    m_Wanted[i] = 1;
        for (int b = 0; b < parts;) {
            if (!m_Wanted[b]) {
                ++b;
                continue;
            }
            // A run of parts whose sums are of one row (or all too old).
            auto from = [&](int k) { return std::max(m_SumsAt[k], r - kRadius - 1); };
            const int of = from(b);
            int e = b;
            for (; e < parts && m_Wanted[e] && from(e) == of; ++e) m_SumsAt[e] = r;
            sumSpan(b * kPart, std::min(e * kPart, hw), of, r);
            b = e;
        }
        // Each run of near blocks boxed across into the batch.
        const std::size_t at = std::size_t(r) * row;
        for (int b = 0; b < blocks;) {
            if (!m_NearBlocks[b]) {
                ++b;
                continue;
            }
            int e = b;
            while (e < blocks && m_NearBlocks[e]) ++e;
            const int c0 = b * kSpan, c1 = std::min(e * kSpan, hw);
            const std::size_t cells = std::size_t(c1 - c0);
            if (batched + cells > batch || (batched > 0 && terms.minShare != batchTerms.minShare)) decide();
            batchTerms = terms;
            float* m[kChokePlanes];
            for (int p = 0; p < kChokePlanes; ++p) m[p] = m_Means.data() + p * batch + batched;
            chokeBoxSpan(sums, m, c0, c1, hw);
            std::memcpy(cy + batched, m_Luma.data() + at + c0, cells);
            std::memcpy(cu + batched, u + at + c0, cells);
            std::memcpy(cv + batched, v + at + c0, cells);
            m_Runs.push_back({r, c0, c1});
            batched += cells;
            b = e;
        }
    }
    decide();
}

void ColourChoke::leastCounts(float minShare, int hw) {
    // The box mean of a count as PixelRows::boxAcross gives it: a whole
    // window times its reciprocal, a clipped one divided by its columns.
    const bool whole = hw - 2 * kRadius > 0;
    const float inverse = 1.0f / float(2 * kRadius + 1);
    auto least = [&](int j) {
        const int columns = std::min(j + kRadius, hw - 1) - std::max(j - kRadius, 0) + 1;
        const bool inside = whole && j >= kRadius && j < hw - kRadius;
        for (int c = 0; c <= columns * (2 * kRadius + 1); ++c)
            if ((inside ? float(c) * inverse : float(c) / float(columns)) >= minShare) return uint8_t(c);
        return uint8_t(255);  // more than a window holds
    };
    if (!whole) {
        for (int j = 0; j < hw; ++j) m_Least[j] = least(j);
        return;
    }
    std::fill(m_Least.begin() + kRadius, m_Least.begin() + (hw - kRadius), least(kRadius));
    for (int j = 0; j < kRadius; ++j) {
        m_Least[j] = least(j);
        m_Least[hw - 1 - j] = least(hw - 1 - j);
    }
}

} // namespace awpe
