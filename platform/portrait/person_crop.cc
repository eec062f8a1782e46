#include "person_crop.h"

#include <algorithm>

namespace awpe {
namespace {

// Margin around a person box: room for a few frames of motion and for the
// hair and hands the matte may not reach yet.
int marginFor(const CropBox& person) {
    return std::max(std::max(person.width(), person.height()) * 15 / 100, 24);
}

constexpr int kMinSide = 96;

// [lo, lo + len) moved and cut to fit [0, limit).
void fitSpan(int* lo, int len, int limit, int* hi) {
    len = std::min(len, limit);
    *lo = std::min(std::max(*lo, 0), limit - len);
    *hi = *lo + len;
}

} // namespace

CropBox unite(const CropBox& a, const CropBox& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

CropBox personBox(const uint8_t* alpha, int width, int height, int stride) {
    CropBox box{width, height, 0, 0};
    for (int y = 0; y < height; y += 2) {
        const uint8_t* row = alpha + std::size_t(y) * stride;
        int x = 0;
        while (x < width && row[x] < 128) ++x;
        if (x == width) continue;
        int last = width - 1;
        while (row[last] < 128) --last;
        box.x0 = std::min(box.x0, x);
        box.x1 = std::max(box.x1, last + 1);
        box.y0 = std::min(box.y0, y);
        box.y1 = std::max(box.y1, std::min(y + 2, height));
    }
    return box.empty() ? CropBox{} : box;
}

CropBox cropAround(const CropBox& person, int width, int height) {
    if (person.empty()) return {0, 0, width, height};
    const int m = marginFor(person);
    const int w = person.width() + 2 * m, h = person.height() + 2 * m;
    const int side = std::max(std::max(w, h), kMinSide);
    CropBox c;
    c.x0 = (person.x0 + person.x1 - side) / 2;
    c.y0 = (person.y0 + person.y1 - side) / 2;
    fitSpan(&c.x0, side, width, &c.x1);
    fitSpan(&c.y0, side, height, &c.y1);
    return c;
}

bool cropStillFits(const CropBox& crop, const CropBox& person, int width, int height) {
    if (crop.empty()) return false;
    if (person.empty()) return crop.width() == width && crop.height() == height;
    const int half = marginFor(person) / 2;
    const bool holds = (crop.x0 == 0 || person.x0 - half >= crop.x0) && (crop.y0 == 0 || person.y0 - half >= crop.y0) &&
                       (crop.x1 == width || person.x1 + half <= crop.x1) &&
                       (crop.y1 == height || person.y1 + half <= crop.y1);
    const CropBox want = cropAround(person, width, height);
    const long area = long(crop.width()) * crop.height(), wanted = long(want.width()) * want.height();
    return holds && area <= 2 * wanted;
}

} // namespace awpe
