// What the plugin itself adds to a frame and to a control call. The plugin
// is loaded through the stand-in manager, as a host loads it, and bound to
// the null portrait library, whose frame functions return at once; the same
// library functions called directly are the baseline, in the same run.
#include "host/aw_portrait_sdk.h"
#include "host/rtc_av_plugin.h"
#include "plugin_manager_ext.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using corvan::nrv::ICRTCAvPlugin;
using corvan::nrv::ICRTCAvPluginVideoCaptureObserver;
using corvan::nrv::VideoCaptureFrame;

constexpr int kWidth = 1280, kHeight = 720;
constexpr int kExtraKeys = 10000;
constexpr double kTargetNs = 2.0;

// Log lines are the host's to write; dropping them keeps the host's cost
// out of the control-path figures (the plugin still formats each call).
void dropLine(void*, const char*, const char*, int32_t, const char*) {}

struct Session {
    ICRTCAvPlugin* plugin = nullptr;
    ICRTCAvPluginVideoCaptureObserver* replace = nullptr;
    ICRTCAvPluginVideoCaptureObserver* blur = nullptr;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kWidth * kHeight * 3 / 2);
    VideoCaptureFrame frame{0, kWidth, kHeight, nullptr};
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "plugin_overhead_bench: %s\n", what);
    std::exit(1);
}

Session& session() {
    static Session* s = [] {
        auto* s = new Session;
        if (std::strcmp(AWPortraitCVX::aw_effect_get_version(), "null-portrait") != 0)
            fail("the portrait library in the process is not the null library");
        cvnrvSetLogSink(&dropLine, nullptr);
        auto* manager = createCRtcAvPluginManager();
        const char* path = std::getenv("CVNRV_BENCH_PLUGIN");
        if (manager->loadPlugin(path ? path : CVNRV_PLUGIN_FILE) != 0) fail("cannot load the plugin");
        s->plugin = manager->createPlugin("KivoAVPlugin");
        if (!s->plugin || s->plugin->load("bench") < 0) fail("cannot create and load the plugin");
        s->replace = static_cast<ICRTCAvPluginVideoCaptureObserver*>(s->plugin->queryInterface(0xF5AF0001));
        s->blur = static_cast<ICRTCAvPluginVideoCaptureObserver*>(s->plugin->queryInterface(0xF5AF0002));
        if (!s->replace || !s->blur) fail("the plugin handed out no observer");
        s->frame.data = s->pixels.data();
        // The table only grows: fill it before any control-path figure.
        char key[32];
        for (int i = 0; i < kExtraKeys; ++i) {
            std::snprintf(key, sizeof key, "bench_key_%05d", i);
            s->plugin->setParameter(key, "x");
        }
        return s;
    }();
    return *s;
}

// How a mode is reached, which observer the host feeds, and the library
// function a direct caller would make for the same frame.
enum class Direct { Replace, Greenscreen, Bokeh3 };
struct Mode {
    const char* name;
    const char* key;
    const char* value;
    bool activated;
    bool blurObserver;
    Direct direct;
};
const Mode kModes[] = {
    {"Picture", "background_picture", "bench.png", true, false, Direct::Replace},
    {"GreenScreenOn", "green_screen_mode", "on", true, false, Direct::Greenscreen},
    {"Blur3", "blur_level", "3", true, true, Direct::Bokeh3},
    // No library call in these: compared with a direct replacement call,
    // what a host calling the library itself would pay per frame.
    {"Blur0", "blur_level", "0", true, true, Direct::Replace},
    {"GreenScreenOff", "green_screen_mode", "off", true, false, Direct::Replace},
    {"NotActivated", "background_picture", "bench.png", false, false, Direct::Replace},
};

const char* directName(Direct d) {
    switch (d) {
    case Direct::Replace: return "aw_effect_bg_replace";
    case Direct::Greenscreen: return "aw_effect_bg_greenscreen";
    case Direct::Bokeh3: return "aw_effect_bg_bokeh";
    }
    return "?";
}

void viaPlugin(benchmark::State& state, const Mode* mode) {
    Session& s = session();
    s.plugin->setParameter(mode->key, mode->value);
    s.plugin->activate(mode->activated);
    ICRTCAvPluginVideoCaptureObserver* observer = mode->blurObserver ? s.blur : s.replace;
    VideoCaptureFrame* frame = &s.frame;
    for (auto _ : state) {
        bool changed = observer->onVideoFrame(frame);
        benchmark::DoNotOptimize(changed);
    }
    s.plugin->activate(false);
}

void direct(benchmark::State& state, Direct which) {
    VideoCaptureFrame* frame = &session().frame;
    benchmark::DoNotOptimize(frame);
    for (auto _ : state) {
        int r = 0;
        switch (which) {
        case Direct::Replace: r = AWPortraitCVX::aw_effect_bg_replace(frame->data, frame->width, frame->height); break;
        case Direct::Greenscreen:
            r = AWPortraitCVX::aw_effect_bg_greenscreen(frame->data, frame->width, frame->height, 72);
            break;
        case Direct::Bokeh3: r = AWPortraitCVX::aw_effect_bg_bokeh(frame->data, frame->width, frame->height, 3); break;
        }
        benchmark::DoNotOptimize(r);
    }
}

void setRecognisedKey(benchmark::State& state, const char* key, const char* value) {
    ICRTCAvPlugin* plugin = session().plugin;
    for (auto _ : state) {
        int32_t r = plugin->setParameter(key, value);
        benchmark::DoNotOptimize(r);
    }
}

void getKey(benchmark::State& state, const char* key) {
    ICRTCAvPlugin* plugin = session().plugin;
    for (auto _ : state) {
        const char* v = plugin->getParameter(key);
        benchmark::DoNotOptimize(v);
    }
}

// Keeps one figure per benchmark for the summary: the median over
// repetitions when they were asked for, else the one run's time.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_Median[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration) {
                m_Single[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Null when the benchmark did not run (filtered out).
    const double* figure(const std::string& name) const {
        auto it = m_Median.find(name);
        if (it != m_Median.end()) return &it->second;
        it = m_Single.find(name);
        return it != m_Single.end() ? &it->second : nullptr;
    }

private:
    std::map<std::string, double> m_Median, m_Single;
};

std::string pluginName(const Mode& m) { return std::string("frame/plugin/") + m.name; }
std::string directBenchName(Direct d) { return std::string("frame/direct/") + directName(d); }

void printSummary(const SummaryReporter& reporter) {
    std::printf("\nPer-frame overhead of the plugin over a direct library call (ns/frame)\n");
    std::printf("%-16s %-26s %10s %10s %12s\n", "mode", "direct call", "plugin", "direct", "difference");
    int compared = 0;
    bool within = true;
    for (const Mode& m : kModes) {
        const double* p = reporter.figure(pluginName(m));
        const double* d = reporter.figure(directBenchName(m.direct));
        if (!p || !d) continue;
        double diff = *p - *d;
        within = within && diff <= kTargetNs;
        ++compared;
        std::printf("%-16s %-26s %10.2f %10.2f %+12.2f\n", m.name, directName(m.direct), *p, *d, diff);
    }
    if (compared == 0) {
        std::printf("no frame figures to compare (filtered out)\n");
        return;
    }
    std::printf("target: at most %.1f ns over the direct call: %s\n", kTargetNs, within ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    session();

    for (Direct d : {Direct::Replace, Direct::Greenscreen, Direct::Bokeh3})
        benchmark::RegisterBenchmark(directBenchName(d).c_str(), direct, d)->Unit(benchmark::kNanosecond);
    for (const Mode& m : kModes)
        benchmark::RegisterBenchmark(pluginName(m).c_str(), viaPlugin, &m)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("control/setParameter/blur_level", setRecognisedKey, "blur_level", "3")
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("control/setParameter/green_screen_mode", setRecognisedKey, "green_screen_mode",
                                 "on")
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("control/getParameter/present", getKey, "blur_level")->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("control/getParameter/missing", getKey, "no_such_key")->Unit(benchmark::kNanosecond);

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter);
    benchmark::Shutdown();
    return 0;
}
