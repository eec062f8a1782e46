// Colour conversion for the model's input: I420 to packed RGB, a row at a
// time by the row kernel (kernels.h).
#include "scale.h"

#include "kernels.h"

#include <cstddef>

namespace awpe {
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
