// Background pictures: decoded once, kept as I420, shared read-only between
// the control thread that chooses them and the capture thread that uses them.
#ifndef AW_PORTRAIT_BACKGROUND_H
#define AW_PORTRAIT_BACKGROUND_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace awpe {

// Most pixels a background keeps (4096 x 4096, 24 MiB as I420): enough to
// fill large frames after the centred crop; a larger picture is reduced
// while it is decoded.
constexpr std::size_t kMaxBackgroundPixels = std::size_t(4096) * 4096;

struct Background {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> i420;  // packed I420, width x height
    uint64_t serial = 0;        // unique per picture, for the capture thread's scaled copy
    // The picture already scaled to one frame size, made before it is
    // shared; empty (0 x 0) when no frame size was known.
    std::vector<uint8_t> scaled;
    int scaledWidth = 0;
    int scaledHeight = 0;
};

// From a PNG or JPEG file. Null with *result (an awpe::Result) and *error on
// failure.
std::shared_ptr<Background> loadBackgroundPicture(const std::string& path, int* result, std::string* error);

// Copy of a packed I420 buffer; sizes already checked by the caller.
std::shared_ptr<Background> copyBackground(const uint8_t* i420, int width, int height);

// Scales a background to fill width x height, centred, the overhang cropped,
// into dst (packed I420 of that size).
void fillScaled(const Background& bg, int width, int height, uint8_t* dst);

// Fills bg's scaled copy for frames of width x height.
void prepareScaled(Background& bg, int width, int height);

} // namespace awpe

#endif // AW_PORTRAIT_BACKGROUND_H
