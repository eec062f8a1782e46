#include "pointwise.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define AW_POINTWISE_AVX2 1
#include <immintrin.h>
#endif

namespace awseg {

namespace {

constexpr std::size_t kPanel = 8;   // output channels per packed panel, one AVX register
constexpr std::size_t kRows = 6;    // pixels per tile: 6 x 2 accumulators + 2 weights + 1 broadcast

std::size_t panelFloats(std::size_t inChannels) { return kPanel * (inChannels + 1); }

#ifdef AW_POINTWISE_AVX2

#define AW_AVX2 __attribute__((target("avx2,fma")))
// The tile loops must unroll fully so the accumulators live in registers.
#define AW_UNROLL _Pragma("GCC unroll 8")

// One tile: MR pixels by NV panels. `valid` is how many channels of the
// last panel are real (1..8); the rest are padding and not stored.
template <std::size_t MR, std::size_t NV>
AW_AVX2 inline void tile(const float* in, std::size_t k, const float* panel, std::size_t panelStride, float* out,
                         std::size_t outStride, std::size_t valid, __m256 lo, __m256 hi) {
    __m256 acc[MR][NV];
    AW_UNROLL
    for (std::size_t v = 0; v < NV; ++v) {
        const __m256 b = _mm256_loadu_ps(panel + v * panelStride);
        AW_UNROLL
        for (std::size_t r = 0; r < MR; ++r)
            acc[r][v] = b;
    }
    const float* w = panel + kPanel;
    for (std::size_t i = 0; i < k; ++i, w += kPanel) {
        __m256 wv[NV];
        AW_UNROLL
        for (std::size_t v = 0; v < NV; ++v)
            wv[v] = _mm256_loadu_ps(w + v * panelStride);
        AW_UNROLL
        for (std::size_t r = 0; r < MR; ++r) {
            const __m256 x = _mm256_broadcast_ss(in + r * k + i);
            AW_UNROLL
            for (std::size_t v = 0; v < NV; ++v)
                acc[r][v] = _mm256_fmadd_ps(x, wv[v], acc[r][v]);
        }
    }
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(valid)), lanes);
    AW_UNROLL
    for (std::size_t r = 0; r < MR; ++r)
        AW_UNROLL
        for (std::size_t v = 0; v < NV; ++v) {
            const __m256 y = _mm256_min_ps(_mm256_max_ps(acc[r][v], lo), hi);
            float* o = out + r * outStride + v * kPanel;
            if (v + 1 == NV && valid < kPanel)
                _mm256_maskstore_ps(o, mask, y);
            else
                _mm256_storeu_ps(o, y);
        }
}

// MR pixels across every output channel, two panels at a time.
template <std::size_t MR>
AW_AVX2 void rows(const float* in, std::size_t k, const float* packed, std::size_t n, float* out, __m256 lo,
                  __m256 hi) {
    const std::size_t stride = panelFloats(k);
    const std::size_t panels = (n + kPanel - 1) / kPanel;
    for (std::size_t p = 0; p < panels; p += 2) {
        const float* panel = packed + p * stride;
        float* o = out + p * kPanel;
        if (p + 1 < panels) {
            const std::size_t valid = std::min(kPanel, n - (p + 1) * kPanel);
            tile<MR, 2>(in, k, panel, stride, o, n, valid, lo, hi);
        } else {
            tile<MR, 1>(in, k, panel, stride, o, n, n - p * kPanel, lo, hi);
        }
    }
}

AW_AVX2 void runAvx2(const float* in, std::size_t k, const float* packed, std::size_t n, float* out,
                     std::size_t pixels, float loValue, float hiValue) {
    const __m256 lo = _mm256_set1_ps(loValue), hi = _mm256_set1_ps(hiValue);
    std::size_t p = 0;
    for (; p + kRows <= pixels; p += kRows)
        rows<kRows>(in + p * k, k, packed, n, out + p * n, lo, hi);
    const float* i = in + p * k;
    float* o = out + p * n;
    switch (pixels - p) {
    case 5: rows<5>(i, k, packed, n, o, lo, hi); break;
    case 4: rows<4>(i, k, packed, n, o, lo, hi); break;
    case 3: rows<3>(i, k, packed, n, o, lo, hi); break;
    case 2: rows<2>(i, k, packed, n, o, lo, hi); break;
    case 1: rows<1>(i, k, packed, n, o, lo, hi); break;
    default: break;
    }
}

#endif // AW_POINTWISE_AVX2

} // namespace

bool PointwiseConvolution::available() {
#ifdef AW_POINTWISE_AVX2
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

PointwiseConvolution::PointwiseConvolution(std::size_t inChannels, std::size_t outChannels, const float* weights,
                                           const float* bias, float lo, float hi)
    : in_(inChannels), out_(outChannels), lo_(lo), hi_(hi) {
    const std::size_t panels = (outChannels + kPanel - 1) / kPanel;
    const std::size_t stride = panelFloats(inChannels);
    packed_.assign(panels * stride, 0.0f);
    for (std::size_t n = 0; n < outChannels; ++n) {
        float* panel = packed_.data() + (n / kPanel) * stride;
        const std::size_t lane = n % kPanel;
        panel[lane] = bias ? bias[n] : 0.0f;
        for (std::size_t k = 0; k < inChannels; ++k)
            panel[kPanel + k * kPanel + lane] = weights[n * inChannels + k];
    }
}

void PointwiseConvolution::run(const float* in, float* out, std::size_t pixels) const {
#ifdef AW_POINTWISE_AVX2
    runAvx2(in, in_, packed_.data(), out_, out, pixels, lo_, hi_);
#else
    (void)in, (void)out, (void)pixels;
#endif
}

std::vector<float> BlockTransposeConvolution::blockWeights(std::size_t in, std::size_t out, int kh, int kw,
                                                       const float* filter) {
    // Pointwise channel (dy * kw + dx) * out + o takes filter[o][dy][dx].
    const std::size_t taps = std::size_t(kh) * std::size_t(kw);
    std::vector<float> w(taps * out * in);
    for (std::size_t o = 0; o < out; ++o)
        for (std::size_t t = 0; t < taps; ++t)
            std::memcpy(&w[(t * out + o) * in], &filter[(o * taps + t) * in], in * sizeof(float));
    return w;
}

std::vector<float> BlockTransposeConvolution::blockBias(std::size_t out, int kh, int kw, const float* bias) {
    std::vector<float> b(std::size_t(kh) * std::size_t(kw) * out, 0.0f);
    if (bias)
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = bias[i % out];
    return b;
}

BlockTransposeConvolution::BlockTransposeConvolution(std::size_t inChannels, std::size_t outChannels, int kh, int kw,
                                                     std::size_t width, const float* filter, const float* bias)
    : in_(inChannels), out_(outChannels), width_(width), kh_(kh), kw_(kw),
      pointwise_(inChannels, std::size_t(kh) * std::size_t(kw) * outChannels,
                 blockWeights(inChannels, outChannels, kh, kw, filter).data(),
                 blockBias(outChannels, kh, kw, bias).data(), -std::numeric_limits<float>::infinity(),
                 std::numeric_limits<float>::infinity()),
      row_(width * std::size_t(kh) * std::size_t(kw) * outChannels) {}

void BlockTransposeConvolution::run(const float* in, float* out, std::size_t rows) {
    const std::size_t block = std::size_t(kw_) * out_;      // one block row of one pixel
    const std::size_t outRow = width_ * block;              // one output row
    for (std::size_t y = 0; y < rows; ++y) {
        pointwise_.run(in + y * width_ * in_, row_.data(), width_);
        for (int dy = 0; dy < kh_; ++dy) {
            float* o = out + (y * std::size_t(kh_) + std::size_t(dy)) * outRow;
            const float* r = row_.data() + std::size_t(dy) * block;
            // Blocks are a few floats (2 in the served models): a plain loop,
            // a memcpy call per block costs more than the copy.
            for (std::size_t x = 0; x < width_; ++x)
                for (std::size_t i = 0; i < block; ++i)
                    o[x * block + i] = r[x * std::size_t(kh_) * block + i];
        }
    }
}

} // namespace awseg
