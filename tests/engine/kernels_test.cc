// Each optimised kernel against a plain reference, at odd sizes.
#include "colour_refine.h"
#include "guided_filter.h"
#include "kernel_references.h"
#include "kernels.h"
#include "person_crop.h"
#include "person_motion.h"
#include "pixel_rows.h"
#include "scale.h"
#include "test_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

using awtest::XorShift;

std::vector<float> randomFloats(std::size_t n, uint32_t seed) {
    XorShift rng(seed);
    std::vector<float> v(n);
    for (auto& x : v) x = rng.unit();
    return v;
}

std::vector<uint8_t> randomBytes(std::size_t n, uint32_t seed) {
    XorShift rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = uint8_t(rng.next() >> 24);
    return v;
}

// Box mean by direct summation over the clipped window.
std::vector<float> boxMeanReference(const std::vector<float>& src, int w, int h, int r) {
    std::vector<float> out(src.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double sum = 0;
            int n = 0;
            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) sum += src[yy * w + xx], ++n;
            out[y * w + x] = float(sum / n);
        }
    return out;
}

struct PlaneCase {
    int width, height, radius;
};
void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.width << "x" << c.height << " r" << c.radius; }

class BoxMeanTest : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(BoxMeanTest, MatchesDirectSum) {
    const PlaneCase c = GetParam();
    const auto src = randomFloats(std::size_t(c.width) * c.height, 11u + c.width);
    std::vector<float> dst(src.size()), tmp(src.size());
    awpe::boxMean(src.data(), dst.data(), tmp.data(), c.width, c.height, c.radius);
    const auto ref = boxMeanReference(src, c.width, c.height, c.radius);
    for (std::size_t i = 0; i < src.size(); ++i) ASSERT_NEAR(dst[i], ref[i], 1e-4f) << "at " << i;
}

// The guided fit's sweeps give what their steps give one plane at a time,
// to the bit: the products, boxMean of each, then the model row; boxMean
// of the model, the offsets times 255, then the sure cells.
TEST_P(BoxMeanTest, GuidedSweepsMatchTheirStepsPlaneByPlane) {
    const PlaneCase c = GetParam();
    const std::size_t n = std::size_t(c.width) * c.height;
    const auto guide = randomBytes(n, 5u + c.width);
    auto mask = randomFloats(n, 7u + c.height);
    for (std::size_t i = 0; i < n / 3; ++i) mask[i] = 0.0f;   // background
    for (std::size_t i = n / 2; i < n; ++i) mask[i] = 1.0f;   // the person's inside
    std::vector<float> I(n), Ip(n), II(n);
    awtest::guideProductsRow(guide.data(), mask.data(), I.data(), Ip.data(), II.data(), int(n), 1.0f / 255.0f);
    std::vector<float> tmp(std::size_t(awpe::kGuidedTmpRows) * awpe::guidedTmpRow(c.width)), planeTmp(c.width);
    std::vector<float> means[4];
    const std::vector<float>* inputs[4] = {&I, &mask, &Ip, &II};
    for (int k = 0; k < 4; ++k) {
        means[k].resize(n);
        awpe::boxMean(inputs[k]->data(), means[k].data(), planeTmp.data(), c.width, c.height, c.radius);
    }
    const float eps = 1e-3f;
    std::vector<float> wantA(n), wantB(n), a(n), b(n);
    awtest::guidedModelRow(means[0].data(), means[1].data(), means[2].data(), means[3].data(), eps, wantA.data(),
                         wantB.data(), int(n));
    awpe::guidedFit(guide.data(), mask.data(), 1.0f / 255.0f, eps, a.data(), b.data(), tmp.data(), c.width, c.height,
                    c.radius);
    ASSERT_EQ(0, std::memcmp(a.data(), wantA.data(), n * sizeof(float)));
    ASSERT_EQ(0, std::memcmp(b.data(), wantB.data(), n * sizeof(float)));

    std::vector<float> meanA(n), meanB(n), gotA(n), gotB(n);
    awpe::boxMean(a.data(), meanA.data(), planeTmp.data(), c.width, c.height, c.radius);
    awpe::boxMean(b.data(), meanB.data(), planeTmp.data(), c.width, c.height, c.radius);
    for (float& v : meanB) v *= 255.0f;
    std::vector<uint8_t> wantZero(n), wantFull(n), zero(n, 7), full(n, 7);
    awtest::sureCellsRow(meanA.data(), meanB.data(), wantZero.data(), wantFull.data(), int(n));
    awpe::guidedOutputModel(a.data(), b.data(), gotA.data(), gotB.data(), zero.data(), full.data(), tmp.data(),
                            c.width, c.height, c.radius);
    ASSERT_EQ(0, std::memcmp(gotA.data(), meanA.data(), n * sizeof(float)));
    ASSERT_EQ(0, std::memcmp(gotB.data(), meanB.data(), n * sizeof(float)));
    EXPECT_EQ(zero, wantZero);
    EXPECT_EQ(full, wantFull);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BoxMeanTest,
                         ::testing::Values(PlaneCase{1, 1, 2}, PlaneCase{1, 9, 1}, PlaneCase{7, 1, 3},
                                           PlaneCase{5, 4, 4}, PlaneCase{33, 17, 2}, PlaneCase{129, 73, 5},
                                           PlaneCase{16, 16, 0}, PlaneCase{37, 21, 9}, PlaneCase{259, 33, 2}));

class RowKernelTest : public ::testing::TestWithParam<int> {};

TEST_P(RowKernelTest, BlendRowMatchesBlendPlanesInPlace) {
    const int n = GetParam();
    auto a = randomBytes(n, 1), b = randomBytes(n, 2), alpha = randomBytes(n, 3);
    alpha[0] = 0;
    alpha[n - 1] = 255;
    std::vector<uint8_t> ours(n), theirs = a;
    awpe::blendRow(a.data(), b.data(), alpha.data(), ours.data(), n);
    awpe::blendPlanes(theirs.data(), n, b.data(), n, alpha.data(), n, theirs.data(), n, n, 1);
    EXPECT_EQ(ours, theirs);
}

TEST_P(RowKernelTest, ChromaMatteMatchesFormula) {
    const int n = GetParam();
    const auto u = randomBytes(n, 4), v = randomBytes(n, 5);
    const awpe::ChromaKey key = {90.0f, 60.0f};
    const awpe::KeyRange range = {18.0f, 54.0f};
    std::vector<uint8_t> alpha(n), despilledU = u, despilledV = v;
    awpe::keyAndDespillRow(despilledU.data(), despilledV.data(), alpha.data(), n, key, range);
    for (int i = 0; i < n; ++i) {
        const double d = std::hypot(u[i] - 90.0, v[i] - 60.0);
        const double expect = 255.0 * std::min(1.0, std::max(0.0, (d - 18.0) / 36.0));
        ASSERT_NEAR(alpha[i], expect, 1.0) << "at " << i;
    }
}

TEST_P(RowKernelTest, UnpremultiplyUndoesWeighting) {
    const int n = GetParam();
    const auto value = randomBytes(n, 6), fallback = randomBytes(n, 7);
    const auto weight = randomFloats(n, 8);
    std::vector<float> premultiplied(n);
    for (int i = 0; i < n; ++i) premultiplied[i] = value[i] * weight[i];
    std::vector<uint8_t> out(n);
    awpe::unpremultiplyRow(premultiplied.data(), weight.data(), fallback.data(), out.data(), n, 0.01f);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], weight[i] > 0.01f ? value[i] : fallback[i]) << "at " << i;
}

TEST_P(RowKernelTest, SettleAndSteepenMatchesFormula) {
    const int n = GetParam();
    auto state = randomBytes(n, 7), alpha = randomBytes(n, 8);
    // Settled stretches of 0 and 255, which the kernel passes over.
    for (int i = 0; i < n; ++i)
        if ((i / 40) % 3 == 1) state[i] = alpha[i] = (i / 120) % 2 ? 255 : 0;
    auto wantState = state, wantAlpha = alpha;
    const double noise = 16.0, gain = 2.0;
    for (int i = 0; i < n; ++i) {
        const double d = double(alpha[i]) - state[i];
        const double s = state[i] + std::round(d * d * d / (d * d + noise * noise));
        wantState[i] = uint8_t(s);
        wantAlpha[i] = uint8_t(std::lround(std::min(std::max((s - 127.5) * gain + 127.5, 0.0), 255.0)));
    }
    awpe::settleAndSteepenRow(state.data(), alpha.data(), n, float(noise), float(gain));
    for (int i = 0; i < n; ++i) {
        ASSERT_NEAR(state[i], wantState[i], 1) << i;
        ASSERT_NEAR(alpha[i], wantAlpha[i], 2) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, RowKernelTest, ::testing::Values(1, 3, 15, 16, 17, 63, 641, 1283));

TEST(Kernels, PremultiplyByInverseRoundsExactlyForEveryPair) {
    std::vector<uint8_t> src(256 * 256), alpha(256 * 256), premultiplied(256 * 256), weight(256 * 256);
    for (int i = 0; i < 256 * 256; ++i) src[i] = uint8_t(i & 255), alpha[i] = uint8_t(i >> 8);
    awpe::premultiplyByInverseRow(src.data(), alpha.data(), premultiplied.data(), weight.data(), int(src.size()));
    for (int i = 0; i < 256 * 256; ++i) {
        ASSERT_EQ(weight[i], 255 - alpha[i]);
        ASSERT_EQ(premultiplied[i], int(std::lround(src[i] * (255 - alpha[i]) / 255.0)))
            << int(src[i]) << " * (255 - " << int(alpha[i]) << ")";
    }
}

TEST(Kernels, GateRoundsExactlyForEveryPair) {
    // Past a vector's width and odd, so the tail is checked too.
    const int n = 256 * 256 + 7;
    std::vector<uint8_t> alpha(n), gate(n);
    for (int i = 0; i < n; ++i) alpha[i] = uint8_t(i & 255), gate[i] = uint8_t((i >> 8) & 255);
    const auto before = alpha;
    awpe::gateRow(alpha.data(), gate.data(), n);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(alpha[i], int(std::lround(before[i] * gate[i] / 255.0))) << int(before[i]) << " * " << int(gate[i]);
}

struct SpillCase {
    const char* label;
    uint8_t u, v;
    bool changes;  // has a component towards the key
};
void PrintTo(const SpillCase& c, std::ostream* os) { *os << c.label; }

class SpillTest : public ::testing::TestWithParam<SpillCase> {};

TEST_P(SpillTest, RemovesOnlyTheComponentTowardsTheKey) {
    const SpillCase c = GetParam();
    const awpe::ChromaKey key = awpe::kDefaultGreenKey;
    uint8_t u = c.u, v = c.v, matte;
    awpe::keyAndDespillRow(&u, &v, &matte, 1, key, {7.0f, 54.0f});
    const double ku = key.u - 128, kv = key.v - 128, len = std::hypot(ku, kv);
    const double after = ((u - 128) * ku + (v - 128) * kv) / len;
    if (c.changes) {
        EXPECT_NEAR(after, 0.0, 1.0);
    } else {
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(v, c.v);
    }
}

INSTANTIATE_TEST_SUITE_P(Colours, SpillTest,
                         ::testing::Values(SpillCase{"Key", 105, 58, true}, SpillCase{"GreenishSkin", 112, 128, true},
                                           SpillCase{"Neutral", 128, 128, false}, SpillCase{"Skin", 110, 150, false},
                                           SpillCase{"Blue", 173, 117, false}, SpillCase{"Magenta", 170, 190, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_P(RowKernelTest, KeyAndDespillMatchesTheSeparateKernels) {
    const int n = GetParam();
    auto u = randomBytes(n, 31), v = randomBytes(n, 32);
    auto refU = u, refV = v;
    const awpe::ChromaKey key = awpe::kDefaultGreenKey;
    const awpe::KeyRange range = {7.0f, 54.0f};
    std::vector<uint8_t> matte(n), refMatte(n);
    awpe::keyAndDespillRow(u.data(), v.data(), matte.data(), n, key, range);
    awtest::chromaKeyMatteRow(refU.data(), refV.data(), refMatte.data(), n, key, range);
    awtest::suppressSpillRow(refU.data(), refV.data(), n, key);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(matte[i], refMatte[i]) << "at " << i;
        // Fixed-point spill direction: within one level of the float one.
        ASSERT_NEAR(u[i], refU[i], 1) << "at " << i;
        ASSERT_NEAR(v[i], refV[i], 1) << "at " << i;
    }
}

// The luma refinement written out in floating point.
uint8_t refineReference(uint8_t luma, uint8_t clean, uint8_t matte, int floor, int lo, int hi) {
    if (matte == 0) return 0;
    const double fromChroma = std::min(255.0, std::max(0.0, (matte - floor) * 255.0 / (255 - floor)));
    const double fromLuma = std::min(255.0, std::max(0.0, (std::abs(luma - clean) - lo) * 255.0 / (hi - lo)));
    return uint8_t(std::max(fromChroma, fromLuma));
}

TEST_P(RowKernelTest, RefineWithLumaMatchesFormula) {
    const int n = GetParam();
    auto luma = randomBytes(n, 41), cleanHalf = randomBytes((n + 1) / 2, 42), matte = randomBytes(n, 43);
    // Runs of plain backdrop and solid figure, as frames have them.
    for (int i = 0; i < n; ++i)
        if ((i / 70) % 3 == 1) matte[i] = 0;
        else if ((i / 70) % 3 == 2) matte[i] = 255;
    std::vector<uint8_t> alpha(n);
    awpe::refineWithLumaRow(luma.data(), cleanHalf.data(), matte.data(), alpha.data(), n, 59, 10, 22);
    for (int i = 0; i < n; ++i)
        ASSERT_NEAR(alpha[i], refineReference(luma[i], cleanHalf[i / 2], matte[i], 59, 10, 22), 2) << "at " << i;
}

TEST(Kernels, GreenKeyIsFoundAndRefusedWithoutGreen) {
    const int w = 41, h = 23;
    std::vector<uint8_t> u(w * h), v(w * h);
    XorShift rng(9);
    for (int i = 0; i < w * h; ++i) {
        const bool backdrop = (i % w) > 12;  // two thirds backdrop, noisy
        u[i] = backdrop ? uint8_t(97 + rng.below(5)) : 150;
        v[i] = backdrop ? uint8_t(66 + rng.below(5)) : 140;
    }
    awpe::ChromaKey key = {0, 0};
    ASSERT_TRUE(awpe::estimateGreenKey(u.data(), v.data(), w, h, w, &key));
    EXPECT_NEAR(key.u, 99.0f, 1.5f);
    EXPECT_NEAR(key.v, 68.0f, 1.5f);
    std::fill(u.begin(), u.end(), 140);
    const awpe::ChromaKey before = key;
    EXPECT_FALSE(awpe::estimateGreenKey(u.data(), v.data(), w, h, w, &key));
    EXPECT_EQ(key.u, before.u);
}

TEST(Kernels, TemporalSmoothingDampsJitterAndFollowsMotion) {
    float state[3] = {0.5f, 0.5f, 0.5f};
    const float cur[3] = {0.52f, 0.95f, 0.5f};
    awpe::smoothTemporalRow(state, cur, 3, 0.07f);
    EXPECT_NEAR(state[0], 0.5f, 0.002f);   // jitter of 0.02: almost held
    EXPECT_GT(state[1], 0.93f);            // step of 0.45: followed
    EXPECT_EQ(state[2], 0.5f);
    awpe::smoothTemporalRow(state, cur, 3, 0.0f);
    EXPECT_EQ(state[0], 0.52f);
}

TEST(Kernels, MatteSettlesJitterFollowsMotionAndSteepens) {
    uint8_t state[3] = {100, 100, 128};
    uint8_t alpha[3] = {104, 220, 128};  // jitter of 4, a step of 120, unchanged
    awpe::settleAndSteepenRow(state, alpha, 3, 16.0f, 2.0f);
    EXPECT_EQ(state[0], 100);
    EXPECT_GE(state[1], 215);
    EXPECT_EQ(state[2], 128);
    EXPECT_EQ(alpha[0], 73);   // 100 steepened about the middle, 127.5
    EXPECT_EQ(alpha[1], 255);
    EXPECT_EQ(alpha[2], 129);
}

// The box the square model runs on, in a 640 x 360 chroma frame.
TEST(PersonCrop, BoxAroundThePersonIsSquareWithAMarginAndInsideTheFrame) {
    const int W = 640, H = 360;
    const awpe::CropBox all = awpe::cropAround({}, W, H);
    EXPECT_EQ(all.width(), W);
    EXPECT_EQ(all.height(), H);
    const awpe::CropBox person{300, 100, 380, 260};  // 80 x 160
    const awpe::CropBox c = awpe::cropAround(person, W, H);
    EXPECT_EQ(c.width(), c.height());
    EXPECT_LE(c.x0, person.x0 - 24);
    EXPECT_GE(c.x1, person.x1 + 24);
    EXPECT_LE(c.y0, person.y0 - 24);
    EXPECT_GE(c.y1, person.y1 + 24);
    // Near the frame's corner and taller than the frame: moved and cut to fit.
    const awpe::CropBox tall = awpe::cropAround({0, 0, 200, 360}, W, H);
    EXPECT_EQ(tall.x0, 0);
    EXPECT_EQ(tall.y0, 0);
    EXPECT_EQ(tall.height(), H);
    EXPECT_LE(tall.x1, W);
}

// Sets the pixels of box in a matte w wide to value.
void fillBox(std::vector<uint8_t>& alpha, int w, const awpe::CropBox& box, uint8_t value) {
    for (int y = box.y0; y < box.y1; ++y) std::fill_n(alpha.begin() + y * w + box.x0, box.width(), value);
}

std::vector<int> edges(const awpe::CropBox& b) { return {b.x0, b.y0, b.x1, b.y1}; }

// A small region near the person (a hand, a held object) is theirs and
// the box holds exactly the person's pixels; a speck far off is the
// background's, and a region of a size near the person's is another person.
TEST(PersonCrop, PersonBoxesLeaveOutSpecksFarFromThePerson) {
    const int w = 200, h = 100;
    std::vector<uint8_t> alpha(w * h, 0);
    fillBox(alpha, w, {20, 20, 40, 80}, 200);    // the person
    fillBox(alpha, w, {46, 40, 50, 44}, 200);    // a hand, 6 px off
    fillBox(alpha, w, {150, 10, 154, 14}, 200);  // a speck
    awpe::PersonRegions scratch;
    scratch.fit(w, h);
    awpe::CropBox boxes[4];
    ASSERT_EQ(awpe::personBoxes(alpha.data(), w, h, w, &scratch, boxes, 4), 1);
    EXPECT_EQ(edges(boxes[0]), (std::vector<int>{20, 20, 50, 80}));
    fillBox(alpha, w, {150, 10, 165, 50}, 200);  // the speck grown to half the person
    ASSERT_EQ(awpe::personBoxes(alpha.data(), w, h, w, &scratch, boxes, 4), 2);
    EXPECT_EQ(edges(boxes[1]), (std::vector<int>{150, 10, 165, 50}));
}

// One box per person: two persons apart get one each (largest first), a
// hand beside one joins its box, and persons whose boxes overlap share one.
TEST(PersonCrop, PersonBoxesGiveEachPersonTheirOwn) {
    const int w = 400, h = 200;
    std::vector<uint8_t> alpha(w * h, 0);
    fillBox(alpha, w, {20, 40, 60, 160}, 255);    // a person
    fillBox(alpha, w, {66, 80, 70, 84}, 255);     // their hand
    fillBox(alpha, w, {250, 20, 320, 180}, 255);  // a larger person
    awpe::PersonRegions scratch;
    awpe::CropBox boxes[4];
    ASSERT_EQ(awpe::personBoxes(alpha.data(), w, h, w, &scratch, boxes, 4), 2);
    EXPECT_EQ(boxes[0].x0, 250);
    EXPECT_EQ(boxes[0].x1, 320);
    EXPECT_EQ(boxes[1].x0, 20);
    EXPECT_EQ(boxes[1].x1, 70);
    EXPECT_EQ(awpe::personBoxes(alpha.data(), w, h, w, &scratch, boxes, 1), 1);  // the smaller left out
    EXPECT_EQ(boxes[0].x0, 250);
    fillBox(alpha, w, {100, 10, 300, 30}, 255);  // a third across the top of both boxes: one box
    ASSERT_EQ(awpe::personBoxes(alpha.data(), w, h, w, &scratch, boxes, 4), 1);
    EXPECT_EQ(boxes[0].x0, 20);
    EXPECT_EQ(boxes[0].x1, 320);
    std::fill(alpha.begin(), alpha.end(), uint8_t(0));
    EXPECT_EQ(awpe::personBoxes(alpha.data(), w, h, w, &scratch, boxes, 4), 0);
}

// The motion search finds a textured picture's shift from samples of it,
// around the shift it is told to expect, and stays put on a picture that
// did not move.
TEST(PersonMotion, FindsTheShiftOfAPieceOfPicture) {
    const int w = 96, h = 64;
    awtest::XorShift rng(11);
    std::vector<uint8_t> before(w * h), now(w * h);
    // Noise smoothed over 2 x 2, as a quarter-size luma is.
    std::vector<uint8_t> noise(w * h);
    for (uint8_t& v : noise) v = uint8_t(rng.below(256));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int x1 = std::min(x + 1, w - 1), y1 = std::min(y + 1, h - 1);
            before[y * w + x] = uint8_t((noise[y * w + x] + noise[y * w + x1] + noise[y1 * w + x] + noise[y1 * w + x1]) / 4);
        }
    std::vector<uint8_t> look;
    std::vector<uint32_t> at;
    for (int y = 20; y < 44; y += 2)
        for (int x = 30; x < 66; x += 2) {
            look.push_back(before[y * w + x]);
            at.push_back(uint32_t(x) | uint32_t(y) << 16);
        }
    const struct {
        int dx, dy, cx, cy;
    } cases[] = {{0, 0, 0, 0}, {3, -2, 0, 0}, {-5, 1, -3, 0}, {2, 6, 1, 4}};
    for (const auto& c : cases) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int sx = std::min(std::max(x - c.dx, 0), w - 1), sy = std::min(std::max(y - c.dy, 0), h - 1);
                now[y * w + x] = before[sy * w + sx];
            }
        const awpe::Shift s =
            awpe::findShift(look.data(), at.data(), int(look.size()), now.data(), w, h, c.cx, c.cy, 3);
        EXPECT_NEAR(s.x, c.dx, 0.3) << c.dx << "," << c.dy;
        EXPECT_NEAR(s.y, c.dy, 0.3) << c.dx << "," << c.dy;
        EXPECT_LT(s.cost, 1.0f);
    }
}

// Settling where the picture stands still: still cells move towards the
// new answer as smoothTemporalRow moves them, moving cells take it.
TEST(PersonMotion, SettlesWhereStillAndFollowsWhereMoving) {
    const float cur[4] = {0.6f, 0.6f, 0.6f, 0.6f};
    float state[4] = {0.5f, 0.5f, 0.5f, 0.5f}, expect[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    const uint8_t now[4] = {100, 100, 140, 100}, before[4] = {100, 105, 100, 100};
    awpe::settleWhereStillRow(state, cur, now, before, 4, 0.2f, 10);
    awpe::smoothTemporalRow(expect, cur, 4, 0.2f);
    EXPECT_FLOAT_EQ(state[0], expect[0]);
    EXPECT_FLOAT_EQ(state[1], expect[1]);  // 5 levels: camera noise, still
    EXPECT_FLOAT_EQ(state[2], 0.6f);       // 40 levels: moving
    EXPECT_FLOAT_EQ(state[3], expect[3]);
    EXPECT_LT(expect[0], 0.6f);
}

// Guided filter written out plainly: direct box sums and per-pixel bilinear
// sampling of the coefficients.
std::vector<uint8_t> guidedReference(const std::vector<uint8_t>& guideLow, const std::vector<float>& mask, int lw,
                                     int lh, const std::vector<uint8_t>& guideOut, int ow, int oh, int r, float eps) {
    const std::size_t n = std::size_t(lw) * lh;
    std::vector<float> I(n), Ip(n), II(n);
    for (std::size_t i = 0; i < n; ++i) I[i] = guideLow[i] / 255.0f, Ip[i] = I[i] * mask[i], II[i] = I[i] * I[i];
    const auto mI = boxMeanReference(I, lw, lh, r), mP = boxMeanReference(mask, lw, lh, r);
    const auto mIp = boxMeanReference(Ip, lw, lh, r), mII = boxMeanReference(II, lw, lh, r);
    std::vector<float> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = (mIp[i] - mI[i] * mP[i]) / (mII[i] - mI[i] * mI[i] + eps);
        b[i] = mP[i] - a[i] * mI[i];
    }
    const auto ma = boxMeanReference(a, lw, lh, r), mb = boxMeanReference(b, lw, lh, r);
    auto sample = [&](const std::vector<float>& p, float sx, float sy) {
        sx = std::min(std::max(sx, 0.0f), float(lw - 1));
        sy = std::min(std::max(sy, 0.0f), float(lh - 1));
        const int x0 = int(sx), y0 = int(sy), x1 = std::min(x0 + 1, lw - 1), y1 = std::min(y0 + 1, lh - 1);
        const float fx = sx - x0, fy = sy - y0;
        const float top = p[y0 * lw + x0] * (1 - fx) + p[y0 * lw + x1] * fx;
        const float bottom = p[y1 * lw + x0] * (1 - fx) + p[y1 * lw + x1] * fx;
        return top * (1 - fy) + bottom * fy;
    };
    std::vector<uint8_t> out(std::size_t(ow) * oh);
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            const float sx = (x + 0.5f) * lw / ow - 0.5f, sy = (y + 0.5f) * lh / oh - 0.5f;
            const float q = sample(ma, sx, sy) * guideOut[y * ow + x] / 255.0f + sample(mb, sx, sy);
            out[y * ow + x] = uint8_t(std::lround(std::min(std::max(q, 0.0f), 1.0f) * 255.0f));
        }
    return out;
}

struct GuidedCase {
    int lowW, lowH, outW, outH, radius;
    bool regions;  // mask of flat 0 and 1 regions (a disk) instead of noise
};
void PrintTo(const GuidedCase& c, std::ostream* os) {
    *os << c.lowW << "x" << c.lowH << "->" << c.outW << "x" << c.outH << " r" << c.radius
        << (c.regions ? " regions" : " noise");
}

class GuidedTest : public ::testing::TestWithParam<GuidedCase> {};

TEST_P(GuidedTest, MatchesPlainGuidedFilter) {
    const GuidedCase c = GetParam();
    const auto guideOut = randomBytes(std::size_t(c.outW) * c.outH, 21);
    const auto guideLow = randomBytes(std::size_t(c.lowW) * c.lowH, 22);
    auto mask = randomFloats(std::size_t(c.lowW) * c.lowH, 23);
    if (c.regions) {
        // A disk: wide flat areas, where the upsampler skips work, and an edge.
        for (int y = 0; y < c.lowH; ++y)
            for (int x = 0; x < c.lowW; ++x)
                mask[y * c.lowW + x] = std::hypot(x - c.lowW * 0.4, y - c.lowH * 0.5) < c.lowH * 0.3 ? 1.0f : 0.0f;
    }
    awpe::GuidedUpsampler g;
    g.configure(c.lowW, c.lowH, c.outW, c.outH);
    std::vector<uint8_t> out(std::size_t(c.outW) * c.outH);
    awpe::GuidedParams p;
    p.radius = c.radius;
    p.eps = 1e-2f;
    g.run(guideLow.data(), mask.data(), guideOut.data(), c.outW, out.data(), c.outW, p);
    const auto ref = guidedReference(guideLow, mask, c.lowW, c.lowH, guideOut, c.outW, c.outH, c.radius, p.eps);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], ref[i], 1) << "at " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, GuidedTest,
                         ::testing::Values(GuidedCase{1, 1, 1, 1, 1, false}, GuidedCase{1, 1, 5, 3, 2, false},
                                           GuidedCase{7, 5, 7, 5, 1, false}, GuidedCase{9, 5, 23, 13, 2, false},
                                           GuidedCase{32, 18, 81, 45, 3, false}, GuidedCase{16, 16, 33, 17, 2, false},
                                           GuidedCase{64, 36, 161, 91, 2, true}, GuidedCase{256, 144, 641, 361, 2, true},
                                           GuidedCase{31, 17, 300, 150, 1, true}));

TEST(GuidedUpsampler, SharedScratchKeepsNothingBetweenRuns) {
    // Two upsamplers of different sizes in one scratch, which is filled with
    // NaN before every run: each gives what it gives in scratch of its own.
    struct Use {
        int lw, lh, ow, oh;
        std::vector<uint8_t> guideLow, guideOut;
        std::vector<float> mask;
        awpe::GuidedUpsampler alone, shared;
        std::vector<uint8_t> run(awpe::GuidedUpsampler& g) {
            std::vector<uint8_t> out(std::size_t(ow) * oh);
            g.run(guideLow.data(), mask.data(), guideOut.data(), ow, out.data(), ow, awpe::GuidedParams());
            return out;
        }
    };
    Use uses[2] = {{64, 36, 161, 91, {}, {}, {}, {}, {}}, {9, 5, 23, 13, {}, {}, {}, {}, {}}};
    auto scratch = std::make_shared<awpe::GuidedScratch>();
    for (Use& u : uses) {
        const std::size_t n = std::size_t(u.lw) * u.lh;
        u.guideLow = randomBytes(n, 31);
        u.guideOut = randomBytes(std::size_t(u.ow) * u.oh, 32);
        u.mask = randomFloats(n, 33);
        for (std::size_t i = 0; i < n / 2; ++i) u.mask[i] = 0.0f;  // flat spans, which skip work
        u.alone.configure(u.lw, u.lh, u.ow, u.oh);
        u.shared.shareScratch(scratch);
        u.shared.configure(u.lw, u.lh, u.ow, u.oh);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int i : {1, 0, 1, 0}) {
        for (auto* v : {&scratch->a, &scratch->b, &scratch->meanA, &scratch->meanB, &scratch->tmp, &scratch->expandedA,
                        &scratch->expandedB})
            std::fill(v->begin(), v->end(), nan);
        std::fill(scratch->zero.begin(), scratch->zero.end(), uint8_t(1));
        std::fill(scratch->full.begin(), scratch->full.end(), uint8_t(1));
        EXPECT_EQ(uses[i].run(uses[i].shared), uses[i].run(uses[i].alone)) << "upsampler " << i;
    }
}

TEST(GuidedUpsampler, SnapsABlurredMaskEdgeToTheGuideEdge) {
    // Low-resolution mask: a soft ramp across columns 6..10 of 16; the
    // full-resolution guide has a hard edge at column 32 of 64.
    const int lw = 16, lh = 8, ow = 64, oh = 32;
    std::vector<float> mask(lw * lh);
    std::vector<uint8_t> guideLow(lw * lh), guideOut(ow * oh);
    for (int y = 0; y < lh; ++y)
        for (int x = 0; x < lw; ++x) {
            mask[y * lw + x] = std::min(1.0f, std::max(0.0f, (x - 6) / 4.0f));
            guideLow[y * lw + x] = x < 8 ? 40 : 200;
        }
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) guideOut[y * ow + x] = x < 32 ? 40 : 200;
    awpe::GuidedUpsampler g;
    g.configure(lw, lh, ow, oh);
    std::vector<uint8_t> out(ow * oh);
    awpe::GuidedParams p;
    p.radius = 2;
    g.run(guideLow.data(), mask.data(), guideOut.data(), ow, out.data(), ow, p);
    const int row = oh / 2;
    // Two pixels either side of the guide's edge are far apart, much farther
    // than the mask's own ramp (0.25 per low pixel over a 4-pixel step).
    EXPECT_LT(out[row * ow + 30], 90);
    EXPECT_GT(out[row * ow + 33], 160);
}

} // namespace

// ---- colours deciding where the model is unsure ---------------------------------------

// A 64x64 picture: person (p 1) on the left, background (p 0) on the
// right, and between them a strip of columns 28..35 the model is unsure of
// (p), coloured like one side or the other.
struct LeanCase {
    const char* what;
    float p;
    uint8_t personY, backgroundY, stripY;
    float minOut, maxOut;
};
void PrintTo(const LeanCase& c, std::ostream* os) { *os << c.what; }

class ColourLeanTest : public ::testing::TestWithParam<LeanCase> {};

TEST_P(ColourLeanTest, UnsureCellsLeanToTheSideOfTheirColour) {
    const LeanCase c = GetParam();
    constexpr int w = 64, h = 64;
    std::vector<float> p(w * h), out(w * h, -1.0f);
    std::vector<uint8_t> y(w * h), u(32 * 32, 128), v(32 * 32, 128);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            const bool strip = x >= 28 && x < 36;
            p[r * w + x] = strip ? c.p : x < 28 ? 1.0f : 0.0f;
            y[r * w + x] = strip ? c.stripY : x < 28 ? c.personY : c.backgroundY;
        }
    awpe::ColourRefiner refiner;
    refiner.refine(p.data(), y.data(), u.data(), v.data(), w, h, out.data());
    for (int r = 0; r < h; ++r) {
        EXPECT_EQ(out[r * w + 5], 1.0f);   // the sure cells stay as the model said
        EXPECT_EQ(out[r * w + 60], 0.0f);
        for (int x = 28; x < 36; ++x) {
            ASSERT_GE(out[r * w + x], c.minOut) << "row " << r << " column " << x;
            ASSERT_LE(out[r * w + x], c.maxOut) << "row " << r << " column " << x;
        }
    }
}

// The sides' colours come from every other cell of every fourth row, at
// a width whose sampled columns end off a vector: sure cells elsewhere may
// change side and colour without moving any output, a sampled one moves
// some. Random sides, colours and unsure cells, so that the sums matter.
TEST(ColourRefine, SidesAreReadFromEveryOtherCellOfEveryFourthRow) {
    constexpr int w = 45, h = 39, cw = 23, ch = 20;
    awtest::XorShift rng(41);
    std::vector<float> p(w * h);
    std::vector<uint8_t> y(w * h), u(cw * ch), v(cw * ch);
    for (float& x : p) x = rng.below(5) == 0 ? 0.2f + 0.6f * rng.unit() : rng.below(2) ? 1.0f : 0.0f;
    for (uint8_t& x : y) x = uint8_t(rng.below(256));
    for (uint8_t& x : u) x = uint8_t(rng.below(256));
    for (uint8_t& x : v) x = uint8_t(rng.below(256));
    auto refined = [&](const std::vector<float>& pp, const std::vector<uint8_t>& yy) {
        std::vector<float> out(w * h);
        awpe::ColourRefiner().refine(pp.data(), yy.data(), u.data(), v.data(), w, h, out.data());
        return out;
    };
    const std::vector<float> before = refined(p, y);
    auto flipSure = [&](std::vector<float>& pp, std::vector<uint8_t>& yy, bool sampled) {
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) {
                const int i = r * w + x;
                if ((r % 4 == 0 && x % 2 == 0 && x + 1 < w) != sampled || (pp[i] != 0.0f && pp[i] != 1.0f)) continue;
                pp[i] = 1.0f - pp[i];
                yy[i] = uint8_t(255 - yy[i]);
            }
    };
    auto p2 = p;
    auto y2 = y;
    flipSure(p2, y2, false);
    const std::vector<float> after = refined(p2, y2);
    for (int i = 0; i < w * h; ++i) {
        const bool flipped = p2[i] != p[i];
        ASSERT_EQ(after[i], flipped ? p2[i] : before[i]) << "cell " << i;
    }
    flipSure(p, y, true);
    EXPECT_NE(refined(p, y), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ColourLeanTest,
    ::testing::Values(LeanCase{"PersonColoured", 0.5f, 200, 40, 200, 0.9f, 1.0f},
                      LeanCase{"BackgroundColoured", 0.5f, 200, 40, 40, 0.0f, 0.1f},
                      // Sides of the same colour say nothing.
                      LeanCase{"SidesAlike", 0.5f, 120, 121, 40, 0.49f, 0.51f},
                      // Nearly sure: moved only a little, so that it does not jump when the
                      // camera's noise takes it over the line.
                      LeanCase{"NearlySure", 0.88f, 200, 40, 40, 0.70f, 0.88f},
                      LeanCase{"Sure", 0.95f, 200, 40, 40, 0.95f, 0.95f}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- the edge's colours checked where the model is sure -------------------------------

namespace {

// ColourChoke as its comments say, in doubles: per cell at half size its
// sides and colour, the window's means by direct sums, the target and the
// trust, each cell of the 2x2 lowered towards the target (the engine's
// float sums differ from it by up to about 1e-3). Cells whose
// sides' share lies on the threshold (either outcome is right) are marked
// in undecided.
std::vector<float> chokeReference(std::vector<float> s, const std::vector<uint8_t>& y, const std::vector<uint8_t>& u,
                                  const std::vector<uint8_t>& v, int w, int h, std::vector<bool>* undecided) {
    const awpe::ChokeTerms t = awpe::ColourChoke::kTerms;
    const int r = awpe::ColourChoke::kRadius, hw = (w + 1) / 2, hh = (h + 1) / 2;
    std::vector<uint8_t> luma(std::size_t(hw) * hh);
    awpe::scalePlane(y.data(), w, w, h, luma.data(), hw, hw, hh, awpe::kScaleBox);
    auto colour = [&](int j, int k) { return k == 0 ? double(luma[j]) : double(k == 1 ? u[j] : v[j]); };
    const double wk[3] = {1.0, t.chromaWeight, t.chromaWeight};
    std::vector<int> side(luma.size());  // 1 person, 2 background, 0 neither
    for (int cy = 0; cy < hh; ++cy)
        for (int cx = 0; cx < hw; ++cx) {
            bool person = true, background = true;
            for (int yy = 2 * cy; yy < std::min(2 * cy + 2, h); ++yy)
                for (int xx = 2 * cx; xx < std::min(2 * cx + 2, w); ++xx) {
                    person = person && s[yy * w + xx] >= awpe::kChokeSure;
                    background = background && s[yy * w + xx] <= 1.0f - awpe::kChokeSure;
                }
            side[cy * hw + cx] = person ? 1 : background ? 2 : 0;
        }
    undecided->assign(s.size(), false);
    const std::vector<float> before = s;
    for (int cy = 0; cy < hh; ++cy)
        for (int cx = 0; cx < hw; ++cx) {
            double count = 0, n[3] = {}, sum[3][3] = {}, squares[3] = {};
            for (int yy = std::max(cy - r, 0); yy <= std::min(cy + r, hh - 1); ++yy)
                for (int xx = std::max(cx - r, 0); xx <= std::min(cx + r, hw - 1); ++xx) {
                    const int j = yy * hw + xx, k = side[j];
                    ++count;
                    n[k] += 1;
                    for (int c = 0; c < 3; ++c) {
                        sum[k][c] += colour(j, c);
                        squares[k] += wk[c] * wk[c] * colour(j, c) * colour(j, c);
                    }
                }
            const int j = cy * hw + cx;
            const double shares[2] = {n[1] / count, n[2] / count};
            const bool onLine = std::fabs(shares[0] - t.minShare) < 1e-5 || std::fabs(shares[1] - t.minShare) < 1e-5;
            if (shares[0] < t.minShare || shares[1] < t.minShare) {
                if (!onLine) continue;
            }
            double d[2], mean[2][3];
            for (int k = 1; k <= 2; ++k) {
                double m2 = 0, dist2 = 0;
                for (int c = 0; c < 3; ++c) {
                    mean[k - 1][c] = sum[k][c] / std::max(n[k], 1.0);
                    m2 += wk[c] * wk[c] * mean[k - 1][c] * mean[k - 1][c];
                    dist2 += wk[c] * wk[c] * (colour(j, c) - mean[k - 1][c]) * (colour(j, c) - mean[k - 1][c]);
                }
                const double spread2 = std::max(squares[k] / std::max(n[k], 1.0) - m2, double(t.minSpread) * t.minSpread);
                d[k - 1] = std::sqrt(dist2 / spread2);
            }
            const double q = d[1] / std::max(d[0] + d[1], 1e-6);
            const double target = std::min(std::max(0.5 + t.slope * (q - 0.5), 0.0), 1.0);
            double apart2 = 0;
            for (int c = 0; c < 3; ++c) apart2 += wk[c] * wk[c] * (mean[0][c] - mean[1][c]) * (mean[0][c] - mean[1][c]);
            const double trust = std::sqrt(std::min(apart2 / (double(t.separation) * t.separation), 1.0));
            for (int yy = 2 * cy; yy < std::min(2 * cy + 2, h); ++yy)
                for (int xx = 2 * cx; xx < std::min(2 * cx + 2, w); ++xx) {
                    const int i = yy * w + xx;
                    s[i] = float(std::min(double(before[i]), before[i] + trust * (target - before[i])));
                    (*undecided)[i] = onLine;
                }
        }
    return s;
}

} // namespace

// The check's rows on each kernel path, at widths around the vectors'.
class ChokeRowsTest : public ::testing::TestWithParam<int> {
protected:
    // The effect rows and the pixel rows of every path the process runs.
    struct PathRows {
        const awpe::EffectRows& effect;
        const awpe::PixelRows& pixel;
    };
    static std::vector<PathRows> paths() {
        std::vector<PathRows> out;
        for (auto path : awcpu::kKernelPaths)
            if (awpe::effectRowsFor(path)) out.push_back({*awpe::effectRowsFor(path), *awpe::pixelRowsFor(path)});
        return out;
    }
};

// Sides of probabilities at and around the thresholds, then the planes'
// sums and the counts moved down 12 rows with a window of 9 rows: at each
// row exactly the window's sums of the planes as the kernels' comments
// define them.
TEST_P(ChokeRowsTest, SidesAndWindowSumsMatchTheirDefinitions) {
    const int n = GetParam(), width = 2 * n - (n % 2), rows = 12, r = awpe::kChokeRadius;
    const float w2 = 9.0f;
    const float values[] = {0.0f, 1.0f, 0.99f, 0.01f, 0.995f, 0.005f, 0.5f, 0.989f, 0.0101f};
    XorShift rng{uint32_t(n)};
    std::vector<float> s(std::size_t(2 * rows) * width);
    for (auto& x : s) x = values[rng.below(3) ? rng.below(2) : rng.below(9)];
    const auto y = randomBytes(std::size_t(rows) * n, 5), u = randomBytes(y.size(), 6), v = randomBytes(y.size(), 7);
    for (const PathRows& path : paths()) {
        std::vector<uint8_t> person(y.size()), background(y.size());
        for (int k = 0; k < rows; ++k) {
            const float *s0 = s.data() + std::size_t(2 * k) * width, *s1 = s0 + width;
            path.effect.chokeSidesRow(s0, s1, person.data() + k * n, background.data() + k * n, n, width);
            for (int j = 0; j < n; ++j) {
                float least = 1.0f, most = 0.0f;
                for (int x = 2 * j; x < std::min(2 * j + 2, width); ++x)
                    least = std::min({least, s0[x], s1[x]}), most = std::max({most, s0[x], s1[x]});
                ASSERT_EQ(person[k * n + j], least >= awpe::kChokeSure ? 1 : 0) << "row " << k << " cell " << j;
                ASSERT_EQ(background[k * n + j], most <= 1.0f - awpe::kChokeSure ? 1 : 0) << "row " << k << " cell " << j;
            }
        }
        const std::vector<uint8_t> none(n, 0);
        auto rowOf = [&](int k) {
            if (k < 0 || k >= rows) return awpe::ChokeRow{none.data(), none.data(), none.data(), none.data(), none.data()};
            const std::size_t at = std::size_t(k) * n;
            return awpe::ChokeRow{person.data() + at, background.data() + at, y.data() + at, u.data() + at, v.data() + at};
        };
        std::vector<float> sums(awpe::kChokePlanes * n, 0.0f);
        std::vector<uint8_t> counts(2 * n, 0);
        float* planes[awpe::kChokePlanes];
        for (int p = 0; p < awpe::kChokePlanes; ++p) planes[p] = sums.data() + p * n;
        for (int k = 0; k < r; ++k) {
            path.effect.chokeSlideRow(planes, rowOf(k), rowOf(-1), n, 3.0f);
            path.effect.chokeCountRow(counts.data(), counts.data() + n, rowOf(k), rowOf(-1), n);
        }
        for (int k = 0; k < rows; ++k) {
            path.effect.chokeSlideRow(planes, rowOf(k + r), rowOf(k - r - 1), n, 3.0f);
            path.effect.chokeCountRow(counts.data(), counts.data() + n, rowOf(k + r), rowOf(k - r - 1), n);
            for (int j = 0; j < n; ++j) {
                double want[awpe::kChokePlanes] = {};
                for (int i = std::max(k - r, 0); i <= std::min(k + r, rows - 1); ++i) {
                    const std::size_t c = std::size_t(i) * n + j;
                    const double colour[5] = {1, double(y[c]), double(u[c]), double(v[c]),
                                              double(y[c]) * y[c] + w2 * (double(u[c]) * u[c] + double(v[c]) * v[c])};
                    for (int p = 0; p < 5; ++p) {
                        want[p] += person[c] * colour[p];
                        want[5 + p] += background[c] * colour[p];
                    }
                }
                for (int p = 0; p < awpe::kChokePlanes; ++p)
                    ASSERT_EQ(double(sums[p * n + j]), want[p]) << "row " << k << " cell " << j << " plane " << p;
                ASSERT_EQ(counts[j], want[0]) << "row " << k << " cell " << j;
                ASSERT_EQ(counts[n + j], want[5]) << "row " << k << " cell " << j;
            }
        }
    }
}

// The near cells from the counts, and the means across of any span, as
// the whole row's: sums as large as the squares' planes reach, so that a
// different order of the additions would round differently.
TEST_P(ChokeRowsTest, NearCellsAndSpanMeansMatchTheWholeRow) {
    const int n = GetParam(), r = awpe::kChokeRadius;
    XorShift rng{uint32_t(3 * n)};
    std::vector<uint8_t> person(n + 2 * r, 0), background(n + 2 * r, 0), least(n), near(n);
    for (int j = 0; j < n; ++j) {
        person[r + j] = uint8_t(rng.below(10));
        background[r + j] = uint8_t(rng.below(10));
        least[j] = uint8_t(rng.below(4) ? 10 + rng.below(30) : 255);
    }
    std::vector<float> sums(awpe::kChokePlanes * n), whole(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i] = float(rng.below(11000000));
    for (const PathRows& path : paths()) {
        path.effect.chokeNearRow(person.data() + r, background.data() + r, least.data(), near.data(), n);
        for (int j = 0; j < n; ++j) {
            int p = 0, b = 0;
            for (int k = j; k <= j + 2 * r; ++k) p += person[k], b += background[k];
            ASSERT_EQ(near[j], p >= least[j] && b >= least[j] ? 1 : 0) << "cell " << j;
        }
        const float* rows[awpe::kChokePlanes];
        for (int p = 0; p < awpe::kChokePlanes; ++p) {
            rows[p] = sums.data() + p * n;
            path.pixel.boxAcross(rows[p], whole.data() + p * n, n, r);
        }
        for (int c0 = 0; c0 < n; c0 += 1 + c0 / 7)
            for (int c1 = c0 + 1; c1 <= n; c1 += 1 + (c1 - c0) / 5) {
                std::vector<float> span(awpe::kChokePlanes * (c1 - c0));
                float* out[awpe::kChokePlanes];
                for (int p = 0; p < awpe::kChokePlanes; ++p) out[p] = span.data() + p * (c1 - c0);
                path.effect.chokeBoxSpan(rows, out, c0, c1, n);
                for (int p = 0; p < awpe::kChokePlanes; ++p)
                    for (int j = c0; j < c1; ++j)
                        ASSERT_EQ(out[p][j - c0], whole[p * n + j]) << "span " << c0 << ".." << c1 << " cell " << j;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, ChokeRowsTest, ::testing::Values(1, 3, 4, 5, 8, 9, 13, 16, 17, 63, 128, 641));

struct ChokeCase {
    int width, height;
    double centre = 0.45;  // of the disk, as a share of the width: at 1 an odd width's last column cuts it
};
void PrintTo(const ChokeCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class ColourChokeTest : public ::testing::TestWithParam<ChokeCase> {};

// A disk the model is sure of, a ring around it (sure on every other row:
// no cell of it is a side), background outside;
// the person in two colours (a shirt's stripes), the background in a third,
// the ring in any, all with noise: every branch of the decision is taken
// somewhere.
struct ChokePicture {
    std::vector<float> s;
    std::vector<uint8_t> y, u, v;
};
ChokePicture chokePicture(const ChokeCase& c) {
    const int w = c.width, h = c.height, hw = (w + 1) / 2, hh = (h + 1) / 2;
    awtest::XorShift rng(77);
    ChokePicture pic;
    std::vector<float>& s = pic.s;
    s.resize(std::size_t(w) * h);
    pic.y.resize(s.size());
    pic.u.resize(std::size_t(hw) * hh);
    pic.v.resize(pic.u.size());
    const uint8_t palette[3][3] = {{60, 150, 110}, {170, 120, 140}, {70, 100, 150}};
    auto noisy = [&](int value) { return uint8_t(std::min(std::max(value + int(rng.below(13)) - 6, 0), 255)); };
    auto region = [&](int x, int yy) {
        const double d = std::hypot(x - w * c.centre, yy - h * 0.5) - 0.3 * std::max(w, h);
        return d < 0 ? 0 : d < 5 ? 1 : 2;  // person, ring, background
    };
    for (int yy = 0; yy < h; ++yy)
        for (int x = 0; x < w; ++x) {
            const int k = region(x, yy);
            s[yy * w + x] = k == 0 ? (rng.below(8) ? 1.0f : 0.995f)
                            : k == 2 ? (rng.below(8) ? 0.0f : 0.004f)
                                     : (yy % 2 ? 0.9f * rng.unit() : 1.0f);
            const int colour = k == 0 ? (x / 3) % 2 : k == 2 ? 2 : int(rng.below(3));
            pic.y[yy * w + x] = noisy(palette[colour][0]);
        }
    for (int yy = 0; yy < hh; ++yy)
        for (int x = 0; x < hw; ++x) {
            const int k = region(2 * x, 2 * yy);
            const int colour = k == 0 ? (2 * x / 3) % 2 : k == 2 ? 2 : int(rng.below(3));
            pic.u[yy * hw + x] = noisy(palette[colour][1]);
            pic.v[yy * hw + x] = noisy(palette[colour][2]);
        }
    return pic;
}

TEST_P(ColourChokeTest, MatchesPlainReference) {
    const ChokeCase c = GetParam();
    const int w = c.width, h = c.height;
    ChokePicture pic = chokePicture(c);
    std::vector<float>& s = pic.s;
    const std::vector<uint8_t>&y = pic.y, &u = pic.u, &v = pic.v;
    std::vector<bool> undecided;
    const auto want = chokeReference(s, y, u, v, w, h, &undecided);
    const std::vector<float> before = s;
    awpe::ColourChoke choke;
    choke.apply(s.data(), y.data(), u.data(), v.data(), w, h);
    int lowered = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!undecided[i]) {
            ASSERT_NEAR(s[i], want[i], 3e-3f) << "cell " << i % w << ", " << i / w;
        }
        lowered += want[i] < before[i] - 0.2f;
    }
    // On the larger pictures the ring's background-coloured cells go.
    if (w >= 45 && h >= 39) {
        EXPECT_GT(lowered, 0);
    }
}

// The check as first built, in the engine's floats: every cell's ten
// planes, their sums down the columns and means across over whole rows
// (PixelRows::boxAcross), every cell of a row decided by chokeTargetRow
// and lowered where it has any trust.
std::vector<float> chokeWholeRows(std::vector<float> s, const std::vector<uint8_t>& y, const std::vector<uint8_t>& u,
                                  const std::vector<uint8_t>& v, int w, int h) {
    const int r = awpe::ColourChoke::kRadius, hw = (w + 1) / 2, hh = (h + 1) / 2;
    const std::size_t n = std::size_t(hw) * hh;
    const float w2 = awpe::ColourChoke::kTerms.chromaWeight * awpe::ColourChoke::kTerms.chromaWeight;
    std::vector<uint8_t> luma(n);
    awpe::scalePlane(y.data(), w, w, h, luma.data(), hw, hw, hh, awpe::kScaleBox);
    std::vector<float> planes(awpe::kChokePlanes * n);
    for (int cy = 0; cy < hh; ++cy)
        for (int cx = 0; cx < hw; ++cx) {
            float least = 1.0f, most = 0.0f;
            for (int yy = 2 * cy; yy < std::min(2 * cy + 2, h); ++yy)
                for (int xx = 2 * cx; xx < std::min(2 * cx + 2, w); ++xx) {
                    least = std::min(least, s[yy * w + xx]);
                    most = std::max(most, s[yy * w + xx]);
                }
            const std::size_t j = std::size_t(cy) * hw + cx;
            const float fy = luma[j], fu = u[j], fv = v[j];
            const float colour[5] = {1.0f, fy, fu, fv, fy * fy + w2 * (fu * fu + fv * fv)};
            const float on[2] = {least >= awpe::kChokeSure ? 1.0f : 0.0f, most <= 1.0f - awpe::kChokeSure ? 1.0f : 0.0f};
            for (int p = 0; p < awpe::kChokePlanes; ++p) planes[p * n + j] = on[p / 5] * colour[p % 5];
        }
    std::vector<float> sums(awpe::kChokePlanes * hw), means(sums.size()), target(hw), trust(hw);
    for (int cy = 0; cy < hh; ++cy) {
        const int lo = std::max(cy - r, 0), hi = std::min(cy + r, hh - 1);
        const float* m[awpe::kChokePlanes];
        for (int p = 0; p < awpe::kChokePlanes; ++p) {
            float* sum = sums.data() + p * hw;
            std::fill(sum, sum + hw, 0.0f);
            for (int k = lo; k <= hi; ++k)
                for (int x = 0; x < hw; ++x) sum[x] += planes[p * n + std::size_t(k) * hw + x];
            awpe::pixelRows().boxAcross(sum, means.data() + p * hw, hw, r);
            m[p] = means.data() + p * hw;
        }
        awpe::ChokeTerms terms = awpe::ColourChoke::kTerms;
        terms.minShare *= float(hi - lo + 1);
        const std::size_t at = std::size_t(cy) * hw;
        awpe::chokeTargetRow(luma.data() + at, u.data() + at, v.data() + at, m, target.data(), trust.data(), hw, terms);
        for (int cx = 0; cx < hw; ++cx)
            if (trust[cx] != 0.0f)
                for (int yy = 2 * cy; yy < std::min(2 * cy + 2, h); ++yy)
                    for (int xx = 2 * cx; xx < std::min(2 * cx + 2, w); ++xx) {
                        float& cell = s[yy * w + xx];
                        cell = std::min(cell, cell + trust[cx] * (target[cx] - cell));
                    }
    }
    return s;
}

// Deciding only the cells near both sides, in batches, changes no value:
// the same floats as every cell of every row decided.
TEST_P(ColourChokeTest, SameFloatsAsEveryCellDecided) {
    ChokePicture pic = chokePicture(GetParam());
    const int w = GetParam().width, h = GetParam().height;
    const auto want = chokeWholeRows(pic.s, pic.y, pic.u, pic.v, w, h);
    // Its scratch first left by a wider picture, then by this one.
    awpe::ColourChoke choke;
    ChokePicture wide = chokePicture({1031, 9});
    choke.apply(wide.s.data(), wide.y.data(), wide.u.data(), wide.v.data(), 1031, 9);
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<float> s = pic.s;
        choke.apply(s.data(), pic.y.data(), pic.u.data(), pic.v.data(), w, h);
        for (std::size_t i = 0; i < s.size(); ++i)
            ASSERT_EQ(s[i], want[i]) << "cell " << i % w << ", " << i / w << " pass " << pass;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ColourChokeTest,
                         ::testing::Values(ChokeCase{1, 1}, ChokeCase{2, 3}, ChokeCase{7, 5}, ChokeCase{17, 12},
                                           ChokeCase{45, 39}, ChokeCase{45, 39, 1.0}, ChokeCase{256, 256},
                                           ChokeCase{1031, 7}));

// A 64x64 picture the model is sure of: person (columns 0..23), a ring it
// takes for the person too (24..27), background (28..). Colours as (Y, U,
// V); the ring's colour decides whether it stays.
struct RingCase {
    const char* what;
    uint8_t person[3], ring[3], background[3];
    float minRing, maxRing;
};
void PrintTo(const RingCase& c, std::ostream* os) { *os << c.what; }

class ColourChokeRingTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(ColourChokeRingTest, SureRingGoesOnlyWhereItHasTheBackgroundsColour) {
    const RingCase c = GetParam();
    constexpr int w = 64, h = 64, hw = 32;
    std::vector<float> s(w * h);
    std::vector<uint8_t> y(w * h), u(hw * hw), v(hw * hw);
    auto colourAt = [&](int x) { return x < 24 ? c.person : x < 28 ? c.ring : c.background; };
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            s[r * w + x] = x < 28 ? 1.0f : 0.0f;
            y[r * w + x] = colourAt(x)[0];
            if (r % 2 == 0 && x % 2 == 0) {
                u[(r / 2) * hw + x / 2] = colourAt(x)[1];
                v[(r / 2) * hw + x / 2] = colourAt(x)[2];
            }
        }
    // A cell the model was unsure of, coloured like the person, near the
    // edge: its colour would raise it, but only the unsure refiner may.
    s[40 * w + 23] = 0.5f;
    awpe::ColourChoke().apply(s.data(), y.data(), u.data(), v.data(), w, h);
    for (int r = 0; r < h; ++r) {
        EXPECT_EQ(s[r * w + 5], 1.0f) << "row " << r;  // the person, far from the edge
        EXPECT_EQ(s[r * w + 60], 0.0f) << "row " << r;
        for (int x = 24; x < 28; ++x) {
            ASSERT_GE(s[r * w + x], c.minRing) << "row " << r << " column " << x;
            ASSERT_LE(s[r * w + x], c.maxRing) << "row " << r << " column " << x;
        }
    }
    EXPECT_EQ(s[40 * w + 23], 0.5f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ColourChokeRingTest,
    ::testing::Values(
        // A gold sofa along a dark-blue jacket, at about its luma.
        RingCase{"BackgroundsHue", {60, 150, 110}, {62, 100, 150}, {62, 100, 150}, 0.0f, 0.05f},
        // Kept (to the float sums' rounding).
        RingCase{"PersonsHue", {60, 150, 110}, {58, 150, 110}, {62, 100, 150}, 0.999f, 1.0f},
        // Sides of one chroma, luma apart (a light wall along a grey ring
        // beside a dark neck): the ring of the background's luma goes too,
        // as the guided filter's luma fit cannot undo a ring the model is
        // sure of; one of the person's luma stays.
        RingCase{"BackgroundsLuma", {200, 128, 128}, {40, 128, 128}, {40, 128, 128}, 0.0f, 0.05f},
        RingCase{"PersonsLuma", {200, 128, 128}, {196, 128, 128}, {40, 128, 128}, 0.999f, 1.0f}),
    [](const auto& info) { return std::string(info.param.what); });
