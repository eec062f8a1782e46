// cv_nrv_plugin_manager.dll as a host built with MSVC would ship it: keeps
// the factories plugins register and records every registration and every
// PluginLog line, for the test host to read (recordedManagerLines).
#include "host/rtc_av_plugin.h"
#include "runtime.h"

using namespace corvan::nrv;

namespace {

TextLog g_Record;

class PluginManager final : public ICRtcAvPluginManager {
public:
    int32_t loadPlugin(const char* libraryPath) override {
        // The plugin's own imports are looked for beside it first.
        void* module = libraryPath ? LoadLibraryExA(libraryPath, nullptr, kLoadWithAlteredSearchPath) : nullptr;
        g_Record.add("loadPlugin %s: %s", libraryPath ? libraryPath : "(null)", module ? "loaded" : "failed");
        return module ? 0 : -1;
    }

    int32_t pluginCount() override { return m_Count; }

    const char* pluginName(int32_t index) override {
        return index >= 0 && index < m_Count ? m_Names[index] : nullptr;
    }

    ICRTCAvPlugin* createPlugin(const char* name) override {
        for (int32_t i = 0; name && i < m_Count; ++i)
            if (strcmp(m_Names[i], name) == 0) return m_Factories[i]();
        g_Record.add("createPlugin %s: not registered", name ? name : "(null)");
        return nullptr;
    }

    int32_t registerPlugin(const char* name, CreatePluginFn factory) override {
        g_Record.add("registerPlugin %s", name ? name : "(null)");
        if (!name || !factory || m_Count == kMaxPlugins || strlen(name) >= sizeof m_Names[0]) return -1;
        strcpy(m_Names[m_Count], name);
        m_Factories[m_Count] = factory;
        ++m_Count;
        return 0;
    }

private:
    static constexpr int32_t kMaxPlugins = 8;
    char m_Names[kMaxPlugins][64] = {};
    CreatePluginFn m_Factories[kMaxPlugins] = {};
    int32_t m_Count = 0;
};

} // namespace

extern "C" {

CVNRV_MANAGER_API ICRtcAvPluginManager* CVNRV_CDECL createCRtcAvPluginManager() {
    static PluginManager* manager = new PluginManager;
    return manager;
}

CVNRV_MANAGER_API void CVNRV_CDECL PluginLog(const char* logName, const char* file, int32_t line, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = format ? _vsnprintf(text, sizeof text - 1, format, args) : 0;
    va_end(args);
    text[n < 0 ? sizeof text - 1 : static_cast<size_t>(n)] = '\0';
    g_Record.addLogLine(logName, file, line, text);
}

// For the test host: everything recorded since the last clear.
__declspec(dllexport) const char* recordedManagerLines() { return g_Record.text(); }
__declspec(dllexport) void clearManagerLines() { g_Record.clear(); }

int __stdcall DllMain(void*, uint32_t, void*) { return 1; }

} // extern "C"
