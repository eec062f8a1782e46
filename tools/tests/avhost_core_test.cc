// avhost's parts that do not need the plugin: options, timing summary,
// progress line, output-path protection and the built-in sample.
#include "frame_io.h"
#include "image_io.h"
#include "options.h"
#include "progress.h"
#include "test_assets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using avhost::Effect;
using avhost::Options;

Options parse(std::vector<const char*> args, std::string* error = nullptr) {
    args.insert(args.begin(), "avhost");
    Options o;
    std::string e;
    EXPECT_TRUE(avhost::parseOptions(int(args.size()), args.data(), &o, &e)) << e;
    if (error) *error = e;
    return o;
}

TEST(AvhostOptions, EffectFlagsBecomePluginKeysInOrder) {
    const Options o = parse({"clip.y4m", "--background", "bg.png", "--green-screen", "--blur", "4",
                             "--set", "colour=red=ish", "--out", "x.y4m", "-f"});
    EXPECT_EQ(o.input, "clip.y4m");
    using P = std::pair<std::string, std::string>;
    const std::vector<P> want = {P{"background_picture", "bg.png"}, P{"green_screen_mode", "on"},
                                 P{"blur_level", "4"}, P{"colour", "red=ish"}};
    EXPECT_EQ(o.params, want);
    EXPECT_EQ(o.out, "x.y4m");
    EXPECT_TRUE(o.force);
}

struct EffectCase {
    const char* name;
    std::vector<const char*> args;
    Effect effect;
    bool defaultBackground;
};

class AvhostEffectChoice : public ::testing::TestWithParam<EffectCase> {};

TEST_P(AvhostEffectChoice, LastEffectKeyPicksTheObserver) {
    const EffectCase c = GetParam();
    const Options o = parse(c.args);
    EXPECT_EQ(avhost::chosenEffect(o), c.effect);
    EXPECT_EQ(avhost::needsDefaultBackground(o), c.defaultBackground);
}

INSTANTIATE_TEST_SUITE_P(
    Avhost, AvhostEffectChoice,
    ::testing::Values(EffectCase{"Nothing", {}, Effect::Replace, true},
                      EffectCase{"UnknownKeyOnly", {"--set", "colour=red"}, Effect::Replace, true},
                      EffectCase{"Blur", {"--blur", "3"}, Effect::Blur, false},
                      EffectCase{"BlurBySet", {"--set", "blur_level=8"}, Effect::Blur, false},
                      EffectCase{"GreenScreenAfterBlur", {"--blur", "3", "--green-screen"}, Effect::Replace, false},
                      EffectCase{"BlurAfterPicture", {"--background", "a.png", "--blur", "0"}, Effect::Blur, false},
                      EffectCase{"BlurThenOtherKey", {"--blur", "2", "--set", "colour=red"}, Effect::Blur, false}),
    [](const ::testing::TestParamInfo<EffectCase>& i) { return std::string(i.param.name); });

struct BadArgsCase {
    const char* name;
    std::vector<const char*> args;
    const char* errorPart;
};

class AvhostBadArgs : public ::testing::TestWithParam<BadArgsCase> {};

TEST_P(AvhostBadArgs, AreRefusedWithAReason) {
    std::vector<const char*> args = GetParam().args;
    args.insert(args.begin(), "avhost");
    Options o;
    std::string error;
    EXPECT_FALSE(avhost::parseOptions(int(args.size()), args.data(), &o, &error));
    EXPECT_NE(error.find(GetParam().errorPart), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Avhost, AvhostBadArgs,
    ::testing::Values(BadArgsCase{"UnknownOption", {"--bogus"}, "unknown option --bogus"},
                      BadArgsCase{"MissingValue", {"--out"}, "--out needs a value"},
                      BadArgsCase{"EmptyPath", {"--out", ""}, "non-empty"},
                      BadArgsCase{"TwoInputs", {"a.y4m", "b.y4m"}, "more than one input"},
                      BadArgsCase{"SetWithoutEquals", {"--set", "novalue"}, "KEY=VALUE"},
                      BadArgsCase{"SetWithoutKey", {"--set", "=v"}, "KEY=VALUE"},
                      BadArgsCase{"ZeroFrames", {"--frames", "0"}, "whole number"},
                      BadArgsCase{"FramesNotANumber", {"--frames", "12x"}, "whole number"},
                      BadArgsCase{"FramesTooMany", {"--frames", "99999999999"}, "whole number"}),
    [](const ::testing::TestParamInfo<BadArgsCase>& i) { return std::string(i.param.name); });

TEST(AvhostFrameTimes, MeanAndNearestRankPercentile) {
    avhost::FrameTimes t;
    EXPECT_EQ(t.percentile(99), 0.0);
    for (int i = 100; i >= 1; --i) t.add(double(i)); // 1..100 ms, out of order
    EXPECT_DOUBLE_EQ(t.mean(), 50.5);
    EXPECT_DOUBLE_EQ(t.percentile(99), 99.0);
    EXPECT_DOUBLE_EQ(t.percentile(50), 50.0);
    EXPECT_DOUBLE_EQ(t.percentile(100), 100.0);
    avhost::FrameTimes one;
    one.add(7.5);
    EXPECT_DOUBLE_EQ(one.percentile(99), 7.5);
}

TEST(AvhostProgress, LineShowsBarRateAndTimeLeft) {
    EXPECT_EQ(avhost::ProgressBar::format(30, 60, 2.0, 10), "[#####.....] 30/60 frames  15.0 fps  0:02 left");
    EXPECT_EQ(avhost::ProgressBar::format(60, 60, 4.0, 4), "[####] 60/60 frames  15.0 fps  0:00 left");
    EXPECT_EQ(avhost::ProgressBar::format(5, -1, 1.0, 10), "5 frames  5.0 fps");
}

class AvhostFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "avhost_core_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_Dir = pattern + "/";
    }
    void TearDown() override { std::filesystem::remove_all(m_Dir); }
    std::string path(const std::string& name) const { return m_Dir + name; }
    void touch(const std::string& p) { std::ofstream(p) << "x"; }
    std::string m_Dir;
};

TEST_F(AvhostFiles, ExistingOutputNeedsForceAndTheInputIsNeverAnOutput) {
    const std::string in = path("in.y4m"), out = path("out.y4m");
    touch(in);
    EXPECT_FALSE(avhost::checkOutputPath(out, in, false)); // absent: fine
    touch(out);
    const avhost::Failure f = avhost::checkOutputPath(out, in, false);
    EXPECT_EQ(f.status, 2);
    EXPECT_NE(f.message.find("--force"), std::string::npos);
    EXPECT_FALSE(avhost::checkOutputPath(out, in, true));
    EXPECT_EQ(avhost::checkOutputPath(in, in, true).status, 2);
}

TEST_F(AvhostFiles, Y4mSinkRefusesToOverwriteWithoutForce) {
    const std::string out = path("taken.y4m");
    touch(out);
    avhost::y4m::StreamInfo info;
    info.width = info.height = 2;
    avhost::Failure f;
    EXPECT_EQ(avhost::openSink(out, "", info, false, &f), nullptr);
    EXPECT_EQ(f.status, 2);
    std::ifstream kept(out);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "x");
}

TEST_F(AvhostFiles, StillPictureBecomesTheRequestedNumberOfFrames) {
    awimg::Image img;
    img.width = 7;
    img.height = 5;
    img.channels = 4;
    img.pixels.assign(7 * 5 * 4, 200);
    std::string error;
    ASSERT_TRUE(awimg::encodePng(path("still.png"), img.pixels.data(), 7, 5, 4, 28, &error)) << error;
    avhost::Failure f;
    auto source = avhost::openSource(path("still.png"), 3, &f);
    ASSERT_NE(source, nullptr) << f.message;
    EXPECT_EQ(source->width(), 7);
    EXPECT_EQ(source->height(), 5);
    EXPECT_EQ(source->expectedFrames(), 3);
    std::vector<uint8_t> frame;
    int n = 0;
    while (source->next(&frame, &f)) ++n;
    EXPECT_EQ(n, 3);
    EXPECT_FALSE(f);
    EXPECT_EQ(frame.size(), avhost::y4m::frameSize(7, 5));
}

TEST_F(AvhostFiles, SampleClipMovesGentlyOverThePhotograph) {
    const std::string out = path("sample.y4m");
    ASSERT_FALSE(avhost::makeSample(awtest::assetPath("images/astronaut.png"), out, false).status);
    avhost::Failure f;
    auto source = avhost::openSource(out, 0, &f);
    ASSERT_NE(source, nullptr) << f.message;
    EXPECT_EQ(source->width(), avhost::kSampleWidth);
    EXPECT_EQ(source->height(), avhost::kSampleHeight);
    std::vector<uint8_t> first, frame, previous;
    int n = 0;
    const std::size_t luma = std::size_t(avhost::kSampleWidth) * avhost::kSampleHeight;
    double largestStep = 0.0;
    while (source->next(&frame, &f)) {
        if (n == 0) first = frame;
        if (n > 0) {
            double diff = 0.0;
            for (std::size_t i = 0; i < luma; ++i) diff += std::abs(int(frame[i]) - int(previous[i]));
            largestStep = std::max(largestStep, diff / double(luma));
        }
        previous = frame;
        ++n;
    }
    EXPECT_EQ(n, avhost::kSampleFrames);
    EXPECT_NE(first, frame) << "the clip does not move";
    // Neighbouring frames differ by a few grey levels on average, not a cut.
    EXPECT_LT(largestStep, 12.0);
    EXPECT_EQ(avhost::makeSample(awtest::assetPath("images/astronaut.png"), out, false).status, 2);
}

} // namespace
