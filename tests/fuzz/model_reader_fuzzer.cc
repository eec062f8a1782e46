// Model files from the fuzz input: the TFLite reader, then the whole load
// (graph build, weight preparation) and one inference when it succeeds.
// Every refusal must come with a message.
#include "model.h"
#include "segmenter.h"

#include "fuzz_require.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    std::unique_ptr<awseg::ModelDesc> desc = awseg::parseModel(data, size, &error);
    FUZZ_REQUIRE(desc != nullptr || !error.empty(), "parseModel refused without a message");

    error.clear();
    std::unique_ptr<awseg::Segmenter> segmenter = awseg::Segmenter::loadFromMemory(data, size, &error);
    if (!segmenter) {
        FUZZ_REQUIRE(!error.empty(), "loadFromMemory refused without a message");
        return 0;
    }
    FUZZ_REQUIRE(desc != nullptr, "a model the reader refused was loaded");
    FUZZ_REQUIRE(segmenter->width() > 0 && segmenter->height() > 0, "loaded model has an empty input");
    float* input = segmenter->input();
    const size_t values = static_cast<size_t>(segmenter->width()) * segmenter->height() * 3;
    for (size_t i = 0; i < values; ++i) input[i] = static_cast<float>(data[i % size]) / 255.0f;
    if (!segmenter->run(&error)) FUZZ_REQUIRE(!error.empty(), "run failed without a message");
    return 0;
}
