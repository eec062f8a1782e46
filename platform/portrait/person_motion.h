// How a piece of the matte moves with its person between the frame it was
// made on and the frames after, measured on the luma at a quarter of the
// frame's size; and settling over frames only where the picture stands
// still.
#ifndef AW_PORTRAIT_PERSON_MOTION_H
#define AW_PORTRAIT_PERSON_MOTION_H

#include <cstdint>

namespace awpe {

// A shift of a picture's samples, in pixels of the plane searched, and the
// mean absolute luma difference it leaves.
struct Shift {
    float x = 0, y = 0;
    float cost = 0;
};

// The shift (within radius of (cx, cy), whole pixels, then the fraction
// where two lines through the costs around the least meet) that best matches count samples of an earlier picture to the
// plane now (width x height, packed). Sample i is the value look[i] that
// lay at (at[i] & 0xFFFF, at[i] >> 16) of the plane. Samples shifted out of
// the plane are left out of that shift's cost. With no sample inside at
// any shift, the cost is that of a plane of other content (255).
Shift findShift(const uint8_t* look, const uint32_t* at, int count, const uint8_t* now, int width, int height,
                int cx, int cy, int radius);

// Temporal smoothing of a probability map (smoothTemporalRow) where the
// picture under it stands still, and the new value where it moves: a cell
// moves where its luma changed by more than stillLevels since the last
// frame (lumaBefore). The person follows at once, the still background and
// the still person's edge settle.
void settleWhereStillRow(float* state, const float* cur, const uint8_t* lumaNow, const uint8_t* lumaBefore, int n,
                         float noise, int stillLevels);

} // namespace awpe

#endif // AW_PORTRAIT_PERSON_MOTION_H
