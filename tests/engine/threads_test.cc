// The capture thread runs frames while the control thread changes the
// background and loads and frees the model. Run under ThreadSanitizer too
// (ctest label "threads").
#include "aw_portrait_engine.h"
#include "aw_portrait_sdk.h"
#include "engine_state.h"
#include "image_io.h"
#include "person_mask.h"
#include "test_assets.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using namespace AWPortraitCVX;

TEST(EngineThreads, FramesSeeWholePicturesWhileTheControlThreadChangesThem) {
    // Nobody in the picture: a replaced frame is the background, whole.
    awpe::setSegmenterLoader([](const std::string&, std::string*) {
        return std::unique_ptr<awseg::Segmenter>(
            new awtest::FakeSegmenter(64, 36, [](const float*) { return 0.0f; }));
    });
    const std::string dir = awtest::tempPath("models");
    awtest::makeDirectory(dir);
    std::ofstream(dir + "/selfie_segmentation_landscape.tflite") << "fake";
    // A third background as a file: white.
    std::vector<uint8_t> white(20 * 10 * 3, 255);
    const std::string picture = awtest::tempPath("white.png");
    std::string error;
    ASSERT_TRUE(awimg::encodePng(picture, white.data(), 20, 10, 3, 60, &error)) << error;

    awpe::Engine::get().setBackground(nullptr);
    aw_effect_bg_release();
    awtest::I420 dark(40, 30, 50, 128, 128), light(31, 17, 200, 128, 128);
    ASSERT_EQ(aw_effect_bg_mem(dark.y(), 40, 30), 0);
    ASSERT_EQ(aw_effect_bg_init(dir.c_str(), 144), 0);

    // The control thread makes kRounds changes (ten of each kind) while the
    // capture thread keeps running frames until it is done.
    constexpr int kRounds = 60;
    std::atomic<int> controlRounds{0};
    std::thread control([&] {
        for (int i = 0; i < kRounds; ++i) {
            switch (i % 6) {
                case 0: aw_effect_bg_mem(light.y(), 31, 17); break;
                case 1: aw_effect_bg_mem(dark.y(), 40, 30); break;
                case 2: aw_effect_bg_pic(picture.c_str()); break;
                case 3: aw_effect_bg_release(); break;
                case 4: aw_effect_bg_init(dir.c_str(), 144); break;
                case 5: aw_effect_set_params(i % 3, i % 2 == 0, false, 1 + i % 2, true, 0.07f); break;
            }
            controlRounds.fetch_add(1);
        }
    });

    const int w = 97, h = 55;
    int replaced = 0, torn = 0, unexpected = 0;
    // Bounded, in case the control thread never got the lock.
    for (int frame = 0; (frame < 400 || controlRounds.load() < kRounds) && frame < 200000; ++frame) {
        awtest::I420 f(w, h, 120, 100, 150);
        const int r = aw_effect_bg_replace(f.y(), w, h);
        if (r == 0) {
            ++replaced;
            const uint8_t first = f.y()[0];
            for (int i = 0; i < w * h; ++i) torn += f.y()[i] != first;
            if (first != 50 && first != 200 && first != 235) ++unexpected;
        } else if (r != awpe::kErrNotInitialised) {
            ++unexpected;
        }
        awtest::I420 g(w, h, 145, 54, 34);
        if (aw_effect_bg_greenscreen(g.y(), w, h, 72) != 0) ++unexpected;
        const int b = aw_effect_bg_bokeh(f.y(), w, h, 1 + frame % 8);
        if (b != 0 && b != awpe::kErrNotInitialised) ++unexpected;
    }
    control.join();
    aw_effect_bg_release();
    awpe::setSegmenterLoader(nullptr);
    EXPECT_GT(replaced, 0);
    EXPECT_EQ(controlRounds.load(), kRounds);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(unexpected, 0);
}

} // namespace
