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

// Green screen: the clean plate is averaged over blocks of this many chroma
// pixels; luma departing from it by kLumaKeyLow..kLumaKeyHigh levels ramps
// to figure (sensor noise stays well under the low end).
constexpr int kCleanPlateFactor = 4;
constexpr int kLumaKeyLow = 10;
constexpr int kLumaKeyHigh = 22;

struct Params {
    int edgeRadius = 2;
    bool fastPath = true;
    bool matteView = false;
    int cadence = 1;
    bool smoothing = true;
    float noise = 0.07f;
};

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
    std::vector<uint8_t> matteHalf, matteFull, cleanFull;  // green screen
    std::vector<float> smoothed;  // person probability at model size, over time
    bool smoothedValid = false;
    unsigned frameCounter = 0;
    GuidedUpsampler guided;
    std::vector<uint8_t> bgScaled;
    uint64_t bgSerial = 0;
    std::vector<uint8_t> neutral;
    ChromaKey lastKey = kDefaultGreenKey;
    // Bokeh: full-size scratch planes and the low-resolution blur planes.
    std::vector<uint8_t> weight, premultiplied, blurred;
    std::vector<uint8_t> lowPremultiplied, lowWeight, lowOriginal, lowOut;
    std::vector<float> lowP, lowW, lowTmp, lowScratch;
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
        std::lock_guard<std::mutex> lock(m_BgMutex);
        m_Background = std::move(bg);
        return kOk;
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
    void blurOutsidePerson(uint8_t* plane, int width, int height, const uint8_t* alpha, int factor);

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
    w.cleanFull.resize(full);
    w.bgSerial = 0;
    w.bgScaled.resize(awimg::i420Size(width, height));
    w.neutral.assign(awimg::i420Size(width, height), 128);
    w.weight.resize(full);
    w.premultiplied.resize(full);
    w.blurred.resize(full);
    if (m_Masker) {
        const std::size_t model = std::size_t(m_Masker->width()) * m_Masker->height();
        w.guideLow.resize(model);
        w.smoothed.resize(model);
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
    if (!w.smoothedValid || w.frameCounter % unsigned(p.cadence) == 0) {
        std::string error;
        if (!m_Masker->run(f.y, f.u, f.v, f.width, f.height, &error)) {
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

    libyuv::ScalePlane(f.y, f.width, f.width, f.height, w.guideHalf.data(), f.chromaWidth, f.chromaWidth,
                       f.chromaHeight, libyuv::kFilterBox);
    if (p.edgeRadius > 0) {
        libyuv::ScalePlane(w.guideHalf.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.guideLow.data(), mw,
                           mw, mh, libyuv::kFilterBox);
        GuidedParams gp;
        gp.radius = p.edgeRadius;
        w.guided.run(w.guideLow.data(), w.smoothed.data(), w.guideHalf.data(), f.chromaWidth, w.alphaHalf.data(),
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

// frame = alpha * frame + (1 - alpha) * other, other a packed I420 frame.
void Engine::blend(const Frame& f, const uint8_t* other, bool fastPath) {
    const FrameWork& w = m_Work;
    const Frame o = frameOf(const_cast<uint8_t*>(other), f.width, f.height);
    struct PlaneJob {
        uint8_t* dst;
        const uint8_t* src;
        const uint8_t* alpha;
        int width, height;
    };
    const PlaneJob jobs[3] = {{f.y, o.y, w.alphaFull.data(), f.width, f.height},
                              {f.u, o.u, w.alphaHalf.data(), f.chromaWidth, f.chromaHeight},
                              {f.v, o.v, w.alphaHalf.data(), f.chromaWidth, f.chromaHeight}};
    for (const PlaneJob& j : jobs) {
        if (fastPath) {
            libyuv::BlendPlane(j.dst, j.width, j.src, j.width, j.alpha, j.width, j.dst, j.width, j.width, j.height);
        } else {
            for (int y = 0; y < j.height; ++y) {
                const std::size_t row = std::size_t(y) * j.width;
                blendRow(j.dst + row, j.src + row, j.alpha + row, j.dst + row, j.width);
            }
        }
    }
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
    // starts lower, at n/10: what lies between n/10 and n/4 is not plain
    // backdrop, and only there may the luma key add figure.
    const float inner = float(tolerance) * 0.25f, outer = float(tolerance) * 0.75f, gate = inner * 0.4f;
    const KeyRange range = {gate, outer};
    const int chromaFloor = int(255.0f * (inner - gate) / (outer - gate) + 0.5f);
    for (int y = 0; y < f.chromaHeight; ++y) {
        const std::size_t row = std::size_t(y) * f.chromaWidth;
        keyAndDespillRow(f.u + row, f.v + row, w.matteHalf.data() + row, f.chromaWidth, key, range);
    }
    // Clean plate: the backdrop's luma at chroma size, the figure filled in
    // from the backdrop around it, then everything back to frame size.
    libyuv::ScalePlane(f.y, f.width, f.width, f.height, w.guideHalf.data(), f.chromaWidth, f.chromaWidth,
                       f.chromaHeight, libyuv::kFilterBox);
    blurOutsidePerson(w.guideHalf.data(), f.chromaWidth, f.chromaHeight, w.matteHalf.data(), kCleanPlateFactor);
    libyuv::ScalePlane(w.blurred.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.cleanFull.data(), f.width,
                       f.width, f.height, libyuv::kFilterBilinear);
    libyuv::ScalePlane(w.matteHalf.data(), f.chromaWidth, f.chromaWidth, f.chromaHeight, w.matteFull.data(), f.width,
                       f.width, f.height, libyuv::kFilterBilinear);
    for (int y = 0; y < f.height; ++y) {
        const std::size_t row = std::size_t(y) * f.width;
        refineWithLumaRow(f.y + row, w.cleanFull.data() + row, w.matteFull.data() + row, w.alphaFull.data() + row,
                          f.width, chromaFloor, kLumaKeyLow, kLumaKeyHigh);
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
// factor, blurred, divided again and brought back to size in m_Work.blurred.
void Engine::blurOutsidePerson(uint8_t* plane, int width, int height, const uint8_t* alpha, int factor) {
    FrameWork& w = m_Work;
    const std::size_t n = std::size_t(width) * height;
    invertRow(alpha, w.weight.data(), int(n));
    premultiplyRow(plane, w.weight.data(), w.premultiplied.data(), int(n));
    const int lw = (width + factor - 1) / factor, lh = (height + factor - 1) / factor;
    const std::size_t ln = std::size_t(lw) * lh;
    for (auto* v : {&w.lowPremultiplied, &w.lowWeight, &w.lowOriginal, &w.lowOut}) v->resize(ln);
    for (auto* v : {&w.lowP, &w.lowW, &w.lowTmp, &w.lowScratch}) v->resize(ln);
    libyuv::ScalePlane(w.premultiplied.data(), width, width, height, w.lowPremultiplied.data(), lw, lw, lh,
                       libyuv::kFilterBox);
    libyuv::ScalePlane(w.weight.data(), width, width, height, w.lowWeight.data(), lw, lw, lh, libyuv::kFilterBox);
    libyuv::ScalePlane(plane, width, width, height, w.lowOriginal.data(), lw, lw, lh, libyuv::kFilterBox);
    bytesToFloatRow(w.lowPremultiplied.data(), w.lowP.data(), int(ln), 1.0f);
    bytesToFloatRow(w.lowWeight.data(), w.lowW.data(), int(ln), 1.0f / 255.0f);
    // Three box passes of radius 2 approach a Gaussian of sigma 2.45 low
    // pixels, i.e. 2.45 * factor frame pixels.
    constexpr int kPasses = 3, kRadius = 2;
    for (std::vector<float>* v : {&w.lowP, &w.lowW}) {
        for (int pass = 0; pass < kPasses; ++pass) {
            boxMean(v->data(), w.lowScratch.data(), w.lowTmp.data(), lw, lh, kRadius);
            v->swap(w.lowScratch);
        }
    }
    unpremultiplyRow(w.lowP.data(), w.lowW.data(), w.lowOriginal.data(), w.lowOut.data(), int(ln), 1e-3f);
    libyuv::ScalePlane(w.lowOut.data(), lw, lw, lh, w.blurred.data(), width, width, height, libyuv::kFilterBilinear);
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
    // Blur grows with the level and with the frame, so a level looks the
    // same at every resolution (720 rows as the reference).
    const double scale = std::max(1.0, std::min(width, height) / 720.0);
    const int factor = std::max(2, int(std::lround(1.25 * level * scale)));
    FrameWork& w = m_Work;
    struct PlaneJob {
        uint8_t* plane;
        int width, height;
        const uint8_t* alpha;
        int factor;
    };
    const PlaneJob jobs[3] = {{f.y, f.width, f.height, w.alphaFull.data(), factor},
                              {f.u, f.chromaWidth, f.chromaHeight, w.alphaHalf.data(), std::max(1, factor / 2)},
                              {f.v, f.chromaWidth, f.chromaHeight, w.alphaHalf.data(), std::max(1, factor / 2)}};
    for (const PlaneJob& j : jobs) {
        blurOutsidePerson(j.plane, j.width, j.height, j.alpha, j.factor);
        for (int y = 0; y < j.height; ++y) {
            const std::size_t row = std::size_t(y) * j.width;
            if (p.fastPath)
                libyuv::BlendPlane(j.plane + row, j.width, w.blurred.data() + row, j.width, j.alpha + row, j.width,
                                   j.plane + row, j.width, j.width, 1);
            else
                blendRow(j.plane + row, w.blurred.data() + row, j.alpha + row, j.plane + row, j.width);
        }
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
