// Background blur: background pixels blurred from background pixels only,
// so the person casts no halo. Green screen's clean plate is made the same
// way, from the backdrop around the figure.
#ifndef AW_PORTRAIT_BOKEH_H
#define AW_PORTRAIT_BOKEH_H

#include "frame.h"

#include <cstdint>
#include <vector>

namespace awpe {

// A blur done at reduced size: reduction factor and box radius there.
struct BlurPlan {
    int factor;
    int radius;
};

// [capture thread, under the frame lock] Its planes are sized when it
// first runs at a frame size: a host that only replaces backgrounds has none.
class BackgroundBlur {
public:
    // Blurs the frame's background at a level of 1 to 8, outside the person
    // of alphaHalf (chroma size); lumaHalf is the frame's luma reduced to
    // chroma size. With settle the blurred background settles over frames
    // where it stands still (the camera's noise, averaged by the blur, still
    // moves it by a step or so) and follows at once where it moves.
    void blurFrame(const Frame& f, const uint8_t* lumaHalf, const uint8_t* alphaHalf, int level, bool fastPath,
                   bool settle);

    // Blurs the background of one plane from background pixels only: the
    // plane is premultiplied by the background weight (1 - alpha), both are
    // reduced by plan.factor, blurred, divided again and brought back to
    // size in out. With reuseWeight the blurred weight of the previous call
    // (same alpha and plan) is used again.
    void blurOutsidePerson(const uint8_t* plane, int width, int height, const uint8_t* alpha, BlurPlan plan,
                           bool reuseWeight, uint8_t* out);

    // A new frame size: the planes are sized again when next needed, and
    // the settled background is forgotten.
    void resize();

private:
    void upscaleByHalvings(const uint8_t* low, int lw, int lh, int factor, uint8_t* out, int width, int height);

    std::vector<uint8_t> m_Weight, m_Premultiplied;
    std::vector<uint8_t> m_LowPremultiplied, m_LowWeight, m_LowOut;
    std::vector<float> m_LowP, m_LowW, m_LowRow, m_LowScratch;
    std::vector<uint8_t> m_UpscaleSteps[2];
    // blurFrame's blurred plane at chroma size, and its luma at frame size.
    std::vector<uint8_t> m_Blurred, m_BlurredLuma;
    // The blurred Y, U and V at chroma size as settled over frames, valid
    // for frames blurred with m_SettledPlan.
    std::vector<uint8_t> m_Settled[3];
    bool m_SettledValid = false;
    BlurPlan m_SettledPlan = {0, 0};
};

} // namespace awpe

#endif // AW_PORTRAIT_BOKEH_H
