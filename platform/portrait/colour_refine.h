// Where the model is unsure of a cell (its edge, a gap between heads, a
// limb), the colours around decide: a cell coloured like the person near it
// and unlike the background near it leans to the person, and the other way.
// Worked at the model's size, on the picture the model saw.
#ifndef AW_PORTRAIT_COLOUR_REFINE_H
#define AW_PORTRAIT_COLOUR_REFINE_H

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

} // namespace awpe

#endif // AW_PORTRAIT_COLOUR_REFINE_H
