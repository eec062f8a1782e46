// Where the model is unsure of a cell (its edge, a gap between heads, a
// limb), the colours around decide: a cell coloured like the person near it
// and unlike the background near it leans to the person, and the other way.
// Worked at the model's size, on the picture the model saw.
#ifndef AW_PORTRAIT_COLOUR_REFINE_H
#define AW_PORTRAIT_COLOUR_REFINE_H

#include "kernels.h"

#include <cstdint>
#include <vector>

namespace awpe {

class ColourRefiner {
public:
    // p: person probability, w x h; y: luma at that size, u and v at half
    // of it (rounded up), all packed. Writes the refined probability to out
    // (not p). Allocates only when the size grows.
    void refine(const float* p, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h, float* out);

private:
    // Per block of cells: luma, u, v sums and count of the sure person, then
    // of the sure background.
    std::vector<int32_t> m_Sums;
    std::vector<int16_t> m_Columns;  // the same per sampled column, over a block row's sampled rows
    // Per block: the mean colours of the sure person and background over the
    // 3x3 blocks around, and how far the colours are trusted (0: not).
    struct Near {
        float person[3], background[3], trust;
    };
    std::vector<Near> m_Near;
};

// Where the model is sure of a person at its edge but a cell has the
// colour of the background near it and not the person's (a sofa of the
// person's luma in another hue, kept in a ring along a jacket), the cell
// is choked towards the background. Worked at half the model's size, the
// size of the chroma it saw; a cell's sides are the sure person and the
// sure background within a few cells.
class ColourChoke {
public:
    // The window: cells (at half the model's size) either side. Wide
    // enough to reach past a ring the model is sure of to the background
    // beyond, narrow enough that the sides are what lies next to the edge.
    static constexpr int kRadius = kChokeRadius;
    // Each side at least a fifth of the window; chroma counts three times
    // the luma (a sofa of the jacket's luma differs in hue); sides whose
    // mean colours are 24 apart are trusted fully, 8 levels of chroma or
    // 24 of luma (a light wall beside a dark neck and a grey ring differs
    // in luma alone); a side's colours
    // spread over 16 levels at least (a person of many colours, hair, skin
    // and shirt, spreads far more, and a colour away from their mean is
    // still theirs).
    static constexpr ChokeTerms kTerms{0.2f, 3.0f, 24.0f, 3.0f, 16.0f};

    // s: probabilities, w x h, changed in place (only ever lowered); y:
    // luma at that size, u and v at half of it (rounded up), all packed.
    // Allocates only when the size grows.
    void apply(float* s, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h);

private:
    // Fills m_Least: per cell of a row hw wide, the least count of a side
    // whose box mean over the window is >= minShare.
    void leastCounts(float minShare, int hw);

    // Per cell at half size: its luma and sides. Per row: the sides'
    // counts down the columns (padded), the least count near, which cells
    // are near, the window's planes summed down the columns; per block of
    // cells whether it holds near ones, per part of a block whether its
    // sums are wanted and the row they are of.
    std::vector<uint8_t> m_Luma, m_Person, m_Background, m_Zero, m_Counts, m_Least, m_NearFlags, m_NearBlocks,
        m_Wanted;
    std::vector<int> m_SumsAt;
    std::vector<float> m_Sums;
    // The batch: per cell gathered its window's means, colour, target and
    // trust; the runs of cells it holds.
    static constexpr int kBatchCells = 512;
    struct Run {
        int row, c0, c1;
    };
    std::vector<float> m_Means, m_Target, m_Trust;
    std::vector<uint8_t> m_Colours;
    std::vector<Run> m_Runs;
};

} // namespace awpe

#endif // AW_PORTRAIT_COLOUR_REFINE_H
