// Window arithmetic, custom-option parsing and half-float widening, each
// against values worked out by hand.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "ops.h"

namespace awseg {
namespace {

// Table-driven checks of the planning and parsing helpers that return a success flag and write
// their result through a pointer, and of the half-float conversion. Each case struct pairs inputs
// with the expected result, a fixture class passes one row at a time to its TEST_P body through
// GetParam, and the INSTANTIATE_TEST_SUITE_P list supplies the rows. Plain TESTs hold the checks
// that need no table. No state is shared between rows, so a new case is just a new row.
struct WindowCase {
    int input, kernel, stride, dilation;
    Padding padding;
    bool fits;
    AxisPlan want;
};

class PlanWindowAxisTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(PlanWindowAxisTest, GivesTensorFlowSizesAndPadding) {
    const WindowCase& c = GetParam();
    AxisPlan got;
    // ASSERT rather than EXPECT: if the verdict is wrong, got may hold nothing worth comparing.
    // Rows that must be refused leave want empty and stop after this check.
    ASSERT_EQ(planWindowAxis(c.input, c.kernel, c.stride, c.dilation, c.padding, &got), c.fits);
    if (!c.fits)
        return;
    EXPECT_EQ(got.output, c.want.output);
    EXPECT_EQ(got.before, c.want.before);
    EXPECT_EQ(got.after, c.want.after);
}

// Worked SAME row: 255 with stride 2 gives 128 outputs, which span 127 * 2 + 3 = 257 pixels, so 2
// are padded, one on each side. An odd total puts the extra pixel after. Worked VALID row: (10 -
// 5) / 2 + 1 = 3, with no padding.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, PlanWindowAxisTest,
    ::testing::Values(
        // 256 -> 128 with a 3x3 stride 2 SAME conv: one pixel of padding, after.
        WindowCase{256, 3, 2, 1, Padding::Same, true, {128, 0, 1}},
        WindowCase{255, 3, 2, 1, Padding::Same, true, {128, 1, 1}},
        WindowCase{7, 3, 1, 1, Padding::Same, true, {7, 1, 1}},
        WindowCase{9, 3, 1, 2, Padding::Same, true, {9, 2, 2}},      // dilated: effective kernel 5
        WindowCase{10, 5, 2, 1, Padding::Valid, true, {3, 0, 0}},
        WindowCase{4, 5, 1, 1, Padding::Valid, false, {}},          // window larger than the input
        WindowCase{64, 64, 64, 1, Padding::Valid, true, {1, 0, 0}}, // global pool of the square model
        WindowCase{5, 1, 2, 1, Padding::Same, true, {3, 0, 0}},
        WindowCase{0, 3, 1, 1, Padding::Same, false, {}},
        WindowCase{8, 3, 0, 1, Padding::Same, false, {}}));

struct TransposeAxisCase {
    int input, kernel, stride;
    Padding padding;
    TransposeAxisPlan want;
};

class PlanTransposeAxisTest : public ::testing::TestWithParam<TransposeAxisCase> {};

TEST_P(PlanTransposeAxisTest, GivesOutputCropAndAdjustment) {
    const TransposeAxisCase& c = GetParam();
    TransposeAxisPlan got;
    ASSERT_TRUE(planTransposeAxis(c.input, c.kernel, c.stride, c.padding, &got));
    EXPECT_EQ(got.output, c.want.output);
    EXPECT_EQ(got.before, c.want.before);
    EXPECT_EQ(got.after, c.want.after);
    EXPECT_EQ(got.adjustment, c.want.adjustment);
}

// The uncropped output is (input - 1) * stride + kernel. For 5, 3, 2 that is 11, and SAME wants 5
// * 2 = 10, so one pixel is cropped after. For 3, 1, 2 it is 5 against a wanted 6, and the missing
// pixel shows up as adjustment 1.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, PlanTransposeAxisTest,
    ::testing::Values(TransposeAxisCase{72, 2, 2, Padding::Same, {144, 0, 0, 0}}, // the models' last layer
                      TransposeAxisCase{5, 3, 2, Padding::Same, {10, 0, 1, 0}},
                      TransposeAxisCase{4, 4, 2, Padding::Same, {8, 1, 1, 0}},
                      TransposeAxisCase{4, 3, 2, Padding::Valid, {9, 0, 0, 0}},
                      TransposeAxisCase{3, 1, 2, Padding::Same, {6, 0, 0, 1}}));

TEST(SegmentationTransposeAxisTest, RefusesOutputsBeyondAnyCamera) {
    TransposeAxisPlan got;
    // 65536 * 65536 would not fit an int.
    EXPECT_FALSE(planTransposeAxis(1 << 16, 2, 1 << 16, Padding::Same, &got));
    // An empty axis is refused as well, though its product fits an int.
    EXPECT_FALSE(planTransposeAxis(0, 2, 2, Padding::Same, &got));
}

struct OptionsCase {
    // Becomes the suffix of the test name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
    TransposeConvParams want;
};

class TransposeOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(TransposeOptionsTest, ParsesOrRefuses) {
    const OptionsCase& c = GetParam();
    TransposeConvParams got;
    std::string error;
    // The empty row passes a null pointer with size 0, which must be refused with a message like
    // the other bad rows.
    ASSERT_EQ(parseTransposeConvOptions(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), &got, &error), c.ok)
        << error;
    if (!c.ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(got.padding, c.want.padding);
    EXPECT_EQ(got.strideW, c.want.strideW);
    EXPECT_EQ(got.strideH, c.want.strideH);
}

// The bytes are three little-endian 32-bit values: padding, strideW, strideH. So valid_3x1 reads
// 2, 3, 1. The short row has 11 of the 12 bytes, and four 0xff bytes make a stride of -1.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, TransposeOptionsTest,
    ::testing::Values(
        OptionsCase{"served_models", {1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}, true, {Padding::Same, 2, 2}},
        OptionsCase{"valid_3x1", {2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}, true, {Padding::Valid, 3, 1}},
        OptionsCase{"empty", {}, false, {}},
        OptionsCase{"short", {1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0}, false, {}},
        OptionsCase{"unknown_padding", {0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}, false, {}},
        OptionsCase{"zero_stride", {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, false, {}},
        OptionsCase{"negative_stride", {1, 0, 0, 0, 2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, false, {}}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

struct HalfCase {
    std::uint16_t bits;
    float want;
};

class HalfToFloatTest : public ::testing::TestWithParam<HalfCase> {};

TEST_P(HalfToFloatTest, WidensExactly) {
    const HalfCase& c = GetParam();
    const float got = halfToFloat(c.bits);
    // NaN never equals itself, so it needs its own check. Other values are compared without
    // tolerance, since a float holds every half exactly.
    if (std::isnan(c.want))
        EXPECT_TRUE(std::isnan(got));
    else
        EXPECT_EQ(got, c.want) << std::hex << c.bits;
}

// Worked row: 0x3555 has exponent field 13 and fraction 341, giving (1 + 341 / 1024) / 4 =
// 0.333251953125.
INSTANTIATE_TEST_SUITE_P(Segmentation, HalfToFloatTest,
                         ::testing::Values(HalfCase{0x0000, 0.0f}, HalfCase{0x3c00, 1.0f}, HalfCase{0xc000, -2.0f},
                                           HalfCase{0x3555, 0.333251953125f}, HalfCase{0x7bff, 65504.0f},
                                           HalfCase{0x0400, 6.103515625e-05f},      // smallest normal
                                           HalfCase{0x0001, 5.9604644775390625e-08f}, // smallest subnormal
                                           HalfCase{0x03ff, 6.097555160522461e-05f},  // largest subnormal
                                           HalfCase{0x7c00, INFINITY}, HalfCase{0xfc00, -INFINITY},
                                           HalfCase{0x7e00, NAN}));

TEST(SegmentationActivationTest, ClampsAndRefusals) {
    // Left unset, so they may be read only after an ASSERT_TRUE on the call that fills them.
    float lo, hi;
    ASSERT_TRUE(activationRange(Activation::Relu6, &lo, &hi));
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 6.0f);
    ASSERT_TRUE(activationRange(Activation::ReluN1To1, &lo, &hi));
    EXPECT_EQ(lo, -1.0f);
    EXPECT_EQ(hi, 1.0f);
    // Neither of these is a clamp, so no lo and hi pair could express it.
    EXPECT_FALSE(activationRange(Activation::Tanh, &lo, &hi));
    EXPECT_FALSE(activationRange(Activation::SignBit, &lo, &hi));
}

} // namespace
} // namespace awseg
