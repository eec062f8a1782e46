// avhost's parts that do not need the plugin: options, timing summary,
// progress line, output-path protection and the built-in sample.
#include "frame_io.h"
#include "image_io.h"
#include "options.h"
#include "output_file.h"
#include "pacing.h"
#include "platform.h"
#include "text.h"
#include "progress.h"
#include "test_assets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

using avhost::Options;

// Puts a program name in front, because parseOptions reads an argv-style array whose first entry
// is not an option. It returns a value, so it can use EXPECT but not ASSERT: after a refusal the
// test is marked failed yet goes on with the options as they stand.
Options parse(std::vector<const char*> args, std::string* error = nullptr) {
    args.insert(args.begin(), "avhost");
    Options o;
    std::string e;
    EXPECT_TRUE(avhost::parseOptions(int(args.size()), args.data(), &o, &e)) << e;
    if (error) *error = e;
    return o;
}

using avhost::Param;

// The calls avhost makes for a command line (the default picture is "D").
std::vector<Param> callsFor(std::vector<const char*> args) { return avhost::pluginCalls(parse(args), "D"); }

// One command line and the exact list of plugin calls it must give. The lists are compared element
// by element, so order counts as well as content.
struct EffectCase {
    const char* name;
    std::vector<const char*> args;
    std::vector<Param> calls;
    bool blurObserver;
};

class AvhostEffectAsked : public ::testing::TestWithParam<EffectCase> {};

// The plugin keeps the last effect key it gets: the picture must go before
// green_screen_mode, whatever order the user wrote them in.
TEST_P(AvhostEffectAsked, BecomesTheCallsThatGiveIt) {
    const EffectCase c = GetParam();
    EXPECT_EQ(callsFor(c.args), c.calls);
    EXPECT_EQ(avhost::usesBlurObserver(parse(c.args)), c.blurObserver);
}

// The default picture "D" is sent when no effect key was given; an unknown key does not count as
// one, but green_screen_mode=off does. A --set pair splits at its first equals sign, so
// colour=red=ish gives the value red=ish. A repeated key collapses to its last value: blur 8 and
// then 0 leaves one call with 0, and even that 0 selects the blur observer.
INSTANTIATE_TEST_SUITE_P(
    Avhost, AvhostEffectAsked,
    ::testing::Values(
        EffectCase{"Nothing", {}, {Param{"background_picture", "D"}}, false},
        EffectCase{"UnknownKeyOnly", {"--set", "colour=red=ish"}, {Param{"background_picture", "D"}, Param{"colour", "red=ish"}}, false},
        EffectCase{"Picture", {"--background", "p.png"}, {Param{"background_picture", "p.png"}}, false},
        EffectCase{"GreenThenPicture", {"--green-screen", "--background", "p.png"},
                   {Param{"background_picture", "p.png"}, Param{"green_screen_mode", "on"}}, false},
        EffectCase{"PictureThenGreen", {"--background", "p.png", "--green-screen"},
                   {Param{"background_picture", "p.png"}, Param{"green_screen_mode", "on"}}, false},
        EffectCase{"GreenBySetThenPictureBySet", {"--set", "green_screen_mode=on", "--set", "background_picture=p.png"},
                   {Param{"background_picture", "p.png"}, Param{"green_screen_mode", "on"}}, false},
        EffectCase{"GreenOverGrey", {"--green-screen"}, {Param{"green_screen_mode", "on"}}, false},
        EffectCase{"GreenOff", {"--set", "green_screen_mode=off"}, {Param{"green_screen_mode", "off"}}, false},
        EffectCase{"Blur", {"--blur", "3"}, {Param{"blur_level", "3"}}, true},
        EffectCase{"BlurBySetAndAgain", {"--set", "blur_level=8", "--blur", "0"}, {Param{"blur_level", "0"}}, true},
        EffectCase{"BlurThenOtherKey", {"--blur", "2", "--set", "colour=red"}, {Param{"blur_level", "2"}, Param{"colour", "red"}}, true}),
    [](const ::testing::TestParamInfo<EffectCase>& i) { return std::string(i.param.name); });

// errorPart is searched for as a substring, so a row pins down the words that matter and leaves
// the rest of the message free.
struct BadArgsCase {
    const char* name;
    std::vector<const char*> args;
    const char* errorPart;
};

class AvhostBadArgs : public ::testing::TestWithParam<BadArgsCase> {};

TEST_P(AvhostBadArgs, AreRefusedWithAReason) {
    // A copy, since the program name has to be inserted and the parameter itself is const.
    std::vector<const char*> args = GetParam().args;
    args.insert(args.begin(), "avhost");
    Options o;
    std::string error;
    EXPECT_FALSE(avhost::parseOptions(int(args.size()), args.data(), &o, &error));
    EXPECT_NE(error.find(GetParam().errorPart), std::string::npos) << error;
}

// FramesTooMany would fit in 64 bits, so it must be refused by a limit and not just by a failed
// conversion. Blur and green values are checked whether they come from their own option or through
// --set, and the message repeats the form the user typed. ControlBytesEscaped expects the escape
// byte as the four visible characters \x1b, so an argument cannot drive the terminal through an
// error message.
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
                      BadArgsCase{"FramesTooMany", {"--frames", "99999999999999999"}, "whole number"},
                      BadArgsCase{"BlurFraction", {"--blur", "3.5"}, "--blur 3.5: the blur level is a whole number from 0 (none) to 8"},
                      BadArgsCase{"BlurHex", {"--blur", "0x5"}, "--blur 0x5: the blur level is a whole number"},
                      BadArgsCase{"BlurTooHigh", {"--blur", "9"}, "--blur 9: the blur level is a whole number"},
                      BadArgsCase{"BlurBySetWithUnit", {"--set", "blur_level=7px"}, "--set blur_level=7px: the blur level"},
                      BadArgsCase{"GreenInCapitals", {"--set", "green_screen_mode=ON"},
                                  "only on or off, in lower case, and leaves the effect unchanged for anything else; write --set green_screen_mode=on"},
                      BadArgsCase{"BlurAndPicture", {"--background", "p.png", "--blur", "2"}, "--background and --blur ask for two effects"},
                      BadArgsCase{"GreenAndBlur", {"--blur", "2", "--green-screen"}, "keep one of them"},
                      BadArgsCase{"ControlBytesEscaped", {"--blur", "1\x1b[2J"}, "--blur 1\\x1b[2J"},
                      BadArgsCase{"RawSize", {"--size", "640by360"}, "WIDTHxHEIGHT"}),
    [](const ::testing::TestParamInfo<BadArgsCase>& i) { return std::string(i.param.name); });

TEST(AvhostFrameTimes, MeanAndNearestRankPercentile) {
    avhost::FrameTimes t;
    EXPECT_EQ(t.percentile(99), 0.0);
    // Adding in descending order catches a percentile that trusts insertion order. The mean is
    // 5050 / 100 = 50.5, and the nearest rank for 99 percent of 100 values is the 99th smallest,
    // 99 ms.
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
    // 30 frames in 2 s is 15 fps, so the 30 still to come need 2 s; half of the ten cells are
    // filled.
    EXPECT_EQ(avhost::ProgressBar::format(30, 60, 2.0, 10), "[#####.....] 30/60 frames  15.0 fps  0:02 left");
    EXPECT_EQ(avhost::ProgressBar::format(60, 60, 4.0, 4), "[####] 60/60 frames  15.0 fps  0:00 left");
    EXPECT_EQ(avhost::ProgressBar::format(5, -1, 1.0, 10), "5 frames  5.0 fps");
}

class AvhostFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder's real name is read back from this same string after the call. Each test gets
        // its own fixture and so its own folder, which lets a test count the files in it.
        std::string pattern = ::testing::TempDir() + "avhost_core_XXXXXX";
        ASSERT_TRUE(avhost::createUniqueFolder(&pattern));
        m_Dir = pattern + "/";
    }
    void TearDown() override { std::filesystem::remove_all(m_Dir); }
    std::string path(const std::string& name) const { return m_Dir + name; }
    // The temporary stream closes at the end of the statement, so the one byte is on disk before
    // the caller's next step.
    void touch(const std::string& p) { std::ofstream(p) << "x"; }
    std::string m_Dir;
};

// Writes straight to the descriptor, with no stdio buffer between, so the bytes are in the file as
// soon as it returns. Callers compare the result with 5 to catch a short write.
int writeDraft(int fd) {
#ifdef _WIN32
    return _write(fd, "draft", 5);
#else
    return int(::write(fd, "draft", 5));
#endif
}

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string,
// which the comparisons here then report as a mismatch.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(AvhostFiles, SamePlaceSeesLinksAndPathsNotYetThere) {
    touch(path("a.png"));
    std::filesystem::create_directory(path("sub"));
    // A hard link is a second name for the same file, and resolving the path text cannot reveal
    // that; the two must be matched by the file's identity.
    std::filesystem::create_hard_link(path("a.png"), path("hard.png"));
    EXPECT_TRUE(avhost::samePlace(path("a.png"), path("sub/../a.png")));
    EXPECT_TRUE(avhost::samePlace(path("hard.png"), path("a.png")));
#ifdef _WIN32
    EXPECT_TRUE(avhost::samePlace(path("SUB\\New.y4m"), path("sub/new.y4m"))) << "Windows ignores case";
#else // a symbolic link needs a privilege on Windows
    std::filesystem::create_symlink(path("sub"), path("link"));
    EXPECT_TRUE(avhost::samePlace(path("link/new.y4m"), path("sub/new.y4m")));
    // Neither x nor y exists, so the part that does exist has to be resolved through the link and
    // the missing remainder compared after it.
    EXPECT_TRUE(avhost::samePlace(path("sub/x/y/new.y4m"), path("link/x/y/new.y4m")));
#endif
    EXPECT_FALSE(avhost::samePlace(path("sub/new.y4m"), path("new.y4m")));
}

TEST_F(AvhostFiles, StagedFileReplacesTheTargetOnlyOnCommit) {
    // Neither folder exists yet, so create() has to make both of them.
    const std::string target = path("new/deeper/out.y4m");
    {
        avhost::StagedFile staged(target);
        ASSERT_FALSE(staged.create());
        ASSERT_EQ(writeDraft(staged.fd()), 5);
    } // abandoned: no file, and the folders made for it are gone again
    // Looks at the outer folder: removing just the inner one, deeper, would not be enough.
    EXPECT_FALSE(std::filesystem::exists(path("new")));
    touch(path("out.y4m"));
    {
        avhost::StagedFile staged(path("out.y4m"));
        ASSERT_FALSE(staged.create());
        ASSERT_EQ(writeDraft(staged.fd()), 5);
        EXPECT_EQ(slurp(path("out.y4m")), "x") << "the old file must stay until the commit";
        // Has to come before the scope ends, since destroying a staged file without a commit
        // abandons it. The checks after the block thus also cover the destructor of a committed
        // file.
        ASSERT_FALSE(staged.commit());
    }
    EXPECT_EQ(slurp(path("out.y4m")), "draft");
    // The one entry allowed is out.y4m itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_Dir), {}), 1) << "a temporary file was left";
}

TEST(AvhostText, ControlBytesAreEscapedAndLongValuesShortened) {
    EXPECT_EQ(avhost::shown("plain/path.png"), "plain/path.png");
    EXPECT_EQ(avhost::shown("a\nb\x1b[31mc\x7f"), "a\\nb\\x1b[31mc\\x7f");
    const std::string longName(500, 'n');
    // 501 bytes are over the limit of 100, so the first 60 and last 36 are kept. The final byte
    // grows to four characters: 60 + 3 + 35 + 4 = 102, hence the bound of 110 and not 100.
    const std::string s = avhost::shown(longName + "\x01");
    EXPECT_LT(s.size(), 110u);
    EXPECT_NE(s.find("..."), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 4), "\\x01");
}

// A clock the test moves by hand.
struct FakeClock {
    // Seconds. Starting away from zero shows that the pacer measures from its first frame and not
    // from the clock's own origin.
    double now = 100.0;
    double slept = 0.0;
};

TEST(AvhostPacer, WaitsForEarlyFramesDropsVeryLateOnesAndCountsLateOnes) {
    FakeClock c;
    // The fake sleep also moves the clock on; otherwise a wait would leave the pacer still early.
    avhost::Pacer pacer(0.1, true, [&] { return c.now; }, [&](double s) { c.slept += s; c.now += s; });
    EXPECT_TRUE(pacer.admit(0.0));  // the first frame sets the clock
    pacer.done(0.0);
    EXPECT_TRUE(pacer.admit(0.1));  // early: waits until due
    EXPECT_NEAR(c.slept, 0.1, 1e-9);
    c.now += 0.15;                  // processing took longer than a frame time
    // The frame was due at 100.1 and the clock is at 100.25, so it ends 0.15 s after its time,
    // more than the 0.1 s of a frame.
    pacer.done(0.1);
    EXPECT_EQ(pacer.late(), 1);
    c.now += 0.3;                   // now 0.55 s in: the frame of 0.2 s is past due by 3.5 frame times
    EXPECT_FALSE(pacer.admit(0.2));
    EXPECT_TRUE(pacer.admit(0.4));  // 1.5 frame times behind: processed, late
    pacer.done(0.4);
    // The refused frame gets no done() call and counts as dropped, not late; the two late ones are
    // those of 0.1 and 0.4 s.
    EXPECT_EQ(pacer.dropped(), 1);
    EXPECT_EQ(pacer.late(), 2);
}

TEST(AvhostPacer, LongGapsAreCountedNotWaitedThrough) {
    FakeClock c;
    avhost::Pacer pacer(0.1, true, [&] { return c.now; }, [&](double s) { c.slept += s; c.now += s; });
    EXPECT_TRUE(pacer.admit(0.0));
    // The clock stays at 100 while the clip jumps an hour, so the pacer must tie the new clip time
    // to the present. Without that, the next frame would seem an hour early too.
    EXPECT_TRUE(pacer.admit(3600.0)); // an hour later in the clip: due at once
    EXPECT_EQ(c.slept, 0.0);
    EXPECT_EQ(pacer.gaps(), 1);
    EXPECT_NEAR(pacer.gapSeconds(), 3600.0, 1e-9);
    EXPECT_TRUE(pacer.admit(3600.1)); // the frames after it keep their spacing
    EXPECT_NEAR(c.slept, 0.1, 1e-9);
    // The step is 3609.0 - 3600.1 = 8.9 s, which with the 0.1 s already slept makes 9.0. It is not
    // counted as a gap.
    EXPECT_TRUE(pacer.admit(3609.0)); // below the bound: waited for
    EXPECT_NEAR(c.slept, 9.0, 1e-9);
    EXPECT_EQ(pacer.gaps(), 1);
}

TEST_F(AvhostFiles, StillPictureBecomesTheRequestedNumberOfFrames) {
    awimg::Image img;
    img.width = 7;
    img.height = 5;
    img.channels = 4;
    img.pixels.assign(7 * 5 * 4, 200);
    std::string error;
    // 28 is the length of a row: 7 pixels of 4 bytes.
    ASSERT_TRUE(awimg::encodePng(path("still.png"), img.pixels.data(), 7, 5, 4, 28, &error)) << error;
    avhost::Failure f;
    avhost::SourceRequest r;
    r.path = path("still.png");
    r.maxFrames = 3;
    auto source = avhost::openSource(r, &f);
    ASSERT_NE(source, nullptr) << f.message;
    EXPECT_EQ(source->width(), 7);
    EXPECT_EQ(source->height(), 5);
    EXPECT_EQ(source->expectedFrames(), 3);
    std::vector<uint8_t> frame;
    avhost::FrameMeta meta;
    int n = 0;
    while (source->next(&frame, &meta, &f)) EXPECT_EQ(meta.pts, n++);
    EXPECT_EQ(n, 3);
    // next() returns false at the end and on an error alike; the failure object tells the two
    // apart.
    EXPECT_FALSE(f);
    // Both sides are odd, so chroma rounds up to 4 x 3: 35 + 2 * 12 = 59 bytes.
    EXPECT_EQ(frame.size(), avhost::y4m::frameSize(7, 5));
}

TEST_F(AvhostFiles, SampleClipMovesGentlyOverThePhotograph) {
    const std::string out = path("sample.y4m");
    ASSERT_FALSE(avhost::makeSample(awtest::assetPath("images/astronaut.png"), out, false).status);
    avhost::Failure f;
    avhost::SourceRequest r;
    r.path = out;
    auto source = avhost::openSource(r, &f);
    ASSERT_NE(source, nullptr) << f.message;
    EXPECT_EQ(source->width(), avhost::kSampleWidth);
    EXPECT_EQ(source->height(), avhost::kSampleHeight);
    std::vector<uint8_t> first, frame, previous;
    int n = 0;
    // The Y plane comes first in an I420 frame, so the first width * height bytes are the
    // brightness values and chroma stays out of the measure.
    const std::size_t luma = std::size_t(avhost::kSampleWidth) * avhost::kSampleHeight;
    double largestStep = 0.0;
    avhost::FrameMeta meta;
    while (source->next(&frame, &meta, &f)) {
        if (n == 0) first = frame;
        if (n > 0) {
            double diff = 0.0;
            for (std::size_t i = 0; i < luma; ++i) diff += std::abs(int(frame[i]) - int(previous[i]));
            // Keeps the worst step, not the average: the motion eases in and out, so one jump
            // could hide among many small steps.
            largestStep = std::max(largestStep, diff / double(luma));
        }
        previous = frame;
        ++n;
    }
    EXPECT_EQ(n, avhost::kSampleFrames);
    // After the loop, frame still holds the last picture. The crop is widest in the first frame
    // and 8 percent narrower in the last, so these two must differ.
    EXPECT_NE(first, frame) << "the clip does not move";
    // Neighbouring frames differ by a few grey levels on average, not a cut.
    EXPECT_LT(largestStep, 12.0);
    // The file from the first call is still there and force is false, so this is refused as bad
    // input, status 2, instead of overwriting the clip.
    EXPECT_EQ(avhost::makeSample(awtest::assetPath("images/astronaut.png"), out, false).status, 2);
}

} // namespace
