// Control calls while the capture thread runs 720p frames back to back, as a
// host that drives its capture flat out does: how long unload, load,
// activate(false) and a background switch take, and what a switch costs the
// frames that run beside it. The plugin is loaded through the stand-in
// manager and bound to the reference engine beside it, with the landscape
// model from the assets.
//
//   plugin_latency_bench [TRIES [WIDTHxHEIGHT]]   (default: 30 tries of each call, 1280x720)
#include "host/aw_portrait_sdk.h"
#include "host/rtc_av_plugin.h"
#include "image_io.h"
#include "plugin_manager_ext.h"

#include <libyuv/scale_argb.h>

#include <cstdio>  // before jpeglib.h, which needs FILE
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using corvan::nrv::ICRtcAvPluginManager;
using corvan::nrv::ICRTCAvPlugin;
using corvan::nrv::ICRTCAvPluginVideoCaptureObserver;
using corvan::nrv::VideoCaptureFrame;
using Clock = std::chrono::steady_clock;

constexpr int kPictureWidth = 1920, kPictureHeight = 1080;
constexpr double kControlTargetMs = 100.0;
constexpr double kSwitchTargetRatio = 2.0;

void dropLine(void*, const char*, const char*, int32_t, const char*) {}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "plugin_latency_bench: %s\n", what.c_str());
    std::exit(1);
}

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A photograph from the assets, scaled to width x height, RGBA.
awimg::Image photo(const char* name, int width, int height) {
    awimg::Image source, out;
    std::string error;
    if (!awimg::decodeFile(std::string(CVNRV_ASSETS_DIR) + "/images/" + name, &source, &error, 4))
        fail(error + " (scripts/fetch-assets.sh fetches the assets)");
    out.width = width;
    out.height = height;
    out.channels = 4;
    out.pixels.resize(std::size_t(width) * height * 4);
    libyuv::ARGBScale(source.pixels.data(), source.width * 4, source.width, source.height, out.pixels.data(),
                      width * 4, width, height, libyuv::kFilterBilinear);
    return out;
}

// RGB as a JPEG of quality 90, as cameras and photo sites write them. A
// libjpeg error ends the bench (its default handler).
void writeJpeg(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) fail("cannot write " + path);
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, file);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(rgb.data() + std::size_t(c.next_scanline) * width * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    if (std::fclose(file) != 0) fail("cannot write " + path);
}

struct Stats {
    std::size_t count = 0;
    double mean = 0, p99 = 0, worst = 0;
};

Stats statsOf(std::vector<double> ms) {
    Stats s;
    s.count = ms.size();
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    for (double v : ms) s.mean += v;
    s.mean /= double(ms.size());
    // Nearest rank.
    s.p99 = ms[std::min(ms.size() - 1, std::size_t(0.99 * double(ms.size()) + 0.999999) - 1)];
    s.worst = ms.back();
    return s;
}

void printRow(const char* what, const Stats& s) {
    std::printf("%-36s %7zu %9.3f %9.3f %9.3f\n", what, s.count, s.mean, s.p99, s.worst);
}

struct FrameTime {
    Clock::time_point start, end;
};

// The capture thread: one buffer, filled once with a photograph, handed to
// the observer again as soon as it returns. Each frame is edited in place;
// the person stays and the model runs on every frame all the same.
class Capture {
public:
    Capture(ICRTCAvPluginVideoCaptureObserver* observer, int width, int height)
        : m_Observer(observer), m_Width(width), m_Height(height) {
        if (!awimg::imageToI420(photo("astronaut.png", width, height), &m_Pixels)) fail("cannot make the frame");
        m_Times.reserve(std::size_t(1) << 20);
        m_Thread = std::thread([this] { run(); });
    }
    // The frames run so far; call after stop().
    const std::vector<FrameTime>& times() const { return m_Times; }
    void stop() {
        m_Stop.store(true);
        m_Thread.join();
    }

private:
    void run() {
        VideoCaptureFrame frame{0, m_Width, m_Height, m_Pixels.data()};
        while (!m_Stop.load(std::memory_order_relaxed)) {
            const Clock::time_point start = Clock::now();
            m_Observer->onVideoFrame(&frame);
            const Clock::time_point end = Clock::now();
            if (m_Times.size() < m_Times.capacity()) m_Times.push_back({start, end});
        }
    }

    ICRTCAvPluginVideoCaptureObserver* m_Observer;
    int m_Width, m_Height;
    std::vector<uint8_t> m_Pixels;
    std::vector<FrameTime> m_Times;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// How long one call takes; its window goes to windows when not null.
double timeOne(const std::function<void()>& call, std::vector<FrameTime>* windows = nullptr) {
    const Clock::time_point start = Clock::now();
    call();
    const Clock::time_point end = Clock::now();
    if (windows) windows->push_back({start, end});
    return msBetween(start, end);
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Durations of the frames that overlap a switch: from the call's start to
// the end of the first frame that starts after it returned (the one that
// takes the new picture up).
std::vector<double> framesDuring(const std::vector<FrameTime>& frames, const std::vector<FrameTime>& windows) {
    std::vector<double> ms;
    for (const FrameTime& w : windows) {
        for (const FrameTime& f : frames) {
            if (f.end < w.start) continue;
            ms.push_back(msBetween(f.start, f.end));
            if (f.start > w.end) break;
        }
    }
    return ms;
}

std::vector<double> framesBetween(const std::vector<FrameTime>& frames, Clock::time_point from,
                                  Clock::time_point to) {
    std::vector<double> ms;
    for (const FrameTime& f : frames)
        if (f.start >= from && f.end <= to) ms.push_back(msBetween(f.start, f.end));
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    const int tries = argc > 1 ? std::atoi(argv[1]) : 30;
    int width = 1280, height = 720;
    if (tries < 1 || (argc > 2 && std::sscanf(argv[2], "%dx%d", &width, &height) != 2) || width < 2 || height < 2 ||
        width > 8192 || height > 8192)
        fail("usage: plugin_latency_bench [TRIES [WIDTHxHEIGHT]]");
    const char* version = AWPortraitCVX::aw_effect_get_version();
    if (std::strncmp(version, "AW_Portrait_SDK reference engine", 32) != 0)
        fail(std::string("the portrait library in the process is not the reference engine: ") + version);

    // Two photographs of 1920x1080 to switch between, as RGB PNG and as JPEG
    // files: pictures[format][which].
    char dir[] = "/tmp/plugin_latency_bench.XXXXXX";
    if (!::mkdtemp(dir)) fail("cannot make a temporary folder");
    const std::string folder = dir;
    const std::string pictures[2][2] = {{folder + "/a.png", folder + "/b.png"}, {folder + "/a.jpg", folder + "/b.jpg"}};
    const char* photos[2] = {"hubble_deep_field.jpg", "astronaut.png"};
    for (int i = 0; i < 2; ++i) {
        const awimg::Image picture = photo(photos[i], kPictureWidth, kPictureHeight);
        std::vector<uint8_t> rgb;
        for (std::size_t p = 0; p < picture.pixels.size(); p += 4)
            rgb.insert(rgb.end(), &picture.pixels[p], &picture.pixels[p + 3]);
        std::string error;
        if (!awimg::encodePng(pictures[0][i], rgb.data(), kPictureWidth, kPictureHeight, 3,
                              std::size_t(kPictureWidth) * 3, &error))
            fail(error);
        writeJpeg(pictures[1][i], rgb, kPictureWidth, kPictureHeight);
    }

    cvnrvSetLogSink(&dropLine, nullptr);
    ICRtcAvPluginManager* manager = createCRtcAvPluginManager();
    if (manager->loadPlugin(CVNRV_PLUGIN_FILE) != 0) fail("cannot load the plugin");
    ICRTCAvPlugin* plugin = manager->createPlugin("KivoAVPlugin");
    const std::string models = std::string(CVNRV_ASSETS_DIR) + "/models";
    if (!plugin || plugin->setParameter("background_picture", pictures[0][0].c_str()) != 0 ||
        plugin->load(models.c_str()) != 0 || plugin->activate(true) != 0)
        fail("cannot set up the plugin with the models in " + models);
    auto* observer = static_cast<ICRTCAvPluginVideoCaptureObserver*>(plugin->queryInterface(0xF5AF0001));
    if (!observer) fail("the plugin handed out no observer");

    Capture capture(observer, width, height);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // first frames size the buffers
    const Clock::time_point steadyFrom = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Clock::time_point steadyTo = Clock::now();

    // Each call with pauses around it, so frames run in between.
    int refused = 0;
    std::vector<FrameTime> switches;
    std::vector<double> switchMs[2], offMs, unloadMs, loadMs;
    for (int format = 0; format < 2; ++format) {
        for (int i = 0; i < tries; ++i) {
            const char* next = pictures[format][(i + 1) % 2].c_str();
            switchMs[format].push_back(
                timeOne([&] { refused += plugin->setParameter("background_picture", next) != 0; }, &switches));
            pause(100);
        }
    }
    for (int i = 0; i < tries; ++i) {
        offMs.push_back(timeOne([&] { plugin->activate(false); }));
        pause(20);
        plugin->activate(true);
        pause(50);
    }
    for (int i = 0; i < tries; ++i) {
        unloadMs.push_back(timeOne([&] { plugin->unload(); }));
        pause(30);
        loadMs.push_back(timeOne([&] { refused += plugin->load(models.c_str()) != 0; }));
        pause(150);
    }
    capture.stop();
    plugin->activate(false);
    plugin->unload();
    plugin->release();
    delete plugin;
    for (const auto& format : pictures)
        for (const std::string& p : format) std::remove(p.c_str());
    ::rmdir(dir);
    if (refused) fail(std::to_string(refused) + " control calls failed");

    std::printf("plugin_latency_bench: %dx%d frames back to back through the plugin, %s, %d tries per call\n",
                width, height, version, tries);
    std::printf("%-36s %7s %9s %9s %9s\n", "ms", "count", "mean", "p99", "worst");
    const Stats unload = statsOf(unloadMs), load = statsOf(loadMs), off = statsOf(offMs),
                png = statsOf(switchMs[0]), jpeg = statsOf(switchMs[1]);
    printRow("unload()", unload);
    printRow("load(models)", load);
    printRow("activate(false)", off);
    printRow("background_picture 1920x1080 PNG", png);
    printRow("background_picture 1920x1080 JPEG", jpeg);
    const Stats steady = statsOf(framesBetween(capture.times(), steadyFrom, steadyTo));
    const Stats during = statsOf(framesDuring(capture.times(), switches));
    printRow("onVideoFrame steady", steady);
    printRow("onVideoFrame during a switch", during);
    const double worst = std::max({unload.worst, load.worst, off.worst, png.worst, jpeg.worst});
    std::printf("control calls worst %.1f ms (target <= %.0f): %s\n", worst, kControlTargetMs,
                worst <= kControlTargetMs ? "met" : "missed");
    std::printf("switch p99 / steady p99 = %.2f (target <= %.1f): %s\n", during.p99 / steady.p99,
                kSwitchTargetRatio, during.p99 <= kSwitchTargetRatio * steady.p99 ? "met" : "missed");
    return 0;
}
