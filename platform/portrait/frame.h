// A frame as the effects see it (three planes of packed I420, changed in
// place), and the settings a frame is made with.
// Not part of the library's contract.
#ifndef AW_PORTRAIT_FRAME_H
#define AW_PORTRAIT_FRAME_H

#include <cstddef>
#include <cstdint>

namespace awpe {

struct Params {
    int edgeRadius = 2;
    bool fastPath = true;
    bool matteView = false;
    int cadence = 1;
    bool smoothing = true;
    float noise = 0.07f;
};

// A frame's three planes.
struct Frame {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int width, height, chromaWidth, chromaHeight;
};

inline Frame frameOf(uint8_t* data, int width, int height) {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    uint8_t* u = data + std::size_t(width) * height;
    return {data, u, u + std::size_t(cw) * ch, width, height, cw, ch};
}

} // namespace awpe

#endif // AW_PORTRAIT_FRAME_H
