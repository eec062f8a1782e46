/*
 * Forwards the plugin's control calls to the portrait library and fills in the fixed settings its
 * callers do not choose. It keeps no state of its own: load() sets the parameters and then
 * initialises, and unload() releases once its count is below one. The capture observers bypass
 * these functions and use the header's inline wrappers.
 */
#include "portrait_adapter.h"

#include "plugin_log.h"

#include <cstdio>

namespace {
// Fixed settings the plugin feeds the library; not configurable (the
// green-screen level is in the header, beside the frame wrappers). The
// host sees the video, never the matte itself, and the matte is smoothed
// over frames against the camera's noise at the library's usual strength.
constexpr bool    kShowMatteOnly      = false;
constexpr bool    kSmoothOverFrames   = true;
constexpr float   kFrameNoiseStrength = 0.07f;
constexpr int32_t kLibLogLevel      = 2;
} // namespace

// The library takes the matte flag between b and c, so the order differs here: load() passes (2,
// fastPath, 1), which arrives as 2, fastPath, false, 1, true, 0.07.
void setParamsLib3thPlugin(int32_t a, bool b, int32_t c) {
    CVNRV_LOG("setParamsLib3thPlugin Enter >>>>");
    AWPortraitCVX::aw_effect_set_params(a, b, kShowMatteOnly, c, kSmoothOverFrames, kFrameNoiseStrength);
    CVNRV_LOG("setParamsLib3thPlugin Exit <<<<<\n");
}

int32_t initBgLib3thPlugin(const char* path, int32_t n) {
    CVNRV_LOG("initBgLib3thPlugin Enter >>>>");
    return AWPortraitCVX::aw_effect_bg_init(path, n);
}

// On a negative result setParameter() returns early, leaving the effect mode as it was.
int32_t setBgPictureLib3thPlugin(const char* path) {
    CVNRV_LOG("setBgPictureLib3thPlugin Enter >>>>");
    return AWPortraitCVX::aw_effect_bg_pic(path);
}

int32_t releaseLib3thPlugin() {
    CVNRV_LOG("releaseLib3thPlugin Enter >>>>");
    return AWPortraitCVX::aw_effect_bg_release();
}

int32_t memoryBgLib3thPlugin(uint8_t* data, int32_t width, int32_t height) {
    CVNRV_LOG("memoryBgLib3thPlugin Enter >>>>");
    return AWPortraitCVX::aw_effect_bg_mem(data, width, height);
}

int32_t replaceBgLib3thPlugin(uint8_t* data, int32_t width, int32_t height) {
    CVNRV_LOG("replaceBgLib3thPlugin Enter >>>>");
    return AWPortraitCVX::aw_effect_bg_replace(data, width, height);
}

// Level 0 still reaches the library here, unlike in bokehFrameLib3thPlugin().
int32_t bokehBgLib3thPlugin(uint8_t* data, int32_t width, int32_t height, int32_t level) {
    CVNRV_LOG("bokehBgLib3thPlugin Enter >>>>");
    return AWPortraitCVX::aw_effect_bg_bokeh(data, width, height, level);
}

int32_t greenscreenBgLib3thPlugin(uint8_t* data, int32_t width, int32_t height) {
    CVNRV_LOG("greenscreenBgLib3thPlugin Enter >>>>");
    return AWPortraitCVX::aw_effect_bg_greenscreen(data, width, height, kGreenscreenLevel);
}

const char* getVersionLib3thPlugin() {
    CVNRV_LOG("getVersionLib3thPlugin Enter >>>>");
    return AWPortraitCVX::aw_effect_get_version();
}

// load() tests bit 0 first: masks 1 and 3 give the fast path, 2 the other, 0 skips setup.
uint32_t querySupportMaskLib3thPlugin() {
    return AWPortraitCVX::aw_effect_is_supported();
}

// A null message prints as empty text, since %s must not be given null.
void lib3thLogSink(const char* message, int level) {
    std::printf("3th plugin log [loglevel = %d]: %s ", level, message ? message : "");
}

void setLogLib3thPlugin(AWPortraitCVX::LogSink sink) {
    AWPortraitCVX::aw_effect_log(sink, kLibLogLevel);
}
