// The square model run on a box around the person rather than on the whole
// frame: the person then fills the model's input, undistorted, at up to
// twice the resolution. The box follows the person found in earlier frames,
// with hysteresis, so the model's state stays in one place for many frames.
#ifndef AW_PORTRAIT_PERSON_CROP_H
#define AW_PORTRAIT_PERSON_CROP_H

#include "colour_refine.h"
#include "guided_filter.h"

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

// Scratch of personBox: the matte's regions, found on a grid of cells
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

// Box of the matte's persons (alpha >= 128, read on every other row): its
// connected regions of at least an eighth of the largest one's size, and
// smaller ones within the margin around those (a hand, a held object). A
// speck of the background taken for a person far from everyone would
// otherwise stretch the box over the frame; where it comes and goes with
// the camera's noise, so would the box.
CropBox personBox(const uint8_t* alpha, int width, int height, int stride, PersonRegions* scratch);

// The crop for a person box in a width x height frame: the box with a margin
// on every side (room for the person to move), made square where the frame
// allows (the model is square), at least minSide, kept inside the frame.
CropBox cropAround(const CropBox& person, int width, int height);

// Whether the crop still serves a person box: it holds the box with half
// the margin cropAround would add (or reaches the frame's border there), and
// is not over twice the area cropAround would choose now.
bool cropStillFits(const CropBox& crop, const CropBox& person, int width, int height);

// The capture thread's state of the cropped model.
struct PersonCrop {
    CropBox box;            // where the model runs; empty before the first frame
    CropBox seen;           // persons the last look at the whole frame found, until the box holds them
    bool trial = false;     // the box was widened for seen, not yet confirmed
    CropBox rejected;       // found by a look, not confirmed by the square model
    unsigned rejectedLooks = 0;
    bool stateValid = false;  // smoothed holds the model's answer for box
    unsigned looks = 0;       // model runs since the last look at the whole frame
    PersonRegions regions;
    // Where the last look at the whole frame allows persons, at chroma size
    // (255 on and near its persons, fading to 0 away from them): the square
    // model, seeing only the box, takes things beside the person (a model,
    // a lamp) for part of them; the whole frame shows they are not.
    std::vector<uint8_t> gate;
    std::vector<uint8_t> gateLow;  // the gate at the landscape model's size
    bool gateValid = false;
    CropBox gateAnchor;  // the persons of the matte when the gate was made
    std::vector<uint8_t> guideLow, uLow, vLow;  // uLow, vLow at half the model's size
    std::vector<float> smoothed, refined, stretched;
    ColourRefiner colour;
    ColourChoke choke;
    GuidedUpsampler guided;
    // The matte at chroma size as it settled over the frames, before its
    // edge is steepened; valid while the cropped model serves every frame.
    std::vector<uint8_t> settled;
    bool settledValid = false;
};

} // namespace awpe

#endif // AW_PORTRAIT_PERSON_CROP_H
