// One host session, replayed with each portrait-library call failing in
// turn. Every step writes one line (its result and the library functions it
// reached); a failure may change only the lines named for it, so the calls
// after the failure behave as on a clean run, or as the rules say they must
// differ (a refused picture keeps the previous mode, a refused
// initialisation is retried by the next load).
#include "plugin_fixture.h"

#include <gmock/gmock.h>

#include <climits>
#include <functional>
#include <map>

namespace testhost {
namespace {

using ::testing::ElementsAreArray;

// The library function a call line names, without its arguments.
std::string names(const std::vector<std::string>& calls) {
    std::string out;
    for (const std::string& c : calls) out += (out.empty() ? "" : " ") + c.substr(0, c.find('('));
    return out;
}

class FaultSession : public PluginTest {
protected:
    struct Step {
        const char* what;
        std::function<std::string()> run;
    };

    std::string set(const char* key, const char* value) { return std::to_string(plugin->setParameter(key, value)); }
    std::string frames() {
        ICRTCAvPluginVideoCaptureObserver* replace = observer(kReplaceId);
        ICRTCAvPluginVideoCaptureObserver* blur = observer(kBlurId);
        std::string out = std::string("replace ") + (replace->onVideoFrame(&frame) ? "true" : "false");
        return out + ", blur " + (blur->onVideoFrame(&frame) ? "true" : "false");
    }
    std::string value(const char* key) {
        const char* v = plugin->getParameter(key);
        return v ? v : "(null)";
    }

    // A realistic host session: choose effects, load, activate, frames in
    // every mode, counted loads and unloads.
    std::vector<Step> session() {
        return {
            {"green on", [this] { return set("green_screen_mode", "on"); }},
            {"picture", [this] { return set("background_picture", "/pics/beach.png"); }},
            {"load", [this] { return std::to_string(plugin->load("/opt/res")); }},
            {"activate", [this] { return std::to_string(plugin->activate(true)); }},
            {"frame 1", [this] { return frames(); }},
            {"frame 2", [this] { return frames(); }},
            {"green on again", [this] { return set("green_screen_mode", "on"); }},
            {"frame 3", [this] { return frames(); }},
            {"frame 4", [this] { return frames(); }},
            {"blur 4", [this] { return set("blur_level", "4"); }},
            {"frame 5", [this] { return frames(); }},
            {"frame 6", [this] { return frames(); }},
            {"second load", [this] { return std::to_string(plugin->load("/opt/res")); }},
            {"unload 1", [this] { return std::to_string(plugin->unload()); }},
            {"unload 2", [this] { return std::to_string(plugin->unload()); }},
            {"reload", [this] { return std::to_string(plugin->load("/opt/res")); }},
            {"final unload", [this] { return std::to_string(plugin->unload()); }},
            {"picture kept", [this] { return value("background_picture"); }},
        };
    }

    // Runs the session; `fn` returns `result` during step `failAt` only.
    std::vector<std::string> replay(unsigned mask, Fn fn = Fn::Count_, size_t failAt = SIZE_MAX, int result = 0) {
        create(mask);
        std::vector<std::string> lines;
        std::vector<Step> steps = session();
        for (size_t i = 0; i < steps.size(); ++i) {
            if (i == failAt) fakeportrait::setResult(fn, result);
            fakeportrait::clearCalls();
            std::string out = steps[i].run();
            if (i == failAt) fakeportrait::setResult(fn, 0);
            std::string reached = names(calls());
            lines.push_back(std::string(steps[i].what) + ": " + out + (reached.empty() ? "" : " | " + reached));
        }
        host->takeLines();
        return lines;
    }

    size_t stepIndex(const std::string& what) {
        std::vector<Step> steps = session();
        for (size_t i = 0; i < steps.size(); ++i)
            if (what == steps[i].what) return i;
        ADD_FAILURE() << "no step " << what;
        return 0;
    }
};

const std::vector<std::string> kCleanSession = {
    "green on: 0",
    "picture: 0 | aw_effect_bg_pic",
    "load: 0 | aw_effect_set_params aw_effect_bg_init",
    "activate: 0",
    "frame 1: replace true, blur false | aw_effect_bg_replace",
    "frame 2: replace true, blur false | aw_effect_bg_replace",
    "green on again: 0",
    "frame 3: replace true, blur false | aw_effect_bg_greenscreen",
    "frame 4: replace true, blur false | aw_effect_bg_greenscreen",
    "blur 4: 0",
    "frame 5: replace false, blur true | aw_effect_bg_bokeh",
    "frame 6: replace false, blur true | aw_effect_bg_bokeh",
    "second load: 0 | aw_effect_set_params",
    "unload 1: 0",
    "unload 2: 0 | aw_effect_bg_release",
    "reload: 0 | aw_effect_set_params aw_effect_bg_init",
    "final unload: 0 | aw_effect_bg_release",
    "picture kept: /pics/beach.png",
};

TEST_F(FaultSession, CleanRunIsTheBaseline) { EXPECT_THAT(replay(3), ElementsAreArray(kCleanSession)); }

struct Fault {
    const char* name;
    Fn fn;
    const char* step;   // the step during which fn fails
    int result;
    // Lines that differ from the clean run; every other line must match it.
    std::map<std::string, std::string> changed;
};

class LibraryFaults : public FaultSession, public ::testing::WithParamInterface<Fault> {};

TEST_P(LibraryFaults, LaterCallsBehaveAsWritten) {
    const Fault& f = GetParam();
    std::vector<std::string> expected = kCleanSession;
    for (const auto& [step, line] : f.changed) expected[stepIndex(step)] = step + ": " + line;
    EXPECT_THAT(replay(3, f.fn, stepIndex(f.step), f.result), ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    EachCall, LibraryFaults,
    ::testing::Values(
        // A refused picture: its result comes back and the green screen stays.
        Fault{"PictureRefused", Fn::BgPic, "picture", -3,
              {{"picture", "-3 | aw_effect_bg_pic"},
               {"frame 1", "replace true, blur false | aw_effect_bg_greenscreen"},
               {"frame 2", "replace true, blur false | aw_effect_bg_greenscreen"}}},
        Fault{"PictureRefusedWithIntMin", Fn::BgPic, "picture", INT_MIN,
              {{"picture", std::to_string(INT_MIN) + " | aw_effect_bg_pic"},
               {"frame 1", "replace true, blur false | aw_effect_bg_greenscreen"},
               {"frame 2", "replace true, blur false | aw_effect_bg_greenscreen"}}},
        // A refused initialisation counts nothing: the second load
        // initialises, and the first unload then releases.
        Fault{"InitRefused", Fn::BgInit, "load", -2,
              {{"load", "-2 | aw_effect_set_params aw_effect_bg_init"},
               {"second load", "0 | aw_effect_set_params aw_effect_bg_init"},
               {"unload 1", "0 | aw_effect_bg_release"}}},
        Fault{"ReloadRefused", Fn::BgInit, "reload", -1,
              {{"reload", "-1 | aw_effect_set_params aw_effect_bg_init"}}},
        // Zero or more is success, passed through by load.
        Fault{"InitPositive", Fn::BgInit, "load", 7, {{"load", "7 | aw_effect_set_params aw_effect_bg_init"}}},
        // The release result is ignored: the next load initialises again.
        Fault{"ReleaseFails", Fn::BgRelease, "unload 2", -4, {}},
        // A failed frame returns false; the next frame is tried the same way.
        Fault{"ReplaceFails", Fn::BgReplace, "frame 1", -1,
              {{"frame 1", "replace false, blur false | aw_effect_bg_replace"}}},
        Fault{"GreenScreenFails", Fn::BgGreenscreen, "frame 3", INT_MIN,
              {{"frame 3", "replace false, blur false | aw_effect_bg_greenscreen"}}},
        Fault{"BokehFails", Fn::BgBokeh, "frame 5", -7,
              {{"frame 5", "replace false, blur false | aw_effect_bg_bokeh"}}}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// The support mask is read once, at construction: a library reporting no
// usable mode there is never set up, and every unload releases.
TEST_F(FaultSession, NoSupportAtConstructionLeavesTheLibraryAlone) {
    std::vector<std::string> expected = kCleanSession;
    expected[stepIndex("load")] = "load: 0";
    expected[stepIndex("second load")] = "second load: 0";
    expected[stepIndex("unload 1")] = "unload 1: 0 | aw_effect_bg_release";
    expected[stepIndex("reload")] = "reload: 0";
    EXPECT_THAT(replay(0), ElementsAreArray(expected));
}

// A mask read with every bit set (a negative number from the library) still
// has bit 0: the library is set up as on a clean run.
TEST_F(FaultSession, AllBitsMaskAtConstructionBehavesAsSupported) {
    EXPECT_THAT(replay(0xFFFFFFFFu), ElementsAreArray(kCleanSession));
}

} // namespace
} // namespace testhost
