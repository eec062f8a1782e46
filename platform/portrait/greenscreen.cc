// Green screen: a chroma key of the backdrop measured in each frame,
// refined with the luma for hair, spill removed, composited over the
// picture or neutral grey.
#include "engine_state.h"

#include "scale.h"

namespace awpe {
namespace {

// Green screen: the clean plate is averaged over blocks of 4 chroma pixels
// and blurred; luma departing from it by kLumaKeyLow..kLumaKeyHigh levels
// ramps to figure (sensor noise stays well under the low end).
constexpr BlurPlan kCleanPlate = {4, 3};
constexpr int kLumaKeyLow = 10;
constexpr int kLumaKeyHigh = 22;

} // namespace

int Engine::greenscreen(uint8_t* data, int width, int height, int tolerance) {
    if (int r = checkFrame(data, width, height)) return r;
    if (tolerance < 1 || tolerance > 255) return kErrBadArgument;
    const Params p = params();
    const std::shared_ptr<const Background> bg = background();
    const std::unique_lock<FrameLock> lock = lockFrame(width, height);
    prepare(width, height);
    FrameWork& w = m_Work;
    const Frame f = frameOf(data, width, height);
    for (auto* v : {&w.guideHalf, &w.alphaHalf, &w.matteHalf, &w.blurred})
        v->resize(std::size_t(f.chromaWidth) * f.chromaHeight);
    for (auto* v : {&w.planeFull, &w.alphaFull}) v->resize(std::size_t(f.width) * f.height);
    // The backdrop's colour drifts with the light: measure it per frame, and
    // keep the last good measurement while the figure fills the picture.
    ChromaKey key = w.lastKey;
    if (estimateGreenKey(f.u, f.v, f.chromaWidth, f.chromaHeight, f.chromaWidth, &key)) w.lastKey = key;
    // Backdrop within n/4 of the key, figure beyond 3n/4. The chroma matte
    // starts lower, at n/6: what lies between n/6 and n/4 is not plain
    // backdrop, and only there may the luma key add figure.
    const float inner = float(tolerance) * 0.25f, outer = float(tolerance) * 0.75f, gate = inner * 0.67f;
    const KeyRange range = {gate, outer};
    const int chromaFloor = int(255.0f * (inner - gate) / (outer - gate) + 0.5f);
    for (int y = 0; y < f.chromaHeight; ++y) {
        const std::size_t row = std::size_t(y) * f.chromaWidth;
        keyAndDespillRow(f.u + row, f.v + row, w.matteHalf.data() + row, f.chromaWidth, key, range);
    }
    // Clean plate: the backdrop's luma at chroma size, the figure filled in
    // from the backdrop around it; the matte comes back to frame size.
    scalePlane(f.y, f.width, f.width, f.height, w.guideHalf.data(), f.chromaWidth, f.chromaWidth,
                       f.chromaHeight, kScaleBox);
    blurOutsidePerson(w.guideHalf.data(), f.chromaWidth, f.chromaHeight, w.matteHalf.data(), kCleanPlate, false,
                      w.blurred.data());
    scalePlane(w.matteHalf.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.planeFull.data(), f.width,
                       f.width, f.height, kScaleBilinear);
    for (int y = 0; y < f.height; ++y) {
        const std::size_t row = std::size_t(y) * f.width;
        const uint8_t* clean = w.blurred.data() + std::size_t(y / 2) * f.chromaWidth;
        refineWithLumaRow(f.y + row, clean, w.planeFull.data() + row, w.alphaFull.data() + row, f.width, chromaFloor,
                          kLumaKeyLow, kLumaKeyHigh);
    }
    // The chroma planes blend with the refined matte too.
    scalePlane(w.alphaFull.data(), f.width, f.width, f.height, w.alphaHalf.data(), f.chromaWidth,
                       f.chromaWidth, f.chromaHeight, kScaleBox);
    if (p.matteView) {
        showMatte(f, w.alphaHalf.data(), w.alphaFull.data());
        return kOk;
    }
    blend(f, scaledBackground(bg.get(), f), p.fastPath, w.alphaHalf.data(), w.alphaFull.data());
    return kOk;
}

} // namespace awpe
