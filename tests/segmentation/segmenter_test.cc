// Both served models end to end through the public interface, on the
// astronaut portrait, on every kernel path this CPU runs.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "segmenter.h"
#include "test_support.h"

namespace awseg::test {
namespace {

struct ServedModel {
    const char* name;
    const char* file;
    int width, height;
};

// A box in fractions of the picture, so one box serves both input sizes.
struct Box {
    const char* what;
    float x0, y0, x1, y1;
};

// Picked by looking at astronaut.png (512x512): the face, the orange suit
// left of the helmet, and plain studio wall at the top between the flag and
// the shuttle model and right of the shuttle.
const Box kPerson[] = {
    {"face", 0.36f, 0.16f, 0.52f, 0.32f},
    {"torso", 0.12f, 0.60f, 0.50f, 0.92f},
};
const Box kBackground[] = {
    {"wall above the shoulder", 0.62f, 0.04f, 0.70f, 0.16f},
    {"wall right of the shuttle", 0.90f, 0.02f, 0.99f, 0.14f},
};

// The input's memory is reused during a run: each run gets the picture anew.
bool runOnAstronaut(Segmenter& s) {
    Picture picture;
    std::string error;
    EXPECT_TRUE(readPng(assetPath("images/astronaut.png"), &picture, &error)) << error;
    if (picture.rgb.empty())
        return false;
    resizeToInput(picture, s.width(), s.height(), s.input());
    EXPECT_TRUE(s.run(&error)) << error;
    return true;
}

using ServedCase = std::tuple<ServedModel, KernelPath>;

class ServedModelTest : public ::testing::TestWithParam<ServedCase> {
protected:
    void SetUp() override {
        if (!kernelPathAvailable(path()))
            GTEST_SKIP() << "this CPU has no " << kernelPathName(path()) << " path";
        std::string error;
        m_Segmenter = Segmenter::load(assetPath(model().file), &error, path());
        ASSERT_TRUE(m_Segmenter) << error << " (run scripts/fetch-assets.sh if the file is missing)";
    }
    const ServedModel& model() const { return std::get<0>(GetParam()); }
    KernelPath path() const { return std::get<1>(GetParam()); }
    std::size_t pixels() const { return std::size_t(m_Segmenter->width()) * m_Segmenter->height(); }
    float meanOver(const Box& b) const {
        const int w = m_Segmenter->width(), h = m_Segmenter->height();
        const int x0 = int(b.x0 * w), x1 = int(b.x1 * w), y0 = int(b.y0 * h), y1 = int(b.y1 * h);
        double sum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                sum += m_Segmenter->output()[std::size_t(y) * w + x];
        return float(sum / double((x1 - x0) * (y1 - y0)));
    }
    std::unique_ptr<Segmenter> m_Segmenter;
};

TEST_P(ServedModelTest, HasTheServedInputSize) {
    EXPECT_EQ(m_Segmenter->width(), model().width);
    EXPECT_EQ(m_Segmenter->height(), model().height);
    EXPECT_GT(m_Segmenter->memoryBytes(), pixels() * 4 * 4); // at least input and output planes
}

TEST_P(ServedModelTest, FindsTheAstronaut) {
    ASSERT_TRUE(runOnAstronaut(*m_Segmenter));
    for (std::size_t i = 0; i < pixels(); ++i)
        ASSERT_TRUE(m_Segmenter->output()[i] >= 0.0f && m_Segmenter->output()[i] <= 1.0f) << "pixel " << i;
    for (const Box& b : kPerson)
        EXPECT_GT(meanOver(b), 0.8f) << b.what;
    for (const Box& b : kBackground)
        EXPECT_LT(meanOver(b), 0.2f) << b.what;
}

TEST_P(ServedModelTest, RepeatedRunsGiveTheSameMask) {
    Random rng(7);
    const std::vector<float> picture = rng.floats(pixels() * 3, 0.0f, 1.0f);
    std::copy(picture.begin(), picture.end(), m_Segmenter->input());
    std::string error;
    ASSERT_TRUE(m_Segmenter->run(&error)) << error;
    const std::vector<float> first(m_Segmenter->output(), m_Segmenter->output() + pixels());
    // A different picture in between must leave no trace.
    std::fill(m_Segmenter->input(), m_Segmenter->input() + pixels() * 3, 1.0f);
    ASSERT_TRUE(m_Segmenter->run(&error)) << error;
    std::copy(picture.begin(), picture.end(), m_Segmenter->input());
    ASSERT_TRUE(m_Segmenter->run(&error)) << error;
    EXPECT_EQ(std::vector<float>(m_Segmenter->output(), m_Segmenter->output() + pixels()), first);
}

const ServedModel kServedModels[] = {
    {"landscape", "models/selfie_segmentation_landscape.tflite", 256, 144},
    {"square", "models/selfie_segmentation.tflite", 256, 256},
};

TEST(SharedActivations, EachModelGivesItsOwnMask) {
    // Both models in the larger one's arena, which is filled with NaN before
    // every run, one model after the other: each gives the mask it gives
    // alone.
    for (KernelPath path : availableKernelPaths()) {
        SCOPED_TRACE(kernelPathName(path));
        std::unique_ptr<Segmenter> alone[2], shared[2];
        std::vector<float> pictures[2];
        Random rng(11);
        std::string error;
        for (int i = 0; i < 2; ++i) {
            alone[i] = Segmenter::load(assetPath(kServedModels[i].file), &error, path);
            shared[i] = Segmenter::load(assetPath(kServedModels[i].file), &error, path);
            ASSERT_TRUE(alone[i] && shared[i]) << error;
            pictures[i] = rng.floats(std::size_t(alone[i]->width()) * alone[i]->height() * 3, 0.0f, 1.0f);
        }
        Segmenter::shareActivations({shared[0].get(), shared[1].get()});
        const std::shared_ptr<ActivationArena> arena = shared[0]->activationArena();
        ASSERT_EQ(arena, shared[1]->activationArena());
        ASSERT_GE(arena->bytes(), alone[1]->activationArena()->bytes());
        auto mask = [&](Segmenter& s, int i, bool poison) {
            if (poison)
                std::fill(arena->data(), arena->data() + arena->bytes() / sizeof(float),
                          std::numeric_limits<float>::quiet_NaN());
            std::copy(pictures[i].begin(), pictures[i].end(), s.input());
            std::string why;
            EXPECT_TRUE(s.run(&why)) << why;
            return std::vector<float>(s.output(), s.output() + std::size_t(s.width()) * s.height());
        };
        for (int i : {0, 1, 0, 1})
            EXPECT_EQ(mask(*shared[i], i, true), mask(*alone[i], i, false)) << kServedModels[i].name;
    }
}

INSTANTIATE_TEST_SUITE_P(Segmentation, ServedModelTest,
                         ::testing::Combine(::testing::ValuesIn(kServedModels),
                                            ::testing::Values(KernelPath::kSse2, KernelPath::kAvx2,
                                                              KernelPath::kAvx512)),
                         [](const ::testing::TestParamInfo<ServedCase>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    kernelPathName(std::get<1>(info.param));
                         });

class KernelPathsTest : public ::testing::TestWithParam<ServedModel> {};

// The baseline's mask is every wider path's within rounding: the paths sum
// in other orders and only the baseline lacks FMA, nothing more may differ.
TEST_P(KernelPathsTest, GiveTheSameMask) {
    if (availableKernelPaths().size() < 2)
        GTEST_SKIP() << "this CPU has only the baseline path";
    std::string error;
    auto baseline = Segmenter::load(assetPath(GetParam().file), &error, KernelPath::kSse2);
    ASSERT_TRUE(baseline) << error;
    ASSERT_TRUE(runOnAstronaut(*baseline));
    for (KernelPath path : availableKernelPaths()) {
        if (path == KernelPath::kSse2)
            continue;
        SCOPED_TRACE(kernelPathName(path));
        auto fast = Segmenter::load(assetPath(GetParam().file), &error, path);
        ASSERT_TRUE(fast) << error;
        ASSERT_TRUE(runOnAstronaut(*fast));
        const std::size_t pixels = std::size_t(fast->width()) * fast->height();
        float worst = 0.0f;
        for (std::size_t i = 0; i < pixels; ++i)
            worst = std::max(worst, std::fabs(baseline->output()[i] - fast->output()[i]));
        EXPECT_LT(worst, 1e-3f);
    }
}

INSTANTIATE_TEST_SUITE_P(Segmentation, KernelPathsTest, ::testing::ValuesIn(kServedModels),
                         [](const ::testing::TestParamInfo<ServedModel>& info) { return std::string(info.param.name); });

} // namespace
} // namespace awseg::test
