// Green screen's matte: a chroma key of the backdrop measured in each frame,
// refined with the luma for hair, spill removed.
#include "greenscreen.h"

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

void GreenScreenKey::resize() {
    for (auto* v : {&m_ChromaMatte, &m_LumaHalf, &m_CleanPlate, &m_ChromaMatteFull, &m_AlphaFull, &m_AlphaHalf})
        v->clear();
    m_PlateBlur.resize();
}

void GreenScreenKey::key(const Frame& f, int tolerance) {
    const std::size_t half = std::size_t(f.chromaWidth) * f.chromaHeight;
    for (auto* v : {&m_ChromaMatte, &m_LumaHalf, &m_CleanPlate, &m_AlphaHalf}) v->resize(half);
    for (auto* v : {&m_ChromaMatteFull, &m_AlphaFull}) v->resize(std::size_t(f.width) * f.height);
    // The backdrop's colour drifts with the light: measure it per frame, and
    // keep the last good measurement while the figure fills the picture.
    ChromaKey key = m_LastKey;
    if (estimateGreenKey(f.u, f.v, f.chromaWidth, f.chromaHeight, f.chromaWidth, &key)) m_LastKey = key;
    // Backdrop within n/4 of the key, figure beyond 3n/4. The chroma matte
    // starts lower, at n/6: what lies between n/6 and n/4 is not plain
    // backdrop, and only there may the luma key add figure.
    const float inner = float(tolerance) * 0.25f, outer = float(tolerance) * 0.75f, gate = inner * 0.67f;
    const KeyRange range = {gate, outer};
    const int chromaFloor = int(255.0f * (inner - gate) / (outer - gate) + 0.5f);
    for (int y = 0; y < f.chromaHeight; ++y) {
        const std::size_t row = std::size_t(y) * f.chromaWidth;
        keyAndDespillRow(f.u + row, f.v + row, m_ChromaMatte.data() + row, f.chromaWidth, key, range);
    }
    // Clean plate: the backdrop's luma at chroma size, the figure filled in
    // from the backdrop around it; the matte comes back to frame size.
    scalePlane(f.y, f.width, f.width, f.height, m_LumaHalf.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight,
               kScaleBox);
    m_PlateBlur.blurOutsidePerson(m_LumaHalf.data(), f.chromaWidth, f.chromaHeight, m_ChromaMatte.data(),
                                  kCleanPlate, false, m_CleanPlate.data());
    scalePlane(m_ChromaMatte.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, m_ChromaMatteFull.data(),
               f.width, f.width, f.height, kScaleBilinear);
    for (int y = 0; y < f.height; ++y) {
        const std::size_t row = std::size_t(y) * f.width;
        const uint8_t* clean = m_CleanPlate.data() + std::size_t(y / 2) * f.chromaWidth;
        refineWithLumaRow(f.y + row, clean, m_ChromaMatteFull.data() + row, m_AlphaFull.data() + row, f.width,
                          chromaFloor, kLumaKeyLow, kLumaKeyHigh);
    }
    // The chroma planes blend with the refined matte too.
    scalePlane(m_AlphaFull.data(), f.width, f.width, f.height, m_AlphaHalf.data(), f.chromaWidth, f.chromaWidth,
               f.chromaHeight, kScaleBox);
}

} // namespace awpe
