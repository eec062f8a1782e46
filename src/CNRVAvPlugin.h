// The plugin object the host drives, and the two capture observers it hands
// out. There is one instance per process, in g_Instance.
#ifndef CVNRV_CNRVAVPLUGIN_H
#define CVNRV_CNRVAVPLUGIN_H

#include "host/interface_impl.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvan::nrv {

enum EffectMode : int32_t {
    Picture        = 0,   // replace the background with the chosen picture
    GreenScreenOn  = 1,   // key out a green backdrop
    GreenScreenOff = 2,   // leave frames untouched
    Blur           = 3,   // blur the background at m_BlurLevel
};

class CRTCAvPluginImp final : public Implements<ICRTCAvPlugin, CRTCAvPluginImp> {
public:
    CRTCAvPluginImp();
    ~CRTCAvPluginImp();   // [control thread] frames must have stopped

    void        release() override;                                       // [control thread] frames must have stopped
    const char* getParameter(const char* key) override;                   // [control thread]
    int32_t     setParameter(const char* key, const char* value) override;   // [control thread]
    bool        checkInterface(uint32_t id) override;                     // [control thread]
    // [control thread] The observer stays the plugin's: the host never
    // deletes it, and it is destroyed by release() or the destructor.
    void*       queryInterface(uint32_t id) override;
    int32_t     load(const char* path) override;                          // [control thread, takes m_Mutex]
    int32_t     unload() override;                                        // [control thread, takes m_Mutex]
    int32_t     activate(bool on) override;                               // [control thread]
    bool        isSupported() override;                                   // [control thread]

    // Effect state read by the observers on the capture thread: whole words,
    // relaxed order, never behind a lock.
    bool    isActivated() const { return m_IsActivated.load(std::memory_order_relaxed); }
    int32_t mode() const { return m_Mode.load(std::memory_order_relaxed); }
    int32_t blurLevel() const { return m_BlurLevel.load(std::memory_order_relaxed); }

private:
    int32_t setBlurLevel(const char* value);

    std::unique_ptr<ICRTCAvPluginVideoCaptureObserver> m_BlurObserver;
    std::unique_ptr<ICRTCAvPluginVideoCaptureObserver> m_ReplaceObserver;
    std::map<std::string, std::string> m_Params;   // only grows: returned values stay valid
    std::mutex m_Mutex;                            // the load lock: serialises load and unload only
    int32_t m_LoadCount = 0;                       // under m_Mutex (release resets it)
    std::atomic<bool> m_IsActivated{false};
    bool m_IsBgInited = false;                     // under m_Mutex (release clears it)
    std::atomic<int32_t> m_Mode{Picture};
    std::atomic<int32_t> m_BlurLevel{0};
    uint32_t m_IsSupportedMask = 0;
};

// Replacement and green screen, in modes Picture and GreenScreenOn.
class BGReplacePluginObserver final
    : public Implements<ICRTCAvPluginVideoCaptureObserver, BGReplacePluginObserver> {
public:
    bool onVideoFrame(VideoCaptureFrame* frame) override;   // [capture thread, per frame]
    void onCaptureEvent() override {}
};

// Background blur, in mode Blur.
class BGBlurringPluginObserver final
    : public Implements<ICRTCAvPluginVideoCaptureObserver, BGBlurringPluginObserver> {
public:
    bool onVideoFrame(VideoCaptureFrame* frame) override;   // [capture thread, per frame]
    void onCaptureEvent() override {}
};

extern CRTCAvPluginImp* g_Instance;

} // namespace corvan::nrv

#endif // CVNRV_CNRVAVPLUGIN_H
