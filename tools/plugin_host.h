// The host side of the plugin contract, as a real host drives it: the
// manager loads the plugin library (whose attach step registers its factory),
// the plugin is created through that registration, configured, loaded,
// activated and asked for the effect's observer; teardown undoes it in order.
#ifndef AVHOST_PLUGIN_HOST_H
#define AVHOST_PLUGIN_HOST_H

#include "failure.h"

#include "host/rtc_av_plugin.h"

#include <deque>
#include <mutex>
#include <string>

namespace avhost {

// The name the plugin registers its factory under.
constexpr const char* kPluginName = "KivoAVPlugin";
// The model the reference engine loads for the plugin (landscape input,
// 256 x 144) from the resource directory.
constexpr const char* kModelFile = "selfie_segmentation_landscape.tflite";

// Keeps the manager's last log lines so a failure can say what went wrong
// (the plugin's own trace lines are dropped); with verbose nothing is
// installed and the manager's default destination (stderr) gets every line.
class PluginLogTail {
public:
    explicit PluginLogTail(bool verbose);
    ~PluginLogTail();
    // The last line kept, without its trailing newline; empty when none.
    std::string last() const;
    bool verbose() const { return !m_Installed; }

private:
    static void sink(void* user, const char* logName, const char* file, int32_t line, const char* text);

    mutable std::mutex m_Mutex; // guards m_Lines (the sink may run on any plugin thread)
    std::deque<std::string> m_Lines;
    bool m_Installed;
};

class PluginHost {
public:
    PluginHost() = default;
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;
    // Deactivates, unloads and releases whatever was set up.
    ~PluginHost();

    // Loads the library through the manager and creates the plugin. With
    // traceCalls every later call to the plugin is printed on stderr.
    Failure open(const std::string& libraryPath, const PluginLogTail& log, bool traceCalls = false);
    // Sets one parameter; a negative result is bad input (the plugin refused it).
    Failure set(const std::string& key, const std::string& value);
    // load(resources), activate(true), then the observer for id.
    Failure start(const std::string& resources, uint32_t observerId, const PluginLogTail& log);

    // [capture thread, per frame] valid between start and destruction.
    corvan::nrv::ICRTCAvPluginVideoCaptureObserver* observer() const { return m_Observer; }

    // Undoes start, releases the plugin and destroys it; idempotent.
    void close();

private:
    void trace(const std::string& call, int32_t result) const;

    corvan::nrv::ICRTCAvPlugin* m_Plugin = nullptr; // released in close()
    corvan::nrv::ICRTCAvPluginVideoCaptureObserver* m_Observer = nullptr; // the plugin's, dies with it
    bool m_Loaded = false;
    bool m_Active = false;
    bool m_Trace = false;
};

// The default plugin library: ../lib/libcv_nrv_plugin.so beside the running
// executable (on Windows cv_nrv_plugin.dll in its folder).
std::string defaultPluginPath();

} // namespace avhost

#endif // AVHOST_PLUGIN_HOST_H
