// Fixture for tests that drive the plugin through its vtable as a host does.
#ifndef CVNRV_TESTS_PLUGIN_FIXTURE_H
#define CVNRV_TESTS_PLUGIN_FIXTURE_H

#include "fake_portrait.h"
#include "plugin_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testhost {

using corvan::nrv::ICRTCAvPlugin;
using corvan::nrv::ICRTCAvPluginVideoCaptureObserver;
using corvan::nrv::VideoCaptureFrame;
using fakeportrait::Fn;

constexpr uint32_t kReplaceId = 0xF5AF0001;
constexpr uint32_t kBlurId = 0xF5AF0002;

struct Setting {
    const char* key;
    const char* value;
};

// Log lines as "<file tag>|<text>": P the plugin object, A the adapter,
// D the attach step. Checks the log name and line of every line on the way.
std::vector<std::string> tagged(const std::vector<LogLine>& lines);

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the instance with the library reporting mask, and forgets the
    // lines and calls of creation.
    ICRTCAvPlugin* create(unsigned mask = 3);
    // The host's right: it owns the instance once handed out.
    void destroy();

    std::vector<std::string> logs() { return tagged(host->takeLines()); }
    std::vector<std::string> calls() { return fakeportrait::calls(); }
    void forget();   // drops lines and calls recorded so far

    ICRTCAvPluginVideoCaptureObserver* observer(uint32_t id);

    // Which effect a frame gets right now: "replace", "greenscreen",
    // "blur N" (N = 0: accepted without a library call) or "none". Sends one
    // frame to each observer and forgets the calls it caused.
    std::string effect();

    PluginHost* host = nullptr;
    ICRTCAvPlugin* plugin = nullptr;
    uint8_t pixels[64 * 48 * 3 / 2] = {};
    VideoCaptureFrame frame{0, 64, 48, pixels};
};

} // namespace testhost

#endif // CVNRV_TESTS_PLUGIN_FIXTURE_H
