// The plugin's library-entry notifications as Windows delivers them: the
// attach step runs once, at the load that maps the DLL; thread notifications
// and the detach at the last FreeLibrary do nothing; every notification is
// answered TRUE. The plugin is loaded straight with LoadLibraryA here, not
// through the manager, so that this program can also unload it.
#include "plugin_manager_ext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kPluginDll[] = "cv_nrv_plugin.dll";   // beside this program

struct Lines {
    std::mutex mutex;   // guards text
    std::vector<std::string> text;
};

const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

void collect(void* user, const char* logName, const char* file, int32_t, const char* text) {
    auto* lines = static_cast<Lines*>(user);
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->text.push_back(std::string(logName) + "|" + baseName(file) + "|" + text);
}

std::vector<std::string> take(Lines& lines) {
    std::lock_guard<std::mutex> lock(lines.mutex);
    std::vector<std::string> out;
    out.swap(lines.text);
    return out;
}

// The entry point the loader calls, read from the module's PE header: the C
// runtime's start-up routine, which passes each notification on to DllMain.
using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
EntryPoint entryPoint(HMODULE module) {
    auto* base = reinterpret_cast<const unsigned char*>(module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return reinterpret_cast<EntryPoint>(
        reinterpret_cast<void*>(const_cast<unsigned char*>(base + nt->OptionalHeader.AddressOfEntryPoint)));
}

class DllMainTest : public ::testing::Test {
protected:
    void SetUp() override { cvnrvSetLogSink(&collect, &lines); }
    void TearDown() override { cvnrvSetLogSink(nullptr, nullptr); }

    Lines lines;
    corvan::nrv::ICRtcAvPluginManager* manager = createCRtcAvPluginManager();
};

TEST_F(DllMainTest, AttachOnceThreadsAndDetachDoNothing) {
    ASSERT_EQ(GetModuleHandleA(kPluginDll), nullptr) << "nothing may have loaded the plugin before";
    HMODULE module = LoadLibraryA(kPluginDll);
    ASSERT_NE(module, nullptr) << "LoadLibraryA failed with error " << GetLastError();
    EXPECT_THAT(take(lines), ElementsAre("rtc plugin log|dllmain.cpp|cv_rtc_plugin dllmain"));
    ASSERT_EQ(manager->pluginCount(), 1);
    EXPECT_STREQ(manager->pluginName(0), "KivoAVPlugin");

    // A second load of a mapped DLL sends no notification.
    EXPECT_EQ(LoadLibraryA(kPluginDll), module);
    EXPECT_THAT(take(lines), IsEmpty());

    // A new thread brings DLL_THREAD_ATTACH and DLL_THREAD_DETACH.
    std::thread([] {}).join();
    EXPECT_THAT(take(lines), IsEmpty());

    EntryPoint entry = entryPoint(module);
    for (DWORD reason : {DWORD{DLL_THREAD_ATTACH}, DWORD{DLL_THREAD_DETACH}}) {
        EXPECT_EQ(entry(module, reason, nullptr), TRUE) << "reason " << reason;
        EXPECT_THAT(take(lines), IsEmpty()) << "reason " << reason;
    }
    EXPECT_EQ(manager->pluginCount(), 1) << "only the process attach registers";

    // The last FreeLibrary unmaps it after DLL_PROCESS_DETACH.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleA(kPluginDll), nullptr);
    EXPECT_THAT(take(lines), IsEmpty());
}

} // namespace
