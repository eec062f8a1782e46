// Pixel kernels of the portrait engine: plain loops the compiler vectorises,
// one row (or one small plane) at a time. The frame functions in engine.cc
// pick and chain them; libyuv does scaling and blending.
#ifndef AW_PORTRAIT_KERNELS_H
#define AW_PORTRAIT_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace awpe {

// Chroma of the backdrop, in 8-bit U/V steps.
struct ChromaKey {
    float u;
    float v;
};

// Studio "chroma key green" RGB(0, 177, 64) in BT.601 limited range, used
// when a frame shows too little green to measure the backdrop.
constexpr ChromaKey kDefaultGreenKey = {104.6f, 58.4f};

// Finds the backdrop's chroma as the most common green-quadrant colour of a
// chroma plane pair (every second row and column is enough). False, key
// untouched, when under a twentieth of the samples are green.
bool estimateGreenKey(const uint8_t* u, const uint8_t* v, int width, int height, int stride,
                      ChromaKey* key);

// Matte thresholds, as chroma distances from the key: at or below inner the
// pixel is backdrop (alpha 0), at or above outer it is figure (alpha 255).
struct KeyRange {
    float inner;
    float outer;
};

// alpha[i] = 255 * clamp((|(u,v) - key| - inner) / (outer - inner)).
void chromaKeyMatteRow(const uint8_t* u, const uint8_t* v, uint8_t* alpha, int n, ChromaKey key,
                       KeyRange range);

// Removes the part of each pixel's chroma that points towards the key (green
// light bounced onto the figure); chroma pointing elsewhere is kept.
void suppressSpillRow(uint8_t* u, uint8_t* v, int n, ChromaKey key);

// dst = round(src * weight / 255): a plane premultiplied by a weight plane.
void premultiplyRow(const uint8_t* src, const uint8_t* weight, uint8_t* dst, int n);

// dst = (src0 * alpha + src1 * (255 - alpha) + 255) >> 8, the rounding of
// libyuv's BlendPlane so either can serve.
void blendRow(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n);

// dst = 255 - src.
void invertRow(const uint8_t* src, uint8_t* dst, int n);

// Box mean over a (2r+1) window per axis, borders averaged over the pixels
// inside the plane. src and dst are width x height floats, tightly packed;
// dst may not alias src; tmp holds width x height floats.
void boxMean(const float* src, float* dst, float* tmp, int width, int height, int radius);

// out = clamp(round(premultiplied / weight)) where weight > minWeight, else
// fallback. Undoes premultiplication after a blur.
void unpremultiplyRow(const float* premultiplied, const float* weight, const uint8_t* fallback,
                      uint8_t* out, int n, float minWeight);

// Bytes to floats scaled by scale.
void bytesToFloatRow(const uint8_t* src, float* dst, int n, float scale);

// Temporal smoothing of a probability map: each value moves towards the new
// one by k = d^2 / (d^2 + noise^2), d the change, so small frame-to-frame
// jitter (d << noise) is damped and real motion (d >> noise) is followed at
// once. noise <= 0 copies cur.
void smoothTemporalRow(float* state, const float* cur, int n, float noise);

} // namespace awpe

#endif // AW_PORTRAIT_KERNELS_H
