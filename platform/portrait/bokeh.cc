// Background blur: background pixels blurred from background pixels only,
// so the person casts no halo.
#include "bokeh.h"

#include "composite.h"
#include "kernels.h"
#include "pixel_rows.h"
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

// The blurred background's jitter held back over frames, in 8-bit steps.
// The blur leaves a few tenths of a step of the camera's noise (more where
// little background is near: the person's edge); a change of a few steps
// is the picture moving and is followed at once.
constexpr float kBlurNoise = 2.0f;

} // namespace

void BackgroundBlur::blurOutsidePerson(const uint8_t* plane, int width, int height, const uint8_t* alpha, BlurPlan plan,
                               bool reuseWeight, uint8_t* out) {
    const std::size_t n = std::size_t(width) * height;
    m_Premultiplied.resize(n);
    m_Weight.resize(n);
    premultiplyByInverseRow(plane, alpha, m_Premultiplied.data(), m_Weight.data(), int(n));
    // Reduced size by halving (rounding up) log2(factor) times, so the way
    // back up is a chain of exact 2x steps.
    int lw = width, lh = height;
    for (int f = plan.factor; f > 1; f /= 2) lw = (lw + 1) / 2, lh = (lh + 1) / 2;
    const std::size_t ln = std::size_t(lw) * lh;
    for (auto* v : {&m_LowP, &m_LowW, &m_LowScratch}) v->resize(ln);
    m_LowRow.resize(std::size_t(lw));  // the box filter's row
    // Unreduced (small blurs), the planes are used as they are and the
    // result lands in out: no copies of a whole chroma plane.
    const bool reduced = plan.factor > 1;
    const uint8_t* lowPremultiplied = m_Premultiplied.data();
    const uint8_t* lowWeight = m_Weight.data();
    if (reduced) {
        for (auto* v : {&m_LowPremultiplied, &m_LowWeight, &m_LowOut}) v->resize(ln);
        scalePlane(m_Premultiplied.data(), width, width, height, m_LowPremultiplied.data(), lw, lw, lh,
                           kScaleBox);
        lowPremultiplied = m_LowPremultiplied.data();
        lowWeight = m_LowWeight.data();
    }
    bytesToFloatRow(lowPremultiplied, m_LowP.data(), int(ln), 1.0f);
    std::vector<float>* blurred[2] = {&m_LowP, nullptr};
    if (!reuseWeight) {
        if (reduced)
            scalePlane(m_Weight.data(), width, width, height, m_LowWeight.data(), lw, lw, lh,
                               kScaleBox);
        bytesToFloatRow(lowWeight, m_LowW.data(), int(ln), 1.0f / 255.0f);
        blurred[1] = &m_LowW;
    }
    // Two box passes of radius r approach a Gaussian of sigma
    // sqrt(2 r (r + 1) / 3) low pixels.
    for (std::vector<float>* v : blurred) {
        if (!v) continue;
        for (int pass = 0; pass < 2; ++pass) {
            boxMean(v->data(), m_LowScratch.data(), m_LowRow.data(), lw, lh, plan.radius);
            v->swap(m_LowScratch);
        }
    }
    // Where no background pixel is near (deep inside the person) the value
    // is never seen: the person covers it. Any fallback will do.
    uint8_t* lowOut = reduced ? m_LowOut.data() : out;
    unpremultiplyRow(m_LowP.data(), m_LowW.data(), lowPremultiplied, lowOut, int(ln), 1e-3f);
    if (reduced) upscaleByHalvings(lowOut, lw, lh, plan.factor, out, width, height);
}

// Brings a plane reduced by halvings (see blurOutsidePerson) back to
// width x height in exact 2x bilinear steps, through m_UpscaleSteps;
// factor is 2 or more.
void BackgroundBlur::upscaleByHalvings(const uint8_t* low, int lw, int lh, int factor, uint8_t* out, int width, int height) {
    const uint8_t* src = low;
    int sw = lw, sh = lh, step = 0;
    for (int f = factor; f > 1; f /= 2, ++step) {
        // The size one halving up the reduction chain.
        int dw = width, dh = height;
        for (int g = f / 2; g > 1; g /= 2) dw = (dw + 1) / 2, dh = (dh + 1) / 2;
        uint8_t* dst = out;
        if (f > 2) {
            std::vector<uint8_t>& buffer = m_UpscaleSteps[step % 2];
            buffer.resize(std::size_t(dw) * dh);
            dst = buffer.data();
        }
        scalePlane(src, sw, sw, sh, dst, dw, dw, dh, kScaleBilinear);
        src = dst;
        sw = dw;
        sh = dh;
    }
}

void BackgroundBlur::resize() {
    for (auto* v : {&m_Weight, &m_Premultiplied, &m_Blurred, &m_BlurredLuma}) v->clear();
    m_SettledValid = false;
}

void BackgroundBlur::blurFrame(const Frame& f, const uint8_t* lumaHalf, const uint8_t* alphaHalf, int level,
                               bool fastPath, bool settle) {
    // All three planes are blurred at chroma size (the luma from its box
    // reduction), sharing one blurred background weight; the luma comes back
    // to full size before it is blended.
    m_Blurred.resize(std::size_t(f.chromaWidth) * f.chromaHeight);
    m_BlurredLuma.resize(std::size_t(f.width) * f.height);
    const std::size_t n = std::size_t(f.chromaWidth) * f.chromaHeight;
    const BlurPlan plan = bokehPlan(level, f.width, f.height);
    // A new level starts the settling afresh, as does a frame not settled.
    const bool settled = settle && m_SettledValid && m_SettledPlan.factor == plan.factor &&
                         m_SettledPlan.radius == plan.radius && m_Settled[0].size() == n;
    // The blurred plane k, settled in place against the frames before (or
    // taken as the state as it is).
    auto settlePlane = [&](int k) {
        if (!settle) return;
        std::vector<uint8_t>& state = m_Settled[k];
        if (!settled) {
            state.assign(m_Blurred.begin(), m_Blurred.end());
            return;
        }
        settleAndSteepenRow(state.data(), m_Blurred.data(), int(n), kBlurNoise, 1.0f);
    };
    blurOutsidePerson(lumaHalf, f.chromaWidth, f.chromaHeight, alphaHalf, plan, false, m_Blurred.data());
    settlePlane(0);
    scalePlane(m_Blurred.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, m_BlurredLuma.data(), f.width,
               f.width, f.height, kScaleBilinear);
    blendPlaneDoubled(f.y, m_BlurredLuma.data(), alphaHalf, f.width, f.height, fastPath);
    for (uint8_t* plane : {f.u, f.v}) {
        blurOutsidePerson(plane, f.chromaWidth, f.chromaHeight, alphaHalf, plan, true, m_Blurred.data());
        settlePlane(plane == f.u ? 1 : 2);
        blendPlane(plane, m_Blurred.data(), alphaHalf, f.chromaWidth, f.chromaHeight, fastPath);
    }
    m_SettledValid = settle;
    m_SettledPlan = plan;
}

} // namespace awpe
