// The same clip through the engine on every platform, for the check that
// the Linux and the Windows builds give the same pictures:
//   engine_clip_render <out.yuv>      renders the clip, frames one after another (I420)
//   engine_clip_render --compare <a.yuv> <b.yuv>
//                                     per frame mean and max |delta Y|; fails
//                                     beyond mean 1 or max 8 in any frame
// The clip: a photograph drifting across the frame through replacement and
// blur, and the synthetic green-screen clip, at 640x360.
#include "aw_portrait_sdk.h"
#include "image_io.h"
#include "scale.h"

#include "green_clip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace AWPortraitCVX;

constexpr int kWidth = 640, kHeight = 360, kFramesPerEffect = 4;
const std::string kAssets = CVNRV_ASSETS_DIR;

std::size_t frameSize() {
    return awimg::i420Size(kWidth, kHeight);
}

// Frame i: the photograph's centre band scaled to the frame, shifted i * 8
// pixels to the right (the left edge repeated).
std::vector<uint8_t> photoFrame(const awimg::Image& photo, int i) {
    std::vector<uint8_t> src, frame(frameSize());
    awimg::imageToI420(photo, &src);
    // The photograph may have an odd width, so its chroma width rounds up; the frame's sides are
    // even and halve exactly.
    const int sw = photo.width, sh = photo.height, scw = (sw + 1) / 2, cw = kWidth / 2;
    // The band has the frame's 16:9 shape: a 512x512 photograph would give 512 * 360 / 640 = 288
    // rows from row 112. y0 is made even so that luma row y0 and chroma row y0 / 2 start at the
    // same place. The photograph must be at least bandRows high, or y0 would be negative.
    const int bandRows = sw * kHeight / kWidth, y0 = ((sh - bandRows) / 2) & ~1;
    const uint8_t* su = src.data() + std::size_t(sw) * sh;
    const uint8_t* sv = su + std::size_t(scw) * ((sh + 1) / 2);
    uint8_t* u = frame.data() + std::size_t(kWidth) * kHeight;
    uint8_t* v = u + std::size_t(cw) * (kHeight / 2);
    awpe::i420Scale(src.data() + std::size_t(y0) * sw, sw, su + std::size_t(y0 / 2) * scw, scw,
                    sv + std::size_t(y0 / 2) * scw, scw, sw, bandRows, frame.data(), kWidth, u, cw, v, cw, kWidth,
                    kHeight, awpe::kScaleBilinear);
    const int shift = 8 * i;
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = frame.data() + std::size_t(y) * kWidth;
        // Source and target overlap, hence memmove. Afterwards row[shift] holds the old first
        // pixel, which the fill repeats to its left. The shift must stay below kWidth; with four
        // frames it is 24 at most.
        std::memmove(row + shift, row, std::size_t(kWidth - shift));
        std::fill(row, row + shift, row[shift]);
    }
    return frame;
}

// Writes twelve frames in a fixed order: four replaced, four blurred, four green-screen. The
// comparison pairs frames by position, so both builds must keep this order and count.
int render(const char* outPath) {
    awimg::Image photo;
    std::string error;
    if (!awimg::decodeFile(kAssets + "/images/astronaut.png", &photo, &error, 3)) {
        std::fprintf(stderr, "%s (run scripts/fetch-assets.sh)\n", error.c_str());
        return 1;
    }
    aw_effect_set_params(2, true, false, 1, true, 0.07f);
    if (aw_effect_bg_init((kAssets + "/models").c_str(), 144) != 0 ||
        aw_effect_bg_pic((kAssets + "/images/hubble_deep_field.jpg").c_str()) != 0) {
        std::fprintf(stderr, "engine init failed: run scripts/fetch-assets.sh\n");
        return 1;
    }
    std::ofstream out(outPath, std::ios::binary);
    // The frame is written even when the engine call failed, so the file keeps its full length;
    // the failure shows in the exit code.
    auto emit = [&](std::vector<uint8_t>& frame, int r) {
        if (r != 0) std::fprintf(stderr, "engine call failed: %d\n", r);
        out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
        return r == 0;
    };
    bool ok = true;
    for (int i = 0; i < kFramesPerEffect; ++i) {
        std::vector<uint8_t> frame = photoFrame(photo, i);
        // The &= runs emit whatever ok already is, where && would skip the remaining frames after
        // a failure.
        ok &= emit(frame, aw_effect_bg_replace(frame.data(), kWidth, kHeight));
    }
    for (int i = 0; i < kFramesPerEffect; ++i) {
        std::vector<uint8_t> frame = photoFrame(photo, i);
        ok &= emit(frame, aw_effect_bg_bokeh(frame.data(), kWidth, kHeight, 6));
    }
    for (int i = 0; i < kFramesPerEffect; ++i) {
        std::vector<uint8_t> frame = awtest::makeGreenFrame(kWidth, kHeight, i).i420;
        ok &= emit(frame, aw_effect_bg_greenscreen(frame.data(), kWidth, kHeight, 72));
    }
    aw_effect_bg_release();
    return ok && out.good() ? 0 : 1;
}

// A file that cannot be opened reads as empty, which compare refuses.
std::vector<uint8_t> readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int compare(const char* pathA, const char* pathB) {
    const std::vector<uint8_t> a = readAll(pathA), b = readAll(pathB);
    const std::size_t n = frameSize(), frames = a.size() / n;
    // Besides unequal sizes this refuses empty clips and partial frames, so two failed renders do
    // not pass as equal.
    if (a.size() != b.size() || a.empty() || a.size() % n != 0) {
        std::fprintf(stderr, "the two clips differ in size (%zu and %zu bytes)\n", a.size(), b.size());
        return 1;
    }
    bool ok = true;
    for (std::size_t f = 0; f < frames; ++f) {
        // A frame's sum is at most 255 * 230400 = 58752000, which fits even the 32-bit long of
        // Windows.
        long sum = 0;
        int worst = 0;
        // Covers just the luma plane, the first kWidth * kHeight bytes of the frame; f * n steps
        // over the chroma as well.
        for (std::size_t i = 0; i < std::size_t(kWidth) * kHeight; ++i) {
            const int d = std::abs(int(a[f * n + i]) - int(b[f * n + i]));
            sum += d;
            worst = std::max(worst, d);
        }
        const double mean = double(sum) / (double(kWidth) * kHeight);
        // The mean catches a slight drift of the whole picture, the maximum a few bad pixels: a
        // single pixel off by 9 fails although the mean prints as 0.000.
        const bool frameOk = mean <= 1.0 && worst <= 8;
        std::printf("frame %2zu: mean |dY| %.3f, max %d%s\n", f, mean, worst, frameOk ? "" : "  <- beyond mean 1 / max 8");
        ok &= frameOk;
    }
    return ok ? 0 : 1;
}

} // namespace

// Exit codes are 0 for success, 1 for a failed render or comparison and 2 for wrong usage.
int main(int argc, char** argv) {
    if (argc == 2) return render(argv[1]);
    if (argc == 4 && std::strcmp(argv[1], "--compare") == 0) return compare(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s <out.yuv> | --compare <a.yuv> <b.yuv>\n", argv[0]);
    return 2;
}
