// Both served models end to end through the public interface, on the
// astronaut portrait.
#include <gtest/gtest.h>

#include "segmenter.h"
#include "test_support.h"

namespace awseg::test {
namespace {

struct ServedModel {
    const char* name;
    const char* file;
    int width, height;
};

// A box in fractions of the picture, so one box serves both input sizes.
struct Box {
    const char* what;
    float x0, y0, x1, y1;
};

// Picked by looking at astronaut.png (512x512): the face, the orange suit
// left of the helmet, and plain studio wall at the top between the flag and
// the shuttle model and right of the shuttle.
const Box kPerson[] = {
    {"face", 0.36f, 0.16f, 0.52f, 0.32f},
    {"torso", 0.12f, 0.60f, 0.50f, 0.92f},
};
const Box kBackground[] = {
    {"wall above the shoulder", 0.62f, 0.04f, 0.70f, 0.16f},
    {"wall right of the shuttle", 0.90f, 0.02f, 0.99f, 0.14f},
};

class ServedModelTest : public ::testing::TestWithParam<ServedModel> {
protected:
    void SetUp() override {
        std::string error;
        segmenter_ = Segmenter::load(assetPath(GetParam().file), &error);
        ASSERT_TRUE(segmenter_) << error << " (run scripts/fetch-assets.sh if the file is missing)";
    }
    std::size_t pixels() const { return std::size_t(segmenter_->width()) * segmenter_->height(); }
    float meanOver(const Box& b) const {
        const int w = segmenter_->width(), h = segmenter_->height();
        const int x0 = int(b.x0 * w), x1 = int(b.x1 * w), y0 = int(b.y0 * h), y1 = int(b.y1 * h);
        double sum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                sum += segmenter_->output()[std::size_t(y) * w + x];
        return float(sum / double((x1 - x0) * (y1 - y0)));
    }
    std::unique_ptr<Segmenter> segmenter_;
};

TEST_P(ServedModelTest, HasTheServedInputSize) {
    EXPECT_EQ(segmenter_->width(), GetParam().width);
    EXPECT_EQ(segmenter_->height(), GetParam().height);
    EXPECT_GT(segmenter_->memoryBytes(), pixels() * 4 * 4); // at least input and output planes
}

TEST_P(ServedModelTest, FindsTheAstronaut) {
    Picture picture;
    std::string error;
    ASSERT_TRUE(readPng(assetPath("images/astronaut.png"), &picture, &error)) << error;
    resizeToInput(picture, segmenter_->width(), segmenter_->height(), segmenter_->input());
    ASSERT_TRUE(segmenter_->run(&error)) << error;
    for (std::size_t i = 0; i < pixels(); ++i)
        ASSERT_TRUE(segmenter_->output()[i] >= 0.0f && segmenter_->output()[i] <= 1.0f) << "pixel " << i;
    for (const Box& b : kPerson)
        EXPECT_GT(meanOver(b), 0.8f) << b.what;
    for (const Box& b : kBackground)
        EXPECT_LT(meanOver(b), 0.2f) << b.what;
}

TEST_P(ServedModelTest, RepeatedRunsGiveTheSameMask) {
    Random rng(7);
    const std::vector<float> picture = rng.floats(pixels() * 3, 0.0f, 1.0f);
    std::copy(picture.begin(), picture.end(), segmenter_->input());
    std::string error;
    ASSERT_TRUE(segmenter_->run(&error)) << error;
    const std::vector<float> first(segmenter_->output(), segmenter_->output() + pixels());
    // A different picture in between must leave no trace.
    std::fill(segmenter_->input(), segmenter_->input() + pixels() * 3, 1.0f);
    ASSERT_TRUE(segmenter_->run(&error)) << error;
    std::copy(picture.begin(), picture.end(), segmenter_->input());
    ASSERT_TRUE(segmenter_->run(&error)) << error;
    EXPECT_EQ(std::vector<float>(segmenter_->output(), segmenter_->output() + pixels()), first);
}

INSTANTIATE_TEST_SUITE_P(Segmentation, ServedModelTest,
                         ::testing::Values(ServedModel{"landscape", "models/selfie_segmentation_landscape.tflite", 256, 144},
                                           ServedModel{"square", "models/selfie_segmentation.tflite", 256, 256}),
                         [](const ::testing::TestParamInfo<ServedModel>& info) { return std::string(info.param.name); });

} // namespace
} // namespace awseg::test
