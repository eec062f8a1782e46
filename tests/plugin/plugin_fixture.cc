/*
 * Turns raw log lines and recorded fake-library calls into short strings that tests can compare.
 * SetUp has to run first, because it fetches the shared host, resets the fake and discards lines
 * left by earlier tests. create then makes the instance that observer and effect drive, and
 * TearDown deletes it. effect works out the active effect from the calls that one frame per
 * observer causes.
 */
#include "plugin_fixture.h"

#include <cstdlib>

namespace testhost {

std::vector<std::string> tagged(const std::vector<LogLine>& lines) {
    std::vector<std::string> out;
    for (const LogLine& l : lines) {
        EXPECT_EQ(l.name, "rtc plugin log") << l.text;
        EXPECT_GT(l.line, 0) << l.text;
        std::string tag = l.file == "CNRVAvPlugin.cpp"     ? "P"
                          : l.file == "portrait_adapter.cpp" ? "A"
                          : l.file == "dllmain.cpp"          ? "D"
                                                             : "?" + l.file;
        out.push_back(tag + "|" + l.text);
    }
    return out;
}

void PluginTest::SetUp() {
    host = &PluginHost::get();
    ASSERT_EQ(host->loadResult(), 0) << "the plugin library did not load: " << pluginLibraryPath();
    fakeportrait::reset();
    host->takeLines();
}

void PluginTest::TearDown() { destroy(); }

ICRTCAvPlugin* PluginTest::create(unsigned mask) {
    // The mask has to be set before creation, since the plugin asks the library for it while it is
    // being created.
    fakeportrait::setResult(Fn::IsSupported, static_cast<int>(mask));
    plugin = host->createPlugin();
    forget();
    return plugin;
}

void PluginTest::destroy() {
    delete plugin;
    // Cleared so that TearDown after an explicit destroy() deletes null, which does nothing.
    plugin = nullptr;
}

void PluginTest::forget() {
    host->takeLines();
    fakeportrait::clearCalls();
}

ICRTCAvPluginVideoCaptureObserver* PluginTest::observer(uint32_t id) {
    auto* o = static_cast<ICRTCAvPluginVideoCaptureObserver*>(plugin->queryInterface(id));
    // queryInterface logs an enter and an exit line; dropping them here also drops any older line
    // not yet read.
    host->takeLines();
    return o;
}

std::string PluginTest::effect() {
    ICRTCAvPluginVideoCaptureObserver* replace = observer(kReplaceId);
    ICRTCAvPluginVideoCaptureObserver* blur = observer(kBlurId);
    fakeportrait::clearCalls();
    bool replaced = replace && replace->onVideoFrame(&frame);
    std::vector<std::string> byReplace = calls();
    fakeportrait::clearCalls();
    bool blurred = blur && blur->onVideoFrame(&frame);
    std::vector<std::string> byBlur = calls();
    fakeportrait::clearCalls();

    const std::string args = fakeportrait::ptr(pixels) + ", 64, 48";
    std::string out = "none";
    if (byReplace.size() == 1 && byReplace[0] == "aw_effect_bg_replace(" + args + ")") {
        out = "replace";
    } else if (byReplace.size() == 1 && byReplace[0] == "aw_effect_bg_greenscreen(" + args + ", 72)") {
        out = "greenscreen";
    } else if (!byReplace.empty() || replaced) {
        out = "unexpected replace observer: " + (byReplace.empty() ? std::string("true") : byReplace[0]);
    }
    // At level 5 the call ends in ", 5)": cutting off the matched prefix leaves "5)", and removing
    // the last character gives "blur 5".
    if (byBlur.size() == 1 && byBlur[0].rfind("aw_effect_bg_bokeh(" + args + ", ", 0) == 0) {
        std::string level = byBlur[0].substr(("aw_effect_bg_bokeh(" + args + ", ").size());
        level.pop_back();
        out = (out == "none" ? "" : out + " + ") + "blur " + level;
    } else if (byBlur.empty() && blurred) {
        out = (out == "none" ? "" : out + " + ") + "blur 0";
    } else if (!byBlur.empty()) {
        out += " + unexpected blur observer: " + byBlur[0];
    }
    return out;
}

} // namespace testhost
