/*
 * Turns a picture file or a raw I420 buffer into a Background and scales it to cover a frame. Both
 * ways in go through makeBackground, which sizes the buffer and draws the serial from a shared
 * atomic counter. prepareScaled stores the result of fillScaled inside the Background.
 */
#include "background.h"

#include "aw_portrait_engine.h"
#include "files.h"
#include "image_io.h"

#include "scale.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace awpe {
namespace {

// Starts at 1, so no picture made here carries the 0 of a default Background.
std::atomic<uint64_t> g_NextSerial{1};

struct Planes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int chromaWidth;
};

// Chroma sides round up: at 5 x 3, Y takes 15 bytes, U starts at 15 with 3 x 2 bytes, and V starts
// at 21.
Planes planesOf(uint8_t* i420, int width, int height) {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    uint8_t* y = i420;
    uint8_t* u = y + std::size_t(width) * height;
    return {y, u, u + std::size_t(cw) * ch, cw};
}

std::shared_ptr<Background> makeBackground(int width, int height) {
    auto bg = std::make_shared<Background>();
    bg->width = width;
    bg->height = height;
    bg->i420.resize(awimg::i420Size(width, height));
    bg->serial = g_NextSerial.fetch_add(1);
    return bg;
}

} // namespace

std::shared_ptr<Background> loadBackgroundPicture(const std::string& path, int* result, std::string* error) {
    if (!isRegularFile(path)) {
        *result = kErrFileNotFound;
        if (error) *error = "cannot load picture '" + path + "': no such file";
        return nullptr;
    }
    // A picture larger than any frame only costs memory: the decoder reduces
    // it while reading, so a huge file never needs its full size in memory.
    awimg::Image image;
    // The decoder receives error directly, so only the result code is set on failure.
    if (!awimg::decodeFile(path, &image, error, 4, kMaxPictureSide, kMaxBackgroundPixels)) {
        *result = kErrBadPicture;
        return nullptr;
    }
    auto bg = makeBackground(image.width, image.height);
    if (!awimg::imageToI420(image, &bg->i420)) {
        *result = kErrBadPicture;
        if (error) *error = "cannot load picture '" + path + "': colour conversion failed";
        return nullptr;
    }
    *result = kOk;
    return bg;
}

std::shared_ptr<Background> copyBackground(const uint8_t* i420, int width, int height) {
    auto bg = makeBackground(width, height);
    std::copy(i420, i420 + bg->i420.size(), bg->i420.begin());
    return bg;
}

// Width and height must be at least 1, since the crop divides by them.
void fillScaled(const Background& bg, int width, int height, uint8_t* dst) {
    // Largest centred crop of the picture with the frame's aspect ratio,
    // with even offsets so the chroma planes crop at the same place.
    int cropW = bg.width, cropH = bg.height;
    // Cross-multiplying compares the aspect ratios without rounding. A 1000 x 700 picture for a
    // 640 x 360 frame gives 360000 against 448000, so the full width stays and cropH becomes 562.
    if (int64_t(bg.width) * height > int64_t(bg.height) * width)
        cropW = std::max(1, int(int64_t(bg.height) * width / height));
    else
        cropH = std::max(1, int(int64_t(bg.width) * height / width));
    // In that example the margin of 69 rows becomes 68, so y0 / 2 is exactly chroma row 34.
    const int x0 = ((bg.width - cropW) / 2) & ~1, y0 = ((bg.height - cropH) / 2) & ~1;
    Planes src = planesOf(const_cast<uint8_t*>(bg.i420.data()), bg.width, bg.height);
    Planes out = planesOf(dst, width, height);
    i420Scale(src.y + std::size_t(y0) * bg.width + x0, bg.width, src.u + std::size_t(y0 / 2) * src.chromaWidth + x0 / 2,
              src.chromaWidth, src.v + std::size_t(y0 / 2) * src.chromaWidth + x0 / 2, src.chromaWidth, cropW, cropH,
              out.y, width, out.u, out.chromaWidth, out.v, out.chromaWidth, width, height, kScaleBilinear);
}

// Writes bg without a lock, so it must finish before another thread can read bg.
void prepareScaled(Background& bg, int width, int height) {
    bg.scaled.resize(awimg::i420Size(width, height));
    fillScaled(bg, width, height, bg.scaled.data());
    bg.scaledWidth = width;
    bg.scaledHeight = height;
}

} // namespace awpe
