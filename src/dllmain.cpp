// Module attach: when the host process loads the library, register the
// plugin factory with the host's plugin manager. Windows reports the attach
// through DllMain; on Linux a load-time constructor runs the same step.
#include "host/rtc_av_plugin.h"
#include "plugin_log.h"

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace {

constexpr char kPluginName[] = "KivoAVPlugin";

void attachModule() {
    CVNRV_LOG("cv_rtc_plugin dllmain");
    corvan::nrv::ICRtcAvPluginManager* manager = createCRtcAvPluginManager();
    if (manager) manager->registerPlugin(kPluginName, &createCNRVAvPlugin);
}

} // namespace

#if defined(_WIN32)
BOOL APIENTRY DllMain(HMODULE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) attachModule();
    return TRUE;   // every notification succeeds; detach and threads need nothing
}
#else
__attribute__((constructor)) static void onLibraryLoad() {
    attachModule();
}
#endif
