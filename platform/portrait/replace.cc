// Background replacement: the person matte blends the frame over the
// chosen picture, scaled to the frame.
#include "engine_state.h"

#include "image_io.h"
#include "scale.h"

namespace awpe {

const uint8_t* Engine::scaledBackground(const Background* bg, const Frame& f) {
    FrameWork& w = m_Work;
    const std::size_t size = awimg::i420Size(f.width, f.height);
    if (!bg) {
        if (w.neutral.size() != size) w.neutral.assign(size, 128);
        return w.neutral.data();
    }
    if (bg->scaledWidth == f.width && bg->scaledHeight == f.height) {
        // The picture's own copy serves: a frame-size copy of an earlier
        // picture is not kept beside it.
        if (!w.bgScaled.empty()) {
            std::vector<uint8_t>().swap(w.bgScaled);
            w.bgSerial = 0;
        }
        return bg->scaled.data();
    }
    if (w.bgSerial != bg->serial) {
        w.bgScaled.resize(size);
        fillScaled(*bg, f.width, f.height, w.bgScaled.data());
        w.bgSerial = bg->serial;
    }
    return w.bgScaled.data();
}

// dst = alpha * dst + (1 - alpha) * other, on one plane.
void blendPlane(uint8_t* dst, const uint8_t* other, const uint8_t* alpha, int width, int height, bool fastPath) {
    blendPlanes(dst, width, other, width, alpha, width, dst, width, width, height, fastPath ? nullptr : blendRow);
}

// The same with alpha the doubling of a matte at chroma size.
void blendPlaneDoubled(uint8_t* dst, const uint8_t* other, const uint8_t* matte, int width, int height,
                       bool fastPath) {
    blendPlanesDoubledMatte(dst, width, other, width, matte, (width + 1) / 2, dst, width, width, height,
                            fastPath ? nullptr : blendRow);
}

// frame = alpha * frame + (1 - alpha) * other, other a packed I420 frame.
void Engine::blend(const Frame& f, const uint8_t* other, bool fastPath, const uint8_t* alphaHalf,
                   const uint8_t* alphaFull) {
    const Frame o = frameOf(const_cast<uint8_t*>(other), f.width, f.height);
    if (!alphaFull)
        blendPlaneDoubled(f.y, o.y, alphaHalf, f.width, f.height, fastPath);
    else
        blendPlane(f.y, o.y, alphaFull, f.width, f.height, fastPath);
    blendPlane(f.u, o.u, alphaHalf, f.chromaWidth, f.chromaHeight, fastPath);
    blendPlane(f.v, o.v, alphaHalf, f.chromaWidth, f.chromaHeight, fastPath);
}

int Engine::replace(uint8_t* data, int width, int height) {
    if (int r = checkFrame(data, width, height)) return r;
    const Params p = params();
    const std::shared_ptr<const Background> bg = background();
    const std::unique_lock<FrameLock> lock = lockFrame(width, height);
    if (!m_Masker) return kErrNotInitialised;
    if (!bg) return kErrNoBackground;
    const Frame f = frameOf(data, width, height);
    bool done = false;
    if (int r = matteFrame(f, p, &done, true)) return r;
    if (!done) blend(f, scaledBackground(bg.get(), f), p.fastPath, m_Matte.alpha(), nullptr);
    return kOk;
}

} // namespace awpe
