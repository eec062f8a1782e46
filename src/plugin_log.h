// Every plugin log line goes through the host's PluginLog under one name,
// with the file and line of the call.
#ifndef CVNRV_PLUGIN_LOG_H
#define CVNRV_PLUGIN_LOG_H

#include "host/rtc_av_plugin.h"

#define CVNRV_LOG_NAME "rtc plugin log"
#define CVNRV_LOG(...) PluginLog(CVNRV_LOG_NAME, __FILE__, __LINE__, __VA_ARGS__)

#endif // CVNRV_PLUGIN_LOG_H
