#include "plugin_host.h"

#include "plugin_manager_ext.h"
#include "host/aw_portrait_engine.h"
#include "host/aw_portrait_sdk.h"
#include "platform.h"
#include "text.h"

#include <cstdio>
#include <cstring>

namespace avhost {
namespace {

constexpr std::size_t kKeptLogLines = 16;

constexpr const char* kPluginTraceLog = "rtc plugin log";

std::string withLog(std::string message, const PluginLogTail& log) {
    const std::string last = log.last();
    if (!last.empty())
        message += " (" + last + ")";
    else if (!log.verbose())
        message += " (--verbose shows the plugin's log)";
    return message;
}

// What a failed load means, by the reference engine's documented results.
std::string loadAdvice(int32_t result, const std::string& resources) {
    const std::string model = shown(resources + "/" + kModelFile);
    switch (result) {
    case awpe::kErrFileNotFound: return "; a file it needs is missing (it loads " + model + "): fetch it with scripts/fetch-assets.sh";
    case awpe::kErrBadModel: return "; " + model + " is not a usable segmentation model: fetch it again with scripts/fetch-assets.sh";
    case awpe::kErrOutOfMemory: return "; it ran out of memory";
    default: return std::string();
    }
}

void portraitLogLine(const char* message, int level) {
    std::fprintf(stderr, "avhost: portrait library [level %d] %s\n", level, escaped(message ? message : "").c_str());
}

// With --verbose the portrait library's own log lines (which name, for one,
// the model file it could not load) go to stderr as well. The plugin
// contract has no call for it, so avhost finds the library's log switch
// where loading the plugin brought the library in.
void showPortraitLog() {
    using LogSwitch = void (*)(AWPortraitCVX::LogSink, int);
    constexpr int kInfo = 1; // info and above: nothing per frame
#ifdef _WIN32
    // AWPortraitCVX::aw_effect_log by its MSVC name, as the library exports it.
    auto* logSwitch = reinterpret_cast<LogSwitch>(
        loadedLibrarySymbol("AW_Portrait_SDK.dll", "?aw_effect_log@AWPortraitCVX@@YAXP6AXPBDH@ZH@Z"));
#else
    // AWPortraitCVX::aw_effect_log by its name in the Itanium C++ ABI.
    auto* logSwitch = reinterpret_cast<LogSwitch>(
        loadedLibrarySymbol("libAW_Portrait_SDK.so", "_ZN13AWPortraitCVX13aw_effect_logEPFvPKciEi"));
#endif
    if (logSwitch) logSwitch(&portraitLogLine, kInfo);
}

} // namespace

PluginLogTail::PluginLogTail(bool verbose) : m_Installed(!verbose) {
    if (m_Installed) cvnrvSetLogSink(&PluginLogTail::sink, this);
}

PluginLogTail::~PluginLogTail() {
    if (m_Installed) cvnrvSetLogSink(nullptr, nullptr);
}

void PluginLogTail::sink(void* user, const char* logName, const char*, int32_t, const char* text) {
    // The plugin's own log traces every call (Enter/Exit lines); what explains
    // a failure comes from the manager.
    if (logName && std::strcmp(logName, kPluginTraceLog) == 0) return;
    auto* self = static_cast<PluginLogTail*>(user);
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> lock(self->m_Mutex);
    self->m_Lines.push_back(std::move(line));
    if (self->m_Lines.size() > kKeptLogLines) self->m_Lines.pop_front();
}

std::string PluginLogTail::last() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Lines.empty() ? std::string() : m_Lines.back();
}

PluginHost::~PluginHost() { close(); }

Failure PluginHost::open(const std::string& libraryPath, const PluginLogTail& log, bool traceCalls) {
    m_Trace = traceCalls;
    corvan::nrv::ICRtcAvPluginManager* manager = createCRtcAvPluginManager();
    if (!manager) return otherFailure("the plugin manager is not available");
    if (!isReadable(libraryPath))
        return badInput("plugin library " + shown(libraryPath) + " is missing or unreadable (--plugin PATH names another)");
    if (manager->loadPlugin(libraryPath.c_str()) != 0)
        return badInput(withLog("plugin library " + shown(libraryPath) + " will not load", log));
    m_Plugin = manager->createPlugin(kPluginName);
    if (!m_Plugin)
        return badInput(withLog("plugin library " + shown(libraryPath) + " registered no \"" + kPluginName + "\"", log));
    if (m_Trace) showPortraitLog();
    return {};
}

void PluginHost::trace(const std::string& call, int32_t result) const {
    if (m_Trace) std::fprintf(stderr, "avhost: plugin call %s = %d\n", call.c_str(), int(result));
}

Failure PluginHost::set(const std::string& key, const std::string& value) {
    const int32_t result = m_Plugin->setParameter(key.c_str(), value.c_str());
    trace("setParameter(\"" + shown(key) + "\", \"" + shown(value) + "\")", result);
    if (result < 0)
        return badInput("the plugin refused " + shown(key) + "=" + shown(value) + ": result " + std::to_string(result));
    return {};
}

Failure PluginHost::start(const std::string& resources, uint32_t observerId, const PluginLogTail& log) {
    const int32_t loaded = m_Plugin->load(resources.c_str());
    trace("load(\"" + shown(resources) + "\")", loaded);
    if (loaded < 0)
        return otherFailure(withLog("the plugin could not load the engine from " + shown(resources) + ": result " +
                                        std::to_string(loaded) + loadAdvice(loaded, resources), log));
    m_Loaded = true;
    const int32_t activated = m_Plugin->activate(true);
    trace("activate(true)", activated);
    if (activated < 0) return otherFailure(withLog("activate failed: result " + std::to_string(activated), log));
    m_Active = true;
    m_Observer = static_cast<corvan::nrv::ICRTCAvPluginVideoCaptureObserver*>(m_Plugin->queryInterface(observerId));
    if (m_Trace)
        std::fprintf(stderr, "avhost: plugin call queryInterface(0x%08X) = %s\n", unsigned(observerId),
                     m_Observer ? "observer" : "null");
    if (!m_Observer) return otherFailure(withLog("the plugin offers no observer for this effect", log));
    return {};
}

void PluginHost::close() {
    if (!m_Plugin) return;
    m_Observer = nullptr;
    if (m_Active) trace("activate(false)", m_Plugin->activate(false));
    if (m_Loaded) trace("unload()", m_Plugin->unload());
    m_Active = m_Loaded = false;
    m_Plugin->release();
    // The object is the host's once handed out; its virtual destructor runs
    // the plugin's own teardown.
    delete m_Plugin;
    m_Plugin = nullptr;
}

std::string defaultPluginPath() {
#ifdef _WIN32
    // A Windows host keeps its plugins beside its executable.
    return executableDir() + "cv_nrv_plugin.dll";
#else
    const std::string dir = executableDir();
    if (dir.empty()) return "libcv_nrv_plugin.so";
    return dir + "../lib/libcv_nrv_plugin.so";
#endif
}

} // namespace avhost
