// Engine speed at 720p on one thread, per kernel path, without Google
// Benchmark (which has no Windows build here): each effect runs on fresh
// copies of one frame and the median time per call is printed, then the
// memory a loaded engine adds to the process. Built on Linux and Windows
// alike, so one table compares both.
//   engine_frame_bench [--frames=N] [--quantile=Q] [--only=replace|greenscreen|bokeh|colourcheck]
//                      [--photo=FILE]
// FILE: the picture under assets/ (default images/astronaut.png, one
// person; labelme/2011_000003.jpg has two, labelme/2011_000006.jpg three).
// Q (0..1, default 0.5: the median) picks the time printed; on a machine
// shared with other load a low one (0.1) moves less from run to run.
// CVNRV_KERNEL_PATH=sse2 puts the engine on its SSE2 baseline, the path of
// CPUs without AVX2. --only runs
// one effect and nothing else, for a profiler; colourcheck the edge's
// colour check alone (choke_picture.h), which Windows has no other bench
// of.
#include "aw_portrait_sdk.h"
#include "choke_picture.h"
#include "colour_refine.h"
#include "image_io.h"
#include "pixel_rows.h"
#include "process_memory.h"
#include "scale.h"
#include "segmenter.h"

#include "green_clip.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace AWPortraitCVX;

const std::string kAssets = CVNRV_ASSETS_DIR;
constexpr int kWidth = 1280, kHeight = 720;

bool photoFrame(const std::string& file, std::vector<uint8_t>* frame) {
    awimg::Image image;
    std::string error;
    if (!awimg::decodeFile(kAssets + "/" + file, &image, &error, 4)) {
        std::fprintf(stderr, "%s (run scripts/fetch-assets.sh)\n", error.c_str());
        return false;
    }
    std::vector<uint8_t> src;
    if (!awimg::imageToI420(image, &src)) return false;
    frame->resize(awimg::i420Size(kWidth, kHeight));
    const int sw = image.width, sh = image.height, scw = (sw + 1) / 2, dcw = kWidth / 2;
    const uint8_t* su = src.data() + std::size_t(sw) * sh;
    const uint8_t* sv = su + std::size_t(scw) * ((sh + 1) / 2);
    uint8_t* du = frame->data() + std::size_t(kWidth) * kHeight;
    uint8_t* dv = du + std::size_t(dcw) * (kHeight / 2);
    return awpe::i420Scale(src.data(), sw, su, scw, sv, scw, sw, sh, frame->data(), kWidth, du, dcw, dv, dcw, kWidth,
                           kHeight, awpe::kScaleBilinear) == 0;
}

double g_Quantile = 0.5;
std::string g_Only;

bool wanted(const char* effect) { return g_Only.empty() || g_Only == effect; }

// Milliseconds of op at g_Quantile over frames calls, each on a fresh copy
// of source (the copy not timed), after three untimed calls.
double quantileMs(const std::vector<uint8_t>& source, int frames, const std::function<int(uint8_t*)>& op) {
    std::vector<uint8_t> frame(source.size());
    std::vector<double> times;
    for (int i = -3; i < frames; ++i) {
        std::memcpy(frame.data(), source.data(), source.size());
        const auto start = std::chrono::steady_clock::now();
        if (op(frame.data()) != 0) return -1.0;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (i >= 0) times.push_back(ms);
    }
    const std::size_t k = std::min(times.size() - 1, std::size_t(g_Quantile * double(times.size())));
    std::nth_element(times.begin(), times.begin() + k, times.end());
    return times[k];
}

void report(const char* what, const char* path, double ms) {
    if (ms < 0)
        std::printf("%-22s %-5s failed\n", what, path);
    else
        std::printf("%-22s %-5s %7.3f ms\n", what, path, ms);
}

} // namespace

int main(int argc, char** argv) {
    int frames = 60;
    std::string photoFile = "images/astronaut.png";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--frames=", 9) == 0) {
            frames = std::max(1, std::atoi(argv[i] + 9));
        } else if (std::strncmp(argv[i], "--quantile=", 11) == 0 && std::atof(argv[i] + 11) >= 0.0 &&
                   std::atof(argv[i] + 11) <= 1.0) {
            g_Quantile = std::atof(argv[i] + 11);
        } else if (std::strncmp(argv[i], "--only=", 7) == 0 &&
                   (std::strcmp(argv[i] + 7, "replace") == 0 || std::strcmp(argv[i] + 7, "greenscreen") == 0 ||
                    std::strcmp(argv[i] + 7, "bokeh") == 0 || std::strcmp(argv[i] + 7, "colourcheck") == 0)) {
            g_Only = argv[i] + 7;
        } else if (std::strncmp(argv[i], "--photo=", 8) == 0 && argv[i][8]) {
            photoFile = argv[i] + 8;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--frames=N] [--quantile=Q] [--only=replace|greenscreen|bokeh|colourcheck] "
                         "[--photo=FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    const char* path = awcpu::kernelPathName(awcpu::kernelPath());
    if (g_Only == "colourcheck") {
        const awbench::ChokePicture pic = awbench::chokePicture();
        std::vector<uint8_t> source(pic.probabilities.size() * sizeof(float));
        std::memcpy(source.data(), pic.probabilities.data(), source.size());
        awpe::ColourChoke choke;
        std::printf("%d calls at %dx%d, %s per call\n", frames, pic.kWidth, pic.kHeight,
                    g_Quantile == 0.5 ? "median" : ("quantile " + std::to_string(g_Quantile).substr(0, 4)).c_str());
        report("colour check", path, quantileMs(source, frames, [&](uint8_t* f) {
                   choke.apply(reinterpret_cast<float*>(f), pic.y.data(), pic.u.data(), pic.v.data(), pic.kWidth,
                               pic.kHeight);
                   return 0;
               }));
        return 0;
    }

    std::vector<uint8_t> photo;
    if (!photoFrame(photoFile, &photo)) return 1;
    const std::vector<uint8_t> green = awtest::makeGreenFrame(kWidth, kHeight, 0).i420;
    const awbench::ProcessMemory before = awbench::processMemory();
    aw_effect_set_params(2, true, false, 1, true, 0.07f);
    if (aw_effect_bg_init((kAssets + "/models").c_str(), 144) != 0 ||
        aw_effect_bg_pic((kAssets + "/images/hubble_deep_field.jpg").c_str()) != 0) {
        std::fprintf(stderr, "engine init failed: run scripts/fetch-assets.sh\n");
        return 1;
    }

    std::printf("%d frames at %dx%d, one thread, %s per call\n", frames, kWidth, kHeight,
                g_Quantile == 0.5 ? "median" : ("quantile " + std::to_string(g_Quantile).substr(0, 4)).c_str());
    // The path column names the pixel kernels; the models run on theirs.
    std::printf("model kernels: %s\n", awcpu::kernelPathName(awcpu::kernelPath()));
    if (wanted("replace"))
        report("replace", path,
               quantileMs(photo, frames, [](uint8_t* f) { return aw_effect_bg_replace(f, kWidth, kHeight); }));
    // A host that only replaces backgrounds holds this much.
    const awbench::ProcessMemory afterReplace = awbench::processMemory();
    if (wanted("greenscreen"))
        report("greenscreen", path,
               quantileMs(green, frames, [](uint8_t* f) { return aw_effect_bg_greenscreen(f, kWidth, kHeight, 72); }));
    if (wanted("bokeh")) {
        report("bokeh level 1", path,
               quantileMs(photo, frames, [](uint8_t* f) { return aw_effect_bg_bokeh(f, kWidth, kHeight, 1); }));
        report("bokeh level 8", path,
               quantileMs(photo, frames, [](uint8_t* f) { return aw_effect_bg_bokeh(f, kWidth, kHeight, 8); }));
    }
    if (!g_Only.empty()) {
        aw_effect_bg_release();
        return 0;
    }

    // What the loaded engine (models, buffers, background) added to the
    // process, after the frames above.
    const awbench::ProcessMemory after = awbench::processMemory();
    const double mb = 1024.0 * 1024.0;
    std::printf("%-22s %-5s %7.1f MB resident (peak grew by %.1f MB; %.1f MB after replace alone)\n",
                "loaded engine memory", path, (double(after.resident) - double(before.resident)) / mb,
                (double(after.peak) - double(before.peak)) / mb,
                (double(afterReplace.resident) - double(before.resident)) / mb);
    aw_effect_bg_release();

    // The landscape model alone, on the same photograph.
    std::string error;
    auto segmenter = awseg::Segmenter::load(kAssets + "/models/selfie_segmentation_landscape.tflite", &error);
    if (!segmenter) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::fill(segmenter->input(), segmenter->input() + std::size_t(segmenter->width()) * segmenter->height() * 3,
              0.5f);
    report("landscape inference", path, quantileMs(photo, frames, [&](uint8_t*) { return segmenter->run(&error) ? 0 : 1; }));
    return 0;
}
