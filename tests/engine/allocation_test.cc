// Frames of an unchanged size allocate nothing: every operator new of this
// program is counted, and a steady run of frames must add none.
#include "aw_portrait_sdk.h"
#include "person_mask.h"
#include "test_assets.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

namespace {
std::atomic<long> g_Allocations{0};
}

void* operator new(std::size_t size) {
    g_Allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace AWPortraitCVX;

TEST(EngineAllocations, NonePerFrameAtSteadyState) {
    // Both models, so replacement takes the square model's box.
    awpe::setSegmenterLoader([](const std::string& path, std::string*) {
        const bool square = path.find("landscape") == std::string::npos;
        return std::unique_ptr<awseg::Segmenter>(
            new awtest::FakeSegmenter(256, square ? 256 : 144, awtest::redIsPerson));
    });
    const std::string dir = awtest::tempPath("models");
    awtest::makeDirectory(dir);
    std::ofstream(dir + "/selfie_segmentation_landscape.tflite") << "fake";
    std::ofstream(dir + "/selfie_segmentation.tflite") << "fake";
    ASSERT_EQ(aw_effect_bg_init(dir.c_str(), 144), 0);
    awtest::I420 bg(64, 48, 41, 240, 110);
    ASSERT_EQ(aw_effect_bg_mem(bg.y(), 64, 48), 0);
    const int w = 321, h = 181;
    awtest::I420 frame(w, h, 82, 90, 240);
    // The person (red) fills the middle only: the box is a part of the frame.
    for (int y = 0; y < frame.ch(); ++y)
        for (int x = 0; x < frame.cw(); ++x)
            if (x < frame.cw() / 4 || x > frame.cw() * 3 / 4) frame.U(x, y) = frame.V(x, y) = 128;
    auto oneOfEach = [&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(aw_effect_bg_replace(frame.y(), w, h), 0);  // the box settles
        EXPECT_EQ(aw_effect_bg_greenscreen(frame.y(), w, h, 72), 0);
        for (int level = 1; level <= 8; ++level) EXPECT_EQ(aw_effect_bg_bokeh(frame.y(), w, h, level), 0);
    };
    const long start = g_Allocations.load();
    oneOfEach();  // first frames of this size size the buffers
    const long before = g_Allocations.load();
    // The counter sees the engine's allocations (the replacement took, also
    // with a statically linked C++ runtime).
    ASSERT_GT(before - start, 0);
    for (int i = 0; i < 5; ++i) oneOfEach();
    EXPECT_EQ(g_Allocations.load() - before, 0);
    aw_effect_bg_release();
    awpe::setSegmenterLoader(nullptr);
}

} // namespace
