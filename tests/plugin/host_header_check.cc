// Compiles the host headers alone, so they stay self-contained.
#include "host/rtc_av_plugin.h"
#include "host/aw_portrait_sdk.h"
#include "host/aw_portrait_engine.h"
