// Edge-aware mask upsampling with the fast guided filter (He and Sun, 2015):
// the low-resolution person mask is fitted locally as a linear function of
// the frame's luma, so its edges snap to the picture's edges when it is
// brought to a higher resolution. Coefficients are solved at the mask's
// resolution and applied at the output's.
#ifndef AW_PORTRAIT_GUIDED_FILTER_H
#define AW_PORTRAIT_GUIDED_FILTER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace awpe {

struct GuidedParams {
    int radius = 2;       // box radius in mask pixels
    float eps = 1e-3f;    // regularisation, in (luma / 255)^2
};

// The planes a run works in. Nothing in them lasts from one run to the
// next, so upsamplers that never run at the same time (the engine's, under
// its frame lock) can share one; it grows to the largest of them.
struct GuidedScratch {
    // At mask resolution: the fitted model, and its means ready for output.
    std::vector<float> a, b, meanA, meanB;
    std::vector<float> tmp;  // the box filter's rows
    std::vector<float> expandedA, expandedB;  // two rows of coefficients at output columns
    std::vector<uint8_t> zero, full;          // the cells sure to give 0 and 255
    // Room for a mask of lowPixels (rows lowWidth wide) and outWidth columns.
    void fit(std::size_t lowPixels, int lowWidth, int outWidth);
};

class GuidedUpsampler {
public:
    // Sizes the buffers; cheap when the sizes did not change. All sizes >= 1.
    void configure(int lowWidth, int lowHeight, int outWidth, int outHeight);
    // Works in scratch, shared with other upsamplers, from now on; without
    // it an upsampler has scratch of its own.
    void shareScratch(std::shared_ptr<GuidedScratch> scratch);

    // guideLow: the luma at mask resolution (lowWidth x lowHeight, packed);
    // mask: person probability in [0, 1], same size; guideOut: the luma at
    // output resolution (rows guideStride apart). Writes the matte, 0..255,
    // to alphaOut (rows alphaStride apart). Allocates nothing.
    void run(const uint8_t* guideLow, const float* mask, const uint8_t* guideOut, int guideStride,
             uint8_t* alphaOut, int alphaStride, const GuidedParams& params);

private:
    int m_LowW = 0, m_LowH = 0, m_OutW = 0, m_OutH = 0;
    std::shared_ptr<GuidedScratch> m_Scratch;

    // Output columns are handled in spans; per mask row a span is all 0, all
    // 255 or mixed, found from which of the row's cells are sure to give 0
    // and 255 (one flag byte each).
    static constexpr int kSpan = 64;
    enum SpanState : uint8_t { kAllZero, kAllFull, kMixed };
    std::vector<uint8_t> m_SpanState;
    std::vector<int> m_X0;                // bilinear source column per output column
    std::vector<float> m_WX;              // and its weight
};

} // namespace awpe

#endif // AW_PORTRAIT_GUIDED_FILTER_H
