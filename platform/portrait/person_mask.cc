/*
 * Reduces a picture's three planes to the model's size in one I420 buffer, turns that row by row
 * into RGB floats written straight into the segmenter's input, and runs it. The reduced planes
 * stay in the buffer until the next run, so callers can use them as guides. A replaceable loader,
 * shared by all maskers behind a mutex, is consulted only while a masker loads.
 */
#include "person_mask.h"

#include "kernels.h"
#include "scale.h"

#include <mutex>

namespace awpe {
namespace {

std::mutex g_LoaderMutex;
SegmenterLoader g_Loader;  // guarded by g_LoaderMutex; empty means the real runtime

} // namespace

void setSegmenterLoader(SegmenterLoader loader) {
    std::lock_guard<std::mutex> lock(g_LoaderMutex);
    g_Loader = std::move(loader);
}

PersonMasker::PersonMasker(std::unique_ptr<awseg::Segmenter> segmenter) : m_Segmenter(std::move(segmenter)) {
    const int w = m_Segmenter->width(), h = m_Segmenter->height();
    const std::size_t cw = std::size_t(w + 1) / 2, ch = std::size_t(h + 1) / 2;
    // Luma first, then U, then V, chroma sizes rounded up: a 5 x 5 model takes 25 + 2 * 9 = 43
    // bytes.
    m_Small.resize(std::size_t(w) * h + 2 * cw * ch);
    m_Rgb.resize(std::size_t(w) * 3);
}

std::unique_ptr<PersonMasker> PersonMasker::load(const std::string& modelPath, std::string* error) {
    SegmenterLoader loader;
    {
        // The loader is copied and the lock released before the call, so a slow load does not
        // block setSegmenterLoader.
        std::lock_guard<std::mutex> lock(g_LoaderMutex);
        loader = g_Loader;
    }
    std::unique_ptr<awseg::Segmenter> segmenter =
        loader ? loader(modelPath, error) : awseg::Segmenter::load(modelPath, error);
    if (!segmenter) return nullptr;
    // Checked before the constructor sizes its buffers from these numbers.
    if (segmenter->width() < 1 || segmenter->height() < 1 || segmenter->width() > 4096 || segmenter->height() > 4096) {
        if (error) *error = "model input size " + std::to_string(segmenter->width()) + " x " +
                            std::to_string(segmenter->height()) + " is not usable";
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<PersonMasker>(new PersonMasker(std::move(segmenter)));
}

void PersonMasker::shareActivations(PersonMasker& a, PersonMasker& b) {
    awseg::Segmenter::shareActivations({a.m_Segmenter.get(), b.m_Segmenter.get()});
}

namespace {

// Bilinear is fast and good enough for reductions up to 3x; beyond, a box
// keeps fine texture from aliasing into the model's input.
void scaleToModel(const uint8_t* src, int stride, int sw, int sh, uint8_t* dst, int dw, int dh) {
    // Both axes must qualify: for a model 256 wide, a 768 wide source is still bilinear, a 769
    // wide one takes the box.
    const bool mild = sw <= 3 * dw && sh <= 3 * dh;
    scalePlane(src, stride, sw, sh, dst, dw, dw, dh, mild ? kScaleBilinear : kScaleBox);
}

} // namespace

bool PersonMasker::run(const uint8_t* y, int lumaStride, int lumaWidth, int lumaHeight, const uint8_t* u,
                       const uint8_t* v, int chromaStride, int chromaWidth, int chromaHeight, std::string* error) {
    const int mw = m_Segmenter->width(), mh = m_Segmenter->height();
    const int mcw = (mw + 1) / 2, mch = (mh + 1) / 2;
    uint8_t* sy = m_Small.data();
    uint8_t* su = sy + std::size_t(mw) * mh;
    uint8_t* sv = su + std::size_t(mcw) * mch;
    scaleToModel(y, lumaStride, lumaWidth, lumaHeight, sy, mw, mh);
    scaleToModel(u, chromaStride, chromaWidth, chromaHeight, su, mcw, mch);
    scaleToModel(v, chromaStride, chromaWidth, chromaHeight, sv, mcw, mch);
    // Row by row: the model's input is floats, the bytes only a step there.
    float* in = m_Segmenter->input();
    const std::size_t n = m_Rgb.size();
    for (int row = 0; row < mh; ++row, in += n) {
        // Two luma rows share a chroma row: rows 4 and 5 both read row 2.
        const std::size_t chroma = std::size_t(row / 2) * mcw;
        i420ToRgb24(sy + std::size_t(row) * mw, mw, su + chroma, mcw, sv + chroma, mcw, m_Rgb.data(), mw * 3, mw, 1);
        bytesToFloatRow(m_Rgb.data(), in, int(n), 1.0f / 255.0f);
    }
    return m_Segmenter->run(error);
}

} // namespace awpe
