/*
 * Plans output sizes and padding along one axis, decodes the transposed convolution's custom
 * options, and converts activations and half floats. The functions share no state, and a
 * two-dimensional operator needs one planner call per axis. Those that return false leave their
 * result arguments as they were.
 */
#include "ops.h"

#include <cstring>
#include <limits>

namespace awseg {

namespace {
// Operator geometry beyond this is not a camera model; it also keeps every
// product below in int range.
constexpr int kMaxExtent = 1 << 16;
} // namespace

bool planWindowAxis(int input, int kernel, int stride, int dilation, Padding padding, AxisPlan* plan) {
    if (input < 1 || kernel < 1 || stride < 1 || dilation < 1 || input > kMaxExtent || kernel > kMaxExtent ||
        stride > kMaxExtent || dilation > kMaxExtent)
        return false;
    // Input pixels spanned by the dilated window: kernel 3 with dilation 2 spans 5. Computed in
    // long long because two factors near 65536 overflow an int.
    const long long effective = (long long)(kernel - 1) * dilation + 1;
    if (padding == Padding::Valid) {
        if (effective > input)
            return false;
        *plan = AxisPlan{int((input - effective) / stride + 1), 0, 0};
        return true;
    }
    const int output = (input + stride - 1) / stride;
    // Input 4, kernel 3, stride 2 gives 2 outputs and needs 2 + 3 - 4 = 1 pixel of padding: 0
    // before, 1 after. The value is negative when the stride skips pixels at the end, and then
    // counts as no padding.
    const long long needed = (long long)(output - 1) * stride + effective - input;
    const std::uint32_t total = needed > 0 ? std::uint32_t(needed) : 0;
    *plan = AxisPlan{output, total / 2, total - total / 2};
    return true;
}

bool planTransposeAxis(int input, int kernel, int stride, Padding padding, TransposeAxisPlan* plan) {
    if (input < 1 || kernel < 1 || stride < 1 || input > kMaxExtent || kernel > kMaxExtent || stride > kMaxExtent)
        return false;
    const long long full = (long long)(input - 1) * stride + kernel; // every tap written once
    const long long output = padding == Padding::Same ? (long long)input * stride : full;
    if (output > kMaxExtent)
        return false;
    TransposeAxisPlan p;
    p.output = int(output);
    // Input 4, stride 2, SAME makes 8 outputs. Kernel 3 covers 9, so 1 is cropped, after the
    // picture; kernel 1 covers 7, so the adjustment is 1.
    const long long crop = full - output;
    if (crop >= 0) {
        p.before = std::uint32_t(crop / 2);
        p.after = std::uint32_t(crop - crop / 2);
    } else {
        // Kernel smaller than the stride: the last rows get no tap and
        // stay at the bias.
        p.adjustment = std::uint32_t(-crop);
    }
    *plan = p;
    return true;
}

bool parseTransposeConvOptions(const std::uint8_t* data, std::size_t size, TransposeConvParams* params,
                               std::string* error) {
    if (data == nullptr || size < 12) {
        *error = "custom options of " + std::to_string(size) + " bytes, expected 12 (padding, stride_width, stride_height)";
        return false;
    }
    std::int32_t v[3];
    // Copied because the block may lie at an unaligned address in the file.
    std::memcpy(v, data, sizeof v);
    if (v[0] != 1 && v[0] != 2) {
        *error = "custom options: padding " + std::to_string(v[0]) + " is neither SAME (1) nor VALID (2)";
        return false;
    }
    if (v[1] < 1 || v[2] < 1 || v[1] > kMaxExtent || v[2] > kMaxExtent) {
        *error = "custom options: stride " + std::to_string(v[1]) + "x" + std::to_string(v[2]) + " is out of range";
        return false;
    }
    // The file's 1 and 2 are not the values of Padding, so they are mapped, not cast.
    params->padding = v[0] == 1 ? Padding::Same : Padding::Valid;
    params->strideW = v[1];
    params->strideH = v[2];
    return true;
}

bool activationRange(Activation activation, float* outputMin, float* outputMax) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    switch (activation) {
    case Activation::None: *outputMin = -inf; *outputMax = inf; return true;
    case Activation::Relu: *outputMin = 0.0f; *outputMax = inf; return true;
    case Activation::ReluN1To1: *outputMin = -1.0f; *outputMax = 1.0f; return true;
    case Activation::Relu6: *outputMin = 0.0f; *outputMax = 6.0f; return true;
    default: return false;
    }
}

float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t mantissa = h & 0x3ff;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // 112 is the difference of the exponent biases, 127 - 15. Half 0x3c00 has exponent 15,
        // which becomes 127, so the result is 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise into a float exponent.
        exponent = 113;
        // Shifts until the implied leading bit appears. The smallest half, mantissa 1, takes 10
        // shifts and ends at exponent 103, which is 2^-24.
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace awseg
