// avhost: runs video through the background-effects plugin the way a real
// host does, and shows the result. See usageText() for the command line.
#include "frame_io.h"
#include "image_io.h"
#include "options.h"
#include "plugin_host.h"
#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef CVNRV_ASSETS_DIR
#define CVNRV_ASSETS_DIR "assets"
#endif

namespace avhost {
namespace {

const std::string kAssets = CVNRV_ASSETS_DIR;
const std::string kSampleClip = kAssets + "/samples/sample.y4m";
const std::string kSamplePhoto = kAssets + "/images/astronaut.png";
const std::string kSampleBackground = kAssets + "/images/hubble_deep_field.jpg";
const std::string kModels = kAssets + "/models";

int fail(const Failure& f) {
    std::fprintf(stderr, "avhost: %s\n", f.message.c_str());
    return f.status;
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A short description of the effect for the summary line.
std::string describeEffect(const Options& o) {
    std::string s;
    for (const auto& p : o.params) {
        if (!s.empty()) s += ", ";
        s += p.first == "background_picture" ? "background " + baseName(p.second) : p.first + "=" + p.second;
    }
    return s;
}

Failure checkReadable(const std::string& what, const std::string& path) {
    if (::access(path.c_str(), R_OK) != 0)
        return badInput(what + " " + path + ": " + std::strerror(errno));
    return {};
}

// Why a picture the plugin refused might have been refused, from our own
// decoder; empty when it decodes (the engine then had reasons of its own).
// Decoded small: only the verdict matters, not the pixels.
std::string explainPicture(const std::string& path) {
    awimg::Image image;
    std::string error;
    if (awimg::decodeFile(path, &image, &error, 4, awimg::kDefaultMaxSide, std::size_t(1024) * 1024))
        return std::string();
    return "; " + error;
}

int run(const Options& options) {
    Options o = options;
    if (!o.makeSample.empty()) {
        const std::string photo = o.astronaut.empty() ? kSamplePhoto : o.astronaut;
        if (Failure f = checkReadable("photograph", photo)) return fail(f);
        if (Failure f = makeSample(photo, o.makeSample, o.force)) return fail(f);
        std::printf("avhost: wrote the sample clip %s (%d frames, %dx%d)\n", o.makeSample.c_str(), kSampleFrames,
                    kSampleWidth, kSampleHeight);
        return 0;
    }

    const bool builtIn = o.input.empty();
    if (builtIn) {
        o.input = kSampleClip;
        if (::access(o.input.c_str(), R_OK) != 0)
            return fail(badInput("no input given and the built-in sample " + o.input +
                                 " is missing: run scripts/run-sample.sh, or avhost --make-sample " + o.input));
    }
    if (needsDefaultBackground(o)) o.params.emplace_back("background_picture", kSampleBackground);
    for (const auto& p : o.params)
        if (p.first == "background_picture")
            if (Failure f = checkReadable("background picture", p.second)) return fail(f);
    const std::string models = o.models.empty() ? kModels : o.models;
    if (Failure f = checkReadable("engine resource directory", models)) return fail(f);

    // Input, then outputs: both are refused before the plugin does any work.
    Failure failure;
    std::unique_ptr<FrameSource> source = openSource(o.input, o.frames, &failure);
    if (!source) return fail(failure);
    const int width = source->width(), height = source->height();
    if (outKind(o.out) == OutKind::PngFile)
        if (Failure f = checkOutputPath(o.out, o.input, o.force)) return fail(f);
    if (!o.compare.empty()) {
        if (outKind(o.compare) != OutKind::PngFile)
            return fail(badInput("--compare " + o.compare + ": name a FILE.png"));
        if (Failure f = checkOutputPath(o.compare, o.input, o.force)) return fail(f);
    }
    std::unique_ptr<FrameSink> sink = openSink(o.out, o.input, source->info(), o.force, &failure);
    if (failure) return fail(failure);

    PluginLogTail log(o.verbose);
    PluginHost host;
    if (Failure f = host.open(o.plugin.empty() ? defaultPluginPath() : o.plugin, log)) return fail(f);
    for (const auto& p : o.params) {
        if (Failure f = host.set(p.first, p.second)) {
            if (p.first == "background_picture") f.message += explainPicture(p.second);
            return fail(f);
        }
    }
    const uint32_t observerId = chosenEffect(o) == Effect::Blur ? corvan::nrv::kBgBlurringObserverId
                                                                : corvan::nrv::kBgReplaceObserverId;
    if (Failure f = host.start(models, observerId, log)) return fail(f);

    const bool keepLast = outKind(o.out) == OutKind::PngFile || !o.compare.empty();
    std::vector<uint8_t> frame, lastInput, lastOutput;
    FrameTimes times;
    int refused = 0;
    ProgressBar progress(stderr, ::isatty(STDERR_FILENO) == 1, source->expectedFrames());
    Failure inputFailure;
    while (source->next(&frame, &inputFailure)) {
        if (!o.compare.empty()) lastInput = frame;
        corvan::nrv::VideoCaptureFrame record{0, width, height, frame.data()};
        const auto t0 = std::chrono::steady_clock::now();
        const bool applied = host.observer()->onVideoFrame(&record);
        const auto t1 = std::chrono::steady_clock::now();
        times.add(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (!applied) ++refused;
        const int index = int(times.count());
        if (sink)
            if (Failure f = sink->write(frame.data(), index)) {
                progress.finish(index);
                return fail(f);
            }
        if (keepLast) lastOutput = frame;
        progress.update(index);
    }
    const int done = int(times.count());
    progress.finish(done);
    host.close();

    if (sink)
        if (Failure f = sink->finish()) return fail(f);
    if (done > 0 && outKind(o.out) == OutKind::PngFile)
        if (Failure f = writeFramePng(o.out, lastOutput.data(), width, height)) return fail(f);
    if (done > 0 && !o.compare.empty())
        if (Failure f = writeComparePng(o.compare, lastInput.data(), lastOutput.data(), width, height))
            return fail(f);

    std::printf("avhost: %d frame%s %dx%d, onVideoFrame mean %.2f ms, p99 %.2f ms (%s)\n", done,
                done == 1 ? "" : "s", width, height, times.mean(), times.percentile(99.0), describeEffect(o).c_str());
    if (!o.out.empty() && done > 0) std::printf("avhost: output %s\n", o.out.c_str());
    if (!o.compare.empty() && done > 0) std::printf("avhost: before/after %s\n", o.compare.c_str());

    if (inputFailure) {
        inputFailure.message += "; the " + std::to_string(done) + " frame" + (done == 1 ? "" : "s") +
                                " before it were processed and kept";
        return fail(inputFailure);
    }
    if (refused > 0)
        return fail(otherFailure("onVideoFrame returned false for " + std::to_string(refused) + " of " +
                                 std::to_string(done) + " frames (effect not applied)"));
    return 0;
}

} // namespace
} // namespace avhost

int main(int argc, char** argv) {
    avhost::Options options;
    std::string error;
    if (!avhost::parseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "avhost: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(avhost::usageText("avhost").c_str(), stdout);
        return 0;
    }
    return avhost::run(options);
}
