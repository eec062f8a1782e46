// The engine's scaling, blending and colour conversion against plain
// reference loops, at odd sizes, on every kernel path the CPU runs.
#include "pixel_rows.h"
#include "scale.h"
#include "test_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using awpe::KernelPath;
using awtest::XorShift;

// Takes bits 24 to 31 of each draw, so one length and one seed give the same bytes on each run and
// a failure can be repeated.
std::vector<uint8_t> randomBytes(std::size_t n, uint32_t seed) {
    XorShift rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = uint8_t(rng.next() >> 24);
    return v;
}

// Smooth content with some noise: a picture more than a random field, so
// bilinear errors show as they would on frames.
std::vector<uint8_t> picture(int w, int h, int channels, uint32_t seed) {
    // x counts samples, not pixels, and x % channels shifts the sine's phase per channel, so a
    // scaler that mixes channels is caught. The values stay within 128 - 100 - 20 = 8 and 128 +
    // 100 + 19 = 247, so the clamp guards the cast but never flattens the content.
    XorShift rng(seed);
    std::vector<uint8_t> v(std::size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * channels; ++x)
            v[std::size_t(y) * w * channels + x] =
                uint8_t(std::clamp(128.0 + 100.0 * std::sin(x * 0.37 + y * 0.21 + x % channels) +
                                       double(rng.below(40)) - 20.0,
                                   0.0, 255.0));
    return v;
}

using awcpu::kernelPathName;

// A test body on the rows of one path, skipped where the process does not
// run it.
class PathTest : public ::testing::TestWithParam<KernelPath> {
protected:
    // GTEST_SKIP in SetUp also keeps the test body from running, which is what lets pathRows()
    // dereference its pointer unchecked.
    void SetUp() override {
        if (!awpe::pixelRowsFor(GetParam())) GTEST_SKIP() << "this process runs no " << kernelPathName(GetParam());
    }
    // Valid only once SetUp has found the path's rows; pixelRowsFor gives null for a path this
    // process does not run.
    const awpe::PixelRows& pathRows() const { return *awpe::pixelRowsFor(GetParam()); }
};

// The label becomes the suffix of the test's name, so each path's name has to be unique and made
// of letters, digits and underscores, or GoogleTest rejects the suite.
std::string pathLabel(const ::testing::TestParamInfo<KernelPath>& info) {
    return kernelPathName(info.param);
}

const auto kPaths = ::testing::ValuesIn(awcpu::kKernelPaths);

// ---- rows: each path's rows exactly as the formulas in pixel_rows.h ----

using RowTest = PathTest;

// Each row runs from an aligned-looking start and from one byte further, at widths just under, at
// and just over powers of two, so that both the vector loops and their tails are reached.
TEST_P(RowTest, RowsMatchTheirFormulasAtEveryWidthAndOffset) {
    const awpe::PixelRows& rows = pathRows();
    for (int n : {1, 2, 7, 8, 15, 16, 17, 31, 32, 33, 63, 65, 129, 641}) {
        for (int offset : {0, 1}) {
            SCOPED_TRACE("n " + std::to_string(n) + " offset " + std::to_string(offset));
            // down2Box reads 2 * n bytes from the offset and up2Bilinear n + 1, so 2 * n + 2
            // covers both at offset 1. The blend below also uses the second row twice: its first n
            // bytes as a source, the next n as alpha.
            const auto r0 = randomBytes(2 * n + 2, n), r1 = randomBytes(2 * n + 2, n + 100);
            std::vector<uint8_t> down(n + 1, 7);
            rows.down2Box(r0.data() + offset, r1.data() + offset, down.data() + offset, n);
            for (int i = 0; i < n; ++i) {
                const uint8_t* a = r0.data() + offset + 2 * i;
                const uint8_t* b = r1.data() + offset + 2 * i;
                // The sum of four gets 2 added before the shift, so halves round up: 1, 2, 3 and 4
                // give (10 + 2) >> 2 = 3.
                ASSERT_EQ(down[offset + i], (a[0] + a[1] + b[0] + b[1] + 2) >> 2) << "down2Box at " << i;
            }
            // Only at offset 0 is there a spare byte after the row; at offset 1 the row's last
            // pixel is the vector's last byte, so there is no guard left to read.
            if (offset == 0) {
                ASSERT_EQ(down[n], 7) << "down2Box wrote past its row";
            }

            std::vector<uint8_t> d0(2 * n + 2, 7), d1(2 * n + 2, 7);
            rows.up2Bilinear(r0.data() + offset, r1.data() + offset, d0.data() + offset, d1.data() + offset, n);
            // Each output lies a quarter of the way from its nearest source, hence weights of 9,
            // 3, 3 and 1 in sixteenths. With a = 16 and the others 0, the four outputs are 9 and 3
            // above, 3 and 1 below. Making n pairs takes n + 1 source pixels, as the last pair
            // still reads its right neighbour.
            for (int i = 0; i < n; ++i) {
                const int a = r0[offset + i], b = r0[offset + i + 1], c = r1[offset + i], d = r1[offset + i + 1];
                ASSERT_EQ(d0[offset + 2 * i], (9 * a + 3 * b + 3 * c + d + 8) >> 4) << "up2 at " << i;
                ASSERT_EQ(d0[offset + 2 * i + 1], (3 * a + 9 * b + c + 3 * d + 8) >> 4) << "up2 at " << i;
                ASSERT_EQ(d1[offset + 2 * i], (3 * a + b + 9 * c + 3 * d + 8) >> 4) << "up2 at " << i;
                ASSERT_EQ(d1[offset + 2 * i + 1], (a + 3 * b + 3 * c + 9 * d + 8) >> 4) << "up2 at " << i;
            }
            if (offset == 0) {
                ASSERT_EQ(d0[2 * n], 7) << "up2Bilinear wrote past its row";
            }

            // Blends in place, with the first source also the output, while r0 keeps the values
            // the check needs. The 255 added before the shift makes both ends exact: alpha 255
            // gives (255 * p + 255) >> 8 = p, and alpha 0 gives the second source unchanged.
            auto blended = r0;
            rows.blend(blended.data() + offset, r1.data(), r1.data() + n, blended.data() + offset, n);
            for (int i = 0; i < n; ++i) {
                const int a = r1[n + i];
                ASSERT_EQ(blended[offset + i], (r0[offset + i] * a + r1[i] * (255 - a) + 255) >> 8)
                    << "blend at " << i;
            }
        }
    }
}

// Each step of kMatteStep bytes gets one verdict, and a single differing byte anywhere in it must
// turn the verdict to kSomeBetween.
TEST_P(RowTest, MatteRunsTellAllZeroAllFullAndBetween) {
    const awpe::PixelRows& rows = pathRows();
    XorShift rng(19);
    for (int n : {1, 31, 32, 33, 64, 100, 641}) {
        SCOPED_TRACE("n " + std::to_string(n));
        // Steps of 0, of 255, and of either with one other byte anywhere.
        std::vector<uint8_t> row(n);
        for (int k = 0; k * awpe::kMatteStep < n; ++k) {
            const int from = k * awpe::kMatteStep, to = std::min(n, from + awpe::kMatteStep);
            // A full step is spoilt with 254, the nearest miss there is, and an empty one with
            // anything from 1 to 255, so a test of only the top bit or of the sum's rough size
            // would fail.
            const uint8_t fill = rng.below(2) ? 255 : 0;
            std::fill(row.begin() + from, row.begin() + to, fill);
            if (rng.below(3) == 0) row[from + rng.below(uint32_t(to - from))] = uint8_t(fill ? 254 : 1 + rng.below(255));
        }
        // Rounded up, since a row that does not end on a step still gets a verdict for its short
        // last one. The extra entry holds 77 to show a write past the end.
        const int steps = (n + awpe::kMatteStep - 1) / awpe::kMatteStep;
        std::vector<uint8_t> kinds(steps + 1, 77);
        rows.matteRuns(row.data(), n, kinds.data());
        for (int k = 0; k < steps; ++k) {
            const auto first = row.begin() + k * awpe::kMatteStep, last = row.begin() + std::min(n, (k + 1) * awpe::kMatteStep);
            // The expected verdict is read from the row rather than kept from the fill: in a step
            // one byte long, a 0 replaced by 255 makes the step all full, not mixed.
            const bool zero = std::all_of(first, last, [](uint8_t v) { return v == 0; });
            const bool full = std::all_of(first, last, [](uint8_t v) { return v == 255; });
            ASSERT_EQ(kinds[k], zero ? awpe::kAllZero : full ? awpe::kAllFull : awpe::kSomeBetween) << "step " << k;
        }
        ASSERT_EQ(kinds[steps], 77) << "wrote past the steps";
    }
}

// Columns as the guided upsampler places them (half-pixel centres), from
// enlargements whose columns' sources lie within a vector to reductions
// whose do not, and the source ending right after the last one read.
TEST_P(RowTest, ExpandLinearIsItsFormulaEnlargingAndReducing) {
    const awpe::PixelRows& rows = pathRows();
    const int sizes[][2] = {{256, 640}, {256, 293}, {256, 300}, {100, 97}, {256, 96}, {9, 9}, {1, 5}, {40, 1}};
    for (const auto& size : sizes) {
        const int sw = size[0], n = size[1];
        SCOPED_TRACE(std::to_string(sw) + " to " + std::to_string(n));
        std::vector<int> x0(n);
        std::vector<float> wx(n);
        for (int x = 0; x < n; ++x) {
            // For 256 to 640, column 0 lands at 0.5 * 0.4 - 0.5 = -0.3 and is held at 0, and
            // column 1 lands at 0.1, so x0 is 0 with weight 0.1. Column 639 lands at 255.3, where
            // there is no right neighbour, so its weight is set to 0.
            const float sx = std::max((float(x) + 0.5f) * float(sw) / float(n) - 0.5f, 0.0f);
            x0[x] = std::min(int(sx), sw - 1);
            wx[x] = x0[x] + 1 < sw ? sx - float(x0[x]) : 0.0f;
        }
        XorShift rng(uint32_t(sw + n));
        // x0 never decreases, so its last entry is the largest. The 2 allows for that index itself
        // and for the one to its right, which the row may read even when its weight is 0.
        std::vector<float> src(x0[n - 1] + 2);  // what the row may read, no more
        for (float& v : src) v = float(rng.below(2001)) / 1000.0f - 1.0f;
        std::vector<float> dst(n + 1, 7.0f);
        rows.expandLinear(src.data(), x0.data(), wx.data(), dst.data(), n);
        for (int x = 0; x < n; ++x) {
            // Each step rounded to a float, as where this file is built
            // for x87 (32-bit) its sums would not be.
            const float left = src[x0[x]], right = src[x0[x] + 1];
            // The comparison is exact, so the order of rounding counts: difference, product, then
            // sum. The volatile stores also keep the compiler from fusing the product and the sum
            // into one rounding, which could change the last bit.
            volatile float step = right - left;
            step = wx[x] * step;
            volatile float want = left + step;
            ASSERT_EQ(dst[x], want) << "column " << x;
        }
        ASSERT_EQ(dst[n], 7.0f) << "wrote past the row";
    }
}

// Coefficients giving alphas below 0, within and above 255 (the clamp),
// and halves (the rounding), between rows at the ends and between.
TEST_P(RowTest, ApplyLinearIsItsFormula) {
    // The first two coefficient rows are a above and below, the last two b above and below, and wy
    // moves from the upper row of each pair to the lower. Both are interpolated first and only
    // then applied to the guide as a * guide + b.
    const awpe::PixelRows& rows = pathRows();
    XorShift rng(23);
    for (int n : {1, 15, 16, 17, 31, 64, 100}) {
        for (float wy : {0.0f, 0.3f, 1.0f}) {
            SCOPED_TRACE("n " + std::to_string(n) + " wy " + std::to_string(wy));
            std::vector<float> coefficients[4];
            for (int k = 0; k < 4; ++k)
                for (int i = 0; i < n; ++i)
                    coefficients[k].push_back(k < 2 ? float(rng.below(801)) / 200.0f - 2.0f  // a in -2..2
                                                    : float(rng.below(1201)) / 2.0f - 300.0f);  // b in -300..300, halves
            const auto guide = randomBytes(n, uint32_t(n));
            std::vector<uint8_t> out(n + 1, 7);
            rows.applyLinear(coefficients[0].data(), coefficients[1].data(), coefficients[2].data(),
                             coefficients[3].data(), wy, guide.data(), out.data(), n);
            for (int i = 0; i < n; ++i) {
                // Each step rounded to a float, as in ExpandLinearIsItsFormulaEnlargingAndReducing.
                volatile float a = coefficients[1][i] - coefficients[0][i];
                a = wy * a;
                a = coefficients[0][i] + a;
                volatile float b = coefficients[3][i] - coefficients[2][i];
                b = wy * b;
                b = coefficients[2][i] + b;
                volatile float v = a * float(guide[i]);
                v = v + b;
                // The clamp comes before the rounding because the cast to int cuts towards zero,
                // which rounds properly only from 0 up. At the top, 255 + 0.5 is cut back to 255.
                // In between, a = 1.5, guide 100 and b = -20.5 give 129.5, which becomes 130.
                const float clamped = std::min(std::max(float(v), 0.0f), 255.0f);
                volatile float rounded = clamped + 0.5f;
                ASSERT_EQ(out[i], int(rounded)) << "pixel " << i;
            }
            ASSERT_EQ(out[n], 7) << "wrote past the row";
        }
    }
}

// The settling exactly as the portable row settles (whose formula the
// kernel tests check), with settled spans of 0 and 255 it passes over and
// spans with one pixel moving.
TEST_P(RowTest, SettleSteepenIsThePortableRow) {
    const awpe::PixelRows& rows = pathRows();
    XorShift rng(29);
    for (int n : {1, 31, 32, 33, 64, 100, 641}) {
        for (float noise2 : {256.0f, 1e-6f}) {
            SCOPED_TRACE("n " + std::to_string(n) + " noise2 " + std::to_string(noise2));
            // Both buffers are one byte longer than the row and filled with random bytes, so
            // comparing the whole vectors further down also shows a write past the end.
            auto state = randomBytes(n + 1, uint32_t(n)), alpha = randomBytes(n + 1, uint32_t(n + 1));
            for (int x0 = 0; x0 < n; x0 += awpe::kSettleSpan) {
                if (rng.below(3) == 0) continue;  // a span of anything
                const uint8_t value = rng.below(2) ? 255 : 0;
                for (int i = x0; i < std::min(n, x0 + awpe::kSettleSpan); ++i) state[i] = alpha[i] = value;
                // In about half of the settled spans one alpha becomes 100 while the state stays
                // at 0 or 255. A row that looks at the state alone, or at only part of the span,
                // before passing over it would miss that pixel.
                if (rng.below(2)) alpha[x0 + rng.below(uint32_t(std::min(n - x0, awpe::kSettleSpan)))] = 100;
            }
            // The row changes state and alpha in place, so the portable result has to be worked
            // out on copies taken before the tested path runs.
            auto wantState = state, wantAlpha = alpha;
            awpe::kPortableRows.settleSteepen(wantState.data(), wantAlpha.data(), n, noise2, 2.0f);
            rows.settleSteepen(state.data(), alpha.data(), n, noise2, 2.0f);
            ASSERT_EQ(state, wantState);  // the byte past the row included
            ASSERT_EQ(alpha, wantAlpha);
        }
    }
}

// Windows clipped at both ends, whole ones whose count ends off a vector,
// and radii past the unrolled ones (divided by the count throughout).
TEST_P(RowTest, BoxAcrossIsItsFormula) {
    const awpe::PixelRows& rows = pathRows();
    for (int radius : {1, 2, 3, 8, 9}) {
        for (int width : {1, 2, 5, 9, 12, 13, 17, 21, 24, 31, 256, 259}) {
            SCOPED_TRACE("radius " + std::to_string(radius) + " width " + std::to_string(width));
            XorShift rng(uint32_t(31 * radius + width));
            std::vector<float> row(width);
            for (float& v : row) v = float(rng.below(2001)) / 1000.0f - 1.0f;
            std::vector<float> out(width + 1, 7.0f);
            rows.boxAcross(row.data(), out.data(), width, radius);
            for (int x = 0; x < width; ++x) {
                // With radius 1 and width 5, column 0 averages columns 0 to 1 and column 1
                // averages 0 to 2. At width 2 no window is whole, so the clipped branch serves the
                // entire row.
                const int lo = std::max(x - radius, 0), hi = std::min(x + radius, width - 1);
                // Added from left to right, because float sums depend on their order. A path that
                // kept a running sum, adding one end and taking off the other, would not match to
                // the bit.
                volatile float sum = 0.0f;  // each step rounded to a float, as in the rows above
                for (int k = lo; k <= hi; ++k) sum = sum + row[k];
                // Multiplying by the rounded reciprocal and dividing by the count can differ in
                // the last bit, so the reference has to choose as the rows do: the reciprocal for
                // whole windows up to radius 8, a division for clipped ones and for radius 9.
                const bool whole = hi - lo == 2 * radius && radius <= 8;
                volatile float inv = 1.0f / float(2 * radius + 1);
                volatile float want = whole ? sum * inv : sum / float(hi - lo + 1);
                ASSERT_EQ(out[x], want) << "column " << x;
            }
            ASSERT_EQ(out[width], 7.0f) << "wrote past the row";
        }
    }
}

// Every span the row takes, at widths ending off a vector and at the most
// rows whose sums fit 16 bits, on a random plane and on one of 255 (the
// largest sums), in a plane with a stride wider than the row.
TEST_P(RowTest, BoxSpansAreTheirFormula) {
    const awpe::PixelRows& rows = pathRows();
    struct Case {
        int span, rows, n;
    };
    // The sums are 16 bits wide, so span * rows may be at most 257. 2 * 128 = 256 pixels of 255
    // add up to 65280, which fits; one more row would make 258 pixels and 65790, which does not. A
    // new case has to stay within this.
    const Case cases[] = {{2, 128, 33}, {3, 85, 17}, {4, 64, 47}, {5, 3, 128}, {5, 2, 131}, {5, 51, 16},
                          {5, 1, 15},   {6, 42, 49}, {7, 36, 31}, {8, 32, 65}, {8, 2, 1}};
    for (const Case& c : cases) {
        for (bool full : {false, true}) {
            SCOPED_TRACE("span " + std::to_string(c.span) + " rows " + std::to_string(c.rows) + " n " +
                         std::to_string(c.n) + (full ? " all 255" : ""));
            // The five bytes between rows belong to no span, so a path that steps by the row's
            // width instead of the stride picks up the wrong pixels. On the plane of 255 that
            // would go unseen, which is why the random one is needed too.
            const int stride = c.span * c.n + 5;
            auto src = randomBytes(std::size_t(stride) * c.rows, uint32_t(c.span * 1000 + c.n));
            if (full) std::fill(src.begin(), src.end(), uint8_t(255));
            std::vector<uint16_t> acc(std::size_t(c.span) * c.n + 16);
            std::vector<uint8_t> dst(c.n + 1, 7);
            rows.boxSpans(src.data(), stride, c.rows, c.span, acc.data(), dst.data(), c.n);
            for (int i = 0; i < c.n; ++i) {
                uint32_t sum = 0;
                for (int r = 0; r < c.rows; ++r)
                    for (int k = 0; k < c.span; ++k) sum += src[std::size_t(r) * stride + c.span * i + k];
                // The reciprocal is cut to a whole number, and the rows must cut it alike. For 3
                // by 85 it is 65536 / 255 = 257, so a block of 255 gives (65025 * 257) >> 16 =
                // 254, while 2 by 128 divides evenly and gives 255.
                ASSERT_EQ(dst[i], (sum * (65536 / (c.span * c.rows))) >> 16) << "pixel " << i;
            }
            ASSERT_EQ(dst[c.n], 7) << "wrote past the row";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RowTest, kPaths, pathLabel);

// ---- planes against plain loops ----

// What the scalers compute, written out plainly: spans and positions by the
// definitions in scale.h, sums in integers, weights in doubles.
std::vector<uint8_t> scaleReference(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh, int channels,
                                    awpe::ScaleFilter filter) {
    std::vector<uint8_t> out(std::size_t(dw) * dh * channels);
    // Enlarging along either axis turns the box filter into the bilinear one. After this both box
    // steps are at least 1.0 in 16.16 fixed point, so no span is empty and the count below is
    // never 0.
    if (filter == awpe::kScaleBox && (dw > sw || dh > sh)) filter = awpe::kScaleBilinear;
    // Both special ratios round up, so 321 by 181 halves to 161 by 91 and doubles back. They hold
    // for single-channel planes and only when both axes fit; four-channel pictures take the
    // general formulas even at these sizes.
    const bool halving = channels == 1 && dw == (sw + 1) / 2 && dh == (sh + 1) / 2;
    const bool doubling = channels == 1 && (dw + 1) / 2 == sw && (dh + 1) / 2 == sh;
    auto at = [&](int x, int y, int ch) { return int(src[(std::size_t(y) * sw + x) * channels + ch]); };
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x)
            for (int ch = 0; ch < channels; ++ch) {
                int value;
                if (sw == dw && sh == dh) {
                    value = at(x, y, ch);
                } else if (filter == awpe::kScaleBox) {
                    // Spans come from a 16.16 step cut to a whole number. For 333 to 127 the step
                    // is 171838, so the first spans are columns 0 to 1 and 2 to 4. The last ends
                    // at (127 * 171838) >> 16 = 332, which leaves column 332 out, and an exact
                    // match depends on reproducing that.
                    const int64_t stepX = (int64_t(sw) << 16) / dw, stepY = (int64_t(sh) << 16) / dh;
                    const int xs = halving ? 2 * x : int((x * stepX) >> 16);
                    // On an odd side the last span is a single column: for 321 to 161, output 160
                    // covers column 320 alone.
                    const int xe = halving ? std::min(2 * x + 2, sw) : int(((x + 1) * stepX) >> 16);
                    const int ys = halving ? 2 * y : int((y * stepY) >> 16);
                    const int ye = halving ? std::min(2 * y + 2, sh) : int(((y + 1) * stepY) >> 16);
                    long sum = 0, count = 0;
                    for (int yy = ys; yy < ye; ++yy)
                        for (int xx = xs; xx < xe; ++xx) sum += at(xx, yy, ch), ++count;
                    // Halving rounds to nearest, so four pixels adding up to 10 give 3. Other
                    // boxes multiply by a truncated reciprocal, which grows coarser with size:
                    // 2500 by 3 pixels give 65536 / 7500 = 8, and a block of 255 would come out as
                    // 233. From 65536 pixels on the reciprocal would be 1 or 0, so a plain
                    // division takes over.
                    value = int(halving ? (sum + count / 2) / count
                                        : count < 65536 ? (sum * (65536 / count)) >> 16 : sum / count);
                } else {
                    // Three placements. Doubling puts outputs at quarters: -0.25 (held at 0),
                    // 0.25, 0.75. Other enlargements map end to end, so for 128 to 321 output 320
                    // lies exactly on source 127. Reductions, equal sides and one-pixel sources
                    // use pixel centres: for 640 to 256 output 0 lies at 0.75. The choice is made
                    // per axis except for doubling, so 3001 by 5 to 2999 by 9 uses centres across
                    // and end to end down.
                    auto position = [&](int i, int s, int d) {
                        const double p = doubling         ? i / 2.0 - 0.25
                                         : d > s && s > 1 ? double(i) * (s - 1) / (d - 1)
                                                          : (i + 0.5) * s / d - 0.5;
                        return std::min(std::max(p, 0.0), double(s - 1));
                    };
                    const double px = position(x, sw, dw), py = position(y, sh, dh);
                    const int x0 = int(px), y0 = int(py);
                    // At the last pixel there is no neighbour to the right or below, so the pixel
                    // stands in for it; its weight there is 0 anyway, as positions are held at s -
                    // 1.
                    const int x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
                    const double fx = px - x0, fy = py - y0;
                    const double v = (at(x0, y0, ch) * (1 - fx) + at(x1, y0, ch) * fx) * (1 - fy) +
                                     (at(x0, y1, ch) * (1 - fx) + at(x1, y1, ch) * fx) * fy;
                    value = int(std::lround(v));
                }
                out[(std::size_t(y) * dw + x) * channels + ch] = uint8_t(value);
            }
    return out;
}

struct ScaleCase {
    const char* label;
    int sw, sh, dw, dh;
    awpe::ScaleFilter filter;
    int channels;
    int maxDiff;  // box sums are exact; bilinear weights are 8-bit (doubling: exact quarters)
};

// The sizes are picked for the branch they reach. 640 by 360 to 128 by 128, for one, has spans of
// exactly five columns over two or three rows, and 1 by 9 to 2 by 17 still counts as doubling.
// Pixels to be copied or summed must match exactly; interpolated ones may differ by 1 or 2.
const ScaleCase kScaleCases[] = {
    {"HalveEven", 64, 36, 32, 18, awpe::kScaleBox, 1, 0},
    {"HalveOdd", 321, 181, 161, 91, awpe::kScaleBox, 1, 0},
    {"HalveOneRow", 77, 1, 39, 1, awpe::kScaleBox, 1, 0},
    {"BoxByFour", 160, 92, 40, 23, awpe::kScaleBox, 1, 0},
    {"BoxByFive", 645, 365, 129, 73, awpe::kScaleBox, 1, 0},
    {"BoxByFiveOverTwoOrThreeRows", 640, 360, 128, 128, awpe::kScaleBox, 1, 0},
    {"BoxBySevenOverManyRows", 7 * 37, 900, 37, 3, awpe::kScaleBox, 1, 0},
    {"BoxByFiveOverSixtyRows", 200, 120, 40, 2, awpe::kScaleBox, 1, 0},
    {"BoxUneven", 333, 201, 127, 64, awpe::kScaleBox, 1, 0},
    {"BoxWiderThanAStrip", 5000, 3, 2, 1, awpe::kScaleBox, 1, 0},
    {"BoxToOnePixel", 97, 45, 1, 1, awpe::kScaleBox, 1, 0},
    {"BoxEnlargesBilinear", 40, 30, 97, 61, awpe::kScaleBox, 1, 2},
    {"DoubleEven", 32, 18, 64, 36, awpe::kScaleBilinear, 1, 1},
    {"DoubleOdd", 161, 91, 321, 181, awpe::kScaleBilinear, 1, 1},
    {"DoubleOneColumn", 1, 9, 2, 17, awpe::kScaleBilinear, 1, 1},
    {"BilinearUp", 128, 72, 321, 181, awpe::kScaleBilinear, 1, 2},
    {"BilinearDown", 640, 360, 256, 144, awpe::kScaleBilinear, 1, 2},
    {"BilinearDownOdd", 333, 187, 131, 77, awpe::kScaleBilinear, 1, 2},
    {"BilinearWide", 3001, 5, 2999, 9, awpe::kScaleBilinear, 1, 2},
    {"Copy", 33, 17, 33, 17, awpe::kScaleBilinear, 1, 0},
    {"ArgbBox", 203, 101, 67, 33, awpe::kScaleBox, 4, 0},
    {"ArgbHalve", 203, 101, 102, 51, awpe::kScaleBox, 4, 0},
    {"ArgbBilinear", 67, 33, 203, 101, awpe::kScaleBilinear, 4, 2},
};

class ScaleTest : public PathTest {
protected:
    // The source is packed tightly and only the destination has padding. An ASSERT in here leaves
    // this function, not the test, so the remaining cases still run after one has failed.
    void check(const ScaleCase& c) {
        SCOPED_TRACE(c.label);
        const auto src = picture(c.sw, c.sh, c.channels, uint32_t(c.sw * 7 + c.sh));
        // Destination rows with slack, to catch writes past a row.
        const int dstStride = c.dw * c.channels + 3;
        std::vector<uint8_t> dst(std::size_t(dstStride) * c.dh, 7);
        const int r = c.channels == 1
                          ? awpe::scalePlane(pathRows(), src.data(), c.sw, c.sw, c.sh, dst.data(), dstStride, c.dw,
                                             c.dh, c.filter)
                          : awpe::scaleArgb(pathRows(), src.data(), c.sw * 4, c.sw, c.sh, dst.data(), dstStride, c.dw,
                                            c.dh, c.filter);
        ASSERT_EQ(r, 0);
        const auto ref = scaleReference(src, c.sw, c.sh, c.dw, c.dh, c.channels, c.filter);
        // Only the largest difference is judged, after all rows, so a bad case gives one message
        // with its worst error rather than one per pixel.
        int maxDiff = 0;
        for (int y = 0; y < c.dh; ++y) {
            for (int i = 0; i < c.dw * c.channels; ++i)
                maxDiff = std::max(maxDiff, std::abs(dst[std::size_t(y) * dstStride + i] -
                                                     ref[std::size_t(y) * c.dw * c.channels + i]));
            for (int i = c.dw * c.channels; i < dstStride; ++i)
                ASSERT_EQ(dst[std::size_t(y) * dstStride + i], 7) << "wrote past row " << y;
        }
        EXPECT_LE(maxDiff, c.maxDiff);
    }
};

TEST_P(ScaleTest, EveryCaseMatchesThePlainLoops) {
    for (const ScaleCase& c : kScaleCases) check(c);
}

INSTANTIATE_TEST_SUITE_P(Paths, ScaleTest, kPaths, pathLabel);

// Every path gives the same planes, byte for byte: the paths differ in
// speed only.
TEST(Scale, PathsAgreeExactly) {
    // Odd on both sides, so the half is 322 by 181 and both the halving and the doubling end on an
    // unpaired column and row.
    const int sw = 643, sh = 361;
    const auto src = picture(sw, sh, 1, 5);
    std::vector<std::vector<uint8_t>> results;
    for (KernelPath path : awcpu::kKernelPaths) {
        const awpe::PixelRows* rows = awpe::pixelRowsFor(path);
        // Paths this process does not run leave no entry, so the number in a failure message
        // counts the paths that ran, not the places in kKernelPaths. With a single path there is
        // nothing to compare.
        if (!rows) continue;
        std::vector<uint8_t> half(322 * 181), full(std::size_t(sw) * sh), blended(src);
        awpe::scalePlane(*rows, src.data(), sw, sw, sh, half.data(), 322, 322, 181, awpe::kScaleBox);
        awpe::scalePlane(*rows, half.data(), 322, 322, 181, full.data(), sw, sw, sh, awpe::kScaleBilinear);
        awpe::blendPlanes(*rows, blended.data(), sw, full.data(), sw, src.data(), sw, blended.data(), sw, sw, sh);
        // The enlarged plane is not stored itself: it is the second source of the blend, so a
        // difference in it shows through the blended bytes wherever the alpha lets it.
        half.insert(half.end(), blended.begin(), blended.end());
        results.push_back(half);
    }
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]) << "path " << i;
}

TEST(Scale, BlendPlanesHonoursStrides) {
    // Four bytes per row lie beyond the width. They must still be 7 afterwards, and the random
    // ones in the inputs must not find their way into the picture.
    const int w = 37, h = 5, stride = 41;
    const auto a = randomBytes(std::size_t(stride) * h, 1), b = randomBytes(std::size_t(stride) * h, 2),
               alpha = randomBytes(std::size_t(stride) * h, 3);
    std::vector<uint8_t> out(std::size_t(stride) * h, 7);
    ASSERT_EQ(awpe::blendPlanes(a.data(), stride, b.data(), stride, alpha.data(), stride, out.data(), stride, w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < stride; ++x) {
            const std::size_t i = std::size_t(y) * stride + x;
            ASSERT_EQ(out[i], x < w ? (a[i] * alpha[i] + b[i] * (255 - alpha[i]) + 255) >> 8 : 7) << y << "," << x;
        }
}

// A matte as the engine's: stretches of exactly 0 and 255 (of every length
// around the blend's steps) with soft values between.
std::vector<uint8_t> blockyMatte(int w, int h, uint32_t seed) {
    // Runs are 1 to 90 pixels long: a quarter are 0, a quarter 255 and half random. From three
    // rows up, rows h / 2 and h / 2 + 1 are then cleared whole; with h = 3 those are rows 1 and 2,
    // the last that exist.
    XorShift rng(seed);
    std::vector<uint8_t> m(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w;) {
            const int len = 1 + int(rng.below(90));
            const uint32_t kind = rng.below(4);
            for (int i = x; i < std::min(x + len, w); ++i)
                m[std::size_t(y) * w + i] = kind == 0 ? 0 : kind == 1 ? 255 : uint8_t(rng.next() >> 24);
            x += len;
        }
    // Whole rows of one value too, so that both rows of a pair agree.
    for (int x = 0; x < w && h > 2; ++x) m[std::size_t(h / 2) * w + x] = m[std::size_t(h / 2 + 1) * w + x] = 0;
    return m;
}

using DoubledBlendTest = PathTest;

// The blend from the matte at half size is the blend with its doubling.
TEST_P(DoubledBlendTest, MatchesDoublingThenBlending) {
    for (auto [w, h] : {std::pair{1, 1}, {2, 1}, {1, 2}, {3, 3}, {64, 4}, {67, 9}, {130, 7}, {641, 361}, {1280, 12},
                        {2200, 5}, {16500, 3}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // The matte is rounded up, so an odd last column or row still has a matte pixel of its
        // own. Picture and matte have different padding, 5 and 3 bytes, so that mixing up their
        // strides shows.
        const int mw = (w + 1) / 2, mh = (h + 1) / 2, stride = w + 5, mstride = mw + 3;
        const auto matte = blockyMatte(mstride, mh, uint32_t(w * 31 + h));
        const auto src0 = randomBytes(std::size_t(stride) * h, 1), src1 = randomBytes(std::size_t(stride) * h, 2);
        // expect and got both start as the first source with its padding, so the single comparison
        // of whole vectors also proves that the blend in place left the bytes between rows alone.
        std::vector<uint8_t> full(std::size_t(w) * h), expect(src0), got(src0);
        ASSERT_EQ(awpe::scalePlane(pathRows(), matte.data(), mstride, mw, mh, full.data(), w, w, h,
                                   awpe::kScaleBilinear),
                  0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = std::size_t(y) * stride + x;
                const int a = full[std::size_t(y) * w + x];
                expect[i] = uint8_t((src0[i] * a + src1[i] * (255 - a) + 255) >> 8);
            }
        ASSERT_EQ(awpe::blendPlanesDoubledMatte(pathRows(), got.data(), stride, src1.data(), stride, matte.data(),
                                                mstride, got.data(), stride, w, h),
                  0);
        ASSERT_EQ(got, expect);
        // Into another plane as well: nothing there is left from before.
        std::vector<uint8_t> apart(std::size_t(stride) * h, 7);
        // In place, a path may pass over pixels whose matte is 255, because the right value is
        // already there. With a separate output those pixels have to be copied, and any that were
        // skipped would still read 7.
        ASSERT_EQ(awpe::blendPlanesDoubledMatte(pathRows(), src0.data(), stride, src1.data(), stride, matte.data(),
                                                mstride, apart.data(), stride, w, h),
                  0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < stride; ++x) {
                const std::size_t i = std::size_t(y) * stride + x;
                ASSERT_EQ(apart[i], x < w ? expect[i] : 7) << y << "," << x;
            }
    }
    std::vector<uint8_t> a(64);
    // Eight pixels across need a matte row of (8 + 1) / 2 = 4 bytes, so a matte stride of 3 is the
    // one argument wrong here.
    EXPECT_EQ(awpe::blendPlanesDoubledMatte(pathRows(), a.data(), 8, a.data(), 8, a.data(), 3, a.data(), 8, 8, 8), -1);
}

INSTANTIATE_TEST_SUITE_P(Paths, DoubledBlendTest, kPaths, pathLabel);

TEST(Scale, I420ToRgbFollowsBt601LimitedRange) {
    // Odd, and wider than the conversion's strips of 256 pixels.
    const int w = 301, h = 7, cw = 151, ch = 4;
    // The bytes cover 0 to 255, not only the nominal 16 to 235, so the clamp is tested too: luma 0
    // with neutral chroma works out at -18.6 and must give 0.
    const auto y = randomBytes(std::size_t(w) * h, 4), u = randomBytes(std::size_t(cw) * ch, 5),
               v = randomBytes(std::size_t(cw) * ch, 6);
    std::vector<uint8_t> rgb(std::size_t(w) * h * 3);
    ASSERT_EQ(awpe::i420ToRgb24(y.data(), w, u.data(), cw, v.data(), cw, rgb.data(), w * 3, w, h), 0);
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x) {
            const double yy = 1.164 * (y[row * w + x] - 16.0);
            // One chroma sample serves a block of two by two pixels with no interpolation, so
            // pixels 0 and 1 of rows 0 and 1 share the first sample, and the odd last column and
            // row have one to themselves.
            const double d = u[(row / 2) * cw + x / 2] - 128.0, e = v[(row / 2) * cw + x / 2] - 128.0;
            // Red comes first and blue last. With both chroma values at 128, luma 16 gives 0 and
            // luma 235 gives 254.9 in all three channels. The tolerance of 1 leaves room for
            // integer arithmetic in the conversion.
            const double expect[3] = {yy + 1.596 * e, yy - 0.391 * d - 0.813 * e, yy + 2.018 * d};
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(rgb[(std::size_t(row) * w + x) * 3 + c], std::clamp(expect[c], 0.0, 255.0), 1.0)
                    << "pixel " << x << "," << row << " channel " << c;
        }
}

TEST(Scale, BadArgumentsAreRefused) {
    // 64 bytes are enough for every picture size used here, so in each call the -1 can come only
    // from the one bad argument: a null plane, a zero or negative side, or a stride too short for
    // its row.
    std::vector<uint8_t> a(64), b(64), c(64);
    EXPECT_EQ(awpe::scalePlane(nullptr, 8, 8, 8, a.data(), 4, 4, 4, awpe::kScaleBox), -1);
    EXPECT_EQ(awpe::scalePlane(a.data(), 8, 8, 8, nullptr, 4, 4, 4, awpe::kScaleBox), -1);
    EXPECT_EQ(awpe::scalePlane(a.data(), 8, 0, 8, b.data(), 4, 4, 4, awpe::kScaleBox), -1);
    EXPECT_EQ(awpe::scalePlane(a.data(), 8, 8, 8, b.data(), 4, 4, -1, awpe::kScaleBilinear), -1);
    EXPECT_EQ(awpe::scalePlane(a.data(), 7, 8, 8, b.data(), 4, 4, 4, awpe::kScaleBox), -1);  // stride < width
    EXPECT_EQ(awpe::scaleArgb(a.data(), 8, 4, 4, b.data(), 8, 2, 2, awpe::kScaleBox), -1);   // stride < 4 * width
    EXPECT_EQ(awpe::blendPlanes(a.data(), 8, b.data(), 8, nullptr, 8, c.data(), 8, 8, 8), -1);
    EXPECT_EQ(awpe::i420ToRgb24(a.data(), 4, b.data(), 2, c.data(), 2, nullptr, 12, 4, 4), -1);
}

} // namespace
