// A test host: loads the built plugin through the stand-in manager, as a
// real host does, and captures every log line the plugin writes.
#ifndef CVNRV_TESTS_PLUGIN_HOST_H
#define CVNRV_TESTS_PLUGIN_HOST_H

#include "host/rtc_av_plugin.h"

#include <mutex>
#include <string>
#include <vector>

namespace testhost {

struct LogLine {
    std::string name;
    std::string file;   // base name
    int line = 0;
    std::string text;
};

class PluginHost {
public:
    // Loads the plugin library on first use; later calls return the same host.
    static PluginHost& get();

    corvan::nrv::ICRtcAvPluginManager* manager() const { return m_Manager; }
    int loadResult() const { return m_LoadResult; }
    // Lines written while the library was being attached.
    const std::vector<LogLine>& attachLines() const { return m_AttachLines; }

    // Lines written since the last call, and forgets them.
    std::vector<LogLine> takeLines();
    // Keeps no lines (for long runs), or keeps them again.
    void setDropLines(bool drop);

    corvan::nrv::ICRTCAvPlugin* createPlugin();
    // The factory the plugin library exports by name, looked up as a host's
    // loader would; null when it is missing.
    corvan::nrv::CreatePluginFn exportedFactory() const;

private:
    PluginHost();
    static void sink(void* user, const char* logName, const char* file, int32_t line, const char* text);

    corvan::nrv::ICRtcAvPluginManager* m_Manager = nullptr;
    int m_LoadResult = -1;
    std::vector<LogLine> m_AttachLines;
    std::mutex m_Mutex;   // guards m_Lines and m_Drop
    std::vector<LogLine> m_Lines;
    bool m_Drop = false;
};

// The plugin library file the host loads.
std::string pluginLibraryPath();

} // namespace testhost

#endif // CVNRV_TESTS_PLUGIN_HOST_H
