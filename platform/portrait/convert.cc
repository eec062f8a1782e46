// Colour conversion for the model's input: I420 to packed RGB.
#include "scale.h"

#include <cstddef>

namespace awpe {
namespace {

inline uint8_t clampToByte(int v) {
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// BT.601 limited range, coefficients in 1/256: Y' = 1.164 (Y - 16),
// R = Y' + 1.596 V', G = Y' - 0.391 U' - 0.813 V', B = Y' + 2.018 U'.
inline void yuvToRgb(int y, int r, int g, int b, uint8_t* rgb) {
    const int c = 298 * (y - 16) + 128;
    rgb[0] = clampToByte((c + r) >> 8);
    rgb[1] = clampToByte((c + g) >> 8);
    rgb[2] = clampToByte((c + b) >> 8);
}

// Two pixels share each chroma sample: its terms are computed once.
void yuvToRgbRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgb, int width) {
    for (int x = 0; x < width; x += 2) {
        const int d = u[x / 2] - 128, e = v[x / 2] - 128;
        const int r = 409 * e, g = -100 * d - 208 * e, b = 516 * d;
        yuvToRgb(y[x], r, g, b, rgb + 3 * x);
        if (x + 1 < width) yuvToRgb(y[x + 1], r, g, b, rgb + 3 * x + 3);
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
