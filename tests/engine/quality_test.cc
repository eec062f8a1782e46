// Effect quality measured against known answers: the synthetic green-screen
// clip's exact matte, the person regions of a real photograph, and the
// hand-drawn person masks of the labelme photographs (stills, a person
// walking at 8 px per frame, a still clip with camera noise).
#include "aw_portrait_sdk.h"
#include "engine_state.h"
#include "green_clip.h"
#include "image_io.h"
#include "matte_eval.h"
#include "scale.h"
#include "test_assets.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace AWPortraitCVX;

struct ClipCase {
    int width, height;
};
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class GreenScreenClip : public ::testing::TestWithParam<ClipCase> {
protected:
    void SetUp() override {
        awpe::Engine::get().setBackground(nullptr);
        aw_effect_bg_release();
    }
    void TearDown() override { aw_effect_set_params(2, true, false, 1, true, 0.07f); }
};

TEST_P(GreenScreenClip, MatteMatchesTheTruth) {
    const ClipCase c = GetParam();
    aw_effect_set_params(2, true, true, 1, true, 0.07f);  // matte view: luma = matte
    for (int index = 0; index < 3; ++index) {
        awtest::GreenFrame g = awtest::makeGreenFrame(c.width, c.height, index);
        ASSERT_EQ(aw_effect_bg_greenscreen(g.i420.data(), c.width, c.height, 72), 0);
        std::size_t both = 0, either = 0, strandTruth = 0, strandFound = 0;
        for (std::size_t i = 0; i < g.truth.size(); ++i) {
            const bool figure = g.i420[i] >= 128;
            both += figure && g.truth[i];
            either += figure || g.truth[i];
        }
        // Thin parts (hair strands: figure pixels at most one pixel from the
        // backdrop on both sides) must survive too, not only the bulk.
        for (int y = 1; y + 1 < c.height; ++y)
            for (int x = 1; x + 1 < c.width; ++x) {
                const std::size_t i = std::size_t(y) * c.width + x;
                if (!g.truth[i] || g.rimDepth[i] > 1) continue;
                const bool thin = (!g.truth[i - 1] || !g.truth[i - 2]) && (!g.truth[i + 1] || !g.truth[i + 2]);
                if (!thin) continue;
                ++strandTruth;
                strandFound += g.i420[i] >= 128;
            }
        const double iou = double(both) / double(either);
        std::printf("green screen %dx%d frame %d: matte IoU %.4f, thin-part recall %.3f\n", c.width, c.height, index,
                    iou, strandTruth ? double(strandFound) / strandTruth : 1.0);
        EXPECT_GE(iou, 0.98) << "frame " << index;
        ASSERT_GT(strandTruth, 100u);
        EXPECT_GE(double(strandFound) / strandTruth, 0.6) << "frame " << index;
    }
}

// Mean green excess G - max(R, B), counted where positive, over the figure's
// rim (figure pixels at most rim pixels from the backdrop).
double rimGreenTint(const std::vector<uint8_t>& rgba, int channels, const awtest::GreenFrame& g, int rim) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < g.truth.size(); ++i) {
        if (!g.truth[i] || g.rimDepth[i] > rim) continue;
        const uint8_t* p = &rgba[i * channels];
        sum += std::max(0, int(p[1]) - std::max(int(p[0]), int(p[2])));
        ++n;
    }
    return sum / double(n);
}

TEST_P(GreenScreenClip, NoGreenTintLeftOnTheRim) {
    const ClipCase c = GetParam();
    // A neutral grey background shows any green left in the composite.
    awtest::I420 grey(c.width, c.height, 128, 128, 128);
    ASSERT_EQ(aw_effect_bg_mem(grey.y(), c.width, c.height), 0);
    awtest::GreenFrame g = awtest::makeGreenFrame(c.width, c.height, 1);
    const double before = rimGreenTint(g.rgb, 3, g, 4);
    ASSERT_EQ(aw_effect_bg_greenscreen(g.i420.data(), c.width, c.height, 72), 0);
    awimg::Image out;
    awimg::i420ToImage(g.i420.data(), c.width, c.height, &out);
    const double after = rimGreenTint(out.pixels, 4, g, 4);
    std::printf("green screen %dx%d: rim green excess %.2f before, %.2f after\n", c.width, c.height, before, after);
    EXPECT_GT(before, 15.0);  // the clip does have spill
    EXPECT_LT(after, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GreenScreenClip, ::testing::Values(ClipCase{1280, 720}, ClipCase{853, 481}));

// ---- the real photograph --------------------------------------------------------

using Box = awtest::PixelBox;

// Replacement on the astronaut portrait with the real model: the person's
// face and suit stay, the backdrop, flag and shuttle model become the new
// background. Boxes are in the 512 x 512 photograph. The wall right of her
// neck, above the suit's ring, is judged on its own: the share of it left
// in the output.
struct PhotoCase {
    const char* label;
    int n;          // model: 144 landscape, 256 square
    int cropY0;     // rows of the photograph used as the frame
    int cropRows;
    int frames;
    double maxNeckWall;
};
void PrintTo(const PhotoCase& c, std::ostream* os) { *os << c.label; }

class AstronautReplace : public ::testing::TestWithParam<PhotoCase> {};

TEST_P(AstronautReplace, KeepsThePersonAndChangesTheBackground) {
    const PhotoCase c = GetParam();
    awpe::Engine::get().setBackground(nullptr);
    awimg::Image photo;
    std::string error;
    ASSERT_TRUE(awimg::decodeFile(awtest::assetPath("images/astronaut.png"), &photo, &error, 3)) << error;
    ASSERT_EQ(photo.width, 512);
    awimg::Image crop = photo;
    crop.height = c.cropRows;
    crop.pixels.assign(photo.pixels.begin() + std::size_t(c.cropY0) * 512 * 3,
                       photo.pixels.begin() + std::size_t(c.cropY0 + c.cropRows) * 512 * 3);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(awimg::imageToI420(crop, &frame));
    const std::vector<uint8_t> original = frame;

    const std::string models = awtest::assetPath("models/selfie_segmentation.tflite");
    const std::string dir = models.substr(0, models.rfind('/'));
    ASSERT_EQ(aw_effect_bg_init(dir.c_str(), c.n), 0);
    awtest::I420 blue(64, 64, 41, 240, 110);
    ASSERT_EQ(aw_effect_bg_mem(blue.y(), 64, 64), 0);
    for (int i = 0; i < c.frames; ++i) {  // as a call would run
        frame = original;
        ASSERT_EQ(aw_effect_bg_replace(frame.data(), 512, c.cropRows), 0);
    }
    aw_effect_bg_release();
    const Box person[] = {{190, 90, 260, 160}, {70, 320, 250, 440}, {130, 470, 230, 505}};
    const Box backdrop[] = {{0, 0, 45, 200}, {300, 20, 370, 110}, {470, 60, 510, 200}, {10, 5, 140, 35}, {315, 145, 370, 195}};
    auto meanDiff = [&](const Box& b, bool toBlue) {
        double sum = 0;
        int n = 0;
        for (int y = std::max(b.y0, c.cropY0); y < std::min(b.y1, c.cropY0 + c.cropRows); ++y)
            for (int x = b.x0; x < b.x1; ++x, ++n) {
                const std::size_t i = std::size_t(y - c.cropY0) * 512 + x;
                sum += std::abs(int(frame[i]) - (toBlue ? 41 : int(original[i])));
            }
        return n ? sum / n : -1.0;
    };
    for (const Box& b : person) {
        const double d = meanDiff(b, false);
        if (d < 0) continue;  // outside this crop
        std::printf("astronaut %s: person box (%d,%d)-(%d,%d) luma change %.1f\n", c.label, b.x0, b.y0, b.x1, b.y1, d);
        EXPECT_LT(d, 8.0);
    }
    for (const Box& b : backdrop) {
        const double d = meanDiff(b, true);
        if (d < 0) continue;
        std::printf("astronaut %s: background box (%d,%d)-(%d,%d) distance to new background %.1f\n", c.label, b.x0,
                    b.y0, b.x1, b.y1, d);
        EXPECT_LT(d, 12.0);
    }
    const Box& wall = awtest::kAstronautNeckWall;
    ASSERT_GE(wall.y0, c.cropY0);
    const Box inFrame = {wall.x0, wall.y0 - c.cropY0, wall.x1, wall.y1 - c.cropY0};
    const double left = awtest::oldPictureShare(frame.data(), original.data(), 512, inFrame, 41);
    std::printf("astronaut %s: wall right of the neck (%d,%d)-(%d,%d) share left %.3f\n", c.label, wall.x0, wall.y0,
                wall.x1, wall.y1, left);
    EXPECT_LE(left, c.maxNeckWall);
}

INSTANTIATE_TEST_SUITE_P(Models, AstronautReplace,
                         ::testing::Values(PhotoCase{"Square", 256, 0, 512, 3, 0.05},
                                           PhotoCase{"Landscape", 144, 40, 288, 3, 0.05},
                                           // The sample clip's framing: the square model on the box
                                           // around her takes the wall and shuttle model right of her
                                           // neck for part of her; 30 frames take in several looks.
                                           // That wall was the white cloud of out/compare.png (0.176
                                           // of it left, then 0.009 with the gate; 0.000 now).
                                           PhotoCase{"Sample", 144, 0, 288, 30, 0.05}),
                         [](const auto& info) { return std::string(info.param.label); });

// The README's sample clip itself (avhost --make-sample: a 16:9 window
// over the top of the portrait that zooms in by a twelfth and pans right,
// 60 frames at 640x360), replaced over a flat picture: in its last frame,
// the first picture a new user sees, no cloud of the old wall is left
// between her neck and the right of her suit's ring, nor a band of it
// along her outline. The box is in the last frame's pixels, from the neck
// down past the ring's top right; only its wall counts, up to her
// outline. The band the gate's soft margin left read 0.224 there; the
// edge along the neck and the ring, without it, reads 0.026.
TEST(SampleClip, LeavesNoCloudOfTheWallRightOfTheNeck) {
    awpe::Engine::get().setBackground(nullptr);
    awimg::Image photo;
    std::string error;
    ASSERT_TRUE(awimg::decodeFile(awtest::assetPath("images/astronaut.png"), &photo, &error, 4)) << error;
    constexpr int W = 640, H = 360, kFrames = 60;
    constexpr int kWallLuma = 185;  // the wall is 195-220 there; the neck, the ring and the suit are darker
    const std::string models = awtest::assetPath("models/selfie_segmentation.tflite");
    ASSERT_EQ(aw_effect_bg_init(models.substr(0, models.rfind('/')).c_str(), 144), 0);
    awtest::I420 flat(16, 16, 41, 128, 128);
    ASSERT_EQ(aw_effect_bg_mem(flat.y(), 16, 16), 0);
    awimg::Image scaled;
    scaled.width = W;
    scaled.height = H;
    scaled.channels = 4;
    scaled.pixels.resize(std::size_t(W) * H * 4);
    std::vector<uint8_t> frame, original;
    const double fullWidth = std::min<double>(photo.width, photo.height * 16.0 / 9.0);
    for (int i = 0; i < kFrames; ++i) {
        const double t = 0.5 - 0.5 * std::cos(3.14159265358979 * i / (kFrames - 1));
        const int cropW = int(std::lround(fullWidth * (1.0 - 0.08 * t)));
        const int cropH = std::max(1, int(std::lround(cropW * 9.0 / 16.0)));
        const int x0 = int(std::lround((photo.width - cropW) * 0.5 * t));
        const int y0 = int(std::lround((photo.height - cropH) * 0.05 * t));
        ASSERT_EQ(awpe::scaleArgb(&photo.pixels[(std::size_t(y0) * photo.width + x0) * 4], photo.width * 4, cropW,
                                  cropH, scaled.pixels.data(), W * 4, W, H, awpe::kScaleBilinear),
                  0);
        ASSERT_TRUE(awimg::imageToI420(scaled, &original));
        frame = original;
        ASSERT_EQ(aw_effect_bg_replace(frame.data(), W, H), 0);
    }
    aw_effect_bg_release();
    const awtest::PixelBox cloud = {320, 196, 392, 272};
    const double left = awtest::oldPictureShare(frame.data(), original.data(), W, cloud, 41, kWallLuma);
    std::printf("sample clip, last frame: wall right of the neck (%d,%d)-(%d,%d) share left %.3f\n", cloud.x0,
                cloud.y0, cloud.x1, cloud.y1, left);
    EXPECT_LE(left, 0.04);
}

// ---- photographs with hand-drawn person masks -------------------------------------

// The figures bench/quality prints, held at what the refined matte reached:
// a matte that falls back towards the plain one (IoU 0.668 and 0.782,
// leakage 0.192 and 0.511) fails, and so does one box around everybody
// (IoU 0.807 and 0.819); a crop per person gives 0.861 and 0.848, leakage
// 0.115 and 0.231.
struct LabelmeCase {
    const char* name;
    double minIoU;
    double maxLeakage;
};
void PrintTo(const LabelmeCase& c, std::ostream* os) { *os << c.name; }

std::string labelmeDir() {
    const std::string mask = awtest::assetPath("labelme/2011_000003.png");
    return mask.substr(0, mask.rfind('/'));
}

std::string modelDir() {
    const std::string model = awtest::assetPath("models/selfie_segmentation.tflite");
    return model.substr(0, model.rfind('/'));
}

// Leaves the engine as the next test expects it: no model, no background,
// the plugin's settings.
template <typename Case>
class EngineRun : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override {
        aw_effect_bg_release();
        awpe::Engine::get().setBackground(nullptr);
        aw_effect_set_params(2, true, false, 1, true, 0.07f);
    }
};

class LabelmeReplace : public EngineRun<LabelmeCase> {};

TEST_P(LabelmeReplace, KeepsThePersonAndLittleOfTheOldBackground) {
    const LabelmeCase c = GetParam();
    awtest::TruthFrame t;
    std::string error;
    ASSERT_TRUE(awtest::loadMaskedPhoto(labelmeDir(), c.name, 720, &t, &error)) << error;
    awtest::StillFigures r;
    ASSERT_TRUE(awtest::measureStill(modelDir(), 144, t, awtest::truthBands(t), &r));
    std::printf("%s: IoU %.3f, leakage %.3f, soft edge %.1f px\n", c.name, r.iou, r.leakage, r.edge);
    EXPECT_GE(r.iou, c.minIoU);
    EXPECT_LE(r.leakage, c.maxLeakage);
    EXPECT_LE(r.edge, 14.0);  // 41.5 and 38.3 px with the plain matte, 16.3 and 11.1 with one box
}

INSTANTIATE_TEST_SUITE_P(Photos, LabelmeReplace,
                         ::testing::Values(LabelmeCase{"2011_000003", 0.84, 0.125},
                                           LabelmeCase{"2011_000006", 0.84, 0.25}),
                         [](const auto& info) { return std::string("p") + info.param.name; });

// A person walking in from the frame's edge at 8 px per frame: followed
// (IoU), nothing left behind where it was (ghost), no region popping in;
// the same with every level moved by one, as another converter gives the
// footage (the street's lorry, half a person to the landscape model, then
// comes and goes).
TEST_F(LabelmeReplace, FollowsAWalkingPersonWithoutGhostOrPopIns) {
    awtest::Clip walk;
    std::string error;
    ASSERT_TRUE(awtest::walkClip(labelmeDir(), 60, 8, &walk, &error)) << error;
    for (const awtest::Clip& clip : {walk, awtest::withLevelNoise(walk, 2024)}) {
        awtest::ClipFigures r;
        ASSERT_TRUE(awtest::measureClip(modelDir(), 144, clip, &r));
        std::printf("%s: IoU %.3f, ghost %.3f, pop-ins %d\n", clip.name.c_str(), r.iou, r.ghost, r.popIns);
        EXPECT_GE(r.iou, 0.75) << clip.name;    // 0.697 with the plain matte
        EXPECT_LE(r.ghost, 0.16) << clip.name;  // 0.167
        EXPECT_EQ(r.popIns, 0) << clip.name;
    }
}

void printFlicker(const char* what, const awtest::Flicker& r) {
    std::printf("%s: input change %.2f (band %.2f); replacement background %.3f (%.3fx), band %.3fx; blur "
                "background %.3fx, band %.3fx; outline matte %.3f\n",
                what, r.input, r.inputEdge, r.background, r.backgroundRatio(), r.edgeRatio(), r.blurBackgroundRatio(),
                r.blurEdgeRatio(), r.outline);
}

// The photograph standing still with camera noise: the background and the
// outline stay calm, in replacement and in blur (level 3), the band along
// the outline changing less than the input's own noise there.
TEST_F(LabelmeReplace, StillPersonWithCameraNoiseDoesNotFlicker) {
    awtest::TruthFrame t;
    std::string error;
    ASSERT_TRUE(awtest::loadMaskedPhoto(labelmeDir(), "2011_000003", 720, &t, &error)) << error;
    awtest::Flicker r;
    ASSERT_TRUE(awtest::measureFlicker(modelDir(), 144, awtest::staticNoisyClip(t, 20), awtest::truthBands(t), &r));
    printFlicker("still with noise", r);
    EXPECT_LE(r.background, 0.02);  // 0.048 with the plain matte
    EXPECT_LE(r.outline, 1.5);      // 2.3
    // Shares of the input's noise: 0.400, 0.013 and 0.397 today (the
    // blurred background 0.039 before it settled where still).
    EXPECT_LE(r.edgeRatio(), 0.45);
    EXPECT_LE(r.blurBackgroundRatio(), 0.025);
    EXPECT_LE(r.blurEdgeRatio(), 0.47);
}

// Low light: each photograph at a third of its exposure with a dim room's
// camera noise (sigma 10 luma, 4 chroma), still, 20 frames. The limits, as
// shares of the input's noise, guard the figures in the comments; the aim
// for the blurred background is 0.05 and for the bands 0.9 (the blurred
// background was 0.040 and 0.057 before it settled where still). The hut's
// replaced background changes a little more than with one box around both
// men (0.003): each man's own crop sees more of the hut beside him.
TEST_F(LabelmeReplace, LowLightNoiseDoesNotFlicker) {
    const struct {
        const char* name;
        double background, edge, blurBackground, blurEdge;
    } cases[] = {
        {"2011_000003", 0.008, 0.47, 0.025, 0.37},  // 0.006, 0.364, 0.015, 0.307
        {"2011_000006", 0.03, 0.72, 0.045, 0.78},   // 0.020, 0.687, 0.033, 0.698
    };
    for (const auto& c : cases) {
        awtest::TruthFrame t;
        std::string error;
        ASSERT_TRUE(awtest::loadMaskedPhoto(labelmeDir(), c.name, 720, &t, &error)) << error;
        awtest::Flicker r;
        ASSERT_TRUE(
            awtest::measureFlicker(modelDir(), 144, awtest::lowLightClip(t, c.name, 20), awtest::truthBands(t), &r));
        printFlicker(c.name, r);
        EXPECT_LE(r.backgroundRatio(), c.background) << c.name;
        EXPECT_LE(r.edgeRatio(), c.edge) << c.name;
        EXPECT_LE(r.blurBackgroundRatio(), c.blurBackground) << c.name;
        EXPECT_LE(r.blurEdgeRatio(), c.blurEdge) << c.name;
    }
}

// ---- moving pictures ------------------------------------------------------------

// The pop-in count on small made-up clips (128 x 64, a person of a quarter
// of the frame): a person vanishing for two frames and coming back is one;
// a matte that catches up late with a person and then follows them as they
// leave is none, though its matte returns to what it was before the jump.
// In a picture that moves, the count follows each place where the picture
// took it: a matte with a hole, the hole and the person sliding right and
// back with the picture, is no pop-in, though at a place the hole passed
// it comes and goes (the count at fixed places gave 1, as it did on the
// sways where a matte's edge lies off the truth's); and a person who
// vanishes for two frames as the picture slides is still one.
TEST(PopIns, CountsWhatVanishesAndComesBackWhereTheTruthStayed) {
    const int w = 128, h = 64;
    // The person (or a matte of them: value, with a hole on request) at
    // x 16 .. 80 of the top half, moved right by offset.
    auto plane = [&](bool person, uint8_t value, bool hole, int offset) {
        std::vector<uint8_t> p(std::size_t(w) * h, 0);
        for (int y = 0; y < h / 2 && person; ++y)
            for (int x = 16; x < 80; ++x) p[std::size_t(y) * w + x + offset] = hole && x >= 40 && x < 48 ? 0 : value;
        return p;
    };
    const struct {
        const char* what;
        const char* matte;    // per frame: '#' the person, 'o' with a hole, '.' nobody
        const char* truth;    // '#' the person, '.' nobody
        const char* offsets;  // per frame, in 8 px
        int popIns, atFixedPlaces;
    } cases[] = {
        {"vanishes for two frames", "###..#####", "##########", "0000000000", 1, 1},
        {"caught up late, then left", "..##......", ".###......", "0000000000", 0, 0},
        {"follows the truth", "..####....", "..####....", "0000000000", 0, 0},
        {"a hole moving with the picture", "oooooo", "######", "001100", 0, 1},
        {"vanishes for two frames while moving", "##..##", "######", "012345", 1, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<uint8_t>> mattes, truths;
        std::vector<int> shifts;
        for (int k = 0; c.matte[k]; ++k) {
            const int offset = 8 * (c.offsets[k] - '0');
            mattes.push_back(plane(c.matte[k] != '.', 255, c.matte[k] == 'o', offset));
            truths.push_back(plane(c.truth[k] == '#', awtest::kTruthPerson, false, offset));
            shifts.push_back(k ? offset - 8 * (c.offsets[k - 1] - '0') : 0);
        }
        EXPECT_EQ(awtest::countPopIns(mattes, truths, w, h, nullptr, &shifts), c.popIns) << c.what;
        EXPECT_EQ(awtest::countPopIns(mattes, truths, w, h), c.atFixedPlaces) << c.what << ", at fixed places";
    }
}

// The photographs at 360 rows slid left and right (48 px, 1.2 s at 30 fps:
// up to 8.4 px a frame, 72 frames), against each frame's own answer as a
// still: the share of the frame whose person the running matte drops while
// the picture moves (vanish), pop-ins, and IoU. One box around everybody
// with a gate from an old look lost the hut's men for runs of frames
// (vanish 5.25% mean, 20.1% in a frame, 6 pop-ins, IoU 0.488), the group
// less (0.54%, 3.9%, 1 pop-in, 0.811). Each person followed with a crop of
// their own: 0.46%, 3.6%, 2, 0.692 and 0.61%, 2.4%, 5, 0.830; with each
// crop gated by the last two looks, not one: the hut 0.45%, 3.6%, 1, 0.709
// (the same on Windows), the group as before. With the look's core held
// where the next look still calls a person and moved with each region's
// piece over the whole region, each piece's person grown to the look's
// region and the gate of three looks, pop-ins counted where the picture
// took each place (2 and 2 on the build before, counted so): the hut
// 0.38%, 3.6%, 0, 0.726 (Windows 0.38%, 3.6%, 0, 0.718), the group 0.42%,
// 1.7%, 0, 0.842 (Windows 0.44%, 1.8%, 0, 0.841). The group's pop-ins
// before were the core taking a leg by the table in and out from look to
// look. The aim is vanish under 0.5% and no pop-in.
struct SwayCase {
    const char* name;
    double maxVanish, maxVanishInAFrame;
    int maxPopIns;
    double minIoU;
};
void PrintTo(const SwayCase& c, std::ostream* os) { *os << c.name; }

class SwayingPhoto : public EngineRun<SwayCase> {};

TEST_P(SwayingPhoto, KeepsThePeopleTheFrameAloneShows) {
    const SwayCase c = GetParam();
    awtest::TruthFrame t;
    std::string error;
    ASSERT_TRUE(awtest::loadMaskedPhoto(labelmeDir(), c.name, 360, &t, &error)) << error;
    const awtest::Clip sway = awtest::swayClip(t, std::string("sway ") + c.name, 72);
    awtest::ClipFigures r;
    ASSERT_TRUE(awtest::measureClip(modelDir(), 144, sway, &r, awtest::kMeasureAgainstAlone));
    std::printf("%s: vanish %.2f%% mean, %.1f%% in a frame; pop-ins %d; IoU %.3f mean, %.3f least\n",
                sway.name.c_str(), r.vanish * 100, r.vanishWorst * 100, r.popIns, r.iou, r.iouWorst);
    EXPECT_LE(r.vanish, c.maxVanish);
    EXPECT_LE(r.vanishWorst, c.maxVanishInAFrame);
    EXPECT_LE(r.popIns, c.maxPopIns);
    EXPECT_GE(r.iou, c.minIoU);
}

INSTANTIATE_TEST_SUITE_P(Photos, SwayingPhoto,
                         ::testing::Values(SwayCase{"2011_000003", 0.005, 0.04, 0, 0.71},
                                           SwayCase{"2011_000006", 0.005, 0.02, 0, 0.83}),
                         [](const auto& info) { return std::string("p") + info.param.name; });

// A hard cut at 360 rows, from the group to the same frame mirrored and
// moved by 140 px (280 at 720 rows), and from the group to the hut: how
// many frames the running matte takes to agree with the new frame's own
// answer (to within 0.05 of where it settles), and its agreement in the
// cut's own frame. One box and settling across the cut held on to the old
// picture (4 frames, 0.45; 12 frames, 0.86, falling to 0.68 before it
// settled); a cut is now made afresh in its own frame.
TEST_F(LabelmeReplace, FollowsAHardCut) {
    awtest::TruthFrame group, hut;
    std::string error;
    ASSERT_TRUE(awtest::loadMaskedPhoto(labelmeDir(), "2011_000006", 360, &group, &error)) << error;
    ASSERT_TRUE(awtest::loadMaskedPhoto(labelmeDir(), "2011_000003", 360, &hut, &error)) << error;
    const struct {
        awtest::Clip clip;
        int maxFrames;
        double minFirst;
    } cuts[] = {
        {awtest::cutClip("cut to the group mirrored", group, awtest::mirroredShifted(group, 140), 12, 24), 0, 0.95},
        {awtest::cutClip("cut from the group to the hut", group,
                         awtest::windowOf(hut, (hut.width - group.width) / 2 & ~1, group.width, false), 12, 24),
         0, 0.95},
    };
    for (const auto& c : cuts) {
        awtest::ClipFigures r;
        ASSERT_TRUE(awtest::measureClip(modelDir(), 144, c.clip, &r, awtest::kMeasureAgainstAlone));
        ASSERT_FALSE(r.cut.agreement.empty());
        std::printf("%s: followed after %d frames; agreement %.2f %.2f %.2f %.2f ... settled %.3f\n",
                    c.clip.name.c_str(), r.cut.frames, r.cut.agreement[0], r.cut.agreement[1], r.cut.agreement[2],
                    r.cut.agreement[3], r.cut.settled);
        EXPECT_LE(r.cut.frames, c.maxFrames) << c.clip.name;
        EXPECT_GE(r.cut.agreement[0], c.minFirst) << c.clip.name;
    }
}

// A person walking in from beyond the frame's left edge at 640x360, 8 px a
// frame (40 frames): what the frame alone shows of them is kept while they
// enter (vanish), with no pop-in. The limits guard the figures in the
// comments (one box: 0.93% mean, 1.9% in a frame, IoU 0.661).
TEST_F(LabelmeReplace, KeepsAPersonEnteringTheFrame) {
    awtest::Clip walk;
    walk.width = 640;
    walk.height = 360;
    std::string error;
    ASSERT_TRUE(awtest::walkClip(labelmeDir(), 40, 8, &walk, &error)) << error;
    awtest::ClipFigures r;
    ASSERT_TRUE(awtest::measureClip(modelDir(), 144, walk, &r, awtest::kMeasureAgainstAlone));
    std::printf("entering at 640x360: vanish %.2f%% mean, %.1f%% in a frame; pop-ins %d; IoU %.3f\n", r.vanish * 100,
                r.vanishWorst * 100, r.popIns, r.iou);
    EXPECT_LE(r.vanish, 0.005);       // 0.34%
    EXPECT_LE(r.vanishWorst, 0.035);  // 3.3%, as the person's first half comes in
    EXPECT_EQ(r.popIns, 0);
    EXPECT_GE(r.iou, 0.75);  // 0.781
}

// Slow pans and zooms at 640x360 (60 frames, a few px a frame) over the
// hut and over the astronaut (no mask: no IoU): pop-ins, and vanish against
// each frame alone. The limits guard the figures in the comments (one box
// around everybody: 3 pop-ins, vanish 0.50% and IoU 0.758 on the hut).
TEST_F(LabelmeReplace, SlowPanAndZoomKeepThePeople) {
    awimg::Image hut, hutMask, astronaut;
    std::string error;
    ASSERT_TRUE(awtest::loadMaskedImages(labelmeDir(), "2011_000003", &hut, &hutMask, &error)) << error;
    ASSERT_TRUE(awimg::decodeFile(awtest::assetPath("images/astronaut.png"), &astronaut, &error, 3)) << error;
    const struct {
        const char* name;
        const awimg::Image* photo;
        const awimg::Image* mask;
        awtest::PanWindow from, to;
        int maxPopIns;
        double maxVanish, minIoU;
    } cases[] = {
        {"hut", &hut, &hutMask, {0.0, 0.3, 1.0}, {1.0, 0.5, 0.9}, 0, 0.007, 0.82},  // 0 (Windows too), 0.63%, 0.850
        {"astronaut", &astronaut, nullptr, {0.0, 0.0, 1.0}, {1.0, 0.1, 0.9}, 0, 0.004, -1.0},  // 0, 0.19%
    };
    for (const auto& c : cases) {
        awtest::Clip clip;
        clip.name = c.name;
        clip.width = 640;
        clip.height = 360;
        awtest::panZoomClip(*c.photo, c.mask, 60, c.from, c.to, &clip);
        awtest::ClipFigures r;
        ASSERT_TRUE(awtest::measureClip(modelDir(), 144, clip, &r, awtest::kMeasureAgainstAlone));
        std::printf("slow pan and zoom, %s: pop-ins %d, vanish %.2f%% mean, %.1f%% in a frame, IoU %.3f\n", c.name,
                    r.popIns, r.vanish * 100, r.vanishWorst * 100, r.iou);
        EXPECT_LE(r.popIns, c.maxPopIns) << c.name;
        EXPECT_LE(r.vanish, c.maxVanish) << c.name;
        EXPECT_GE(r.iou, c.minIoU) << c.name;
    }
}

// The square model's box on frames of every shape, down to one pixel, for
// more frames than the look at the whole frame takes: each is replaced (the
// sanitizer lane reads every box's pixels).
TEST_F(LabelmeReplace, BoxedModelTakesFramesOfAnySize) {
    awtest::TruthFrame t;
    std::string error;
    ASSERT_TRUE(awtest::loadMaskedPhoto(labelmeDir(), "2011_000006", 360, &t, &error)) << error;
    const struct {
        int w, h;
    } sizes[] = {{1, 1}, {2, 3}, {17, 9}, {97, 181}, {641, 359}};
    for (const auto& s : sizes) {
        std::vector<uint8_t> source;
        awimg::Image crop;
        crop.width = s.w;
        crop.height = s.h;
        crop.channels = 3;
        crop.pixels.resize(std::size_t(s.w) * s.h * 3);
        awimg::Image picture;
        awimg::i420ToImage(t.i420.data(), t.width, t.height, &picture);
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x)
                for (int k = 0; k < 3; ++k)
                    crop.pixels[(std::size_t(y) * s.w + x) * 3 + k] =
                        picture.pixels[(std::size_t(y * t.height / s.h) * t.width + x * t.width / s.w) * 4 + k];
        ASSERT_TRUE(awimg::imageToI420(crop, &source));
        ASSERT_TRUE(awtest::startEngine(modelDir(), 144, false, awtest::kDarkY));
        const auto out = awtest::replaceFrames(std::vector<std::vector<uint8_t>>(12, source), s.w, s.h);
        EXPECT_EQ(out.size(), 12u) << s.w << "x" << s.h;
    }
}

} // namespace
