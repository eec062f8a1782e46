// A portrait library that does nothing: every frame function returns at
// once. Loaded in place of the engine, it leaves only the plugin's own cost
// on the frame path for the overhead benchmark to measure.
#include "host/aw_portrait_sdk.h"

namespace AWPortraitCVX {

unsigned int aw_effect_is_supported() { return 3; }   // both set-up paths available
void aw_effect_set_params(int, bool, bool, int, bool, float) {}
int aw_effect_bg_init(const char*, int) { return 0; }
int aw_effect_bg_pic(const char*) { return 0; }
int aw_effect_bg_mem(unsigned char*, int, int) { return 0; }
int aw_effect_bg_bokeh(unsigned char*, int, int, int) { return 0; }
int aw_effect_bg_replace(unsigned char*, int, int) { return 0; }
int aw_effect_bg_greenscreen(unsigned char*, int, int, int) { return 0; }
int aw_effect_bg_release() { return 0; }
const char* aw_effect_get_version() { return "null-portrait"; }
void aw_effect_log(LogSink, int) {}

} // namespace AWPortraitCVX
