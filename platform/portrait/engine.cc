// The eleven library functions: argument checks, the engine's state and
// locks, model loading. Each effect's pixel steps are in their own file.
#include "engine_state.h"

#include "engine_internal.h"
#include "files.h"
#include "image_io.h"
#include "pixel_rows.h"
#include "scale.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

namespace awpe {
namespace {

constexpr const char* kVersion = "AW_Portrait_SDK reference engine 1.0.0";

// Atomic because it is set without the frame lock; matteFrame reads it for each cropped frame.
std::atomic<bool> g_PlainMatte{false};

} // namespace

void setPlainMatte(bool on) {
    g_PlainMatte.store(on);
}

void Engine::log(int level, const char* format, ...) {
    // The sink is loaded once, so the pointer tested is the one called. setLog stores the level
    // before the sink, and here the sink is read first, so a new sink is not paired with the level
    // before it. Messages of 512 characters or more are cut to fit the buffer.
    AWPortraitCVX::LogSink sink = m_Sink.load();
    if (!sink || level < m_LogLevel.load()) return;
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    sink(message, level);
}

// Everything that can fail or take long, the checks and the loading, happens before the frame lock
// is taken. Frames go on with the previous model meanwhile, and an error return leaves that model
// in place.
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
    if (!isRegularFile(path)) {
        log(kLogError, "aw_effect_bg_init: model file '%s' not found", path.c_str());
        return kErrFileNotFound;
    }
    std::string error;
    std::unique_ptr<PersonMasker> masker = PersonMasker::load(path, &error);
    if (!masker) {
        log(kLogError, "aw_effect_bg_init: cannot load model '%s': %s", path.c_str(), error.c_str());
        return kErrBadModel;
    }
    // Beside the landscape model, the square one (when it is there) runs on
    // a box around the person for replacement: more of the model's pixels
    // on the person, undistorted.
    std::unique_ptr<PersonMasker> cropMasker;
    const std::string cropPath = std::string(dir) + "/selfie_segmentation.tflite";
    // The square model is optional: when it fails to load, cropMasker stays null, a warning is
    // logged and init still succeeds. With n == 256 it is already the main model, so no second one
    // is loaded.
    if (n == 144 && isRegularFile(cropPath)) {
        cropMasker = PersonMasker::load(cropPath, &error);
        if (!cropMasker)
            log(kLogWarning, "aw_effect_bg_init: square model '%s' not used: %s", cropPath.c_str(), error.c_str());
        else
            PersonMasker::shareActivations(*masker, *cropMasker);  // both run under the frame lock, one at a time
    }
    // Read before the swap below, after which masker holds the previous model, or null on the
    // first init.
    const int mw = masker->width(), mh = masker->height();
    {
        // Both models and the matte's state change under one hold of the lock, so no frame sees
        // the new model with the old matte.
        ControlLock lock(m_FrameMutex);
        m_Masker.swap(masker);
        m_CropMasker.swap(cropMasker);
        m_Matte.reset();
        m_PreparedWidth = m_PreparedHeight = 0;  // resize everything for the new model on the next frame
    }
    log(kLogInfo, "aw_effect_bg_init: model '%s' loaded (%d x %d)", path.c_str(), mw, mh);
    return kOk;  // the previous model, if any, is freed here, outside the lock
}

// Swaps the models and effects with empty ones. The chosen background and the parameters stay.
// Afterwards replace and bokeh return kErrNotInitialised until the next init, while greenscreen,
// which needs no model, still works.
int Engine::release() {
    std::unique_ptr<PersonMasker> masker, cropMasker;
    PersonMatte matte;
    BackgroundBlur blur;
    GreenScreenKey key;
    Composite composite;
    {
        ControlLock lock(m_FrameMutex);
        masker.swap(m_Masker);
        cropMasker.swap(m_CropMasker);
        std::swap(matte, m_Matte);
        std::swap(blur, m_Blur);
        std::swap(key, m_Key);
        std::swap(composite, m_Composite);
        m_PreparedWidth = m_PreparedHeight = 0;
    }
    return kOk;  // the buffers are freed here, outside the lock
}

int Engine::setBackground(std::shared_ptr<Background> bg) {
    // Scaled here, on the control thread, to the size frames have had, so
    // the first frame with the new picture need not scale it.
    const uint32_t size = m_FrameSize.load(std::memory_order_relaxed);
    // Unpacks what lockFrame stored: for 1280 x 720 the value is 1280 << 16 | 720, so the shift
    // gives 1280 and the mask 720. A size of 0 means no frame has come yet, and the scaling is
    // left to Composite::background. It is done while the picture is still private to this call;
    // once published it is const.
    if (bg && size) prepareScaled(*bg, int(size >> 16), int(size & 0xffff));
    std::shared_ptr<const Background> previous = std::move(bg);
    {
        std::lock_guard<std::mutex> lock(m_BgMutex);
        // A null picture clears the choice: replace then returns kErrNoBackground, and greenscreen
        // blends over neutral grey. A frame already running holds its own reference, so the old
        // picture lives until that frame ends.
        m_Background.swap(previous);
    }
    return kOk;  // the previous picture is freed here, outside the lock
}

void Engine::prepare(int width, int height) {
    // Init and release set the prepared size to 0 x 0, which no frame that passed checkFrame can
    // match, so the next frame always gets past this return.
    if (m_PreparedWidth == width && m_PreparedHeight == height) return;
    // The effects size their planes when they first run at this size.
    m_Blur.resize();
    m_Key.resize();
    m_Composite.resize();
    m_PreparedWidth = width;
    m_PreparedHeight = height;
}

// Person matte of a frame; with the matte view on, also shows it and sets
// *done.
int Engine::matteFrame(const Frame& f, const Params& p, bool* done, bool cropped) {
    prepare(f.width, f.height);
    m_Matte.prepare(*m_Masker, m_CropMasker.get(), f.width, f.height);
    // Only replace asks for the crop; bokeh leaves cropped false and runs the main model alone. A
    // null square also stands for no square model loaded, or the plain matte switched on.
    PersonMasker* square = cropped && !g_PlainMatte.load() ? m_CropMasker.get() : nullptr;
    std::string error;
    if (!m_Matte.make(f, p, *m_Masker, square, &error)) {
        log(kLogError, "aw_effect_bg: segmentation failed: %s", error.c_str());
        return kErrInference;
    }
    // The matte overwrites the frame itself, so callers must skip their own effect once *done is
    // set.
    if (p.matteView) {
        Composite::showMatte(f, m_Matte.alpha(), nullptr);
        *done = true;
    }
    return kOk;
}

// The effects: each takes the frame lock, makes its matte and composites.

int Engine::replace(uint8_t* data, int width, int height) {
    if (int r = checkFrame(data, width, height)) return r;
    // Parameters and picture are taken once, before the frame lock, so a setter called during the
    // frame affects the next one and not half of this one.
    const Params p = params();
    const std::shared_ptr<const Background> bg = background();
    const std::unique_lock<FrameLock> lock = lockFrame(width, height);
    // Tested only under the lock, because init and release swap the model. Without both model and
    // picture, the missing model is what gets reported.
    if (!m_Masker) return kErrNotInitialised;
    if (!bg) return kErrNoBackground;
    const Frame f = frameOf(data, width, height);
    bool done = false;
    if (int r = matteFrame(f, p, &done, true)) return r;
    if (!done) Composite::blend(f, m_Composite.background(bg.get(), f), m_Matte.alpha(), nullptr, p.fastPath);
    return kOk;
}

int Engine::greenscreen(uint8_t* data, int width, int height, int tolerance) {
    if (int r = checkFrame(data, width, height)) return r;
    if (tolerance < 1 || tolerance > 255) return kErrBadArgument;
    const Params p = params();
    const std::shared_ptr<const Background> bg = background();
    const std::unique_lock<FrameLock> lock = lockFrame(width, height);
    // No matteFrame runs here, so the effects are prepared directly; this must come before
    // m_Composite.background, which relies on the resize for a new frame size.
    prepare(width, height);
    const Frame f = frameOf(data, width, height);
    m_Key.key(f, tolerance);
    if (p.matteView)
        Composite::showMatte(f, m_Key.alphaHalf(), m_Key.alphaFull());
    else
        Composite::blend(f, m_Composite.background(bg.get(), f), m_Key.alphaHalf(), m_Key.alphaFull(), p.fastPath);
    return kOk;
}

int Engine::bokeh(uint8_t* data, int width, int height, int level) {
    if (int r = checkFrame(data, width, height)) return r;
    if (level < 0 || level > 8) return kErrBadArgument;
    // Level 0 leaves the frame untouched and succeeds even without a model, since it returns
    // before the lock and the model check.
    if (level == 0) return kOk;
    const Params p = params();
    const std::unique_lock<FrameLock> lock = lockFrame(width, height);
    if (!m_Masker) return kErrNotInitialised;
    const Frame f = frameOf(data, width, height);
    bool done = false;
    if (int r = matteFrame(f, p, &done)) return r;
    // With the matte view on, the frame already holds the matte and blurring it would spoil the
    // view.
    if (!done) m_Blur.blurFrame(f, m_Matte.guide(), m_Matte.alpha(), level, p.fastPath, p.smoothing);
    return kOk;
}

// Runs before any lock or pixel access, for the three effects and for aw_effect_bg_mem. The
// pointer is tested first, so a null frame of a bad size reports kErrNullPointer.
int checkFrame(const uint8_t* data, int width, int height) {
    if (!data) return kErrNullPointer;
    if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide) return kErrBadSize;
    return kOk;
}

namespace {

// Every entry point: no exception reaches the host.
template <typename F>
int guarded(const char* name, F&& body) {
    // An exception unwinds body() before a handler runs, so the frame lock is already released
    // when the handler logs. std::bad_alloc derives from std::exception and has to be caught ahead
    // of it to keep its own result code.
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

// The fast path of aw_effect_set_params: SIMD rows this CPU runs.
bool fastPathAvailable() {
    return bestKernelPath() != KernelPath::kPortable;
}

} // namespace
} // namespace awpe

namespace AWPortraitCVX {

unsigned int aw_effect_is_supported() {
    // Bit 1 is always set and bit 0 tells of the SIMD rows: 3 with them, 2 without.
    return 2u | (awpe::fastPathAvailable() ? 1u : 0u);
}

void aw_effect_set_params(int a, bool b, bool c, int d, bool e, float f) {
    awpe::Params p;
    // Values out of range are clamped, not refused: a radius of 12 becomes 8, and a cadence of 0
    // becomes 1.
    p.edgeRadius = std::min(std::max(a, 0), 8);
    p.fastPath = b;
    p.matteView = c;
    p.cadence = std::min(std::max(d, 1), 8);
    p.smoothing = e;
    // NaN needs its own test, since its comparisons are all false and it would pass through max
    // and min unchanged.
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
            // The cast gives every return of the lambda the type int, which its deduced return
            // type requires.
            return int(awpe::kErrNullPointer);
        }
        int result = awpe::kOk;
        std::string error;
        // Loaded before the engine's state is touched, so a picture that fails to load leaves the
        // earlier one in use.
        std::shared_ptr<awpe::Background> bg = awpe::loadBackgroundPicture(path, &result, &error);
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
    // A string constant: it stays valid for as long as the library is loaded, and the caller must
    // not free it.
    return awpe::kVersion;
}

void aw_effect_log(LogSink sink, int level) {
    // A null sink turns logging off; otherwise messages below level are dropped.
    awpe::Engine::get().setLog(sink, level);
}

} // namespace AWPortraitCVX
