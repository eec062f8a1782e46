#include "person_crop.h"

#include <algorithm>
#include <cstring>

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

namespace {

constexpr int kCellWidth = 4;
constexpr uint32_t kTopBits = 0x80808080u;

uint32_t load4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool overlaps(const CropBox& a, const CropBox& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

} // namespace

void PersonRegions::fit(int width, int height) {
    const int gw = (width + kCellWidth - 1) / kCellWidth, gh = (height + 1) / 2;
    const std::size_t n = std::size_t(gw) * gh;
    if (cells.size() < n) cells.resize(n), stack.resize(n);
    // Regions touching on no side or corner: at most one in every 2 x 2 cells.
    regions.reserve(std::size_t((gw + 1) / 2) * ((gh + 1) / 2));
}

CropBox personBox(const uint8_t* alpha, int width, int height, int stride, PersonRegions* scratch) {
    PersonRegions& r = *scratch;
    r.fit(width, height);
    const int gw = (width + kCellWidth - 1) / kCellWidth, gh = (height + 1) / 2;
    int32_t* cells = r.cells.data();
    // Whole cells read as one word: a person pixel is one with its top bit set.
    const int whole = width / kCellWidth;
    for (int gy = 0; gy < gh; ++gy) {
        const uint8_t* row = alpha + std::size_t(2 * gy) * stride;
        int32_t* cellRow = cells + std::size_t(gy) * gw;
        for (int gx = 0; gx < whole; ++gx)
            cellRow[gx] = -int32_t((load4(row + gx * kCellWidth) & kTopBits) != 0);
        for (int gx = whole; gx < gw; ++gx) {
            uint8_t any = 0;
            for (int x = gx * kCellWidth; x < width; ++x) any |= row[x] >> 7;
            cellRow[gx] = -int32_t(any);
        }
    }
    // Regions, joined across sides and corners of cells.
    r.regions.clear();
    for (std::size_t seed = 0; seed < std::size_t(gw) * gh; ++seed) {
        if (cells[seed] >= 0) continue;
        const int32_t label = int32_t(r.regions.size()) + 1;
        PersonRegions::Region region{0, {width, height, 0, 0}};
        std::size_t top = 0;
        // Cells go on the stack as (row << 16) | column: no division per cell.
        r.stack[top++] = int32_t((seed / gw) << 16 | seed % gw);
        cells[seed] = label;
        while (top) {
            const int32_t c = r.stack[--top];
            const int gx = c & 0xFFFF, gy = c >> 16;
            const uint8_t* row = alpha + std::size_t(2 * gy) * stride;
            int first = gx * kCellWidth, last = std::min(first + kCellWidth, width) - 1;
            if (last - first + 1 == kCellWidth)
                region.area += int((((load4(row + first) >> 7) & 0x01010101u) * 0x01010101u) >> 24);
            else
                for (int x = first; x <= last; ++x) region.area += row[x] >> 7;
            while (row[first] < 128) ++first;
            while (row[last] < 128) --last;
            region.box = unite(region.box, {first, 2 * gy, last + 1, std::min(2 * gy + 2, height)});
            for (int ny = std::max(gy - 1, 0); ny <= std::min(gy + 1, gh - 1); ++ny)
                for (int nx = std::max(gx - 1, 0); nx <= std::min(gx + 1, gw - 1); ++nx) {
                    const std::size_t nc = std::size_t(ny) * gw + nx;
                    if (cells[nc] < 0) cells[nc] = label, r.stack[top++] = int32_t(ny << 16 | nx);
                }
        }
        r.regions.push_back(region);
    }
    int largest = 0;
    for (const auto& region : r.regions) largest = std::max(largest, region.area);
    CropBox persons;
    for (const auto& region : r.regions)
        if (region.area * 8 >= largest) persons = unite(persons, region.box);
    if (persons.empty()) return {};
    const int m = marginFor(persons);
    const CropBox near{persons.x0 - m, persons.y0 - m, persons.x1 + m, persons.y1 + m};
    CropBox box = persons;
    for (const auto& region : r.regions)
        if (region.area * 8 < largest && overlaps(region.box, near)) box = unite(box, region.box);
    return box;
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
