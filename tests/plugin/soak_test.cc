// A million frames through the plugin with the effect switched every 1,000
// frames: resident memory must stay flat. Not part of the default run
// (ctest -C soak -L soak); prints the resident size at start and end.
#include "plugin_fixture.h"

#include <cstdio>
#include <fstream>

#include <unistd.h>

namespace testhost {
namespace {

constexpr long kFrames = 1000000;
constexpr long kFramesPerSetting = 1000;
constexpr long kWarmUpFrames = 20000;        // every setting met once before measuring
constexpr long kMaxGrowthBytes = 512 * 1024;

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

struct Switch {
    const char* key;
    const char* value;
    Fn reached;       // library function a frame reaches in this setting; Count_ for none
    bool handled;     // what one of the two observers answers
};

const Switch kSwitches[] = {
    {"green_screen_mode", "on", Fn::BgGreenscreen, true},
    {"blur_level", "3", Fn::BgBokeh, true},
    {"background_picture", "/pics/beach.png", Fn::BgReplace, true},
    {"green_screen_mode", "off", Fn::Count_, false},
    {"blur_level", "0", Fn::Count_, true},
    {"blur_level", "8", Fn::BgBokeh, true},
    {"green_screen_mode", "ON", Fn::BgBokeh, true},   // refused value: the blur stays
    {"blur_level", "12", Fn::Count_, true},           // out of range: blur at level 0
};

using Soak = PluginTest;

TEST_F(Soak, MillionFramesWithSwitchesKeepMemoryFlat) {
    create(3);
    ASSERT_EQ(plugin->load("/opt/res"), 0);
    ICRTCAvPluginVideoCaptureObserver* replace = observer(kReplaceId);
    ICRTCAvPluginVideoCaptureObserver* blur = observer(kBlurId);
    ASSERT_TRUE(replace && blur);
    plugin->activate(true);
    fakeportrait::setRecording(false);
    host->setDropLines(true);

    std::vector<uint8_t> pixels(640 * 360 * 3 / 2);
    VideoCaptureFrame f{0, 640, 360, pixels.data()};
    long expected[static_cast<int>(Fn::Count_) + 1] = {};
    long start = 0;
    for (long i = 0; i < kFrames; ++i) {
        const Switch& s = kSwitches[(i / kFramesPerSetting) % (sizeof kSwitches / sizeof kSwitches[0])];
        if (i % kFramesPerSetting == 0) {
            plugin->setParameter(s.key, s.value);
            plugin->getParameter(s.key);
            if (i % (10 * kFramesPerSetting) == 0) {   // the host reloads now and then
                plugin->activate(false);
                plugin->unload();
                plugin->load("/opt/res");
                plugin->activate(true);
            }
        }
        if (i == kWarmUpFrames) start = residentBytes();
        bool replaced = replace->onVideoFrame(&f);
        bool blurred = blur->onVideoFrame(&f);
        ++expected[static_cast<int>(s.reached)];
        ASSERT_EQ(replaced || blurred, s.handled) << "frame " << i;
    }
    long end = residentBytes();
    plugin->activate(false);
    host->setDropLines(false);
    fakeportrait::setRecording(true);

    std::printf("resident at frame %ld: %ld KiB, after %ld frames: %ld KiB\n", kWarmUpFrames, start / 1024, kFrames,
                end / 1024);
    EXPECT_LE(end - start, kMaxGrowthBytes);
    for (Fn fn : {Fn::BgReplace, Fn::BgGreenscreen, Fn::BgBokeh})
        EXPECT_EQ(fakeportrait::count(fn), expected[static_cast<int>(fn)]);
}

} // namespace
} // namespace testhost
