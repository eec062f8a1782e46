// What our stand-in plugin manager offers its host beyond the contract:
// control over where PluginLog lines go. Plugins never call these.
#ifndef CVNRV_PLUGIN_MANAGER_EXT_H
#define CVNRV_PLUGIN_MANAGER_EXT_H

#include "host/rtc_av_plugin.h"

extern "C" {
// Receives each PluginLog call already formatted; text is exactly what the
// format produced, a trailing newline included.
typedef void (*CvnrvLogSink)(void* user, const char* logName, const char* file, int32_t line, const char* text);

// Sends log lines to sink (called under the log lock, so one call at a time);
// a null sink restores the default destination.
CVNRV_MANAGER_API void CVNRV_CDECL cvnrvSetLogSink(CvnrvLogSink sink, void* user);

// Default destination: a file opened for appending, or stderr for null.
// Returns 0, or -1 when the file cannot be opened (the destination is then
// unchanged). At start the file named by CVNRV_PLUGIN_LOG is used, if set.
CVNRV_MANAGER_API int32_t CVNRV_CDECL cvnrvSetLogFile(const char* path);
}

#endif // CVNRV_PLUGIN_MANAGER_EXT_H
