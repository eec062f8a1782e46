// The picture library as every platform builds it (libpng and libjpeg-turbo,
// or the Windows Imaging Component under Wine): round trips, refusals of
// broken and forged files, reduced decoding, and the fetched photographs
// against the values libpng and libjpeg-turbo give for them.
#include "image_io.h"
#include "test_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// A file that cannot be opened gives an empty vector here, not a test failure.
std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string writeBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = awtest::tempPath(name);
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
}

// The same seed gives the same pixels on every run. With noise, a swapped channel or a shifted row
// shows up as a difference, which a flat picture would hide.
awimg::Image noiseImage(int w, int h, int channels, uint32_t seed) {
    awtest::XorShift rng(seed);
    awimg::Image img;
    img.width = w;
    img.height = h;
    img.channels = channels;
    img.pixels.resize(std::size_t(w) * h * channels);
    for (auto& p : img.pixels) p = uint8_t(rng.next());
    return img;
}

std::string encodeToTemp(const awimg::Image& img, const std::string& name) {
    const std::string path = awtest::tempPath(name);
    std::string error;
    // EXPECT and not ASSERT, since the ASSERT macros of GoogleTest need a function that returns
    // void. A failed write is reported here, and the caller goes on with the path.
    EXPECT_TRUE(awimg::encodePng(path, img.pixels.data(), img.width, img.height, img.channels,
                                 std::size_t(img.width) * img.channels, &error))
        << error;
    return path;
}

struct RoundTrip {
    int width, height, channelsWritten, channelsRead;
};

class PngRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(PngRoundTrip, PixelsSurviveEncodeAndDecode) {
    const RoundTrip c = GetParam();
    const awimg::Image src = noiseImage(c.width, c.height, c.channelsWritten, 7u + c.width);
    const std::string path = encodeToTemp(src, "roundtrip.png");
    awimg::Image got;
    std::string error;
    ASSERT_TRUE(awimg::decodeFile(path, &got, &error, c.channelsRead)) << error;
    ASSERT_EQ(got.width, c.width);
    ASSERT_EQ(got.height, c.height);
    ASSERT_EQ(got.channels, c.channelsRead);
    for (int i = 0; i < c.width * c.height; ++i) {
        // Source and result have their own pixel strides. Written with 3 channels and read with 4,
        // the green of pixel 2 is src byte 7 and got byte 9.
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(got.pixels[i * c.channelsRead + k], src.pixels[i * c.channelsWritten + k]) << "pixel " << i;
        if (c.channelsRead == 4) {
            // A file without alpha must read as opaque. In the opposite case, 4 written and 3
            // read, alpha is dropped and the colours must stay as written, not blended.
            const uint8_t alpha = c.channelsWritten == 4 ? src.pixels[i * 4 + 3] : 255;
            ASSERT_EQ(got.pixels[i * 4 + 3], alpha) << "pixel " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PngRoundTrip,
                         ::testing::Values(RoundTrip{1, 1, 3, 4}, RoundTrip{17, 5, 4, 4}, RoundTrip{33, 31, 3, 3},
                                           RoundTrip{64, 3, 4, 3}));

// Each way a picture file can be unusable, with a word the message must carry.
struct BadFile {
    const char* label;
    // A plain function pointer, which lambdas without captures convert to. The bytes are made when
    // the test runs, so filling the table reads and writes no files.
    std::vector<uint8_t> (*make)();
    const char* expectInMessage;
    std::size_t maxPixels = 0;
};

void put32(std::vector<uint8_t>* out, uint32_t v) {
    // Highest byte first, the order PNG uses for its numbers and zlib for its closing checksum.
    for (int s = 24; s >= 0; s -= 8) out->push_back(uint8_t(v >> s));
}

// A PNG with the given header and dataBytes of zeros as its data (checksums
// left zero: these files must be refused from their header alone).
std::vector<uint8_t> forgedPng(uint32_t w, uint32_t h, uint8_t colourType, uint8_t interlace, uint32_t dataBytes) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Each chunk is length, type, body and checksum, and the length counts the body alone: 13 is
    // two 4-byte sides and five single bytes.
    put32(&b, 13);
    b.insert(b.end(), {'I', 'H', 'D', 'R'});
    put32(&b, w);
    put32(&b, h);
    // The first five bytes end the header body, the last four are its zero checksum.
    b.insert(b.end(), {8, colourType, 0, 0, interlace, 0, 0, 0, 0});
    put32(&b, dataBytes);
    b.insert(b.end(), {'I', 'D', 'A', 'T'});
    // resize fills with zeros, which supplies the data and the four checksum bytes after it in one
    // go.
    b.resize(b.size() + dataBytes + 4);
    put32(&b, 0);
    b.insert(b.end(), {'I', 'E', 'N', 'D', 0, 0, 0, 0});
    return b;
}

// A JPEG: frame header of the given kind, one scan over every component
// with dataBytes of zeros, extraScans more of one byte each, the end marker.
std::vector<uint8_t> forgedJpeg(uint8_t frameMarker, uint8_t precision, int w, int h,
                                const std::vector<uint8_t>& sampling, uint32_t dataBytes, int extraScans = 0) {
    const uint8_t n = uint8_t(sampling.size());
    // The segment length counts its own two bytes but not the marker: 8 + 3n is 11 for one
    // component and 17 for three. Just its low byte is computed, so the component list has to stay
    // short. Height comes before width, both highest byte first.
    std::vector<uint8_t> b = {0xff, 0xd8, 0xff, frameMarker, 0, uint8_t(8 + 3 * n), precision,
                              uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), n};
    for (uint8_t i = 0; i < n; ++i) b.insert(b.end(), {uint8_t(i + 1), sampling[i], 0});
    for (int scan = 0; scan <= extraScans; ++scan) {
        // Again a length without the marker: 6 + 2n is 8 for one component.
        b.insert(b.end(), {0xff, 0xda, 0, uint8_t(6 + 2 * n), n});
        for (uint8_t i = 0; i < n; ++i) b.insert(b.end(), {uint8_t(i + 1), 0});
        b.insert(b.end(), {0, 63, 0});
        // The first scan alone carries dataBytes, so many extra scans add little to the file: 500
        // of them in one component cost 11 bytes each.
        b.resize(b.size() + (scan == 0 ? dataBytes : 1));
    }
    b.insert(b.end(), {0xff, 0xd9});
    return b;
}

std::vector<uint8_t> hubbleBytes() { return readBytes(awtest::assetPath("images/hubble_deep_field.jpg")); }

std::vector<uint8_t> validPng() {
    const awimg::Image img = noiseImage(40, 30, 3, 99);
    return readBytes(encodeToTemp(img, "valid.png"));
}

const BadFile kBadFiles[] = {
    {"Empty", [] { return std::vector<uint8_t>(); }, "empty"},
    {"Gif", [] { return std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}; }, "unsupported"},
    {"Noise",
     [] {
         awtest::XorShift rng(5);
         std::vector<uint8_t> b(300);
         for (auto& x : b) x = uint8_t(rng.next());
         return b;
     },
     "unsupported"},
    {"PngSignatureOnly", [] { auto b = validPng(); b.resize(8); return b; }, "PNG"},
    {"PngTruncatedInData", [] { auto b = validPng(); b.resize(b.size() / 2); return b; }, "PNG"},
    {"PngCorruptData",
     [] {
         auto b = validPng();
         // The signature and the header chunk fill the first 33 bytes, so the header stays whole
         // and the damage lies behind it. XOR with a value other than zero changes each byte it
         // touches.
         for (std::size_t i = 60; i < 90 && i < b.size(); ++i) b[i] ^= 0x5a;
         return b;
     },
     "PNG"},
    {"PngTooWide",
     [] { return readBytes(encodeToTemp(noiseImage(16385, 1, 3, 1), "wide.png")); }, "limit"},
    {"JpegTruncated",
     [] { auto b = readBytes(awtest::assetPath("images/hubble_deep_field.jpg")); b.resize(b.size() / 3); return b; },
     "JPEG"},
    {"JpegHeaderOnly",
     [] { auto b = readBytes(awtest::assetPath("images/hubble_deep_field.jpg")); b.resize(200); return b; },
     "JPEG"},
    {"JpegWithoutEndMarker", [] { auto b = hubbleBytes(); b.resize(b.size() - 2); return b; }, "no end marker"},
    // Headers that promise more than the file holds: refused before any
    // pixel memory is taken.
    {"PngBomb", [] { return forgedPng(16384, 16384, 6, 0, 17); }, "too small for the 16384 x 16384"},
    {"JpegBomb",
     [] {
         // The photograph's baseline frame header, made to claim 16384 x 16384.
         auto b = hubbleBytes();
         // Starts behind the two-byte start marker; the bound keeps the bytes up to i + 8 inside
         // the buffer.
         for (std::size_t i = 2; i + 9 < b.size(); ++i)
             if (b[i] == 0xff && b[i + 1] == 0xc0) {
                 // After the marker come two length bytes and one for precision, then height at i
                 // + 5 and width at i + 7. 0x40 0x00 is 16384.
                 b[i + 5] = b[i + 7] = 0x40, b[i + 6] = b[i + 8] = 0;
                 break;
             }
         return b;
     },
     "too small for the 16384 x 16384"},
    {"JpegProgressiveTooBig", [] { return forgedJpeg(0xc2, 8, 16384, 16384, {0x22, 0x11, 0x11}, 200000); },
     "progressive JPEG of 16384 x 16384 needs 768 MiB"},
    {"PngInterlacedTooBig", [] { return forgedPng(8192, 8192, 2, 1, 200000); }, "interlaced", 1 << 20},
    {"JpegArithmeticTooBig", [] { return forgedJpeg(0xc9, 8, 8192, 4096, {0x11}, 64); }, "arithmetic-coded"},
    {"JpegTooManyScans", [] { return forgedJpeg(0xc2, 8, 8, 8, {0x11}, 1, 500); }, "more than 500 scans"},
    {"JpegCmyk", [] { return forgedJpeg(0xc0, 8, 8, 8, {0x11, 0x11, 0x11, 0x11}, 8); }, "CMYK"},
    {"Jpeg12Bit", [] { return forgedJpeg(0xc1, 12, 8, 8, {0x11}, 8); }, "12-bit"},
    {"JpegLossless", [] { return forgedJpeg(0xc3, 8, 8, 8, {0x11}, 8); }, "lossless"},
};

// GoogleTest finds PrintTo by argument type, so it must stay in the namespace of BadFile. Failures
// then show the label and not the raw bytes of the struct.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.label; }
void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " " << c.channelsWritten << "->" << c.channelsRead;
}

class RefusedFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(RefusedFile, GivesMessageAndLeavesImageAlone) {
    const BadFile& c = GetParam();
    const std::string path = writeBytes(std::string("bad_") + c.label, c.make());
    // The output image starts with pixels of its own, so a decoder that clears or partly fills it
    // before refusing is noticed.
    awimg::Image img = noiseImage(2, 2, 4, 3);
    const awimg::Image before = img;
    std::string error;
    EXPECT_FALSE(awimg::decodeFile(path, &img, &error, 4, awimg::kDefaultMaxSide, c.maxPixels));
    EXPECT_NE(error.find(c.expectInMessage), std::string::npos) << error;
    // The message must also name the file, here the temporary path built from the label.
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(img.pixels, before.pixels);
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedFile, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ImageIo, MissingFileIsNamed) {
    awimg::Image img;
    std::string error;
    EXPECT_FALSE(awimg::decodeFile(awtest::tempPath("does_not_exist.png"), &img, &error));
    EXPECT_NE(error.find("no such file"), std::string::npos) << error;
}

uint32_t crc32Of(const uint8_t* p, std::size_t n) {
    uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // One bit per round: 0u - (c & 1) is all ones when the low bit is set and zero otherwise,
        // so the polynomial is applied without a branch. Over the four letters IEND this gives
        // 0xae426082, the checksum that ends ordinary PNG files.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

// An interlaced 8-bit PNG of img, written here (the encoders write only
// progressive rows) with stored deflate blocks, so no zlib is needed on
// any platform.
std::string interlacedPng(const awimg::Image& img, const std::string& name) {
    std::vector<uint8_t> raw;
    // Each pass is first column, first row, column step, row step. In a 13 x 11 picture the second
    // pass takes columns 4 and 12 of rows 0 and 8.
    const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& pass : passes) {
        // A pass without columns must leave no filter bytes either: at width 4 the second pass,
        // which starts at column 4, is absent. A pass without rows needs no test, since its loop
        // does not run.
        if (pass[0] >= img.width) continue;
        for (int y = pass[1]; y < img.height; y += pass[3]) {
            raw.push_back(0);  // no filter
            for (int x = pass[0]; x < img.width; x += pass[2])
                for (int k = 0; k < img.channels; ++k)
                    raw.push_back(img.pixels[(std::size_t(y) * img.width + x) * img.channels + k]);
        }
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    // A stored block has a 16-bit length, so longer data is split every 65535 bytes.
    for (std::size_t at = 0; at < raw.size(); at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        // The flag is 1 on the last block alone. Then come the length and its complement, lowest
        // byte first: 600 is 58 02 a7 fd.
        z.insert(z.end(), {uint8_t(at + n == raw.size()), uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    }
    uint32_t a = 1, b = 0;
    // The Adler-32 checksum that closes a zlib stream, taken over the unpacked rows with their
    // filter bytes and not over the block headers.
    for (uint8_t v : raw) a = (a + v) % 65521, b = (b + a) % 65521;
    put32(&z, b << 16 | a);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto chunk = [&](const char* type, const std::vector<uint8_t>& body) {
        put32(&out, uint32_t(body.size()));
        // Taken after the length is written, because the checksum covers type and body but not the
        // length.
        const std::size_t start = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), body.begin(), body.end());
        put32(&out, crc32Of(out.data() + start, out.size() - start));
    };
    std::vector<uint8_t> ihdr;
    put32(&ihdr, uint32_t(img.width));
    put32(&ihdr, uint32_t(img.height));
    // Depth 8, colour type 6 with alpha or 2 without, two zero method bytes, and 1 for interlaced.
    ihdr.insert(ihdr.end(), {8, uint8_t(img.channels == 4 ? 6 : 2), 0, 0, 1});
    chunk("IHDR", ihdr);
    chunk("IDAT", z);
    chunk("IEND", {});
    return writeBytes(name, out);
}

TEST(ImageIo, InterlacedPngDecodesToItsPixels) {
    // Neither side is a multiple of 8, so the passes end in partial steps, yet all seven have
    // pixels.
    const awimg::Image src = noiseImage(13, 11, 4, 21);
    awimg::Image got;
    std::string error;
    ASSERT_TRUE(awimg::decodeFile(interlacedPng(src, "interlaced.png"), &got, &error)) << error;
    EXPECT_EQ(got.width, 13);
    EXPECT_EQ(got.pixels, src.pixels);
}

TEST(ImageIo, WriteFailureIsNamed) {
    const awimg::Image img = noiseImage(4, 3, 3, 5);
    const std::string path = awtest::tempPath("no_such_folder") + "/out.png";
    std::string error;
    EXPECT_FALSE(awimg::encodePng(path, img.pixels.data(), 4, 3, 3, 12, &error));
    EXPECT_NE(error.find("cannot write PNG '" + path + "'"), std::string::npos) << error;
    // A row of 4 pixels with 3 channels needs 12 bytes; a stride of 11 is one short and must be
    // refused as an argument error, before any question of writing.
    EXPECT_FALSE(awimg::encodePng(awtest::tempPath("short.png"), img.pixels.data(), 4, 3, 3, 11, &error));
    EXPECT_NE(error.find("bad arguments"), std::string::npos) << error;
}

TEST(ImageIo, MaxSideIsHonoured) {
    const std::string path = encodeToTemp(noiseImage(21, 9, 3, 2), "limit.png");
    awimg::Image img;
    std::string error;
    // The limit is inclusive: a width of 21 fails at 20 and passes at 21.
    EXPECT_FALSE(awimg::decodeFile(path, &img, &error, 4, 20));
    EXPECT_TRUE(awimg::decodeFile(path, &img, &error, 4, 21)) << error;
}

// FNV-1a over the pixels: a PNG decodes to the same bytes everywhere.
uint64_t hashOf(const awimg::Image& img) {
    // The expected number in DecodesTheFetchedPhotographs depends on both constants and on the
    // channel count decoded, so a change to any of them needs a new number there. The sides do not
    // enter the hash and are checked apart.
    uint64_t h = 1469598103934665603ull;
    for (uint8_t p : img.pixels) h = (h ^ p) * 1099511628211ull;
    return h;
}

// Mean of each channel, and of each in the four quadrants (12 values after
// the 3 whole means): what a JPEG must reproduce within IDCT rounding.
std::vector<double> channelMeans(const awimg::Image& img) {
    // The quadrants catch what whole means cannot, such as a mirrored picture or swapped halves.
    // The picture must be at least two pixels each way, or a quadrant stays empty and its mean is
    // 0 / 0.
    std::vector<double> sums(15, 0.0), counts(15, 0.0);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int k = 0; k < 3; ++k) {
                const double v = img.pixels[(std::size_t(y) * img.width + x) * img.channels + k];
                // 0 and 1 are the upper left and right, 2 and 3 the lower ones. At width 1000,
                // column 499 gives 998 / 1000 = 0 and column 500 gives 1. Channel 1 of quadrant 2
                // is then kept at 3 + 6 + 1 = 10.
                const int quadrant = (y * 2 / img.height) * 2 + x * 2 / img.width;
                sums[k] += v, counts[k] += 1;
                sums[3 + quadrant * 3 + k] += v, counts[3 + quadrant * 3 + k] += 1;
            }
    for (int i = 0; i < 15; ++i) sums[i] /= counts[i];
    return sums;
}

// The photographs decode to what libpng and libjpeg-turbo give (values
// taken from them): the PNG exactly, the JPEG within IDCT rounding.
TEST(ImageIo, DecodesTheFetchedPhotographs) {
    awimg::Image png, jpeg;
    std::string error;
    ASSERT_TRUE(awimg::decodeFile(awtest::assetPath("images/astronaut.png"), &png, &error)) << error;
    EXPECT_EQ(png.width, 512);
    EXPECT_EQ(png.height, 512);
    EXPECT_EQ(hashOf(png), 18110128889030290299ull);
    ASSERT_TRUE(awimg::decodeFile(awtest::assetPath("images/hubble_deep_field.jpg"), &jpeg, &error, 3)) << error;
    EXPECT_EQ(jpeg.width, 1000);
    EXPECT_EQ(jpeg.height, 872);
    EXPECT_EQ(jpeg.channels, 3);
    const std::vector<double> means = channelMeans(jpeg);
    const double expected[15] = {18.582, 19.792, 19.090, 20.585, 21.606, 20.870, 16.439, 18.089,
                                 17.218, 17.031, 18.390, 17.701, 20.273, 21.083, 20.569};
    for (int i = 0; i < 15; ++i) EXPECT_NEAR(means[i], expected[i], 0.25) << "mean " << i;
    // A photograph, not a flat fill: the channels vary.
    double sum = 0, sumSq = 0;
    for (uint8_t p : jpeg.pixels) sum += p, sumSq += double(p) * p;
    const double n = double(jpeg.pixels.size()), mean = sum / n;
    // The mean of the squares less the square of the mean is the variance; above 100 means a
    // standard deviation above 10 levels.
    EXPECT_GT(sumSq / n - mean * mean, 100.0);
}

// The mean of each factor x factor box of a full decode, edges included.
awimg::Image boxMeans(const awimg::Image& full, int factor) {
    awimg::Image out;
    // Rounds up, so a remainder gets a box of its own: 37 x 23 by 4 gives 10 x 6, where the last
    // column of boxes is 1 pixel wide and the last row 3 high.
    out.width = (full.width + factor - 1) / factor;
    out.height = (full.height + factor - 1) / factor;
    out.channels = full.channels;
    for (int oy = 0; oy < out.height; ++oy)
        for (int ox = 0; ox < out.width; ++ox)
            for (int k = 0; k < full.channels; ++k) {
                int sum = 0, count = 0;
                for (int y = oy * factor; y < std::min(full.height, (oy + 1) * factor); ++y)
                    for (int x = ox * factor; x < std::min(full.width, (ox + 1) * factor); ++x, ++count)
                        sum += full.pixels[(std::size_t(y) * full.width + x) * full.channels + k];
                // Divides by the pixels really in the box, smaller at the edges, and rounds to
                // nearest with halves up: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3.
                out.pixels.push_back(uint8_t((sum + count / 2) / count));
            }
    return out;
}

struct Reduction {
    const char* label;
    std::string (*file)();
    int channels;
    std::size_t maxPixels;
    // The smallest whole factor whose result fits maxPixels. 40 x 30 halved is 20 x 15 = 300, just
    // allowed. 37 x 23 by 3 is 13 x 8 = 104, so a bound of 104 gives 3 and a bound of 100 gives 4.
    // For the 1000 x 872 photograph, 5 gives 200 x 175 = 35000, over 30000, so the factor is 6.
    int factor;            // the reduction expected
    double meanTolerance;  // mean |difference| to the box means of the full decode
};

void PrintTo(const Reduction& c, std::ostream* os) { *os << c.label; }

std::string hubble() { return awtest::assetPath("images/hubble_deep_field.jpg"); }

const Reduction kReductions[] = {
    // PNG: rows go through the box as they are decoded, exactly.
    {"PngRgbHalf", [] { return encodeToTemp(noiseImage(40, 30, 3, 11), "reduce.png"); }, 3, 300, 2, 0.0},
    {"PngRgbaEdges", [] { return encodeToTemp(noiseImage(37, 23, 4, 12), "reduce.png"); }, 4, 100, 4, 0.0},
    {"PngRgbaToRgb", [] { return encodeToTemp(noiseImage(37, 23, 4, 13), "reduce.png"); }, 3, 104, 3, 0.0},
    {"PngInterlaced", [] { return interlacedPng(noiseImage(37, 23, 4, 14), "interlaced.png"); }, 4, 100, 4, 0.0},
    // JPEG: the codec's scaled decoding where the factor allows (a quarter),
    // the box for the rest (3, and 2 x 3 for 6). On Windows all by the box.
    {"JpegQuarter", hubble, 3, 250 * 218, 4, 1.0},
    {"JpegThird", hubble, 4, 100000, 3, 0.0},
    {"JpegSixth", hubble, 3, 30000, 6, 1.0},
};

class ReducedDecode : public ::testing::TestWithParam<Reduction> {};

TEST_P(ReducedDecode, MatchesTheBoxMeansOfTheFullPicture) {
    const Reduction& c = GetParam();
    const std::string path = c.file();
    awimg::Image full, reduced;
    std::string error;
    // Decoded with the same channel count as the reduced one, so both sides of the comparison
    // treat alpha alike.
    ASSERT_TRUE(awimg::decodeFile(path, &full, &error, c.channels)) << error;
    ASSERT_TRUE(awimg::decodeFile(path, &reduced, &error, c.channels, awimg::kDefaultMaxSide, c.maxPixels)) << error;
    const awimg::Image expected = boxMeans(full, c.factor);
    // A wrong factor shows as wrong sides and stops the test here. The size check further down
    // keeps the loop from reading past the reduced pixels.
    ASSERT_EQ(reduced.width, expected.width);
    ASSERT_EQ(reduced.height, expected.height);
    ASSERT_EQ(reduced.channels, c.channels);
    ASSERT_LE(std::size_t(reduced.width) * reduced.height, c.maxPixels);
    ASSERT_EQ(reduced.pixels.size(), expected.pixels.size());
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < expected.pixels.size(); ++i) {
        // Widened to int first, so the difference can be negative before abs takes its size.
        const int d = std::abs(int(reduced.pixels[i]) - int(expected.pixels[i]));
        total += d, worst = std::max(worst, d);
    }
    const double mean = total / double(expected.pixels.size());
    EXPECT_LE(mean, c.meanTolerance) << "worst " << worst;
    if (c.meanTolerance == 0) {
        EXPECT_EQ(worst, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, ReducedDecode, ::testing::ValuesIn(kReductions),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ImageIo, I420RoundTripStaysClose) {
    // A smooth picture survives 4:2:0 subsampling within a few levels.
    awimg::Image img;
    // Both sides are odd, so the last chroma column and row stand for a single pixel column and
    // row.
    img.width = 31;
    img.height = 17;
    img.channels = 4;
    // The slopes stay inside a byte: red runs from 40 to 190 over 31 columns, green from 200 down
    // to 104 over 17 rows.
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            img.pixels.insert(img.pixels.end(), {uint8_t(40 + 5 * x), uint8_t(200 - 6 * y), uint8_t(90), 255});
    std::vector<uint8_t> i420;
    ASSERT_TRUE(awimg::imageToI420(img, &i420));
    ASSERT_EQ(i420.size(), awimg::i420Size(31, 17));
    awimg::Image back;
    awimg::i420ToImage(i420.data(), 31, 17, &back);
    int maxDiff = 0;
    // Indexes back by the size of img, so it relies on i420ToImage giving four channels as well;
    // alpha is compared along with the colours.
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
        maxDiff = std::max(maxDiff, std::abs(int(img.pixels[i]) - int(back.pixels[i])));
    EXPECT_LE(maxDiff, 12);
}

} // namespace
