// avhost: runs video through the background-effects plugin the way a real
// host does, and shows the result. See usageText() for the command line.
//
// Nothing is written until the plugin has accepted every parameter and
// processed the first frame; every output goes to a temporary file that is
// renamed into place only when the run succeeds (output_file.h).
#include "ffmpeg_io.h"
#include "frame_io.h"
#include "image_io.h"
#include "options.h"
#include "pacing.h"
#include "platform.h"
#include "plugin_host.h"
#include "progress.h"
#include "text.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef CVNRV_ASSETS_DIR
// This default applies only when the build does not define the folder itself. It is a relative
// path, so the built-in assets are then looked up from the directory avhost is started in.
#define CVNRV_ASSETS_DIR "assets"
#endif

namespace avhost {
namespace {

// The paths below are built from this string when the program starts, and constants in one file
// are initialised from top to bottom, so it has to stay first.
const std::string kAssets = CVNRV_ASSETS_DIR;
const std::string kSampleClip = kAssets + "/samples/sample.y4m";
const std::string kSamplePhoto = kAssets + "/images/astronaut.png";
const std::string kSampleBackground = kAssets + "/images/hubble_deep_field.jpg";
const std::string kModels = kAssets + "/models";

// The returned status is meant to be passed straight on as the exit status of run(). The text goes
// to stderr, which keeps it out of the video when frames are written to standard output.
int fail(const Failure& f) {
    std::fprintf(stderr, "avhost: %s\n", f.message.c_str());
    return f.status;
}

// A path without a separator comes back whole, and one that ends in a separator gives an empty
// string: "a/b.png" becomes "b.png", "a/" becomes "".
std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of(kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A short description of the effect for the summary line.
std::string describeEffect(const std::vector<Param>& calls) {
    // Entries keep the order of the plugin calls. The picture is shortened to its file name while
    // other parameters stay as name=value, so the result may read "background beach.jpg,
    // blur_level=2".
    std::string s;
    for (const auto& p : calls) {
        if (!s.empty()) s += ", ";
        s += p.first == "background_picture" ? "background " + shown(baseName(p.second)) : shown(p.first + "=" + p.second);
    }
    return s;
}

// systemFailure() words the current errno, so it is called right after isReadable() has failed,
// before another system call can replace the value.
Failure checkReadable(const std::string& what, const std::string& path) {
    if (!isReadable(path)) return badInput(what + " " + systemFailure(path).message);
    return {};
}

// Why a picture the plugin refused might have been refused, from our own
// decoder; empty when it decodes (the engine then had reasons of its own).
// Decoded small: only the verdict matters, not the pixels.
std::string explainPicture(const std::string& path) {
    awimg::Image image;
    std::string error;
    if (awimg::decodeFile(path, &image, &error, 4, awimg::kDefaultMaxSide, std::size_t(1024) * 1024))
        return "; give a PNG or JPEG picture the engine takes";
    return "; " + escaped(error) + "; give a readable PNG or JPEG picture";
}

// A file the run reads, which no output may replace.
struct InputFile {
    // A noun phrase that checkTargets() drops into "is the ...". The struct keeps only the
    // pointer, so give it a string literal.
    const char* what;
    std::string path;
};

// The folder a path names a file in.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of(kPathSeparators);
    return slash == std::string::npos ? "." : slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

Failure checkTargets(std::vector<OutputTarget>* targets, const std::vector<InputFile>& inputs,
                     const FrameSource& source, bool force) {
    for (std::size_t i = 0; i < targets->size(); ++i) {
        OutputTarget& t = (*targets)[i];
        if (t.stream()) continue;
        // Every check below is of the place the output will really be.
        Failure failure;
        if (t.kind != OutKind::Device && !resolveOutputPath(t.path, &t.place, &failure)) {
            failure.message = t.option + " " + failure.message;
            return failure;
        }
        for (const InputFile& in : inputs) {
            // An image sequence's pattern names no file: its folder is what
            // a folder of frames may not replace.
            const bool pattern = in.path.find('%') != std::string::npos && pathKind(in.path) == PathKind::Missing;
            if (!pattern && samePlace(t.place, in.path))
                return badInput(t.option + " " + shown(t.path) + " is the " + in.what +
                                "; an input is never overwritten, --force or not: name another output");
            if (t.kind == OutKind::PngDir && samePlace(t.place, folderOf(in.path)))
                return badInput(t.option + " " + shown(t.path) + " holds the " + in.what +
                                ", and PNG frames replace the folder as a whole; name another folder");
        }
        for (std::size_t j = 0; j < i; ++j)
            if (!(*targets)[j].stream() && samePlace(t.place, (*targets)[j].file()))
                return badInput((*targets)[j].option + " and " + t.option + " both name " + shown(t.path) +
                                "; give each output its own file");
        if (Failure f = checkOutput(t, source, force)) return f;
    }
    return {};
}

// "N frames" with the plural right.
std::string frames(int64_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

int run(const Options& options) {
    Options o = options;
    setFfmpegVerbose(o.verbose);
    installSignalHandling();
    setFifoWaitSeconds(o.fifoWaitSeconds);
    if (!o.makeSample.empty()) {
        const std::string photo = o.astronaut.empty() ? kSamplePhoto : o.astronaut;
        if (Failure f = checkReadable("photograph", photo)) return fail(f);
        if (Failure f = makeSample(photo, o.makeSample, o.force)) return fail(f);
        std::printf("avhost: wrote the sample clip %s (%d frames, %dx%d)\n", shown(o.makeSample).c_str(), kSampleFrames,
                    kSampleWidth, kSampleHeight);
        return 0;
    }
    if (o.out == "-") divertStandardOutput(); // the summary goes to stderr then

    if (o.input.empty()) {
        o.input = kSampleClip;
        if (!isReadable(o.input))
            return fail(badInput("no input given and the built-in sample " + o.input +
                                 " is missing: run scripts/run-sample.sh, or avhost --make-sample " + o.input));
    }
    const std::vector<Param> calls = pluginCalls(o, kSampleBackground);
    std::vector<InputFile> inputs;
    if (o.input != "-") inputs.push_back({"input clip", o.input});
    for (const auto& p : calls)
        if (p.first == "background_picture") {
            if (Failure f = checkReadable("background picture", p.second)) return fail(f);
            inputs.push_back({"background picture", p.second});
        }
    const std::string models = o.models.empty() ? kModels : o.models;
    if (Failure f = checkReadable("engine resource directory", models)) return fail(f);
    const std::string model = models + "/" + kModelFile;
    if (!isReadable(model))
        return fail(badInput("the engine needs the segmentation model " + shown(model) + ", which is missing (" +
                             std::strerror(errno) + "); fetch it with scripts/fetch-assets.sh, or name the folder "
                                                    "that holds it with --models DIR"));
    inputs.push_back({"segmentation model", model});
    const std::string pluginPath = o.plugin.empty() ? defaultPluginPath() : o.plugin;
    inputs.push_back({"plugin library", pluginPath});

    // The input, then every output is checked before the plugin does any work.
    SourceRequest request{o.input, o.frames, o.raw, !o.noAudio};
    Failure failure;
    std::unique_ptr<FrameSource> source = openSource(request, &failure);
    if (!source) return fail(failure);
    const int width = source->width(), height = source->height();

    std::vector<OutputTarget> targets;
    if (!o.out.empty()) {
        OutputTarget t{"--out", o.out, OutKind::Y4m, std::string()};
        if (!classifyOut(o.out, o.raw.enabled, &t.kind, &failure)) return fail(failure);
        targets.push_back(t);
    }
    if (!o.compare.empty()) {
        OutKind kind;
        if (!classifyOut(o.compare, false, &kind, &failure) || kind != OutKind::PngLast)
            return fail(badInput("--compare " + shown(o.compare) + ": name a FILE.png for the before/after picture"));
        targets.push_back({"--compare", o.compare, OutKind::Compare, std::string()});
    }
    if (!o.outputDevice.empty()) targets.push_back({"--output-device", o.outputDevice, OutKind::Device, std::string()});
    if (Failure f = checkTargets(&targets, inputs, *source, o.force)) return fail(f);
    bool fileOutputs = false;
    for (const OutputTarget& t : targets)
        fileOutputs = fileOutputs || (!t.stream() && t.kind != OutKind::Device && pathKind(t.file()) != PathKind::Fifo);
    const std::string unchanged = fileOutputs ? "; no output was changed" : "";

    PluginLogTail log(o.verbose);
    PluginHost host;
    if (Failure f = host.open(pluginPath, log, o.verbose)) return fail(f);
    for (const auto& p : calls) {
        if (Failure f = host.set(p.first, p.second)) {
            if (p.first == "background_picture") f.message += explainPicture(p.second);
            else f.message += "; the plugin knows background_picture, green_screen_mode and blur_level (see --help)";
            return fail(f);
        }
    }
    const uint32_t observerId = usesBlurObserver(o) ? corvan::nrv::kBgBlurringObserverId
                                                    : corvan::nrv::kBgReplaceObserverId;
    if (Failure f = host.start(models, observerId, log)) return fail(f);

    // A camera sets its own pace; a file keeps it with --realtime, and always
    // when it feeds a virtual camera (whose viewers expect frames in time).
    const VideoInfo& info = source->info();
    const bool paced = o.realtime || info.live || !o.outputDevice.empty();
    Pacer pacer(double(info.fpsDen) / double(info.fpsNum), paced && !info.live);
    const double tick = double(info.timeBaseNum) / double(info.timeBaseDen);
    // Frames the plugin may leave alone: the asked effect is "off".
    const bool untouchedIsFine = o.effect == Effect::GreenOff;

    std::vector<std::unique_ptr<FrameSink>> sinks;
    bool wantBefore = false;
    std::vector<uint8_t> frame, before;
    FrameMeta meta;
    FrameTimes times;
    int64_t refused = 0, written = 0, firstPts = 0;
    ProgressBar progress(stderr, isTerminal(fileno(stderr)), source->expectedFrames());
    const auto started = std::chrono::steady_clock::now();
    Failure inputFailure;
    while (!interruptRequested() && source->next(&frame, &meta, &inputFailure)) {
        if (times.count() == 0 && pacer.dropped() == 0) firstPts = meta.pts;
        const double t = double(meta.pts - firstPts) * tick;
        if (paced && !pacer.admit(t)) continue;
        if (interruptRequested()) break; // the wait for the frame was cut short
        if (wantBefore || sinks.empty()) before = frame;
        corvan::nrv::VideoCaptureFrame record{0, width, height, frame.data()};
        const auto t0 = std::chrono::steady_clock::now();
        const bool applied = host.observer()->onVideoFrame(&record);
        const auto t1 = std::chrono::steady_clock::now();
        times.add(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (!applied && !untouchedIsFine) {
            ++refused;
            // The first frame decides whether anything is written at all.
            if (times.count() == 1)
                return fail(otherFailure("onVideoFrame returned false for the first frame: the plugin did not apply "
                                         "the effect, so nothing was written (--verbose shows the plugin's log)"));
        }
        if (times.count() == 1) {
            for (const OutputTarget& target : targets) {
                std::unique_ptr<FrameSink> sink = openSink(target, *source, o.force, &failure);
                if (!sink) return fail(failure);
                wantBefore = wantBefore || sink->wantsBefore();
                sinks.push_back(std::move(sink));
            }
        }
        for (auto& sink : sinks)
            if (Failure f = sink->write(before.data(), frame.data(), meta)) {
                progress.finish(int64_t(times.count()));
                f.message += unchanged;
                return fail(f);
            }
        ++written;
        if (paced) pacer.done(t);
        progress.update(int64_t(times.count()));
    }
    const int64_t done = int64_t(times.count());
    progress.finish(done);
    host.close();
    // Ctrl-C ends a camera session, or any run from a pipe or to a device:
    // what came before it is kept, and a read it cut short is no fault of
    // the input. A file's run that is stopped is not complete, and its
    // outputs are not replaced by a part of it.
    const bool live = info.live || info.fromStream || !o.outputDevice.empty();
    if (interruptRequested()) {
        if (done == 0) return fail(stoppedFailure("before the first frame was processed; nothing was written"));
        if (!live)
            return fail(stoppedFailure("after " + frames(done) + " of a file" +
                                       (fileOutputs ? "; no output was changed (an output is replaced only "
                                                      "when its run completes)"
                                                    : "")));
        inputFailure = Failure{};
    }

    if (done == 0) {
        if (inputFailure) return fail(inputFailure);
        return fail(badInput(shown(o.input == "-" ? std::string("standard input") : o.input) +
                             " holds no frames; nothing was written"));
    }
    if (inputFailure) {
        inputFailure.message += "; the " + std::to_string(done) + " frame" + (done == 1 ? "" : "s") +
                                " before it were processed" + (fileOutputs ? ", and no output was changed" : "");
        return fail(inputFailure);
    }
    // Frames written without the effect would pass for processed ones.
    if (refused > 0)
        return fail(otherFailure("onVideoFrame returned false for " + std::to_string(refused) + " of " +
                                 std::to_string(done) + " frames (the effect was not applied on those)" +
                                 unchanged));
    // Every output is finished before any is put in place: one that cannot
    // be finished (a full disk, a folder that cannot be made) leaves all of
    // them as they were.
    for (auto& sink : sinks)
        if (Failure f = sink->finish()) {
            f.message += unchanged;
            return fail(f);
        }
    for (auto& sink : sinks)
        if (Failure f = sink->commit()) return fail(f);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::printf("avhost: %lld frame%s %dx%d, onVideoFrame mean %.2f ms, p99 %.2f ms (%s)\n", static_cast<long long>(done),
                done == 1 ? "" : "s", width, height, times.mean(), times.percentile(99.0), describeEffect(calls).c_str());
    std::string counts = "avhost: " + std::to_string(written) + " frame" + (written == 1 ? "" : "s") + " written";
    if (paced) counts += ", " + std::to_string(pacer.late()) + " late, " + std::to_string(pacer.dropped()) + " dropped";
    if (pacer.gaps() > 0) {
        char gap[96];
        std::snprintf(gap, sizeof(gap), ", %lld gap%s of %.1f s in the timestamps not waited for",
                      static_cast<long long>(pacer.gaps()), pacer.gaps() == 1 ? "" : "s", pacer.gapSeconds());
        counts += gap;
    }
    char rate[64];
    std::snprintf(rate, sizeof(rate), " in %.2f s (%.1f fps, reading and writing included)", seconds,
                  seconds > 0 ? double(done) / seconds : 0.0);
    counts += rate;
    if (interruptRequested()) counts += " (stopped by an interrupt)";
    std::printf("%s\n", counts.c_str());
    for (const OutputTarget& t : targets)
        std::printf("avhost: %s %s\n", t.kind == OutKind::Compare ? "before/after" : "output",
                    t.stream() ? "standard output" : shown(t.path).c_str());
    return 0;
}

} // namespace
} // namespace avhost

namespace {

int start(int argc, const char* const* argv) {
    avhost::Options options;
    std::string error;
    if (!avhost::parseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "avhost: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(avhost::usageText("avhost", avhost::backendSummary(), avhost::ffmpegBuilt()).c_str(), stdout);
        return 0;
    }
    return avhost::run(options);
}

} // namespace

#ifdef _WIN32
// The command line as Windows has it, in UTF-16: names outside the ANSI code
// page arrive whole, and go on as UTF-8.
int wmain(int argc, wchar_t** argv) {
    const std::vector<std::string> args = avhost::utf8Arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& a : args) pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    return start(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return start(argc, argv); }
#endif
