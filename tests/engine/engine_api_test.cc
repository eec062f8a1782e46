// The eleven functions as a caller sees them: result codes, frames left
// alone on refusal, and the effects on frames whose person a fake segmenter
// knows.
#include "aw_portrait_engine.h"
#include "aw_portrait_sdk.h"
#include "bokeh.h"
#include "engine_state.h"
#include "image_io.h"
#include "person_mask.h"
#include "test_assets.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace {

using namespace AWPortraitCVX;
using awtest::FakeSegmenter;
using awtest::I420;

// Colours as I420 triples (BT.601 limited range).
constexpr uint8_t kRed[3] = {82, 90, 240};
constexpr uint8_t kBlue[3] = {41, 240, 110};
constexpr uint8_t kGrey[3] = {126, 128, 128};

I420 solid(int w, int h, const uint8_t* c) { return I420(w, h, c[0], c[1], c[2]); }

// The chroma of a red disk of radius r centred at (cx, cy), grey around it.
void paintDiskChroma(I420& f, float cx, float cy, float r) {
    for (int y = 0; y < f.ch(); ++y)
        for (int x = 0; x < f.cw(); ++x) {
            const bool person = std::hypot(2 * x + 1 - cx, 2 * y + 1 - cy) < r;
            f.U(x, y) = person ? kRed[1] : 128;
            f.V(x, y) = person ? kRed[2] : 128;
        }
}

// A red "person" disk on a textured blue-grey background.
I420 personFrame(int w, int h) {
    I420 f = solid(w, h, kGrey);
    awtest::XorShift rng(uint32_t(w * 31 + h));
    const float cx = w / 2.0f, cy = h / 2.0f, r = std::min(w, h) * 0.3f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool person = std::hypot(x + 0.5f - cx, y + 0.5f - cy) < r;
            f.Y(x, y) = person ? kRed[0] : uint8_t(60 + rng.below(120));
        }
    paintDiskChroma(f, cx, cy, r);
    return f;
}

std::string tempDir(const std::string& name) {
    const std::string dir = awtest::tempPath(name);
    awtest::makeDirectory(dir);
    return dir;
}

// Every test starts from a released engine with default settings, a fake
// segmenter of the landscape model's size, and no log sink.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        awpe::Engine::get().setBackground(nullptr);
        aw_effect_bg_release();
        aw_effect_set_params(2, true, false, 1, true, 0.07f);
        aw_effect_log(nullptr, 0);
        m_Dir = tempDir("engine_models");
        // The engine checks that the model file exists before loading it.
        std::ofstream(m_Dir + "/selfie_segmentation_landscape.tflite") << "fake";
        std::ofstream(m_Dir + "/selfie_segmentation.tflite") << "fake";
        useRule(awtest::redIsPerson);
    }
    void TearDown() override {
        aw_effect_bg_release();
        aw_effect_log(nullptr, 0);
        awpe::setSegmenterLoader(nullptr);
    }
    void useRule(FakeSegmenter::Rule rule, int w = 256, int h = 144) {
        awpe::setSegmenterLoader([=](const std::string&, std::string*) {
            return std::unique_ptr<awseg::Segmenter>(new FakeSegmenter(w, h, rule));
        });
    }
    int init() { return aw_effect_bg_init(m_Dir.c_str(), 144); }
    void expectKeptWhileSliding(FakeSegmenter::Rule whole, FakeSegmenter::Rule square, uint8_t rightY,
                                const std::function<bool(int dx, int dy)>& judged);
    std::string m_Dir;
};

// ---- refusals -------------------------------------------------------------

enum class Call { Replace, Greenscreen, Bokeh, Mem };
struct BadFrame {
    const char* label;
    Call call;
    bool nullData;
    int width, height, expect;
};
// GoogleTest finds this by the argument's type and prints the label in failure messages instead of
// the struct's raw bytes.
void PrintTo(const BadFrame& c, std::ostream* os) { *os << c.label; }

class RefusedFrame : public EngineTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(RefusedFrame, ReturnsItsCodeAndLeavesTheFrame) {
    const BadFrame c = GetParam();
    // Init and a valid background come first, so that the argument under test is the one reason
    // left for a refusal.
    ASSERT_EQ(init(), 0);
    I420 bg = solid(8, 8, kBlue);
    ASSERT_EQ(aw_effect_bg_mem(bg.y(), 8, 8), 0);
    // 64 bytes hold a 4x4 frame (16 + 4 + 4 = 24) but not one of 8193x1, so the engine has to
    // refuse the size before it touches a pixel.
    std::vector<uint8_t> frame(64, 77);
    const std::vector<uint8_t> before = frame;
    uint8_t* data = c.nullData ? nullptr : frame.data();
    int r = 0;
    switch (c.call) {
        case Call::Replace: r = aw_effect_bg_replace(data, c.width, c.height); break;
        case Call::Greenscreen: r = aw_effect_bg_greenscreen(data, c.width, c.height, 72); break;
        case Call::Bokeh: r = aw_effect_bg_bokeh(data, c.width, c.height, 4); break;
        case Call::Mem: r = aw_effect_bg_mem(data, c.width, c.height); break;
    }
    EXPECT_EQ(r, c.expect);
    EXPECT_EQ(frame, before);
}

// In the 8193 cases the other side is 1, which keeps the area small: the length of the side itself
// must be refused. The labels become part of the test names, so they have to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RefusedFrame,
    ::testing::Values(BadFrame{"ReplaceNull", Call::Replace, true, 4, 4, awpe::kErrNullPointer},
                      BadFrame{"ReplaceZeroWidth", Call::Replace, false, 0, 4, awpe::kErrBadSize},
                      BadFrame{"ReplaceNegativeHeight", Call::Replace, false, 4, -1, awpe::kErrBadSize},
                      BadFrame{"ReplaceTooWide", Call::Replace, false, 8193, 1, awpe::kErrBadSize},
                      BadFrame{"GreenNull", Call::Greenscreen, true, 4, 4, awpe::kErrNullPointer},
                      BadFrame{"GreenTooTall", Call::Greenscreen, false, 1, 8193, awpe::kErrBadSize},
                      BadFrame{"BokehNull", Call::Bokeh, true, 4, 4, awpe::kErrNullPointer},
                      BadFrame{"BokehZero", Call::Bokeh, false, 0, 0, awpe::kErrBadSize},
                      BadFrame{"MemNull", Call::Mem, true, 4, 4, awpe::kErrNullPointer},
                      BadFrame{"MemTooLarge", Call::Mem, false, 9000, 9000, awpe::kErrBadSize}),
    [](const auto& info) { return std::string(info.param.label); });

// The refused values sit just outside the ranges, levels 0 to 8 and tolerances 1 to 255. The frame
// is compared once at the end, which covers all five calls, including level 0, which succeeds
// without changing it.
TEST_F(EngineTest, OutOfRangeLevelAndToleranceAreRefused) {
    ASSERT_EQ(init(), 0);
    I420 f = personFrame(16, 16);
    const auto before = f.data;
    EXPECT_EQ(aw_effect_bg_bokeh(f.y(), 16, 16, 9), awpe::kErrBadArgument);
    EXPECT_EQ(aw_effect_bg_bokeh(f.y(), 16, 16, -1), awpe::kErrBadArgument);
    EXPECT_EQ(aw_effect_bg_greenscreen(f.y(), 16, 16, 0), awpe::kErrBadArgument);
    EXPECT_EQ(aw_effect_bg_greenscreen(f.y(), 16, 16, 256), awpe::kErrBadArgument);
    EXPECT_EQ(aw_effect_bg_bokeh(f.y(), 16, 16, 0), 0);  // level 0: nothing to do
    EXPECT_EQ(f.data, before);
}

TEST_F(EngineTest, ModelFramesNeedInitAndReplaceNeedsABackground) {
    I420 f = personFrame(20, 12);
    const auto before = f.data;
    // Neither a model nor a background is there yet, and the missing init is what gets reported.
    // Only after init does the missing background show.
    EXPECT_EQ(aw_effect_bg_replace(f.y(), 20, 12), awpe::kErrNotInitialised);
    EXPECT_EQ(aw_effect_bg_bokeh(f.y(), 20, 12, 3), awpe::kErrNotInitialised);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(aw_effect_bg_replace(f.y(), 20, 12), awpe::kErrNoBackground);
    EXPECT_EQ(f.data, before);
    aw_effect_bg_release();
    EXPECT_EQ(aw_effect_bg_replace(f.y(), 20, 12), awpe::kErrNotInitialised);
}

struct InitCase {
    const char* label;
    const char* subdir;  // null: a null path
    int n;
    int expect;
    const char* file;  // the file or folder the message names, below subdir; null: none
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.label; }

class InitRefusal : public EngineTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitRefusal, ReturnsItsCodeAndSaysWhyThroughTheSink) {
    const InitCase c = GetParam();
    // SetUp installed a fake loader, which would accept the garbage file.
    awpe::setSegmenterLoader(nullptr);  // the real model reader
    tempDir("empty_models");
    std::ofstream(tempDir("garbage_models") + "/selfie_segmentation_landscape.tflite") << "not a model at all";
    // Static, so that the sink lambda can reach it without a capture. It therefore lives on from
    // one case to the next and has to be cleared.
    static std::vector<std::pair<std::string, int>> messages;
    messages.clear();
    aw_effect_log([](const char* m, int level) { messages.emplace_back(m, level); }, awpe::kLogWarning);
    const std::string dir = c.subdir ? awtest::tempPath(c.subdir) : std::string();
    EXPECT_EQ(aw_effect_bg_init(c.subdir ? dir.c_str() : nullptr, c.n), c.expect);
    // A refusal logs exactly once, even though the sink also takes warnings. ASSERT, because the
    // lines below index the first message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].second, awpe::kLogError);
    EXPECT_NE(messages[0].first.find("aw_effect_bg_init"), std::string::npos) << messages[0].first;
    // The path as it was looked for, so the user sees what is missing.
    if (c.file) {
        // The quotes on both sides make the match exact: a longer or shorter path in the message
        // would fail.
        EXPECT_NE(messages[0].first.find("'" + dir + c.file + "'"), std::string::npos) << messages[0].first;
    }
    // A refused init must leave the engine uninitialised, which the blur call shows.
    I420 f = personFrame(8, 8);
    EXPECT_EQ(aw_effect_bg_bokeh(f.y(), 8, 8, 2), awpe::kErrNotInitialised);
}

// UnknownSize points at the folder SetUp filled with both model files, so the size is the only
// thing wrong there.
INSTANTIATE_TEST_SUITE_P(
    Files, InitRefusal,
    ::testing::Values(InitCase{"NullPath", nullptr, 144, awpe::kErrNullPointer, nullptr},
                      InitCase{"UnknownSize", "engine_models", 128, awpe::kErrBadArgument, nullptr},
                      InitCase{"MissingDirectory", "no_such_models", 144, awpe::kErrFileNotFound, ""},
                      InitCase{"MissingModel", "empty_models", 256, awpe::kErrFileNotFound,
                               "/selfie_segmentation.tflite"},
                      InitCase{"MissingLandscapeModel", "empty_models", 144, awpe::kErrFileNotFound,
                               "/selfie_segmentation_landscape.tflite"},
                      InitCase{"NotAModel", "garbage_models", 144, awpe::kErrBadModel,
                               "/selfie_segmentation_landscape.tflite"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(EngineTest, LogLevelFiltersMessages) {
    static int count;
    count = 0;
    // A threshold one above kLogError drops even errors, while the call still returns its error
    // code. With the threshold at kLogError itself the message passes, so the bound is inclusive.
    aw_effect_log([](const char*, int) { ++count; }, awpe::kLogError + 1);
    EXPECT_LT(aw_effect_bg_init(nullptr, 144), 0);
    EXPECT_EQ(count, 0);
    aw_effect_log([](const char*, int) { ++count; }, awpe::kLogError);
    EXPECT_LT(aw_effect_bg_init(nullptr, 144), 0);
    EXPECT_EQ(count, 1);
}

// Releasing twice and initialising twice must both succeed, and the last init must leave a working
// engine, which the blur call at the end proves.
TEST_F(EngineTest, ReleaseAndInitInAnyOrder) {
    EXPECT_EQ(aw_effect_bg_release(), 0);
    EXPECT_EQ(aw_effect_bg_release(), 0);
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(aw_effect_bg_release(), 0);
    EXPECT_EQ(init(), 0);
    I420 f = personFrame(10, 10);
    EXPECT_EQ(aw_effect_bg_bokeh(f.y(), 10, 10, 1), 0);
}

TEST_F(EngineTest, SupportMaskAndVersion) {
    EXPECT_TRUE(aw_effect_is_supported() & 2u);
    // ASSERT, since building a std::string from a null pointer on the next line would be
    // undefined.
    ASSERT_NE(aw_effect_get_version(), nullptr);
    EXPECT_GT(std::string(aw_effect_get_version()).size(), 0u);
}

// ---- pictures -------------------------------------------------------------

std::string writePng(const std::string& name, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb;
    for (int i = 0; i < w * h; ++i) rgb.insert(rgb.end(), {r, g, b});
    const std::string path = awtest::tempPath(name);
    std::string error;
    // EXPECT and not ASSERT, because an ASSERT returns without a value and so cannot be used in a
    // helper that returns one. Rows are packed, hence the stride of w * 3.
    EXPECT_TRUE(awimg::encodePng(path, rgb.data(), w, h, 3, std::size_t(w) * 3, &error)) << error;
    return path;
}

// Five refusals follow a good picture: corrupt, missing, a directory, null and too wide. The
// replacement at the end must still show the first picture's blue.
TEST_F(EngineTest, RefusedPictureKeepsThePreviousOne) {
    ASSERT_EQ(init(), 0);
    const std::string blue = writePng("bg_blue.png", 40, 30, 0, 0, 255);
    ASSERT_EQ(aw_effect_bg_pic(blue.c_str()), 0);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the engine opens it. The text begins with the PNG signature, so the file looks like a
    // PNG until its chunks are read.
    std::ofstream(awtest::tempPath("bg_corrupt.png")) << "\x89PNG\r\n\x1a\nrubbish";
    EXPECT_EQ(aw_effect_bg_pic(awtest::tempPath("bg_corrupt.png").c_str()), awpe::kErrBadPicture);
    EXPECT_EQ(aw_effect_bg_pic(awtest::tempPath("bg_missing.png").c_str()), awpe::kErrFileNotFound);
    EXPECT_EQ(aw_effect_bg_pic(::testing::TempDir().c_str()), awpe::kErrFileNotFound);  // a directory
    EXPECT_EQ(aw_effect_bg_pic(nullptr), awpe::kErrNullPointer);
    // A well-formed PNG, so its width is the reason for the refusal. It is red, so it would show
    // up in the frame had it replaced the blue one.
    const std::string tooWide = writePng("bg_too_wide.png", 16385, 1, 255, 0, 0);
    EXPECT_EQ(aw_effect_bg_pic(tooWide.c_str()), awpe::kErrBadPicture);
    I420 f = personFrame(32, 24);
    ASSERT_EQ(aw_effect_bg_replace(f.y(), 32, 24), 0);
    // Corner pixel is background: blue, as the first picture.
    EXPECT_NEAR(f.U(0, 0), kBlue[1], 4);
    EXPECT_NEAR(f.Y(0, 0), kBlue[0], 4);
}

TEST_F(EngineTest, PictureFillsTheFrameWithCentredCrop) {
    // A picture of three vertical bars, wider than the frame's aspect: the
    // outer bars are cropped, the middle one fills the frame.
    std::vector<uint8_t> rgb;
    // Filling 21x29 scales the picture by 29 / 20 = 1.45 to a width of 130.5. The frame then shows
    // source columns 37.8 to 52.2, well inside the white bar at 30 to 59. Stretching it to the
    // frame, or cropping from one side, would bring in black.
    const int w = 90, h = 20;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t v = x < 30 ? 0 : x < 60 ? 255 : 0;
            rgb.insert(rgb.end(), {v, v, v});
        }
    const std::string path = awtest::tempPath("bars.png");
    std::string error;
    ASSERT_TRUE(awimg::encodePng(path, rgb.data(), w, h, 3, w * 3, &error)) << error;
    ASSERT_EQ(aw_effect_bg_pic(path.c_str()), 0);
    // Set before init, which is when the loader is called. With no person, each frame pixel must
    // come from the picture.
    useRule([](const float*) { return 0.0f; });  // nobody in the picture
    ASSERT_EQ(init(), 0);
    I420 f = personFrame(21, 29);
    ASSERT_EQ(aw_effect_bg_replace(f.y(), 21, 29), 0);
    // White is 235 in limited-range luma and black is 16, so a limit of 200 allows rounding but no
    // visible share of a black bar.
    for (int y = 0; y < 29; ++y)
        for (int x = 0; x < 21; ++x) ASSERT_GT(f.Y(x, y), 200) << x << "," << y;
}

TEST_F(EngineTest, PictureScaledWhenChosenGivesTheFramesOfOneScaledOnTheFrame) {
    // A picture chosen after frames of one size is scaled to that size when
    // it is chosen; frames of another size scale it themselves. Both must
    // give the same frames.
    aw_effect_set_params(2, true, false, 1, false, 0.07f);  // no smoothing: each frame stands alone
    ASSERT_EQ(init(), 0);
    I420 picture = personFrame(70, 50);  // textured: any scaling slip shows
    const int w = 33, h = 21;
    // The second round starts with 33x21 as the latest frame size, left by the first. Running the
    // 20x20 frame first puts both rounds in the same position.
    for (bool green : {false, true}) {
        // The green screen on a plain green backdrop: all of it is picture.
        I420 other = personFrame(20, 20), onFrame = green ? I420(w, h, 145, 54, 34) : personFrame(w, h);
        // Copied before either run, because the effects write into the frame they are given.
        I420 whenChosen = onFrame;
        auto run = [&](I420& f) {
            return green ? aw_effect_bg_greenscreen(f.y(), f.width, f.height, 72)
                         : aw_effect_bg_replace(f.y(), f.width, f.height);
        };
        ASSERT_EQ(aw_effect_bg_mem(picture.y(), 70, 50), 0);
        ASSERT_EQ(run(other), 0);
        ASSERT_EQ(aw_effect_bg_mem(picture.y(), 70, 50), 0);  // scaled ahead for 20x20
        ASSERT_EQ(run(onFrame), 0);
        ASSERT_EQ(aw_effect_bg_mem(picture.y(), 70, 50), 0);  // scaled ahead for 33x21
        ASSERT_EQ(run(whenChosen), 0);
        // EXPECT_TRUE on the comparison keeps a failure from printing the two buffers byte by
        // byte.
        EXPECT_TRUE(onFrame.data == whenChosen.data) << (green ? "green screen" : "replace");
    }
}

// ---- effects ----------------------------------------------------------------

struct Size {
    int width, height;
};
void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }

class FrameSizes : public EngineTest, public ::testing::WithParamInterface<Size> {};

TEST_P(FrameSizes, ReplaceKeepsThePersonAndReplacesTheRest) {
    const Size s = GetParam();
    ASSERT_EQ(init(), 0);
    I420 bg = solid(50, 40, kBlue);
    ASSERT_EQ(aw_effect_bg_mem(bg.y(), 50, 40), 0);
    I420 original = personFrame(s.width, s.height);
    I420 f = original;
    ASSERT_EQ(aw_effect_bg_replace(f.y(), s.width, s.height), 0);
    const int cx = s.width / 2, cy = s.height / 2;
    // For the smallest sizes the result code is the only check; at 3x5 the radius is just 0.9
    // pixels.
    if (s.width >= 8 && s.height >= 8) {  // smaller frames cannot draw a disk
        EXPECT_NEAR(f.Y(cx, cy), original.Y(cx, cy), 3);
        // Chroma planes have half the size, so the frame's centre is at (cx / 2, cy / 2) there.
        EXPECT_NEAR(f.V(cx / 2, cy / 2), kRed[2], 4);
        EXPECT_NEAR(f.Y(0, 0), kBlue[0], 3);
        EXPECT_NEAR(f.U(0, 0), kBlue[1], 3);
        EXPECT_NEAR(f.Y(s.width - 1, s.height - 1), kBlue[0], 3);
    }
}

TEST_P(FrameSizes, PortablePathGivesTheFastPathsResult) {
    const Size s = GetParam();
    ASSERT_EQ(init(), 0);
    I420 bg = solid(31, 7, kBlue);
    ASSERT_EQ(aw_effect_bg_mem(bg.y(), 31, 7), 0);
    // All four start as copies of one frame, so a difference at the end can only come from the
    // engine.
    I420 fast = personFrame(s.width, s.height), portable = fast, blurFast = fast, blurPortable = fast;
    ASSERT_EQ(aw_effect_bg_replace(fast.y(), s.width, s.height), 0);
    ASSERT_EQ(aw_effect_bg_bokeh(blurFast.y(), s.width, s.height, 5), 0);
    // The second argument is the only one that differs from SetUp's settings; it selects the
    // portable path.
    aw_effect_set_params(2, false, false, 1, true, 0.07f);
    aw_effect_bg_release();  // same history: restart the temporal state
    ASSERT_EQ(init(), 0);
    // The calls repeat in the same order, replacement and then blur, because state carried between
    // frames could otherwise differ. The results must match byte for byte, with no tolerance.
    ASSERT_EQ(aw_effect_bg_replace(portable.y(), s.width, s.height), 0);
    ASSERT_EQ(aw_effect_bg_bokeh(blurPortable.y(), s.width, s.height, 5), 0);
    EXPECT_EQ(fast.data, portable.data);
    EXPECT_EQ(blurFast.data, blurPortable.data);
}

// Deliberately calls neither init nor a background function: the green screen needs no model, and
// SetUp has dropped any earlier background.
TEST_P(FrameSizes, GreenscreenWorksWithoutInit) {
    const Size s = GetParam();
    I420 f(s.width, s.height, 145, 54, 34);  // pure green everywhere
    ASSERT_EQ(aw_effect_bg_greenscreen(f.y(), s.width, s.height, 72), 0);
    // No background chosen: neutral grey.
    EXPECT_NEAR(f.U(0, 0), 128, 2);
    // The last chroma sample is where rounding shows with odd sizes: a 3x5 frame has 2x3 chroma
    // samples, and the last of them covers a single luma pixel.
    EXPECT_NEAR(f.V(f.cw() - 1, f.ch() - 1), 128, 2);
    EXPECT_NEAR(f.Y(s.width - 1, 0), 128, 2);
}

// Mostly odd sizes, so that rows and columns without a partner and the leftovers of wide loops are
// run too; 1x1 is the smallest frame.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameSizes,
                         ::testing::Values(Size{1, 1}, Size{3, 5}, Size{33, 17}, Size{64, 36}, Size{257, 145},
                                           Size{641, 359}));

TEST_F(EngineTest, MatteViewShowsThePerson) {
    ASSERT_EQ(init(), 0);
    I420 bg = solid(8, 8, kBlue);
    ASSERT_EQ(aw_effect_bg_mem(bg.y(), 8, 8), 0);
    // The third argument turns on the matte view: luma carries the mask and chroma is neutral.
    aw_effect_set_params(2, true, true, 1, true, 0.07f);
    I420 f = personFrame(96, 64);
    ASSERT_EQ(aw_effect_bg_replace(f.y(), 96, 64), 0);
    // Above 245, so the mask uses the full range up to 255 and does not stop at the video white of
    // 235.
    EXPECT_GT(f.Y(48, 32), 245);
    EXPECT_LT(f.Y(2, 2), 10);
    EXPECT_EQ(f.U(10, 10), 128);
}

TEST_F(EngineTest, OutOfRangeParamsAreClampedNotTrusted) {
    ASSERT_EQ(init(), 0);
    I420 bg = solid(8, 8, kBlue);
    ASSERT_EQ(aw_effect_bg_mem(bg.y(), 8, 8), 0);
    // Both calls together push the first, fourth and last arguments past each end or to NaN; the
    // frames must still come out as usual.
    aw_effect_set_params(1 << 30, true, false, -5, true, std::nanf(""));
    I420 a = personFrame(48, 32);
    ASSERT_EQ(aw_effect_bg_replace(a.y(), 48, 32), 0);
    aw_effect_set_params(-7, true, false, 1 << 30, true, 1e30f);
    I420 b = personFrame(48, 32);
    ASSERT_EQ(aw_effect_bg_replace(b.y(), 48, 32), 0);
    // Runs on its own output, in which the person is still red and the rest already blue, so the
    // same result is expected. A second frame also gives the huge cadence and smoothing values a
    // chance to act.
    ASSERT_EQ(aw_effect_bg_replace(b.y(), 48, 32), 0);
    EXPECT_NEAR(a.Y(24, 16), kRed[0], 4);
    EXPECT_NEAR(b.Y(1, 1), kBlue[0], 4);
}

TEST_F(EngineTest, CadenceRunsTheModelEveryDthFrameAndKeepsTheEffect) {
    static int calls;
    calls = 0;
    useRule([](const float* rgb) {
        ++calls;
        return awtest::redIsPerson(rgb);
    });
    ASSERT_EQ(init(), 0);
    I420 bg = solid(8, 8, kBlue);
    ASSERT_EQ(aw_effect_bg_mem(bg.y(), 8, 8), 0);
    aw_effect_set_params(2, true, false, 3, true, 0.07f);
    for (int i = 0; i < 6; ++i) {
        I420 f = personFrame(96, 54);
        ASSERT_EQ(aw_effect_bg_replace(f.y(), 96, 54), 0);
        // Frames between model runs reuse the mask: still the person kept,
        // the background replaced.
        EXPECT_NEAR(f.Y(48, 27), kRed[0], 3) << "frame " << i;
        EXPECT_NEAR(f.Y(1, 1), kBlue[0], 3) << "frame " << i;
    }
    // The crops of frames 0 and 3, and on the first frame the looks at the
    // whole frame with both models; one rule call per model pixel.
    EXPECT_EQ(calls, 4 * 256 * 144);
}

// Mask flicker: the whole-frame model finds the person, unsure of them
// (0.6); the square model on the person's crop is unsure too, its answer
// alternating between two values a jitter below the noise level apart.
TEST_F(EngineTest, TemporalSmoothingDampsMaskFlicker) {
    auto flickerAt = [&](bool smoothing) {
        static int squareCalls;
        squareCalls = 0;
        awpe::setSegmenterLoader([](const std::string& path, std::string*) {
            const bool square = path.find("landscape") == std::string::npos;
            FakeSegmenter::Rule rule;
            if (square)
                rule = [](const float*) {
                    return 0.5f + ((squareCalls++ / (256 * 144)) % 2 ? 0.035f : -0.035f);
                };
            else
                rule = [](const float* rgb) { return 0.6f * awtest::redIsPerson(rgb); };
            return std::unique_ptr<awseg::Segmenter>(new FakeSegmenter(256, square ? 256 : 144, rule));
        });
        aw_effect_bg_release();
        EXPECT_EQ(init(), 0);
        aw_effect_set_params(0, true, true, 1, smoothing, 0.07f);
        I420 bg = solid(8, 8, kBlue);
        EXPECT_EQ(aw_effect_bg_mem(bg.y(), 8, 8), 0);
        int previous = 0, swing = 0;
        for (int i = 0; i < 16; ++i) {
            I420 f = personFrame(64, 36);
            // Matte view: the luma is the mask.
            EXPECT_EQ(aw_effect_bg_replace(f.y(), 64, 36), 0);
            const int value = f.Y(32, 18);
            // Settled frames only: the first ones converge from the first answer.
            if (i > 5) swing = std::max(swing, std::abs(value - previous));
            previous = value;
        }
        return swing;
    };
    const int raw = flickerAt(false), smoothed = flickerAt(true);
    EXPECT_GE(raw, 15);
    EXPECT_LE(smoothed, raw / 3);
}

// A red person disk of radius r centred at (cx, h / 2) on a texture, its
// right half of luma rightY (kRed[0] for one red all over).
I420 diskOnTexture(int w, int h, int cx, int r, const std::vector<uint8_t>& texture, uint8_t rightY) {
    const int cy = h / 2;
    I420 f = solid(w, h, kGrey);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.Y(x, y) = std::hypot(x - cx, y - cy) < r ? (x < cx ? kRed[0] : rightY) : texture[std::size_t(y) * w + x];
    paintDiskChroma(f, float(cx), float(cy), float(r));
    return f;
}

// Replacement in matte view with a whole-frame model (256 x 144) and a
// square one (256 x 256) of these rules, over 14 frames of that disk
// (radius 30, right half of luma rightY) sliding 6 px a frame: no pixel
// that judged picks (by its place against the disk's centre) is background
// in any frame.
void EngineTest::expectKeptWhileSliding(FakeSegmenter::Rule whole, FakeSegmenter::Rule square, uint8_t rightY,
                                        const std::function<bool(int dx, int dy)>& judged) {
    awpe::setSegmenterLoader([=](const std::string& path, std::string*) {
        const bool isSquare = path.find("landscape") == std::string::npos;
        return std::unique_ptr<awseg::Segmenter>(new FakeSegmenter(256, isSquare ? 256 : 144, isSquare ? square : whole));
    });
    ASSERT_EQ(init(), 0);
    aw_effect_set_params(2, true, true, 1, true, 0.07f);
    I420 bg = solid(8, 8, kBlue);
    ASSERT_EQ(aw_effect_bg_mem(bg.y(), 8, 8), 0);
    constexpr int W = 192, H = 108, R = 30;
    awtest::XorShift rng(7);
    std::vector<uint8_t> texture(std::size_t(W) * H);
    for (uint8_t& t : texture) t = uint8_t(60 + rng.below(120));
    for (int i = 0; i < 14; ++i) {
        const int cx = 50 + 6 * i, cy = H / 2;
        I420 f = diskOnTexture(W, H, cx, R, texture, rightY);
        ASSERT_EQ(aw_effect_bg_replace(f.y(), W, H), 0);
        // Matte view: the luma is the matte.
        int lost = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) lost += judged(x - cx, y - cy) && f.Y(x, y) < 128;
        EXPECT_EQ(lost, 0) << "frame " << i << " centre " << int(f.Y(cx, cy)) << " left " << int(f.Y(cx - 15, cy))
                           << " right " << int(f.Y(cx + 15, cy));
    }
}

// The rule that no person is lost (person_matte.h): where the whole-frame
// model is sure of a person, the matte keeps them whatever the crops say.
// Here the square model sees only the left half of its crop's person, and
// the person slides 6 px a frame; the whole person stays (its inside, a
// few pixels in from the edge), every frame.
TEST_F(EngineTest, NoPersonTheWholeFrameIsSureOfIsLost) {
    static int squareCalls;
    squareCalls = 0;
    const auto leftHalf = [](const float* rgb) {
        const int x = squareCalls++ % (256 * 256) % 256;  // the rule runs along the rows
        return x < 128 ? awtest::redIsPerson(rgb) : 0.0f;
    };
    expectKeptWhileSliding(awtest::redIsPerson, leftHalf, kRed[0], [](int dx, int dy) { return std::hypot(dx, dy) < 30 - 6; });
}

// The whole-frame model's sureness over a part of a person (a leg) flips
// from look to look, 0.95 and 0.7, and the square model never sees that
// part (the disk's brighter right half, which has some green where the
// red left half has none): the matte keeps it on every frame, the looks
// less sure of it included. Before the core held on, the part went out of
// the matte every other look.
TEST_F(EngineTest, APartTheLookWasSureOfStaysWhileItStillCallsItAPerson) {
    static int wholeCalls;
    wholeCalls = 0;
    const auto flipping = [](const float* rgb) {
        const int look = wholeCalls++ / (256 * 144);
        return awtest::redIsPerson(rgb) * (rgb[1] > 0.07f ? (look % 2 ? 0.7f : 0.95f) : 1.0f);
    };
    const auto leftOnly = [](const float* rgb) { return rgb[1] > 0.07f ? 0.0f : awtest::redIsPerson(rgb); };
    expectKeptWhileSliding(flipping, leftOnly, 112,
                           [](int dx, int dy) { return dx >= 6 && std::hypot(dx, dy) < 30 - 8; });
}

// A light wall right of a person, which the square model takes for half a
// person (0.8) and the whole frame for almost nobody (0.1, above the
// gate's floor, so the gate leaves it open). Beside a person the whole
// frame is sure of, the crop's unsure answer is held to the whole frame's
// and the wall goes (before, its matte stayed at 0.77); beside
// one it only half sees (0.6), the crop decides there alone and keeps it.
struct BesideCase {
    const char* what;
    float personToTheLook;
    bool wallGoes;
};
void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.what; }

class CropBesideALook : public EngineTest, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(CropBesideALook, UnsureCropAnswerIsHeldToTheLookBesideASurePerson) {
    static float personToTheLook;
    personToTheLook = GetParam().personToTheLook;
    auto light = [](const float* rgb) { return rgb[1] > 0.7f; };
    awpe::setSegmenterLoader([light](const std::string& path, std::string*) {
        const bool square = path.find("landscape") == std::string::npos;
        FakeSegmenter::Rule rule = [square, light](const float* rgb) {
            if (awtest::redIsPerson(rgb)) return square ? 1.0f : personToTheLook;
            return light(rgb) ? (square ? 0.8f : 0.1f) : 0.0f;
        };
        return std::unique_ptr<awseg::Segmenter>(new FakeSegmenter(256, square ? 256 : 144, rule));
    });
    ASSERT_EQ(init(), 0);
    aw_effect_set_params(2, true, true, 1, true, 0.07f);
    I420 bg = solid(8, 8, kBlue);
    ASSERT_EQ(aw_effect_bg_mem(bg.y(), 8, 8), 0);
    constexpr int W = 640, H = 360, R = 80, cx = 300, cy = 180;
    constexpr int wallX0 = cx + R + 4, wallX1 = cx + R + 16, wallY0 = cy - 40, wallY1 = cy + 40;
    auto inWall = [&](int x, int y) { return x >= wallX0 && x < wallX1 && y >= wallY0 && y < wallY1; };
    double wall = 0, person = 0;
    for (int i = 0; i < 6; ++i) {
        I420 f = solid(W, H, kGrey);
        // The wall reaches under the person's edge and a little past the
        // box judged.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool red = std::hypot(x - cx, y - cy) < R;
                const bool light = x >= cx + R - 8 && x < wallX1 + 8 && y >= wallY0 - 8 && y < wallY1 + 8;
                f.Y(x, y) = red ? kRed[0] : light ? 210 : kGrey[0];
            }
        paintDiskChroma(f, float(cx), float(cy), float(R));
        ASSERT_EQ(aw_effect_bg_replace(f.y(), W, H), 0);
        // Matte view: the luma is the matte.
        wall = person = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                if (inWall(x, y)) wall += f.Y(x, y);
                if (std::hypot(x - cx, y - cy) < R - 8) person += f.Y(x, y) >= 128;
            }
    }
    wall /= double(wallX1 - wallX0) * (wallY1 - wallY0) * 255.0;
    std::printf("%s: wall's matte %.3f\n", GetParam().what, wall);
    EXPECT_GT(person, 0.99 * 3.14159 * (R - 8) * (R - 8));
    if (GetParam().wallGoes)
        EXPECT_LT(wall, 0.1);
    else
        EXPECT_GT(wall, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Looks, CropBesideALook,
                         ::testing::Values(BesideCase{"BesideASurePerson", 1.0f, true},
                                           BesideCase{"BesideAPersonHalfSeen", 0.6f, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// Bokeh on a frame whose left half is a bright person and right half a dark
// checkerboard of 40-pixel squares (luma 20 and 80).
I420 halfPersonFrame(int w, int h) {
    I420 f = solid(w, h, kGrey);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f.Y(x, y) = x < w / 2 ? 235 : ((x / 40 + y / 40) % 2 ? 80 : 20);
    for (int y = 0; y < f.ch(); ++y)
        for (int x = 0; x < f.cw(); ++x) {
            f.U(x, y) = 2 * x < w / 2 ? kRed[1] : 128;
            f.V(x, y) = 2 * x < w / 2 ? kRed[2] : 128;
        }
    return f;
}

// The mean of the squares minus the square of the mean, over columns x0 to x1 - 1 and rows y0 to
// y1 - 1. With half 20 and half 80 that is 3400 - 2500 = 900. The region must not be empty, since
// its size is the divisor.
double lumaVariance(I420& f, int x0, int y0, int x1, int y1) {
    double s = 0, s2 = 0;
    const int n = (x1 - x0) * (y1 - y0);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) s += f.Y(x, y), s2 += double(f.Y(x, y)) * f.Y(x, y);
    return s2 / n - (s / n) * (s / n);
}

TEST_F(EngineTest, BokehBlursMoreWithLevelKeepsThePersonAndCastsNoHalo) {
    // Goes by the red channel: the red half at luma 235 is far above 0.6, while grey of luma 80 is
    // only about 0.29.
    useRule([](const float* rgb) { return rgb[0] > 0.6f ? 1.0f : 0.0f; });
    ASSERT_EQ(init(), 0);
    const int w = 640, h = 360;
    // Far above any variance 8-bit luma can have, so level 1 passes and sets the mark for level 2.
    double previousVariance = 1e9;
    for (int level = 1; level <= 8; ++level) {
        // Starts over for each level, so that no mask or other state from the level before affects
        // the comparison.
        aw_effect_bg_release();
        ASSERT_EQ(init(), 0);
        I420 original = halfPersonFrame(w, h);
        I420 f = original;
        ASSERT_EQ(aw_effect_bg_bokeh(f.y(), w, h, level), 0);
        // Stays 20 pixels away from the person and 10 from the borders, so that the soft edge of
        // the mask does not count as texture.
        const double variance = lumaVariance(f, w / 2 + 20, 10, w - 10, h - 10);
        EXPECT_LT(variance, previousVariance) << "level " << level;
        previousVariance = variance;
        // Leaves out the last 4 columns before the edge, where the mask may blend person and
        // background.
        EXPECT_LT(meanLumaDiff(f, original, 0, 0, w / 2 - 4, h), 1.0) << "person changed at level " << level;
        // Halo: the bright person would brighten the background next to it.
        double nearEdge = 0;
        for (int y = 0; y < h; ++y)
            for (int x = w / 2 + 4; x < w / 2 + 24; ++x) nearEdge += f.Y(x, y);
        nearEdge /= 20.0 * h;
        // Columns 324 to 343 lie within one column of squares, five of luma 20 and four of 80, so
        // their unblurred mean is about 46.7. Light spilling over from the person at 235 would
        // lift it past the limit.
        EXPECT_LT(nearEdge, 58.0) << "halo at level " << level;  // background mean is 50
    }
    // After the loop this holds the variance at level 8, the strongest blur.
    EXPECT_LT(previousVariance, 90.0);  // the checkerboard's variance of 900 mostly gone
}

// The blurred background settles where the picture stands still (the
// camera's noise left by the blur is held back) and follows at once where
// it moves: settled, every blurred pixel is within a step of that frame's
// own blur, and a still noisy background changes far less between frames.
TEST(BackgroundBlurTest, SettlesWhereStillAndFollowsWhereItMoves) {
    const int w = 320, h = 180, cw = w / 2, ch = h / 2;
    const std::vector<uint8_t> noAlpha(std::size_t(cw) * ch, 0);
    std::vector<uint8_t> lumaHalf(std::size_t(cw) * ch);
    uint32_t seed = 2463534242u;
    auto noise = [&]() {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        return int(seed % 21) - 10;
    };
    // A textured picture moved by shift, with fresh noise.
    auto frame = [&](int shift) {
        std::vector<uint8_t> f(std::size_t(w) * h * 3 / 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double v = 110 + 50 * std::sin((x - shift) * 0.07) * std::cos(y * 0.05);
                f[std::size_t(y) * w + x] = uint8_t(std::min(std::max(int(v) + noise(), 0), 255));
            }
        for (std::size_t i = std::size_t(w) * h; i < f.size(); ++i) f[i] = uint8_t(128 + noise() / 3);
        return f;
    };
    for (const int speed : {0, 6}) {
        awpe::BackgroundBlur settled, plain;
        std::vector<uint8_t> before[2];
        double change[2] = {0, 0};
        int worst = 0;
        for (int k = 0; k < 12; ++k) {
            std::vector<uint8_t> out[2] = {frame(speed * k), {}};
            out[1] = out[0];
            for (int y = 0; y < ch; ++y)
                for (int x = 0; x < cw; ++x) {
                    const std::size_t i = std::size_t(2 * y) * w + 2 * x;
                    lumaHalf[std::size_t(y) * cw + x] =
                        uint8_t((out[0][i] + out[0][i + 1] + out[0][i + w] + out[0][i + w + 1] + 2) / 4);
                }
            for (int r = 0; r < 2; ++r) {
                const awpe::Frame f = awpe::frameOf(out[r].data(), w, h);
                (r ? plain : settled).blurFrame(f, lumaHalf.data(), noAlpha.data(), 3, true, r == 0);
                if (k >= 4)
                    for (std::size_t i = 0; i < out[r].size(); ++i) change[r] += std::abs(out[r][i] - before[r][i]);
                before[r] = out[r];
            }
            for (std::size_t i = 0; i < out[0].size(); ++i) worst = std::max(worst, std::abs(out[0][i] - out[1][i]));
        }
        // Within a step at chroma size; the luma's bilinear doubling keeps that.
        EXPECT_LE(worst, 1) << speed << " px a frame";
        if (speed == 0) EXPECT_LT(change[0], 0.4 * change[1]);
        else EXPECT_GT(change[0], 0.9 * change[1]);
    }
}

} // namespace
