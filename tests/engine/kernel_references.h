// Plain references of the effect rows (kernels.h) that the engine computes
// only inside larger kernels: the tests hold those kernels to these rows,
// step by step.
#ifndef AW_TESTS_KERNEL_REFERENCES_H
#define AW_TESTS_KERNEL_REFERENCES_H

#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace awtest {

// round(clamp(v, 0, 255)), as the engine rounds.
inline uint8_t roundToByte(float v) {
    v = v < 0.0f ? 0.0f : v;
    return uint8_t(int((v > 255.0f ? 255.0f : v) + 0.5f));
}

// alpha[i] = 255 * clamp((|(u,v) - key| - inner) / (outer - inner)): the
// matte of keyAndDespillRow.
inline void chromaKeyMatteRow(const uint8_t* u, const uint8_t* v, uint8_t* alpha, int n, awpe::ChromaKey key,
                              awpe::KeyRange range) {
    const float scale = 255.0f / std::max(range.outer - range.inner, 1.0f);
    for (int i = 0; i < n; ++i) {
        const float du = float(u[i]) - key.u, dv = float(v[i]) - key.v;
        alpha[i] = roundToByte((std::sqrt(du * du + dv * dv) - range.inner) * scale);
    }
}

// The spill suppression of keyAndDespillRow in floats: the part of each
// pixel's chroma that points towards the key is removed (nothing for a
// grey key).
inline void suppressSpillRow(uint8_t* u, uint8_t* v, int n, awpe::ChromaKey key) {
    const float du = key.u - 128.0f, dv = key.v - 128.0f;
    const float len = std::sqrt(du * du + dv * dv);
    if (len < 1.0f) return;
    const float ku = du / len, kv = dv / len;
    for (int i = 0; i < n; ++i) {
        const float cu = float(u[i]) - 128.0f, cv = float(v[i]) - 128.0f;
        const float dot = cu * ku + cv * kv;
        const float towardsKey = dot > 0.0f ? dot : 0.0f;
        u[i] = roundToByte(cu - towardsKey * ku + 128.0f);
        v[i] = roundToByte(cv - towardsKey * kv + 128.0f);
    }
}

// The guided filter's inputs from a guide in bytes: I = guide * scale, and
// the products I * p and I * I with the mask p, to be box-averaged.
inline void guideProductsRow(const uint8_t* guide, const float* mask, float* i, float* ip, float* ii, int n,
                             float scale) {
    for (int x = 0; x < n; ++x) {
        const float g = float(guide[x]) * scale;
        i[x] = g;
        ip[x] = mask[x] * g;
        ii[x] = g * g;
    }
}

// The guided filter's linear model from its box means: a = cov / (var +
// eps), cov = corrIP - meanI * meanP, var = corrII - meanI^2, and b = meanP
// - a * meanI.
inline void guidedModelRow(const float* meanI, const float* meanP, const float* corrIP, const float* corrII,
                           float eps, float* a, float* b, int n) {
    for (int x = 0; x < n; ++x) {
        const float var = corrII[x] - meanI[x] * meanI[x];
        const float cov = corrIP[x] - meanI[x] * meanP[x];
        const float ax = cov / (var + eps);
        a[x] = ax;
        b[x] = meanP[x] - ax * meanI[x];
    }
}

// Where a row of the guided filter's model, alpha = a * guide + b in 0..255
// for guides in 0..255, gives exactly 0 (zero[x] = 1) or 255 (full[x] = 1)
// whatever the guide: |a| * 255 is the most the guide can add or take.
inline void sureCellsRow(const float* a, const float* b, uint8_t* zero, uint8_t* full, int n) {
    for (int x = 0; x < n; ++x) {
        const float reach = std::fabs(a[x]) * 255.0f;
        zero[x] = uint8_t(b[x] + reach < 0.5f);
        full[x] = uint8_t(b[x] - reach > 254.5f);
    }
}

} // namespace awtest

#endif // AW_TESTS_KERNEL_REFERENCES_H
