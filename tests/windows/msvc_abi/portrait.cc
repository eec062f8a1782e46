// AW_Portrait_SDK.dll as an MSVC build of it: the eleven functions of
// include/host/aw_portrait_sdk.h under the names clang gives them in MSVC mode, each call recorded with its
// arguments for the test host (recordedPortraitCalls). Frames get a mark in
// their first and last byte, so the host sees the library had the buffer.
#include "host/aw_portrait_sdk.h"
#include "runtime.h"

namespace {
TextLog g_Calls;

void markFrame(unsigned char* data, int width, int height) {
    if (!data || width < 1 || height < 1) return;
    size_t size = static_cast<size_t>(width) * height + 2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    data[0] = 0xA5;
    data[size - 1] = 0x5A;
}

const char* flag(bool b) { return b ? "true" : "false"; }
} // namespace

namespace AWPortraitCVX {

unsigned int aw_effect_is_supported() {
    g_Calls.add("aw_effect_is_supported()");
    return 3;
}

void aw_effect_set_params(int a, bool b, bool c, int d, bool e, float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    g_Calls.add("aw_effect_set_params(%d, %s, %s, %d, %s, 0x%08x)", a, flag(b), flag(c), d, flag(e), bits);
}

int aw_effect_bg_init(const char* path, int n) {
    g_Calls.add("aw_effect_bg_init(%s, %d)", path ? path : "(null)", n);
    return 0;
}

int aw_effect_bg_pic(const char* path) {
    g_Calls.add("aw_effect_bg_pic(%s)", path ? path : "(null)");
    return 0;
}

int aw_effect_bg_mem(unsigned char* data, int width, int height) {
    g_Calls.add("aw_effect_bg_mem(%p, %d, %d)", data, width, height);
    return 0;
}

int aw_effect_bg_bokeh(unsigned char* data, int width, int height, int level) {
    g_Calls.add("aw_effect_bg_bokeh(%p, %d, %d, %d)", data, width, height, level);
    markFrame(data, width, height);
    return 0;
}

int aw_effect_bg_replace(unsigned char* data, int width, int height) {
    g_Calls.add("aw_effect_bg_replace(%p, %d, %d)", data, width, height);
    markFrame(data, width, height);
    return 0;
}

int aw_effect_bg_greenscreen(unsigned char* data, int width, int height, int n) {
    g_Calls.add("aw_effect_bg_greenscreen(%p, %d, %d, %d)", data, width, height, n);
    markFrame(data, width, height);
    return 0;
}

int aw_effect_bg_release() {
    g_Calls.add("aw_effect_bg_release()");
    return 0;
}

const char* aw_effect_get_version() {
    g_Calls.add("aw_effect_get_version()");
    return "msvc-abi-portrait 1";
}

void aw_effect_log(LogSink sink, int level) {
    g_Calls.add("aw_effect_log(%s, %d)", sink ? "sink" : "(null)", level);
}

} // namespace AWPortraitCVX

extern "C" {
__declspec(dllexport) const char* recordedPortraitCalls() { return g_Calls.text(); }
__declspec(dllexport) void clearPortraitCalls() { g_Calls.clear(); }
int __stdcall DllMain(void*, uint32_t, void*) { return 1; }
}
