// avhost run as a user runs it: a separate process on small clips made here,
// through the manager, the plugin and the reference engine. The checks look
// at the frames it writes, and at the exit status and message of bad input.
#include "image_io.h"
#include "spawn.h"
#include "test_assets.h"
#include "y4m.h"
#include "y4m_sources.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h> // mkfifo, umask
#include <csignal>
#endif

#include <chrono>
#include <set>
#include <sstream>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#ifdef _WIN32
#include "scale.h" // the engine's own kernels: Windows has no libyuv
#else
#include <libyuv/scale_argb.h>
#endif
#include <random>
#include <thread>

namespace {

using e2e::RunResult;

// Whether avhost is built with FFmpeg's libraries (its MP4, MKV, WebM and
// camera paths); tests of those paths skip in a build without them.
constexpr bool kFfmpeg = AVHOST_FFMPEG;
// This has to be a macro, because GTEST_SKIP returns from the function it stands in and a helper
// function would end only itself. It expands to an if without an else, so an else written after it
// would bind to that inner if. Put it before the first ffmpeg or ffprobe call of a test.
#define SKIP_WITHOUT_FFMPEG() \
    if (!kFfmpeg) GTEST_SKIP() << "avhost is built without FFmpeg"

// Reads in binary so that sizes and offsets match the bytes on disk. A file that cannot be opened
// gives an empty string, just as an empty file does.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plain I420 frame with plane accessors.
struct Frame {
    // The data holds the Y plane, then U, then V, with no padding between rows. Anything that
    // fills it must agree with width and height, since the accessors compute offsets from those
    // two alone.
    int width = 0, height = 0;
    std::vector<uint8_t> data;
    // Chroma sides round up, so an odd frame keeps a sample for its last column and row: 161x91
    // has chroma planes of 81x46.
    int cw() const { return (width + 1) / 2; }
    int ch() const { return (height + 1) / 2; }
    // plane 0 = Y, 1 = U, 2 = V; x, y in that plane's samples.
    uint8_t at(int plane, int x, int y) const {
        // No bounds are checked, so x and y must lie inside the chosen plane.
        if (plane == 0) return data[std::size_t(y) * width + x];
        // Skips the luma plane and, for V, the U plane as well. At 256x144 U starts at 36864 and V
        // at 36864 + 128 * 72 = 46080, and the frame ends at 55296.
        const std::size_t base = std::size_t(width) * height + std::size_t(plane - 1) * cw() * ch();
        return data[base + std::size_t(y) * cw() + x];
    }
};

// A rectangle in luma coordinates; chroma uses its half.
struct Box {
    // x1 and y1 are exclusive, so {160, 8, 176, 52} is 16 samples wide and 44 high.
    int x0, y0, x1, y1;
};

// Mean absolute difference of a and b over box, all three planes.
double meanDiff(const Frame& a, const Frame& b, Box r) {
    // Both frames are read at the same coordinates, so they must have the same size, and the box
    // must lie inside them.
    double sum = 0;
    long n = 0;
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes have half the resolution, so the box is halved for them, with odd edges
        // rounded down. A 16x44 box gives 704 luma samples and 176 for each chroma plane, so luma
        // makes up two thirds of the mean.
        const int s = plane == 0 ? 1 : 2;
        for (int y = r.y0 / s; y < r.y1 / s; ++y)
            for (int x = r.x0 / s; x < r.x1 / s; ++x, ++n) sum += std::abs(int(a.at(plane, x, y)) - int(b.at(plane, x, y)));
    }
    // A box with no samples gives 0 / 0, which is NaN. Comparisons with NaN are false, so
    // EXPECT_LT and EXPECT_GT fail on it instead of passing by accident.
    return sum / double(n);
}

// Luma detail: mean absolute difference between horizontal and vertical
// neighbours inside box.
double detail(const Frame& f, Box r) {
    // The horizontal and the vertical step of a pixel are added, not averaged: a pixel of 10 with
    // 14 to its right and 7 below contributes 4 + 3 = 7. A flat area gives 0, and blurring lowers
    // the result because neighbours move closer together.
    double sum = 0;
    long n = 0;
    // Both loops stop one short of the far edge, so the neighbour to the right or below is still
    // inside the box. The 36x110 flag box therefore measures 35x109 pixels.
    for (int y = r.y0; y + 1 < r.y1; ++y)
        for (int x = r.x0; x + 1 < r.x1; ++x, ++n)
            sum += std::abs(int(f.at(0, x + 1, y)) - int(f.at(0, x, y))) +
                   std::abs(int(f.at(0, x, y + 1)) - int(f.at(0, x, y)));
    return sum / double(n);
}

// Gives each test a folder of its own and the means to make a clip there, run avhost on it and
// read the result back. Helpers that return a value use EXPECT, since gtest's ASSERT works only in
// functions returning void; a failed helper therefore marks the test as failed but lets it go on.
class AvhostE2e : public ::testing::Test {
protected:
    // The fixture clip: the top of the astronaut portrait (a real person,
    // which the segmentation model needs) at the model's own 256 x 144.
    static constexpr int kW = 256, kH = 144, kFrames = 3;
    // Backdrop right of the head, clear of hair and the shuttle model.
    static constexpr Box kBackdrop = {160, 8, 176, 52};
    // The flag at the left edge: background with plenty of detail.
    static constexpr Box kFlag = {0, 10, 36, 120};
    // The face.
    static constexpr Box kFace = {96, 44, 128, 78};

    void SetUp() override {
        // A random name keeps test processes that run side by side out of each other's folders.
        std::mt19937 random(std::random_device{}());
        for (int tries = 0; m_Dir.empty() && tries < 100; ++tries) {
            const std::string dir = ::testing::TempDir() + "avhost_e2e_" + std::to_string(random());
            // create_directory returns true only when it made the folder itself. A name that
            // already exists leaves m_Dir empty, and the loop tries another, up to 100 times. The
            // slash added here is what lets path() join by plain concatenation.
            if (std::filesystem::create_directory(dir)) m_Dir = dir + "/";
        }
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
        // m_Dir and writes relative to the current folder.
        ASSERT_FALSE(m_Dir.empty());
    }
    // Runs after a failed assertion too, so clips and outputs are removed whether the test passed
    // or not.
    void TearDown() override { std::filesystem::remove_all(m_Dir); }

    // The name is appended as it stands, so a trailing slash survives: path("frames/") is how
    // tests ask avhost for a folder of PNG frames.
    std::string path(const std::string& name) const { return m_Dir + name; }

    // Runs avhost with args; stdout and stderr go to files of the temp dir.
    RunResult avhost(std::vector<std::string> args, const std::string& stdinPath = e2e::kNullDevice,
                     long long fileSizeLimit = 0) {
        // args is a by-value copy, so the program can be put in front without changing the
        // caller's list. Standard input defaults to the null device, so a run that reads it by
        // mistake meets the end of input rather than waiting for a terminal.
        args.insert(args.begin(), AVHOST_EXE);
        return run(args, stdinPath, fileSizeLimit);
    }
    RunResult run(const std::vector<std::string>& args, const std::string& stdinPath = e2e::kNullDevice,
                  long long fileSizeLimit = 0) {
        e2e::RunSpec spec;
        spec.args = args;
        spec.stdinPath = stdinPath;
        // Each run is pointed at the same two capture files, so they appear in the temp dir beside
        // the test's own files. Tests that list the folder have to leave them out.
        spec.stdoutPath = path("stdout.txt");
        spec.stderrPath = path("stderr.txt");
        spec.fileSizeLimit = fileSizeLimit;
        return e2e::runProgram(spec);
    }
    // A shell command line run in the temp dir, avhost as $AVHOST.
    RunResult shell(const std::string& commandLine) {
        // Status 99 tells a failed cd apart from a failure of the command itself. The single
        // quotes let both paths contain spaces. Otherwise the status is that of the last command
        // in the line.
        return run(e2e::shellCommand("cd '" + m_Dir + "' || exit 99\nAVHOST='" + AVHOST_EXE + "'\n" + commandLine));
    }
    // ffmpeg -y args... name (in the temp dir); fails the test when ffmpeg does.
    std::string ffmpeg(const std::string& args, const std::string& name) {
        // The name is not quoted for the shell, so it must be a plain word without spaces. The cd
        // in shell() makes it land in the temp dir, and path(name) is then the same file.
        const RunResult r = shell("ffmpeg -v error -nostdin -y " + args + " " + name);
        EXPECT_EQ(r.status, 0) << "ffmpeg " << args << ": " << r.err;
        return path(name);
    }
    // ffprobe's entries of one stream ("v:0", "a:0") as text, one line each.
    std::string probe(const std::string& file, const std::string& stream, const std::string& entries,
                      const std::string& extra = "") {
        // grep drops ffprobe's blank lines so that two listings can be compared as text. It also
        // sets the pipeline's status: with no line left it exits with 1, so a file without the
        // wanted stream or entries fails the status check below.
        const RunResult r = shell("ffprobe -v error -select_streams " + stream + " " + extra + " -show_entries " +
                                  entries + " -of csv=p=0 '" + file + "' | grep -v '^$'");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The fixture frame, as RGBA and as I420.
    static const awimg::Image& portraitRgba() {
        // Built on first use and shared by later calls in the process, so the photo is decoded and
        // scaled once. Callers get a const reference and copy it before painting on it, as the
        // green screen test does.
        static const awimg::Image image = [] {
            awimg::Image photo, scaled;
            std::string error;
            EXPECT_TRUE(awimg::decodeFile(awtest::assetPath("images/astronaut.png"), &photo, &error)) << error;
            scaled.width = kW;
            scaled.height = kH;
            scaled.channels = 4;
            scaled.pixels.resize(std::size_t(kW) * kH * 4);
            // Only the top left 512x288 of the photo is read, which scales to 256x144 at exactly
            // two to one. The row stride stays that of the whole photo, so the columns beyond 512
            // are stepped over. The size check keeps the scaler from reading past the end of a
            // smaller picture.
            if (photo.width >= 512 && photo.height >= 288)
#ifdef _WIN32
                awpe::scaleArgb(photo.pixels.data(), photo.width * 4, 512, 288, scaled.pixels.data(), kW * 4, kW, kH,
                                awpe::kScaleBilinear);
#else
                // The function is named for ARGB, but it filters the four bytes of a pixel alike,
                // so RGBA order comes through unchanged.
                libyuv::ARGBScale(photo.pixels.data(), photo.width * 4, 512, 288, scaled.pixels.data(), kW * 4, kW,
                                  kH, libyuv::kFilterBilinear);
#endif
            return scaled;
        }();
        return image;
    }

    // Input clips, expected pictures and decoded PNG outputs all go through this one conversion,
    // so a difference measured between two frames does not come from two ways of turning RGB into
    // YUV.
    static Frame toFrame(const awimg::Image& image) {
        Frame f;
        f.width = image.width;
        f.height = image.height;
        EXPECT_TRUE(awimg::imageToI420(image, &f.data));
        return f;
    }

    // The list must not be empty: the header takes its size from the first frame, and the other
    // frames must share it. The frame rate stays at StreamInfo's default, which the realtime tests
    // look for in the file as F30:1 and replace.
    std::string writeClip(const std::string& name, const std::vector<Frame>& frames) {
        const std::string p = path(name);
        std::FILE* file = std::fopen(p.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (!file) return p;
        avhost::y4m::StreamInfo info;
        info.width = frames[0].width;
        info.height = frames[0].height;
        avhost::y4m::Writer writer(file);
        EXPECT_TRUE(writer.writeHeader(info));
        for (const Frame& f : frames) EXPECT_TRUE(writer.writeFrame(f.data.data(), f.data.size()));
        // Closing flushes the buffered frames, which must be on disk before avhost, a separate
        // process, opens the clip.
        std::fclose(file);
        return p;
    }

    // The frames are identical, so whichever output frame a test looks at, the same still picture
    // is what it should be compared with.
    std::string portraitClip() { return writeClip("portrait.y4m", std::vector<Frame>(kFrames, toFrame(portraitRgba()))); }

    // A real video file: the clip through ffmpeg into lossless H.264 in MP4,
    // so its decoded frames are the clip's to the bit.
    std::string videoOf(const std::string& y4m, const std::string& name) {
        // The test of blur level 0 compares output bytes with the fixture, so a lossy setting here
        // would make it fail even when avhost changes nothing.
        return ffmpeg("-i '" + y4m + "' -c:v libx264 -qp 0 -pix_fmt yuv420p", name);
    }
    // Without FFmpeg in avhost, the Y4M clip itself.
    std::string portraitVideo() { return kFfmpeg ? videoOf(portraitClip(), "portrait.mp4") : portraitClip(); }

    // The picture must have four channels, since the channel count and the row stride are fixed at
    // four bytes per pixel.
    std::string writePng(const std::string& name, const awimg::Image& image) {
        std::string error;
        EXPECT_TRUE(awimg::encodePng(path(name), image.pixels.data(), image.width, image.height, 4,
                                     std::size_t(image.width) * 4, &error))
            << error;
        return path(name);
    }

    // A frame-sized picture of strong colour ramps: any pixel of it tells
    // where in the picture it came from.
    static awimg::Image rampPicture() {
        awimg::Image img;
        img.width = kW;
        img.height = kH;
        img.channels = 4;
        img.pixels.resize(std::size_t(kW) * kH * 4);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                uint8_t* p = &img.pixels[(std::size_t(y) * kW + x) * 4];
                // With kW - 1 = 255 red equals x and blue equals 255 - x, so the column can be
                // read from either. Green runs from 40 in the top row to 140 in the bottom one;
                // row 72 gives 40 + 7200 / 143 = 90.
                p[0] = uint8_t(x * 255 / (kW - 1));
                p[1] = uint8_t(40 + y * 100 / (kH - 1));
                p[2] = uint8_t(255 - x * 255 / (kW - 1));
                p[3] = 255;
            }
        return img;
    }

    // Reading stops at the first status other than Frame, whether that is the end of the clip or
    // an error. A damaged output therefore shows up as too few frames, which is why tests check
    // the count before they look at pixels.
    std::vector<Frame> readClip(const std::string& p) {
        std::vector<Frame> frames;
        std::FILE* file = std::fopen(p.c_str(), "rb");
        EXPECT_NE(file, nullptr) << p;
        if (!file) return frames;
        avhost::y4m::FileSource source(file);
        avhost::y4m::Reader reader(source);
        avhost::y4m::StreamInfo info;
        std::string error;
        EXPECT_TRUE(reader.readHeader(&info, &error)) << error;
        // The size comes from the header once, and readFrame then refills only the data. Each
        // push_back stores a copy, so the buffer can be reused for the next frame.
        Frame f;
        f.width = info.width;
        f.height = info.height;
        while (reader.readFrame(&f.data, &error) == avhost::y4m::ReadStatus::Frame) frames.push_back(f);
        std::fclose(file);
        return frames;
    }

    // Ends in a slash, and stays empty until SetUp has created the folder.
    std::string m_Dir;
};

// The picture has the size of the frame, so an output background pixel can be compared with the
// picture's pixel at the same place. Two regions are checked, the plain backdrop and the detailed
// flag, and then the face, which must still be the input's.
TEST_F(AvhostE2e, ReplacedBackgroundComesFromThePicture) {
    const std::string clip = portraitVideo();
    const std::string picture = writePng("ramp.png", rampPicture());
    const RunResult r = avhost({clip, "--background", picture, "--out", path("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 frames 256x144"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 frames written"), std::string::npos) << r.out;
    const std::vector<Frame> out = readClip(path("out.y4m"));
    ASSERT_EQ(out.size(), std::size_t(kFrames));
    const Frame in = toFrame(portraitRgba()), pic = toFrame(rampPicture());
    for (const Box& bg : {kBackdrop, kFlag}) {
        // Guards the check below it: if the picture happened to resemble the photo's background, a
        // frame that avhost left alone would pass as replaced. More than 30 apart before and less
        // than 8 after leaves no room for that.
        EXPECT_GT(meanDiff(in, pic, bg), 30.0) << "fixture: the picture must differ from the backdrop";
        EXPECT_LT(meanDiff(out.back(), pic, bg), 8.0) << "background at x " << bg.x0 << " is not the picture's";
    }
    EXPECT_LT(meanDiff(out.back(), in, kFace), 4.0) << "the face was not kept";
}

// The plugin keeps the last effect key it is sent; avhost sends the picture
// first whatever order the options came in, so green screen keys over it.
class AvhostGreenScreen : public AvhostE2e, public ::testing::WithParamInterface<std::vector<std::string>> {};

// The order of the plugin calls is read from the log that --verbose writes to stderr, and the
// effect itself from the pixels of the last frame.
TEST_P(AvhostGreenScreen, KeysOverThePictureInEitherOrder) {
    // The portrait's face and suit stand in front of a studio-green backdrop
    // wherever the photograph is plain backdrop grey or flag.
    awimg::Image shot = portraitRgba();
    const uint8_t green[3] = {0, 177, 64};
    // Columns 66 to 159 keep the photograph, and those on either side are painted over the full
    // height. The copy writes three bytes, so alpha stays as it was.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            if (x < kFace.x0 - 30 || x >= kFace.x1 + 32)
                std::copy(green, green + 3, &shot.pixels[(std::size_t(y) * kW + x) * 4]);
    const Frame in = toFrame(shot);
    const std::string y4m = writeClip("green.y4m", std::vector<Frame>(kFrames, in));
    const std::string clip = kFfmpeg ? videoOf(y4m, "green.mp4") : y4m;
    const std::string picture = writePng("ramp.png", rampPicture());
    std::vector<std::string> args = {clip, "--out", path("out.y4m"), "--verbose"};
    // The picture's path is known only once the temp dir exists, so the parameters carry the
    // placeholder @picture, eight characters long. It is searched for inside the argument because
    // --set holds it after an equals sign.
    for (std::string a : GetParam()) {
        const std::size_t at = a.find("@picture");
        if (at != std::string::npos) a.replace(at, 8, picture);
        args.push_back(a);
    }
    const RunResult r = avhost(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t pictureCall = r.err.find("plugin call setParameter(\"background_picture\"");
    const std::size_t greenCall = r.err.find("plugin call setParameter(\"green_screen_mode\", \"on\") = 0");
    // Both positions must be found before they are compared. npos is the largest size_t, so a
    // missing green screen call would otherwise count as coming after the picture.
    ASSERT_NE(pictureCall, std::string::npos) << r.err;
    ASSERT_NE(greenCall, std::string::npos) << r.err;
    EXPECT_LT(pictureCall, greenCall) << "the picture must be sent before green_screen_mode";
    const std::vector<Frame> out = readClip(path("out.y4m"));
    ASSERT_EQ(out.size(), std::size_t(kFrames));
    EXPECT_LT(meanDiff(out.back(), in, kFace), 3.0) << "the figure was not kept";
    const Frame pic = toFrame(rampPicture());
    // Ends at column 62, four short of the painted edge at 66, so pixels mixed across the border
    // between green and photograph do not enter the mean.
    const Box backdrop = {0, 0, kFace.x0 - 34, kH};
    EXPECT_LT(meanDiff(out.back(), pic, backdrop), 8.0) << "the green backdrop was not replaced by the picture";
}

// The last case sends both keys through --set with green screen first, so the rule that the
// picture goes first is checked for that way of setting them too.
INSTANTIATE_TEST_SUITE_P(Orders, AvhostGreenScreen,
                         ::testing::Values(std::vector<std::string>{"--background", "@picture", "--green-screen"},
                                           std::vector<std::string>{"--green-screen", "--background", "@picture"},
                                           std::vector<std::string>{"--set", "green_screen_mode=on", "--set",
                                                                    "background_picture=@picture"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& i) {
                             // Names follow the position in the list above, so reordering or
                             // inserting a case means changing this line as well. gtest needs the
                             // names to be unique.
                             return std::string(i.index == 0 ? "PictureFirst" : i.index == 1 ? "GreenFirst" : "BySet");
                         });

// The ratio is an upper bound on what remains of the flag's detail: with 0.35, a detail of 10
// before must be 3.5 or less after. The name becomes part of the gtest name, so it must consist of
// letters and digits and be unique.
struct BlurCase {
    const char* name;
    std::vector<std::string> args;
    double maxDetailRatio; // background detail after / before
};

class AvhostBlur : public AvhostE2e, public ::testing::WithParamInterface<BlurCase> {};

// A ratio needs a textured region to start from, so detail is measured on the flag and not on the
// plain backdrop. The face check shows that the blur was confined to the background and not laid
// over the whole frame.
TEST_P(AvhostBlur, LowersBackgroundDetailAndKeepsTheFace) {
    const BlurCase c = GetParam();
    std::vector<std::string> args = {portraitVideo(), "--out", path("out.y4m")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = avhost(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Frame> out = readClip(path("out.y4m"));
    ASSERT_EQ(out.size(), std::size_t(kFrames));
    const Frame in = toFrame(portraitRgba());
    const double before = detail(in, kFlag), after = detail(out.back(), kFlag);
    EXPECT_LE(after, before * c.maxDetailRatio) << "detail " << before << " -> " << after;
    EXPECT_LT(meanDiff(out.back(), in, kFace), 4.0) << "the face was blurred too";
}

// The bounds tighten as the level rises, from 0.7 at level 2 through 0.5 at level 6 to 0.35 at
// level 8, so a level that had no influence on strength would have to meet the strictest of them.
INSTANTIATE_TEST_SUITE_P(Levels, AvhostBlur,
                         ::testing::Values(BlurCase{"Light", {"--blur", "2"}, 0.7},
                                           BlurCase{"Strong", {"--blur", "8"}, 0.35},
                                           BlurCase{"BySet", {"--set", "blur_level=6"}, 0.5}),
                         [](const ::testing::TestParamInfo<BlurCase>& i) { return std::string(i.param.name); });

// Compares the three planes byte for byte, not within a tolerance. That works because
// portraitVideo decodes to exactly the fixture's samples.
TEST_F(AvhostE2e, BlurLevelZeroLeavesFramesAsTheyAre) {
    const RunResult r = avhost({portraitVideo(), "--blur", "0", "--out", path("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Frame> out = readClip(path("out.y4m"));
    ASSERT_EQ(out.size(), std::size_t(kFrames));
    EXPECT_EQ(out.back().data, toFrame(portraitRgba()).data);
}

// A still picture has no length of its own, so --frames sets how many times it is processed. The
// output path ends in a slash, which asks for numbered PNG files.
TEST_F(AvhostE2e, StillPictureWithPngFramesAndCompare) {
    const std::string still = writePng("still.png", portraitRgba());
    const RunResult r = avhost({still, "--frames", "2", "--blur", "6", "--out", path("frames/"), "--compare",
                          path("compare.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("p99"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("before/after " + path("compare.png")), std::string::npos) << r.out;
    awimg::Image frame, compare;
    std::string error;
    ASSERT_TRUE(awimg::decodeFile(path("frames/frame_000002.png"), &frame, &error)) << error;
    // Numbering starts at 1, so two frames end at frame_000002 and a third file would mean that
    // --frames was not obeyed.
    EXPECT_FALSE(std::filesystem::exists(path("frames/frame_000003.png")));
    ASSERT_TRUE(awimg::decodeFile(path("compare.png"), &compare, &error)) << error;
    ASSERT_EQ(compare.width, 2 * kW);
    ASSERT_EQ(compare.height, kH);
    // Right half is the written frame, left half the input.
    const std::size_t row = std::size_t(kW) * 4;
    // A frame row is 1024 bytes and a comparison row 2048, so for y = 17 the right half starts at
    // 34816 + 1024 = 35840 and the frame's row at 17408. Every seventeenth row is compared, nine
    // in all.
    for (int y = 0; y < kH; y += 17)
        EXPECT_EQ(0, std::memcmp(&compare.pixels[y * 2 * row + row], &frame.pixels[y * row], row)) << "row " << y;
    EXPECT_LT(detail(toFrame(frame), kFlag), detail(toFrame(portraitRgba()), kFlag) * 0.5);
}

// Names outside any ANSI code page go through whole (on Windows, by the
// UTF-16 calls), and --help lists only what this build reads and writes.
TEST_F(AvhostE2e, WideCharacterNamesAndTheHelpOfThisBuild) {
    const auto named = [&](const std::string& name) { return std::filesystem::u8path(path(name)); };
    std::filesystem::rename(portraitClip(), named("\u0432\u0438\u0434\u0435\u043e.y4m")); // видео.y4m
    std::filesystem::create_directory(named("\u043a\u0430\u0434\u0440\u044b"));      // кадры
    const RunResult r = avhost({path("\u0432\u0438\u0434\u0435\u043e.y4m"), "--blur", "0", "--out",
                                path("\u043a\u0430\u0434\u0440\u044b/\u0432\u044b\u0445\u043e\u0434.y4m"), "--compare",
                                path("\u0441\u0440\u0430\u0432\u043d\u0435\u043d\u0438\u0435.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::rename(named("\u043a\u0430\u0434\u0440\u044b/\u0432\u044b\u0445\u043e\u0434.y4m"), path("out.y4m"));
    EXPECT_EQ(readClip(path("out.y4m")).size(), std::size_t(kFrames));
    EXPECT_TRUE(std::filesystem::exists(named("\u0441\u0440\u0430\u0432\u043d\u0435\u043d\u0438\u0435.png")));

    const RunResult help = avhost({"--help"});
    ASSERT_EQ(help.status, 0);
    for (const char* feature : {"/dev/videoN", "--out FILE.mp4", "--output-device", "--no-audio"})
        EXPECT_EQ(help.out.find(feature) != std::string::npos, kFfmpeg) << feature << " in:\n" << help.out;
}

// ---- video files through FFmpeg ----------------------------------------

struct ContainerCase {
    // The extension is used for both the input and the output, so a case stays within one
    // container type. The codec avhost must write is stated separately from the options that make
    // the input.
    const char* name;
    const char* codecs; // ffmpeg's options for the input file
    const char* ext;
    const char* videoCodec; // what avhost writes
    // Opus in Matroska: the muxer moves the video by the Opus delay (7 ms),
    // as ffmpeg's own stream copy does; the frames keep their spacing.
    bool shiftedByAudioDelay = false;
};

// Frame times relative to the first one.
std::vector<double> relativeTimes(const std::string& lines) {
    // Takes ffprobe's output, one number to a line. The ignore(1) steps over the single separator
    // after a number, and reading stops at the first text that is not a number.
    std::vector<double> t;
    std::istringstream in(lines);
    for (double v; in >> v; in.ignore(1)) t.push_back(v);
    // Runs from the back so that t[0] is still the original start time while the others are
    // shifted; going forward would make it 0 first and leave the rest unchanged. For example
    // 0.007, 0.107, 0.207 becomes 0, 0.1, 0.2. An empty list skips the loop.
    for (std::size_t i = t.size(); i-- > 0;) t[i] -= t[0];
    return t;
}

class AvhostContainers : public AvhostE2e, public ::testing::WithParamInterface<ContainerCase> {};

// The audio goes through packet for packet, the frames keep their count and
// timestamps, and the video is the processed one.
TEST_P(AvhostContainers, RoundTripKeepsAudioPacketsAndFrameTimes) {
    SKIP_WITHOUT_FFMPEG();
    const ContainerCase c = GetParam();
    // At 10 frames a second for 0.6 s the input has six video frames, the count checked further
    // down.
    const std::string in = ffmpeg(std::string("-f lavfi -i testsrc=size=192x108:rate=10 -f lavfi -i "
                                              "sine=frequency=440:sample_rate=48000 -t 0.6 -pix_fmt yuv420p ") +
                                      c.codecs + " -shortest",
                                  std::string("in") + c.ext);
    const std::string out = path(std::string("out") + c.ext);
    const RunResult r = avhost({in, "--blur", "6", "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("output " + out), std::string::npos) << r.out;
    // The hash covers each packet's data, so equal listings mean that the audio was copied and not
    // encoded again, and that its timing was kept.
    const std::string packets = "packet=pts,dts,duration,size,data_hash";
    const std::string audioIn = probe(in, "a:0", packets, "-show_data_hash MD5");
    // Keeps the comparison below from passing on two nearly empty listings. With 28800 samples at
    // 1024 to an AAC packet, about 28 lines are expected.
    EXPECT_GT(std::count(audioIn.begin(), audioIn.end(), '\n'), 10) << audioIn;
    EXPECT_EQ(probe(out, "a:0", packets, "-show_data_hash MD5"), audioIn);
    const std::string times = probe(in, "v:0", "frame=pts_time");
    EXPECT_EQ(std::count(times.begin(), times.end(), '\n'), 6) << times;
    if (c.shiftedByAudioDelay) {
        // The muxer's delay moves the start, so times are compared relative to the first frame and
        // with a small tolerance. The size is asserted first because the loop indexes both lists.
        const std::vector<double> want = relativeTimes(times), got = relativeTimes(probe(out, "v:0", "frame=pts_time"));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
    } else {
        EXPECT_EQ(probe(out, "v:0", "frame=pts_time"), times);
    }
    EXPECT_EQ(probe(out, "v:0", "stream=codec_name"), std::string(c.videoCodec) + "\n");
    // A video stream copied without processing would list the same packet sizes as the input, so
    // differing sizes show that it was encoded anew.
    EXPECT_NE(probe(out, "v:0", "frame=pkt_size"), probe(in, "v:0", "frame=pkt_size")) << "the video was not processed";
}

// Only the Opus case sets the last field; the others must reproduce the frame times as exactly the
// same text.
INSTANTIATE_TEST_SUITE_P(Files, AvhostContainers,
                         ::testing::Values(ContainerCase{"Mp4Aac", "-c:v libx264 -c:a aac", ".mp4", "h264"},
                                           ContainerCase{"MkvAac", "-c:v libx264 -c:a aac", ".mkv", "h264"},
                                           ContainerCase{"WebmVp9Vorbis", "-c:v libvpx-vp9 -deadline realtime -c:a libvorbis",
                                                         ".webm", "vp9"},
                                           ContainerCase{"WebmVp9Opus", "-c:v libvpx-vp9 -deadline realtime -c:a libopus",
                                                         ".webm", "vp9", true}),
                         [](const ::testing::TestParamInfo<ContainerCase>& i) { return std::string(i.param.name); });

// Audio that goes on after the last frame is copied to its end, from a
// file (read twice, in step) and from a pipe (streamed out as it comes).
TEST_F(AvhostE2e, AudioAfterTheLastFrameIsCopiedToItsEnd) {
    SKIP_WITHOUT_FFMPEG();
    const std::string in = ffmpeg("-f lavfi -i testsrc=size=160x90:rate=10 -f lavfi -i sine=sample_rate=48000 -t 5 "
                                  "-filter_complex \"[0:v]trim=duration=0.3[v]\" -map \"[v]\" -map 1:a -c:v libx264 "
                                  "-tune zerolatency -c:a pcm_s16le -pix_fmt yuv420p", "long.mkv");
    const std::string packets = "packet=pts,duration,size,data_hash";
    const std::string audioIn = probe(in, "a:0", packets, "-show_data_hash MD5");
    EXPECT_GT(std::count(audioIn.begin(), audioIn.end(), '\n'), 200) << audioIn;
    RunResult r = avhost({in, "--blur", "1", "--out", path("file.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe(path("file.mkv"), "a:0", packets, "-show_data_hash MD5"), audioIn);
    r = shell("cat long.mkv | \"$AVHOST\" - --blur 1 --out pipe.mkv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe(path("pipe.mkv"), "a:0", packets, "-show_data_hash MD5"), audioIn);
    EXPECT_EQ(probe(path("pipe.mkv"), "v:0", "frame=pts_time"), probe(in, "v:0", "frame=pts_time"));
}

// Two TS files joined with cat: the second half's timestamps repeat the
// first's. They are moved on as ffmpeg moves them, so the output lasts as
// long as both halves, and it starts at zero (not at the TS clock's 1.4 s).
TEST_F(AvhostE2e, JoinedClipsKeepTheirDurationAndStartAtZero) {
    SKIP_WITHOUT_FFMPEG();
    ffmpeg("-f lavfi -i testsrc=size=160x90:rate=10 -f lavfi -i sine=sample_rate=48000 -t 1 -c:v libx264 -c:a aac "
           "-pix_fmt yuv420p", "part.ts");
    ASSERT_EQ(shell("cat part.ts part.ts > joined.ts").status, 0);
    const RunResult r = avhost({path("joined.ts"), "--blur", "1", "--out", path("out.mp4")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> t = relativeTimes(probe(path("out.mp4"), "v:0", "frame=pts_time"));
    ASSERT_EQ(t.size(), 20u);
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(t[i] - t[i - 1], 0.1, 0.002) << "frame " << i;
    EXPECT_LT(std::stod(probe(path("out.mp4"), "v:0", "stream=start_time")), 0.1);
    EXPECT_NEAR(std::stod(probe(path("out.mp4"), "a:0", "stream=duration")), 2.0, 0.1);
}

// A phone's clip stored sideways with a display matrix, and a JPEG stored
// sideways with an EXIF orientation: the engine gets the person upright and
// the output shows what the viewer saw.
TEST_F(AvhostE2e, RotatedClipsAndPicturesAreTurnedUpright) {
    const Frame upright = toFrame(portraitRgba());
    if (kFfmpeg) {
        // Stored turned a quarter clockwise; the matrix turns it back.
        const std::string sideways = ffmpeg("-i '" + portraitClip() + "' -vf transpose=1 -c:v libx264 -qp 0", "side.mp4");
        const std::string phone = ffmpeg("-i '" + sideways + "' -c copy -metadata:s:v:0 rotate=90", "phone.mp4");
        const RunResult r = avhost({phone, "--blur", "0", "--out", path("phone.y4m")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Frame> out = readClip(path("phone.y4m"));
        ASSERT_EQ(out.size(), std::size_t(kFrames));
        EXPECT_EQ(out[0].width, kW);
        EXPECT_EQ(out[0].data, upright.data) << "the frames were not turned upright";
    }
    // The JPEG is stored turned a quarter anticlockwise, and its EXIF
    // orientation 6 says to turn it a quarter clockwise.
    const awimg::Image& rgba = portraitRgba();
    awimg::Image stored;
    stored.width = kH;
    stored.height = kW;
    stored.channels = 4;
    stored.pixels.resize(rgba.pixels.size());
    for (int y = 0; y < kW; ++y)
        for (int x = 0; x < kH; ++x)
            std::memcpy(&stored.pixels[(std::size_t(y) * kH + x) * 4], &rgba.pixels[(std::size_t(x) * kW + (kW - 1 - y)) * 4], 4);
    std::string jpeg = slurp(ffmpeg("-i '" + writePng("stored.png", stored) + "' -q:v 1", "plain.jpg"));
    const std::string exif("\xFF\xE1\x00\x22""Exif\0\0""MM\0\x2a\0\0\0\x08""\0\x01""\x01\x12\0\x03\0\0\0\x01\0\x06\0\0""\0\0\0\0", 36);
    jpeg.insert(2, exif);
    std::ofstream(path("phone.jpg"), std::ios::binary) << jpeg;
    const RunResult r = avhost({path("phone.jpg"), "--blur", "0", "--out", path("photo.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Frame> out = readClip(path("photo.y4m"));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].width, kW);
    EXPECT_LT(meanDiff(out[0], upright, {0, 0, kW, kH}), 3.0) << "the picture was not turned upright";
}

TEST_F(AvhostE2e, VariableFrameRateKeepsItsTiming) {
    SKIP_WITHOUT_FFMPEG();
    // Frames 40 ms apart, then 100 ms apart.
    const std::string in = ffmpeg("-f lavfi -i testsrc=size=160x90:rate=25 -t 0.4 -vf "
                                  "\"setpts='if(lt(N,5),N*0.04,0.2+(N-5)*0.1)/TB'\" -fps_mode vfr -c:v libx264",
                                  "vfr.mkv");
    const RunResult r = avhost({in, "--blur", "3", "--out", path("out.mp4")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string times = probe(in, "v:0", "frame=pts_time");
    std::vector<double> t;
    // Parsed here as absolute times, and only to check the fixture. The comparison of avhost's
    // output works on ffprobe's text.
    std::istringstream lines(times);
    for (double v; lines >> v; lines.ignore(1)) t.push_back(v);
    // The next check reads t[6], so at least seven frames must have been parsed.
    ASSERT_GE(t.size(), 7u) << times;
    // The gap from frame 5 to frame 6 is 0.1 s and the first gap is 0.04 s, so 0.1 must exceed
    // 0.06. If ffmpeg had evened out the rate, the test would say nothing about variable timing.
    EXPECT_GT(t[6] - t[5], 1.5 * (t[1] - t[0])) << "fixture: the gaps must vary: " << times;
    // The output is MP4 while the input is Matroska, so the times have to survive a change of
    // container as well.
    EXPECT_EQ(probe(path("out.mp4"), "v:0", "frame=pts_time"), times);
}

TEST_F(AvhostE2e, OddSizeAndOtherPixelFormatsArriveAsI420AtTheSourceSize) {
    SKIP_WITHOUT_FFMPEG();
    const std::string in = ffmpeg("-f lavfi -i testsrc=size=161x91:rate=10 -t 0.2 -pix_fmt yuv444p -c:v libx264rgb -pix_fmt rgb24", "odd.mkv");
    // Y4M can hold odd sides, so this run must succeed where the MP4 run below is refused. Level 0
    // keeps the effect out of it, which leaves decoding and conversion as the subject.
    RunResult r = avhost({in, "--blur", "0", "--out", path("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Frame> out = readClip(path("out.y4m"));
    // 0.2 s at 10 frames a second makes two frames.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].width, 161);
    EXPECT_EQ(out[0].height, 91);
    // H.264 needs even sides: refused before anything is written, with the way out.
    r = avhost({in, "--blur", "1", "--out", path("odd.mp4")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("needs an even width and height, and the input is 161x91; write .webm"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("odd.mp4")));
}

// ---- pipes, FIFOs and the clock -----------------------------------------

// Standard input and output carry the stream byte for byte (Windows' C
// runtime would translate line ends in text mode).
TEST_F(AvhostE2e, StandardStreamsCarryTheStreamUnchanged) {
    const std::string clip = portraitClip();
    // The clip is handed over as the process's standard input, with no shell between. Since stdout
    // carries the video here, the summary has to go to stderr or it would corrupt the stream.
    const RunResult r = avhost({"-", "--blur", "0", "--out", "-"}, clip);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("3 frames written"), std::string::npos) << "the summary belongs on stderr: " << r.err;
    // EXPECT_TRUE on the comparison keeps a failure from printing some 166 kB of binary data
    // twice.
    EXPECT_TRUE(r.out == slurp(clip)) << "level 0 must pass the stream through unchanged";
}

TEST_F(AvhostE2e, PipesCarryY4mAndRawBothWays) {
    const std::string clip = portraitClip();
    // The closing cat makes avhost's stdout a real pipe instead of a file. The pipeline's status
    // is then that of cat, so the summary and the file comparison are what show that avhost did
    // its work.
    RunResult r = shell("ffmpeg -v error -nostdin -i portrait.y4m -f yuv4mpegpipe - | \"$AVHOST\" - --blur 0 --out - | cat > piped.y4m");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("3 frames written"), std::string::npos) << "the summary belongs on stderr: " << r.err;
    EXPECT_EQ(slurp(path("piped.y4m")), slurp(clip)) << "level 0 must pass the stream through unchanged";
    // Raw video has no header, so the frame size must come from the command line, and the format
    // is named for the input and again for the output.
    r = shell("ffmpeg -v error -nostdin -i portrait.y4m -f rawvideo - | \"$AVHOST\" - --format raw --size 256x144 --blur 0 "
              "--out - --format raw > piped.yuv");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string y4m = slurp(clip);
    // One I420 frame of 256x144 takes 36864 + 2 * 9216 = 55296 bytes, and raw output adds nothing
    // between the three frames.
    EXPECT_EQ(slurp(path("piped.yuv")).size(), 3u * 55296u);
    // The first raw frame is compared with the clip's bytes right after its first FRAME line; the
    // 6 is the length of that marker with its line end.
    EXPECT_EQ(slurp(path("piped.yuv")).substr(0, 55296), y4m.substr(y4m.find("FRAME\n") + 6, 55296));
}

// FIFOs by mkfifo and signals to the process: POSIX (on Windows named pipes
// below).
#ifndef _WIN32
TEST_F(AvhostE2e, FifosWorkAndNeverHang) {
    const std::string clip = portraitClip();
    ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("out.fifo").c_str(), 0600), 0);
    // Opening a FIFO blocks until the other end is open, so the feeder and avhost run in the
    // background while the last cat reads in the foreground. A bare wait returns 0, so the
    // comparison of the files is what proves the run.
    RunResult r = shell("cat portrait.y4m > in.fifo & \"$AVHOST\" in.fifo --blur 0 --out out.fifo & cat out.fifo > out.y4m; wait");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("out.y4m")), slurp(clip));
    // Nobody at the other end: a message after --fifo-wait, not a hang.
    r = avhost({path("in.fifo"), "--blur", "1", "--fifo-wait", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("nothing arrived on the FIFO"), std::string::npos) << r.err;
    // The same limit on the output side: the clip is an ordinary file, but nobody reads the FIFO
    // it should be written to.
    r = avhost({clip, "--blur", "1", "--out", path("out.fifo"), "--fifo-wait", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no program opened the FIFO"), std::string::npos) << r.err;
}

// Ctrl-C is how a camera session ends: the frames so far are kept. The
// clip comes through a FIFO whose writer stays open, as a camera would.
TEST_F(AvhostE2e, InterruptFinishesTheOutputs) {
    portraitClip();
    ASSERT_EQ(::mkfifo(path("live.fifo").c_str(), 0600), 0);
    // The sleep keeps the FIFO's write end open after the clip, so avhost sees no end of input and
    // only the signal can stop it. exec puts sleep in the subshell's place, so killing $feeder
    // ends it. avhost's status is saved in rc before kill overwrites $?, and becomes the status of
    // the whole line.
    const RunResult r = shell("(cat portrait.y4m; exec sleep 30) > live.fifo & feeder=$!\n"
                              "\"$AVHOST\" live.fifo --blur 1 --out out.y4m & pid=$!\n"
                              "sleep 2; kill -INT $pid; wait $pid; rc=$?; kill $feeder; exit $rc");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(stopped by an interrupt)"), std::string::npos) << r.out;
    long long written = 0;
    // Starts at the first line after a newline that begins with avhost's prefix. If there is none,
    // npos + 1 wraps to 0 and scanning starts at the beginning of the output. The result must be
    // 1, which means that the count was read.
    ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("\navhost: ") + 1, "avhost: %lld frame", &written), 1) << r.out;
    EXPECT_GE(written, 1);
    // The file must be readable up to the number of frames that the summary claims, so the
    // interrupt may not leave the two out of step.
    EXPECT_EQ(readClip(path("out.y4m")).size(), std::size_t(written));
}
#else
// Windows' FIFOs: named pipes, made by the programs at either end (here the
// test's threads), which avhost connects to.
TEST_F(AvhostE2e, NamedPipesCarryTheStreamBothWays) {
    const std::string clip = slurp(portraitClip());
    // The temp dir's random name makes the pipe names unique on the machine. parent_path drops
    // only the trailing slash of m_Dir, and filename then gives the folder's own name.
    const std::string name = "\\\\.\\pipe\\" + std::filesystem::path(m_Dir).parent_path().filename().string();
    // One server for either direction: outbound sends the whole string, inbound appends to it
    // until the client closes. data belongs to the test and must outlive the thread.
    auto serve = [](const std::string& pipe, DWORD direction, std::string* data) {
        HANDLE h = CreateNamedPipeA(pipe.c_str(), direction, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return;
        // A client may connect between creating the pipe and this call. ConnectNamedPipe then
        // returns zero with ERROR_PIPE_CONNECTED, which means success here.
        if (ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            char buffer[1 << 16];
            DWORD n = 0;
            if (direction == PIPE_ACCESS_OUTBOUND)
                WriteFile(h, data->data(), DWORD(data->size()), &n, nullptr);
            else
                while (ReadFile(h, buffer, sizeof(buffer), &n, nullptr) && n > 0) data->append(buffer, n);
            // Waits until the client has read what was written. Closing the handle sooner would
            // discard the bytes still in the pipe.
            FlushFileBuffers(h);
        }
        CloseHandle(h);
    };
    std::string in = clip, out;
    std::thread writer(serve, name + "_in", PIPE_ACCESS_OUTBOUND, &in);
    std::thread reader(serve, name + "_out", PIPE_ACCESS_INBOUND, &out);
    const RunResult r = avhost({name + "_in", "--blur", "0", "--out", name + "_out"});
    // Both threads are joined before the first assertion. The reader fills out, so it must be
    // finished before the comparison, and an ASSERT that returned with a joinable thread would end
    // the whole test program.
    writer.join();
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(out == clip) << "level 0 must pass the stream through unchanged (" << out.size() << " bytes)";
    // Nobody at the other end: a clear refusal once the wait is over.
    const RunResult alone = avhost({name + "_none", "--blur", "0", "--fifo-wait", "1"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("nothing arrived on the FIFO " + name + "_none within 1 s"), std::string::npos) << alone.err;
}
#endif

TEST_F(AvhostE2e, RealtimePacesAFileAtItsFrameRate) {
    // 5 frames at 20 fps: the last is due 0.2 s after the first.
    writeClip("slow.y4m", std::vector<Frame>(5, toFrame(portraitRgba())));
    std::string clip = slurp(path("slow.y4m"));
    // Edits the rate in the header in place. If the text were not there, find would return npos
    // and replace would throw, so a changed default rate cannot go unnoticed.
    clip.replace(clip.find("F30:1"), 5, "F20:1");
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // avhost opens it.
    std::ofstream(path("slow.y4m"), std::ios::binary) << clip;
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = avhost({path("slow.y4m"), "--blur", "2", "--realtime", "--out", path("out.y4m")});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.status, 0) << r.err;
    // Four intervals of 0.05 s separate five frames. Only a lower bound is checked, since starting
    // the process and loading the model add time that varies by machine.
    EXPECT_GE(seconds, 0.2);
    EXPECT_NE(r.out.find("5 frames written, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" dropped"), std::string::npos) << r.out;
}

TEST_F(AvhostE2e, RealtimeDropsFramesItCannotKeepUpWith) {
    // 30 frames at 10000 fps: no engine keeps up, so frames are dropped and counted.
    Frame f = toFrame(portraitRgba());
    writeClip("fast.y4m", std::vector<Frame>(30, f));
    std::string clip = slurp(path("fast.y4m"));
    // A frame is due every 0.1 ms, so the whole clip lasts about 3 ms. The new text is longer than
    // the five characters it replaces, and the string grows to fit.
    clip.replace(clip.find("F30:1"), 5, "F10000:1");
    std::ofstream(path("fast.y4m"), std::ios::binary) << clip;
    const RunResult r = avhost({path("fast.y4m"), "--blur", "2", "--realtime", "--out", path("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Starting at -1 makes a summary that could not be parsed fail the checks below, since -1 is
    // not above 0 and the sum would be -2.
    long long written = -1, late = -1, dropped = -1;
    const std::size_t at = r.out.find(" written, ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // rfind finds the line's start, and npos + 1 gives 0 if it is the first line. The %*[s ] skips
    // the space with or without a plural s, so both "1 frame written" and "12 frames written"
    // match.
    std::sscanf(r.out.c_str() + r.out.rfind('\n', at) + 1, "avhost: %lld frame%*[s ]written, %lld late, %lld dropped",
                &written, &late, &dropped);
    EXPECT_GT(dropped, 0) << r.out;
    // Each input frame is either written or dropped. The late count is not added, since late
    // frames are not a third share of the 30.
    EXPECT_EQ(written + dropped, 30) << r.out;
    EXPECT_EQ(readClip(path("out.y4m")).size(), std::size_t(written));
}

TEST_F(AvhostE2e, Y4mFrameParametersAreKeptOrRefused) {
    // Each marker line gets a parameter. The replacement no longer contains the searched text, so
    // going on from at + 1 cannot find the same marker again.
    std::string clip = slurp(portraitClip());
    for (std::size_t at = clip.find("FRAME\n"); at != std::string::npos; at = clip.find("FRAME\n", at + 1))
        clip.replace(at, 6, "FRAME Ib\n");
    std::ofstream(path("tagged.y4m"), std::ios::binary) << clip;
    RunResult r = avhost({path("tagged.y4m"), "--blur", "0", "--out", path("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both texts are cut after the input's header line, so the output's header must have the same
    // length. What follows must match to the byte, the Ib parameters included.
    EXPECT_EQ(slurp(path("out.y4m")).substr(clip.find('\n') + 1), clip.substr(clip.find('\n') + 1));
    r = avhost({path("tagged.y4m"), "--blur", "0", "--out", path("frames/")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("frame 1 carries the Y4M frame parameters 'Ib', which PNG frames cannot keep"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("frames")));
    // Skips only from here on: the Y4M and PNG checks above need no FFmpeg and have already run.
    SKIP_WITHOUT_FFMPEG();
    r = avhost({path("tagged.y4m"), "--blur", "0", "--out", path("out.mp4")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("frame 1 carries the Y4M frame parameters 'Ib', which " + path("out.mp4") +
                         " cannot keep; write a .y4m"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.mp4")));
}

TEST_F(AvhostE2e, NoFrameCap) {
    // 1,000,005 frames of 2x2 with the effect off (the plugin passes each
    // frame straight back), so the run takes seconds, not hours.
    {
        // The block closes the file before avhost starts, which writes out whatever is still
        // buffered.
        std::ofstream clip(path("long.y4m"), std::ios::binary);
        clip << "YUV4MPEG2 W2 H2 F30:1\n";
        // A 2x2 I420 frame is 4 + 1 + 1 = 6 bytes, so with its marker each frame takes 12 bytes
        // and the clip about 12 MB.
        const std::string frame = std::string("FRAME\n") + std::string(6, '\x80');
        std::string chunk;
        // A thousand frames are joined into one chunk and written a thousand times, then five more
        // follow. The total of 1,000,005 lies just past a million, where a round limit would show.
        for (int i = 0; i < 1000; ++i) chunk += frame;
        for (int i = 0; i < 1000; ++i) clip << chunk;
        for (int i = 0; i < 5; ++i) clip << frame;
    }
    const RunResult r = avhost({path("long.y4m"), "--set", "green_screen_mode=off", "--out", path("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1000005 frames written"), std::string::npos) << r.out;
    // Compares from the first line end on, so the header lines may differ but the frames may not.
    const std::string out = slurp(path("out.y4m")), in = slurp(path("long.y4m"));
    EXPECT_EQ(out.substr(out.find('\n')), in.substr(in.find('\n')));
}

TEST_F(AvhostE2e, VerboseShowsThePortraitLibrarysReasonForAFailedLoad) {
    std::filesystem::create_directory(path("badmodels"));
    // The file has the name avhost looks for but holds no model, so the run gets past the check
    // for a missing file and fails when the plugin loads it. That is why the status is 1, not the
    // 2 of a missing model.
    std::ofstream(path("badmodels/selfie_segmentation_landscape.tflite")) << "not a model";
    const RunResult r = avhost({portraitClip(), "--blur", "1", "--models", path("badmodels"), "--verbose"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("avhost: portrait library [level 3] aw_effect_bg_init: cannot load model '" +
                         path("badmodels/selfie_segmentation_landscape.tflite") + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("avhost: plugin call load(\"" + path("badmodels") + "\") = -8"), std::string::npos) << r.err;
}

TEST_F(AvhostE2e, PluginLogAndCallsReachStderrOnlyWhenVerbose) {
    const std::string clip = portraitClip();
    RunResult r = avhost({clip, "--blur", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // stderr is a file in these runs, not a terminal, and it must be completely empty after a
    // successful run without --verbose.
    EXPECT_EQ(r.err, "") << "neither log lines nor a progress bar belong on a non-terminal stderr";
    r = avhost({clip, "--blur", "1", "--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[rtc plugin log] CNRVAvPlugin.cpp:"), std::string::npos) << r.err;
    // These lines are looked for one by one, so their order is not checked. They cover both
    // sources of verbose output: the plugin's own log and avhost's record of its calls.
    for (const char* line : {"setParameter Enter >>>>", "load Enter >>>>", "activate Enter >>>>", "unload Exit <<<<<",
                             "avhost: plugin call setParameter(\"blur_level\", \"1\") = 0",
                             "avhost: plugin call queryInterface(0xF5AF0002) = observer",
                             "avhost: plugin call unload() = 0"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
}

// ---- refusals: nothing of the user's is lost, and the message says what to do

// A run that must fail without touching any output. "@name" stands for that
// file of the temp dir; every file named in kept holds "precious" before the
// run and must hold it after; nothing named in absent may exist after.
struct SafeCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
    // The defaults from here down let a row stop at the last field it needs.
    std::vector<std::string> kept = {};
    std::vector<std::string> absent = {};
    long long fileSizeLimit = 0; // the disk is "full" past this many bytes
    bool needsFfmpeg = false;
};

// A picture too wide for avhost, with a name longer than messages shorten.
const std::string kWidePicture = "wide_" + std::string(100, 'w') + ".png";

class AvhostSafeOutputs : public AvhostE2e, public ::testing::WithParamInterface<SafeCase> {
protected:
    // The temp dir's entries but the captured output of the runs.
    std::set<std::string> fileNames() const {
        // The capture files are taken out because the first run creates them. Without FFmpeg that
        // is the run under test, and they would look like files it left behind. Only names at the
        // top level are listed.
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_Dir)) names.insert(e.path().filename().string());
        names.erase("stdout.txt");
        names.erase("stderr.txt");
        return names;
    }

    void makeFiles() {
        std::ofstream(path("text.txt")) << "just some words\n";
        std::ofstream(path("c444.y4m"), std::ios::binary) << "YUV4MPEG2 W4 H4 F30:1 C444\nFRAME\n" << std::string(48, 'x');
        std::ofstream(path("huge.y4m"), std::ios::binary) << "YUV4MPEG2 W9000 H4 F30:1\n";
        std::ofstream(path("empty.y4m"), std::ios::binary) << "YUV4MPEG2 W4 H4 F30:1\n";
        std::ofstream(path("broken.png"), std::ios::binary) << "\x89PNG\r\n\x1a\n" << std::string(64, '\x7f');
        std::filesystem::create_directory(path("somedir"));
        std::filesystem::create_directory(path("nomodels"));
        writeClip("ok.y4m", {toFrame(portraitRgba())});
        writeClip("cut.y4m", {toFrame(portraitRgba()), toFrame(portraitRgba())});
        std::ofstream(path("cut.y4m"), std::ios::binary | std::ios::app) << "FRAME\n" << std::string(1000, 'x');
        portraitVideo();
        writePng("bg.png", rampPicture());
        std::filesystem::create_hard_link(path("ok.y4m"), path("okalias.y4m"));
        std::ofstream(path("nul.y4m"), std::ios::binary) << std::string("YUV4MPEG2 W2 H2 I\0 F30:1\nFRAME\n123456", 37);
        std::ofstream(path("crlf.y4m"), std::ios::binary) << "YUV4MPEG2 W2 H2 F30:1 C420jpeg\r\nFRAME\r\n123456";
        std::ofstream(path("text.png")) << "just some words\n";
        {
            awimg::Image wide;
            wide.width = 9000;
            wide.height = 2;
            wide.channels = 4;
            wide.pixels.assign(std::size_t(9000) * 2 * 4, 200);
            writePng(kWidePicture, wide);
        }
        std::filesystem::create_directory(path("seq"));
        for (const char* name : {"seq/frame_000001.png", "seq/frame_000002.png"}) writePng(name, portraitRgba());
        std::filesystem::create_directory(path("badmodels"));
        std::ofstream(path("badmodels/selfie_segmentation_landscape.tflite")) << "not a model";
        // A copy of the model, and a link to it that looks like an output.
        std::filesystem::create_directory(path("models"));
        std::filesystem::copy_file(MODELS_DIR "/selfie_segmentation_landscape.tflite",
                                   path("models/selfie_segmentation_landscape.tflite"));
#ifndef _WIN32 // a symbolic link needs a privilege there
        std::filesystem::create_symlink(path("models/selfie_segmentation_landscape.tflite"), path("model.y4m"));
#endif
    }
};

TEST_P(AvhostSafeOutputs, RefusesAndKeepsEveryFile) {
    const SafeCase& c = GetParam();
    if (c.needsFfmpeg) SKIP_WITHOUT_FFMPEG();
    makeFiles();
    // Written after makeFiles, so a name listed in kept loses any content it had as a fixture.
    // Cases that need the file as real input must not list it there.
    for (const std::string& k : c.kept) std::ofstream(path(k), std::ios::binary) << "precious";
    // Taken after the precious files exist and before the run, so any difference afterwards is the
    // run's doing.
    const std::set<std::string> filesBefore = fileNames();
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        // The @ turns into the temp dir with its slash, so "@new/out.y4m" becomes a path below it.
        // It is replaced wherever it stands in the argument.
        std::string arg = a;
        for (std::size_t at = arg.find('@'); at != std::string::npos; at = arg.find('@'))
            arg.replace(at, 1, m_Dir);
        args.push_back(arg);
    }
    const RunResult r = avhost(args, e2e::kNullDevice, c.fileSizeLimit);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // One line of avhost's, the last (libpng prints its own line before a
    // failed write's).
    EXPECT_EQ(r.err.back(), '\n');
    // The first "avhost: " must be where the last line starts, which allows lines of others before
    // it but only one of avhost's. For "libpng error\navhost: x\n" the search for the previous
    // line end finds 12, and both sides are 13. With a single line, npos + 1 gives 0.
    EXPECT_EQ(r.err.find("avhost: "), r.err.rfind('\n', r.err.size() - 2) + 1) << r.err;
    for (const std::string& k : c.kept) EXPECT_EQ(slurp(path(k)), "precious") << k;
    for (const std::string& a : c.absent) EXPECT_FALSE(std::filesystem::exists(path(a))) << a;
    // An equal listing covers what kept and absent do not name, such as a temporary file with a
    // name of avhost's choosing.
    EXPECT_EQ(fileNames(), filesBefore) << "a temporary file or folder was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Avhost, AvhostSafeOutputs,
    ::testing::Values(
        SafeCase{"MissingFile", {"@nothing.y4m"}, 2, "nothing.y4m: No such file or directory"},
        SafeCase{"Directory", {"@somedir"}, 2, "is a folder, not a clip or picture"},
        SafeCase{"NotAVideo", {"@text.txt"}, 2, "text.txt: Invalid data found when processing input", {}, {}, 0, true},
        SafeCase{"TooLarge", {"@huge.y4m"}, 2, "W9000 is not a size from 1 to 8192"},
        SafeCase{"ZeroFrames", {"@empty.y4m", "--compare", "@cmp.png", "--out", "@new/out.y4m"}, 2,
                 "empty.y4m holds no frames; nothing was written", {}, {"cmp.png", "new"}},
        SafeCase{"CutOffClip", {"@cut.y4m", "--blur", "3", "--out", "@out.y4m", "--force"}, 2,
                 "truncated mid-frame: frame 3 has 1000 of 55296 bytes; the 2 frames before it were processed, "
                 "and no output was changed", {"out.y4m"}},
        SafeCase{"MissingBackground", {"@ok.y4m", "--background", "@none.png"}, 2, "none.png: No such file"},
        SafeCase{"RefusedPicture", {"@ok.y4m", "--background", "@broken.png", "--out", "@out.y4m", "--force"}, 2,
                 "the plugin refused background_picture=", {"out.y4m"}},
        SafeCase{"BlurNineWithForce", {"@ok.y4m", "--blur", "9", "--out", "@out.y4m", "--force"}, 2,
                 "--blur 9: the blur level is a whole number from 0 (none) to 8", {"out.y4m"}},
        SafeCase{"BlurNineMakesNoFolder", {"@ok.y4m", "--blur", "9", "--out", "@new/deeper/out.y4m"}, 2,
                 "--blur 9:", {}, {"new"}},
        SafeCase{"GreenInCapitals", {"@ok.y4m", "--set", "green_screen_mode=ON", "--out", "@out.y4m", "--force"}, 2,
                 "the plugin takes only on or off, in lower case", {"out.y4m"}},
        SafeCase{"UnknownKey", {"@ok.y4m", "--set", "colour=red"}, 2,
                 "the plugin refused colour=red: result -1; the plugin knows background_picture, green_screen_mode and blur_level"},
        SafeCase{"ModelsMissing", {"@ok.y4m", "--models", "@nomodels", "--out", "@out.y4m", "--force"}, 2,
                 "nomodels/selfie_segmentation_landscape.tflite, which is missing", {"out.y4m"}},
        SafeCase{"BackgroundAsCompare", {"@ok.y4m", "--background", "@bg2.png", "--compare", "@bg2.png", "--force"}, 2,
                 "bg2.png is the background picture; an input is never overwritten", {"bg2.png"}},
        SafeCase{"ModelDamaged", {"@ok.y4m", "--models", "@badmodels", "--out", "@out.y4m", "--force"}, 1,
                 "badmodels/selfie_segmentation_landscape.tflite is not a usable segmentation model", {"out.y4m"}},
        SafeCase{"ClipAsOutput", {"@ok.y4m", "--out", "@ok.y4m", "--force"}, 2, "is the input clip"},
        // A folder that does not exist yet is made, and its ".." is the folder before it.
        SafeCase{"ClipThroughAFolderNotThere", {"@ok.y4m", "--blur", "1", "--out", "@nothere/../ok.y4m"}, 2,
                 "nothere/../ok.y4m is the input clip", {}, {"nothere"}},
        SafeCase{"BackgroundThroughAFolderNotThere",
                 {"@ok.y4m", "--background", "@bg.png", "--out", "@gone/../bg.png", "--force"}, 2,
                 "gone/../bg.png is the background picture", {}, {"gone"}},
        SafeCase{"CompareUnderAFile", {"@ok.y4m", "--blur", "1", "--out", "@out.y4m", "--compare", "@text.txt/c.png",
                                       "--force"}, 2, "text.txt is not a folder", {"out.y4m"}},
        SafeCase{"FramesFolderWithOtherFiles", {"@ok.y4m", "--blur", "1", "--out", "@somedir/", "--force"}, 2,
                 "holds notes.txt, which avhost did not write", {"somedir/notes.txt"}},
        SafeCase{"FramesFolderOfTheInput", {"@seq/frame_%06d.png", "--blur", "1", "--out", "@seq/", "--force"}, 2,
                 "seq/ holds the input clip, and PNG frames replace the folder as a whole", {}, {}, 0, true},
        SafeCase{"UnlistedContainerOgv", {"@ok.y4m", "--blur", "1", "--out", "@o.ogv"}, 2,
                 "o.ogv: avhost writes FILE.mp4", {}, {"o.ogv"}},
        SafeCase{"UnlistedContainerTs", {"@ok.y4m", "--blur", "1", "--out", "@o.ts"}, 2, ": avhost writes", {}, {"o.ts"}},
        SafeCase{"UnlistedContainerGif", {"@ok.y4m", "--blur", "1", "--out", "@o.gif"}, 2, ": avhost writes", {}, {"o.gif"}},
        SafeCase{"TextNamedAsPicture", {"@text.png", "--blur", "1"}, 2,
                 "text.png is named as a picture, but is not a PNG or JPEG one"},
        SafeCase{"DeviceThatIsNoCamera", {"/dev/zero", "--blur", "1"}, 2,
                 "/dev/zero is a device but not a camera (V4L2)"},
        SafeCase{"LongNameInASentenceIsNotCut", {"@" + kWidePicture, "--blur", "1"}, 2,
                 kWidePicture + "': picture is 9000 x 2, larger than the limit of 8192 per side"},
        SafeCase{"RawFormatOfAnMp4", {"@portrait.mp4", "--format", "raw", "--size", "64x64", "--blur", "1", "--out",
                                      "@r.yuv"}, 2, "portrait.mp4 is an MP4 or MOV file, not headerless I420; leave out --format raw",
                 {}, {"r.yuv"}, 0, true},
        SafeCase{"Y4mControlByte", {"@nul.y4m", "--blur", "0", "--out", "@out.y4m"}, 2,
                 "Y4M header holds the control byte \\x00 at byte 18", {}, {"out.y4m"}},
        SafeCase{"Y4mCrLf", {"@crlf.y4m", "--blur", "0", "--out", "@out.y4m"}, 2,
                 "Y4M header ends in CR LF (a Windows line end)", {}, {"out.y4m"}},
        SafeCase{"ClipByHardLink", {"@ok.y4m", "--blur", "1", "--out", "@okalias.y4m", "--force"}, 2, "is the input clip"},
        SafeCase{"ModelByLinkAsOutput", {"@ok.y4m", "--models", "@models", "--blur", "1", "--out", "@model.y4m", "--force"}, 2,
                 "model.y4m is the segmentation model"},
        SafeCase{"OutputAsCompare", {"@ok.y4m", "--out", "@s.png", "--compare", "@s.png", "--force"}, 2,
                 "--out and --compare both name", {"s.png"}},
        SafeCase{"ExistsWithoutForce", {"@ok.y4m", "--blur", "1", "--out", "@out.y4m"}, 2,
                 "out.y4m exists; add --force to replace it", {"out.y4m"}},
        SafeCase{"PluginMissing", {"@ok.y4m", "--plugin", "@libnone.so"}, 2, "is missing or unreadable"},
        SafeCase{"PluginForeign", {"@ok.y4m", "--plugin", "@text.txt"}, 2, "will not load"},
        SafeCase{"PluginWithoutFactory", {"@ok.y4m", "--plugin", PLAIN_LIBRARY}, 2, "registered no \"KivoAVPlugin\""},
        SafeCase{"ControlBytesEscaped", {"@bad\x1b[2Jname.y4m"}, 2, "bad\\x1b[2Jname.y4m: No such file"},
        SafeCase{"UnknownOption", {"--frobnicate"}, 2, "unknown option --frobnicate"},
        SafeCase{"NoCamera", {"--input", "/dev/video99", "--out", "@cam.mp4"}, 2, "/dev/video99: ", {}, {"cam.mp4"}, 0, true},
        SafeCase{"NotALoopbackDevice", {"@ok.y4m", "--output-device", "@text.txt"}, 2,
                 "text.txt is not a video device that takes frames; load v4l2loopback first", {}, {}, 0, true},
        SafeCase{"DeviceNotALoopback", {"@ok.y4m", "--output-device", "/dev/null"}, 2,
                 "/dev/null is not a video device that takes frames", {}, {}, 0, true},
        SafeCase{"DiskFullY4m", {"@portrait.y4m", "--blur", "1", "--out", "@out.y4m", "--force"}, 1,
                 "out.y4m: File too large", {"out.y4m"}, {}, 100000},
        SafeCase{"DiskFullMp4", {"@portrait.mp4", "--blur", "1", "--out", "@out.mp4", "--force"}, 1, "out.mp4: ",
                 {"out.mp4"}, {}, 2000, true},
        SafeCase{"DiskFullPngFrames", {"@portrait.y4m", "--blur", "1", "--out", "@frames/"}, 1,
                 "frames: cannot write frame 1 (File too large)",
                 {}, {"frames"}, 20000},
        SafeCase{"DiskFullCompare", {"@portrait.y4m", "--blur", "1", "--compare", "@cmp.png", "--force"}, 1,
                 "cmp.png: cannot write the picture (File too large)", {"cmp.png"}, {}, 20000},
        // The raw frame (55296 bytes) fits, the side-by-side picture does not:
        // neither output is replaced.
        SafeCase{"DiskFullCompareKeepsTheOtherOutput",
                 {"@ok.y4m", "--blur", "1", "--out", "@out.yuv", "--compare", "@cmp.png", "--force"}, 1,
                 "cmp.png: cannot write the picture (File too large); no output was changed", {"out.yuv", "cmp.png"},
                 {}, 70000}),
    [](const ::testing::TestParamInfo<SafeCase>& i) { return std::string(i.param.name); });

// ---- outputs that are replaced: all together, folders whole, any name ----

// A run that succeeds over earlier outputs. "@" stands for the temp dir;
// every output in old holds "old" (a folder: old_frames PNG frames) before
// the run; after it, made lists the outputs with the frames each must hold
// (a folder: its PNG files, a .png: one picture), and nothing else may be
// left beside them.
struct StagedCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> old;
    std::vector<std::pair<std::string, int>> made;
    int oldFrames = 0;
};

class AvhostStagedOutputs : public AvhostE2e, public ::testing::WithParamInterface<StagedCase> {};

TEST_P(AvhostStagedOutputs, ReplacesEveryOutputOnlyWhenTheRunSucceeded) {
    const StagedCase& c = GetParam();
    portraitClip();
    for (const std::string& o : c.old) {
        if (o.back() == '/') {
            std::filesystem::create_directories(path(o));
            for (int i = 1; i <= c.oldFrames; ++i) {
                char name[32];
                std::snprintf(name, sizeof(name), "frame_%06d.png", i);
                writePng(o + name, rampPicture());
            }
        } else {
            std::ofstream(path(o), std::ios::binary) << "old";
        }
    }
    std::vector<std::string> args;
    for (std::string a : c.args) {
        for (std::size_t at = a.find('@'); at != std::string::npos; at = a.find('@')) a.replace(at, 1, m_Dir);
        args.push_back(a);
    }
    const RunResult r = avhost(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> expected = {"portrait.y4m", "stdout.txt", "stderr.txt"};
    for (const auto& [name, frames] : c.made) {
        const std::string top = name.substr(0, name.find('/'));
        expected.insert(top);
        if (name.back() == '/') {
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(path(name))) names.push_back(e.path().filename().string());
            EXPECT_EQ(names.size(), std::size_t(frames)) << name << ": frames of the earlier run were left";
            awimg::Image first;
            std::string error;
            EXPECT_TRUE(awimg::decodeFile(path(name) + "frame_000001.png", &first, &error)) << error;
            EXPECT_EQ(first.width, kW);
#ifndef _WIN32
            // Made with the mode any folder of the user's gets.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            struct stat st {};
            ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask) << name;
#endif
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
            awimg::Image picture;
            std::string error;
            EXPECT_TRUE(awimg::decodeFile(path(name), &picture, &error)) << error;
        } else {
            EXPECT_EQ(readClip(path(name)).size(), std::size_t(frames)) << name;
        }
    }
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_Dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, expected) << "a staged output or a folder made for one was left behind";
}

const std::string kLongName = std::string(251, 'n') + ".y4m"; // 255 bytes, the most a name may have

INSTANTIATE_TEST_SUITE_P(
    Avhost, AvhostStagedOutputs,
    ::testing::Values(
        StagedCase{"AllOutputsTogether",
                   {"@portrait.y4m", "--blur", "1", "--out", "@out.y4m", "--compare", "@cmp.png", "--force"},
                   {"out.y4m", "cmp.png"}, {{"out.y4m", 3}, {"cmp.png", 1}}},
        StagedCase{"FramesFolderReplacedWhole", {"@portrait.y4m", "--blur", "1", "--out", "@frames/", "--force"},
                   {"frames/"}, {{"frames/", 3}}, 20},
        StagedCase{"FramesFolderNew", {"@portrait.y4m", "--blur", "1", "--out", "@new/frames/"}, {},
                   {{"new/frames/", 3}}},
        StagedCase{"FramesFolderEmpty", {"@portrait.y4m", "--blur", "1", "--out", "@empty/"}, {"empty/"},
                   {{"empty/", 3}}},
        StagedCase{"LongestName", {"@portrait.y4m", "--blur", "1", "--out", "@" + kLongName, "--force"}, {kLongName},
                   {{kLongName, 3}}},
        StagedCase{"ThroughAFolderNotThere", {"@portrait.y4m", "--blur", "1", "--out", "@nothere/../new.y4m"}, {},
                   {{"new.y4m", 3}}}),
    [](const ::testing::TestParamInfo<StagedCase>& i) { return std::string(i.param.name); });

#ifndef _WIN32
// ---- stop requests: every one ends every run promptly -------------------

enum class Scene { PacedSleep, BlockedPipe, BlockedFfmpegRead, NormalRun };

struct StopCase {
    const char* signal; // as kill takes it
    int number;
    Scene scene;
};

class AvhostStopRequests : public AvhostE2e, public ::testing::WithParamInterface<StopCase> {};

// The bound on the time from the signal to the exit is a behaviour check
// ("stops promptly", against a wait of eight seconds or more), loose enough
// for a loaded machine; avhost looks at the request every 50 ms.
TEST_P(AvhostStopRequests, EndTheRunPromptlyAndLeaveNoStagedFile) {
    const StopCase& c = GetParam();
    if (c.scene == Scene::BlockedFfmpegRead) SKIP_WITHOUT_FFMPEG();
    const Frame f = toFrame(portraitRgba());
    std::string run;
    switch (c.scene) {
    case Scene::PacedSleep: {
        // A frame every eight seconds, played at its pace.
        writeClip("slow.y4m", std::vector<Frame>(3, f));
        std::string clip = slurp(path("slow.y4m"));
        clip.replace(clip.find("F30:1"), 5, "F1:8");
        std::ofstream(path("slow.y4m"), std::ios::binary) << clip;
        run = "\"$AVHOST\" slow.y4m --blur 1 --realtime --out out.y4m --force & pid=$!\n";
        break;
    }
    // The writer sends the clip and then nothing, holding its end open.
    case Scene::BlockedPipe:
        portraitClip();
        ASSERT_EQ(::mkfifo(path("live.fifo").c_str(), 0600), 0);
        run = "(cat portrait.y4m; exec sleep 30) > live.fifo & feeder=$!\n"
              "\"$AVHOST\" live.fifo --blur 1 --out out.y4m --force & pid=$!\n";
        break;
    case Scene::BlockedFfmpegRead:
        videoOf(portraitClip(), "portrait.mkv");
        ASSERT_EQ(::mkfifo(path("live.fifo").c_str(), 0600), 0);
        run = "(cat portrait.mkv; exec sleep 30) > live.fifo & feeder=$!\n"
              "\"$AVHOST\" - --blur 1 --out out.mkv --force < live.fifo & pid=$!\n";
        break;
    case Scene::NormalRun:
        writePng("still.png", portraitRgba());
        run = "\"$AVHOST\" still.png --frames 1000000 --blur 1 --out out.y4m --force & pid=$!\n";
        break;
    }
    // From a pipe, what came before the request is the run's result; FFmpeg
    // is still reading the start of its stream (three frames do not end its
    // probe), so that run has nothing yet and says so.
    const bool live = c.scene == Scene::BlockedPipe;
    const std::string out = c.scene == Scene::BlockedFfmpegRead ? "out.mkv" : "out.y4m";
    std::ofstream(path(out), std::ios::binary) << "precious";
    const RunResult r = shell(run + "sleep 2; start=$(date +%s%N); kill -" + c.signal +
                              " $pid; wait $pid; rc=$?; end=$(date +%s%N)\n"
                              "echo \"rc=$rc ms=$(( (end - start) / 1000000 ))\"; [ -z \"$feeder\" ] || kill $feeder; exit 0");
    int rc = -1, ms = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.rfind("rc="), "rc=%d ms=%d", &rc, &ms), 2) << r.out << r.err;
    EXPECT_LT(ms, 3000) << r.err;
    if (live) {
        EXPECT_EQ(rc, 0) << r.err;
        EXPECT_NE(r.out.find("(stopped by an interrupt)"), std::string::npos) << r.out;
        EXPECT_EQ(readClip(path(out)).size(), std::size_t(kFrames));
    } else {
        EXPECT_EQ(rc, 128 + c.number) << r.err;
        EXPECT_NE(r.err.find(std::string("stopped by SIG") + c.signal), std::string::npos) << r.err;
        EXPECT_EQ(slurp(path(out)), "precious") << "a stopped file run replaced its output";
    }
    for (const auto& e : std::filesystem::directory_iterator(m_Dir))
        EXPECT_EQ(e.path().filename().string().find(".avhost-"), std::string::npos) << e.path();
}

std::vector<StopCase> stopCases() {
    std::vector<StopCase> cases;
    for (Scene scene : {Scene::PacedSleep, Scene::BlockedPipe, Scene::BlockedFfmpegRead, Scene::NormalRun})
        for (const auto& [name, number] : std::vector<std::pair<const char*, int>>{
                 {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"XFSZ", SIGXFSZ}})
            cases.push_back({name, number, scene});
    return cases;
}

std::string stopCaseName(const ::testing::TestParamInfo<StopCase>& i) {
    static const char* const kScenes[] = {"PacedSleep", "BlockedPipe", "BlockedFfmpegRead", "NormalRun"};
    return std::string(kScenes[int(i.param.scene)]) + "Sig" + i.param.signal;
}

INSTANTIATE_TEST_SUITE_P(Avhost, AvhostStopRequests, ::testing::ValuesIn(stopCases()), stopCaseName);

// Ctrl-C while avhost waits for a FIFO's writer says so, not that nothing came.
TEST_F(AvhostE2e, StopDuringTheFifoWaitSaysSo) {
    ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
    const RunResult r = shell("\"$AVHOST\" in.fifo --blur 1 --fifo-wait 30 & pid=$!\nsleep 1; kill -INT $pid; wait $pid");
    EXPECT_EQ(r.status, 130);
    EXPECT_NE(r.err.find("stopped by SIGINT while waiting for the first bytes on the FIFO"), std::string::npos) << r.err;
}
#endif

// A reader that closes standard output early ends the stream: said as
// that, not as a failed output.
TEST_F(AvhostE2e, ClosedStandardOutputIsSaidSo) {
    portraitClip();
    const RunResult r = shell("\"$AVHOST\" portrait.y4m --blur 0 --out - 2>err.txt | head -c 1000 >/dev/null; cat err.txt");
    EXPECT_NE(r.out.find("the reader of standard output closed it during frame"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no output was changed"), std::string::npos) << r.out;
}

// Containers outside --help's list are refused before any frame, and so is
// audio a container takes by its codec but not in fact (Opus in MOV).
TEST_F(AvhostE2e, ContainersAreCheckedBeforeTheFirstFrame) {
    SKIP_WITHOUT_FFMPEG();
    const std::string in = ffmpeg("-f lavfi -i testsrc=size=160x90:rate=10 -f lavfi -i sine=sample_rate=48000 -t 0.3 "
                                  "-c:v libx264 -c:a libopus -pix_fmt yuv420p", "opus.mkv");
    RunResult r = avhost({in, "--blur", "1", "--out", path("out.mov"), "--verbose"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("out.mov: cannot be written ("), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("plugin call"), std::string::npos) << "the plugin was started first";
    EXPECT_FALSE(std::filesystem::exists(path("out.mov")));
    r = avhost({in, "--blur", "1", "--out", path("out.mov"), "--no-audio"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A gap in the timestamps is not slept through by a paced run, and the
// summary says so: an hour between two Y4M frames.
TEST_F(AvhostE2e, LongGapsAreNotSleptThrough) {
    writeClip("gap.y4m", std::vector<Frame>(2, toFrame(portraitRgba())));
    std::string clip = slurp(path("gap.y4m"));
    clip.replace(clip.find("F30:1"), 5, "F1:3600");
    std::ofstream(path("gap.y4m"), std::ios::binary) << clip;
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = avhost({path("gap.y4m"), "--blur", "1", "--realtime", "--out", path("out.y4m")});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(seconds, 60.0) << "the hour was waited for";
    EXPECT_NE(r.out.find("1 gap of 3600.0 s in the timestamps not waited for"), std::string::npos) << r.out;
    EXPECT_EQ(readClip(path("out.y4m")).size(), 2u);
}

} // namespace
