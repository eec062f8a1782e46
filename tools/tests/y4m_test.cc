/*
 * Checks the Y4M reader and writer from the smallest piece up: one header line, the size of a
 * frame, a round trip through a temporary file, and then whole streams held in memory. The header
 * and stream tests are tables whose rows give an input with either the expected result or a part
 * of the error message. Streams in memory run through scanMemory, which reads to the end and gives
 * a frame count or -1. Lengths are passed explicitly all the way, so inputs may hold zero bytes.
 */
#include "y4m.h"
#include "test_assets.h"
#include "y4m_sources.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using avhost::y4m::ReadStatus;
using avhost::y4m::StreamInfo;

// The line is given without its newline. Width and height are compared just for accepted rows, so
// refused ones carry 0.
struct HeaderCase {
    const char* name;
    std::string line;
    bool accepted;
    int width, height;
    const char* errorPart; // accepted: empty; refused: part of the message
};

class StreamHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(StreamHeader, AcceptsI420AndRefusesTheRest) {
    const HeaderCase c = GetParam();
    StreamInfo info;
    std::string error;
    const bool ok = avhost::y4m::parseStreamHeader(c.line.data(), c.line.size(), &info, &error);
    // Stops here on a mismatch, because the checks below read either the parsed sizes or the
    // message, depending on the outcome.
    ASSERT_EQ(ok, c.accepted) << error;
    if (ok) {
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
    } else {
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

// C and F may be left out and tags may come in another order. The side limit is tested on both
// edges, 8192 and 8193, and with a number too big for 64 bits, which must end in the range message
// and not wrap round to a valid size. InterlaceNul needs the explicit length 24, since a plain
// literal would stop at its zero byte; that byte has index 17 and is reported as byte 18, counting
// from 1.
INSTANTIATE_TEST_SUITE_P(
    Y4m, StreamHeader,
    ::testing::Values(
        HeaderCase{"Minimal", "YUV4MPEG2 W2 H2", true, 2, 2, ""},
        HeaderCase{"AllTags", "YUV4MPEG2 W640 H360 F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG", true, 640, 360, ""},
        HeaderCase{"C420", "YUV4MPEG2 W3 H5 C420", true, 3, 5, ""},
        HeaderCase{"C420paldv", "YUV4MPEG2 W3 H5 C420paldv", true, 3, 5, ""},
        HeaderCase{"C420mpeg2", "YUV4MPEG2 C420mpeg2 H5 W3", true, 3, 5, ""},
        HeaderCase{"UnknownAspect", "YUV4MPEG2 W8 H8 A0:0", true, 8, 8, ""},
        HeaderCase{"LargestSide", "YUV4MPEG2 W8192 H8192", true, 8192, 8192, ""},
        HeaderCase{"C422", "YUV4MPEG2 W8 H8 C422", false, 0, 0, "not 8-bit 4:2:0"},
        HeaderCase{"C444", "YUV4MPEG2 W8 H8 C444", false, 0, 0, "not 8-bit 4:2:0"},
        HeaderCase{"C420p10", "YUV4MPEG2 W8 H8 C420p10", false, 0, 0, "not 8-bit 4:2:0"},
        HeaderCase{"Cmono", "YUV4MPEG2 W8 H8 Cmono", false, 0, 0, "not 8-bit 4:2:0"},
        HeaderCase{"NoHeight", "YUV4MPEG2 W8", false, 0, 0, "W and H"},
        HeaderCase{"ZeroWidth", "YUV4MPEG2 W0 H8", false, 0, 0, "from 1 to 8192"},
        HeaderCase{"TooWide", "YUV4MPEG2 W8193 H8", false, 0, 0, "from 1 to 8192"},
        HeaderCase{"HugeNumber", "YUV4MPEG2 W99999999999999999999 H8", false, 0, 0, "from 1 to 8192"},
        HeaderCase{"NegativeHeight", "YUV4MPEG2 W8 H-8", false, 0, 0, "from 1 to 8192"},
        HeaderCase{"BadRate", "YUV4MPEG2 W8 H8 F30", false, 0, 0, "malformed tag F30"},
        HeaderCase{"ZeroRate", "YUV4MPEG2 W8 H8 F0:1", false, 0, 0, "malformed tag"},
        HeaderCase{"BadInterlace", "YUV4MPEG2 W8 H8 Ix", false, 0, 0, "malformed tag"},
        HeaderCase{"InterlaceNul", std::string("YUV4MPEG2 W8 H8 I\0 F30:1", 24), false, 0, 0,
                   "holds the control byte \\x00 at byte 18"},
        HeaderCase{"CrLf", "YUV4MPEG2 W8 H8 C420jpeg\r", false, 0, 0, "ends in CR LF (a Windows line end)"},
        HeaderCase{"UnknownTag", "YUV4MPEG2 W8 H8 Q7", false, 0, 0, "malformed tag Q7"},
        HeaderCase{"WrongMagic", "YUV4MPEG W8 H8", false, 0, 0, "no YUV4MPEG2 signature"},
        HeaderCase{"MagicRunOn", "YUV4MPEG2W8 H8", false, 0, 0, "no YUV4MPEG2 signature"}),
    [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.name); });

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The same seed gives the same bytes on each run, so a failure can be repeated; different seeds
// let a test notice swapped or repeated frames.
std::vector<uint8_t> noiseFrame(int w, int h, uint32_t seed) {
    awtest::XorShift rng(seed);
    std::vector<uint8_t> f(avhost::y4m::frameSize(w, h));
    for (auto& b : f) b = uint8_t(rng.next());
    return f;
}

TEST(Y4mFrameSize, OddSidesRoundChromaUp) {
    EXPECT_EQ(avhost::y4m::frameSize(2, 2), 4u + 2u);
    // Each chroma plane is 2 x 3 for a 3 x 5 picture, 27 bytes in all. Rounding down would give 1
    // x 2 and shift each later frame in the stream.
    EXPECT_EQ(avhost::y4m::frameSize(3, 5), 15u + 2u * 2u * 3u);
    EXPECT_EQ(avhost::y4m::frameSize(1, 1), 1u + 2u);
}

TEST(Y4mReader, WriterOutputReadsBackFrameForFrame) {
    StreamInfo info;
    info.width = 5;
    info.height = 3;
    info.fpsNum = 25;
    info.aspectNum = info.aspectDen = 1;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    avhost::y4m::Writer writer(file);
    ASSERT_TRUE(writer.writeHeader(info));
    const auto a = noiseFrame(5, 3, 1), b = noiseFrame(5, 3, 2);
    ASSERT_TRUE(writer.writeFrame(a.data(), a.size()));
    ASSERT_TRUE(writer.writeFrame(b.data(), b.size()));
    // The same FILE is written and then read, and C requires a repositioning call between the two;
    // it also takes reading back to the header.
    std::rewind(file);

    avhost::y4m::FileSource source(file);
    avhost::y4m::Reader reader(source);
    StreamInfo got;
    std::string error;
    ASSERT_TRUE(reader.readHeader(&got, &error)) << error;
    EXPECT_EQ(got.width, 5);
    EXPECT_EQ(got.height, 3);
    EXPECT_EQ(got.fpsNum, 25);
    std::vector<uint8_t> frame;
    ASSERT_EQ(reader.readFrame(&frame, &error), ReadStatus::Frame) << error;
    EXPECT_EQ(frame, a);
    ASSERT_EQ(reader.readFrame(&frame, &error), ReadStatus::Frame) << error;
    EXPECT_EQ(frame, b);
    // Running out of data exactly between frames is a normal end, not an error, and does not raise
    // the frame count.
    EXPECT_EQ(reader.readFrame(&frame, &error), ReadStatus::End);
    EXPECT_EQ(reader.framesRead(), 2);
    std::fclose(file);
}

TEST(Y4mReader, FrameTagsAreSkipped) {
    // The reader must skip to the newline before it takes pixels. The value xyz also shows that
    // frame tags are not held to the rules of the stream header, where Ix is refused.
    std::string s = "YUV4MPEG2 W2 H2\nFRAME Ixyz\n";
    s += std::string(6, 'a');
    const auto bytes = bytesOf(s);
    std::string error;
    EXPECT_EQ(avhost::y4m::scanMemory(bytes.data(), bytes.size(), &error), 1) << error;
}

// A whole stream, header included, and what scanning it must give.
struct StreamCase {
    const char* name;
    std::string bytes;
    int frames;            // complete frames, or -1 when refused
    const char* errorPart; // refused: part of the message
};

class Y4mStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Y4mStream, CountsFramesOrSaysWhatIsWrong) {
    const StreamCase c = GetParam();
    const auto bytes = bytesOf(c.bytes);
    std::string error;
    EXPECT_EQ(avhost::y4m::scanMemory(bytes.data(), bytes.size(), &error), c.frames) << error;
    if (c.frames < 0) {
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

// A 2x2 frame is 6 bytes.
const std::string kHead = "YUV4MPEG2 W2 H2 F30:1\n";
const std::string kFrame = "FRAME\n" + std::string(6, 'x');

// Data may end just after the header or a complete frame; stopping anywhere else gives -1, even
// when earlier frames were whole. Messages count frames from 1, so a fault after one good frame
// names frame 2. The endless rows hold 5000 bytes with no newline: they must fail at the 4096
// limit, before the data runs out, and so with a different message from HeaderWithoutNewline.
INSTANTIATE_TEST_SUITE_P(
    Y4m, Y4mStream,
    ::testing::Values(
        StreamCase{"NoFrames", kHead, 0, ""},
        StreamCase{"TwoFrames", kHead + kFrame + kFrame, 2, ""},
        StreamCase{"TruncatedData", kHead + kFrame + "FRAME\nxxx", -1, "truncated mid-frame: frame 2 has 3 of 6 bytes"},
        StreamCase{"TruncatedFrameHeader", kHead + kFrame + "FRA", -1, "truncated in the header of frame 2"},
        StreamCase{"GarbageAfterFrame", kHead + kFrame + "JUNK\n", -1, "frame 2 does not start with FRAME"},
        StreamCase{"Empty", "", -1, "empty"},
        StreamCase{"HeaderWithoutNewline", "YUV4MPEG2 W2 H2", -1, "cut off"},
        StreamCase{"NotY4m", "\x89PNG\r\n\x1a\n", -1, "no YUV4MPEG2 signature"},
        StreamCase{"EndlessHeader", "YUV4MPEG2 " + std::string(5000, 'X'), -1, "longer than 4096"},
        StreamCase{"FrameHeaderCrLf", kHead + "FRAME\r\n" + std::string(6, 'x'), -1, "frame 1 header ends in CR LF"},
        StreamCase{"FrameParameterControlByte", kHead + "FRAME I\x01\n" + std::string(6, 'x'), -1,
                   "frame 1 header holds the control byte \\x01"},
        StreamCase{"EndlessFrameHeader", kHead + "FRAME " + std::string(5000, 'X'), -1, "longer than 4096"}),
    [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

} // namespace
