#include "CNRVAvPlugin.h"

#include "plugin_log.h"
#include "portrait_adapter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace corvan::nrv {

CRTCAvPluginImp* g_Instance = nullptr;

namespace {

constexpr int32_t kBgInitSize = 144;
// The library's matte settings for every load: its edge radius, and a
// model run on every frame rather than every few frames.
constexpr int32_t kMatteEdgeRadius = 2;
constexpr int32_t kModelRunEveryFrames = 1;
constexpr int32_t kMaxBlurLevel = 8;

// Base-10 text to int the way the standard conversion reads it: leading
// blanks, an optional sign, then digits; whatever follows is ignored.
// Unlike it, a value with no digits or out of int range is answered with
// false instead of an exception, which must not reach the host.
bool parseLevel(const char* text, int32_t* out) {
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good value.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // "5px" gives 5; "abc" leaves end at text and fails; "3000000000" fits a long long but exceeds
    // INT32_MAX and fails. On failure *out is untouched.
    if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// A frame the library could be handed at all.
bool isUsableFrame(const VideoCaptureFrame* frame) {
    return frame && frame->data && frame->width > 0 && frame->height > 0;
}

} // namespace

CRTCAvPluginImp::CRTCAvPluginImp() {
    CVNRV_LOG("createCNRVAvPlugin Enter >>>>");
    CVNRV_LOG("cretae : set config <key,value> = <\"function\",\"background_matting\"> ");
    m_Params.emplace("function", "background_matting");
    // load chooses its path from this stored mask, so a later change in the library's answer
    // affects isSupported but not load.
    m_IsSupportedMask = querySupportMaskLib3thPlugin();
    CVNRV_LOG("createCNRVAvPlugin m_IsSupportedMask = %d", static_cast<int>(m_IsSupportedMask));
    m_ReplaceObserver = std::make_unique<BGReplacePluginObserver>();
    // Created beside the replacement observer so a host asking for the blur
    // interface gets a working one.
    m_BlurObserver = std::make_unique<BGBlurringPluginObserver>();
    CVNRV_LOG("createCNRVAvPlugin Exit <<<<<\n");
}

CRTCAvPluginImp::~CRTCAvPluginImp() {
    CVNRV_LOG("~CRTCAvPluginImp() Enter >>>>");
    release();
    CVNRV_LOG("~CRTCAvPluginImp() Exit <<<<<\n");
    if (g_Instance == this) g_Instance = nullptr;   // the next factory call builds anew
}

// The destructor runs this again after an explicit release, which is harmless because resetting
// empty pointers does nothing. The observers are not rebuilt, so queryInterface answers null for
// both ids afterwards.
void CRTCAvPluginImp::release() {
    CVNRV_LOG("release Enter >>>>");
    m_LoadCount = 0;
    m_IsActivated.store(false, std::memory_order_relaxed);
    m_IsBgInited = false;
    m_BlurObserver.reset();
    m_ReplaceObserver.reset();
    CVNRV_LOG("release Exit <<<<<\n");
}

const char* CRTCAvPluginImp::getParameter(const char* key) {
    CVNRV_LOG("getParameter Enter >>>>");
    if (key) {
        auto it = m_Params.find(key);
        if (it != m_Params.end()) {
            CVNRV_LOG("Exit <<<<<\n");
            return it->second.c_str();
        }
    }
    CVNRV_LOG("getParameter Exit <<<<<\n");
    return nullptr;
}

int32_t CRTCAvPluginImp::setParameter(const char* key, const char* value) {
    CVNRV_LOG("setParameter Enter >>>>");
    if (!key || !value) {
        CVNRV_LOG("Abnormal Exit <<<<<\n");
        return -1;
    }
    // The table keeps what the host sent first for each key, recognised or not.
    if (!m_Params.emplace(key, value).second) CVNRV_LOG("has been exist");

    // The new value is acted on even when the table kept an older one: blur_level sent as "3" and
    // then "5" blurs at 5, while getParameter still answers "3".
    if (std::strcmp(key, "background_picture") == 0) {
        CVNRV_LOG("key == background_picture");
        int32_t result = setBgPictureLib3thPlugin(value);
        if (result < 0) {
            CVNRV_LOG("Abnormal Exit <<<<<\n");
            return result;
        }
        // Reached only once the library has accepted the picture, so a rejected path leaves the
        // previous effect running.
        m_Mode.store(Picture, std::memory_order_relaxed);
    } else if (std::strcmp(key, "green_screen_mode") == 0) {
        CVNRV_LOG("key == green_screen_mode");
        if (std::strcmp(value, "on") == 0) {
            m_Mode.store(GreenScreenOn, std::memory_order_relaxed);
        } else if (std::strcmp(value, "off") == 0) {
            m_Mode.store(GreenScreenOff, std::memory_order_relaxed);
        } else {
            CVNRV_LOG("Abnormal Set<<<<<\n");
        }
    } else if (std::strcmp(key, "background_video") == 0) {
        CVNRV_LOG("key == background_video");
        CVNRV_LOG("key == background_video, not support!!!");
        return -1;
    } else if (std::strcmp(key, "blur_level") == 0) {
        CVNRV_LOG("key == blur_level");
        if (setBlurLevel(value) < 0) return -1;
    } else {
        // An unrecognised key is refused here, yet its value is already in the table and
        // getParameter can return it.
        return -1;
    }
    CVNRV_LOG("Normal Exit <<<<<\n");
    return 0;
}

// The mode switches to Blur before the text is checked, so a bad level still ends the previous
// effect. For "9" the level becomes 0 and the call returns -1; bokehFrameLib3thPlugin then skips
// the library and frames pass unblurred.
int32_t CRTCAvPluginImp::setBlurLevel(const char* value) {
    m_Mode.store(Blur, std::memory_order_relaxed);
    int32_t level = 0;
    if (!parseLevel(value, &level) || level < 0 || level > kMaxBlurLevel) {
        m_BlurLevel.store(0, std::memory_order_relaxed);
        CVNRV_LOG("blur level set error, need set value : [ 0 - 8]");
        return -1;
    }
    m_BlurLevel.store(level, std::memory_order_relaxed);
    return 0;
}

bool CRTCAvPluginImp::checkInterface(uint32_t id) {
    CVNRV_LOG("checkInterface Enter >>>>");
    bool known = id == kBgReplaceObserverId || id == kBgBlurringObserverId;
    CVNRV_LOG("checkInterface Exit <<<<<\n");
    return known;
}

// The void pointer holds an ICRTCAvPluginVideoCaptureObserver*, so the caller must cast it back to
// exactly that type. An unknown id yields null.
void* CRTCAvPluginImp::queryInterface(uint32_t id) {
    CVNRV_LOG("queryInterface Enter >>>>");
    ICRTCAvPluginVideoCaptureObserver* observer = nullptr;
    if (id == kBgReplaceObserverId) {
        observer = m_ReplaceObserver.get();
    } else if (id == kBgBlurringObserverId) {
        observer = m_BlurObserver.get();
    }
    CVNRV_LOG("queryInterface Exit <<<<<\n");
    return observer;
}

int32_t CRTCAvPluginImp::load(const char* path) {
    CVNRV_LOG("load Enter >>>>");
    if (!path) {
        CVNRV_LOG("load Exit <<<<<\n");
        return -1;
    }
    int32_t result = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        bool fastPath;
        if (m_IsSupportedMask & 1u) {
            fastPath = true;
        } else if (m_IsSupportedMask & 2u) {
            fastPath = false;
        } else {
            return 0;   // the library cannot run here: nothing to set up
        }
        setParamsLib3thPlugin(kMatteEdgeRadius, fastPath, kModelRunEveryFrames);
        if (m_IsBgInited) {
            ++m_LoadCount;
        } else {
            result = initBgLib3thPlugin(path, kBgInitSize);
            m_IsBgInited = result >= 0;
            if (m_IsBgInited) ++m_LoadCount;
        }
    }
    CVNRV_LOG("load Exit <<<<<\n");
    return result;
}

int32_t CRTCAvPluginImp::unload() {
    CVNRV_LOG("unload Enter >>>>");
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The count never goes below zero, so an unmatched unload cannot
        // swallow the next load.
        if (m_LoadCount > 0) --m_LoadCount;
        // After two loads, the first unload takes the count from 2 to 1 and keeps the library; the
        // second reaches 0 and releases it.
        if (m_LoadCount < 1) {
            releaseLib3thPlugin();
            m_IsBgInited = false;   // the next load initialises the library again
        }
    }
    CVNRV_LOG("unload Exit <<<<<\n");
    return 0;
}

// Only opens or closes the gate the observers check. It neither loads the library nor changes the
// mode.
int32_t CRTCAvPluginImp::activate(bool on) {
    CVNRV_LOG("activate Enter >>>>");
    m_IsActivated.store(on, std::memory_order_relaxed);
    CVNRV_LOG("activate Exit <<<<<\n");
    return 0;
}

bool CRTCAvPluginImp::isSupported() {
    return (querySupportMaskLib3thPlugin() & 3u) != 0;   // asked afresh, not the stored mask
}

// True means the library accepted the frame with a non-negative result; a frame skipped for any
// reason gives false. Blur and GreenScreenOff fall to the default branch.
bool BGReplacePluginObserver::onVideoFrame(VideoCaptureFrame* frame) {
    CRTCAvPluginImp* instance = g_Instance;
    if (!instance || !instance->isActivated() || !isUsableFrame(frame)) return false;
    switch (instance->mode()) {
    case Picture:
        return replaceFrameLib3thPlugin(frame) >= 0;
    case GreenScreenOn:
        return greenscreenFrameLib3thPlugin(frame) >= 0;
    default:
        return false;
    }
}

bool BGBlurringPluginObserver::onVideoFrame(VideoCaptureFrame* frame) {
    CRTCAvPluginImp* instance = g_Instance;
    if (!instance || !instance->isActivated() || !isUsableFrame(frame)) return false;
    if (instance->mode() != Blur) return false;
    // Mode and level are separate loads, so a frame arriving between the two stores in
    // setBlurLevel can be blurred at the former level. Level 0 counts as success, with the frame
    // untouched.
    return bokehFrameLib3thPlugin(frame, instance->blurLevel()) >= 0;
}

} // namespace corvan::nrv

// Repeated calls return the same object until it is destroyed. The test and the creation are not
// locked, so calls must not overlap.
extern "C" CVNRV_PLUGIN_API corvan::nrv::ICRTCAvPlugin* CVNRV_CDECL createCNRVAvPlugin() {
    using corvan::nrv::g_Instance;
    CVNRV_LOG("createCNRVAvPlugin Enter >>>>");
    if (!g_Instance) g_Instance = new corvan::nrv::CRTCAvPluginImp();
    CVNRV_LOG("createCNRVAvPlugin Exit <<<<<\n");
    return g_Instance;
}
