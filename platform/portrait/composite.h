// The composite of replacement and green screen: the frame blended over the
// chosen picture, scaled to the frame, or over neutral grey; and the matte
// shown as the picture. It keeps the frame-size copy of the picture.
#ifndef AW_PORTRAIT_COMPOSITE_H
#define AW_PORTRAIT_COMPOSITE_H

#include "background.h"
#include "frame.h"

#include <cstdint>
#include <vector>

namespace awpe {

// dst = alpha * dst + (1 - alpha) * other, on one plane.
void blendPlane(uint8_t* dst, const uint8_t* other, const uint8_t* alpha, int width, int height, bool fastPath);
// The same with alpha the doubling of a matte of ((width + 1) / 2) x ((height + 1) / 2).
void blendPlaneDoubled(uint8_t* dst, const uint8_t* other, const uint8_t* matte, int width, int height,
                       bool fastPath);

// [capture thread, under the frame lock]
class Composite {
public:
    // The picture at the frame's size (packed I420), or neutral grey without
    // one. The picture's own copy serves when it was made for this size;
    // otherwise a copy is made once per picture and kept.
    const uint8_t* background(const Background* bg, const Frame& f);

    // frame = alpha * frame + (1 - alpha) * other, other a packed I420 frame.
    // The chroma planes take alphaHalf (chroma size); the luma takes
    // alphaFull (frame size), or the doubling of alphaHalf when alphaFull is
    // null.
    static void blend(const Frame& f, const uint8_t* other, const uint8_t* alphaHalf, const uint8_t* alphaFull,
                      bool fastPath);

    // The matte as the picture, on grey chroma: alphaFull, or the doubling
    // of alphaHalf when alphaFull is null.
    static void showMatte(const Frame& f, const uint8_t* alphaHalf, const uint8_t* alphaFull);

    // A new frame size: the kept copy is made again for it.
    void resize() { m_ScaledSerial = 0; }

private:
    std::vector<uint8_t> m_Scaled;  // the picture scaled to the frame when it came without that copy
    uint64_t m_ScaledSerial = 0;    // the picture m_Scaled was made from
    std::vector<uint8_t> m_Neutral;
};

} // namespace awpe

#endif // AW_PORTRAIT_COMPOSITE_H
