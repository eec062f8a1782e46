// The matte's soft edge decided by colour: around each place of the frame
// the person's mean colour and the background's are measured where the
// matte is sure (near 255 and near 0), and a pixel of the unsure band takes
// the alpha its own colour says, as a mix of the two, where the two means
// are far enough apart to tell (a dark sleeve on a dark floor keeps the
// model's answer). Works at chroma size, on the luma at that size and U, V.
#ifndef AW_PORTRAIT_COLOUR_REFINE_H
#define AW_PORTRAIT_COLOUR_REFINE_H

#include <cstdint>
#include <vector>

namespace awpe {

class ColourRefiner {
public:
    // Sizes the cell grid for planes of width x height; cheap when unchanged.
    void configure(int width, int height);

    // Refines alpha over the box [x0, x1) x [y0, y1) in place. All planes
    // are width x height with rows stride apart. Allocates nothing.
    void run(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* alpha, int stride, int x0, int y0,
             int x1, int y1);

    // Cell side in pixels, cells on each side of a cell that its means take
    // in, the alphas counted as sure, and the colour distance (8-bit steps,
    // chroma counted twice) at which the two means are trusted half.
    static constexpr int kCell = 16;
    static constexpr int kReach = 2;
    static constexpr int kSureLow = 15, kSureHigh = 240;
    static constexpr float kTrust = 40.0f;
    static constexpr float kFade = 64.0f;  // alpha steps over which the pull fades in from a sure end

    // Per cell, from the means: the background colour, the direction to
    // the person's colour over its squared length, and the trust.
    struct CellModel {
        float by = 0, bu = 0, bv = 0;
        float dy = 0, du = 0, dv = 0;
        float trust = 0;
    };

private:
    int m_Width = 0, m_Height = 0, m_CellsX = 0, m_CellsY = 0;
    // Per cell: sums of Y, U, V and count, for the person then the background.
    std::vector<float> m_Sums, m_Tmp;
    std::vector<CellModel> m_Models;
    static void refineSpan(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* alpha, int n,
                           const CellModel& left, const CellModel& right, float wx0, float dwx);
};

} // namespace awpe

#endif // AW_PORTRAIT_COLOUR_REFINE_H
