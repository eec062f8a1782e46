// The plugin bound to the reference engine and the real model, driven as a
// host drives it: the capture thread sends frames back to back while the
// control thread switches pictures, deactivates, unloads and loads. Every
// control call must give the result and the log lines it gives when no
// frames run, and frames must be processed again after each load. Meant for
// ThreadSanitizer too (label "threads").
#include "host/aw_portrait_sdk.h"
#include "host/rtc_av_plugin.h"
#include "plugin_manager_ext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvan::nrv::ICRtcAvPluginManager;
using corvan::nrv::ICRTCAvPlugin;
using corvan::nrv::ICRTCAvPluginVideoCaptureObserver;
using corvan::nrv::VideoCaptureFrame;

// The texts the plugin logs, in order.
class LogTexts {
public:
    LogTexts() { cvnrvSetLogSink(&LogTexts::sink, this); }
    ~LogTexts() { cvnrvSetLogSink(nullptr, nullptr); }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> texts;
        texts.swap(m_Texts);
        return texts;
    }

private:
    static void sink(void* user, const char*, const char*, int32_t, const char* text) {
        auto* self = static_cast<LogTexts*>(user);
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        self->m_Texts.push_back(text);
    }
    std::mutex m_Mutex;
    std::vector<std::string> m_Texts;
};

// Frames of 160x90, back to back, until stopped; counts those processed.
class Capture {
public:
    explicit Capture(ICRTCAvPluginVideoCaptureObserver* observer)
        : m_Pixels(160 * 90 * 3 / 2, 128), m_Thread([this, observer] {
              VideoCaptureFrame frame{0, 160, 90, m_Pixels.data()};
              while (!m_Stop.load())
                  if (observer->onVideoFrame(&frame)) m_Processed.fetch_add(1);
          }) {}
    ~Capture() {
        m_Stop.store(true);
        m_Thread.join();
    }
    long processed() const { return m_Processed.load(); }
    // Waits (boundedly) until n more frames have been processed; false when
    // they never were.
    bool waitFor(long n) const {
        const long target = processed() + n;
        for (int i = 0; i < 20000 && processed() < target; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return processed() >= target;
    }

private:
    std::vector<uint8_t> m_Pixels;
    std::atomic<bool> m_Stop{false};
    std::atomic<long> m_Processed{0};
    std::thread m_Thread;
};

struct ControlCall {
    const char* label;
    int (*call)(ICRTCAvPlugin*);
    int result;
    std::vector<std::string> lines;
};

const std::string kAssets = CVNRV_ASSETS_DIR;
const std::string kPng = kAssets + "/images/astronaut.png";
const std::string kJpeg = kAssets + "/images/hubble_deep_field.jpg";
const std::string kMissing = kAssets + "/images/no_such_picture.png";
const std::string kModels = kAssets + "/models";

int setPicture(ICRTCAvPlugin* p, const std::string& path) {
    return p->setParameter("background_picture", path.c_str());
}

TEST(PluginWithEngine, ControlCallsKeepTheirResultsAndLinesWhileFramesFlow) {
    ASSERT_EQ(std::strncmp(AWPortraitCVX::aw_effect_get_version(), "AW_Portrait_SDK reference engine", 32), 0);
    LogTexts log;
    ICRtcAvPluginManager* manager = createCRtcAvPluginManager();
    ASSERT_EQ(manager->loadPlugin(CVNRV_PLUGIN_FILE), 0);
    ICRTCAvPlugin* plugin = manager->createPlugin("KivoAVPlugin");
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(setPicture(plugin, kPng), 0);
    ASSERT_EQ(plugin->load(kModels.c_str()), 0) << "the models come from scripts/fetch-assets.sh";
    ASSERT_EQ(plugin->activate(true), 0);
    auto* observer = static_cast<ICRTCAvPluginVideoCaptureObserver*>(plugin->queryInterface(0xF5AF0001));
    ASSERT_NE(observer, nullptr);

    const std::vector<std::string> pictureLines = {"setParameter Enter >>>>", "has been exist",
                                                   "key == background_picture", "setBgPictureLib3thPlugin Enter >>>>"};
    auto withExit = [&](const char* exit) {
        std::vector<std::string> lines = pictureLines;
        lines.push_back(exit);
        return lines;
    };
    const ControlCall calls[] = {
        {"JPEG picture", [](ICRTCAvPlugin* p) { return setPicture(p, kJpeg); }, 0, withExit("Normal Exit <<<<<\n")},
        {"PNG picture", [](ICRTCAvPlugin* p) { return setPicture(p, kPng); }, 0, withExit("Normal Exit <<<<<\n")},
        {"missing picture", [](ICRTCAvPlugin* p) { return setPicture(p, kMissing); }, -6,
         withExit("Abnormal Exit <<<<<\n")},
        {"activate(false)", [](ICRTCAvPlugin* p) { return p->activate(false); }, 0,
         {"activate Enter >>>>", "activate Exit <<<<<\n"}},
        {"activate(true)", [](ICRTCAvPlugin* p) { return p->activate(true); }, 0,
         {"activate Enter >>>>", "activate Exit <<<<<\n"}},
        {"unload", [](ICRTCAvPlugin* p) { return p->unload(); }, 0,
         {"unload Enter >>>>", "releaseLib3thPlugin Enter >>>>", "unload Exit <<<<<\n"}},
        {"load", [](ICRTCAvPlugin* p) { return p->load(kModels.c_str()); }, 0,
         {"load Enter >>>>", "setParamsLib3thPlugin Enter >>>>", "setParamsLib3thPlugin Exit <<<<<\n",
          "initBgLib3thPlugin Enter >>>>", "load Exit <<<<<\n"}},
    };

    {
        Capture capture(observer);
        ASSERT_TRUE(capture.waitFor(2)) << "no frame was processed";
        for (int round = 0; round < 3; ++round) {
            for (const ControlCall& c : calls) {
                log.take();
                EXPECT_EQ(c.call(plugin), c.result) << c.label << ", round " << round;
                EXPECT_EQ(log.take(), c.lines) << c.label << ", round " << round;
            }
            // Active, loaded and with a picture again: frames go through.
            EXPECT_TRUE(capture.waitFor(2)) << "no frame processed after round " << round;
        }
    }
    plugin->activate(false);
    plugin->unload();
    plugin->release();
    delete plugin;
}

} // namespace
