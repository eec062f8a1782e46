// The one gateway from the plugin to the portrait library. Logged wrappers
// write their Enter line and pass the library's result through unchanged;
// the frame wrappers run once per frame and never log.
#ifndef CVNRV_PORTRAIT_ADAPTER_H
#define CVNRV_PORTRAIT_ADAPTER_H

#include "host/aw_portrait_sdk.h"
#include "host/rtc_av_plugin.h"

#include <cstdint>

// Logged wrappers. [control thread]
void        setParamsLib3thPlugin(int32_t a, bool b, int32_t c);   // [control thread, under m_Mutex]
int32_t     initBgLib3thPlugin(const char* path, int32_t n);       // [control thread, under m_Mutex]
int32_t     setBgPictureLib3thPlugin(const char* path);
int32_t     releaseLib3thPlugin();                                 // [control thread, under m_Mutex]
int32_t     memoryBgLib3thPlugin(uint8_t* data, int32_t width, int32_t height);
int32_t     replaceBgLib3thPlugin(uint8_t* data, int32_t width, int32_t height);
int32_t     bokehBgLib3thPlugin(uint8_t* data, int32_t width, int32_t height, int32_t level);
int32_t     greenscreenBgLib3thPlugin(uint8_t* data, int32_t width, int32_t height);
const char* getVersionLib3thPlugin();

// Unlogged operations.
uint32_t querySupportMaskLib3thPlugin();                                                 // [control thread]

// The frame wrappers are inline so the observer reaches the library in one
// call: the per-frame cost stays within a couple of nanoseconds of calling
// the library directly.
constexpr int32_t kGreenscreenLevel = 72;

// [capture thread, per frame]
inline int32_t replaceFrameLib3thPlugin(corvan::nrv::VideoCaptureFrame* frame) {
    return AWPortraitCVX::aw_effect_bg_replace(frame->data, frame->width, frame->height);
}

// [capture thread, per frame]
inline int32_t greenscreenFrameLib3thPlugin(corvan::nrv::VideoCaptureFrame* frame) {
    return AWPortraitCVX::aw_effect_bg_greenscreen(frame->data, frame->width, frame->height, kGreenscreenLevel);
}

// [capture thread, per frame] Level 0 means nothing to blur: no library call.
inline int32_t bokehFrameLib3thPlugin(corvan::nrv::VideoCaptureFrame* frame, int32_t level) {
    if (level == 0) return 0;
    return AWPortraitCVX::aw_effect_bg_bokeh(frame->data, frame->width, frame->height, level);
}

// Log bridge: routes the library's own messages to standard output.
void lib3thLogSink(const char* message, int level);
void setLogLib3thPlugin(AWPortraitCVX::LogSink sink);

#endif // CVNRV_PORTRAIT_ADAPTER_H
