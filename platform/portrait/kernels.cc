#include "kernels.h"

#include <algorithm>
#include <cmath>

namespace awpe {

bool estimateGreenKey(const uint8_t* u, const uint8_t* v, int width, int height, int stride,
                      ChromaKey* key) {
    // 32 x 32 bins of 8 chroma steps; green has both U and V below neutral.
    constexpr int kBins = 32, kShift = 3, kNeutralMargin = 8;
    uint32_t count[kBins * kBins] = {};
    uint32_t sumU[kBins * kBins] = {};
    uint32_t sumV[kBins * kBins] = {};
    uint32_t samples = 0;
    for (int y = 0; y < height; y += 2) {
        const uint8_t* ru = u + std::size_t(y) * stride;
        const uint8_t* rv = v + std::size_t(y) * stride;
        for (int x = 0; x < width; x += 2) {
            ++samples;
            const int cu = ru[x], cv = rv[x];
            if (cu >= 128 - kNeutralMargin || cv >= 128 - kNeutralMargin) continue;
            const int bin = (cu >> kShift) * kBins + (cv >> kShift);
            ++count[bin];
            sumU[bin] += uint32_t(cu);
            sumV[bin] += uint32_t(cv);
        }
    }
    int best = -1;
    uint32_t bestCount = 0;
    for (int i = 0; i < kBins * kBins; ++i)
        if (count[i] > bestCount) bestCount = count[i], best = i;
    if (best < 0) return false;
    // Mean over the peak bin and its neighbours, so a backdrop lying across
    // a bin border is measured whole.
    uint64_t n = 0, su = 0, sv = 0;
    const int bu = best / kBins, bv = best % kBins;
    for (int du = -1; du <= 1; ++du)
        for (int dv = -1; dv <= 1; ++dv) {
            const int iu = bu + du, iv = bv + dv;
            if (iu < 0 || iv < 0 || iu >= kBins || iv >= kBins) continue;
            const int bin = iu * kBins + iv;
            n += count[bin];
            su += sumU[bin];
            sv += sumV[bin];
        }
    if (n * 20 < samples) return false;
    key->u = float(su) / float(n);
    key->v = float(sv) / float(n);
    return true;
}

void chromaKeyMatteRow(const uint8_t* u, const uint8_t* v, uint8_t* alpha, int n, ChromaKey key,
                       KeyRange range) {
    const float scale = 255.0f / std::max(range.outer - range.inner, 1.0f);
    for (int i = 0; i < n; ++i) {
        const float du = float(u[i]) - key.u, dv = float(v[i]) - key.v;
        const float d = std::sqrt(du * du + dv * dv);
        const float a = std::min(std::max((d - range.inner) * scale, 0.0f), 255.0f);
        alpha[i] = uint8_t(a + 0.5f);
    }
}

void suppressSpillRow(uint8_t* u, uint8_t* v, int n, ChromaKey key) {
    float ku = key.u - 128.0f, kv = key.v - 128.0f;
    const float len = std::sqrt(ku * ku + kv * kv);
    if (len < 1.0f) return;
    ku /= len;
    kv /= len;
    for (int i = 0; i < n; ++i) {
        const float cu = float(u[i]) - 128.0f, cv = float(v[i]) - 128.0f;
        const float towardsKey = std::max(cu * ku + cv * kv, 0.0f);
        const float ou = cu - towardsKey * ku + 128.0f, ov = cv - towardsKey * kv + 128.0f;
        u[i] = uint8_t(std::min(std::max(ou, 0.0f), 255.0f) + 0.5f);
        v[i] = uint8_t(std::min(std::max(ov, 0.0f), 255.0f) + 0.5f);
    }
}

void premultiplyRow(const uint8_t* src, const uint8_t* weight, uint8_t* dst, int n) {
    for (int i = 0; i < n; ++i) {
        // Exact round(x / 255) for x up to 255 * 255.
        const uint32_t x = uint32_t(src[i]) * weight[i] + 128u;
        dst[i] = uint8_t((x + (x >> 8)) >> 8);
    }
}

void blendRow(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n) {
    for (int i = 0; i < n; ++i) {
        const uint32_t a = alpha[i];
        dst[i] = uint8_t((uint32_t(src0[i]) * a + uint32_t(src1[i]) * (255u - a) + 255u) >> 8);
    }
}

void invertRow(const uint8_t* src, uint8_t* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = uint8_t(255 - src[i]);
}

namespace {

// One horizontal box pass over a row: running sum, border windows shortened.
void boxRow(const float* src, float* dst, int width, int radius) {
    float sum = 0.0f;
    const int firstWindow = std::min(radius, width - 1);
    for (int x = 0; x <= firstWindow; ++x) sum += src[x];
    for (int x = 0; x < width; ++x) {
        const int lo = std::max(x - radius, 0), hi = std::min(x + radius, width - 1);
        dst[x] = sum / float(hi - lo + 1);
        if (x + radius + 1 < width) sum += src[x + radius + 1];
        if (x - radius >= 0) sum -= src[x - radius];
    }
}

} // namespace

void boxMean(const float* src, float* dst, float* tmp, int width, int height, int radius) {
    if (radius <= 0) {
        std::copy(src, src + std::size_t(width) * height, dst);
        return;
    }
    for (int y = 0; y < height; ++y)
        boxRow(src + std::size_t(y) * width, tmp + std::size_t(y) * width, width, radius);
    // Vertical pass on whole rows so the inner loops stay contiguous: the
    // window sum of row y comes from row y-1's mean times its count, plus the
    // row entering and minus the row leaving the window.
    for (int y = 0; y < height; ++y) {
        const int lo = std::max(y - radius, 0), hi = std::min(y + radius, height - 1);
        const float inv = 1.0f / float(hi - lo + 1);
        float* out = dst + std::size_t(y) * width;
        if (y == 0) {
            std::fill(out, out + width, 0.0f);
            for (int r = lo; r <= hi; ++r) {
                const float* in = tmp + std::size_t(r) * width;
                for (int x = 0; x < width; ++x) out[x] += in[x];
            }
        } else {
            const float* prev = out - width;
            const int prevLo = std::max(y - 1 - radius, 0), prevHi = std::min(y - 1 + radius, height - 1);
            const float prevCount = float(prevHi - prevLo + 1);
            const float* add = hi > prevHi ? tmp + std::size_t(hi) * width : nullptr;
            const float* sub = lo > prevLo ? tmp + std::size_t(prevLo) * width : nullptr;
            for (int x = 0; x < width; ++x) out[x] = prev[x] * prevCount;
            if (add)
                for (int x = 0; x < width; ++x) out[x] += add[x];
            if (sub)
                for (int x = 0; x < width; ++x) out[x] -= sub[x];
        }
        for (int x = 0; x < width; ++x) out[x] *= inv;
    }
}

void unpremultiplyRow(const float* premultiplied, const float* weight, const uint8_t* fallback,
                      uint8_t* out, int n, float minWeight) {
    for (int i = 0; i < n; ++i) {
        const float w = weight[i];
        const float value = w > minWeight ? premultiplied[i] / w : float(fallback[i]);
        out[i] = uint8_t(std::min(std::max(value, 0.0f), 255.0f) + 0.5f);
    }
}

void bytesToFloatRow(const uint8_t* src, float* dst, int n, float scale) {
    for (int i = 0; i < n; ++i) dst[i] = float(src[i]) * scale;
}

void smoothTemporalRow(float* state, const float* cur, int n, float noise) {
    if (noise <= 0.0f) {
        std::copy(cur, cur + n, state);
        return;
    }
    const float noise2 = noise * noise;
    for (int i = 0; i < n; ++i) {
        const float d = cur[i] - state[i];
        const float k = d * d / (d * d + noise2);
        state[i] += k * d;
    }
}

} // namespace awpe
