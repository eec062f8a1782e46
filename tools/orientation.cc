#include "orientation.h"

#include <cstring>
#include <utility>

namespace avhost {
namespace {

constexpr uint16_t kOrientationTag = 0x0112;

// TIFF's numbers in the byte order its header names.
struct TiffReader {
    const uint8_t* data;
    std::size_t size;
    bool bigEndian;
    bool has(std::size_t at, std::size_t n) const { return at <= size && n <= size - at; }
    uint16_t u16(std::size_t at) const {
        return bigEndian ? uint16_t(data[at] << 8 | data[at + 1]) : uint16_t(data[at + 1] << 8 | data[at]);
    }
    uint32_t u32(std::size_t at) const {
        return bigEndian ? uint32_t(u16(at)) << 16 | u16(at + 2) : uint32_t(u16(at + 2)) << 16 | u16(at);
    }
};

// The orientation in the TIFF block of an EXIF segment (IFD0 only).
int tiffOrientation(const uint8_t* tiff, std::size_t size) {
    if (size < 8) return 1;
    TiffReader r{tiff, size, std::memcmp(tiff, "MM", 2) == 0};
    if (!r.bigEndian && std::memcmp(tiff, "II", 2) != 0) return 1;
    if (r.u16(2) != 42) return 1;
    const std::size_t ifd = r.u32(4);
    if (!r.has(ifd, 2)) return 1;
    const unsigned entries = r.u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2 + std::size_t(i) * 12;
        if (!r.has(entry, 12)) return 1;
        if (r.u16(entry) != kOrientationTag) continue;
        const unsigned value = r.u16(entry + 8); // a SHORT sits at the start of the value field
        return value >= 1 && value <= 8 ? int(value) : 1;
    }
    return 1;
}

} // namespace

int exifOrientation(const uint8_t* data, std::size_t size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 1;
    // The segments before the picture data, each FF xx and a big-endian length.
    std::size_t at = 2;
    while (at + 4 <= size && data[at] == 0xFF) {
        const uint8_t marker = data[at + 1];
        if (marker == 0xDA || marker == 0xD9) break; // the picture data starts
        const std::size_t length = std::size_t(data[at + 2]) << 8 | data[at + 3];
        if (length < 2 || at + 2 + length > size) break;
        const uint8_t* body = data + at + 4;
        if (marker == 0xE1 && length >= 8 && std::memcmp(body, "Exif\0\0", 6) == 0)
            return tiffOrientation(body + 6, length - 8);
        at += 2 + length;
    }
    return 1;
}

void applyOrientation(awimg::Image* image, int orientation) {
    if (orientation < 2 || orientation > 8) return;
    const int w = image->width, h = image->height, c = image->channels;
    const bool swaps = orientation >= 5;
    const int ow = swaps ? h : w, oh = swaps ? w : h;
    std::vector<uint8_t> out(image->pixels.size());
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            // Where the output's pixel (x, y) is in the stored picture.
            int sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = h - 1 - x; break;
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;
            case 8: sx = w - 1 - y; sy = x; break;
            }
            std::memcpy(&out[(std::size_t(y) * ow + x) * c], &image->pixels[(std::size_t(sy) * w + sx) * c], std::size_t(c));
        }
    image->pixels = std::move(out);
    image->width = ow;
    image->height = oh;
}

} // namespace avhost
