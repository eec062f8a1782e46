// The graph's operators other than convolutions, on our own kernels
// (simd_kernels.h): elementwise activations, broadcast ADD and MUL, the
// per-channel gate with its residual sum, averages and bilinear resize.
// Each is prepared at build; run() only computes.
#ifndef AW_SEGMENTATION_LAYERS_H
#define AW_SEGMENTATION_LAYERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simd_kernels.h"

namespace awseg {

// HARD_SWISH, LOGISTIC, and RELU / RELU6 as a clamp, over n floats.
class Unary {
public:
    enum class Kind { Clamp, HardSwish, Sigmoid };
    Unary(const KernelTable& k, Kind kind, std::size_t n, float lo = 0.0f, float hi = 0.0f)
        : m_Kernels(k), m_Kind(kind), m_Count(n), m_Lo(lo), m_Hi(hi) {}
    void run(const float* in, float* out) const;

private:
    const KernelTable& m_Kernels;
    Kind m_Kind;
    std::size_t m_Count;
    float m_Lo, m_Hi;
};

// ADD or MUL with NumPy broadcast of shapes up to 4-D, clamped to [lo, hi].
// Dimensions are merged at build where both operands allow it, so a
// same-shaped sum is one run and a per-channel gate one run of rows.
class BroadcastBinary {
public:
    enum class Op { Add, Mul };
    BroadcastBinary(const KernelTable& k, Op op, const std::vector<std::int32_t>& a,
                    const std::vector<std::int32_t>& b, float lo, float hi);
    void run(const float* a, const float* b, float* out) const;

private:
    const KernelTable& m_Kernels;
    Op m_Op;
    float m_Lo, m_Hi;
    // Output extents, outermost first, and each operand's strides in floats
    // (0 where it is broadcast); the last two dimensions go to the kernel.
    std::size_t m_Dims[4], m_StrideA[4], m_StrideB[4];
};

// out = clamp(x * gate[channel] + y) over pixels x channels: a per-channel
// gate followed by a residual sum, in one pass over the picture instead of two.
class GatedSum {
public:
    GatedSum(const KernelTable& k, std::size_t pixels, std::size_t channels, float lo, float hi)
        : m_Kernels(k), m_Pixels(pixels), m_Channels(channels), m_Lo(lo), m_Hi(hi) {}
    void run(const float* x, const float* gate, const float* y, float* out) const {
        m_Kernels.gatedSum(x, gate, y, out, m_Pixels, m_Channels, m_Lo, m_Hi);
    }

private:
    const KernelTable& m_Kernels;
    std::size_t m_Pixels, m_Channels;
    float m_Lo, m_Hi;
};

// Mean over every pixel of each image, per channel (MEAN over height and
// width, or an average pool whose window is the whole picture).
class GlobalAverage {
public:
    GlobalAverage(const KernelTable& k, std::size_t pixels, std::size_t channels, float lo, float hi)
        : m_Kernels(k), m_Pixels(pixels), m_Channels(channels), m_Lo(lo), m_Hi(hi) {}
    // plus: a picture shaped like in, summed with it first (an ADD whose
    // sum only this average reads), or null.
    void run(const float* in, float* out, std::size_t images, const float* plus = nullptr) const;

private:
    const KernelTable& m_Kernels;
    std::size_t m_Pixels, m_Channels;
    float m_Lo, m_Hi;
};

// Average over a window, counting only the pixels inside the picture.
// Plain loops: no served model has a pooling window other than the whole
// picture.
class AveragePool {
public:
    AveragePool(const WindowGeometry& g, float lo, float hi) : m_Geometry(g), m_Lo(lo), m_Hi(hi) {}
    void run(const float* in, float* out, std::size_t images) const;

private:
    WindowGeometry m_Geometry;
    float m_Lo, m_Hi;
};

// RESIZE_BILINEAR in TensorFlow's three conventions; source rows and
// columns and their weights are computed at build.
class ResizeBilinear {
public:
    enum class Mode { HalfPixel, AlignCorners, Legacy };
    ResizeBilinear(const KernelTable& k, int inH, int inW, int channels, int outH, int outW, Mode mode);
    void run(const float* in, float* out, std::size_t images) const;
    // Output rows [begin, end) of image `image` of `in` (all the images),
    // into `out` from its start.
    void runRows(const float* in, float* out, std::size_t image, std::size_t begin, std::size_t end) const;
    std::size_t bytes() const { return m_Taps.size() * sizeof(ResizeTap) + m_Rows.size() * sizeof(Row); }
    std::size_t outRows() const { return m_Rows.size(); }
    std::size_t outWidth() const { return m_OutW; }
    std::size_t channels() const { return m_Channels; }

private:
    struct Row {
        std::size_t y0, y1;
        float fy;
    };
    const KernelTable& m_Kernels;
    std::size_t m_InH, m_InW, m_Channels, m_OutW;
    bool m_DoubleWidth = false; // rows by resizeRowDouble, with these weights
    float m_Left = 0.0f, m_Right = 0.0f;
    std::vector<ResizeTap> m_Taps;
    std::vector<Row> m_Rows;
};

} // namespace awseg

#endif // AW_SEGMENTATION_LAYERS_H
