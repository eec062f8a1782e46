// Picture files from the fuzz input: PNG and JPEG decoding as a background
// picture is read (at full size, or reduced while decoding), then the
// conversion to the I420 frames the engine uses. A decoded picture must be
// whole: its sides within the limit asked for, within the pixel bound when
// reduced, and exactly width x height x channels bytes.
#include "image_io.h"

#include "fuzz_require.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Small enough that a hostile header cannot make one run take seconds.
constexpr int kMaxSide = 1024;
// The bound when the input asks for a reduced decode.
constexpr std::size_t kReducedPixels = 64 * 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte chooses RGB or RGBA (bit 0) and a reduced decode
    // (bit 1); the rest is the file.
    if (size < 1) return 0;
    const int channels = data[0] & 1 ? 4 : 3;
    const std::size_t maxPixels = data[0] & 2 ? kReducedPixels : 0;
    awimg::Image image;
    std::string error;
    if (!awimg::decodeMemory(data + 1, size - 1, "fuzz", &image, &error, channels, kMaxSide, maxPixels)) {
        FUZZ_REQUIRE(!error.empty(), "refused without a message");
        FUZZ_REQUIRE(image.width == 0 && image.pixels.empty(), "a refused picture left pixels behind");
        return 0;
    }
    FUZZ_REQUIRE(image.width >= 1 && image.width <= kMaxSide && image.height >= 1 && image.height <= kMaxSide,
            "decoded sides outside the limit");
    FUZZ_REQUIRE(!maxPixels || static_cast<size_t>(image.width) * image.height <= maxPixels,
            "a reduced picture above its pixel bound");
    FUZZ_REQUIRE(image.channels == channels, "decoded with other channels than asked for");
    FUZZ_REQUIRE(image.pixels.size() == static_cast<size_t>(image.width) * image.height * channels,
            "pixel buffer does not match the sides");
    std::vector<uint8_t> i420;
    FUZZ_REQUIRE(awimg::imageToI420(image, &i420), "a decoded picture did not convert to I420");
    FUZZ_REQUIRE(i420.size() == awimg::i420Size(image.width, image.height), "I420 buffer of the wrong size");
    return 0;
}
