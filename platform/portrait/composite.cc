// The composite: the frame blended over the new background.
#include "composite.h"

#include "image_io.h"
#include "kernels.h"
#include "scale.h"

#include <algorithm>

namespace awpe {

// The returned pointer belongs to bg or to this object, so the caller must hold its reference to
// bg until the blend is done, and a later call may change the buffer.
const uint8_t* Composite::background(const Background* bg, const Frame& f) {
    const std::size_t size = awimg::i420Size(f.width, f.height);
    if (!bg) {
        // 128 in every plane gives mid grey luma and chroma without colour, so one fill serves all
        // three planes.
        if (m_Neutral.size() != size) m_Neutral.assign(size, 128);
        return m_Neutral.data();
    }
    if (bg->scaledWidth == f.width && bg->scaledHeight == f.height) {
        // The picture's own copy serves: a frame-size copy of an earlier
        // picture is not kept beside it.
        if (!m_Scaled.empty()) {
            // Swapping with an empty vector gives the memory back, which clear() would not do.
            std::vector<uint8_t>().swap(m_Scaled);
            m_ScaledSerial = 0;
        }
        return bg->scaled.data();
    }
    // Only the serial is compared, not the size: a new frame size has to go through resize()
    // first, which zeroes the serial and so forces a new scaling.
    if (m_ScaledSerial != bg->serial) {
        m_Scaled.resize(size);
        fillScaled(*bg, f.width, f.height, m_Scaled.data());
        m_ScaledSerial = bg->serial;
    }
    return m_Scaled.data();
}

void blendPlane(uint8_t* dst, const uint8_t* other, const uint8_t* alpha, int width, int height, bool fastPath) {
    blendPlanes(dst, width, other, width, alpha, width, dst, width, width, height, fastPath ? nullptr : blendRow);
}

void blendPlaneDoubled(uint8_t* dst, const uint8_t* other, const uint8_t* matte, int width, int height,
                       bool fastPath) {
    blendPlanesDoubledMatte(dst, width, other, width, matte, (width + 1) / 2, dst, width, width, height,
                            fastPath ? nullptr : blendRow);
}

void Composite::blend(const Frame& f, const uint8_t* other, const uint8_t* alphaHalf, const uint8_t* alphaFull,
                      bool fastPath) {
    // frameOf takes a mutable pointer; the planes of o are only read here.
    const Frame o = frameOf(const_cast<uint8_t*>(other), f.width, f.height);
    if (alphaFull)
        blendPlane(f.y, o.y, alphaFull, f.width, f.height, fastPath);
    else
        blendPlaneDoubled(f.y, o.y, alphaHalf, f.width, f.height, fastPath);
    blendPlane(f.u, o.u, alphaHalf, f.chromaWidth, f.chromaHeight, fastPath);
    blendPlane(f.v, o.v, alphaHalf, f.chromaWidth, f.chromaHeight, fastPath);
}

void Composite::showMatte(const Frame& f, const uint8_t* alphaHalf, const uint8_t* alphaFull) {
    if (alphaFull)
        std::copy(alphaFull, alphaFull + std::size_t(f.width) * f.height, f.y);
    else
        scalePlane(alphaHalf, f.chromaWidth, f.chromaWidth, f.chromaHeight, f.y, f.width, f.width, f.height,
                   kScaleBilinear);
    // One fill covers both chroma planes, which relies on v following u directly in memory.
    std::fill(f.u, f.u + std::size_t(f.chromaWidth) * f.chromaHeight * 2, uint8_t(128));
}

} // namespace awpe
