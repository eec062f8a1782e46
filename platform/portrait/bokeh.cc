// Background blur: background pixels blurred from background pixels only,
// so the person casts no halo.
#include "engine_state.h"

#include "scale.h"

#include <algorithm>
#include <cmath>

namespace awpe {
namespace {

// Bokeh strength: a Gaussian of sigma 3.5 * level frame pixels at 720 rows,
// growing with the frame so a level looks alike at every size. Planned at
// chroma size: the largest power-of-two reduction that leaves a blur of at
// least 2.83 reduced pixels (powers of two scale back up in fast 2x steps),
// and the box radius that comes closest to the sigma.
BlurPlan bokehPlan(int level, int width, int height) {
    const double scale = std::max(1.0, std::min(width, height) / 720.0);
    const double sigmaHalf = 3.5 * level * scale / 2.0;
    int factor = 1;
    while (factor * 2 * 2.83 <= sigmaHalf && factor < 64) factor *= 2;
    const double sigmaLow = sigmaHalf / factor;
    // Two passes of radius r: sigma^2 = 2 r (r + 1) / 3.
    const int radius = int(std::lround(std::sqrt(1.5 * sigmaLow * sigmaLow + 0.25) - 0.5));
    return {factor, std::min(std::max(radius, 1), 8)};
}

} // namespace

// Blurs the background of one plane from background pixels only: the plane
// is premultiplied by the background weight (1 - alpha), both are reduced by
// plan.factor, blurred, divided again and brought back to size in out. With
// reuseWeight the blurred weight of the previous call (same alpha and plan)
// is used again.
void Engine::blurOutsidePerson(const uint8_t* plane, int width, int height, const uint8_t* alpha, BlurPlan plan,
                               bool reuseWeight, uint8_t* out) {
    FrameWork& w = m_Work;
    const std::size_t n = std::size_t(width) * height;
    w.premultiplied.resize(n);
    w.weight.resize(n);
    premultiplyByInverseRow(plane, alpha, w.premultiplied.data(), w.weight.data(), int(n));
    // Reduced size by halving (rounding up) log2(factor) times, so the way
    // back up is a chain of exact 2x steps.
    int lw = width, lh = height;
    for (int f = plan.factor; f > 1; f /= 2) lw = (lw + 1) / 2, lh = (lh + 1) / 2;
    const std::size_t ln = std::size_t(lw) * lh;
    for (auto* v : {&w.lowP, &w.lowW, &w.lowScratch}) v->resize(ln);
    w.lowTmp.resize(std::size_t(lw));  // the box filter's row
    // Unreduced (small blurs), the planes are used as they are and the
    // result lands in out: no copies of a whole chroma plane.
    const bool reduced = plan.factor > 1;
    const uint8_t* lowPremultiplied = w.premultiplied.data();
    const uint8_t* lowWeight = w.weight.data();
    if (reduced) {
        for (auto* v : {&w.lowPremultiplied, &w.lowWeight, &w.lowOut}) v->resize(ln);
        scalePlane(w.premultiplied.data(), width, width, height, w.lowPremultiplied.data(), lw, lw, lh,
                           kScaleBox);
        lowPremultiplied = w.lowPremultiplied.data();
        lowWeight = w.lowWeight.data();
    }
    bytesToFloatRow(lowPremultiplied, w.lowP.data(), int(ln), 1.0f);
    std::vector<float>* blurred[2] = {&w.lowP, nullptr};
    if (!reuseWeight) {
        if (reduced)
            scalePlane(w.weight.data(), width, width, height, w.lowWeight.data(), lw, lw, lh,
                               kScaleBox);
        bytesToFloatRow(lowWeight, w.lowW.data(), int(ln), 1.0f / 255.0f);
        blurred[1] = &w.lowW;
    }
    // Two box passes of radius r approach a Gaussian of sigma
    // sqrt(2 r (r + 1) / 3) low pixels.
    for (std::vector<float>* v : blurred) {
        if (!v) continue;
        for (int pass = 0; pass < 2; ++pass) {
            boxMean(v->data(), w.lowScratch.data(), w.lowTmp.data(), lw, lh, plan.radius);
            v->swap(w.lowScratch);
        }
    }
    // Where no background pixel is near (deep inside the person) the value
    // is never seen: the person covers it. Any fallback will do.
    uint8_t* lowOut = reduced ? w.lowOut.data() : out;
    unpremultiplyRow(w.lowP.data(), w.lowW.data(), lowPremultiplied, lowOut, int(ln), 1e-3f);
    if (reduced) upscaleByHalvings(lowOut, lw, lh, plan.factor, out, width, height);
}

// Brings a plane reduced by halvings (see blurOutsidePerson) back to
// width x height in exact 2x bilinear steps, through m_Work.upscaleSteps;
// factor is 2 or more.
void Engine::upscaleByHalvings(const uint8_t* low, int lw, int lh, int factor, uint8_t* out, int width, int height) {
    const uint8_t* src = low;
    int sw = lw, sh = lh, step = 0;
    for (int f = factor; f > 1; f /= 2, ++step) {
        // The size one halving up the reduction chain.
        int dw = width, dh = height;
        for (int g = f / 2; g > 1; g /= 2) dw = (dw + 1) / 2, dh = (dh + 1) / 2;
        uint8_t* dst = out;
        if (f > 2) {
            std::vector<uint8_t>& buffer = m_Work.upscaleSteps[step % 2];
            buffer.resize(std::size_t(dw) * dh);
            dst = buffer.data();
        }
        scalePlane(src, sw, sw, sh, dst, dw, dw, dh, kScaleBilinear);
        src = dst;
        sw = dw;
        sh = dh;
    }
}

int Engine::bokeh(uint8_t* data, int width, int height, int level) {
    if (int r = checkFrame(data, width, height)) return r;
    if (level < 0 || level > 8) return kErrBadArgument;
    if (level == 0) return kOk;
    const Params p = params();
    const std::unique_lock<FrameLock> lock = lockFrame(width, height);
    if (!m_Masker) return kErrNotInitialised;
    const Frame f = frameOf(data, width, height);
    bool done = false;
    if (int r = matteFrame(f, p, &done)) return r;
    if (done) return kOk;
    // All three planes are blurred at chroma size (the luma from its box
    // reduction), sharing one blurred background weight; the luma comes back
    // to full size before it is blended.
    FrameWork& w = m_Work;
    w.blurred.resize(std::size_t(f.chromaWidth) * f.chromaHeight);
    w.planeFull.resize(std::size_t(f.width) * f.height);
    const BlurPlan plan = bokehPlan(level, width, height);
    const uint8_t* alpha = m_Matte.alpha();
    blurOutsidePerson(m_Matte.guide(), f.chromaWidth, f.chromaHeight, alpha, plan, false, w.blurred.data());
    scalePlane(w.blurred.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.planeFull.data(), f.width,
                       f.width, f.height, kScaleBilinear);
    blendPlaneDoubled(f.y, w.planeFull.data(), alpha, f.width, f.height, p.fastPath);
    for (uint8_t* plane : {f.u, f.v}) {
        blurOutsidePerson(plane, f.chromaWidth, f.chromaHeight, alpha, plan, true, w.blurred.data());
        blendPlane(plane, w.blurred.data(), alpha, f.chromaWidth, f.chromaHeight, p.fastPath);
    }
    return kOk;
}

} // namespace awpe
