// A host built the way Microsoft's compiler builds one (clang in MSVC mode,
// from the contract headers in include/host/), driving cv_nrv_plugin.dll
// through the slots MSVC's C++ ABI gives the contract: attach and
// registration, the configuration calls, load, frames through both
// observers, unload, release and delete. One PASS or FAIL line per step; the
// exit code is the number of failed steps.
//
//   msvc_abi_host.exe [--any-portrait] [--resources DIR] [--picture FILE] [FOLDER]
//
// FOLDER (default: the program's own) holds cv_nrv_plugin.dll,
// cv_nrv_plugin_manager.dll (the recording manager built beside this host,
// or the MinGW-built stand-in) and AW_Portrait_SDK.dll. By default that is the recording portrait library
// built beside this host, and every library call is checked with its
// arguments. --any-portrait takes whatever library is there (the engine,
// say): results and frames are checked, recorded calls are not; it then
// wants real --resources and --picture.
#include "host/rtc_av_plugin.h"
#include "pe_tables.h"
#include "runtime.h"

using namespace corvan::nrv;

using CreateManagerFn = ICRtcAvPluginManager* (*)();

extern "C" {
struct StartupInfo { int newMode; };
DLLIMPORT int __getmainargs(int* argc, char*** argv, char*** env, int expand, StartupInfo* info);
}

namespace {

using RecordFn = const char* (*)();
using ClearFn = void (*)();

struct Options {
    bool recording = true;
    const char* resources = "C:\\msvc-abi\\resources";
    const char* picture = "C:\\msvc-abi\\picture.png";
    char folder[512] = {};
};

// ---- steps ----------------------------------------------------------------

const char* g_Step = "start";
bool g_StepFailed = false;
int g_Passed = 0;
int g_Failed = 0;

void fail(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    _vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    text[sizeof text - 1] = '\0';
    printf("FAIL %s: %s\n", g_Step, text);
    fflush(nullptr);
    g_StepFailed = true;
}

#define EXPECT(condition, ...) \
    do {                        \
        if (!(condition)) fail(__VA_ARGS__); \
    } while (0)

void begin(const char* step) {
    g_Step = step;
    g_StepFailed = false;
}

void end() {
    if (g_StepFailed) {
        ++g_Failed;
    } else {
        ++g_Passed;
        printf("PASS %s\n", g_Step);
        fflush(nullptr);
    }
}

// A fault inside the plugin ends the run with the step it happened in,
// instead of Wine's crash report.
long WINAPI onFault(void* pointers) {
    const uint32_t* record = *static_cast<uint32_t* const*>(pointers);
    uint32_t code = record[0];
    if (code < 0xC0000000u) return 0;   // not an error: let it go on
    printf("FAIL %s: exception 0x%08x at %p\n", g_Step, code, reinterpret_cast<void*>(record[3]));
    printf("msvc_abi_host: %d steps passed, %d failed, stopped by the fault\n", g_Passed, g_Failed + 1);
    fflush(nullptr);
    ExitProcess(100);
    return 0;
}

// ---- calls into the plugin ----------------------------------------------
// Each call must give the stack back as it found it: a thiscall callee pops
// its arguments. A callee of another convention leaves it off by their size,
// which the host would otherwise carry on with unnoticed.

inline uintptr_t stackPointer() {
    uintptr_t esp;
    __asm__ volatile("movl %%esp, %0" : "=r"(esp) : : "memory");
    return esp;
}

void checkStack(uintptr_t before, uintptr_t after, const char* call) {
    EXPECT(before == after, "%s returned with the stack %d bytes off", call, static_cast<int>(before - after));
}

template <class Call>
auto checkedCall(const char* text, Call call) {
    uintptr_t before = stackPointer();
    auto result = call();
    checkStack(before, stackPointer(), text);
    return result;
}

template <class Call>
void checkedVoidCall(const char* text, Call call) {
    uintptr_t before = stackPointer();
    call();
    checkStack(before, stackPointer(), text);
}

// The lambda is inlined, so the call and both looks at the stack share one frame.
#define CALL(expr) checkedCall(#expr, [&]() __attribute__((always_inline)) { return expr; })
#define CALL_VOID(expr) checkedVoidCall(#expr, [&]() __attribute__((always_inline)) { expr; })

// ---- what the plugin frees --------------------------------------------------
// The plugin's import of msvcrt's free is pointed at a recorder, so the host
// sees which objects a call gave back to the heap.

using FreeFn = void (*)(void*);
FreeFn g_RealFree = nullptr;
void* g_Freed[64];
int g_FreedCount = 0;

void recordFree(void* p) {
    if (p && g_FreedCount < 64) g_Freed[g_FreedCount++] = p;
    g_RealFree(p);
}

bool wasFreed(const void* p) {
    for (int i = 0; i < g_FreedCount; ++i)
        if (g_Freed[i] == p) return true;
    return false;
}

bool watchFrees(void* plugin) {
    void** slot = importSlot(plugin, "msvcrt.dll", "free");
    if (!slot) return false;
    uint32_t old = 0;
    if (!VirtualProtect(slot, sizeof *slot, kPageReadWrite, &old)) return false;
    g_RealFree = reinterpret_cast<FreeFn>(*slot);
    *slot = reinterpret_cast<void*>(&recordFree);
    VirtualProtect(slot, sizeof *slot, old, &old);
    return true;
}

// ---- log lines of the MinGW-built manager ------------------------------------

using LogSink = void (*)(void* user, const char* logName, const char* file, int32_t line, const char* text);
using SetLogSinkFn = void (*)(LogSink sink, void* user);
TextLog g_HostLines;

void collectLogLine(void*, const char* logName, const char* file, int32_t line, const char* text) {
    g_HostLines.addLogLine(logName, file, line, text);
}
const char* hostLines() { return g_HostLines.text(); }
void clearHostLines() { g_HostLines.clear(); }

// ---- the session ----------------------------------------------------------

struct Session {
    Options options;
    RecordFn managerRecord = nullptr;
    ClearFn managerClear = nullptr;
    RecordFn portraitCalls = nullptr;
    ClearFn portraitClear = nullptr;
    ICRtcAvPluginManager* manager = nullptr;
    ICRTCAvPlugin* plugin = nullptr;
    ICRTCAvPluginVideoCaptureObserver* replace = nullptr;
    ICRTCAvPluginVideoCaptureObserver* blur = nullptr;
    char path[600] = {};

    const char* file(const char* name) {
        strcpy(path, options.folder);
        strcat(path, name);
        return path;
    }

    // The library calls made since the last look must be exactly expected
    // (one line each); only with the recording library.
    void expectCalls(const char* expected) {
        if (!options.recording) return;
        const char* calls = portraitCalls();
        EXPECT(strcmp(calls, expected) == 0, "library calls were\n%s-- expected\n%s--", calls, expected);
        portraitClear();
    }

    void forgetCalls() {
        if (options.recording) portraitClear();
    }

    void expectLogged(const char* text) {
        EXPECT(strstr(managerRecord(), text) != nullptr, "the manager recorded no \"%s\"; it has\n%s--", text,
               managerRecord());
    }
};

void stepImports(Session& s) {
    begin("import table: every name exported by a DLL beside the plugin or by Windows");
    static char report[4096];
    int checked = checkImports(s.options.folder, "cv_nrv_plugin.dll", report, sizeof report);
    EXPECT(checked > 0, "%s", report);
    if (checked > 0) printf("  %d imported names found\n", checked);
    end();
}

bool stepAttach(Session& s) {
    begin("attach: DllMain registers \"KivoAVPlugin\" with the manager");
    void* managerDll = LoadLibraryExA(s.file("cv_nrv_plugin_manager.dll"), nullptr, kLoadWithAlteredSearchPath);
    EXPECT(managerDll, "cannot load %s", s.path);
    if (!managerDll) return end(), false;
    auto create = reinterpret_cast<CreateManagerFn>(GetProcAddress(managerDll, "createCRtcAvPluginManager"));
    s.managerRecord = reinterpret_cast<RecordFn>(GetProcAddress(managerDll, "recordedManagerLines"));
    s.managerClear = reinterpret_cast<ClearFn>(GetProcAddress(managerDll, "clearManagerLines"));
    // Our MinGW-built stand-in records nothing itself but hands its log lines
    // to a sink.
    auto setSink = reinterpret_cast<SetLogSinkFn>(GetProcAddress(managerDll, "cvnrvSetLogSink"));
    bool recordsRegistrations = s.managerRecord != nullptr;
    if (!s.managerRecord && setSink) {
        setSink(&collectLogLine, nullptr);
        s.managerRecord = &hostLines;
        s.managerClear = &clearHostLines;
    }
    EXPECT(create && s.managerRecord && s.managerClear, "%s is neither manager built here", s.path);
    if (g_StepFailed) return end(), false;
    s.manager = create();
    EXPECT(s.manager->loadPlugin(s.file("cv_nrv_plugin.dll")) == 0, "loadPlugin failed: %s", s.managerRecord());
    s.expectLogged("log [rtc plugin log] dllmain.cpp:");
    s.expectLogged("cv_rtc_plugin dllmain");
    if (recordsRegistrations) s.expectLogged("registerPlugin KivoAVPlugin\n");
    EXPECT(s.manager->pluginCount() == 1, "pluginCount() is %d", s.manager->pluginCount());
    const char* name = s.manager->pluginName(0);
    EXPECT(name && strcmp(name, "KivoAVPlugin") == 0, "pluginName(0) is %s", name ? name : "(null)");

    void* portrait = GetModuleHandleA("AW_Portrait_SDK.dll");
    EXPECT(portrait, "the plugin did not bring AW_Portrait_SDK.dll");
    if (s.options.recording && portrait) {
        s.portraitCalls = reinterpret_cast<RecordFn>(GetProcAddress(portrait, "recordedPortraitCalls"));
        s.portraitClear = reinterpret_cast<ClearFn>(GetProcAddress(portrait, "clearPortraitCalls"));
        EXPECT(s.portraitCalls && s.portraitClear,
               "AW_Portrait_SDK.dll is not the recording library (run with --any-portrait for another)");
    }
    void* pluginDll = GetModuleHandleA("cv_nrv_plugin.dll");
    EXPECT(pluginDll && watchFrees(pluginDll), "the plugin imports no free from msvcrt.dll");
    bool ok = !g_StepFailed;
    end();
    return ok;
}

bool stepCreate(Session& s) {
    begin("createPlugin(\"KivoAVPlugin\"), then getParameter(\"function\")");
    s.forgetCalls();
    s.plugin = s.manager->createPlugin("KivoAVPlugin");
    EXPECT(s.plugin, "no plugin object");
    if (!s.plugin) return end(), false;
    EXPECT(s.manager->createPlugin("KivoAVPlugin") == s.plugin, "a second createPlugin gave another object");
    s.expectCalls("aw_effect_is_supported()\n");
    s.managerClear();
    const char* function = CALL(s.plugin->getParameter("function"));
    EXPECT(function && strcmp(function, "background_matting") == 0, "getParameter(\"function\") is %s",
           function ? function : "(null)");
    s.expectLogged("getParameter Enter >>>>");
    const char* unknown = CALL(s.plugin->getParameter("no_such_key"));
    EXPECT(!unknown, "getParameter(\"no_such_key\") is %s", unknown);
    end();
    return true;
}

void stepSetParameters(Session& s) {
    begin("setParameter for each key, the refused ones refused");
    char picture[600];
    sprintf(picture, "aw_effect_bg_pic(%s)\n", s.options.picture);
    struct Case {
        const char* key;
        const char* value;
        int32_t result;
        const char* calls;
    } cases[] = {
        {"green_screen_mode", "on", 0, ""},
        {"background_picture", s.options.picture, 0, picture},
        {"blur_level", "5", 0, ""},
        {"blur_level", "12", -1, ""},
        {"background_video", "clip.mp4", -1, ""},
        {"no_such_key", "1", -1, ""},
    };
    for (const Case& c : cases) {
        int32_t result = CALL(s.plugin->setParameter(c.key, c.value));
        EXPECT(result == c.result, "setParameter(%s, %s) is %d, expected %d", c.key, c.value, result, c.result);
        s.expectCalls(c.calls);
    }
    s.expectLogged("blur level set error, need set value : [ 0 - 8]");
    s.expectLogged("key == background_video, not support!!!");
    end();
}

void stepInterfaces(Session& s) {
    begin("checkInterface and isSupported");
    struct Case {
        uint32_t id;
        bool known;
    } cases[] = {{kBgReplaceObserverId, true}, {kBgBlurringObserverId, true}, {0x12345678u, false}};
    for (const Case& c : cases) {
        bool known = CALL(s.plugin->checkInterface(c.id));
        EXPECT(known == c.known, "checkInterface(0x%08x) is %d", c.id, known);
    }
    EXPECT(CALL(s.plugin->isSupported()), "isSupported() is false");
    s.expectCalls("aw_effect_is_supported()\n");
    end();
}

void stepLoad(Session& s) {
    begin("load: the library set up with the plugin's settings");
    int32_t result = CALL(s.plugin->load(s.options.resources));
    EXPECT(result == 0, "load(%s) is %d", s.options.resources, result);
    char expected[700];
    sprintf(expected, "aw_effect_set_params(2, true, false, 1, true, 0x3d8f5c29)\naw_effect_bg_init(%s, 144)\n",
            s.options.resources);
    s.expectCalls(expected);
    end();
}

bool stepActivate(Session& s) {
    begin("activate(true), queryInterface for both observers");
    EXPECT(CALL(s.plugin->activate(true)) == 0, "activate(true) failed");
    s.replace = static_cast<ICRTCAvPluginVideoCaptureObserver*>(CALL(s.plugin->queryInterface(kBgReplaceObserverId)));
    s.blur = static_cast<ICRTCAvPluginVideoCaptureObserver*>(CALL(s.plugin->queryInterface(kBgBlurringObserverId)));
    EXPECT(s.replace && s.blur && s.replace != s.blur, "observers %p and %p", s.replace, s.blur);
    void* unknown = CALL(s.plugin->queryInterface(0x12345678u));
    EXPECT(!unknown, "queryInterface(0x12345678) is %p", unknown);
    bool ok = s.replace && s.blur;
    end();
    return ok;
}

// One I420 frame with guard bytes behind it that nobody may touch.
struct Frame {
    static constexpr int32_t kWidth = 64, kHeight = 48;
    static constexpr size_t kSize = kWidth * kHeight * 3 / 2, kGuard = 64;
    uint8_t* bytes = static_cast<uint8_t*>(malloc(kSize + kGuard));
    VideoCaptureFrame frame{0, kWidth, kHeight, bytes};

    void fill() {
        memset(bytes, 0x80, kSize);
        memset(bytes + kSize, 0xEE, kGuard);
    }
    bool guardIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes[kSize + i] != 0xEE) return false;
        return true;
    }
    bool marked() const { return bytes[0] == 0xA5 && bytes[kSize - 1] == 0x5A; }
};

void stepFrames(Session& s, Frame& f) {
    char picture[80], green[80], bokeh[80];
    sprintf(picture, "aw_effect_bg_replace(%p, 64, 48)\n", f.bytes);
    sprintf(green, "aw_effect_bg_greenscreen(%p, 64, 48, 72)\n", f.bytes);
    sprintf(bokeh, "aw_effect_bg_bokeh(%p, 64, 48, 4)\n", f.bytes);
    struct Case {
        const char* step;
        const char* key;
        const char* value;
        bool replaced, blurred;
        const char* calls;
    } cases[] = {
        {"onVideoFrame, picture: the replacement observer replaces", "background_picture", s.options.picture, true,
         false, picture},
        {"onVideoFrame, green screen: the replacement observer keys", "green_screen_mode", "on", true, false, green},
        {"onVideoFrame, blur level 4: the blur observer blurs", "blur_level", "4", false, true, bokeh},
    };
    for (const Case& c : cases) {
        begin(c.step);
        EXPECT(CALL(s.plugin->setParameter(c.key, c.value)) == 0, "setParameter(%s, %s) failed", c.key, c.value);
        s.forgetCalls();
        f.fill();
        bool replaced = CALL(s.replace->onVideoFrame(&f.frame));
        bool blurred = CALL(s.blur->onVideoFrame(&f.frame));
        EXPECT(replaced == c.replaced && blurred == c.blurred, "replacement observer %d, blur observer %d",
               replaced, blurred);
        s.expectCalls(c.calls);
        EXPECT(!s.options.recording || f.marked(), "the library's mark is not in the frame");
        EXPECT(f.guardIntact(), "bytes behind the frame were written");
        end();
    }
}

// MSVC passes a bool in a whole stack word of which only the low byte is
// defined: the plugin must look at that byte alone. The call goes through
// the slot of activate with a raw word for the argument.
void stepBoolArgument(Session& s, Frame& f) {
    begin("activate with junk above the bool's byte: only the low byte counts");
    using RawActivate = int32_t(__thiscall*)(ICRTCAvPlugin*, uint32_t);
    auto member = &ICRTCAvPlugin::activate;   // MSVC: a thunk through the vtable slot
    static_assert(sizeof member == sizeof(RawActivate), "single inheritance: a plain code pointer");
    RawActivate activate;
    memcpy(&activate, &member, sizeof activate);
    struct Case {
        uint32_t word;
        bool blurred;
    } cases[] = {{0xFFFFFF00u, false}, {0x12345601u, true}};
    for (const Case& c : cases) {
        EXPECT(CALL(activate(s.plugin, c.word)) == 0, "activate(0x%08x) failed", c.word);
        s.forgetCalls();
        f.fill();
        bool blurred = CALL(s.blur->onVideoFrame(&f.frame));
        EXPECT(blurred == c.blurred, "after activate(0x%08x) the blur observer answered %d", c.word, blurred);
        char bokeh[80];
        sprintf(bokeh, "aw_effect_bg_bokeh(%p, 64, 48, 4)\n", f.bytes);
        s.expectCalls(c.blurred ? bokeh : "");
    }
    end();
}

void stepCaptureEventAndUnload(Session& s) {
    begin("onCaptureEvent on both observers");
    CALL_VOID(s.replace->onCaptureEvent());
    CALL_VOID(s.blur->onCaptureEvent());
    s.expectCalls("");
    end();

    begin("activate(false), unload: the library released");
    EXPECT(CALL(s.plugin->activate(false)) == 0, "activate(false) failed");
    EXPECT(CALL(s.plugin->unload()) == 0, "unload failed");
    s.expectCalls("aw_effect_bg_release()\n");
    end();
}

void stepReleaseAndDelete(Session& s) {
    begin("release: both observers freed");
    g_FreedCount = 0;
    CALL_VOID(s.plugin->release());
    EXPECT(wasFreed(s.replace) && wasFreed(s.blur), "observers freed: %d, %d", wasFreed(s.replace), wasFreed(s.blur));
    end();

    begin("delete through slot 0: destroyed and freed");
    s.managerClear();
    g_FreedCount = 0;
    ICRTCAvPlugin* plugin = s.plugin;
    CALL_VOID(delete plugin);   // MSVC: the scalar deleting destructor, flags 1
    s.expectLogged("~CRTCAvPluginImp() Exit");
    EXPECT(wasFreed(plugin), "the plugin object was not freed");
    s.plugin = nullptr;
    end();

    begin("destructor through slot 0 without bit 0: destroyed, not freed");
    ICRTCAvPlugin* second = s.manager->createPlugin("KivoAVPlugin");
    EXPECT(second, "no second plugin object");
    if (second) {
        s.managerClear();
        g_FreedCount = 0;
        CALL_VOID(second->~ICRTCAvPlugin());   // MSVC: the same slot, flags 0
        s.expectLogged("~CRTCAvPluginImp() Exit");
        bool freed = wasFreed(second);
        EXPECT(!freed, "the object was freed although bit 0 was clear");
        if (!freed) free(second);   // it came from msvcrt's heap, like ours
    }
    end();
}

bool parse(int argc, char** argv, Options& o) {
    const char* folder = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--any-portrait") == 0) {
            o.recording = false;
        } else if (strcmp(argv[i], "--resources") == 0 && i + 1 < argc) {
            o.resources = argv[++i];
        } else if (strcmp(argv[i], "--picture") == 0 && i + 1 < argc) {
            o.picture = argv[++i];
        } else if (argv[i][0] != '-' && !folder) {
            folder = argv[i];
        } else {
            printf("usage: msvc_abi_host [--any-portrait] [--resources DIR] [--picture FILE] [FOLDER]\n");
            return false;
        }
    }
    if (folder) {
        if (strlen(folder) > sizeof o.folder - 2) return false;
        strcpy(o.folder, folder);
    } else {
        GetModuleFileNameA(nullptr, o.folder, sizeof o.folder);
        char* slash = strrchr(o.folder, '\\');
        if (slash) slash[1] = '\0';
    }
    size_t n = strlen(o.folder);
    if (n && o.folder[n - 1] != '\\' && o.folder[n - 1] != '/') strcat(o.folder, "\\");
    return true;
}

int run(int argc, char** argv) {
    static Session s;   // large: off the stack, which has no probes here
    if (!parse(argc, argv, s.options)) return 2;
    uint32_t start = GetTickCount();
    AddVectoredExceptionHandler(1, &onFault);

    stepImports(s);
    if (stepAttach(s) && stepCreate(s)) {
        stepSetParameters(s);
        stepInterfaces(s);
        stepLoad(s);
        Frame frame;
        if (stepActivate(s)) {
            stepFrames(s, frame);
            stepBoolArgument(s, frame);
            stepCaptureEventAndUnload(s);
        }
        stepReleaseAndDelete(s);
        free(frame.bytes);
    }
    printf("msvc_abi_host: %d steps passed, %d failed (%u ms)\n", g_Passed, g_Failed, GetTickCount() - start);
    fflush(nullptr);
    return g_Failed;
}

} // namespace

extern "C" void mainCRTStartup() {
    int argc = 0;
    char** argv = nullptr;
    char** env = nullptr;
    StartupInfo info{0};
    __getmainargs(&argc, &argv, &env, 0, &info);
    ExitProcess(static_cast<uint32_t>(run(argc, argv)));
}
