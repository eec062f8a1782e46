// Edge-aware mask upsampling with the fast guided filter (He and Sun, 2015):
// the low-resolution person mask is fitted locally as a linear function of
// the frame's luma, so its edges snap to the picture's edges when it is
// brought to a higher resolution. Coefficients are solved at the mask's
// resolution and applied at the output's.
#ifndef AW_PORTRAIT_GUIDED_FILTER_H
#define AW_PORTRAIT_GUIDED_FILTER_H

#include <cstdint>
#include <vector>

namespace awpe {

struct GuidedParams {
    int radius = 2;       // box radius in mask pixels
    float eps = 1e-3f;    // regularisation, in (luma / 255)^2
};

class GuidedUpsampler {
public:
    // Sizes the buffers; cheap when the sizes did not change. All sizes >= 1.
    void configure(int lowWidth, int lowHeight, int outWidth, int outHeight);

    // guideLow: the luma at mask resolution (lowWidth x lowHeight, packed);
    // mask: person probability in [0, 1], same size; guideOut: the luma at
    // output resolution (rows guideStride apart). Writes the matte, 0..255,
    // to alphaOut (rows alphaStride apart). Allocates nothing.
    void run(const uint8_t* guideLow, const float* mask, const uint8_t* guideOut, int guideStride,
             uint8_t* alphaOut, int alphaStride, const GuidedParams& params);

private:
    int m_LowW = 0, m_LowH = 0, m_OutW = 0, m_OutH = 0;
    std::vector<float> m_I, m_P, m_MeanI, m_MeanP, m_CorrIP, m_CorrII, m_Tmp, m_A, m_B;
    std::vector<float> m_ExpandedA, m_ExpandedB;  // coefficients widened to the output's columns

    // Output columns are handled in spans; per mask row a span is all 0, all
    // 255 or mixed, found from which of the row's cells are sure to give 0
    // and 255 (one flag byte each).
    static constexpr int kSpan = 64;
    enum SpanState : uint8_t { kAllZero, kAllFull, kMixed };
    std::vector<uint8_t> m_Zero, m_Full;
    std::vector<uint8_t> m_SpanState;
    std::vector<int> m_X0;                // bilinear source column per output column
    std::vector<float> m_WX;              // and its weight
};

} // namespace awpe

#endif // AW_PORTRAIT_GUIDED_FILTER_H
