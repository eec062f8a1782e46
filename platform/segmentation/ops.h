// Shape and parameter arithmetic of the supported operators, kept apart from
// the graph glue so each rule can be checked on its own.
#ifndef AW_SEGMENTATION_OPS_H
#define AW_SEGMENTATION_OPS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "model.h"

namespace awseg {

// Output size and implicit zero padding of a convolution or pooling window
// along one axis, in TensorFlow's convention (SAME puts the odd pixel of
// padding after). False when the window does not fit (VALID on a too small
// input).
struct AxisPlan {
    int output = 0;
    std::uint32_t before = 0, after = 0;
};
bool planWindowAxis(int input, int kernel, int stride, int dilation, Padding padding, AxisPlan* plan);

// Output size, padding and extra trailing rows/columns of a transposed
// convolution along one axis. SAME gives input * stride; VALID gives
// (input - 1) * stride + kernel.
struct TransposeAxisPlan {
    int output = 0;
    std::uint32_t before = 0, after = 0;
    std::uint32_t adjustment = 0; // output rows beyond the last kernel tap
};
bool planTransposeAxis(int input, int kernel, int stride, Padding padding, TransposeAxisPlan* plan);

// Parameters of the "Convolution2DTransposeBias" custom operator. Its custom
// options are a raw little-endian struct of three int32: padding (1 SAME,
// 2 VALID; 0 "unknown" is refused), stride_width, stride_height. The served
// models carry 01 00 00 00 02 00 00 00 02 00 00 00: SAME, stride 2x2.
struct TransposeConvParams {
    Padding padding = Padding::Same;
    int strideW = 1, strideH = 1;
};
bool parseTransposeConvOptions(const std::uint8_t* data, std::size_t size, TransposeConvParams* params,
                               std::string* error);

// Clamp range of a fused activation; false for those that are not a clamp.
bool activationRange(Activation activation, float* outputMin, float* outputMax);

// IEEE binary16 to binary32, exact (subnormals, infinities and NaN kept).
float halfToFloat(std::uint16_t h);

} // namespace awseg

#endif // AW_SEGMENTATION_OPS_H
