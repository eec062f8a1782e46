// The engine's shared frame state: its one instance, the capture thread's
// buffers and the locks. engine.cc keeps the state and the library's entry
// points; each effect has its own file (replace.cc, greenscreen.cc,
// bokeh.cc), and the person matte its own class (person_matte.h). Not part of the library's contract.
#ifndef AW_PORTRAIT_ENGINE_STATE_H
#define AW_PORTRAIT_ENGINE_STATE_H

#include "aw_portrait_sdk.h"

#include "aw_portrait_engine.h"
#include "background.h"
#include "frame.h"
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

// A blur done at reduced size: reduction factor and box radius there.
struct BlurPlan {
    int factor;
    int radius;
};

// Buffers of the capture thread, sized for one frame size and reused.
struct FrameWork {
    int width = 0, height = 0;
    // Green screen: the luma and the matte at chroma size, the chroma
    // matte, the matte at frame size.
    std::vector<uint8_t> guideHalf, alphaHalf, matteHalf, alphaFull;
    // A frame-size plane an effect uses within one frame: green screen's
    // chroma matte brought to full size, bokeh's blurred luma.
    std::vector<uint8_t> planeFull;
    // The picture scaled to the frame when it came without that copy, and
    // neutral grey for green screen without a picture; both made when
    // first needed.
    std::vector<uint8_t> bgScaled;
    uint64_t bgSerial = 0;
    std::vector<uint8_t> neutral;
    ChromaKey lastKey = kDefaultGreenKey;
    // Blurs (bokeh, clean plate): chroma-size scratch planes and the
    // reduced planes. Like the green screen's planes and planeFull, sized
    // when an effect first needs them: a host that only replaces
    // backgrounds has none.
    std::vector<uint8_t> weight, premultiplied, blurred;
    std::vector<uint8_t> lowPremultiplied, lowWeight, lowOut;
    std::vector<float> lowP, lowW, lowTmp, lowScratch;
    std::vector<uint8_t> upscaleSteps[2];
};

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
    const uint8_t* scaledBackground(const Background* bg, const Frame& f);  // [under m_FrameMutex]
    // frame = alpha * frame + (1 - alpha) * other; alpha is alphaHalf at
    // chroma size, for the luma its doubling or, when given, alphaFull.
    void blend(const Frame& f, const uint8_t* other, bool fastPath, const uint8_t* alphaHalf,
               const uint8_t* alphaFull);  // [under m_FrameMutex]
    // The matte as the picture: the doubling of alphaHalf, or alphaFull when given.
    void showMatte(const Frame& f, const uint8_t* alphaHalf, const uint8_t* alphaFull);  // [under m_FrameMutex]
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

    std::atomic<uint32_t> m_FrameSize{0};  // the last frame's width << 16 | height; 0 before any

    // Serialises frames with init and release: guards m_Masker, m_CropMasker, m_Matte and m_Work.
    FrameLock m_FrameMutex;
    std::unique_ptr<PersonMasker> m_Masker;
    std::unique_ptr<PersonMasker> m_CropMasker;  // the square model beside the landscape one, or null
    PersonMatte m_Matte;
    FrameWork m_Work;
};

// kOk, or the result for a frame pointer or size the engine refuses.
int checkFrame(const uint8_t* data, int width, int height);

// dst = alpha * dst + (1 - alpha) * other, on one plane.
void blendPlane(uint8_t* dst, const uint8_t* other, const uint8_t* alpha, int width, int height, bool fastPath);
// The same with alpha the doubling of a matte of ((width + 1) / 2) x ((height + 1) / 2).
void blendPlaneDoubled(uint8_t* dst, const uint8_t* other, const uint8_t* matte, int width, int height,
                       bool fastPath);

} // namespace awpe

#endif // AW_PORTRAIT_ENGINE_STATE_H
