// Stand-in for the host's plugin manager: loads plugin libraries, keeps the
// factories they register, and writes the log lines of every plugin.
#include "plugin_manager_ext.h"

#include "host/interface_impl.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace {

const char kManagerLogName[] = "rtc plugin manager";

// ---- logging -------------------------------------------------------------

struct LogState {
    std::mutex mutex;               // one line at a time, whatever the thread
    CvnrvLogSink sink = nullptr;
    void* user = nullptr;
    FILE* file = nullptr;           // null: stderr
    bool envChecked = false;
};

LogState& logState() {
    static LogState* state = new LogState;   // outlives static destructors: plugins log late
    return *state;
}

const char* baseName(const char* path) {
    if (!path) return "?";
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// Caller holds state.mutex.
void openEnvLogFile(LogState& state) {
    if (state.envChecked) return;
    state.envChecked = true;
    const char* path = std::getenv("CVNRV_PLUGIN_LOG");
    if (path && *path) {
        state.file = std::fopen(path, "a");
        if (!state.file)
            std::fprintf(stderr, "[%s] cannot open log file %s: %s\n", kManagerLogName, path, std::strerror(errno));
    }
}

void writeLine(const char* logName, const char* file, int32_t line, const std::string& text) {
    LogState& state = logState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.sink) {
        state.sink(state.user, logName ? logName : "", file ? file : "", line, text.c_str());
        return;
    }
    openEnvLogFile(state);
    FILE* out = state.file ? state.file : stderr;
    // One line per call: the plugin ends many texts in a newline of its own.
    std::size_t len = text.size();
    if (len > 0 && text[len - 1] == '\n') --len;
    std::fprintf(out, "[%s] %s:%d %.*s\n", logName ? logName : "", baseName(file), static_cast<int>(line),
                 static_cast<int>(len), text.c_str());
    std::fflush(out);
}

std::string formatText(const char* format, va_list args) {
    if (!format) return std::string();
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string("(unformattable log text)");
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), format, args);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

void managerLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatText(format, args);
    va_end(args);
    writeLine(kManagerLogName, __FILE__, __LINE__, text);
}

// ---- plugin libraries ----------------------------------------------------

std::string lastLoadError() {
#if defined(_WIN32)
    return "error " + std::to_string(GetLastError());
#else
    const char* e = dlerror();
    return e ? e : "unknown error";
#endif
}

class PluginManager final : public corvan::nrv::Implements<corvan::nrv::ICRtcAvPluginManager, PluginManager> {
public:
    // [host thread] Opens the library; its attach step registers its factories.
    int32_t loadPlugin(const char* libraryPath) override {
        if (!libraryPath || !*libraryPath) {
            managerLog("loadPlugin: no library path given");
            return -1;
        }
#if defined(_WIN32)
        HMODULE handle = LoadLibraryA(libraryPath);
#else
        void* handle = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
#endif
        if (!handle) {
            managerLog("loadPlugin: cannot load %s: %s", libraryPath, lastLoadError().c_str());
            return -1;
        }
        // Libraries stay loaded for the life of the process: the plugin's
        // objects and strings are handed out with that promise.
        return 0;
    }

    int32_t pluginCount() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return static_cast<int32_t>(m_Factories.size());
    }

    const char* pluginName(int32_t index) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (index < 0 || static_cast<std::size_t>(index) >= m_Factories.size()) return nullptr;
        return m_Factories[static_cast<std::size_t>(index)].first.c_str();
    }

    corvan::nrv::ICRTCAvPlugin* createPlugin(const char* name) override {
        corvan::nrv::CreatePluginFn factory = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (const auto* entry = find(name)) factory = entry->second;
        }
        if (!factory) {
            managerLog("createPlugin: no plugin registered as %s", name ? name : "(null)");
            return nullptr;
        }
        return factory();   // outside the lock: the factory logs and may load
    }

    int32_t registerPlugin(const char* name, corvan::nrv::CreatePluginFn factory) override {
        if (!name || !factory) {
            managerLog("registerPlugin: refused a registration without name or factory");
            return -1;
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (auto* entry = find(name)) {
            entry->second = factory;   // a later registration replaces the earlier one
        } else {
            m_Factories.emplace_back(name, factory);
        }
        return 0;
    }

private:
    using Entry = std::pair<std::string, corvan::nrv::CreatePluginFn>;

    // Caller holds m_Mutex.
    Entry* find(const char* name) {
        if (!name) return nullptr;
        for (auto& entry : m_Factories)
            if (entry.first == name) return &entry;
        return nullptr;
    }

    std::mutex m_Mutex;   // guards m_Factories
    std::vector<Entry> m_Factories;   // kept in registration order for pluginName
};

} // namespace

extern "C" {

CVNRV_MANAGER_API corvan::nrv::ICRtcAvPluginManager* CVNRV_CDECL createCRtcAvPluginManager() {
    static PluginManager* manager = new PluginManager;   // one per process, never destroyed
    return manager;
}

CVNRV_MANAGER_API void CVNRV_CDECL PluginLog(const char* logName, const char* file, int32_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatText(format, args);
    va_end(args);
    writeLine(logName, file, line, text);
}

CVNRV_MANAGER_API void CVNRV_CDECL cvnrvSetLogSink(CvnrvLogSink sink, void* user) {
    LogState& state = logState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.sink = sink;
    state.user = sink ? user : nullptr;
}

CVNRV_MANAGER_API int32_t CVNRV_CDECL cvnrvSetLogFile(const char* path) {
    LogState& state = logState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.envChecked = true;   // an explicit choice wins over the environment
    FILE* next = nullptr;
    if (path) {
        next = std::fopen(path, "a");
        if (!next) return -1;
    }
    if (state.file) std::fclose(state.file);
    state.file = next;
    return 0;
}

} // extern "C"
