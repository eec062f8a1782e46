#include "image_io.h"
#include "test_assets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string writeBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = awtest::tempPath(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
}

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
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(got.pixels[i * c.channelsRead + k], src.pixels[i * c.channelsWritten + k]) << "pixel " << i;
        if (c.channelsRead == 4) {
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
    std::vector<uint8_t> (*make)();
    const char* expectInMessage;
};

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
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.label; }
void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " " << c.channelsWritten << "->" << c.channelsRead;
}

class RefusedFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(RefusedFile, GivesMessageAndLeavesImageAlone) {
    const BadFile& c = GetParam();
    const std::string path = writeBytes(std::string("bad_") + c.label, c.make());
    awimg::Image img = noiseImage(2, 2, 4, 3);
    const awimg::Image before = img;
    std::string error;
    EXPECT_FALSE(awimg::decodeFile(path, &img, &error));
    EXPECT_NE(error.find(c.expectInMessage), std::string::npos) << error;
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

TEST(ImageIo, MaxSideIsHonoured) {
    const std::string path = encodeToTemp(noiseImage(21, 9, 3, 2), "limit.png");
    awimg::Image img;
    std::string error;
    EXPECT_FALSE(awimg::decodeFile(path, &img, &error, 4, 20));
    EXPECT_TRUE(awimg::decodeFile(path, &img, &error, 4, 21)) << error;
}

TEST(ImageIo, DecodesTheFetchedPhotographs) {
    awimg::Image png, jpeg;
    std::string error;
    ASSERT_TRUE(awimg::decodeFile(awtest::assetPath("images/astronaut.png"), &png, &error)) << error;
    EXPECT_EQ(png.width, 512);
    EXPECT_EQ(png.height, 512);
    ASSERT_TRUE(awimg::decodeFile(awtest::assetPath("images/hubble_deep_field.jpg"), &jpeg, &error, 3)) << error;
    EXPECT_GT(jpeg.width, 100);
    EXPECT_EQ(jpeg.channels, 3);
    // A photograph, not a flat fill: the channels vary.
    long sum = 0, sumSq = 0;
    for (uint8_t p : jpeg.pixels) sum += p, sumSq += long(p) * p;
    const double n = double(jpeg.pixels.size()), mean = sum / n;
    EXPECT_GT(sumSq / n - mean * mean, 100.0);
}

TEST(ImageIo, I420RoundTripStaysClose) {
    // A smooth picture survives 4:2:0 subsampling within a few levels.
    awimg::Image img;
    img.width = 31;
    img.height = 17;
    img.channels = 4;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            img.pixels.insert(img.pixels.end(), {uint8_t(40 + 5 * x), uint8_t(200 - 6 * y), uint8_t(90), 255});
    std::vector<uint8_t> i420;
    ASSERT_TRUE(awimg::imageToI420(img, &i420));
    ASSERT_EQ(i420.size(), awimg::i420Size(31, 17));
    awimg::Image back;
    awimg::i420ToImage(i420.data(), 31, 17, &back);
    int maxDiff = 0;
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
        maxDiff = std::max(maxDiff, std::abs(int(img.pixels[i]) - int(back.pixels[i])));
    EXPECT_LE(maxDiff, 12);
}

} // namespace
