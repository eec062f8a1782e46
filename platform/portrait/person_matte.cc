// The person matte shared by replacement and bokeh: the model's mask,
// smoothed over time and fitted to the frame's edges.
#include "engine_state.h"

#include "scale.h"

#include <algorithm>
#include <string>

namespace awpe {
namespace {

// Mask probabilities below this (and above 1 minus this) count as exactly
// background (person): the model's soft edge, stretched so, shows less of
// the old backdrop as a glow around the person.
constexpr float kMaskFloor = 0.15f;

} // namespace

// Person matte of the frame into alphaHalf (chroma size) and alphaFull.
int Engine::personMatte(const Frame& f, const Params& p) {
    FrameWork& w = m_Work;
    const int mw = m_Masker->width(), mh = m_Masker->height();
    const int n = mw * mh;
    const bool runModel = !w.smoothedValid || w.frameCounter % unsigned(p.cadence) == 0;
    if (runModel) {
        std::string error;
        // The model gets the frame at chroma size: the luma's 2x box is
        // cheap and is needed below as the guide anyway.
        scalePlane(f.y, f.width, f.width, f.height, w.guideHalf.data(), f.chromaWidth, f.chromaWidth,
                           f.chromaHeight, kScaleBox);
        if (!m_Masker->run(w.guideHalf.data(), f.chromaWidth, f.chromaHeight, f.u, f.v, f.chromaWidth,
                           f.chromaHeight, &error)) {
            log(kLogError, "aw_effect_bg: segmentation failed: %s", error.c_str());
            return kErrInference;
        }
        if (w.smoothedValid && p.smoothing)
            smoothTemporalRow(w.smoothed.data(), m_Masker->mask(), n, p.noise);
        else
            std::copy(m_Masker->mask(), m_Masker->mask() + n, w.smoothed.begin());
        w.smoothedValid = true;
    }
    ++w.frameCounter;
    if (!runModel)
        scalePlane(f.y, f.width, f.width, f.height, w.guideHalf.data(), f.chromaWidth, f.chromaWidth,
                           f.chromaHeight, kScaleBox);
    if (p.edgeRadius > 0) {
        // The guide at mask size is the luma the model saw, when it ran on
        // this frame.
        const uint8_t* guideLow = m_Masker->lumaAtModelSize();
        if (!runModel) {
            scalePlane(w.guideHalf.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.guideLow.data(),
                               mw, mw, mh, kScaleBox);
            guideLow = w.guideLow.data();
        }
        // A model never says exactly 0 or 1; without the faint rest most of
        // the frame is exactly constant, and so cheap for the upsampler.
        stretchRow(w.smoothed.data(), w.stretched.data(), n, kMaskFloor, 1.0f - kMaskFloor);
        GuidedParams gp;
        gp.radius = p.edgeRadius;
        w.guided.run(guideLow, w.stretched.data(), w.guideHalf.data(), f.chromaWidth, w.alphaHalf.data(),
                     f.chromaWidth, gp);
    } else {
        for (int i = 0; i < n; ++i)
            w.guideLow[i] = uint8_t(std::min(std::max(w.smoothed[i], 0.0f), 1.0f) * 255.0f + 0.5f);
        scalePlane(w.guideLow.data(), mw, mw, mh, w.alphaHalf.data(), f.chromaWidth, f.chromaWidth,
                           f.chromaHeight, kScaleBilinear);
    }
    scalePlane(w.alphaHalf.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.alphaFull.data(),
                       f.width, f.width, f.height, kScaleBilinear);
    return kOk;
}

void Engine::showMatte(const Frame& f) {
    std::copy(m_Work.alphaFull.begin(), m_Work.alphaFull.end(), f.y);
    std::fill(f.u, f.u + std::size_t(f.chromaWidth) * f.chromaHeight * 2, uint8_t(128));
}

// Person matte of a frame; with the matte view on, also shows it and sets
// *done.
int Engine::matteFrame(const Frame& f, const Params& p, bool* done) {
    prepare(f.width, f.height);
    if (int r = personMatte(f, p)) return r;
    if (p.matteView) {
        showMatte(f);
        *done = true;
    }
    return kOk;
}

} // namespace awpe
