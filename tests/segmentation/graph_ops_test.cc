// Each supported operator, built into a one-operator graph, against the
// plain loops of reference_ops.h at odd sizes, strides and paddings, on
// every kernel path this CPU runs (the SSE2 baseline, and AVX2/FMA where
// present). Tolerance: 1e-4 absolute plus 1e-4 relative; the kernels sum in
// a different order and with FMA, so bit equality is not expected.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "graph.h"
#include "kernel_path.h"
#include "ops.h"
#include "reference_ops.h"
#include "test_support.h"

namespace awseg::test {
namespace {

// The length comes from `want` alone, so `got` must point to at least that many floats. At most
// five elements are reported one by one and a single count closes the list, so a kernel that is
// wrong everywhere does not bury the log under thousands of messages.
void expectNear(const std::vector<float>& want, const float* got, const char* what) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // The relative part grows with the expected value: for 0 the allowance is 1e-4, for 9 it
        // is 1e-4 + 9e-4 = 1e-3.
        const float tolerance = 1e-4f + 1e-4f * std::fabs(want[i]);
        // Written as "not within tolerance" rather than "above tolerance" so that a NaN fails:
        // comparisons with NaN are false. The increment sits behind `&&`, so it runs for failing
        // elements alone, and it goes on counting after the fifth, when messages stop.
        if (!(std::fabs(got[i] - want[i]) <= tolerance) && bad++ < 5)
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", expected " << want[i];
    }
    EXPECT_EQ(bad, 0u) << what << ": elements out of tolerance";
}

// Builds the graph, fills its inputs in order and runs it once.
std::unique_ptr<Graph> runGraph(const TinyModel& model, const std::vector<std::vector<float>>& inputs,
                                const Graph::Options& options = {}) {
    // A failed build is reported here and then handed on as null. The function returns a value, so
    // the fatal ASSERT macros cannot be used inside it; callers assert on the pointer before they
    // touch the graph.
    std::string error;
    std::unique_ptr<Graph> g = Graph::build(model.desc(), options, &error);
    EXPECT_TRUE(g) << error;
    // EXPECT_TRUE does not leave the function, so without this return the copies below would
    // dereference a null graph.
    if (!g)
        return nullptr;
    // Inputs are matched by position with the list given to the model's io call. Each vector is
    // copied whole with no size check, so it must hold exactly as many floats as the tensor it
    // fills.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        std::copy(inputs[i].begin(), inputs[i].end(), g->input(i));
    // A failed run is recorded but the graph is still returned, so the caller's comparisons go
    // ahead and may add failures of their own.
    EXPECT_TRUE(g->run(&error)) << error;
    return g;
}

// The graph built and run once on each kernel path, then handed to
// `check`.
template <class Check>
void onEveryPath(const TinyModel& m, const std::vector<std::vector<float>>& inputs, Check check) {
    // A fresh graph is built for each path, so packed weights and buffers are not shared between
    // paths. The two assertions return from this function: if one path cannot be built, the paths
    // after it are not tried. `check` may use expectations freely, and the trace adds the path's
    // name to their messages.
    for (KernelPath path : availableKernelPaths()) {
        SCOPED_TRACE(kernelPathName(path));
        Graph::Options options;
        options.kernels = path;
        auto g = runGraph(m, inputs, options);
        ASSERT_TRUE(g);
        // Without this, a graph that fell back to another path would pass the comparison and the
        // requested kernels would go untested.
        ASSERT_EQ(g->kernelPath(), path);
        check(*g);
    }
}

// One-input graph run on every kernel path, each held to the same expected
// output.
void expectOnEveryPath(const TinyModel& m, const std::vector<float>& input, const std::vector<float>& want,
                       const char* what) {
    // Compares output 0 only. Tests with a second output or a step count to check call onEveryPath
    // with their own lambda.
    onEveryPath(m, {input}, [&](Graph& g) { expectNear(want, g.output(0), what); });
}

// The values come from the caller's generator, so the order of calls on one Random decides what
// each tensor holds. Inserting or moving a draw changes the data of the draws after it, in the
// reference and the graph alike.
Image randomImage(Random& rng, int h, int w, int c, float lo = -1.0f, float hi = 1.0f) {
    Image im(h, w, c);
    im.v = rng.floats(im.v.size(), lo, hi);
    return im;
}

// --- CONV_2D ---------------------------------------------------------------

// The window part of an operator's options, as the case's geometry gives it.
OpOptions windowOptions(const ConvGeometry& g) {
    // The window's own size is not copied, as OpOptions takes it in filterH and filterW, which the
    // pooling tests fill in themselves. A convolution gets its window from the shape of its filter
    // tensor. The activation stays at its default until the caller sets it.
    OpOptions o;
    o.padding = g.same ? Padding::Same : Padding::Valid;
    o.strideH = g.strideH;
    o.strideW = g.strideW;
    o.dilationH = g.dilationH;
    o.dilationW = g.dilationW;
    return o;
}

// One row of the table below. In the braces for `g` come window height and width, the two strides,
// the two dilations and then true for Same padding or false for Valid: {5, 3, 2, 2, 1, 1, false}
// is a window 5 high and 3 wide, stride 2 both ways, undilated, Valid.
struct ConvCase {
    const char* name;
    int h, w, cin, cout;
    ConvGeometry g;
    Activation activation;
    bool halfWeights; // weights stored as float16 behind DEQUANTIZE, as in the served models
};

// Holds no state. It exists so that the one test body below runs once for each ConvCase in the
// table.
class Conv2dTest : public ::testing::TestWithParam<ConvCase> {};

// Builds the operator once as a model and once through the reference loops, from the same input,
// filter and bias. The seed is fixed, so a failing case fails with the same data on the next run.
TEST_P(Conv2dTest, MatchesReference) {
    const ConvCase& p = GetParam();
    Random rng(17);
    const Image in = randomImage(rng, p.h, p.w, p.cin);
    // The filter is laid out [cout][kh][kw][cin]. Casting the first factor makes the whole product
    // a size_t multiplication rather than an int one.
    std::vector<float> filter = rng.floats(std::size_t(p.cout) * p.g.kh * p.g.kw * p.cin);
    const std::vector<float> bias = rng.floats(std::size_t(p.cout));
    TinyModel m;
    const std::int32_t x = m.activation({1, p.h, p.w, p.cin});
    const std::vector<std::int32_t> fshape{p.cout, p.g.kh, p.g.kw, p.cin};
    std::int32_t f;
    // The float16 weights go in as one constant, and a DEQUANTIZE operator produces the tensor `f`
    // that the convolution reads. That operator is added before the convolution, since a tensor
    // read before something has written it is refused (see readBeforeWrite).
    if (p.halfWeights) {
        const std::int32_t stored = m.constantHalf(fshape, filter);
        f = m.activation(fshape);
        m.op(builtin::kDequantize, {stored}, {f});
        for (float& v : filter) // the reference sees the rounded weights
            v = halfToFloat(floatToHalf(v));
    } else {
        f = m.constant(fshape, filter);
    }
    const std::int32_t b = m.constant({p.cout}, bias);
    // The declared shape must equal what the operator works out, or the build is refused as in
    // convOutputMismatch. For k3_same_s2_odd, 9 x 11 at stride 2 with Same padding gives 5 x 6.
    const std::int32_t y = m.activation({1, p.g.outH(p.h), p.g.outW(p.w), p.cout});
    OpOptions o = windowOptions(p.g);
    o.activation = p.activation;
    m.op(builtin::kConv2d, {x, f, b}, {y}, o);
    m.io({x}, {y});
    float lo, hi;
    // A fatal assertion, because `lo` and `hi` hold nothing until activationRange has succeeded
    // and the reference below clamps with them.
    ASSERT_TRUE(activationRange(p.activation, &lo, &hi));
    // The 1 after the output count means ordinary, ungrouped convolution; the depthwise tests pass
    // the channel count there. The lambda turns (output, row, column, input) into a filter index:
    // with kh = kw = cin = 3, output 1, row 2, column 0, input 1 is ((1 x 3 + 2) x 3 + 0) x 3 + 1
    // = 46.
    const Image want = referenceConvolution(
        in, p.g, p.cout, 1,
        [&](int oc, int ky, int kx, int ic) { return filter[((std::size_t(oc) * p.g.kh + ky) * p.g.kw + kx) * p.cin + ic]; },
        bias, lo, hi);
    expectOnEveryPath(m, in.v, want.v, p.name);
}

// GoogleTest builds test names from the last argument, so the names in the table must be unique
// and made of letters, digits and underscores. On the padding of the stride 2 cases: 14 columns
// give 7 outputs and need 6 x 2 + 3 - 14 = 1 column of padding, on one side, while 19 columns give
// 10 outputs and need 9 x 2 + 3 - 19 = 2, one on each side.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, Conv2dTest,
    ::testing::Values(ConvCase{"k3_same_s1", 7, 9, 3, 5, {3, 3, 1, 1, 1, 1, true}, Activation::None, false},
                      ConvCase{"k3_same_s2_odd", 9, 11, 4, 6, {3, 3, 2, 2, 1, 1, true}, Activation::None, false},
                      ConvCase{"k5x3_valid_s2", 10, 8, 3, 4, {5, 3, 2, 2, 1, 1, false}, Activation::None, false},
                      ConvCase{"k1_pointwise", 6, 5, 7, 9, {1, 1, 1, 1, 1, 1, true}, Activation::None, false},
                      // Pixel counts that leave every partial tile (35 = 5 x 6 + 5, 7, 1) and
                      // channel counts of whole, odd and half panels, as in the models.
                      ConvCase{"k1_16_to_16", 7, 5, 16, 16, {1, 1, 1, 1, 1, 1, true}, Activation::None, false},
                      // Four outputs go in groups of four pixels: a short row (single
                      // groups and a last group of 3), rows of full tiles on every path
                      // (145 = 2 x 64 + 4 x 4 + 1), and more input channels than a tile
                      // transposes in one pass (37: one full pass and a ragged one).
                      ConvCase{"k1_16_to_4_relu6", 3, 13, 16, 4, {1, 1, 1, 1, 1, 1, true}, Activation::Relu6, false},
                      ConvCase{"k1_16_to_4_full_tiles", 5, 29, 16, 4, {1, 1, 1, 1, 1, 1, true}, Activation::None, false},
                      ConvCase{"k1_37_to_4_two_passes", 2, 35, 37, 4, {1, 1, 1, 1, 1, 1, true}, Activation::Relu, false},
                      ConvCase{"k1_24_to_88_relu", 7, 1, 24, 88, {1, 1, 1, 1, 1, 1, true}, Activation::Relu, false},
                      ConvCase{"k1_128_to_24", 3, 3, 128, 24, {1, 1, 1, 1, 1, 1, true}, Activation::None, true},
                      ConvCase{"k1_single_pixel", 1, 1, 5, 3, {1, 1, 1, 1, 1, 1, false}, Activation::Relu6, false},
                      ConvCase{"k1_8_to_40_relu6", 4, 4, 8, 40, {1, 1, 1, 1, 1, 1, true}, Activation::Relu6, false},
                      ConvCase{"k1_stride_2", 7, 6, 4, 8, {1, 1, 2, 2, 1, 1, true}, Activation::None, false},
                      ConvCase{"k3_dilated", 9, 9, 2, 3, {3, 3, 1, 1, 2, 2, true}, Activation::None, false},
                      ConvCase{"k3_stride_2x1", 8, 7, 3, 2, {3, 3, 2, 1, 1, 1, true}, Activation::None, false},
                      // Four outputs of windows read in place keep the common panels.
                      ConvCase{"relu", 6, 6, 3, 4, {3, 3, 1, 1, 1, 1, true}, Activation::Relu, false},
                      ConvCase{"relu6", 6, 6, 3, 4, {3, 3, 1, 1, 1, 1, false}, Activation::Relu6, false},
                      ConvCase{"half_weights", 8, 8, 3, 16, {3, 3, 2, 2, 1, 1, true}, Activation::None, true},
                      // The colour input layer at odd sizes: every partial tile, pad on
                      // one side only, windows off both edges, and a ragged last panel.
                      ConvCase{"k3_s2_3_to_16_odd", 13, 19, 3, 16, {3, 3, 2, 2, 1, 1, true}, Activation::None, true},
                      ConvCase{"k3_s2_3_to_20_even", 10, 14, 3, 20, {3, 3, 2, 2, 1, 1, true}, Activation::Relu6,
                               false},
                      ConvCase{"k3_valid_1_to_5", 5, 23, 1, 5, {3, 3, 1, 2, 1, 1, false}, Activation::Relu, false},
                      ConvCase{"k5_same_narrow", 6, 3, 3, 9, {5, 5, 1, 1, 1, 1, true}, Activation::None, false},
                      ConvCase{"k3_s2_5_channels", 9, 7, 5, 16, {3, 3, 2, 2, 1, 1, true}, Activation::None, false},
                      // Many input channels: the window reduction of the general path.
                      ConvCase{"k3_same_16_to_12", 6, 9, 16, 12, {3, 3, 1, 1, 1, 1, true}, Activation::Relu, false},
                      ConvCase{"k2_valid_s2_24_to_8", 7, 8, 24, 8, {2, 2, 2, 2, 1, 1, false}, Activation::None,
                               false}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return std::string(info.param.name); });

// --- DEPTHWISE_CONV_2D -------------------------------------------------------

struct DepthwiseCase {
    // Held as a bare pointer, so the string must outlive the case. The table uses literals; the
    // width sweep passes a local string that lives until its call returns.
    const char* name;
    // `c` counts input channels; the layer produces c x multiplier output channels, so 3 channels
    // with a multiplier of 2 give 6.
    int h, w, c, multiplier;
    ConvGeometry g;
    Activation activation;
};

// A plain function rather than a test body, so that both the table and the width sweep can call
// it. Its fatal assertion returns from this function only, and a sweep then carries on with the
// next width.
void expectDepthwiseMatchesReference(const DepthwiseCase& p) {
    Random rng(23);
    const int cout = p.c * p.multiplier;
    const Image in = randomImage(rng, p.h, p.w, p.c);
    // One weight per window position and output channel: unlike an ordinary convolution there is
    // no factor for the input channels, as an output channel reads a single one of them.
    const std::vector<float> filter = rng.floats(std::size_t(p.g.kh) * p.g.kw * cout);
    const std::vector<float> bias = rng.floats(std::size_t(cout));
    TinyModel m;
    const std::int32_t x = m.activation({1, p.h, p.w, p.c});
    const std::int32_t f = m.constant({1, p.g.kh, p.g.kw, cout}, filter);
    const std::int32_t b = m.constant({cout}, bias);
    const std::int32_t y = m.activation({1, p.g.outH(p.h), p.g.outW(p.w), cout});
    OpOptions o = windowOptions(p.g);
    // The multiplier is given to the operator explicitly, and it has to agree with the filter's
    // last axis, which is `cout`. Later tests that leave it out use a multiplier of one.
    o.depthMultiplier = p.multiplier;
    o.activation = p.activation;
    m.op(builtin::kDepthwiseConv2d, {x, f, b}, {y}, o);
    m.io({x}, {y});
    float lo, hi;
    ASSERT_TRUE(activationRange(p.activation, &lo, &hi));
    // Filter [1][kh][kw][c * multiplier]: output channel oc reads input
    // channel oc / multiplier.
    const Image want = referenceConvolution(
        in, p.g, cout, p.c,
        [&](int oc, int ky, int kx, int) { return filter[(std::size_t(ky) * p.g.kw + kx) * cout + oc]; }, bias, lo,
        hi);
    expectOnEveryPath(m, in.v, want.v, p.name);
}

class DepthwiseConv2dTest : public ::testing::TestWithParam<DepthwiseCase> {};

TEST_P(DepthwiseConv2dTest, MatchesReference) { expectDepthwiseMatchesReference(GetParam()); }

// Every row width up to a few blocks: where the border blocks, the inside
// ones and the remainder beside the right border meet.
TEST(DepthwiseConv2dWidths, MatchesReferenceAtEveryWidth) {
    // Two kernel sizes, two strides and twenty widths make 80 graphs on each kernel path. The
    // picture is three rows high, so a window of five rows crosses the top or bottom edge at each
    // output row, and widths below the kernel size leave no column where the window fits whole.
    for (int k : {3, 5})
        for (int stride : {1, 2})
            for (int w = 1; w <= 20; ++w) {
                const std::string name = "k" + std::to_string(k) + "_s" + std::to_string(stride) + "_w" +
                                         std::to_string(w);
                // The sweep is a single test, so this trace is what tells from a failure message
                // which kernel, stride and width it came from.
                SCOPED_TRACE(name);
                expectDepthwiseMatchesReference(
                    {name.c_str(), 3, w, 12, 1, {k, k, stride, stride, 1, 1, true}, Activation::None});
            }
}

// In k3_same_narrow_16 and k5_same_narrow_20 the picture is narrower than the window (2 columns
// under 3, and 4 under 5), so there is no inside column and the border handling alone produces the
// output. Names follow the same rules as in the table above.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, DepthwiseConv2dTest,
    ::testing::Values(DepthwiseCase{"k3_same_s1", 7, 9, 5, 1, {3, 3, 1, 1, 1, 1, true}, Activation::None},
                      DepthwiseCase{"k5_same_s2_mult2", 9, 10, 3, 2, {5, 5, 2, 2, 1, 1, true}, Activation::None},
                      DepthwiseCase{"k3_valid_s2_relu", 8, 7, 4, 1, {3, 3, 2, 2, 1, 1, false}, Activation::Relu},
                      DepthwiseCase{"k5_same_wide", 4, 5, 72, 1, {5, 5, 1, 1, 1, 1, true}, Activation::None},
                      // Rows of 4-pixel groups, a remainder and both borders, as the
                      // models' 16-channel layers at odd sizes.
                      DepthwiseCase{"k3_same_16_odd", 9, 13, 16, 1, {3, 3, 1, 1, 1, 1, true}, Activation::None},
                      DepthwiseCase{"k3_same_s2_24_relu6", 11, 15, 24, 1, {3, 3, 2, 2, 1, 1, true},
                                    Activation::Relu6},
                      DepthwiseCase{"k5_valid_8", 7, 12, 8, 1, {5, 5, 1, 1, 1, 1, false}, Activation::Relu},
                      DepthwiseCase{"k5_same_s2_96", 5, 6, 96, 1, {5, 5, 2, 2, 1, 1, true}, Activation::None},
                      DepthwiseCase{"k3_dilated_16", 8, 11, 16, 1, {3, 3, 1, 1, 2, 2, true}, Activation::None},
                      DepthwiseCase{"k3_same_narrow_16", 3, 2, 16, 1, {3, 3, 1, 1, 1, 1, true}, Activation::None},
                      DepthwiseCase{"k3_stride_2x1_16", 6, 9, 16, 1, {3, 3, 2, 1, 1, 1, true}, Activation::None},
                      // Whole vectors and a ragged one, as no served model has.
                      DepthwiseCase{"k3_same_19", 5, 9, 19, 1, {3, 3, 1, 1, 1, 1, true}, Activation::Relu6},
                      DepthwiseCase{"k7_same_s2_12", 9, 11, 12, 1, {7, 7, 2, 2, 1, 1, true}, Activation::None},
                      // Border blocks over whole vectors and a ragged one.
                      DepthwiseCase{"k5_same_narrow_20", 6, 4, 20, 1, {5, 5, 1, 1, 1, 1, true}, Activation::None},
                      DepthwiseCase{"k5_same_s2_20", 6, 29, 20, 1, {5, 5, 2, 2, 1, 1, true}, Activation::Relu}),
    [](const ::testing::TestParamInfo<DepthwiseCase>& info) { return std::string(info.param.name); });

// --- Convolution2DTransposeBias ---------------------------------------------

struct TransposeCase {
    const char* name;
    // `h` and `w` are the size of the input; the output's size comes from the reference. The
    // kernel is square and the stride is the same both ways.
    int h, w, cin, cout, k, stride;
    bool same;
};

// Packs the custom operator's options as three 32-bit integers, 12 bytes, in the machine's byte
// order, with the width's stride before the height's. On a little-endian machine (1, 2, 2) becomes
// 1 0 0 0, 2 0 0 0, 2 0 0 0. A blob of 8 bytes is refused, which shortTransposeOptions checks.
std::vector<std::uint8_t> transposeOptions(int padding, int strideW, int strideH) {
    const std::int32_t v[3] = {padding, strideW, strideH};
    // Viewing the integers as bytes is allowed by the aliasing rules, and the vector copies them
    // before the local array goes away.
    const auto* b = reinterpret_cast<const std::uint8_t*>(v);
    return std::vector<std::uint8_t>(b, b + sizeof v);
}

class TransposeConvTest : public ::testing::TestWithParam<TransposeCase> {};

TEST_P(TransposeConvTest, MatchesReference) {
    const TransposeCase& p = GetParam();
    Random rng(29);
    const Image in = randomImage(rng, p.h, p.w, p.cin);
    const std::vector<float> filter = rng.floats(std::size_t(p.cout) * p.k * p.k * p.cin);
    const std::vector<float> bias = rng.floats(std::size_t(p.cout));
    // The reference runs before the model is put together because the size of its result is what
    // the output tensor is declared with.
    const Image want =
        referenceTransposeConvolution(in, filter, p.cout, p.k, p.k, p.stride, p.same, bias);
    TinyModel m;
    const std::int32_t x = m.activation({1, p.h, p.w, p.cin});
    const std::int32_t f = m.constant({p.cout, p.k, p.k, p.cin}, filter);
    const std::int32_t b = m.constant({p.cout}, bias);
    const std::int32_t y = m.activation({1, want.h, want.w, p.cout});
    // In the options blob the padding is 1 for Same and 2 for Valid.
    m.customOp("Convolution2DTransposeBias", {x, f, b}, {y}, transposeOptions(p.same ? 1 : 2, p.stride, p.stride));
    m.io({x}, {y});
    // A kernel as large as its stride copies its blocks into place, the
    // others sum overlapping blocks and crop.
    expectOnEveryPath(m, in.v, want.v, p.name);
}

// Each input pixel adds a k x k block to the output, placed `stride` apart. With k equal to the
// stride the blocks tile it; k = 3 at stride 2 overlaps its neighbour by one row or column; k = 1
// at stride 2 leaves positions that no block reaches, where the result is the bias alone.
INSTANTIATE_TEST_SUITE_P(Segmentation, TransposeConvTest,
                         ::testing::Values(TransposeCase{"k2_s2_same_like_model", 6, 7, 16, 1, 2, 2, true},
                                           TransposeCase{"k2_s2_same_wide_rows", 2, 37, 5, 1, 2, 2, true},
                                           TransposeCase{"k2_s2_same_full_tiles", 2, 130, 16, 1, 2, 2, true},
                                           TransposeCase{"k2_s2_same_three_outputs", 5, 3, 7, 3, 2, 2, true},
                                           TransposeCase{"k2_s2_valid", 3, 4, 5, 2, 2, 2, false},
                                           TransposeCase{"k3_s3_same_blocks", 2, 3, 4, 2, 3, 3, true},
                                           TransposeCase{"k3_s2_same_cropped", 5, 5, 3, 2, 3, 2, true},
                                           TransposeCase{"k4_s2_same", 4, 6, 2, 3, 4, 2, true},
                                           TransposeCase{"k3_s2_valid", 4, 3, 2, 3, 3, 2, false},
                                           TransposeCase{"k1_s2_same_kernel_below_stride", 3, 4, 2, 2, 1, 2, true}),
                         [](const ::testing::TestParamInfo<TransposeCase>& info) {
                             return std::string(info.param.name);
                         });

// The models end on a transposed convolution and a LOGISTIC: one step when
// nothing else reads the convolution's output, for blocks that tile the
// output and for overlapping ones alike; two when something does.
TEST(SegmentationGraphTest, LogisticAfterTransposeConvolution) {
    // One generator serves the three cases in turn, so the data of a case depends on those before
    // it: adding a case at the front changes the values of the rest.
    Random rng(31);
    struct Case {
        const char* name;
        int k, stride;
        // Makes the convolution's raw result a graph output as well, which forces it to exist in
        // memory without the logistic function applied.
        bool alsoRead;
    };
    for (const Case& c : {Case{"tiles", 2, 2, false}, Case{"overlaps", 3, 2, false}, Case{"also_read", 2, 2, true}}) {
        SCOPED_TRACE(c.name);
        const Image in = randomImage(rng, 5, 6, 8, -2, 2);
        const std::vector<float> filter = rng.floats(std::size_t(2) * c.k * c.k * 8);
        const std::vector<float> bias = rng.floats(2);
        const Image conv = referenceTransposeConvolution(in, filter, 2, c.k, c.k, c.stride, true, bias);
        std::vector<float> want(conv.v.size());
        // The logistic function is applied to the reference's finished sums. For overlapping
        // blocks this order matters: the sigmoid of a sum is not the sum of the sigmoids.
        for (std::size_t i = 0; i < want.size(); ++i)
            want[i] = referenceSigmoid(conv.v[i]);
        TinyModel m;
        const std::int32_t x = m.activation({1, 5, 6, 8});
        const std::int32_t f = m.constant({2, c.k, c.k, 8}, filter), b = m.constant({2}, bias);
        const std::int32_t y = m.activation({1, conv.h, conv.w, 2}), z = m.activation({1, conv.h, conv.w, 2});
        m.customOp("Convolution2DTransposeBias", {x, f, b}, {y}, transposeOptions(1, c.stride, c.stride));
        m.op(builtin::kLogistic, {y}, {z});
        // The order here fixes the output numbers: the logistic result is output 0 in both
        // variants and the raw convolution, where asked for, is output 1.
        m.io({x}, c.alsoRead ? std::vector<std::int32_t>{z, y} : std::vector<std::int32_t>{z});
        onEveryPath(m, {in.v}, [&](Graph& g) {
            // The numbers would be right whether or not the steps were joined, so the count is
            // what checks the plan: one joined step, or two when the raw result must be kept.
            EXPECT_EQ(g.stepCount(), c.alsoRead ? 2u : 1u);
            expectNear(want, g.output(0), "sigmoid(transpose)");
            if (c.alsoRead)
                expectNear(conv.v, g.output(1), "transpose");
        });
    }
}

// --- AVERAGE_POOL_2D and MEAN -----------------------------------------------

struct PoolCase {
    const char* name;
    int h, w, c;
    // Here the geometry's kh and kw are the pooling window; there is no filter tensor to take them
    // from.
    ConvGeometry g;
};

class AveragePoolTest : public ::testing::TestWithParam<PoolCase> {};

// The output is declared with the size the reference arrives at, and the operator must work out
// the same one or the graph is not built.
TEST_P(AveragePoolTest, MatchesReference) {
    const PoolCase& p = GetParam();
    Random rng(31);
    const Image in = randomImage(rng, p.h, p.w, p.c);
    const Image want = referenceAveragePool(in, p.g);
    TinyModel m;
    const std::int32_t x = m.activation({1, p.h, p.w, p.c});
    const std::int32_t y = m.activation({1, want.h, want.w, p.c});
    OpOptions o = windowOptions(p.g);
    // windowOptions leaves the window size out, so the pooling operator gets it here.
    o.filterH = p.g.kh;
    o.filterW = p.g.kw;
    m.op(builtin::kAveragePool2d, {x}, {y}, o);
    m.io({x}, {y});
    expectOnEveryPath(m, in.v, want.v, p.name);
}

// With Same padding the average divides by the pixels that really lie under the window. In the
// first case 7 x 9 at stride 2 needs one row and one column of padding on each side, so the corner
// window covers 2 x 2 pixels and divides by 4, not 9. The last case has a window as large as the
// picture and gives one pixel.
INSTANTIATE_TEST_SUITE_P(Segmentation, AveragePoolTest,
                         ::testing::Values(PoolCase{"k3_s2_same_padding_excluded", 7, 9, 3, {3, 3, 2, 2, 1, 1, true}},
                                           PoolCase{"k2_s2_valid", 8, 8, 2, {2, 2, 2, 2, 1, 1, false}},
                                           PoolCase{"k3_s1_same", 6, 5, 3, {3, 3, 1, 1, 1, 1, true}},
                                           PoolCase{"whole_picture_global", 5, 7, 4, {5, 7, 5, 7, 1, 1, false}}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

// The parameter says whether the two averaged axes stay in the output's shape with length 1.
class MeanTest : public ::testing::TestWithParam<bool> {};

TEST_P(MeanTest, SpatialMeanMatchesReference) {
    const bool keepDims = GetParam();
    Random rng(37);
    for (int c : {6, 20}) { // a ragged vector only, and whole ones before it
        SCOPED_TRACE(c);
        const Image in = randomImage(rng, 7, 5, c);
        // The mean over height and width equals an average pool whose Valid window is the whole 7
        // x 5 picture, so the pooling reference serves here too, dividing by 35.
        const Image want = referenceAveragePool(in, {7, 5, 1, 1, 1, 1, false});
        TinyModel m;
        const std::int32_t x = m.activation({1, 7, 5, c});
        // Axis -3 of a four-dimensional tensor is -3 + 4 = 1, the height, so the pair {2, -3}
        // names width and height.
        const std::int32_t axes = m.constantInt({2}, {2, -3}); // order and negative form both accepted
        // The declared shape has to follow the flag: {1, 1, 1, c} when the axes are kept and {1,
        // c} when they are dropped. The values are the same in both.
        const std::int32_t y =
            m.activation(keepDims ? std::vector<std::int32_t>{1, 1, 1, c} : std::vector<std::int32_t>{1, c});
        OpOptions o;
        o.keepDims = keepDims;
        m.op(builtin::kMean, {x, axes}, {y}, o);
        m.io({x}, {y});
        expectOnEveryPath(m, in.v, want.v, keepDims ? "keep_dims" : "squeezed");
    }
}

INSTANTIATE_TEST_SUITE_P(Segmentation, MeanTest, ::testing::Bool());

// The models' attention blocks average a skip connection's sum that
// nothing else reads: one step averages the two pictures' sum (for channel
// groups of 4, 2 and 1 vectors and a ragged one), never writing it; a sum
// that is also read keeps its ADD.
TEST(SegmentationGraphTest, AverageOfASumAlone) {
    Random rng(71);
    // The first count is 32 + 16 + 8 + 5 = 61, which cannot be split into whole vectors; 16 can.
    for (int c : {4 * 8 + 2 * 8 + 8 + 5, 16}) {
        for (const bool alsoRead : {false, true}) {
            SCOPED_TRACE(std::to_string(c) + (alsoRead ? " channels, sum also read" : " channels"));
            const Image a = randomImage(rng, 5, 7, c), b = randomImage(rng, 5, 7, c);
            // The reference sum starts as a copy of `a`, so `a` itself stays unchanged and can
            // still be fed to the graph.
            Image sum = a;
            for (std::size_t i = 0; i < sum.v.size(); ++i)
                sum.v[i] += b.v[i];
            const Image want = referenceAveragePool(sum, {5, 7, 1, 1, 1, 1, false});
            TinyModel m;
            const std::int32_t x = m.activation({1, 5, 7, c}), y = m.activation({1, 5, 7, c});
            const std::int32_t s = m.activation({1, 5, 7, c}), z = m.activation({1, 1, 1, c});
            m.op(builtin::kAdd, {x, y}, {s});
            // A Valid window the size of the picture fits at exactly one position, so the strides
            // have no influence and stay at their defaults.
            OpOptions o;
            o.filterH = 5;
            o.filterW = 7;
            o.padding = Padding::Valid;
            m.op(builtin::kAveragePool2d, {s}, {z}, o);
            // Listing the sum as output 1 is what makes it "also read": it then has to be stored,
            // and the average can no longer absorb the ADD.
            m.io({x, y}, alsoRead ? std::vector<std::int32_t>{z, s} : std::vector<std::int32_t>{z});
            onEveryPath(m, {a.v, b.v}, [&](Graph& g) {
                // Two operators end as one step, or stay two when the sum is an output. The values
                // alone could not tell a joined step from separate ones.
                EXPECT_EQ(g.stepCount(), alsoRead ? 2u : 1u);
                expectNear(want.v, g.output(0), "average");
                if (alsoRead)
                    expectNear(sum.v, g.output(1), "sum");
            });
        }
    }
}

// A 1x1 convolution making one of the two pictures takes the average as
// it goes, in runs of its output (several here, the last one short), and
// still writes its output for the other readers.
TEST(SegmentationGraphTest, AverageOfAConvolutionsSum) {
    Random rng(73);
    // 13 x 23 is 299 pixels, enough to be split into several runs.
    constexpr int h = 13, w = 23, cin = 12;
    for (int c : {4 * 8 + 2 * 8 + 8 + 5, 16, 8}) {
        // The convolution's result can be the ADD's left or right operand, and the planner has to
        // recognise both.
        for (const bool convFirst : {true, false}) {
            SCOPED_TRACE(std::to_string(c) + (convFirst ? " channels, convolution first" : " channels"));
            const Image x = randomImage(rng, h, w, cin), y = randomImage(rng, h, w, c);
            const std::vector<float> filter = rng.floats(std::size_t(c) * cin), bias = rng.floats(std::size_t(c));
            // Infinite bounds make the reference's clamp do nothing, which stands for a
            // convolution without an activation.
            constexpr float inf = std::numeric_limits<float>::infinity();
            // With a 1x1 window the row and column are both 0, so the lambda leaves them unnamed
            // and the index shrinks to output x cin + input.
            const Image conved = referenceConvolution(
                x, {1, 1, 1, 1, 1, 1, true}, c, 1, [&](int oc, int, int, int ic) { return filter[std::size_t(oc) * cin + ic]; },
                bias, -inf, inf);
            // The sum is built in a copy because `conved` is needed unchanged: it is the expected
            // value of output 1.
            Image sum = conved;
            for (std::size_t i = 0; i < sum.v.size(); ++i)
                sum.v[i] += y.v[i];
            const Image want = referenceAveragePool(sum, {h, w, 1, 1, 1, 1, false});
            TinyModel m;
            const std::int32_t tx = m.activation({1, h, w, cin}), ty = m.activation({1, h, w, c});
            const std::int32_t a = m.activation({1, h, w, c}), s = m.activation({1, h, w, c});
            const std::int32_t z = m.activation({1, 1, 1, c});
            m.op(builtin::kConv2d, {tx, m.constant({c, 1, 1, cin}, filter), m.constant({c}, bias)}, {a});
            m.op(builtin::kAdd, convFirst ? std::vector<std::int32_t>{a, ty} : std::vector<std::int32_t>{ty, a}, {s});
            OpOptions o;
            o.filterH = h;
            o.filterW = w;
            o.padding = Padding::Valid;
            m.op(builtin::kAveragePool2d, {s}, {z}, o);
            // The convolution's own result is an output here and the ADD's result is not. Listing
            // `s` as well would require the sum to be stored.
            m.io({tx, ty}, {z, a});
            onEveryPath(m, {x.v, y.v}, [&](Graph& g) {
                // Three operators become one step although the convolution's result is an output:
                // the step still writes that result and drops the sum alone. In AverageOfASumAlone
                // the extra output is the sum itself, and there the count is two.
                EXPECT_EQ(g.stepCount(), 1u);
                expectNear(want.v, g.output(0), "average");
                expectNear(conved.v, g.output(1), "convolution");
            });
        }
    }
}

// --- ADD and MUL --------------------------------------------------------------

struct BinaryCase {
    const char* name;
    std::int32_t code;
    // Shapes of the two operands and of the result. The result's shape is written out by hand, so
    // it must be the broadcast of the other two.
    std::vector<std::int32_t> a, b, out;
    // Stores `b` in the model instead of feeding it as a graph input.
    bool bConstant;
    // The expected values in the test know None and Relu; a case with another activation would
    // need its clamp added there.
    Activation activation;
};

// Index of `outIndex` (row-major in `out`) in an operand broadcast to `out`.
std::size_t broadcastIndex(std::size_t outIndex, const std::vector<std::int32_t>& out,
                           const std::vector<std::int32_t>& operand) {
    // Goes from the last axis to the first, peeling one coordinate off the flat index each time
    // and adding it up with the operand's own strides. For out {1, 4, 5, 3}, operand {1, 4, 1, 3}
    // and index 20 the coordinates are channel 2, column 1, row 1: channel gives 2, the column is
    // broadcast and gives 0, the row gives 1 x 3, so the result is 5.
    std::size_t index = 0, stride = 1;
    // The test compares before it decrements, so the unsigned counter visits out.size() - 1 down
    // to 0 and the loop ends without a wrapped value being used as an index.
    for (std::size_t k = out.size(); k-- > 0;) {
        const std::size_t coordinate = outIndex % std::size_t(out[k]);
        outIndex /= std::size_t(out[k]);
        // Shapes are aligned at their last axis. The operand's axis is k + operand.size() -
        // out.size(), and comparing before subtracting avoids going below zero. With out {2, 3, 9}
        // and operand {3, 1}, k = 0 gives j = 2 < 3, an axis the operand lacks; k = 1 gives its
        // axis 0 and k = 2 its axis 1.
        const std::size_t j = k + operand.size();
        if (j < out.size())
            continue;
        const std::size_t dim = std::size_t(operand[j - out.size()]);
        // An axis of length 1 is repeated along the output, so its coordinate counts as 0; the
        // stride is then multiplied by 1 and stays as it is.
        index += (dim == 1 ? 0 : coordinate) * stride;
        stride *= dim;
    }
    return index;
}

// Number of elements of a shape. The product starts at 1, so an empty shape counts as a single
// element.
std::size_t count(const std::vector<std::int32_t>& s) {
    std::size_t n = 1;
    for (std::int32_t d : s)
        n *= std::size_t(d);
    return n;
}

class BinaryOpTest : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryOpTest, BroadcastsLikeNumpy) {
    const BinaryCase& p = GetParam();
    Random rng(41);
    // The range reaches below zero so that sums and products of both signs occur; with positive
    // data alone the Relu cases would pass even if the clamp were missing.
    const std::vector<float> a = rng.floats(count(p.a), -2, 2), b = rng.floats(count(p.b), -2, 2);
    TinyModel m;
    const std::int32_t ta = m.activation(p.a);
    const std::int32_t tb = p.bConstant ? m.constant(p.b, b) : m.activation(p.b);
    const std::int32_t y = m.activation(p.out);
    OpOptions o;
    o.activation = p.activation;
    m.op(p.code, {ta, tb}, {y}, o);
    // A constant operand is not a graph input, so the tensor list here and the list of values
    // passed to onEveryPath below must leave it out together.
    m.io(p.bConstant ? std::vector<std::int32_t>{ta} : std::vector<std::int32_t>{ta, tb}, {y});
    std::vector<float> want(count(p.out));
    // The reference handles every pairing of shapes with one loop over the output, leaving the
    // broadcasting to broadcastIndex, so it has none of the kernels' special cases.
    for (std::size_t i = 0; i < want.size(); ++i) {
        const float x = a[broadcastIndex(i, p.out, p.a)], z = b[broadcastIndex(i, p.out, p.b)];
        const float v = p.code == builtin::kAdd ? x + z : x * z;
        want[i] = p.activation == Activation::Relu ? std::max(0.0f, v) : v;
    }
    onEveryPath(m, p.bConstant ? std::vector<std::vector<float>>{a} : std::vector<std::vector<float>>{a, b},
                [&](Graph& g) { expectNear(want, g.output(0), p.name); });
}

// In mul_cross_broadcast both operands are stretched, one along the columns and one along the
// rows, so neither has the shape of the output. In add_lower_rank output 40 of {2, 3, 9} is plane
// 1, row 1, column 4, and it adds b[1], the constant for row 1.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, BinaryOpTest,
    ::testing::Values(
        BinaryCase{"add_same_shape", builtin::kAdd, {1, 4, 5, 3}, {1, 4, 5, 3}, {1, 4, 5, 3}, false, Activation::None},
        BinaryCase{"mul_channel_gate", builtin::kMul, {1, 4, 5, 3}, {1, 1, 1, 3}, {1, 4, 5, 3}, false, Activation::None},
        BinaryCase{"mul_gate_first", builtin::kMul, {1, 1, 1, 3}, {1, 4, 5, 3}, {1, 4, 5, 3}, false, Activation::None},
        BinaryCase{"add_constant_vector", builtin::kAdd, {1, 3, 2, 5}, {5}, {1, 3, 2, 5}, true, Activation::None},
        BinaryCase{"add_relu", builtin::kAdd, {1, 3, 3, 2}, {1, 3, 3, 2}, {1, 3, 3, 2}, false, Activation::Relu},
        BinaryCase{"mul_gate_like_model", builtin::kMul, {1, 5, 7, 24}, {1, 1, 1, 24}, {1, 5, 7, 24}, false,
                   Activation::None},
        BinaryCase{"mul_cross_broadcast", builtin::kMul, {1, 4, 1, 3}, {1, 1, 5, 3}, {1, 4, 5, 3}, false,
                   Activation::None},
        BinaryCase{"add_along_channels", builtin::kAdd, {1, 3, 4, 1}, {1, 3, 4, 11}, {1, 3, 4, 11}, false,
                   Activation::Relu},
        BinaryCase{"add_lower_rank", builtin::kAdd, {2, 3, 9}, {3, 1}, {2, 3, 9}, true, Activation::None},
        BinaryCase{"mul_scalar", builtin::kMul, {1, 3, 7, 2}, {1}, {1, 3, 7, 2}, true, Activation::None}),
    [](const ::testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

// --- per-channel gate and residual sum -------------------------------------------

struct GatedSumCase {
    const char* name;
    int h, w, c;
    // gateFirst puts the gate on the left of the MUL; sumFirst puts the ungated picture `y` on the
    // left of the ADD. Both operators are commutative, so the expected values do not depend on
    // either.
    bool gateFirst, sumFirst, gateConstant; // operand orders, gate a constant
    Activation activation;                  // of the ADD
};

class GatedSumTest : public ::testing::TestWithParam<GatedSumCase> {};

// MUL(x, gate) then ADD(that, y): one step computes both, at any channel
// count, and the sum matches plain loops.
TEST_P(GatedSumTest, MatchesMulThenAdd) {
    const GatedSumCase& p = GetParam();
    Random rng(43);
    const std::vector<std::int32_t> shape{1, p.h, p.w, p.c}, gateShape{1, 1, 1, p.c};
    const std::vector<float> x = rng.floats(count(shape), -2, 2), gate = rng.floats(std::size_t(p.c), -2, 2),
                             y = rng.floats(count(shape), -2, 2);
    TinyModel m;
    const std::int32_t tx = m.activation(shape), ty = m.activation(shape);
    // The gate has one value per channel, either stored in the model or fed as a third input.
    const std::int32_t tg = p.gateConstant ? m.constant(gateShape, gate) : m.activation(gateShape);
    const std::int32_t gated = m.activation(shape), sum = m.activation(shape);
    m.op(builtin::kMul, p.gateFirst ? std::vector<std::int32_t>{tg, tx} : std::vector<std::int32_t>{tx, tg}, {gated});
    OpOptions o;
    o.activation = p.activation;
    m.op(builtin::kAdd, p.sumFirst ? std::vector<std::int32_t>{ty, gated} : std::vector<std::int32_t>{gated, ty},
         {sum}, o);
    // `inputs` and `values` are extended side by side: runGraph fills inputs by position, so the
    // gate has to be last in both lists.
    std::vector<std::int32_t> inputs{tx, ty};
    std::vector<std::vector<float>> values{x, y};
    if (!p.gateConstant) {
        inputs.push_back(tg);
        values.push_back(gate);
    }
    m.io(inputs, {sum});
    std::vector<float> want(x.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Channels are the innermost axis, so the remainder by the channel count picks the gate
        // value: with 16 channels element 35 is channel 3 of pixel 2.
        const float v = x[i] * gate[i % std::size_t(p.c)] + y[i];
        want[i] = p.activation == Activation::Relu ? std::max(0.0f, v) : v;
    }
    onEveryPath(m, values, [&](Graph& g) {
        // MUL and ADD must end as one step for both operand orders, for constant and fed gates,
        // and with the ADD's activation.
        EXPECT_EQ(g.stepCount(), 1u);
        expectNear(want, g.output(0), p.name);
    });
}

// The channel counts 12 and 3 are there for the remainder after whole vectors; 16 and 24 divide
// evenly by eight.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, GatedSumTest,
    ::testing::Values(GatedSumCase{"c16_odd", 5, 7, 16, false, false, false, Activation::None},
                      GatedSumCase{"gate_first_sum_first", 3, 5, 16, true, true, false, Activation::None},
                      GatedSumCase{"c24_relu_constant_gate", 1, 3, 24, false, true, true, Activation::Relu},
                      GatedSumCase{"c12_ragged", 3, 3, 12, true, false, false, Activation::None},
                      GatedSumCase{"c3_ragged_relu", 2, 5, 3, false, false, true, Activation::Relu}),
    [](const ::testing::TestParamInfo<GatedSumCase>& info) { return std::string(info.param.name); });

// A joined step goes straight from `x` to the sum and does not store the product. When the product
// is a graph output it has to be stored, so the planner must keep the two operators apart; a wrong
// fusion would show in the step count and in output 1.
TEST(SegmentationGraphTest, GateIsNotFusedWhenItsProductIsAlsoRead) {
    Random rng(47);
    const std::vector<std::int32_t> shape{1, 3, 4, 8};
    const std::vector<float> x = rng.floats(count(shape)), gate = rng.floats(8), y = rng.floats(count(shape));
    TinyModel m;
    const std::int32_t tx = m.activation(shape), ty = m.activation(shape), tg = m.constant({1, 1, 1, 8}, gate);
    const std::int32_t gated = m.activation(shape), sum = m.activation(shape);
    m.op(builtin::kMul, {tx, tg}, {gated});
    m.op(builtin::kAdd, {gated, ty}, {sum});
    // The sum is output 0 and the product output 1, which the checks below rely on.
    m.io({tx, ty}, {sum, gated});
    std::vector<float> wantSum(x.size()), wantGated(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        wantGated[i] = x[i] * gate[i % 8];
        wantSum[i] = wantGated[i] + y[i];
    }
    onEveryPath(m, {x, y}, [&](Graph& g) {
        EXPECT_EQ(g.stepCount(), 2u);
        expectNear(wantSum, g.output(0), "sum");
        expectNear(wantGated, g.output(1), "gated");
    });
}

// --- convolution followed by a skip connection ---------------------------------

struct ResidualCase {
    const char* name;
    bool depthwise;    // 3x3 depthwise, else 1x1
    int h, w, c;
    bool relu;         // a RELU between the convolution and the ADD
    bool sumFirst;     // the skip connection is the ADD's first operand
    // A clamp of the ADD's own has to act on the finished sum, so this case expects the ADD to
    // keep its step.
    bool sumActivated; // the ADD clamps its own result (not summed on store)
};

class ResidualSumTest : public ::testing::TestWithParam<ResidualCase> {};

// Builds convolution, optional RELU and ADD, and expects them to run as one step that adds the
// skip connection while storing the convolution's result. The picture keeps its size and channel
// count throughout, as the ADD needs equal shapes; one `shape` therefore serves all the
// activations.
TEST_P(ResidualSumTest, MatchesConvolutionThenAdd) {
    const ResidualCase& p = GetParam();
    Random rng(53);
    const Image in = randomImage(rng, p.h, p.w, p.c);
    const std::vector<float> skip = rng.floats(in.v.size(), -2, 2);
    const int k = p.depthwise ? 3 : 1;
    // A depthwise filter has 3 x 3 x c weights, a pointwise one c x c. For 16 channels that is 144
    // against 256.
    const std::vector<float> filter = rng.floats(std::size_t(k * k) * p.c * (p.depthwise ? 1 : p.c));
    const std::vector<float> bias = rng.floats(std::size_t(p.c));
    const std::vector<std::int32_t> shape{1, p.h, p.w, p.c};
    TinyModel m;
    const std::int32_t x = m.activation(shape), s = m.activation(shape);
    const std::int32_t f = p.depthwise ? m.constant({1, 3, 3, p.c}, filter) : m.constant({p.c, 1, 1, p.c}, filter);
    const std::int32_t b = m.constant({p.c}, bias);
    // Not const: when a RELU follows, `y` is moved on to the RELU's output, so the ADD below reads
    // the right tensor in both variants.
    std::int32_t y = m.activation(shape);
    OpOptions conv;
    conv.padding = Padding::Same;
    m.op(p.depthwise ? builtin::kDepthwiseConv2d : builtin::kConv2d, {x, f, b}, {y}, conv);
    if (p.relu) {
        const std::int32_t r = m.activation(shape);
        m.op(builtin::kRelu, {y}, {r});
        y = r;
    }
    const std::int32_t sum = m.activation(shape);
    OpOptions add;
    add.activation = p.sumActivated ? Activation::Relu6 : Activation::None;
    m.op(builtin::kAdd, p.sumFirst ? std::vector<std::int32_t>{s, y} : std::vector<std::int32_t>{y, s}, {sum}, add);
    m.io({x, s}, {sum});
    constexpr float inf = std::numeric_limits<float>::infinity();
    const ConvGeometry g{k, k, 1, 1, 1, 1, true};
    // The group count switches the reference between depthwise (one group per channel) and
    // ordinary convolution (one group). The lambda follows the matching filter layout, and the
    // RELU appears as a lower bound of 0 with no upper one.
    const Image conved = referenceConvolution(
        in, g, p.c, p.depthwise ? p.c : 1,
        [&](int oc, int ky, int kx, int ic) {
            return p.depthwise ? filter[(std::size_t(ky) * 3 + kx) * p.c + oc] : filter[std::size_t(oc) * p.c + ic];
        },
        bias, p.relu ? 0.0f : -inf, inf);
    std::vector<float> want(in.v.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const float v = conved.v[i] + skip[i];
        // The ADD's Relu6 is applied after the skip value has been added. Clamping first would
        // differ: 5 + 3 must give 6, not 8.
        want[i] = p.sumActivated ? std::min(6.0f, std::max(0.0f, v)) : v;
    }
    onEveryPath(m, {in.v, skip}, [&](Graph& graph) {
        // Up to three operators collapse into one step. With a clamp on the sum the count is two,
        // the convolution and the ADD.
        EXPECT_EQ(graph.stepCount(), p.sumActivated ? 2u : 1u);
        expectNear(want, graph.output(0), p.name);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Segmentation, ResidualSumTest,
    ::testing::Values(ResidualCase{"depthwise_relu", true, 5, 9, 16, true, false, false},
                      ResidualCase{"depthwise_sum_first", true, 7, 6, 24, false, true, false},
                      ResidualCase{"depthwise_12_channels", true, 3, 5, 12, true, false, false},
                      ResidualCase{"pointwise_odd", false, 5, 7, 16, false, false, false},
                      ResidualCase{"pointwise_ragged_panel", false, 3, 3, 20, true, true, false},
                      ResidualCase{"pointwise_4_channels", false, 3, 13, 4, false, false, false},
                      ResidualCase{"pointwise_sum_clamped", false, 4, 5, 8, false, false, true}),
    [](const ::testing::TestParamInfo<ResidualCase>& info) { return std::string(info.param.name); });

// --- pointwise convolution into a depthwise one ---------------------------------

struct ChainCase {
    const char* name;
    int h, w, cin, c;
    ConvGeometry g;     // of the depthwise convolution
    std::int32_t after; // what follows the pointwise one: RELU, HARD_SWISH or nothing (ADD: none)
    // Requires a depthwise convolution of stride 1 with Same padding, because the two summed
    // pictures must have the same size.
    bool skip;          // the depthwise result summed with its input, as the models' decoders do
    bool alsoRead;      // the pointwise result is a graph output too: no fused step
};

// Steps fused into one give `want` as output 0; where an intermediate
// picture is also an output (1, `also`), it keeps a step of its own. Built
// with each convolution a step of its own (as the profile builds it), the
// graph has `apart` steps and the same output.
void expectFused(const TinyModel& m, const std::vector<std::vector<float>>& inputs, const std::vector<float>& want,
                 const char* what, const std::vector<float>* also, const char* alsoWhat, std::size_t apart) {
    // `also` decides both the expected count and whether output 1 is read, so a caller must pass
    // it exactly when the graph has that second output.
    onEveryPath(m, inputs, [&](Graph& g) {
        EXPECT_EQ(g.stepCount(), also ? 2u : 1u);
        expectNear(want, g.output(0), what);
        if (also)
            expectNear(*also, g.output(1), alsoWhat);
    });
    // A loop of its own because onEveryPath builds with fusing left at its default. Running the
    // same model in both forms shows that joining the convolutions changes the schedule and not
    // the result.
    for (KernelPath path : availableKernelPaths()) {
        SCOPED_TRACE(kernelPathName(path));
        Graph::Options options;
        options.kernels = path;
        // Turns off the joining of convolutions with each other, but activations and sums still
        // merge into them: relu_k3_skip_odd has four operators (convolution, RELU, depthwise, ADD)
        // and an `apart` count of 2.
        options.fuseConvolutions = false;
        auto g = runGraph(m, inputs, options);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->stepCount(), apart);
        expectNear(want, g->output(0), what);
    }
}

class PointwiseDepthwiseTest : public ::testing::TestWithParam<ChainCase> {};

// One step computes both convolutions over rows of the first's output:
// every border row and column, strides, ragged channel counts.
TEST_P(PointwiseDepthwiseTest, MatchesBothConvolutions) {
    // The model and the reference are built by the same rules in the same order: pointwise
    // convolution, activation, depthwise convolution, optional sum. The pointwise part keeps the
    // picture's size, so the output size follows from the depthwise geometry alone.
    const ChainCase& p = GetParam();
    Random rng(67);
    const Image in = randomImage(rng, p.h, p.w, p.cin, -2, 2);
    const std::vector<float> pw = rng.floats(std::size_t(p.c) * p.cin), pwBias = rng.floats(std::size_t(p.c));
    const std::vector<float> dw = rng.floats(std::size_t(p.g.kh) * p.g.kw * p.c);
    const std::vector<float> dwBias = rng.floats(std::size_t(p.c));
    const int oh = p.g.outH(p.h), ow = p.g.outW(p.w);
    TinyModel m;
    const std::int32_t x = m.activation({1, p.h, p.w, p.cin});
    // `mid` ends up as the tensor that the depthwise convolution reads: the raw convolution
    // result, or the activation's output where there is one. The skip connection and the extra
    // graph output use the same tensor.
    std::int32_t mid = m.activation({1, p.h, p.w, p.c});
    m.op(builtin::kConv2d, {x, m.constant({p.c, 1, 1, p.cin}, pw), m.constant({p.c}, pwBias)}, {mid});
    if (p.after != builtin::kAdd) {
        const std::int32_t a = m.activation({1, p.h, p.w, p.c});
        m.op(p.after, {mid}, {a});
        mid = a;
    }
    std::int32_t y = m.activation({1, oh, ow, p.c});
    m.op(builtin::kDepthwiseConv2d, {mid, m.constant({1, p.g.kh, p.g.kw, p.c}, dw), m.constant({p.c}, dwBias)}, {y},
         windowOptions(p.g));
    if (p.skip) {
        const std::int32_t sum = m.activation({1, oh, ow, p.c});
        // The skip connection is taken after the activation, so the reference below adds `first`
        // once its activation has been applied.
        m.op(builtin::kAdd, {mid, y}, {sum});
        y = sum;
    }
    m.io({x}, p.alsoRead ? std::vector<std::int32_t>{y, mid} : std::vector<std::int32_t>{y});

    constexpr float inf = std::numeric_limits<float>::infinity();
    // A RELU can be expressed as the reference's lower bound. HARD_SWISH is not a clamp, so it is
    // applied to the finished picture in a loop of its own.
    Image first = referenceConvolution(
        in, {1, 1, 1, 1, 1, 1, true}, p.c, 1,
        [&](int oc, int, int, int ic) { return pw[std::size_t(oc) * p.cin + ic]; }, pwBias,
        p.after == builtin::kRelu ? 0.0f : -inf, inf);
    if (p.after == builtin::kHardSwish)
        for (float& v : first.v)
            v = referenceHardSwish(v);
    Image want = referenceConvolution(
        first, p.g, p.c, p.c,
        [&](int oc, int ky, int kx, int) { return dw[(std::size_t(ky) * p.g.kw + kx) * p.c + oc]; }, dwBias, -inf,
        inf);
    if (p.skip)
        for (std::size_t i = 0; i < want.v.size(); ++i)
            want.v[i] += first.v[i];
    // Separately there are two steps whatever the case, one per convolution, as the activation and
    // the sum go along with them.
    expectFused(m, {in.v}, want.v, p.name, p.alsoRead ? &first.v : nullptr, "pointwise output", 2);
}

// Sizes worth knowing when a case fails: plain_k3_valid_12 shrinks 6 x 9 to 4 x 7, k3_s2x1_one_row
// has a single row, where the window hangs over both the top and the bottom edge, and
// wide_rows_k5_s2 turns 23 x 70 into 12 x 35.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, PointwiseDepthwiseTest,
    ::testing::Values(ChainCase{"relu_k3_skip_odd", 7, 13, 16, 16, {3, 3, 1, 1, 1, 1, true}, builtin::kRelu, true,
                                false},
                      ChainCase{"relu_k3_s2", 9, 11, 16, 16, {3, 3, 2, 2, 1, 1, true}, builtin::kRelu, false, false},
                      ChainCase{"hard_swish_k5_s2_ragged", 8, 7, 24, 20, {5, 5, 2, 2, 1, 1, true}, builtin::kHardSwish,
                                false, false},
                      ChainCase{"plain_k3_valid_12", 6, 9, 5, 12, {3, 3, 1, 1, 1, 1, false}, builtin::kAdd, false,
                                false},
                      ChainCase{"k3_dilated_skip", 8, 10, 8, 8, {3, 3, 1, 1, 2, 2, true}, builtin::kAdd, true, false},
                      ChainCase{"k3_s2x1_one_row", 1, 6, 3, 8, {3, 3, 2, 1, 1, 1, true}, builtin::kRelu, false,
                                false},
                      // Rows wider than the ring holds whole: runs of rows that wrap around it.
                      ChainCase{"wide_rows_skip", 20, 130, 8, 16, {3, 3, 1, 1, 1, 1, true}, builtin::kRelu, true,
                                false},
                      ChainCase{"wide_rows_k5_s2", 23, 70, 8, 32, {5, 5, 2, 2, 1, 1, true}, builtin::kHardSwish,
                                false, false},
                      ChainCase{"also_read", 5, 6, 16, 16, {3, 3, 1, 1, 1, 1, true}, builtin::kRelu, false, true}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// --- gated sum read by a pointwise convolution ---------------------------------

struct GatedInputCase {
    const char* name;
    // `cin` is the channel count of the gated sum, `c` that of the pointwise result and of the
    // depthwise one after it.
    int h, w, cin, c;
    bool depthwise; // a 3x3 depthwise convolution reads the pointwise one
    bool alsoRead;  // the gated sum is a graph output too: a step of its own
};

class GatedInputTest : public ::testing::TestWithParam<GatedInputCase> {};

// MUL(x, gate), ADD(that, y), then a 1x1 convolution (and a depthwise one
// after it): the convolution's step makes the gated sum as it reads it.
TEST_P(GatedInputTest, MatchesGatedSumThenConvolutions) {
    // The chain is up to four operators long, and the joined step starts at the MUL: the gated sum
    // is made in short stretches as the convolution consumes it, so it does not get a buffer
    // unless it is a graph output.
    const GatedInputCase& p = GetParam();
    Random rng(71);
    const std::vector<std::int32_t> shape{1, p.h, p.w, p.cin}, outShape{1, p.h, p.w, p.c};
    const Image x = randomImage(rng, p.h, p.w, p.cin, -2, 2);
    const std::vector<float> y = rng.floats(x.v.size(), -2, 2), gate = rng.floats(std::size_t(p.cin), -2, 2);
    const std::vector<float> pw = rng.floats(std::size_t(p.c) * p.cin), pwBias = rng.floats(std::size_t(p.c));
    const std::vector<float> dw = rng.floats(9 * std::size_t(p.c)), dwBias = rng.floats(std::size_t(p.c));
    TinyModel m;
    const std::int32_t tx = m.activation(shape), ty = m.activation(shape), gated = m.activation(shape);
    const std::int32_t sum = m.activation(shape);
    m.op(builtin::kMul, {tx, m.constant({1, 1, 1, p.cin}, gate)}, {gated});
    m.op(builtin::kAdd, {gated, ty}, {sum});
    // Follows the end of the chain, so that the output list below names the right tensor with or
    // without the depthwise convolution.
    std::int32_t out = m.activation(outShape);
    m.op(builtin::kConv2d, {sum, m.constant({p.c, 1, 1, p.cin}, pw), m.constant({p.c}, pwBias)}, {out});
    // A 3x3 window at stride 1 with Same padding keeps the picture's size, which is why `outShape`
    // fits both convolutions.
    const ConvGeometry window{3, 3, 1, 1, 1, 1, true};
    if (p.depthwise) {
        const std::int32_t d = m.activation(outShape);
        m.op(builtin::kDepthwiseConv2d, {out, m.constant({1, 3, 3, p.c}, dw), m.constant({p.c}, dwBias)}, {d},
             windowOptions(window));
        out = d;
    }
    m.io({tx, ty}, p.alsoRead ? std::vector<std::int32_t>{out, sum} : std::vector<std::int32_t>{out});

    constexpr float inf = std::numeric_limits<float>::infinity();
    // The copy supplies the dimensions; its values are all overwritten in the loop.
    Image summed = x;
    for (std::size_t i = 0; i < summed.v.size(); ++i)
        summed.v[i] = x.v[i] * gate[i % std::size_t(p.cin)] + y[i];
    Image want = referenceConvolution(
        summed, {1, 1, 1, 1, 1, 1, true}, p.c, 1,
        [&](int oc, int, int, int ic) { return pw[std::size_t(oc) * p.cin + ic]; }, pwBias, -inf, inf);
    // The pointwise result is both the input and the target of this assignment. That works because
    // the reference returns a new picture, complete before `want` is replaced.
    if (p.depthwise)
        want = referenceConvolution(
            want, window, p.c, p.c, [&](int oc, int ky, int kx, int) { return dw[std::size_t(ky * 3 + kx) * p.c + oc]; },
            dwBias, -inf, inf);
    // Separately, MUL and ADD still form one step, so the count is gated sum, pointwise and, where
    // present, depthwise: 2 or 3. If the sum is also an output, the joined form has two steps, the
    // gated sum and the convolutions.
    expectFused(m, {x.v, y}, want.v, p.name, p.alsoRead ? &summed.v : nullptr, "gated sum", p.depthwise ? 3 : 2);
}

// pointwise_many_runs has 17 x 19 = 323 pixels, so the gated input is made in several portions
// with a short one at the end.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, GatedInputTest,
    // More pixels than are gated at a time; ragged channel counts; rows of
    // a ring that wraps.
    ::testing::Values(GatedInputCase{"pointwise_many_runs", 17, 19, 16, 8, false, false},
                      GatedInputCase{"pointwise_ragged", 5, 7, 12, 20, false, false},
                      GatedInputCase{"pair_wide_rows", 9, 70, 16, 16, true, false},
                      GatedInputCase{"pair_ragged", 6, 9, 20, 12, true, false},
                      GatedInputCase{"sum_also_read", 4, 5, 8, 8, true, true}),
    [](const ::testing::TestParamInfo<GatedInputCase>& info) { return std::string(info.param.name); });

// --- steps tiled by rows ----------------------------------------------------------

struct BandCase {
    const char* name;
    int h, w, c;
    bool gated;    // the pointwise convolution reads MUL(x, gate) + y, as the decoder's last block does
    bool skip;     // the depthwise result summed with its input
    // For the transposed convolution, k equal to the stride gives blocks that tile the output and
    // a larger k gives blocks that overlap, which take different ways through the kernel.
    int cout, k, stride; // of the transposed convolution
    bool alsoRead; // the depthwise result is a graph output too: the transposed convolution a step of its own
};

class BandedTransposeTest : public ::testing::TestWithParam<BandCase> {};

// A pointwise and depthwise pair hands its rows to the transposed
// convolution after it a band at a time, in one step: bands of several
// rows with a short last one, bands of one row, blocks that tile the
// output and blocks that overlap (which start at the bias and take the
// logistic function only once the last band is in).
TEST_P(BandedTransposeTest, MatchesTheStepsApartAndTheReference) {
    // The longest chain tested here: MUL and ADD, pointwise convolution with RELU, depthwise
    // convolution with an optional sum, transposed convolution and LOGISTIC. One step has to carry
    // out the whole of it, and the reference works through the same stages one complete picture at
    // a time.
    const BandCase& p = GetParam();
    Random rng(79);
    const std::vector<std::int32_t> shape{1, p.h, p.w, p.c};
    const Image x = randomImage(rng, p.h, p.w, p.c, -2, 2);
    const std::vector<float> y = rng.floats(x.v.size(), -2, 2), gate = rng.floats(std::size_t(p.c), -2, 2);
    const std::vector<float> pw = rng.floats(std::size_t(p.c) * p.c), pwBias = rng.floats(std::size_t(p.c));
    const std::vector<float> dw = rng.floats(9 * std::size_t(p.c)), dwBias = rng.floats(std::size_t(p.c));
    const std::vector<float> tf = rng.floats(std::size_t(p.cout) * p.k * p.k * p.c), tb = rng.floats(std::size_t(p.cout));
    TinyModel m;
    const std::int32_t tx = m.activation(shape), ty = m.activation(shape);
    // The tensor the pointwise convolution reads, either the plain input or the gated sum. `ty` is
    // a graph input in both variants, so the list of input values stays {x, y} even where no gate
    // uses the second.
    std::int32_t in = tx;
    if (p.gated) {
        const std::int32_t product = m.activation(shape), sum = m.activation(shape);
        m.op(builtin::kMul, {tx, m.constant({1, 1, 1, p.c}, gate)}, {product});
        m.op(builtin::kAdd, {product, ty}, {sum});
        in = sum;
    }
    const std::int32_t conv = m.activation(shape), mid = m.activation(shape);
    m.op(builtin::kConv2d, {in, m.constant({p.c, 1, 1, p.c}, pw), m.constant({p.c}, pwBias)}, {conv});
    m.op(builtin::kRelu, {conv}, {mid});
    const ConvGeometry window{3, 3, 1, 1, 1, 1, true};
    // Ends as the tensor the transposed convolution reads, after the optional sum, and is the one
    // listed as output 1 when alsoRead is set.
    std::int32_t d = m.activation(shape);
    m.op(builtin::kDepthwiseConv2d, {mid, m.constant({1, 3, 3, p.c}, dw), m.constant({p.c}, dwBias)}, {d},
         windowOptions(window));
    if (p.skip) {
        const std::int32_t sum = m.activation(shape);
        m.op(builtin::kAdd, {mid, d}, {sum});
        d = sum;
    }
    // The reference's input to the pointwise convolution. Without a gate it is simply `x`.
    Image rows = x;
    if (p.gated)
        for (std::size_t i = 0; i < rows.v.size(); ++i)
            rows.v[i] = x.v[i] * gate[i % std::size_t(p.c)] + y[i];
    constexpr float inf = std::numeric_limits<float>::infinity();
    // The RELU is present in each case here, so the lower bound is 0 without a condition.
    const Image first = referenceConvolution(
        rows, {1, 1, 1, 1, 1, 1, true}, p.c, 1, [&](int oc, int, int, int ic) { return pw[std::size_t(oc) * p.c + ic]; },
        pwBias, 0.0f, inf);
    Image depth = referenceConvolution(
        first, window, p.c, p.c, [&](int oc, int ky, int kx, int) { return dw[std::size_t(ky * 3 + kx) * p.c + oc]; },
        dwBias, -inf, inf);
    if (p.skip)
        for (std::size_t i = 0; i < depth.v.size(); ++i)
            depth.v[i] += first.v[i];
    // The transposed convolution uses Same padding here, given to the reference as `true` and to
    // the operator as 1 in its options.
    const Image conved = referenceTransposeConvolution(depth, tf, p.cout, p.k, p.k, p.stride, true, tb);
    std::vector<float> want(conved.v.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        want[i] = referenceSigmoid(conved.v[i]);
    const std::int32_t t = m.activation({1, conved.h, conved.w, p.cout}), z = m.activation({1, conved.h, conved.w, p.cout});
    m.customOp("Convolution2DTransposeBias", {d, m.constant({p.cout, p.k, p.k, p.c}, tf), m.constant({p.cout}, tb)}, {t},
               transposeOptions(1, p.stride, p.stride));
    m.op(builtin::kLogistic, {t}, {z});
    m.io({tx, ty}, p.alsoRead ? std::vector<std::int32_t>{z, d} : std::vector<std::int32_t>{z});
    // Separately the steps are the gated sum where there is one, the pointwise convolution with
    // its RELU, the depthwise one with its sum, and the transposed convolution with its LOGISTIC:
    // 4, or 3 without a gate.
    expectFused(m, {x.v, y}, want, p.name, p.alsoRead ? &depth.v : nullptr, "depthwise output", p.gated ? 4 : 3);
}

// gated_skip_tiles_like_model has 10 rows, so its bands are 3 + 3 + 3 + 1. Changing a picture's
// size here can move a case to another way of cutting bands without any test failing, so keep the
// sizes and the notes beside them in step.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, BandedTransposeTest,
    // Rows of 130 x 16 floats: bands of 3 rows, the last of 1.
    ::testing::Values(BandCase{"gated_skip_tiles_like_model", 10, 130, 16, true, true, 1, 2, 2, false},
                      BandCase{"plain_tiles_two_outputs", 10, 130, 16, false, false, 2, 2, 2, false},
                      // Rows above a band's worth: bands of one row.
                      BandCase{"skip_overlaps_row_bands", 5, 300, 16, false, true, 2, 3, 2, false},
                      BandCase{"overlaps_one_band", 6, 7, 8, true, false, 1, 3, 2, false},
                      BandCase{"also_read", 4, 5, 8, false, true, 1, 2, 2, true}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

struct ResizedAverageCase {
    const char* name;
    // `h` and `w` are the size before the resize; everything after it is twice as large in both
    // directions.
    int h, w, cin, c;
    bool alsoRead; // the resized picture is a graph output too: the resize a step of its own
};

class ResizedAverageTest : public ::testing::TestWithParam<ResizedAverageCase> {};

// A picture resized to twice its size, for a 1x1 convolution alone whose
// sum with a skip connection only an average reads: one step resizes a
// band of rows, convolves it and takes the average as it goes, and the
// resized picture is never written.
TEST_P(ResizedAverageTest, MatchesTheStepsApartAndTheReference) {
    // The reference goes through the four operators one whole picture at a time: resize,
    // convolution, sum, average. The graph must get the same average and the same convolution
    // output without storing the sum.
    const ResizedAverageCase& p = GetParam();
    Random rng(83);
    const int oh = 2 * p.h, ow = 2 * p.w;
    const Image x = randomImage(rng, p.h, p.w, p.cin, -2, 2), y = randomImage(rng, oh, ow, p.c, -2, 2);
    const std::vector<float> filter = rng.floats(std::size_t(p.c) * p.cin), bias = rng.floats(std::size_t(p.c));
    const Image resized = referenceResizeBilinear(x, oh, ow, ResizeMode::HalfPixel);
    constexpr float inf = std::numeric_limits<float>::infinity();
    const Image conved = referenceConvolution(
        resized, {1, 1, 1, 1, 1, 1, true}, p.c, 1,
        [&](int oc, int, int, int ic) { return filter[std::size_t(oc) * p.cin + ic]; }, bias, -inf, inf);
    Image sum = conved;
    for (std::size_t i = 0; i < sum.v.size(); ++i)
        sum.v[i] += y.v[i];
    const Image want = referenceAveragePool(sum, {oh, ow, 1, 1, 1, 1, false});
    TinyModel m;
    const std::int32_t tx = m.activation({1, p.h, p.w, p.cin}), ty = m.activation({1, oh, ow, p.c});
    const std::int32_t r = m.activation({1, oh, ow, p.cin}), a = m.activation({1, oh, ow, p.c});
    const std::int32_t s = m.activation({1, oh, ow, p.c}), z = m.activation({1, 1, 1, p.c});
    // Must match the HalfPixel mode given to the reference. Another sampling rule would shift each
    // sample and the resized pictures would differ.
    OpOptions half;
    half.halfPixelCenters = true;
    // The target size is a constant of two integers, height first.
    m.op(builtin::kResizeBilinear, {tx, m.constantInt({2}, {oh, ow})}, {r}, half);
    m.op(builtin::kConv2d, {r, m.constant({p.c, 1, 1, p.cin}, filter), m.constant({p.c}, bias)}, {a});
    m.op(builtin::kAdd, {ty, a}, {s});
    OpOptions o;
    o.filterH = oh;
    o.filterW = ow;
    o.padding = Padding::Valid;
    m.op(builtin::kAveragePool2d, {s}, {z}, o);
    // The average is output 0 and the convolution output 1 in both variants. The resized picture
    // is appended last so that adding it does not renumber them.
    m.io({tx, ty}, p.alsoRead ? std::vector<std::int32_t>{z, a, r} : std::vector<std::int32_t>{z, a});
    onEveryPath(m, {x.v, y.v}, [&](Graph& g) {
        // Four operators become one step, which still writes the convolution's result because that
        // is an output. When the resized picture has to be stored as well, the resize is a step
        // and the other three operators form the second.
        EXPECT_EQ(g.stepCount(), p.alsoRead ? 2u : 1u);
        expectNear(want.v, g.output(0), "average");
        expectNear(conved.v, g.output(1), "convolution");
        if (p.alsoRead)
            expectNear(resized.v, g.output(2), "resize");
    });
    // Written out instead of calling expectFused because the convolution's result is an output in
    // every case here, which that helper would take as a reason to expect two steps.
    for (KernelPath path : availableKernelPaths()) {
        SCOPED_TRACE(kernelPathName(path));
        Graph::Options options;
        options.kernels = path;
        options.fuseConvolutions = false;
        auto g = runGraph(m, {x.v, y.v}, options);
        ASSERT_TRUE(g);
        // Resize, convolution, and the average that takes in the ADD. Averaging a sum directly
        // does not depend on fusing convolutions, so it still saves a step here.
        EXPECT_EQ(g->stepCount(), 3u);
        expectNear(want.v, g->output(0), "average");
        expectNear(conved.v, g->output(1), "convolution");
    }
}

// bands_like_model resizes 7 x 19 to 14 x 38. Six rows are 228 pixels and a seventh would make
// 266, above 256, so the 14 rows split into 6 + 6 + 2.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, ResizedAverageTest,
    // Runs of 256 pixels at 16 outputs: bands of 6 rows of 38, the last of
    // 2; at 64 outputs runs of 64 pixels, bands of one row.
    ::testing::Values(ResizedAverageCase{"bands_like_model", 7, 19, 16, 16, false},
                      ResizedAverageCase{"row_bands_ragged", 5, 19, 12, 64, false},
                      ResizedAverageCase{"resize_also_read", 3, 4, 8, 16, true}),
    [](const ::testing::TestParamInfo<ResizedAverageCase>& info) { return std::string(info.param.name); });

// --- convolution followed by HARD_SWISH -----------------------------------------

struct HardSwishCase {
    const char* name;
    std::int32_t code; // CONV_2D or DEPTHWISE_CONV_2D
    // For the depthwise cases `cin` and `cout` must be equal, since the test sets no channel
    // multiplier.
    int k, stride, cin, cout;
    bool thenAdd;      // the result is summed with a skip connection after
};

class ConvHardSwishTest : public ::testing::TestWithParam<HardSwishCase> {};

// The kernel applies a HARD_SWISH that only reads its output (one step);
// a skip connection after it is then an ADD of its own.
TEST_P(ConvHardSwishTest, MatchesConvolutionThenHardSwish) {
    // One body covers both kinds of convolution. They differ in the filter's shape and in how the
    // reference groups and indexes it; the HARD_SWISH and the optional ADD after them are the
    // same.
    const HardSwishCase& p = GetParam();
    const bool depthwise = p.code == builtin::kDepthwiseConv2d;
    Random rng(61);
    // Same padding gives the size divided by the stride, rounded up: at stride 2, 7 rows become 4
    // and 11 columns become 6.
    const int h = 7, w = 11, oh = (h + p.stride - 1) / p.stride, ow = (w + p.stride - 1) / p.stride;
    // HARD_SWISH is 0 below -3, the identity above 3 and a curve between. Inputs up to 3 in size
    // help the convolution's results to reach all three parts.
    const Image in = randomImage(rng, h, w, p.cin, -3, 3);
    const std::vector<float> filter = rng.floats(std::size_t(p.k * p.k) * p.cout * (depthwise ? 1 : p.cin));
    const std::vector<float> bias = rng.floats(std::size_t(p.cout));
    const std::vector<float> skip = rng.floats(std::size_t(oh) * ow * p.cout);
    TinyModel m;
    // The skip picture is a graph input even in the cases without an ADD, so the same two vectors
    // can be fed to each of them.
    const std::int32_t x = m.activation({1, h, w, p.cin}), s = m.activation({1, oh, ow, p.cout});
    const std::int32_t f = depthwise ? m.constant({1, p.k, p.k, p.cout}, filter)
                                     : m.constant({p.cout, p.k, p.k, p.cin}, filter);
    const std::int32_t b = m.constant({p.cout}, bias);
    const std::int32_t y = m.activation({1, oh, ow, p.cout}), z = m.activation({1, oh, ow, p.cout});
    OpOptions o;
    o.padding = Padding::Same;
    o.strideH = o.strideW = p.stride;
    m.op(p.code, {x, f, b}, {y}, o);
    m.op(builtin::kHardSwish, {y}, {z});
    std::int32_t result = z;
    if (p.thenAdd) {
        result = m.activation({1, oh, ow, p.cout});
        m.op(builtin::kAdd, {z, s}, {result});
    }
    m.io({x, s}, {result});
    constexpr float inf = std::numeric_limits<float>::infinity();
    // The same window as in the options above, spelled for the reference: k x k, equal strides, no
    // dilation, Same padding. The two descriptions must be changed together.
    const ConvGeometry g{p.k, p.k, p.stride, p.stride, 1, 1, true};
    const Image conved = referenceConvolution(
        in, g, p.cout, depthwise ? p.cin : 1,
        [&](int oc, int ky, int kx, int ic) {
            return depthwise ? filter[(std::size_t(ky) * p.k + kx) * p.cout + oc]
                             : filter[((std::size_t(oc) * p.k + ky) * p.k + kx) * p.cin + ic];
        },
        bias, -inf, inf);
    std::vector<float> want(conved.v.size());
    // The skip value is added after HARD_SWISH. The function is not linear, so adding it before
    // would give another result.
    for (std::size_t i = 0; i < want.size(); ++i)
        want[i] = referenceHardSwish(conved.v[i]) + (p.thenAdd ? skip[i] : 0.0f);
    onEveryPath(m, {in.v, skip}, [&](Graph& graph) {
        // The kernel takes one follow-up here: once HARD_SWISH is built in, the ADD keeps a step
        // of its own. After a RELU the ADD does join the convolution, as ResidualSumTest expects.
        EXPECT_EQ(graph.stepCount(), p.thenAdd ? 2u : 1u);
        expectNear(want, graph.output(0), p.name);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Segmentation, ConvHardSwishTest,
    ::testing::Values(HardSwishCase{"pointwise", builtin::kConv2d, 1, 1, 16, 24, false},
                      HardSwishCase{"pointwise_then_add", builtin::kConv2d, 1, 1, 16, 16, true},
                      HardSwishCase{"colour_input_s2", builtin::kConv2d, 3, 2, 3, 16, false},
                      HardSwishCase{"depthwise_k5_s2", builtin::kDepthwiseConv2d, 5, 2, 24, 24, false},
                      HardSwishCase{"depthwise_then_add", builtin::kDepthwiseConv2d, 3, 1, 16, 16, true}),
    [](const ::testing::TestParamInfo<HardSwishCase>& info) { return std::string(info.param.name); });

// --- unary operators ----------------------------------------------------------

struct UnaryCase {
    const char* name;
    std::int32_t code;
    // A plain function pointer, so the table can hold named reference functions as well as lambdas
    // that capture nothing.
    float (*reference)(float);
};

class UnaryOpTest : public ::testing::TestWithParam<UnaryCase> {};

TEST_P(UnaryOpTest, MatchesReferenceOverItsRange) {
    const UnaryCase& p = GetParam();
    Random rng(43);
    // 105 elements: more than the seven special values below, and an odd count, so vector loops
    // end on a remainder.
    const std::vector<std::int32_t> shape{1, 3, 5, 7};
    std::vector<float> x = rng.floats(count(shape), -8, 8);
    // Far tails, where an exponential would overflow or flush.
    const float tails[] = {-120.0f, -88.5f, -30.0f, 0.0f, 30.0f, 88.5f, 120.0f};
    // Replaces the first seven random values. For a float, e^88.5 is still finite while e^120 is
    // not, so the pairs at 88.5 and 120 lie on either side of the limit; a logistic kernel that
    // lets the exponential overflow can return NaN there, which expectNear rejects.
    std::copy(std::begin(tails), std::end(tails), x.begin());
    TinyModel m;
    const std::int32_t in = m.activation(shape), out = m.activation(shape);
    m.op(p.code, {in}, {out});
    m.io({in}, {out});
    std::vector<float> want(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        want[i] = p.reference(x[i]);
    expectOnEveryPath(m, x, want, p.name);
}

INSTANTIATE_TEST_SUITE_P(
    Segmentation, UnaryOpTest,
    ::testing::Values(UnaryCase{"hard_swish", builtin::kHardSwish, referenceHardSwish},
                      UnaryCase{"logistic", builtin::kLogistic, referenceSigmoid},
                      UnaryCase{"relu", builtin::kRelu, [](float v) { return std::max(0.0f, v); }},
                      UnaryCase{"relu6", builtin::kRelu6, [](float v) { return std::min(6.0f, std::max(0.0f, v)); }}),
    [](const ::testing::TestParamInfo<UnaryCase>& info) { return std::string(info.param.name); });

// --- RESIZE_BILINEAR ----------------------------------------------------------

struct ResizeCase {
    const char* name;
    // Input height, width and channels, then the output's height and width. The resize does not
    // change the channel count.
    int h, w, c, outH, outW;
    ResizeMode mode;
};

class ResizeBilinearTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeBilinearTest, MatchesReference) {
    // The case's mode goes both to the reference and, as flags, to the operator. The two must
    // describe the same sampling rule, as the sizes alone do not determine the result.
    const ResizeCase& p = GetParam();
    Random rng(47);
    const Image in = randomImage(rng, p.h, p.w, p.c);
    TinyModel m;
    const std::int32_t x = m.activation({1, p.h, p.w, p.c});
    const std::int32_t size = m.constantInt({2}, {p.outH, p.outW});
    const std::int32_t y = m.activation({1, p.outH, p.outW, p.c});
    OpOptions o;
    // Three modes are carried by two flags: Legacy leaves both false. Both true is not a mode, and
    // the graph refuses it (see resizeBothConventions).
    o.alignCorners = p.mode == ResizeMode::AlignCorners;
    o.halfPixelCenters = p.mode == ResizeMode::HalfPixel;
    m.op(builtin::kResizeBilinear, {x, size}, {y}, o);
    m.io({x}, {y});
    expectOnEveryPath(m, in.v, referenceResizeBilinear(in, p.outH, p.outW, p.mode).v, p.name);
}

// The modes differ in where an output pixel samples the source. At twice the size, output 1 reads
// position (1 + 0.5) / 2 - 0.5 = 0.25 with half-pixel centres and 1 / 2 = 0.5 in legacy mode. With
// aligned corners, going from 13 rows to 4 steps by 12 / 3 = 4 and reads rows 0, 4, 8 and 12, so
// those between are skipped.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, ResizeBilinearTest,
    ::testing::Values(ResizeCase{"half_pixel_x2_like_model", 9, 16, 5, 18, 32, ResizeMode::HalfPixel},
                      ResizeCase{"half_pixel_odd", 3, 5, 2, 7, 4, ResizeMode::HalfPixel},
                      ResizeCase{"align_corners_odd", 3, 5, 2, 7, 4, ResizeMode::AlignCorners},
                      ResizeCase{"legacy_odd", 3, 5, 2, 7, 4, ResizeMode::Legacy},
                      ResizeCase{"legacy_x2", 4, 4, 3, 8, 8, ResizeMode::Legacy},
                      // Whole vectors (the models' 16, 24 and 128 channels) and a ragged tail.
                      ResizeCase{"half_pixel_16", 5, 4, 16, 10, 8, ResizeMode::HalfPixel},
                      ResizeCase{"half_pixel_19_down", 7, 9, 19, 4, 5, ResizeMode::HalfPixel},
                      // Twice the width (its own row kernel): whole and ragged vectors, one column.
                      ResizeCase{"half_pixel_x2_19", 3, 7, 19, 5, 14, ResizeMode::HalfPixel},
                      ResizeCase{"legacy_x2_one_column", 2, 1, 9, 3, 2, ResizeMode::Legacy},
                      // Source rows skipped between output rows, and one output row.
                      ResizeCase{"align_corners_third", 13, 6, 9, 4, 3, ResizeMode::AlignCorners},
                      ResizeCase{"legacy_one_row", 5, 3, 8, 1, 7, ResizeMode::Legacy}),
    [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

// --- graph planning -----------------------------------------------------------

// Tensors whose lifetimes end are reused: a long chain needs two buffers, not
// one per tensor.
TEST(SegmentationGraphTest, ChainReusesActivationBuffers) {
    const std::vector<std::int32_t> shape{1, 16, 16, 8};
    TinyModel m;
    std::int32_t t = m.activation(shape);
    // `t` moves along the chain, so the graph's input is remembered here for the io call.
    const std::int32_t first = t;
    for (int i = 0; i < 8; ++i) {
        const std::int32_t next = m.activation(shape);
        m.op(builtin::kRelu, {t}, {next});
        t = next;
    }
    m.io({first}, {t});
    std::string error;
    // The graph is built and not run: the arena's size is already known from planning.
    auto g = Graph::build(m.desc(), Graph::Options(), &error);
    ASSERT_TRUE(g) << error;
    const std::size_t tensorBytes = count(shape) * sizeof(float);
    // A tensor takes 16 x 16 x 8 x 4 = 8192 bytes, so the limit is 24576. Two buffers need 16384,
    // which leaves room for rounding, while nine tensors with a buffer each would need 73728.
    EXPECT_LT(g->arenaBytes(), 3 * tensorBytes);
}

// A tensor read again after several steps keeps its buffer: a reuse that
// came too early would change the sum.
TEST(SegmentationGraphTest, SkipConnectionSurvivesBufferReuse) {
    const std::vector<std::int32_t> shape{1, 5, 6, 4};
    Random rng(53);
    const std::vector<float> x = rng.floats(count(shape), -4, 4);
    TinyModel m;
    const std::int32_t in = m.activation(shape), a = m.activation(shape), b = m.activation(shape),
                       c = m.activation(shape), d = m.activation(shape), out = m.activation(shape);
    m.op(builtin::kRelu, {in}, {a});
    m.op(builtin::kHardSwish, {a}, {b});
    m.op(builtin::kLogistic, {b}, {c});
    m.op(builtin::kHardSwish, {c}, {d});
    // `a` was written by the first operator and is read again by the last, so its buffer has to
    // survive the three steps between, although their own tensors come and go.
    m.op(builtin::kAdd, {a, d}, {out});
    m.io({in}, {out});
    std::vector<float> want(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float va = std::max(0.0f, x[i]);
        // Follows the same chain as the model, from the inside out: HARD_SWISH of `a`, then the
        // logistic function, then HARD_SWISH again, plus the kept `a`.
        want[i] = va + referenceHardSwish(referenceSigmoid(referenceHardSwish(va)));
    }
    auto g = runGraph(m, {x});
    ASSERT_TRUE(g);
    expectNear(want, g->output(0), "skip");
    // Runs again from the same input give the same output: nothing of a
    // previous run leaks through reused buffers.
    std::copy(x.begin(), x.end(), g->input(0));
    std::string error;
    // The second run uses the graph that has already run, so its buffers hold the first run's
    // leftovers when it starts. Building a new graph here would not test that.
    ASSERT_TRUE(g->run(&error)) << error;
    expectNear(want, g->output(0), "second run");
}

// A RELU6 that is the only reader of a convolution's output becomes the
// convolution's clamp (one step fewer); one whose input is also read
// elsewhere keeps its own step, and the other reader sees the unclamped
// values.
TEST(SegmentationGraphTest, ReluAfterConvolutionIsFusedOnlyWhenItIsTheOnlyReader) {
    const int h = 5, w = 7, cin = 3, cout = 4;
    Random rng(59);
    const Image in = randomImage(rng, h, w, cin, -3, 3);
    const std::vector<float> filter = rng.floats(std::size_t(cout) * cin, -2, 2);
    const std::vector<float> bias = rng.floats(std::size_t(cout));
    const ConvGeometry pointwise{1, 1, 1, 1, 1, 1, true};
    // One weight function for both reference calls below, so the two results differ by the clamp
    // and nothing else.
    const auto weight = [&](int oc, int, int, int ic) { return filter[std::size_t(oc) * cin + ic]; };
    constexpr float inf = std::numeric_limits<float>::infinity();
    const Image raw = referenceConvolution(in, pointwise, cout, 1, weight, bias, -inf, inf);
    const Image clamped = referenceConvolution(in, pointwise, cout, 1, weight, bias, 0.0f, 6.0f);
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "convolution output also added" : "RELU6 the only reader");
        TinyModel m;
        const std::int32_t x = m.activation({1, h, w, cin});
        const std::int32_t f = m.constant({cout, 1, 1, cin}, filter);
        const std::int32_t b = m.constant({cout}, bias);
        const std::int32_t y = m.activation({1, h, w, cout}), r = m.activation({1, h, w, cout});
        m.op(builtin::kConv2d, {x, f, b}, {y});
        m.op(builtin::kRelu6, {y}, {r});
        std::vector<float> want = clamped.v;
        // The ADD makes the convolution's output needed twice: unclamped on its left and through
        // RELU6 on its right. For a value of 7.5 the sum must be 7.5 + 6 = 13.5; a clamp wrongly
        // folded into the convolution would give 12.
        if (shared) {
            const std::int32_t sum = m.activation({1, h, w, cout});
            m.op(builtin::kAdd, {y, r}, {sum});
            m.io({x}, {sum});
            for (std::size_t i = 0; i < want.size(); ++i)
                want[i] += raw.v[i];
        } else {
            m.io({x}, {r});
        }
        auto g = runGraph(m, {in.v});
        ASSERT_TRUE(g);
        // Convolution, RELU6 and ADD each keep a step in the shared variant; otherwise the RELU6
        // vanishes into the convolution.
        EXPECT_EQ(g->stepCount(), shared ? 3u : 1u);
        expectNear(want, g->output(0), shared ? "conv + relu6(conv)" : "relu6(conv)");
    }
}

// --- refusals -----------------------------------------------------------------

struct RefusalCase {
    const char* name;
    // Fills an empty model that has one fault. The rest of it should be valid, or the graph may be
    // refused for another reason and the message will not match.
    void (*build)(TinyModel&);
    // Searched for as a substring, so it can be limited to the part that identifies the refusal.
    // Several messages contain tensor numbers, which follow the order in which a builder creates
    // its tensors: reordering those lines changes the expected text.
    const char* message; // expected part of the error
};

class GraphRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Refusal happens at build time: the builder must return null and explain itself in `error`.
// Checking the text as well makes sure that the model was refused for the intended fault and not
// for an accidental one.
TEST_P(GraphRefusalTest, NamesTheFault) {
    const RefusalCase& p = GetParam();
    TinyModel m;
    p.build(m);
    std::string error;
    EXPECT_FALSE(Graph::build(m.desc(), Graph::Options(), &error));
    EXPECT_NE(error.find(p.message), std::string::npos) << "error was: " << error;
}

// Input and output both hold four elements, so the shapes give no reason to refuse; the operator
// itself is the reason. Its name is still expected in the message although the operator is not
// supported.
void unknownBuiltin(TinyModel& m) {
    const std::int32_t x = m.activation({1, 2, 2, 1}), y = m.activation({1, 4});
    m.op(22, {x}, {y}); // RESHAPE
    m.io({x}, {y});
}
void unknownCustom(TinyModel& m) {
    const std::int32_t x = m.activation({1, 2, 2, 1}), y = m.activation({1, 2, 2, 1});
    m.customOp("MaxPoolingWithArgmax2D", {x}, {y}, {});
    m.io({x}, {y});
}
// The padding is left at its default, and the expected message with 4x4 relies on that being Same:
// Valid would give (8 - 3) / 2 + 1 = 3. The filter holds 4 x 3 x 3 x 3 = 108 weights.
void convOutputMismatch(TinyModel& m) {
    const std::int32_t x = m.activation({1, 8, 8, 3});
    const std::int32_t f = m.constant({4, 3, 3, 3}, std::vector<float>(108, 0.1f));
    const std::int32_t y = m.activation({1, 8, 8, 4}); // stride 2 gives 4x4
    OpOptions o;
    o.strideH = o.strideW = 2;
    m.op(builtin::kConv2d, {x, f}, {y}, o);
    m.io({x}, {y});
}
// The filter's last axis is 2 while the input has 3 channels. The weight count, 4 x 3 x 3 x 2 =
// 72, agrees with the filter's own shape, so the mismatch between the two tensors is the only
// fault.
void convChannelMismatch(TinyModel& m) {
    const std::int32_t x = m.activation({1, 8, 8, 3});
    const std::int32_t f = m.constant({4, 3, 3, 2}, std::vector<float>(72, 0.1f));
    const std::int32_t y = m.activation({1, 8, 8, 4});
    m.op(builtin::kConv2d, {x, f}, {y});
    m.io({x}, {y});
}
// `orphan` is neither a graph input nor written by an operator, so the ADD would read undefined
// memory. It is created second, which makes it the "tensor 1" of the expected message.
void readBeforeWrite(TinyModel& m) {
    const std::int32_t x = m.activation({1, 4}), orphan = m.activation({1, 4}), y = m.activation({1, 4});
    m.op(builtin::kAdd, {x, orphan}, {y});
    m.io({x}, {y});
}
// Eight bytes hold the padding and one stride; the second stride is missing. Shapes and filter are
// right for a 2x2 kernel at stride 2, so the length of the options is what gets refused.
void shortTransposeOptions(TinyModel& m) {
    const std::int32_t x = m.activation({1, 2, 2, 1});
    const std::int32_t f = m.constant({1, 2, 2, 1}, {1, 1, 1, 1});
    const std::int32_t y = m.activation({1, 4, 4, 1});
    m.customOp("Convolution2DTransposeBias", {x, f}, {y}, {1, 0, 0, 0, 2, 0, 0, 0});
    m.io({x}, {y});
}
// DEQUANTIZE is accepted for weights stored in the model, as in the half-weight convolution cases.
// Here its source is a graph input.
void dequantizeActivation(TinyModel& m) {
    const std::int32_t x = m.activation({1, 4}), y = m.activation({1, 4});
    m.op(builtin::kDequantize, {x}, {y});
    m.io({x}, {y});
}
// Axis 3 is the channels, and the output shape is the right one for such a mean. The refusal
// therefore concerns the axis and not a shape.
void meanOverChannels(TinyModel& m) {
    const std::int32_t x = m.activation({1, 2, 2, 3}), axes = m.constantInt({1}, {3}), y = m.activation({1, 2, 2});
    m.op(builtin::kMean, {x, axes}, {y});
    m.io({x}, {y});
}
// The flags name two different sampling rules, so a resize with both set has no defined meaning.
void resizeBothConventions(TinyModel& m) {
    const std::int32_t x = m.activation({1, 2, 2, 1}), size = m.constantInt({2}, {4, 4}), y = m.activation({1, 4, 4, 1});
    OpOptions o;
    o.alignCorners = o.halfPixelCenters = true;
    m.op(builtin::kResizeBilinear, {x, size}, {y}, o);
    m.io({x}, {y});
}
// The ADD is valid in itself, with `x` as both operands; the activation attached to it is the
// fault. The message gives its number, 4, rather than a name.
void fusedTanh(TinyModel& m) {
    const std::int32_t x = m.activation({1, 4}), y = m.activation({1, 4});
    OpOptions o;
    o.activation = Activation::Tanh;
    m.op(builtin::kAdd, {x, x}, {y}, o);
    m.io({x}, {y});
}
// 16384 x 16384 x 3 is 805306368 elements, far above the limit of 67108864. Each dimension is
// ordinary on its own, so the check has to be made on the product.
void hugeTensor(TinyModel& m) {
    const std::int32_t x = m.activation({1, 1 << 14, 1 << 14, 3}), y = m.activation({1, 1 << 14, 1 << 14, 3});
    m.op(builtin::kRelu, {x}, {y});
    m.io({x}, {y});
}
void arenaAboveLimit(TinyModel& m) {
    // 2^24 floats each: two live at once exceed the activation limit.
    const std::int32_t x = m.activation({1, 2048, 2048, 4}), y = m.activation({1, 2048, 2048, 4});
    // Each tensor has 16777216 elements, well under the limit for a single tensor that hugeTensor
    // runs into, so this model gets as far as the total. Input and output of the RELU are both
    // needed while it runs and cannot share a buffer through reuse over time.
    m.op(builtin::kRelu, {x}, {y});
    m.io({x}, {y});
}
// A 3x3 window over 1024 channels gathered for 2048 output columns: 75 MB
// of scratch, refused before it is allocated.
void kernelScratchAboveLimit(TinyModel& m) {
    // 9 x 1024 x 2048 gathered floats are 75497472 bytes, against a limit of 67108864. The tensors
    // are modest, the input being 2097152 elements, so neither the element limit nor the tensor
    // sizes hide the check on scratch memory.
    const std::int32_t x = m.activation({1, 1, 2048, 1024});
    const std::int32_t f = m.constant({1, 3, 3, 1024}, std::vector<float>(9216, 0.0f));
    const std::int32_t y = m.activation({1, 1, 2048, 1});
    m.op(builtin::kConv2d, {x, f}, {y});
    m.io({x}, {y});
}
// The RELU would be folded into the convolution before its own step is
// checked.
void clampWithoutOutput(TinyModel& m) {
    // The expected message must name operator 1, the RELU without an output. `z` is not written by
    // anything either, so the fault in the operator has to be found before the graph outputs are
    // checked.
    const std::int32_t x = m.activation({1, 3, 3, 4});
    const std::int32_t f = m.constant({4, 1, 1, 4}, std::vector<float>(16, 0.5f));
    const std::int32_t y = m.activation({1, 3, 3, 4}), z = m.activation({1, 3, 3, 4});
    m.op(builtin::kConv2d, {x, f}, {y});
    m.op(builtin::kRelu, {y}, {});
    m.io({x}, {z});
}
// The RELU is valid and writes `y`, but the graph promises `z`. Without a refusal a caller would
// read a buffer that no step has filled.
void outputNeverWritten(TinyModel& m) {
    const std::int32_t x = m.activation({1, 4}), y = m.activation({1, 4}), z = m.activation({1, 4});
    m.op(builtin::kRelu, {x}, {y});
    m.io({x}, {z});
}

// Messages that begin with "operator N (NAME)" also check that the right operator is blamed; the
// shorter ones check the reason alone. Rewording an error in the graph code means changing the
// matching text here.
INSTANTIATE_TEST_SUITE_P(
    Segmentation, GraphRefusalTest,
    ::testing::Values(
        RefusalCase{"unknown_builtin", unknownBuiltin, "operator 0 (RESHAPE): operator is not supported"},
        RefusalCase{"unknown_custom", unknownCustom, "operator 0 (MaxPoolingWithArgmax2D): custom operator"},
        RefusalCase{"conv_output_shape", convOutputMismatch, "operator 0 (CONV_2D): output tensor 2 (t2) is declared [1,8,8,4] but the operator produces [1,4,4,4]"},
        RefusalCase{"conv_channels", convChannelMismatch, "does not fit 3 input channels"},
        RefusalCase{"read_before_write", readBeforeWrite, "operator 0 (ADD): input 1 tensor 1 (t1) is read before"},
        RefusalCase{"transpose_options", shortTransposeOptions, "custom options of 8 bytes"},
        RefusalCase{"dequantize_activation", dequantizeActivation, "is not a float constant"},
        RefusalCase{"mean_channels", meanOverChannels, "mean over axis 3"},
        RefusalCase{"resize_conventions", resizeBothConventions, "both set"},
        RefusalCase{"fused_tanh", fusedTanh, "fused activation 4"},
        RefusalCase{"huge_tensor", hugeTensor, "above 67108864 elements"},
        RefusalCase{"arena_limit", arenaAboveLimit, "activations need"},
        RefusalCase{"kernel_scratch_limit", kernelScratchAboveLimit,
                    "operator 0 (CONV_2D): packed weights and scratch rows would need more than 67108864 bytes"},
        RefusalCase{"clamp_without_output", clampWithoutOutput, "operator 1 (RELU): 0 outputs, expected 1"},
        RefusalCase{"output_never_written", outputNeverWritten, "is not computed by any operator"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace awseg::test
