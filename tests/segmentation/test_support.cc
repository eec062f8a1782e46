#include "test_support.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace awseg::test {

TinyModel::TinyModel() { m_Model.buffers.push_back(BufferDesc{}); } // buffer 0: the empty sentinel

std::int32_t TinyModel::addTensor(std::vector<std::int32_t> shape, TensorType type, std::vector<std::uint8_t> bytes) {
    TensorDesc t;
    t.shape = std::move(shape);
    t.type = std::uint8_t(type);
    t.name = "t" + std::to_string(m_Model.tensors.size());
    if (!bytes.empty()) {
        m_Bytes.push_back(std::move(bytes));
        t.buffer = std::uint32_t(m_Model.buffers.size());
        m_Model.buffers.push_back(BufferDesc{m_Bytes.back().data(), m_Bytes.back().size()});
    }
    m_Model.tensors.push_back(std::move(t));
    return std::int32_t(m_Model.tensors.size() - 1);
}

std::int32_t TinyModel::activation(std::vector<std::int32_t> shape) {
    return addTensor(std::move(shape), TensorType::Float32, {});
}

// The values are copied as raw bytes in the host's order, and their count is not compared with the
// shape. With no values the tensor gets no buffer, just as an activation does.
std::int32_t TinyModel::constant(std::vector<std::int32_t> shape, const std::vector<float>& values) {
    std::vector<std::uint8_t> b(values.size() * 4);
    std::memcpy(b.data(), values.data(), b.size());
    return addTensor(std::move(shape), TensorType::Float32, std::move(b));
}

std::int32_t TinyModel::constantHalf(std::vector<std::int32_t> shape, const std::vector<float>& values) {
    std::vector<std::uint8_t> b(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t h = floatToHalf(values[i]);
        std::memcpy(b.data() + 2 * i, &h, 2);
    }
    return addTensor(std::move(shape), TensorType::Float16, std::move(b));
}

std::int32_t TinyModel::constantInt(std::vector<std::int32_t> shape, const std::vector<std::int32_t>& values) {
    std::vector<std::uint8_t> b(values.size() * 4);
    std::memcpy(b.data(), values.data(), b.size());
    return addTensor(std::move(shape), TensorType::Int32, std::move(b));
}

void TinyModel::op(std::int32_t code, std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs,
                   OpOptions options) {
    OperatorDesc d;
    d.builtinCode = code;
    d.inputs = std::move(inputs);
    d.outputs = std::move(outputs);
    d.options = options;
    m_Model.operators.push_back(std::move(d));
}

void TinyModel::customOp(const std::string& code, std::vector<std::int32_t> inputs,
                         std::vector<std::int32_t> outputs, std::vector<std::uint8_t> options) {
    op(builtin::kCustom, std::move(inputs), std::move(outputs));
    m_Bytes.push_back(std::move(options));
    m_Model.operators.back().customCode = code;
    m_Model.operators.back().customOptions = m_Bytes.back().data();
    m_Model.operators.back().customOptionsSize = m_Bytes.back().size();
}

void TinyModel::io(std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs) {
    m_Model.inputs = std::move(inputs);
    m_Model.outputs = std::move(outputs);
}

std::vector<KernelPath> availableKernelPaths() {
    std::vector<KernelPath> paths;
    for (KernelPath p : awcpu::kKernelPaths)
        if (kernelPathAvailable(p) && kernelTable(p).path == p)
            paths.push_back(p);
    return paths;
}

// Expects magnitudes within the normal half range, at most 65504. For 1.5, frexp gives m 0.75 and
// e 1, mant becomes 1536, and the result is 15 << 10 with 512 below it, 0x3e00.
std::uint16_t floatToHalf(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const std::uint16_t sign = std::uint16_t((bits >> 16) & 0x8000);
    const float a = std::fabs(f);
    if (a < 6.103515625e-05f) // below the smallest normal half: flush, tests use normal values
        return sign;
    int e;
    const float m = std::frexp(a, &e);            // a = m * 2^e, m in [0.5, 1)
    long mant = std::lround(std::ldexp(m, 11));   // 11 significant bits, round half away
    // Rounding can carry into a twelfth bit: 0.99999 scales to about 2047.98 and rounds to 2048.
    // Halving the mantissa and raising the exponent turns that into exactly 1.0, 0x3c00.
    if (mant == 2048) {
        mant = 1024;
        ++e;
    }
    // The half exponent bias is 15, but m starts at 0.5 rather than 1, so e is one too high and 14
    // is added. The mask drops the leading mantissa bit, which the format leaves implicit.
    return std::uint16_t(sign | ((e + 14) << 10) | (mant & 0x3ff));
}

std::string assetPath(const std::string& relative) { return std::string(CVNRV_ASSETS_DIR) + "/" + relative; }

std::vector<std::uint8_t> readAsset(const std::string& relative) {
    std::ifstream f(assetPath(relative), std::ios::binary);
    if (!f) {
        // ADD_FAILURE marks the test failed without ending it, so the caller goes on with an empty
        // vector.
        ADD_FAILURE() << "missing asset " << relative << ": run scripts/fetch-assets.sh";
        return {};
    }
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Scales each axis separately, so the picture is stretched to the target rather than cropped. It
// needs a picture of at least one pixel and room for width * height * 3 floats in out.
void resizeToInput(const Picture& p, int width, int height, float* out) {
    const float sx = float(p.width) / float(width), sy = float(p.height) / float(height);
    for (int y = 0; y < height; ++y) {
        // Pixel centres are aligned: halving 512 rows puts output row 0 at 0.5 * 2 - 0.5 = 0.5, an
        // even mix of rows 0 and 1. When enlarging, the first rows would fall below 0 and are held
        // there.
        const float fy = std::fmax(0.0f, (float(y) + 0.5f) * sy - 0.5f);
        const int y0 = std::min(int(fy), p.height - 1), y1 = std::min(y0 + 1, p.height - 1);
        const float wy = fy - float(y0);
        for (int x = 0; x < width; ++x) {
            const float fx = std::fmax(0.0f, (float(x) + 0.5f) * sx - 0.5f);
            const int x0 = std::min(int(fx), p.width - 1), x1 = std::min(x0 + 1, p.width - 1);
            const float wx = fx - float(x0);
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int yy, int xx) { return float(p.rgb[(std::size_t(yy) * p.width + xx) * 3 + c]); };
                const float top = at(y0, x0) + (at(y0, x1) - at(y0, x0)) * wx;
                const float bottom = at(y1, x0) + (at(y1, x1) - at(y1, x0)) * wx;
                out[(std::size_t(y) * width + x) * 3 + c] = (top + (bottom - top) * wy) / 255.0f;
            }
        }
    }
}

} // namespace awseg::test
