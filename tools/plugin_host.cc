#include "plugin_host.h"

#include "host/aw_portrait_sdk.h"
#include "plugin_manager_ext.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace avhost {
namespace {

constexpr std::size_t kKeptLogLines = 16;

constexpr const char* kPluginTraceLog = "rtc plugin log";
constexpr const char* kEngineLog = "AW_Portrait_SDK";

void engineLine(const char* message, int) {
    PluginLog(kEngineLog, __FILE__, __LINE__, "%s", message ? message : "");
}

// The engine says why it refuses a model or a picture, but only to a sink,
// and the plugin installs none: the host hands the engine the plugin loaded
// (found by its file name) a sink that writes into the plugin's log, at
// warnings and above, as the plugin's own log bridge would.
void routeEngineLog() {
    void* engine = ::dlopen("libAW_Portrait_SDK.so", RTLD_NOW | RTLD_NOLOAD);
    if (!engine) return;
    // AWPortraitCVX::aw_effect_log(LogSink, int) under the Itanium C++ ABI.
    using SetLog = void (*)(AWPortraitCVX::LogSink, int);
    if (auto setLog = reinterpret_cast<SetLog>(::dlsym(engine, "_ZN13AWPortraitCVX13aw_effect_logEPFvPKciEi")))
        setLog(&engineLine, 2);
    ::dlclose(engine);  // only drops the reference NOLOAD took
}

std::string withLog(std::string message, const PluginLogTail& log) {
    const std::string last = log.last();
    if (!last.empty())
        message += " (" + last + ")";
    else if (!log.verbose())
        message += " (--verbose shows the plugin's log)";
    return message;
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

Failure PluginHost::open(const std::string& libraryPath, const PluginLogTail& log) {
    corvan::nrv::ICRtcAvPluginManager* manager = createCRtcAvPluginManager();
    if (!manager) return otherFailure("the plugin manager is not available");
    if (::access(libraryPath.c_str(), R_OK) != 0)
        return badInput("plugin library " + libraryPath + " is missing or unreadable (--plugin PATH names another)");
    if (manager->loadPlugin(libraryPath.c_str()) != 0)
        return badInput(withLog("plugin library " + libraryPath + " will not load", log));
    routeEngineLog();
    m_Plugin = manager->createPlugin(kPluginName);
    if (!m_Plugin)
        return badInput(withLog("plugin library " + libraryPath + " registered no \"" + kPluginName + "\"", log));
    return {};
}

Failure PluginHost::set(const std::string& key, const std::string& value) {
    const int32_t result = m_Plugin->setParameter(key.c_str(), value.c_str());
    if (result < 0)
        return badInput("the plugin refused " + key + "=" + value + ": result " + std::to_string(result));
    return {};
}

Failure PluginHost::start(const std::string& resources, uint32_t observerId, const PluginLogTail& log) {
    const int32_t loaded = m_Plugin->load(resources.c_str());
    if (loaded < 0)
        return otherFailure(withLog("the plugin could not load the engine from " + resources + ": result " +
                                        std::to_string(loaded), log));
    m_Loaded = true;
    const int32_t activated = m_Plugin->activate(true);
    if (activated < 0) return otherFailure(withLog("activate failed: result " + std::to_string(activated), log));
    m_Active = true;
    m_Observer = static_cast<corvan::nrv::ICRTCAvPluginVideoCaptureObserver*>(m_Plugin->queryInterface(observerId));
    if (!m_Observer) return otherFailure(withLog("the plugin offers no observer for this effect", log));
    return {};
}

void PluginHost::close() {
    if (!m_Plugin) return;
    m_Observer = nullptr;
    if (m_Active) m_Plugin->activate(false);
    if (m_Loaded) m_Plugin->unload();
    m_Active = m_Loaded = false;
    m_Plugin->release();
    // The object is the host's once handed out; its virtual destructor runs
    // the plugin's own teardown.
    delete m_Plugin;
    m_Plugin = nullptr;
}

std::string defaultPluginPath() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return "libcv_nrv_plugin.so";
    std::string dir(exe, std::size_t(n));
    dir.erase(dir.find_last_of('/') + 1);
    return dir + "../lib/libcv_nrv_plugin.so";
}

} // namespace avhost
