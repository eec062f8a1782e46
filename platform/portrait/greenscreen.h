// Green screen's matte: a chroma key of the backdrop measured in each frame,
// refined with the luma for hair, spill removed from the figure's chroma.
#ifndef AW_PORTRAIT_GREENSCREEN_H
#define AW_PORTRAIT_GREENSCREEN_H

#include "bokeh.h"
#include "frame.h"
#include "kernels.h"

#include <cstdint>
#include <vector>

namespace awpe {

// [capture thread, under the frame lock] Its planes are sized when it first
// runs at a frame size: a host that never keys has none.
class GreenScreenKey {
public:
    // Keys the frame at a tolerance of 1 to 255 (the spill leaves its chroma
    // planes at once); the matte is then in alphaFull and alphaHalf.
    void key(const Frame& f, int tolerance);
    const uint8_t* alphaFull() const { return m_AlphaFull.data(); }
    const uint8_t* alphaHalf() const { return m_AlphaHalf.data(); }

    // A new frame size: the planes are sized again when next needed.
    void resize();

private:
    // The backdrop's colour, kept while the figure fills the picture.
    ChromaKey m_LastKey = kDefaultGreenKey;
    // The chroma key at chroma size, the luma there and its clean plate.
    std::vector<uint8_t> m_ChromaMatte, m_LumaHalf, m_CleanPlate;
    // The chroma key at frame size, and the refined matte at both sizes.
    std::vector<uint8_t> m_ChromaMatteFull, m_AlphaFull, m_AlphaHalf;
    BackgroundBlur m_PlateBlur;
};

} // namespace awpe

#endif // AW_PORTRAIT_GREENSCREEN_H
