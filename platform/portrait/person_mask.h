// The engine's one seam to the segmentation runtime: turns an I420 frame into
// the model's person probability map. Everything else in the engine sees only
// this class.
#ifndef AW_PORTRAIT_PERSON_MASK_H
#define AW_PORTRAIT_PERSON_MASK_H

#include "segmenter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace awpe {

using SegmenterLoader =
    std::function<std::unique_ptr<awseg::Segmenter>(const std::string& path, std::string* error)>;

// Replaces the model loader (tests feed a segmenter with a known answer);
// an empty function restores the real one. [control thread, before init]
void setSegmenterLoader(SegmenterLoader loader);

class PersonMasker {
public:
    // Loads the model file; null and *error set on failure.
    static std::unique_ptr<PersonMasker> load(const std::string& modelPath, std::string* error);

    int width() const { return m_Segmenter->width(); }
    int height() const { return m_Segmenter->height(); }

    // Runs the model on a picture given as a luma plane (lumaWidth x
    // lumaHeight) and two chroma planes (chromaWidth x chromaHeight), all
    // packed: an I420 frame, or a frame already reduced to its chroma size.
    // The picture is scaled to the model's input, aspect not kept: the model
    // sees what the frame shows, stretched. The result, width() x height()
    // probabilities, is in mask().
    bool run(const uint8_t* y, int lumaWidth, int lumaHeight, const uint8_t* u, const uint8_t* v, int chromaWidth,
             int chromaHeight, std::string* error) {
        return run(y, lumaWidth, lumaWidth, lumaHeight, u, v, chromaWidth, chromaWidth, chromaHeight, error);
    }
    // The same with the planes' rows lumaStride and chromaStride apart: a
    // box of a frame, read where it lies.
    bool run(const uint8_t* y, int lumaStride, int lumaWidth, int lumaHeight, const uint8_t* u, const uint8_t* v,
             int chromaStride, int chromaWidth, int chromaHeight, std::string* error);
    const float* mask() const { return m_Segmenter->output(); }

    // The luma the model saw, width() x height(): the guide for upsampling.
    const uint8_t* lumaAtModelSize() const { return m_Small.data(); }
    // Its chroma planes, at half of that (rounded up).
    const uint8_t* uAtModelSize() const { return m_Small.data() + std::size_t(width()) * height(); }
    const uint8_t* vAtModelSize() const {
        return uAtModelSize() + std::size_t((width() + 1) / 2) * ((height() + 1) / 2);
    }

    // The two models run in one activation arena, for maskers that never
    // run at the same time; from then on mask() holds only until the other
    // one runs.
    static void shareActivations(PersonMasker& a, PersonMasker& b);

private:
    explicit PersonMasker(std::unique_ptr<awseg::Segmenter> segmenter);
    std::unique_ptr<awseg::Segmenter> m_Segmenter;
    std::vector<uint8_t> m_Small;  // I420 at model size
    std::vector<uint8_t> m_Rgb;    // bytes R, G, B of one row at model size
};

} // namespace awpe

#endif // AW_PORTRAIT_PERSON_MASK_H
