// Each adapter operation in isolation: its log line, the exact library call
// and the library's result passed back unchanged.
#include "fake_portrait.h"
#include "plugin_manager_ext.h"
#include "portrait_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using fakeportrait::Fn;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Held by both collect and takeLines for their whole access, so lines logged from several threads
// can't corrupt the vector.
std::mutex g_LinesMutex;
std::vector<std::string> g_Lines;

// Stores each log line as name|file name|text. The folder is cut off at the last slash or
// backslash, so src/portrait_adapter.cpp becomes portrait_adapter.cpp; with no separator, npos + 1
// wraps to 0 and the whole name stays. A line number of zero or less adds "bad line|", which makes
// the comparison with logged() fail.
void collect(void*, const char* name, const char* file, int32_t line, const char* text) {
    std::lock_guard<std::mutex> lock(g_LinesMutex);
    std::string base = file;
    base = base.substr(base.find_last_of("/\\") + 1);
    g_Lines.push_back(std::string(name) + "|" + base + "|" + (line > 0 ? "" : "bad line|") + text);
}

// Swapping empties g_Lines, so each call returns just the lines logged since the previous one.
std::vector<std::string> takeLines() {
    std::lock_guard<std::mutex> lock(g_LinesMutex);
    std::vector<std::string> out;
    out.swap(g_Lines);
    return out;
}

std::vector<std::string> calls() { return fakeportrait::calls(); }

// Must match the format collect builds for a positive line number.
std::string logged(const std::string& text) { return "rtc plugin log|portrait_adapter.cpp|" + text; }

class Adapter : public ::testing::Test {
protected:
    void SetUp() override {
        cvnrvSetLogSink(&collect, nullptr);
        fakeportrait::reset();
        // Drops lines left over from earlier tests or logged during this setup.
        takeLines();
    }
    void TearDown() override { cvnrvSetLogSink(nullptr, nullptr); }

    // Only the address matters: 16 bytes are far fewer than 33 x 17 pixels, so nothing called with
    // this buffer may read it as a frame.
    uint8_t pixels[16] = {};
    std::string args = fakeportrait::ptr(pixels) + ", 33, 17";
};

// One row per logged operation. The table is built before any fixture exists, so call receives the
// pixel pointer at run time, and libraryCall keeps %s until the test knows the address.
struct Wrapper {
    const char* name;
    Fn fn;
    std::function<int32_t(uint8_t*)> call;
    std::vector<std::string> lines;
    std::string libraryCall;   // %s: the frame arguments
};

class LoggedWrappers : public Adapter, public ::testing::WithParamInterface<Wrapper> {};

TEST_P(LoggedWrappers, LogEnterCallOnceAndPassResultsThrough) {
    const Wrapper& w = GetParam();
    std::string expectedCall = w.libraryCall;
    size_t at = expectedCall.find("%s");
    if (at != std::string::npos) expectedCall.replace(at, 2, args);
    std::vector<std::string> expectedLines;
    for (const std::string& l : w.lines) expectedLines.push_back(logged(l));

    // Values besides 0 and -1 show that the wrapper neither normalises the result nor turns it
    // into a flag.
    for (int result : {0, 3, -7}) {
        // Without this, calls from the previous result would pile up and the single-call check
        // would fail.
        fakeportrait::clearCalls();
        fakeportrait::setResult(w.fn, result);
        EXPECT_EQ(w.call(pixels), result);
        EXPECT_THAT(calls(), ElementsAre(expectedCall));
        // The same lines whether the library succeeds or fails.
        EXPECT_THAT(takeLines(), ElementsAreArray(expectedLines));
    }
}

// The caller supplies the bokeh level 6, while the 72 for greenscreen comes from the adapter. Row
// names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Adapter, LoggedWrappers,
    ::testing::Values(
        Wrapper{"InitBg", Fn::BgInit, [](uint8_t*) { return initBgLib3thPlugin("models", 144); },
                {"initBgLib3thPlugin Enter >>>>"}, "aw_effect_bg_init(models, 144)"},
        Wrapper{"SetBgPicture", Fn::BgPic, [](uint8_t*) { return setBgPictureLib3thPlugin("a b.jpg"); },
                {"setBgPictureLib3thPlugin Enter >>>>"}, "aw_effect_bg_pic(a b.jpg)"},
        Wrapper{"Release", Fn::BgRelease, [](uint8_t*) { return releaseLib3thPlugin(); },
                {"releaseLib3thPlugin Enter >>>>"}, "aw_effect_bg_release()"},
        Wrapper{"MemoryBg", Fn::BgMem, [](uint8_t* p) { return memoryBgLib3thPlugin(p, 33, 17); },
                {"memoryBgLib3thPlugin Enter >>>>"}, "aw_effect_bg_mem(%s)"},
        Wrapper{"ReplaceBg", Fn::BgReplace, [](uint8_t* p) { return replaceBgLib3thPlugin(p, 33, 17); },
                {"replaceBgLib3thPlugin Enter >>>>"}, "aw_effect_bg_replace(%s)"},
        Wrapper{"BokehBg", Fn::BgBokeh, [](uint8_t* p) { return bokehBgLib3thPlugin(p, 33, 17, 6); },
                {"bokehBgLib3thPlugin Enter >>>>"}, "aw_effect_bg_bokeh(%s, 6)"},
        Wrapper{"GreenscreenBg", Fn::BgGreenscreen, [](uint8_t* p) { return greenscreenBgLib3thPlugin(p, 33, 17); },
                {"greenscreenBgLib3thPlugin Enter >>>>"}, "aw_effect_bg_greenscreen(%s, 72)"}),
    [](const ::testing::TestParamInfo<Wrapper>& info) { return std::string(info.param.name); });

// The caller's three arguments land in places one, two and four: (2, true, 1) becomes 2, true,
// false, 1, true, 0x3d8f5c29.
TEST_F(Adapter, SetParamsFixesThirdFifthAndSixthWhateverTheFlag) {
    setParamsLib3thPlugin(2, true, 1);
    setParamsLib3thPlugin(-4, false, 99);
    EXPECT_THAT(calls(), ElementsAre("aw_effect_set_params(2, true, false, 1, true, 0x3d8f5c29)",
                                     "aw_effect_set_params(-4, false, false, 99, true, 0x3d8f5c29)"));
    // The Exit text carries its own newline and the Enter text doesn't; the comparison is exact.
    std::vector<std::string> once = {logged("setParamsLib3thPlugin Enter >>>>"),
                                     logged("setParamsLib3thPlugin Exit <<<<<\n")};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_THAT(takeLines(), ElementsAreArray(twice));
}

TEST_F(Adapter, VersionIsLoggedAndReturned) {
    EXPECT_STREQ(getVersionLib3thPlugin(), "fake-portrait 1.0");
    EXPECT_THAT(takeLines(), ElementsAre(logged("getVersionLib3thPlugin Enter >>>>")));
}

TEST_F(Adapter, UnloggedOperationsPassFramesAndNeverLog) {
    corvan::nrv::VideoCaptureFrame frame{7, 33, 17, pixels};
    // A value other than 0 or 1 would expose a conversion to bool.
    fakeportrait::setResult(Fn::IsSupported, 0xA5);
    EXPECT_EQ(querySupportMaskLib3thPlugin(), 0xA5u);
    for (int result : {0, -4}) {
        fakeportrait::clearCalls();
        for (Fn fn : {Fn::BgReplace, Fn::BgGreenscreen, Fn::BgBokeh}) fakeportrait::setResult(fn, result);
        EXPECT_EQ(replaceFrameLib3thPlugin(&frame), result);
        EXPECT_EQ(greenscreenFrameLib3thPlugin(&frame), result);
        EXPECT_EQ(bokehFrameLib3thPlugin(&frame, 3), result);
        EXPECT_THAT(calls(), ElementsAre("aw_effect_bg_replace(" + args + ")",
                                         "aw_effect_bg_greenscreen(" + args + ", 72)",
                                         "aw_effect_bg_bokeh(" + args + ", 3)"));
    }
    // Checked once at the end, so it covers the support query and both rounds of frame calls.
    EXPECT_THAT(takeLines(), IsEmpty());
}

TEST_F(Adapter, BokehLevelZeroSkipsTheLibraryOtherLevelsPassThrough) {
    corvan::nrv::VideoCaptureFrame frame{0, 33, 17, pixels};
    // With the library set to return -1, the 0 expected for level 0 can't have come from it.
    fakeportrait::setResult(Fn::BgBokeh, -1);
    EXPECT_EQ(bokehFrameLib3thPlugin(&frame, 0), 0);
    EXPECT_THAT(calls(), IsEmpty());
    std::vector<std::string> expected;
    for (int level = 1; level <= 8; ++level) {
        bokehFrameLib3thPlugin(&frame, level);
        expected.push_back("aw_effect_bg_bokeh(" + args + ", " + std::to_string(level) + ")");
    }
    // No clearing is needed, since level 0 recorded nothing; the eight calls must appear in level
    // order.
    EXPECT_THAT(calls(), ElementsAreArray(expected));
}

TEST_F(Adapter, LogBridgeWritesToStandardOutputWithoutNewline) {
    ::testing::internal::CaptureStdout();
    // Each message ends in a space rather than a newline, so the two run together. Null text
    // prints as empty, leaving two spaces after the last colon.
    lib3thLogSink("model loaded", 3);
    lib3thLogSink(nullptr, 0);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "3th plugin log [loglevel = 3]: model loaded 3th plugin log [loglevel = 0]:  ");
    // Registration passes the function pointer on unchanged, and the adapter adds the 2.
    setLogLib3thPlugin(&lib3thLogSink);
    EXPECT_THAT(calls(), ElementsAre("aw_effect_log(" + fakeportrait::ptr(reinterpret_cast<void*>(&lib3thLogSink)) +
                                     ", 2)"));
    // The bridge prints straight to standard output, so nothing reaches collect.
    EXPECT_THAT(takeLines(), IsEmpty());
}

} // namespace
