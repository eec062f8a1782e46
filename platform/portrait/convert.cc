// Colour conversion for the model's input: I420 to packed RGB.
#include "scale.h"

#include "kernels.h"

#include <cstddef>

namespace awpe {
namespace {

// BT.601 limited range, coefficients in 1/256: Y' = 1.164 (Y - 16),
// R = Y' + 1.596 V', G = Y' - 0.391 U' - 0.813 V', B = Y' + 2.018 U'.
// In strips of pixels: the chroma terms per pixel pair first, then each
// channel as a plain loop the vectoriser takes, then the bytes interleaved.
constexpr int kStrip = 256;

AW_SIMD_CLONES void yuvToRgbRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgb, int width) {
    int32_t r[kStrip], g[kStrip], b[kStrip];
    uint8_t out[3][kStrip];
    for (int x0 = 0; x0 < width; x0 += kStrip) {
        const int n = width - x0 < kStrip ? width - x0 : kStrip;
        for (int i = 0; i < n; ++i) {
            const int d = u[(x0 + i) / 2] - 128, e = v[(x0 + i) / 2] - 128;
            r[i] = 409 * e;
            g[i] = -100 * d - 208 * e;
            b[i] = 516 * d;
        }
        const int32_t* terms[3] = {r, g, b};
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < n; ++i) {
                const int value = (298 * (y[x0 + i] - 16) + 128 + terms[c][i]) >> 8;
                out[c][i] = uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
            }
        uint8_t* dst = rgb + 3 * x0;
        for (int i = 0; i < n; ++i) {
            dst[3 * i] = out[0][i];
            dst[3 * i + 1] = out[1][i];
            dst[3 * i + 2] = out[2][i];
        }
    }
}

} // namespace

int i420ToRgb24(const uint8_t* srcY, int strideY, const uint8_t* srcU, int strideU, const uint8_t* srcV,
                int strideV, uint8_t* rgb, int rgbStride, int width, int height) {
    if (!srcY || !srcU || !srcV || !rgb || width < 1 || height < 1 || strideY < width ||
        strideU < (width + 1) / 2 || strideV < (width + 1) / 2 || int64_t(rgbStride) < int64_t(width) * 3)
        return -1;
    for (int row = 0; row < height; ++row)
        yuvToRgbRow(srcY + std::ptrdiff_t(row) * strideY, srcU + std::ptrdiff_t(row / 2) * strideU,
                    srcV + std::ptrdiff_t(row / 2) * strideV, rgb + std::ptrdiff_t(row) * rgbStride, width);
    return 0;
}

} // namespace awpe
