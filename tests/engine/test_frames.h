// I420 frames for the engine tests, and a segmenter with a known answer.
#ifndef AW_TESTS_ENGINE_TEST_FRAMES_H
#define AW_TESTS_ENGINE_TEST_FRAMES_H

#include "segmenter.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace awtest {

struct I420 {
    int width = 0, height = 0;
    std::vector<uint8_t> data;

    I420() = default;
    I420(int w, int h, uint8_t y, uint8_t u, uint8_t v) : width(w), height(h) {
        data.assign(std::size_t(w) * h, y);
        data.resize(data.size() + chromaSize(), u);
        data.resize(data.size() + chromaSize(), v);
    }
    int cw() const { return (width + 1) / 2; }
    int ch() const { return (height + 1) / 2; }
    std::size_t chromaSize() const { return std::size_t(cw()) * ch(); }
    uint8_t* y() { return data.data(); }
    uint8_t* u() { return data.data() + std::size_t(width) * height; }
    uint8_t* v() { return u() + chromaSize(); }
    uint8_t& Y(int x, int yy) { return y()[std::size_t(yy) * width + x]; }
    uint8_t& U(int x, int yy) { return u()[std::size_t(yy) * cw() + x]; }
    uint8_t& V(int x, int yy) { return v()[std::size_t(yy) * cw() + x]; }
};

// Mean absolute difference of the luma over a rectangle [x0, x1) x [y0, y1).
inline double meanLumaDiff(I420& a, I420& b, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += std::abs(int(a.Y(x, y)) - int(b.Y(x, y)));
    return sum / double((x1 - x0) * (y1 - y0));
}

// A segmenter whose answer is a function of its input pixel (RGB in [0, 1]):
// tests decide what counts as the person.
class FakeSegmenter : public awseg::Segmenter {
public:
    using Rule = std::function<float(const float* rgb)>;
    FakeSegmenter(int w, int h, Rule rule)
        : m_W(w), m_H(h), m_Rule(std::move(rule)), m_In(std::size_t(w) * h * 3), m_Out(std::size_t(w) * h) {}
    int width() const override { return m_W; }
    int height() const override { return m_H; }
    float* input() override { return m_In.data(); }
    const float* output() const override { return m_Out.data(); }
    bool run(std::string*) override {
        for (std::size_t i = 0; i < m_Out.size(); ++i) m_Out[i] = m_Rule(&m_In[3 * i]);
        ++runs;
        return true;
    }
    std::size_t memoryBytes() const override { return (m_In.size() + m_Out.size()) * sizeof(float); }
    int runs = 0;

private:
    int m_W, m_H;
    Rule m_Rule;
    std::vector<float> m_In, m_Out;
};

// Person = reddish pixels (the tests draw the person red).
inline float redIsPerson(const float* rgb) { return rgb[0] > 0.55f && rgb[1] < 0.45f ? 1.0f : 0.0f; }

} // namespace awtest

#endif // AW_TESTS_ENGINE_TEST_FRAMES_H
