// Engine speed on one thread at 720p and 1080p, then the same frames through
// ffmpeg's peers (chromakey + overlay, gblur), with the ratio printed.
//   engine_bench [benchmark flags] [--ffmpeg_frames=N] [--no_ffmpeg]
#include "aw_portrait_sdk.h"
#include "choke_picture.h"
#include "colour_refine.h"
#include "image_io.h"
#include "person_mask.h"
#include "scale.h"

#include "green_clip.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. runTimed hands it to posix_spawnp so that ffmpeg
// starts with the same environment as the benchmark.
extern char** environ;

namespace {

using namespace AWPortraitCVX;

const std::string kAssets = CVNRV_ASSETS_DIR;

struct Size {
    int width, height;
};
// Benchmarks pick an entry by their first argument, so index 0 in a benchmark's name is 720p and 1
// is 1080p. Both sizes are even, which the width / 2 chroma arithmetic in BM_SegmentOnly relies
// on.
constexpr Size kSizes[] = {{1280, 720}, {1920, 1080}};

// A photograph scaled to fill w x h (no crop needed for the benchmark).
std::vector<uint8_t> photoFrame(const std::string& file, int w, int h) {
    awimg::Image image;
    std::string error;
    // A missing photograph ends the whole program here, unlike a failed engine call, which only
    // skips the benchmark that made it. Callers can therefore use the result without checking it.
    if (!awimg::decodeFile(kAssets + "/images/" + file, &image, &error, 4)) {
        std::fprintf(stderr, "%s (run scripts/fetch-assets.sh)\n", error.c_str());
        std::exit(1);
    }
    std::vector<uint8_t> src, dst(awimg::i420Size(w, h));
    awimg::imageToI420(image, &src);
    // I420 halves the chroma planes in both directions, rounded up, so an odd photograph 5 pixels
    // wide has chroma rows of 3. Rounding down would put the V pointer below, and the rows read
    // through it, in the wrong place.
    const int sw = image.width, sh = image.height, scw = (sw + 1) / 2, dcw = (w + 1) / 2;
    const uint8_t* su = src.data() + std::size_t(sw) * sh;
    const uint8_t* sv = su + std::size_t(scw) * ((sh + 1) / 2);
    // The target has the same layout as the source: the Y plane, then U, then V, without padding.
    // That is why each row length passed to i420Scale is simply the plane's width.
    uint8_t* du = dst.data() + std::size_t(w) * h;
    uint8_t* dv = du + std::size_t(dcw) * ((h + 1) / 2);
    awpe::i420Scale(src.data(), sw, su, scw, sv, scw, sw, sh, dst.data(), w, du, dcw, dv, dcw, w, h,
                    awpe::kScaleBilinear);
    return dst;
}

// Shared by the benchmarks that need the person model. Parameters are set before the models are
// loaded, and compareWithFfmpeg goes through here too, so both halves of the program measure the
// same configuration.
bool initEngine() {
    aw_effect_set_params(2, true, false, 1, true, 0.07f);
    const int r = aw_effect_bg_init((kAssets + "/models").c_str(), 144);
    if (r != 0) std::fprintf(stderr, "aw_effect_bg_init failed (%d): run scripts/fetch-assets.sh\n", r);
    return r == 0;
}

// Separate from initEngine because the greenscreen benchmark needs a background but no model, and
// bokeh needs the model but no background.
bool chooseBackground() {
    return aw_effect_bg_pic((kAssets + "/images/hubble_deep_field.jpg").c_str()) == 0;
}

// Runs op on a fresh copy of source each iteration; the copy is not timed.
template <typename Op>
void runFrames(benchmark::State& state, const std::vector<uint8_t>& source, Op op) {
    // Allocated once and already of the source's size, so the memcpy in the loop fits and no
    // allocation falls between iterations. The refill matters because op gets a writable buffer:
    // without it, an effect working in place would be fed its own output from the second iteration
    // on.
    std::vector<uint8_t> frame = source;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(frame.data(), source.data(), source.size());
        state.ResumeTiming();
        // The engine calls report success as 0. The break is needed because SkipWithError only
        // marks the run as failed and does not leave the loop body.
        if (op(frame.data()) != 0) {
            state.SkipWithError("engine call failed");
            break;
        }
    }
}

void BM_Replace(benchmark::State& state) {
    const Size s = kSizes[state.range(0)];
    if (!initEngine() || !chooseBackground()) return state.SkipWithError("assets missing");
    // The photograph is decoded and scaled while the arguments are evaluated, before the timed
    // loop starts, so none of that work counts.
    runFrames(state, photoFrame("astronaut.png", s.width, s.height),
              [&](uint8_t* f) { return aw_effect_bg_replace(f, s.width, s.height); });
}

void BM_Greenscreen(benchmark::State& state) {
    const Size s = kSizes[state.range(0)];
    if (!chooseBackground()) return state.SkipWithError("assets missing");
    // Calls no initEngine, since keying is done by colour. The generated green frame stands in for
    // the photograph.
    runFrames(state, awtest::makeGreenFrame(s.width, s.height, 0).i420,
              [&](uint8_t* f) { return aw_effect_bg_greenscreen(f, s.width, s.height, 72); });
}

void BM_Bokeh(benchmark::State& state) {
    const Size s = kSizes[state.range(0)];
    const int level = int(state.range(1));
    if (!initEngine()) return state.SkipWithError("assets missing");
    runFrames(state, photoFrame("astronaut.png", s.width, s.height),
              [&](uint8_t* f) { return aw_effect_bg_bokeh(f, s.width, s.height, level); });
}

// The model alone, to show what the rest of a replaced frame costs.
void BM_SegmentOnly(benchmark::State& state) {
    std::string error;
    // Goes to the masker directly instead of through the engine's C interface, so neither
    // background nor compositing is part of this time.
    auto masker = awpe::PersonMasker::load(kAssets + "/models/selfie_segmentation_landscape.tflite", &error);
    if (!masker) return state.SkipWithError(error.c_str());
    const Size s = kSizes[0];
    std::vector<uint8_t> frame = photoFrame("astronaut.png", s.width, s.height);
    uint8_t* u = frame.data() + std::size_t(s.width) * s.height;
    uint8_t* v = u + std::size_t(s.width / 2) * (s.height / 2);
    // The frame is not restored between iterations as it is in runFrames: each pass segments the
    // same buffer, and only the mask is of interest.
    for (auto _ : state)
        if (!masker->run(frame.data(), s.width, s.height, u, v, s.width / 2, s.height / 2, &error))
            return state.SkipWithError(error.c_str());
}

// The engine's own pixel work: the model replaced by one that replays the
// real model's answer for this frame, so only segmentation time is left out.
class ReplaySegmenter : public awseg::Segmenter {
public:
    // The arguments w and h are the model's grid, not the frame's. The input has three floats per
    // cell and the mask one.
    ReplaySegmenter(int w, int h, std::vector<float> mask)
        : m_W(w), m_H(h), m_In(std::size_t(w) * h * 3), m_Mask(std::move(mask)) {}
    int width() const override { return m_W; }
    int height() const override { return m_H; }
    // A real writable buffer although nothing here reads it: the engine still fills the model's
    // input, so the cost of preparing it stays in the measurement.
    float* input() override { return m_In.data(); }
    const float* output() const override { return m_Mask.data(); }
    // Does nothing and reports success. The output was fixed at construction, so each frame gets
    // the same mask whatever was written to the input.
    bool run(std::string*) override { return true; }
    std::size_t memoryBytes() const override { return (m_In.size() + m_Mask.size()) * sizeof(float); }

private:
    int m_W, m_H;
    std::vector<float> m_In, m_Mask;
};

bool initWithReplayedMask(const std::vector<uint8_t>& frame, int w, int h) {
    std::string error;
    auto masker = awpe::PersonMasker::load(kAssets + "/models/selfie_segmentation_landscape.tflite", &error);
    if (!masker) return false;
    // The masker takes writable pointers, hence the cast on a const frame. Callers go on to time
    // the engine on this same frame, so the masker must leave the pixels as they are.
    uint8_t* y = const_cast<uint8_t*>(frame.data());
    uint8_t* u = y + std::size_t(w) * h;
    uint8_t* v = u + std::size_t((w + 1) / 2) * ((h + 1) / 2);
    if (!masker->run(y, w, h, u, v, (w + 1) / 2, (h + 1) / 2, &error)) return false;
    const int mw = masker->width(), mh = masker->height();
    // Copied out because the masker, which owns the original, is destroyed when this function
    // returns, while the replayed mask has to last as long as the engine uses it.
    std::vector<float> mask(masker->mask(), masker->mask() + std::size_t(mw) * mh);
    // Captures the size and the mask by value, so the loader depends on no local of this function.
    // It ignores the model path it is given: whichever model the engine asks for, it gets a new
    // segmenter with its own copy of the mask.
    awpe::setSegmenterLoader([=](const std::string&, std::string*) {
        return std::unique_ptr<awseg::Segmenter>(new ReplaySegmenter(mw, mh, mask));
    });
    const bool ok = initEngine();
    // Cleared whether or not the init succeeded, so that a later initEngine in this process does
    // not pick up this frame's mask. The loader has to be in place only while initEngine runs.
    awpe::setSegmenterLoader(nullptr);
    return ok;
}

void BM_ReplacePixelsOnly(benchmark::State& state) {
    const Size s = kSizes[state.range(0)];
    const std::vector<uint8_t> frame = photoFrame("astronaut.png", s.width, s.height);
    // The mask is taken from the very frame that is timed below. One from another picture or size
    // would give the engine different edges to work on, and the result could not be set against
    // BM_Replace.
    if (!initWithReplayedMask(frame, s.width, s.height) || !chooseBackground())
        return state.SkipWithError("assets missing");
    runFrames(state, frame, [&](uint8_t* f) { return aw_effect_bg_replace(f, s.width, s.height); });
}

void BM_BokehPixelsOnly(benchmark::State& state) {
    const Size s = kSizes[state.range(0)];
    const std::vector<uint8_t> frame = photoFrame("astronaut.png", s.width, s.height);
    if (!initWithReplayedMask(frame, s.width, s.height)) return state.SkipWithError("assets missing");
    runFrames(state, frame, [&](uint8_t* f) { return aw_effect_bg_bokeh(f, s.width, s.height, 8); });
}

// The edge's colour check alone (choke_picture.h).
void BM_ColourChoke(benchmark::State& state) {
    const awbench::ChokePicture pic = awbench::chokePicture();
    constexpr int w = awbench::ChokePicture::kWidth, h = awbench::ChokePicture::kHeight;
    awpe::ColourChoke choke;
    std::vector<float> s = pic.probabilities;
    // Timed by hand: pausing the timer for the copy costs more than the check.
    for (auto _ : state) {
        // The check changes the probabilities in place, so they are restored before the clock is
        // read. Both vectors have equal length, so the assignment reuses the memory of s.
        s = pic.probabilities;
        const auto start = std::chrono::steady_clock::now();
        choke.apply(s.data(), pic.y.data(), pic.u.data(), pic.v.data(), w, h);
        // Makes the compiler treat the result as used, so it cannot drop the work being timed.
        benchmark::DoNotOptimize(s.data());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

BENCHMARK(BM_Replace)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplacePixelsOnly)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BokehPixelsOnly)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Greenscreen)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
// Runs each size with each blur level, six runs in all. BM_Bokeh/1/4, for instance, is 1080p at
// level 4.
BENCHMARK(BM_Bokeh)->ArgsProduct({{0, 1}, {1, 4, 8}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentOnly)->Unit(benchmark::kMillisecond);
// UseManualTime makes the reported time the one passed to SetIterationTime; otherwise the copy of
// the probabilities would count as well.
BENCHMARK(BM_ColourChoke)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- ffmpeg peers ---------------------------------------------------------------

// Runs argv (no shell) with its output discarded, returns wall seconds or a
// negative value on failure.
double runTimed(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which outlive the spawn. The list must end in a
    // null pointer, as for exec.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is redirected. Standard error stays connected, so ffmpeg's own error
    // messages still reach the user.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1.0;
    int status = 0;
    // Waiting before the second clock reading makes the time cover the child's whole life, and
    // also reaps it. A crash or a nonzero exit code counts as failure, not as a fast run.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void writeFrames(const std::string& path, const std::vector<uint8_t>& frame, int count) {
    std::ofstream out(path, std::ios::binary);
    // Raw video has no header, so ffmpeg tells the number of frames from the file's size alone. At
    // 1080p a frame is 3,110,400 bytes, which makes 120 frames about 373 MB of temporary space per
    // input.
    for (int i = 0; i < count; ++i) out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
}

// Per-frame seconds of an ffmpeg filter graph: two runs of different lengths,
// so start-up and file opening cancel out.
double ffmpegPerFrame(const Size& s, const std::vector<uint8_t>& fg, const std::vector<uint8_t>* bg,
                      const std::string& graph, int frames) {
    // A prefix for file names, not a directory that gets created. The process id keeps two
    // benchmarks running at once from overwriting each other's files.
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("aw_engine_bench_" + std::to_string(getpid()))).string();
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    double seconds[2];
    // With 120 frames the runs have 30 and 120. If start-up takes 0.2 s and a frame 0.01 s, they
    // last 0.5 s and 1.4 s, and 0.9 s over 90 frames gives back 0.01 s. The minimum of 8 set in
    // main keeps the counts apart, at 2 and 8, so the divisor is not zero.
    const int counts[2] = {frames / 4, frames};
    for (int run = 0; run < 2; ++run) {
        writeFrames(dir + "_fg.yuv", fg, counts[run]);
        if (bg) writeFrames(dir + "_bg.yuv", *bg, counts[run]);
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                         "-filter_complex_threads", "1", "-threads", "1",
                                         "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-i", dir + "_fg.yuv"};
        if (bg) args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-i", dir + "_bg.yuv"});
        args.insert(args.end(), {"-filter_complex", graph, "-f", "rawvideo", "-pix_fmt", "yuv420p", dir + "_out.yuv"});
        seconds[run] = runTimed(args);
        if (seconds[run] < 0) break;
    }
    for (const char* suffix : {"_fg.yuv", "_bg.yuv", "_out.yuv"}) std::remove((dir + suffix).c_str());
    // The order of the tests matters: when the first run fails, the loop stops and seconds[1] is
    // never set, but then the first test already decides.
    if (seconds[0] < 0 || seconds[1] < 0) return -1.0;
    return (seconds[1] - seconds[0]) / double(counts[1] - counts[0]);
}

template <typename Op>
double enginePerFrame(const std::vector<uint8_t>& source, int frames, Op op) {
    std::vector<uint8_t> frame = source;
    double total = 0;
    for (int i = 0; i < frames; ++i) {
        std::memcpy(frame.data(), source.data(), source.size());
        // The clock starts after the copy, so as in runFrames only the call itself is counted. The
        // result is the plain mean over the frames.
        const auto start = std::chrono::steady_clock::now();
        op(frame.data());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return total / frames;
}

void compareWithFfmpeg(int frames) {
    // Asking for the version is a cheap test that ffmpeg can be found and started, made before any
    // large file is written.
    if (runTimed({"ffmpeg", "-hide_banner", "-version"}) < 0) {
        std::printf("ffmpeg comparison skipped: ffmpeg not found or not working\n");
        return;
    }
    std::printf("\nSame frames through ffmpeg, one thread (%d frames):\n", frames);
    for (const Size& s : kSizes) {
        const std::vector<uint8_t> green = awtest::makeGreenFrame(s.width, s.height, 0).i420;
        const std::vector<uint8_t> photo = photoFrame("astronaut.png", s.width, s.height);
        const std::vector<uint8_t> space = photoFrame("hubble_deep_field.jpg", s.width, s.height);
        chooseBackground();
        const double oursKey = enginePerFrame(green, frames, [&](uint8_t* f) {
            return aw_effect_bg_greenscreen(f, s.width, s.height, 72);
        });
        // Key colour of the clip's backdrop, similarity and blend as ffmpeg
        // documents them.
        const double peerKey =
            ffmpegPerFrame(s, green, &space, "[0:v]chromakey=0x1EAC3E:0.12:0.04[k];[1:v][k]overlay", frames);
        initEngine();
        const double oursBlur = enginePerFrame(photo, frames, [&](uint8_t* f) {
            return aw_effect_bg_bokeh(f, s.width, s.height, 8);
        });
        // Level 8 blurs with sigma about 28 frame pixels at 720 rows.
        const std::string sigma = std::to_string(28.3 * std::max(1.0, s.height / 720.0));
        // Sigma grows with the rows so that both sizes are blurred alike relative to the picture:
        // 28.3 at 720 rows, 42.45 at 1080.
        const double peerBlur = ffmpegPerFrame(s, photo, nullptr, "[0:v]gblur=sigma=" + sigma, frames);
        // A negative peer time is the failure mark from ffmpegPerFrame, and no ratio is printed
        // then. Otherwise a ratio above 1 means the engine is faster: 20 ms against 5 ms prints
        // 4.0x.
        auto line = [&](const char* what, const char* peer, double ours, double theirs) {
            if (theirs < 0)
                std::printf("%-11s %dx%d: engine %.3f ms/frame, ffmpeg %s failed\n", what, s.width, s.height,
                            ours * 1e3, peer);
            else
                std::printf("%-11s %dx%d: engine %.3f ms/frame, ffmpeg %s %.3f ms/frame, ffmpeg/engine %.1fx\n",
                            what, s.width, s.height, ours * 1e3, peer, theirs * 1e3, theirs / ours);
        };
        line("greenscreen", "chromakey+overlay", oursKey, peerKey);
        line("bokeh 8", "gblur", oursBlur, peerBlur);
    }
}

} // namespace

int main(int argc, char** argv) {
    int ffmpegFrames = 120;
    bool ffmpeg = true;
    std::vector<char*> rest;
    // Starts at 0 so that the program's name stays first in rest, where the benchmark library
    // expects it. The two flags handled here are held back from the library.
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--ffmpeg_frames=", 16) == 0)
            ffmpegFrames = std::max(8, std::atoi(argv[i] + 16));
        else if (std::strcmp(argv[i], "--no_ffmpeg") == 0)
            ffmpeg = false;
        else
            rest.push_back(argv[i]);
    }
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ffmpeg) compareWithFfmpeg(ffmpegFrames);
    aw_effect_bg_release();
    return 0;
}
