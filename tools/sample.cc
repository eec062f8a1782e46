// The built-in sample clip: a slow pan and zoom over a portrait photograph.
#include "frame_io.h"

#include "frame_names.h"
#include "image_io.h"
#include "platform.h"
#include "text.h"

#include "scale.h"

#include <algorithm>
#include <cmath>

namespace avhost {
namespace {

constexpr double kPi = 3.14159265358979323846;

} // namespace

Failure makeSample(const std::string& photograph, const std::string& out, bool force) {
    awimg::Image photo;
    std::string error;
    if (!awimg::decodeFile(photograph, &photo, &error, 4, y4m::kMaxSide)) return badInput(escaped(error));
    if (photo.width < 16 || photo.height < 9) return badInput(shown(photograph) + ": too small for a sample clip");
    if (!endsWithNoCase(out, ".y4m")) return badInput("--make-sample " + shown(out) + ": name a FILE.y4m");
    if (pathKind(out) != PathKind::Missing && !force)
        return badInput(shown(out) + " exists; add --force to replace it");
    VideoInfo info;
    info.width = kSampleWidth;
    info.height = kSampleHeight;
    info.aspectNum = info.aspectDen = 1;
    Failure failure;
    std::unique_ptr<FrameSink> sink = openY4mSink(OutputTarget{"--make-sample", out, OutKind::Y4m, std::string()}, info, &failure);
    if (!sink) return failure;

    // A 16:9 crop from the top of the picture (where a portrait has the face)
    // zooms in by a twelfth and pans sideways over the clip, easing in and
    // out so the motion stays gentle, like a hand-held camera.
    const double fullWidth = std::min<double>(photo.width, photo.height * 16.0 / 9.0);
    awimg::Image scaled;
    scaled.width = kSampleWidth;
    scaled.height = kSampleHeight;
    scaled.channels = 4;
    scaled.pixels.resize(std::size_t(kSampleWidth) * kSampleHeight * 4);
    std::vector<uint8_t> frame;
    for (int i = 0; i < kSampleFrames; ++i) {
        const double t = 0.5 - 0.5 * std::cos(kPi * i / (kSampleFrames - 1));
        const int cropW = int(std::lround(fullWidth * (1.0 - 0.08 * t)));
        const int cropH = std::max(1, int(std::lround(cropW * 9.0 / 16.0)));
        const int x0 = int(std::lround((photo.width - cropW) * 0.5 * t));
        const int y0 = int(std::lround((photo.height - cropH) * 0.05 * t));
        const uint8_t* src = &photo.pixels[(std::size_t(y0) * photo.width + x0) * 4];
        // The engine's own scaler, on every platform: the sample is then
        // the same clip wherever it is made, and the same as the quality
        // tests make it.
        const int scaling = awpe::scaleArgb(src, photo.width * 4, cropW, cropH, scaled.pixels.data(),
                                             kSampleWidth * 4, kSampleWidth, kSampleHeight, awpe::kScaleBilinear);
        if (scaling != 0 ||
            !awimg::imageToI420(scaled, &frame))
            return otherFailure("could not scale " + shown(photograph));
        if (Failure f = sink->write(nullptr, frame.data(), FrameMeta{})) return f;
    }
    if (Failure f = sink->finish()) return f;
    return sink->commit();
}

} // namespace avhost
