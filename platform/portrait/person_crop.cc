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
// One in this many of the pixels read makes a region of its own.
constexpr int kOwnRegionShare = 400;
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
    // Runs of person cells along the rows: at most one in every 2 cells of a row.
    regions.reserve(std::size_t((gw + 1) / 2) * gh);
}

namespace {

// The matte's connected regions into scratch->regions (area, box).
void findRegions(const uint8_t* alpha, int width, int height, int stride, PersonRegions* scratch) {
    PersonRegions& r = *scratch;
    r.fit(width, height);
    const int gw = (width + kCellWidth - 1) / kCellWidth, gh = (height + 1) / 2;
    int32_t* cells = r.cells.data();
    // Each cell's person pixels (those with their top bit set), a whole
    // cell read as one word: a cell is a person cell when it has any, and
    // they are its share of its region's area.
    const int whole = width / kCellWidth;
    for (int gy = 0; gy < gh; ++gy) {
        const uint8_t* row = alpha + std::size_t(2 * gy) * stride;
        int32_t* cellRow = cells + std::size_t(gy) * gw;
        for (int gx = 0; gx < whole; ++gx) {
            const uint32_t tops = (load4(row + gx * kCellWidth) & kTopBits) >> 7;
            cellRow[gx] = int32_t((tops + (tops >> 8) + (tops >> 16) + (tops >> 24)) & 0xFF);
        }
        for (int gx = whole; gx < gw; ++gx) {
            int32_t count = 0;
            for (int x = gx * kCellWidth; x < width; ++x) count += row[x] >> 7;
            cellRow[gx] = count;
        }
    }
    // Regions, joined across sides and corners of cells: the runs of person
    // cells along each row, joined to the runs of the row above that they
    // touch, a set each (parents in stack) that gathers its runs' sums.
    std::vector<PersonRegions::Region>& runs = r.regions;
    int32_t* parent = r.stack.data();
    auto root = [parent](int32_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    runs.clear();
    std::size_t above = 0;  // the first run of the row above
    for (int gy = 0; gy < gh; ++gy) {
        const uint8_t* row = alpha + std::size_t(2 * gy) * stride;
        const int32_t* cellRow = cells + std::size_t(gy) * gw;
        const std::size_t here = runs.size();
        for (int gx = 0; gx < gw; ++gx) {
            if (!cellRow[gx]) continue;
            const int start = gx;
            PersonRegions::Region run{0, {}};
            for (; gx < gw && cellRow[gx]; ++gx) run.area += cellRow[gx];
            int first = start * kCellWidth, last = std::min(gx * kCellWidth, width) - 1;
            while (row[first] < 128) ++first;
            while (row[last] < 128) --last;
            run.box = {first, 2 * gy, last + 1, std::min(2 * gy + 2, height)};
            const int32_t index = int32_t(runs.size());
            parent[index] = index;
            runs.push_back(run);
            // Runs above within one cell of this one, corners included.
            for (std::size_t a = above; a < here; ++a) {
                const int a0 = runs[a].box.x0 / kCellWidth, a1 = (runs[a].box.x1 - 1) / kCellWidth;
                if (a0 > gx || a1 + 1 < start) continue;
                const int32_t ra = root(int32_t(a)), rb = root(index);
                if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
            }
        }
        above = here;
    }
    // Each run's sums into its set's first run.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const int32_t top = root(int32_t(i));
        if (std::size_t(top) == i) continue;
        runs[top].area += runs[i].area;
        runs[top].box = unite(runs[top].box, runs[i].box);
        runs[i].area = -1;  // counted in its set
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (runs[i].area >= 0) runs[kept++] = runs[i];
    runs.resize(kept);
}

int largestArea(const PersonRegions& r) {
    int largest = 0;
    for (const auto& region : r.regions) largest = std::max(largest, region.area);
    return largest;
}

// The small regions within the margin around box, joined to it.
CropBox withNearbyParts(const CropBox& box, const PersonRegions& r, int largest) {
    const int m = marginFor(box);
    const CropBox near{box.x0 - m, box.y0 - m, box.x1 + m, box.y1 + m};
    CropBox out = box;
    for (const auto& region : r.regions)
        if (region.area * 8 < largest && overlaps(region.box, near)) out = unite(out, region.box);
    return out;
}

} // namespace

int personBoxes(const uint8_t* alpha, int width, int height, int stride, PersonRegions* scratch, CropBox* boxes,
                int maxBoxes) {
    findRegions(alpha, width, height, stride, scratch);
    std::vector<PersonRegions::Region>& regions = scratch->regions;
    const int largest = largestArea(*scratch);
    // Largest first, so that what is left out past maxBoxes is the least.
    std::sort(regions.begin(), regions.end(), [](const auto& a, const auto& b) { return a.area > b.area; });
    int count = 0;
    // A region counts when it is an eighth of the largest, or large in the
    // frame on its own (a person entering beside a larger false find).
    const int least = std::min((largest + 7) / 8, std::max(1, width * ((height + 1) / 2) / kOwnRegionShare));
    for (const auto& region : regions) {
        if (region.area < least || largest == 0) break;
        CropBox box = withNearbyParts(region.box, *scratch, largest);
        // A box that overlaps one already taken joins it: the square model
        // sees them in one crop anyway.
        bool joined = false;
        for (int i = 0; i < count && !joined; ++i)
            if (overlaps(boxes[i], box)) boxes[i] = unite(boxes[i], box), joined = true;
        if (!joined && count < maxBoxes) boxes[count++] = box;
    }
    return count;
}

CropBox cropAround(const CropBox& person, int width, int height, int extraMargin) {
    if (person.empty()) return {0, 0, width, height};
    const int m = marginFor(person) + extraMargin;
    const int w = person.width() + 2 * m, h = person.height() + 2 * m;
    const int side = std::max(std::max(w, h), kMinSide);
    CropBox c;
    c.x0 = (person.x0 + person.x1 - side) / 2;
    c.y0 = (person.y0 + person.y1 - side) / 2;
    fitSpan(&c.x0, side, width, &c.x1);
    fitSpan(&c.y0, side, height, &c.y1);
    return c;
}

} // namespace awpe
