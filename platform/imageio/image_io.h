// Picture files in and out: PNG and JPEG decoded to 8-bit RGBA or RGB, and
// RGBA/RGB written as PNG. Files come from users, so every size is checked
// before anything is allocated and every failure is a message, never a crash.
// The codecs are the platform's: libpng and libjpeg-turbo, or the Windows
// Imaging Component; limits, refusals and reduction are the same on both.
#ifndef AW_IMAGEIO_IMAGE_IO_H
#define AW_IMAGEIO_IMAGE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace awimg {

constexpr int kDefaultMaxSide = 16384;

// Largest file accepted (a PNG of 16384 x 16384 compresses well below this;
// anything bigger is refused as too large). Files are read as they decode,
// never whole.
constexpr std::size_t kMaxFileBytes = std::size_t(512) << 20;

// An interlaced PNG arrives in seven passes over the whole picture, so it is
// decoded at full size before any reduction: larger ones are refused.
constexpr std::size_t kMaxInterlacedPixels = std::size_t(4096) * 4096;

// An arithmetic-coded JPEG can code a block in far less than a bit, so its
// file says nothing about how much picture it holds, and a decoder fills
// what the data lacks without a word: larger ones are refused.
constexpr std::size_t kMaxArithmeticPixels = std::size_t(4096) * 4096;

// Memory a JPEG decoder may use for the coefficients of a progressive (or
// multi-scan) file, which it keeps for the whole picture whatever the scale.
constexpr std::size_t kMaxJpegCoefficientBytes = std::size_t(128) << 20;

// Tightly packed pixels, row-major, channels bytes per pixel (R, G, B[, A]).
struct Image {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint8_t> pixels;
};

// Decodes a PNG or JPEG file (recognised by its first bytes, not its name)
// into out with channels = 4 (RGBA, opaque alpha for formats without one) or
// 3 (RGB, alpha dropped). Refuses a missing or unreadable file, a corrupt or
// truncated one, an unsupported format or colour model, a picture with a
// side above maxSide, and a file too small for the picture it declares (a
// "bomb": refused before anything of its size is allocated).
//
// maxPixels bounds the result: a larger picture comes out reduced by the
// smallest whole factor that brings it within maxPixels, aspect ratio kept,
// each pixel the mean of its box (JPEG partly by the codec's own scaled
// decoding). Memory then stays near the reduced size whatever the file
// declares. 0 keeps every pixel; otherwise at least 16.
//
// On failure returns false, leaves out untouched and sets *error (if not
// null) to a message naming the file and the reason.
bool decodeFile(const std::string& path, Image* out, std::string* error,
                int channels = 4, int maxSide = kDefaultMaxSide, std::size_t maxPixels = 0);

// Same, from bytes already in memory (name only appears in messages).
bool decodeMemory(const uint8_t* data, std::size_t size, const std::string& name,
                  Image* out, std::string* error,
                  int channels = 4, int maxSide = kDefaultMaxSide, std::size_t maxPixels = 0);

// Writes width x height pixels of channels 3 (RGB) or 4 (RGBA), rows stride
// bytes apart, as an 8-bit PNG. False and *error set on failure.
bool encodePng(const std::string& path, const uint8_t* pixels, int width, int height,
               int channels, std::size_t stride, std::string* error);

// Helpers for I420 frames (Y plane, then U and V of ceil(w/2) x ceil(h/2)).
std::size_t i420Size(int width, int height);
// RGBA (or RGB) image to a packed I420 buffer of i420Size bytes (BT.601
// limited range, as cameras deliver; chroma from the mean of each 2x2
// block). False for unsupported channel counts.
bool imageToI420(const Image& image, std::vector<uint8_t>* i420);
// Packed I420 to RGBA, opaque.
void i420ToImage(const uint8_t* i420, int width, int height, Image* out);

} // namespace awimg

#endif // AW_IMAGEIO_IMAGE_IO_H
