// The capture thread runs frames at full speed while the control thread
// switches modes, levels and activation: meant to run under ThreadSanitizer.
#include "plugin_fixture.h"

#include <atomic>
#include <thread>

namespace testhost {
namespace {

using TwoThreads = PluginTest;

TEST_F(TwoThreads, FramesFlowWhileTheControlThreadSwitchesEverything) {
    create(3);
    ICRTCAvPluginVideoCaptureObserver* replace = observer(kReplaceId);
    ICRTCAvPluginVideoCaptureObserver* blur = observer(kBlurId);
    ASSERT_TRUE(replace && blur);
    ASSERT_EQ(plugin->load("/opt/res"), 0);
    // Only counters in the fake and no kept log lines: no lock on either
    // side that could hide a race between the two threads.
    fakeportrait::setRecording(false);
    host->setDropLines(true);

    std::atomic<bool> stop{false};
    std::atomic<long> accepted{0};
    std::atomic<long> frames{0};
    std::thread capture([&] {
        uint8_t pixels[32 * 16 * 3 / 2] = {};
        VideoCaptureFrame f{0, 32, 16, pixels};
        while (!stop.load(std::memory_order_acquire)) {
            accepted += replace->onVideoFrame(&f) ? 1 : 0;
            accepted += blur->onVideoFrame(&f) ? 1 : 0;
            frames.fetch_add(1, std::memory_order_relaxed);
        }
    });

    const Setting settings[] = {{"green_screen_mode", "on"}, {"blur_level", "5"},   {"green_screen_mode", "off"},
                                {"background_picture", "p"}, {"blur_level", "0"},   {"blur_level", "x"},
                                {"green_screen_mode", "ON"}, {"background_video", "v"}};
    constexpr int kRounds = 3000;
    for (int i = 0; i < kRounds; ++i) {
        const Setting& s = settings[i % (sizeof settings / sizeof settings[0])];
        plugin->setParameter(s.key, s.value);
        plugin->getParameter(s.key);
        plugin->activate(i % 3 != 0);
        plugin->checkInterface(kBlurId);
        plugin->isSupported();
        if (i % 50 == 0) {
            plugin->load("/opt/res");
            plugin->unload();
        }
        // Let the capture thread see every state: wait (boundedly) until it
        // has run a few frames since this round's switch.
        const long seen = frames.load(std::memory_order_relaxed);
        for (int spin = 0; spin < 1000000 && frames.load(std::memory_order_relaxed) < seen + 3; ++spin)
            std::this_thread::yield();
    }
    stop.store(true, std::memory_order_release);
    capture.join();
    plugin->activate(false);

    host->setDropLines(false);
    fakeportrait::setRecording(true);
    EXPECT_GT(accepted.load(), 0);
    EXPECT_GT(fakeportrait::count(Fn::BgReplace), 0);
    EXPECT_GT(fakeportrait::count(Fn::BgGreenscreen), 0);
    EXPECT_GT(fakeportrait::count(Fn::BgBokeh), 0);
}

} // namespace
} // namespace testhost
