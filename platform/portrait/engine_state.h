// The engine's state: its one instance, the locks, the models, the chosen
// background and the effects, each of which owns its buffers (the person
// matte in person_matte.cc, the blur in bokeh.cc, green screen's key in
// greenscreen.cc, the composite in composite.cc). engine.cc keeps the
// library's entry points and picks the effect. Not part of the library's
// contract.
#ifndef AW_PORTRAIT_ENGINE_STATE_H
#define AW_PORTRAIT_ENGINE_STATE_H

#include "aw_portrait_sdk.h"

#include "aw_portrait_engine.h"
#include "background.h"
#include "bokeh.h"
#include "composite.h"
#include "frame.h"
#include "greenscreen.h"
#include "kernels.h"
#include "person_mask.h"
#include "person_matte.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace awpe {

// The frame lock, handed over fairly. A frame passes a gate before it takes
// the lock; a control call holds the gate while it waits, so the capture
// thread, however fast it runs frames, cannot take the lock again before the
// control call has had it: the control call waits for at most the frame
// already running.
class FrameLock {
public:
    // [capture thread] One frame.
    void lock() {
        { std::lock_guard<std::mutex> gate(m_Gate); }
        m_Lock.lock();
    }
    void unlock() { m_Lock.unlock(); }
    // [control thread] Ahead of any frame still to come.
    void lockControl() {
        std::lock_guard<std::mutex> gate(m_Gate);
        m_Lock.lock();
    }

private:
    std::mutex m_Gate;
    std::mutex m_Lock;
};

// A control call's hold on the frame lock.
class ControlLock {
public:
    explicit ControlLock(FrameLock& lock) : m_Lock(lock) { m_Lock.lockControl(); }
    ~ControlLock() { m_Lock.unlock(); }
    ControlLock(const ControlLock&) = delete;
    ControlLock& operator=(const ControlLock&) = delete;

private:
    FrameLock& m_Lock;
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
    int setBackground(std::shared_ptr<Background> bg);
    int replace(uint8_t* data, int width, int height);
    int greenscreen(uint8_t* data, int width, int height, int tolerance);
    int bokeh(uint8_t* data, int width, int height, int level);

private:
    std::shared_ptr<const Background> background() {
        std::lock_guard<std::mutex> lock(m_BgMutex);
        return m_Background;
    }
    // [capture thread] Takes the frame lock for a frame of that size, which
    // the next picture chosen is scaled to ahead of time.
    std::unique_lock<FrameLock> lockFrame(int width, int height) {
        m_FrameSize.store(uint32_t(width) << 16 | uint32_t(height), std::memory_order_relaxed);
        return std::unique_lock<FrameLock>(m_FrameMutex);
    }
    void prepare(int width, int height);                 // [under m_FrameMutex]
    // The person matte of a frame into m_Matte; with the matte view on,
    // also shows it and sets *done. cropped: the square model on a crop
    // around each person, when loaded.
    int matteFrame(const Frame& f, const Params& p, bool* done, bool cropped = false);  // [under m_FrameMutex]

    std::atomic<AWPortraitCVX::LogSink> m_Sink{nullptr};
    std::atomic<int> m_LogLevel{kLogWarning};

    std::mutex m_ParamsMutex;
    Params m_Params;  // guarded by m_ParamsMutex; frames take a copy

    std::mutex m_BgMutex;
    std::shared_ptr<const Background> m_Background;  // guarded by m_BgMutex; frames hold a reference

    std::atomic<uint32_t> m_FrameSize{0};  // the last frame's width << 16 | height; 0 before any

    // Serialises frames with init and release: guards the models, the
    // effects and the frame size they are prepared for.
    FrameLock m_FrameMutex;
    std::unique_ptr<PersonMasker> m_Masker;
    std::unique_ptr<PersonMasker> m_CropMasker;  // the square model beside the landscape one, or null
    PersonMatte m_Matte;
    BackgroundBlur m_Blur;
    GreenScreenKey m_Key;
    Composite m_Composite;
    int m_PreparedWidth = 0, m_PreparedHeight = 0;  // 0: the effects are sized on the next frame
};

// kOk, or the result for a frame pointer or size the engine refuses.
int checkFrame(const uint8_t* data, int width, int height);

} // namespace awpe

#endif // AW_PORTRAIT_ENGINE_STATE_H
