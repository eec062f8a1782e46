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

    // The per-pixel linear coefficients of the last run (alpha = a * luma +
    // b, both already box-averaged), lowWidth x lowHeight.
    const std::vector<float>& coefficientA() const { return m_A; }
    const std::vector<float>& coefficientB() const { return m_B; }

private:
    int m_LowW = 0, m_LowH = 0, m_OutW = 0, m_OutH = 0;
    std::vector<float> m_I, m_P, m_MeanI, m_MeanP, m_CorrIP, m_CorrII, m_Tmp, m_A, m_B;
    std::vector<float> m_ExpandedA, m_ExpandedB;  // coefficients widened to the output's columns
    std::vector<int> m_X0;                // bilinear source column per output column
    std::vector<float> m_WX;              // and its weight
};

} // namespace awpe

#endif // AW_PORTRAIT_GUIDED_FILTER_H
