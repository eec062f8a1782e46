// The square model run on a box around a person rather than on the whole
// frame: the person then fills the model's input, undistorted, at up to
// twice the resolution. Here: finding the persons of a matte, and the boxes
// the model runs on.
#ifndef AW_PORTRAIT_PERSON_CROP_H
#define AW_PORTRAIT_PERSON_CROP_H

#include <cstdint>
#include <vector>

namespace awpe {

// A box of chroma pixels, [x0, x1) x [y0, y1); empty when x1 <= x0.
struct CropBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};

// Smallest box holding both (an empty box adds nothing).
CropBox unite(const CropBox& a, const CropBox& b);

// Scratch of personBoxes: the matte's regions, found on a grid of cells
// (4 pixels of every other row) as runs of person cells along its rows
// joined into sets (stack holds each run's parent). Sized by fit, so that a
// search allocates nothing.
struct PersonRegions {
    struct Region {
        int area;  // person pixels on the rows read
        CropBox box;
    };
    std::vector<int32_t> cells, stack;
    std::vector<Region> regions;
    // Room for a width x height matte.
    void fit(int width, int height);
};

// The matte's persons (alpha >= 128, read on every other row) one box
// each: every connected region of at least an eighth of the largest one's
// size (or of a four-hundredth of the pixels read), with the smaller ones
// within its margin (a hand, a held object), largest first, at most
// maxBoxes (the smallest ones left out). A speck of the background taken
// for a person far from everyone is left out: where it comes and goes with
// the camera's noise, so would a box of its own. Boxes that overlap are
// joined. Returns their count.
int personBoxes(const uint8_t* alpha, int width, int height, int stride, PersonRegions* scratch, CropBox* boxes,
                int maxBoxes);

// The crop for a person box in a width x height frame: the box with a margin
// on every side (room for the person to move), made square where the frame
// allows (the model is square), at least minSide, kept inside the frame.
// extraMargin widens the margin (room for a moving person).
CropBox cropAround(const CropBox& person, int width, int height, int extraMargin = 0);

} // namespace awpe

#endif // AW_PORTRAIT_PERSON_CROP_H
