// avhost run as a user runs it: a separate process on small clips made here,
// through the manager, the plugin and the reference engine. The checks look
// at the frames it writes, and at the exit status and message of bad input.
#include "image_io.h"
#include "test_assets.h"
#include "y4m.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <libyuv/scale_argb.h>

extern char** environ;

namespace {

struct RunResult {
    int status = -1; // exit status; -1 when it did not exit normally
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plain I420 frame with plane accessors.
struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> data;
    int cw() const { return (width + 1) / 2; }
    int ch() const { return (height + 1) / 2; }
    // plane 0 = Y, 1 = U, 2 = V; x, y in that plane's samples.
    uint8_t at(int plane, int x, int y) const {
        if (plane == 0) return data[std::size_t(y) * width + x];
        const std::size_t base = std::size_t(width) * height + std::size_t(plane - 1) * cw() * ch();
        return data[base + std::size_t(y) * cw() + x];
    }
};

// A rectangle in luma coordinates; chroma uses its half.
struct Box {
    int x0, y0, x1, y1;
};

// Mean absolute difference of a and b over box, all three planes.
double meanDiff(const Frame& a, const Frame& b, Box r) {
    double sum = 0;
    long n = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const int s = plane == 0 ? 1 : 2;
        for (int y = r.y0 / s; y < r.y1 / s; ++y)
            for (int x = r.x0 / s; x < r.x1 / s; ++x, ++n) sum += std::abs(int(a.at(plane, x, y)) - int(b.at(plane, x, y)));
    }
    return sum / double(n);
}

// Luma detail: mean absolute difference between horizontal and vertical
// neighbours inside box.
double detail(const Frame& f, Box r) {
    double sum = 0;
    long n = 0;
    for (int y = r.y0; y + 1 < r.y1; ++y)
        for (int x = r.x0; x + 1 < r.x1; ++x, ++n)
            sum += std::abs(int(f.at(0, x + 1, y)) - int(f.at(0, x, y))) +
                   std::abs(int(f.at(0, x, y + 1)) - int(f.at(0, x, y)));
    return sum / double(n);
}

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
        std::string pattern = ::testing::TempDir() + "avhost_e2e_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_Dir = pattern + "/";
    }
    void TearDown() override { std::filesystem::remove_all(m_Dir); }

    std::string path(const std::string& name) const { return m_Dir + name; }

    // Runs avhost with args; stdout and stderr go to files of the temp dir.
    RunResult avhost(std::vector<std::string> args) {
        args.insert(args.begin(), AVHOST_EXE);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string outPath = path("stdout.txt"), errPath = path("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        RunResult run;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
            return run;
        }
        int wstatus = 0;
        if (::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
        run.out = slurp(outPath);
        run.err = slurp(errPath);
        return run;
    }

    // The fixture frame, as RGBA and as I420.
    static const awimg::Image& portraitRgba() {
        static const awimg::Image image = [] {
            awimg::Image photo, scaled;
            std::string error;
            EXPECT_TRUE(awimg::decodeFile(awtest::assetPath("images/astronaut.png"), &photo, &error)) << error;
            scaled.width = kW;
            scaled.height = kH;
            scaled.channels = 4;
            scaled.pixels.resize(std::size_t(kW) * kH * 4);
            if (photo.width >= 512 && photo.height >= 288)
                libyuv::ARGBScale(photo.pixels.data(), photo.width * 4, 512, 288, scaled.pixels.data(), kW * 4, kW,
                                  kH, libyuv::kFilterBilinear);
            return scaled;
        }();
        return image;
    }

    static Frame toFrame(const awimg::Image& image) {
        Frame f;
        f.width = image.width;
        f.height = image.height;
        EXPECT_TRUE(awimg::imageToI420(image, &f.data));
        return f;
    }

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
        std::fclose(file);
        return p;
    }

    std::string portraitClip() { return writeClip("portrait.y4m", std::vector<Frame>(kFrames, toFrame(portraitRgba()))); }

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
                p[0] = uint8_t(x * 255 / (kW - 1));
                p[1] = uint8_t(40 + y * 100 / (kH - 1));
                p[2] = uint8_t(255 - x * 255 / (kW - 1));
                p[3] = 255;
            }
        return img;
    }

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
        Frame f;
        f.width = info.width;
        f.height = info.height;
        while (reader.readFrame(&f.data, &error) == avhost::y4m::ReadStatus::Frame) frames.push_back(f);
        std::fclose(file);
        return frames;
    }

    std::string m_Dir;
};

TEST_F(AvhostE2e, ReplacedBackgroundComesFromThePicture) {
    const std::string clip = portraitClip();
    const std::string picture = writePng("ramp.png", rampPicture());
    const RunResult r = avhost({clip, "--background", picture, "--out", path("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 frames 256x144"), std::string::npos) << r.out;
    const std::vector<Frame> out = readClip(path("out.y4m"));
    ASSERT_EQ(out.size(), std::size_t(kFrames));
    const Frame in = toFrame(portraitRgba()), pic = toFrame(rampPicture());
    for (const Box& bg : {kBackdrop, kFlag}) {
        EXPECT_GT(meanDiff(in, pic, bg), 30.0) << "fixture: the picture must differ from the backdrop";
        EXPECT_LT(meanDiff(out.back(), pic, bg), 8.0) << "background at x " << bg.x0 << " is not the picture's";
    }
    EXPECT_LT(meanDiff(out.back(), in, kFace), 4.0) << "the face was not kept";
}

TEST_F(AvhostE2e, GreenScreenKeepsTheFigureAndKeysOutTheBackdrop) {
    // The portrait's face and suit stand in front of a studio-green backdrop
    // wherever the photograph is plain backdrop grey or flag.
    awimg::Image shot = portraitRgba();
    const uint8_t green[3] = {0, 177, 64};
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            if (x < kFace.x0 - 30 || x >= kFace.x1 + 32)
                std::copy(green, green + 3, &shot.pixels[(std::size_t(y) * kW + x) * 4]);
    const Frame in = toFrame(shot);
    const std::string clip = writeClip("green.y4m", std::vector<Frame>(kFrames, in));
    const std::string picture = writePng("ramp.png", rampPicture());
    const RunResult r = avhost({clip, "--background", picture, "--green-screen", "--out", path("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Frame> out = readClip(path("out.y4m"));
    ASSERT_EQ(out.size(), std::size_t(kFrames));
    EXPECT_LT(meanDiff(out.back(), in, kFace), 3.0) << "the figure was not kept";
    const Frame pic = toFrame(rampPicture());
    const Box backdrop = {0, 0, kFace.x0 - 34, kH};
    EXPECT_LT(meanDiff(out.back(), pic, backdrop), 8.0) << "the green backdrop was not replaced";
}

struct BlurCase {
    const char* name;
    const char* level;
    double maxDetailRatio; // background detail after / before
};

class AvhostBlur : public AvhostE2e, public ::testing::WithParamInterface<BlurCase> {};

TEST_P(AvhostBlur, LowersBackgroundDetailAndKeepsTheFace) {
    const BlurCase c = GetParam();
    const std::string clip = portraitClip();
    const RunResult r = avhost({clip, "--blur", c.level, "--out", path("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Frame> out = readClip(path("out.y4m"));
    ASSERT_EQ(out.size(), std::size_t(kFrames));
    const Frame in = toFrame(portraitRgba());
    const double before = detail(in, kFlag), after = detail(out.back(), kFlag);
    EXPECT_LE(after, before * c.maxDetailRatio) << "detail " << before << " -> " << after;
    EXPECT_LT(meanDiff(out.back(), in, kFace), 4.0) << "the face was blurred too";
}

INSTANTIATE_TEST_SUITE_P(Levels, AvhostBlur,
                         ::testing::Values(BlurCase{"Light", "2", 0.7}, BlurCase{"Strong", "8", 0.35}),
                         [](const ::testing::TestParamInfo<BlurCase>& i) { return std::string(i.param.name); });

TEST_F(AvhostE2e, BlurLevelZeroLeavesFramesAsTheyAre) {
    const std::string clip = portraitClip();
    const RunResult r = avhost({clip, "--blur", "0", "--out", path("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Frame> out = readClip(path("out.y4m"));
    ASSERT_EQ(out.size(), std::size_t(kFrames));
    EXPECT_EQ(out.back().data, toFrame(portraitRgba()).data);
}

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
    EXPECT_FALSE(std::filesystem::exists(path("frames/frame_000003.png")));
    ASSERT_TRUE(awimg::decodeFile(path("compare.png"), &compare, &error)) << error;
    ASSERT_EQ(compare.width, 2 * kW);
    ASSERT_EQ(compare.height, kH);
    // Right half is the written frame, left half the input.
    const std::size_t row = std::size_t(kW) * 4;
    for (int y = 0; y < kH; y += 17)
        EXPECT_EQ(0, std::memcmp(&compare.pixels[y * 2 * row + row], &frame.pixels[y * row], row)) << "row " << y;
    EXPECT_LT(detail(toFrame(frame), kFlag), detail(toFrame(portraitRgba()), kFlag) * 0.5);
}

TEST_F(AvhostE2e, TruncatedClipKeepsTheFramesBeforeTheCut) {
    const Frame f = toFrame(portraitRgba());
    const std::string clip = writeClip("cut.y4m", {f, f});
    {
        std::ofstream(clip, std::ios::binary | std::ios::app) << "FRAME\n" << std::string(1000, 'x');
    }
    const RunResult r = avhost({clip, "--blur", "3", "--out", path("out.y4m")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("truncated mid-frame: frame 3 has 1000 of 55296 bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the 2 frames before it were processed and kept"), std::string::npos) << r.err;
    EXPECT_EQ(readClip(path("out.y4m")).size(), 2u);
}

TEST_F(AvhostE2e, ExistingOutputIsKeptWithoutForceAndReplacedWithIt) {
    const std::string clip = portraitClip();
    std::ofstream(path("out.y4m")) << "precious";
    RunResult r = avhost({clip, "--blur", "1", "--out", path("out.y4m")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("exists (use --force to overwrite)"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(path("out.y4m")), "precious");
    r = avhost({clip, "--blur", "1", "--out", path("out.y4m"), "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readClip(path("out.y4m")).size(), std::size_t(kFrames));
}

TEST_F(AvhostE2e, PluginLogReachesStderrOnlyWhenVerbose) {
    const std::string clip = portraitClip();
    RunResult r = avhost({clip, "--blur", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "neither log lines nor a progress bar belong on a non-terminal stderr";
    r = avhost({clip, "--blur", "1", "--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[rtc plugin log] CNRVAvPlugin.cpp:"), std::string::npos) << r.err;
    for (const char* line : {"setParameter Enter >>>>", "load Enter >>>>", "activate Enter >>>>", "unload Exit <<<<<"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
}

TEST_F(AvhostE2e, MissingModelIsNamedInTheMessageAndTheLog) {
    std::filesystem::create_directory(path("no_models"));
    writeClip("ok.y4m", {toFrame(portraitRgba())});
    const std::string model = "'" + path("no_models") + "/selfie_segmentation_landscape.tflite' not found";
    RunResult r = avhost({path("ok.y4m"), "--blur", "1", "--models", path("no_models")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("result -6 (aw_effect_bg_init: model file " + model + ")"), std::string::npos) << r.err;
    r = avhost({path("ok.y4m"), "--blur", "1", "--models", path("no_models"), "--verbose"});
    EXPECT_NE(r.err.find("[AW_Portrait_SDK] "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(model), std::string::npos) << r.err;
}

// One kind of bad input: the files it needs and the arguments it is run with.
struct BadInputCase {
    const char* name;
    std::vector<std::string> args; // "@name" stands for that file of the temp dir
    const char* message;
};

class AvhostBadInput : public AvhostE2e, public ::testing::WithParamInterface<BadInputCase> {
protected:
    void makeFiles() {
        std::ofstream(path("text.txt")) << "just some words\n";
        std::ofstream(path("c444.y4m")) << "YUV4MPEG2 W4 H4 F30:1 C444\nFRAME\n" << std::string(48, 'x');
        std::ofstream(path("huge.y4m")) << "YUV4MPEG2 W9000 H4 F30:1\n";
        std::ofstream(path("broken.png"), std::ios::binary) << "\x89PNG\r\n\x1a\n" << std::string(64, '\x7f');
        std::filesystem::create_directory(path("somedir"));
        writeClip("ok.y4m", {toFrame(portraitRgba())});
    }
};

TEST_P(AvhostBadInput, ExitsTwoWithOneClearLine) {
    makeFiles();
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) args.push_back(a[0] == '@' ? path(a.substr(1)) : a);
    const RunResult r = avhost(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("avhost: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AvhostBadInput,
    ::testing::Values(
        BadInputCase{"MissingFile", {"@nothing.y4m"}, "nothing.y4m: No such file or directory"},
        BadInputCase{"Directory", {"@somedir"}, "is a directory"},
        BadInputCase{"NotAClip", {"@text.txt"}, "input must be a Y4M clip or a PNG/JPEG picture"},
        BadInputCase{"NotI420", {"@c444.y4m"}, "C444 is not 8-bit 4:2:0 (I420)"},
        BadInputCase{"TooLarge", {"@huge.y4m"}, "W9000 is not a size from 1 to 8192"},
        BadInputCase{"MissingBackground", {"@ok.y4m", "--background", "@none.png"}, "none.png: No such file"},
        BadInputCase{"RefusedPicture", {"@ok.y4m", "--background", "@broken.png"},
                     "the plugin refused background_picture="},
        BadInputCase{"RefusedBlurLevel", {"@ok.y4m", "--blur", "9"}, "the plugin refused blur_level=9: result -1"},
        BadInputCase{"RefusedKey", {"@ok.y4m", "--set", "colour=red"}, "the plugin refused colour=red: result -1"},
        BadInputCase{"PluginMissing", {"@ok.y4m", "--plugin", "@libnone.so"}, "is missing or unreadable"},
        BadInputCase{"PluginForeign", {"@ok.y4m", "--plugin", "@text.txt"}, "will not load"},
        BadInputCase{"PluginWithoutFactory", {"@ok.y4m", "--plugin", PLAIN_LIBRARY},
                     "registered no \"KivoAVPlugin\""},
        BadInputCase{"OutputIsInput", {"@ok.y4m", "--out", "@ok.y4m", "--force"}, "is the input"},
        BadInputCase{"UnknownOption", {"--frobnicate"}, "unknown option --frobnicate"}),
    [](const ::testing::TestParamInfo<BadInputCase>& i) { return std::string(i.param.name); });

} // namespace
