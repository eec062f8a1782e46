// The eleven library functions: argument checks, locking and the order of
// the pixel steps. The steps themselves are in kernels.cc, guided_filter.cc
// and libyuv.
#include "aw_portrait_sdk.h"

#include "aw_portrait_engine.h"
#include "background.h"
#include "engine_internal.h"
#include "guided_filter.h"
#include "image_io.h"
#include "kernels.h"
#include "person_mask.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <xnnpack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <sys/stat.h>

namespace awpe {
namespace {

constexpr const char* kVersion = "AW_Portrait_SDK reference engine 1.0.0";

// A blur done at reduced size: reduction factor and box radius there.
struct BlurPlan {
    int factor;
    int radius;
};

// Green screen: the clean plate is averaged over blocks of 4 chroma pixels
// and blurred; luma departing from it by kLumaKeyLow..kLumaKeyHigh levels
// ramps to figure (sensor noise stays well under the low end).
constexpr BlurPlan kCleanPlate = {4, 3};
constexpr int kLumaKeyLow = 10;
constexpr int kLumaKeyHigh = 22;

// Mask probabilities below this (and above 1 minus this) count as exactly
// background (person): the model's soft edge, stretched so, shows less of
// the old backdrop as a glow around the person.
constexpr float kMaskFloor = 0.15f;

struct Params {
    int edgeRadius = 2;
    bool fastPath = true;
    bool matteView = false;
    int cadence = 1;
    bool smoothing = true;
    float noise = 0.07f;
};

// Bokeh strength: a Gaussian of sigma 3.5 * level frame pixels at 720 rows,
// growing with the frame so a level looks alike at every size. Planned at
// chroma size: the largest power-of-two reduction that leaves a blur of at
// least 2.83 reduced pixels (powers of two scale back up in fast 2x steps),
// and the box radius that comes closest to the sigma.
BlurPlan bokehPlan(int level, int width, int height) {
    const double scale = std::max(1.0, std::min(width, height) / 720.0);
    const double sigmaHalf = 3.5 * level * scale / 2.0;
    int factor = 1;
    while (factor * 2 * 2.83 <= sigmaHalf && factor < 64) factor *= 2;
    const double sigmaLow = sigmaHalf / factor;
    // Two passes of radius r: sigma^2 = 2 r (r + 1) / 3.
    const int radius = int(std::lround(std::sqrt(1.5 * sigmaLow * sigmaLow + 0.25) - 0.5));
    return {factor, std::min(std::max(radius, 1), 8)};
}

// A frame's three planes.
struct Frame {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int width, height, chromaWidth, chromaHeight;
};

Frame frameOf(uint8_t* data, int width, int height) {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    uint8_t* u = data + std::size_t(width) * height;
    return {data, u, u + std::size_t(cw) * ch, width, height, cw, ch};
}

// Buffers of the capture thread, sized for one frame size and reused.
struct FrameWork {
    int width = 0, height = 0;
    std::vector<uint8_t> alphaFull, alphaHalf, guideHalf, guideLow;
    std::vector<uint8_t> matteHalf, matteFull;  // green screen
    std::vector<float> smoothed;   // person probability at model size, over time
    std::vector<float> stretched;  // the same without its faint traces
    bool smoothedValid = false;
    unsigned frameCounter = 0;
    GuidedUpsampler guided;
    std::vector<uint8_t> bgScaled;
    uint64_t bgSerial = 0;
    std::vector<uint8_t> neutral;
    ChromaKey lastKey = kDefaultGreenKey;
    // Blurs (bokeh, clean plate): chroma-size scratch planes, the luma
    // brought back to full size, and the reduced planes.
    std::vector<uint8_t> weight, premultiplied, blurred, blurredFull;
    std::vector<uint8_t> lowPremultiplied, lowWeight, lowOut;
    std::vector<float> lowP, lowW, lowTmp, lowScratch;
    std::vector<uint8_t> upscaleSteps[2];
};

class Engine {
public:
    static Engine& get() {
        // Never destroyed: a host may call in while the process exits.
        static Engine* engine = new Engine;
        return *engine;
    }

    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void setLog(AWPortraitCVX::LogSink sink, int level) {
        m_LogLevel.store(level);
        m_Sink.store(sink);
    }

    void setParams(const Params& p) {
        std::lock_guard<std::mutex> lock(m_ParamsMutex);
        m_Params = p;
    }
    Params params() {
        std::lock_guard<std::mutex> lock(m_ParamsMutex);
        return m_Params;
    }

    int init(const char* dir, int n);
    int release();
    int setBackground(std::shared_ptr<const Background> bg) {
        {
            std::lock_guard<std::mutex> lock(m_BgMutex);
            m_Background.swap(bg);
        }
        return kOk;  // the previous picture is freed here, outside the lock
    }
    int replace(uint8_t* data, int width, int height);
    int greenscreen(uint8_t* data, int width, int height, int tolerance);
    int bokeh(uint8_t* data, int width, int height, int level);

private:
    std::shared_ptr<const Background> background() {
        std::lock_guard<std::mutex> lock(m_BgMutex);
        return m_Background;
    }
    void prepare(int width, int height);                 // [under m_FrameMutex]
    int personMatte(const Frame& f, const Params& p);    // [under m_FrameMutex]
    int matteFrame(const Frame& f, const Params& p, bool* done);  // [under m_FrameMutex]
    const uint8_t* scaledBackground(const Background* bg, const Frame& f);  // [under m_FrameMutex]
    void blend(const Frame& f, const uint8_t* other, bool fastPath);        // [under m_FrameMutex]
    void showMatte(const Frame& f);                                        // [under m_FrameMutex]
    void blurOutsidePerson(const uint8_t* plane, int width, int height, const uint8_t* alpha, BlurPlan plan,
                           bool reuseWeight, uint8_t* out);  // [under m_FrameMutex]
    void upscaleByHalvings(const uint8_t* low, int lw, int lh, int factor, uint8_t* out, int width,
                           int height);  // [under m_FrameMutex]

    std::atomic<AWPortraitCVX::LogSink> m_Sink{nullptr};
    std::atomic<int> m_LogLevel{kLogWarning};

    std::mutex m_ParamsMutex;
    Params m_Params;  // guarded by m_ParamsMutex; frames take a copy

    std::mutex m_BgMutex;
    std::shared_ptr<const Background> m_Background;  // guarded by m_BgMutex; frames hold a reference

    // Serialises frames with init and release: guards m_Masker and m_Work.
    std::mutex m_FrameMutex;
    std::unique_ptr<PersonMasker> m_Masker;
    FrameWork m_Work;
};

void Engine::log(int level, const char* format, ...) {
    AWPortraitCVX::LogSink sink = m_Sink.load();
    if (!sink || level < m_LogLevel.load()) return;
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    sink(message, level);
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int Engine::init(const char* dir, int n) {
    if (!dir) {
        log(kLogError, "aw_effect_bg_init: resource path is null");
        return kErrNullPointer;
    }
    const char* file = n == 144 ? "selfie_segmentation_landscape.tflite"
                     : n == 256 ? "selfie_segmentation.tflite"
                                : nullptr;
    if (!file) {
        log(kLogError, "aw_effect_bg_init: model size %d is not supported (144: landscape, 256: square)", n);
        return kErrBadArgument;
    }
    if (!isDirectory(dir)) {
        log(kLogError, "aw_effect_bg_init: resource directory '%s' not found", dir);
        return kErrFileNotFound;
    }
    const std::string path = std::string(dir) + "/" + file;
    if (!isFile(path)) {
        log(kLogError, "aw_effect_bg_init: model file '%s' not found", path.c_str());
        return kErrFileNotFound;
    }
    std::string error;
    std::unique_ptr<PersonMasker> masker = PersonMasker::load(path, &error);
    if (!masker) {
        log(kLogError, "aw_effect_bg_init: cannot load model '%s': %s", path.c_str(), error.c_str());
        return kErrBadModel;
    }
    const int mw = masker->width(), mh = masker->height();
    {
        std::lock_guard<std::mutex> lock(m_FrameMutex);
        m_Masker.swap(masker);
        m_Work.smoothedValid = false;
        m_Work.width = 0;  // resize everything for the new model on the next frame
    }
    log(kLogInfo, "aw_effect_bg_init: model '%s' loaded (%d x %d)", path.c_str(), mw, mh);
    return kOk;  // the previous model, if any, is freed here, outside the lock
}

int Engine::release() {
    std::unique_ptr<PersonMasker> masker;
    FrameWork work;
    {
        std::lock_guard<std::mutex> lock(m_FrameMutex);
        masker.swap(m_Masker);
        std::swap(work, m_Work);
    }
    return kOk;
}

void Engine::prepare(int width, int height) {
    FrameWork& w = m_Work;
    if (w.width == width && w.height == height) return;
    const std::size_t full = std::size_t(width) * height;
    const std::size_t half = std::size_t((width + 1) / 2) * ((height + 1) / 2);
    w.alphaFull.resize(full);
    w.alphaHalf.resize(half);
    w.guideHalf.resize(half);
    w.matteHalf.resize(half);
    w.matteFull.resize(full);
    w.bgSerial = 0;
    w.bgScaled.resize(awimg::i420Size(width, height));
    w.neutral.assign(awimg::i420Size(width, height), 128);
    w.weight.resize(half);
    w.premultiplied.resize(half);
    w.blurred.resize(half);
    w.blurredFull.resize(full);
    if (m_Masker) {
        const std::size_t model = std::size_t(m_Masker->width()) * m_Masker->height();
        w.guideLow.resize(model);
        w.smoothed.resize(model);
        w.stretched.resize(model);
        w.guided.configure(m_Masker->width(), m_Masker->height(), (width + 1) / 2, (height + 1) / 2);
    }
    w.smoothedValid = false;
    w.width = width;
    w.height = height;
}

// Person matte of the frame into alphaHalf (chroma size) and alphaFull.
int Engine::personMatte(const Frame& f, const Params& p) {
    FrameWork& w = m_Work;
    const int mw = m_Masker->width(), mh = m_Masker->height();
    const int n = mw * mh;
    const bool runModel = !w.smoothedValid || w.frameCounter % unsigned(p.cadence) == 0;
    if (runModel) {
        std::string error;
        // The model gets the frame at chroma size: the luma's 2x box is
        // cheap and is needed below as the guide anyway.
        libyuv::ScalePlane(f.y, f.width, f.width, f.height, w.guideHalf.data(), f.chromaWidth, f.chromaWidth,
                           f.chromaHeight, libyuv::kFilterBox);
        if (!m_Masker->run(w.guideHalf.data(), f.chromaWidth, f.chromaHeight, f.u, f.v, f.chromaWidth,
                           f.chromaHeight, &error)) {
            log(kLogError, "aw_effect_bg: segmentation failed: %s", error.c_str());
            return kErrInference;
        }
        if (w.smoothedValid && p.smoothing)
            smoothTemporalRow(w.smoothed.data(), m_Masker->mask(), n, p.noise);
        else
            std::copy(m_Masker->mask(), m_Masker->mask() + n, w.smoothed.begin());
        w.smoothedValid = true;
    }
    ++w.frameCounter;
    if (!runModel)
        libyuv::ScalePlane(f.y, f.width, f.width, f.height, w.guideHalf.data(), f.chromaWidth, f.chromaWidth,
                           f.chromaHeight, libyuv::kFilterBox);
    if (p.edgeRadius > 0) {
        // The guide at mask size is the luma the model saw, when it ran on
        // this frame.
        const uint8_t* guideLow = m_Masker->lumaAtModelSize();
        if (!runModel) {
            libyuv::ScalePlane(w.guideHalf.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.guideLow.data(),
                               mw, mw, mh, libyuv::kFilterBox);
            guideLow = w.guideLow.data();
        }
        // A model never says exactly 0 or 1; without the faint rest most of
        // the frame is exactly constant, and so cheap for the upsampler.
        stretchRow(w.smoothed.data(), w.stretched.data(), n, kMaskFloor, 1.0f - kMaskFloor);
        GuidedParams gp;
        gp.radius = p.edgeRadius;
        w.guided.run(guideLow, w.stretched.data(), w.guideHalf.data(), f.chromaWidth, w.alphaHalf.data(),
                     f.chromaWidth, gp);
    } else {
        for (int i = 0; i < n; ++i)
            w.guideLow[i] = uint8_t(std::min(std::max(w.smoothed[i], 0.0f), 1.0f) * 255.0f + 0.5f);
        libyuv::ScalePlane(w.guideLow.data(), mw, mw, mh, w.alphaHalf.data(), f.chromaWidth, f.chromaWidth,
                           f.chromaHeight, libyuv::kFilterBilinear);
    }
    libyuv::ScalePlane(w.alphaHalf.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.alphaFull.data(),
                       f.width, f.width, f.height, libyuv::kFilterBilinear);
    return kOk;
}

const uint8_t* Engine::scaledBackground(const Background* bg, const Frame& f) {
    FrameWork& w = m_Work;
    if (!bg) return w.neutral.data();
    if (w.bgSerial != bg->serial) {
        fillScaled(*bg, f.width, f.height, w.bgScaled.data());
        w.bgSerial = bg->serial;
    }
    return w.bgScaled.data();
}

// dst = alpha * dst + (1 - alpha) * other, on one plane.
void blendPlane(uint8_t* dst, const uint8_t* other, const uint8_t* alpha, int width, int height, bool fastPath) {
    if (fastPath) {
        libyuv::BlendPlane(dst, width, other, width, alpha, width, dst, width, width, height);
        return;
    }
    for (int y = 0; y < height; ++y) {
        const std::size_t row = std::size_t(y) * width;
        blendRow(dst + row, other + row, alpha + row, dst + row, width);
    }
}

// frame = alpha * frame + (1 - alpha) * other, other a packed I420 frame.
void Engine::blend(const Frame& f, const uint8_t* other, bool fastPath) {
    const FrameWork& w = m_Work;
    const Frame o = frameOf(const_cast<uint8_t*>(other), f.width, f.height);
    blendPlane(f.y, o.y, w.alphaFull.data(), f.width, f.height, fastPath);
    blendPlane(f.u, o.u, w.alphaHalf.data(), f.chromaWidth, f.chromaHeight, fastPath);
    blendPlane(f.v, o.v, w.alphaHalf.data(), f.chromaWidth, f.chromaHeight, fastPath);
}

void Engine::showMatte(const Frame& f) {
    std::copy(m_Work.alphaFull.begin(), m_Work.alphaFull.end(), f.y);
    std::fill(f.u, f.u + std::size_t(f.chromaWidth) * f.chromaHeight * 2, uint8_t(128));
}

// Person matte of a frame; with the matte view on, also shows it and sets
// *done.
int Engine::matteFrame(const Frame& f, const Params& p, bool* done) {
    prepare(f.width, f.height);
    if (int r = personMatte(f, p)) return r;
    if (p.matteView) {
        showMatte(f);
        *done = true;
    }
    return kOk;
}

int checkFrame(const uint8_t* data, int width, int height) {
    if (!data) return kErrNullPointer;
    if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide) return kErrBadSize;
    return kOk;
}

int Engine::replace(uint8_t* data, int width, int height) {
    if (int r = checkFrame(data, width, height)) return r;
    const Params p = params();
    const std::shared_ptr<const Background> bg = background();
    std::lock_guard<std::mutex> lock(m_FrameMutex);
    if (!m_Masker) return kErrNotInitialised;
    if (!bg) return kErrNoBackground;
    const Frame f = frameOf(data, width, height);
    bool done = false;
    if (int r = matteFrame(f, p, &done)) return r;
    if (!done) blend(f, scaledBackground(bg.get(), f), p.fastPath);
    return kOk;
}

int Engine::greenscreen(uint8_t* data, int width, int height, int tolerance) {
    if (int r = checkFrame(data, width, height)) return r;
    if (tolerance < 1 || tolerance > 255) return kErrBadArgument;
    const Params p = params();
    const std::shared_ptr<const Background> bg = background();
    std::lock_guard<std::mutex> lock(m_FrameMutex);
    prepare(width, height);
    FrameWork& w = m_Work;
    const Frame f = frameOf(data, width, height);
    // The backdrop's colour drifts with the light: measure it per frame, and
    // keep the last good measurement while the figure fills the picture.
    ChromaKey key = w.lastKey;
    if (estimateGreenKey(f.u, f.v, f.chromaWidth, f.chromaHeight, f.chromaWidth, &key)) w.lastKey = key;
    // Backdrop within n/4 of the key, figure beyond 3n/4. The chroma matte
    // starts lower, at n/6: what lies between n/6 and n/4 is not plain
    // backdrop, and only there may the luma key add figure.
    const float inner = float(tolerance) * 0.25f, outer = float(tolerance) * 0.75f, gate = inner * 0.67f;
    const KeyRange range = {gate, outer};
    const int chromaFloor = int(255.0f * (inner - gate) / (outer - gate) + 0.5f);
    for (int y = 0; y < f.chromaHeight; ++y) {
        const std::size_t row = std::size_t(y) * f.chromaWidth;
        keyAndDespillRow(f.u + row, f.v + row, w.matteHalf.data() + row, f.chromaWidth, key, range);
    }
    // Clean plate: the backdrop's luma at chroma size, the figure filled in
    // from the backdrop around it; the matte comes back to frame size.
    libyuv::ScalePlane(f.y, f.width, f.width, f.height, w.guideHalf.data(), f.chromaWidth, f.chromaWidth,
                       f.chromaHeight, libyuv::kFilterBox);
    blurOutsidePerson(w.guideHalf.data(), f.chromaWidth, f.chromaHeight, w.matteHalf.data(), kCleanPlate, false,
                      w.blurred.data());
    libyuv::ScalePlane(w.matteHalf.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.matteFull.data(), f.width,
                       f.width, f.height, libyuv::kFilterBilinear);
    for (int y = 0; y < f.height; ++y) {
        const std::size_t row = std::size_t(y) * f.width;
        const uint8_t* clean = w.blurred.data() + std::size_t(y / 2) * f.chromaWidth;
        refineWithLumaRow(f.y + row, clean, w.matteFull.data() + row, w.alphaFull.data() + row, f.width, chromaFloor,
                          kLumaKeyLow, kLumaKeyHigh);
    }
    // The chroma planes blend with the refined matte too.
    libyuv::ScalePlane(w.alphaFull.data(), f.width, f.width, f.height, w.alphaHalf.data(), f.chromaWidth,
                       f.chromaWidth, f.chromaHeight, libyuv::kFilterBox);
    if (p.matteView) {
        showMatte(f);
        return kOk;
    }
    blend(f, scaledBackground(bg.get(), f), p.fastPath);
    return kOk;
}

// Blurs the background of one plane from background pixels only: the plane
// is premultiplied by the background weight (1 - alpha), both are reduced by
// plan.factor, blurred, divided again and brought back to size in out. With
// reuseWeight the blurred weight of the previous call (same alpha and plan)
// is used again.
void Engine::blurOutsidePerson(const uint8_t* plane, int width, int height, const uint8_t* alpha, BlurPlan plan,
                               bool reuseWeight, uint8_t* out) {
    FrameWork& w = m_Work;
    const std::size_t n = std::size_t(width) * height;
    premultiplyByInverseRow(plane, alpha, w.premultiplied.data(), w.weight.data(), int(n));
    // Reduced size by halving (rounding up) log2(factor) times, so the way
    // back up is a chain of exact 2x steps.
    int lw = width, lh = height;
    for (int f = plan.factor; f > 1; f /= 2) lw = (lw + 1) / 2, lh = (lh + 1) / 2;
    const std::size_t ln = std::size_t(lw) * lh;
    for (auto* v : {&w.lowP, &w.lowW, &w.lowTmp, &w.lowScratch}) v->resize(ln);
    // Unreduced (small blurs), the planes are used as they are and the
    // result lands in out: no copies of a whole chroma plane.
    const bool reduced = plan.factor > 1;
    const uint8_t* lowPremultiplied = w.premultiplied.data();
    const uint8_t* lowWeight = w.weight.data();
    if (reduced) {
        for (auto* v : {&w.lowPremultiplied, &w.lowWeight, &w.lowOut}) v->resize(ln);
        libyuv::ScalePlane(w.premultiplied.data(), width, width, height, w.lowPremultiplied.data(), lw, lw, lh,
                           libyuv::kFilterBox);
        lowPremultiplied = w.lowPremultiplied.data();
        lowWeight = w.lowWeight.data();
    }
    bytesToFloatRow(lowPremultiplied, w.lowP.data(), int(ln), 1.0f);
    std::vector<float>* blurred[2] = {&w.lowP, nullptr};
    if (!reuseWeight) {
        if (reduced)
            libyuv::ScalePlane(w.weight.data(), width, width, height, w.lowWeight.data(), lw, lw, lh,
                               libyuv::kFilterBox);
        bytesToFloatRow(lowWeight, w.lowW.data(), int(ln), 1.0f / 255.0f);
        blurred[1] = &w.lowW;
    }
    // Two box passes of radius r approach a Gaussian of sigma
    // sqrt(2 r (r + 1) / 3) low pixels.
    for (std::vector<float>* v : blurred) {
        if (!v) continue;
        for (int pass = 0; pass < 2; ++pass) {
            boxMean(v->data(), w.lowScratch.data(), w.lowTmp.data(), lw, lh, plan.radius);
            v->swap(w.lowScratch);
        }
    }
    // Where no background pixel is near (deep inside the person) the value
    // is never seen: the person covers it. Any fallback will do.
    uint8_t* lowOut = reduced ? w.lowOut.data() : out;
    unpremultiplyRow(w.lowP.data(), w.lowW.data(), lowPremultiplied, lowOut, int(ln), 1e-3f);
    if (reduced) upscaleByHalvings(lowOut, lw, lh, plan.factor, out, width, height);
}

// Brings a plane reduced by halvings (see blurOutsidePerson) back to
// width x height in exact 2x bilinear steps, through m_Work.upscaleSteps;
// factor is 2 or more.
void Engine::upscaleByHalvings(const uint8_t* low, int lw, int lh, int factor, uint8_t* out, int width, int height) {
    const uint8_t* src = low;
    int sw = lw, sh = lh, step = 0;
    for (int f = factor; f > 1; f /= 2, ++step) {
        // The size one halving up the reduction chain.
        int dw = width, dh = height;
        for (int g = f / 2; g > 1; g /= 2) dw = (dw + 1) / 2, dh = (dh + 1) / 2;
        uint8_t* dst = out;
        if (f > 2) {
            std::vector<uint8_t>& buffer = m_Work.upscaleSteps[step % 2];
            buffer.resize(std::size_t(dw) * dh);
            dst = buffer.data();
        }
        libyuv::ScalePlane(src, sw, sw, sh, dst, dw, dw, dh, libyuv::kFilterBilinear);
        src = dst;
        sw = dw;
        sh = dh;
    }
}

int Engine::bokeh(uint8_t* data, int width, int height, int level) {
    if (int r = checkFrame(data, width, height)) return r;
    if (level < 0 || level > 8) return kErrBadArgument;
    if (level == 0) return kOk;
    const Params p = params();
    std::lock_guard<std::mutex> lock(m_FrameMutex);
    if (!m_Masker) return kErrNotInitialised;
    const Frame f = frameOf(data, width, height);
    bool done = false;
    if (int r = matteFrame(f, p, &done)) return r;
    if (done) return kOk;
    // All three planes are blurred at chroma size (the luma from its box
    // reduction), sharing one blurred background weight; the luma comes back
    // to full size before it is blended.
    FrameWork& w = m_Work;
    const BlurPlan plan = bokehPlan(level, width, height);
    blurOutsidePerson(w.guideHalf.data(), f.chromaWidth, f.chromaHeight, w.alphaHalf.data(), plan, false,
                      w.blurred.data());
    libyuv::ScalePlane(w.blurred.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.blurredFull.data(), f.width,
                       f.width, f.height, libyuv::kFilterBilinear);
    blendPlane(f.y, w.blurredFull.data(), w.alphaFull.data(), f.width, f.height, p.fastPath);
    for (uint8_t* plane : {f.u, f.v}) {
        blurOutsidePerson(plane, f.chromaWidth, f.chromaHeight, w.alphaHalf.data(), plan, true, w.blurred.data());
        blendPlane(plane, w.blurred.data(), w.alphaHalf.data(), f.chromaWidth, f.chromaHeight, p.fastPath);
    }
    return kOk;
}

// Every entry point: no exception reaches the host.
template <typename F>
int guarded(const char* name, F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        Engine::get().log(kLogError, "%s: out of memory", name);
        return kErrOutOfMemory;
    } catch (const std::exception& e) {
        Engine::get().log(kLogError, "%s: %s", name, e.what());
        return kErrInternal;
    } catch (...) {
        Engine::get().log(kLogError, "%s: unexpected failure", name);
        return kErrInternal;
    }
}

bool fastPathAvailable() {
    static const bool available = xnn_initialize(nullptr) == xnn_status_success;
    return available;
}

} // namespace

void forgetBackground() {
    Engine::get().setBackground(nullptr);
}

} // namespace awpe

namespace AWPortraitCVX {

unsigned int aw_effect_is_supported() {
    return 2u | (awpe::fastPathAvailable() ? 1u : 0u);
}

void aw_effect_set_params(int a, bool b, bool c, int d, bool e, float f) {
    awpe::Params p;
    p.edgeRadius = std::min(std::max(a, 0), 8);
    p.fastPath = b;
    p.matteView = c;
    p.cadence = std::min(std::max(d, 1), 8);
    p.smoothing = e;
    p.noise = std::isnan(f) ? 0.07f : std::min(std::max(f, 0.0f), 0.5f);
    awpe::Engine::get().setParams(p);
}

int aw_effect_bg_init(const char* path, int n) {
    return awpe::guarded("aw_effect_bg_init", [&] { return awpe::Engine::get().init(path, n); });
}

int aw_effect_bg_pic(const char* path) {
    return awpe::guarded("aw_effect_bg_pic", [&] {
        awpe::Engine& engine = awpe::Engine::get();
        if (!path) {
            engine.log(awpe::kLogError, "aw_effect_bg_pic: path is null");
            return int(awpe::kErrNullPointer);
        }
        int result = awpe::kOk;
        std::string error;
        std::shared_ptr<const awpe::Background> bg = awpe::loadBackgroundPicture(path, &result, &error);
        if (!bg) {
            engine.log(awpe::kLogError, "aw_effect_bg_pic: %s", error.c_str());
            return result;
        }
        return engine.setBackground(std::move(bg));
    });
}

int aw_effect_bg_mem(unsigned char* data, int width, int height) {
    return awpe::guarded("aw_effect_bg_mem", [&] {
        if (int r = awpe::checkFrame(data, width, height)) return r;
        return awpe::Engine::get().setBackground(awpe::copyBackground(data, width, height));
    });
}

int aw_effect_bg_bokeh(unsigned char* data, int width, int height, int level) {
    return awpe::guarded("aw_effect_bg_bokeh", [&] { return awpe::Engine::get().bokeh(data, width, height, level); });
}

int aw_effect_bg_replace(unsigned char* data, int width, int height) {
    return awpe::guarded("aw_effect_bg_replace", [&] { return awpe::Engine::get().replace(data, width, height); });
}

int aw_effect_bg_greenscreen(unsigned char* data, int width, int height, int n) {
    return awpe::guarded("aw_effect_bg_greenscreen",
                         [&] { return awpe::Engine::get().greenscreen(data, width, height, n); });
}

int aw_effect_bg_release() {
    return awpe::guarded("aw_effect_bg_release", [&] { return awpe::Engine::get().release(); });
}

const char* aw_effect_get_version() {
    return awpe::kVersion;
}

void aw_effect_log(LogSink sink, int level) {
    awpe::Engine::get().setLog(sink, level);
}

} // namespace AWPortraitCVX
