/*
 * Keeps one process-wide host that loads the plugin library once and collects its log lines
 * through a sink. The constructor checks the portrait library, installs the sink and only then
 * loads the plugin, so lines written during loading are caught and set apart. After that, sink
 * appends to a buffer and takeLines empties it, both under the same mutex.
 */
#include "plugin_host.h"

#include "fake_portrait.h"
#include "host/aw_portrait_sdk.h"
#include "plugin_manager_ext.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace testhost {

namespace {
const char* baseName(const char* path) {
    const char* base = path;
    // Accepts both separators, so "C:\src/a.cpp" gives "a.cpp"; a path without a separator comes
    // back whole.
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}
} // namespace

std::string pluginLibraryPath() {
    if (const char* env = std::getenv("CVNRV_TEST_PLUGIN")) return env;
    return CVNRV_PLUGIN_FILE;
}

PluginHost& PluginHost::get() {
    // Never deleted, so the pointer handed to the log sink stays valid until the process ends.
    static PluginHost* host = new PluginHost;
    return *host;
}

PluginHost::PluginHost() {
    // A host that meant the fake but got the engine would test the wrong
    // library: refuse to go on.
    const char* version = AWPortraitCVX::aw_effect_get_version();
    // 13 is the length of "fake-portrait", so whatever follows that prefix is ignored.
    if (!version || std::strncmp(version, "fake-portrait", 13) != 0) {
        std::fprintf(stderr, "test host: the portrait library loaded is not the recording fake (%s)\n",
                     version ? version : "null");
        std::abort();
    }
    fakeportrait::reset();
    cvnrvSetLogSink(&PluginHost::sink, this);
    m_Manager = createCRtcAvPluginManager();
    m_LoadResult = m_Manager->loadPlugin(pluginLibraryPath().c_str());
    m_AttachLines = takeLines();
}

void PluginHost::sink(void* user, const char* logName, const char* file, int32_t line, const char* text) {
    auto* self = static_cast<PluginHost*>(user);
    std::lock_guard<std::mutex> lock(self->m_Mutex);
    if (self->m_Drop) return;
    self->m_Lines.push_back(LogLine{logName, baseName(file), line, text});
}

std::vector<LogLine> PluginHost::takeLines() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<LogLine> lines;
    lines.swap(m_Lines);
    return lines;
}

void PluginHost::setDropLines(bool drop) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Drop = drop;
}

corvan::nrv::ICRTCAvPlugin* PluginHost::createPlugin() {
    return m_Manager->createPlugin("KivoAVPlugin");
}

} // namespace testhost

namespace testhost {

corvan::nrv::CreatePluginFn PluginHost::exportedFactory() const {
#if defined(_WIN32)
    // GetModuleHandleA takes no reference, so there is nothing to release on this path.
    HMODULE module = GetModuleHandleA("cv_nrv_plugin.dll");
    if (!module) return nullptr;
    return reinterpret_cast<corvan::nrv::CreatePluginFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "createCNRVAvPlugin")));
#else
    // RTLD_NOLOAD yields a handle only for a library already loaded, so this lookup cannot load a
    // second one by itself.
    void* handle = dlopen(pluginLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto factory = reinterpret_cast<corvan::nrv::CreatePluginFn>(dlsym(handle, "createCNRVAvPlugin"));
    dlclose(handle);   // only drops the reference NOLOAD took
    return factory;
#endif
}

} // namespace testhost
