// Helpers shared by the segmentation tests: a deterministic generator, a
// builder of small in-memory models, asset loading.
#ifndef AW_SEGMENTATION_TEST_SUPPORT_H
#define AW_SEGMENTATION_TEST_SUPPORT_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "model.h"
#include "simd_kernels.h"

namespace awseg::test {

// xorshift32: the same numbers on every platform and library.
class Random {
public:
    explicit Random(std::uint32_t seed) : m_State(seed ? seed : 1) {}
    std::uint32_t next() {
        m_State ^= m_State << 13;
        m_State ^= m_State >> 17;
        m_State ^= m_State << 5;
        return m_State;
    }
    // Uniform in [lo, hi).
    float uniform(float lo, float hi) { return lo + (hi - lo) * float(next() >> 8) / float(1 << 24); }
    std::vector<float> floats(std::size_t n, float lo = -1.0f, float hi = 1.0f) {
        std::vector<float> v(n);
        for (float& x : v)
            x = uniform(lo, hi);
        return v;
    }

private:
    std::uint32_t m_State;
};

// Builds a ModelDesc directly, owning the bytes its constant buffers point to.
class TinyModel {
public:
    TinyModel();
    std::int32_t activation(std::vector<std::int32_t> shape);
    std::int32_t constant(std::vector<std::int32_t> shape, const std::vector<float>& values);
    // The same values stored as float16 (rounded), as the served models do.
    std::int32_t constantHalf(std::vector<std::int32_t> shape, const std::vector<float>& values);
    std::int32_t constantInt(std::vector<std::int32_t> shape, const std::vector<std::int32_t>& values);
    void op(std::int32_t code, std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs,
            OpOptions options = {});
    void customOp(const std::string& code, std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs,
                  std::vector<std::uint8_t> options);
    void io(std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs);
    const ModelDesc& desc() const { return m_Model; }

private:
    std::int32_t addTensor(std::vector<std::int32_t> shape, TensorType type, std::vector<std::uint8_t> bytes);
    std::deque<std::vector<std::uint8_t>> m_Bytes;
    ModelDesc m_Model;
};

// The kernel paths this process runs that have a model-kernel body of their
// own (a path without one runs the body below it), so each body is tested
// once.
std::vector<KernelPath> availableKernelPaths();

std::uint16_t floatToHalf(float f); // round to nearest even, normal range

std::string assetPath(const std::string& relative);
// Reads a whole file; empty with a test failure naming scripts/fetch-assets.sh
// when it is missing.
std::vector<std::uint8_t> readAsset(const std::string& relative);

// 8-bit RGB picture.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};
bool readPng(const std::string& path, Picture* out, std::string* error);
// Bilinear resize to the model input, as floats in [0, 1].
void resizeToInput(const Picture& p, int width, int height, float* out);

} // namespace awseg::test

#endif // AW_SEGMENTATION_TEST_SUPPORT_H
