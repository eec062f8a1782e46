// The stand-in plugin manager: loading libraries, keeping factories, and
// the lines PluginLog writes.
#include "plugin_host.h"
#include "plugin_manager_ext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvan::nrv::ICRTCAvPlugin;
using ::testing::HasSubstr;

// Global because the sink is a plain function. It is filled without a lock, so the test that logs
// from several threads removes the sink first.
std::vector<std::string> g_Lines;
// Keeps only the message text; the name, file and line number are checked through the log file
// instead.
void collect(void*, const char*, const char*, int32_t, const char* text) { g_Lines.push_back(text); }

// A temporary file name of this test's own.
std::string tempPath(const char* leaf) {
    return ::testing::TempDir() + "cvnrv_manager_" + leaf;
}

// getline strips the newline, so a line break written twice would show up as an extra empty entry.
// A file that can't be opened gives an empty list.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        g_Lines.clear();
        cvnrvSetLogSink(&collect, nullptr);
    }
    // Runs even when an ASSERT ends a test early, so neither the sink nor an open log file carries
    // over into the next test.
    void TearDown() override {
        cvnrvSetLogSink(nullptr, nullptr);
        cvnrvSetLogFile(nullptr);
    }
    // The same object for every test in the process, so registrations outlive the test that made
    // them.
    corvan::nrv::ICRtcAvPluginManager* manager = createCRtcAvPluginManager();
};

// Made-up addresses that serve only as identities: they are compared, never dereferenced.
ICRTCAvPlugin* factoryA() { return reinterpret_cast<ICRTCAvPlugin*>(0xA0); }
ICRTCAvPlugin* factoryB() { return reinterpret_cast<ICRTCAvPlugin*>(0xB0); }

TEST_F(Manager, IsOnePerProcess) { EXPECT_EQ(createCRtcAvPluginManager(), manager); }

TEST_F(Manager, BadLibrariesGiveMinusOneAndAMessage) {
    std::string foreign = tempPath("foreign.so");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // loadPlugin opens the file.
    std::ofstream(foreign) << "not a shared library\n";
    struct Case {
        const char* path;
        const char* message;
    };
    for (const Case& c : {Case{nullptr, "no library path given"}, Case{"", "no library path given"},
                          Case{"/nonexistent/libnothing.so", "cannot load /nonexistent/libnothing.so"},
                          Case{foreign.c_str(), "cannot load"}}) {
        g_Lines.clear();
        EXPECT_EQ(manager->loadPlugin(c.path), -1) << (c.path ? c.path : "null");
        // Stops the test before the index below could read an empty list.
        ASSERT_EQ(g_Lines.size(), 1u);
        EXPECT_THAT(g_Lines[0], HasSubstr(c.message));
    }
    std::remove(foreign.c_str());
}

TEST_F(Manager, KeepsFactoriesByNameAndALaterRegistrationReplaces) {
    // Counts are taken relative to this, since the shared manager may already hold plugins. A new
    // name goes to the end: with 0 before, "alpha" gets index 0 and index 1 gives null.
    int before = manager->pluginCount();
    EXPECT_EQ(manager->registerPlugin("alpha", &factoryA), 0);
    EXPECT_EQ(manager->pluginCount(), before + 1);
    EXPECT_STREQ(manager->pluginName(before), "alpha");
    EXPECT_EQ(manager->createPlugin("alpha"), factoryA());

    EXPECT_EQ(manager->registerPlugin("alpha", &factoryB), 0);
    EXPECT_EQ(manager->pluginCount(), before + 1);
    EXPECT_EQ(manager->createPlugin("alpha"), factoryB());

    EXPECT_EQ(manager->registerPlugin(nullptr, &factoryA), -1);
    EXPECT_EQ(manager->registerPlugin("beta", nullptr), -1);
    EXPECT_EQ(manager->pluginCount(), before + 1);
    EXPECT_EQ(manager->pluginName(-1), nullptr);
    EXPECT_EQ(manager->pluginName(before + 1), nullptr);

    g_Lines.clear();
    // Lookup is case-sensitive, and each failed lookup, the null name included, logs exactly one
    // line.
    EXPECT_EQ(manager->createPlugin("Alpha"), nullptr);
    EXPECT_EQ(manager->createPlugin(nullptr), nullptr);
    EXPECT_EQ(g_Lines.size(), 2u);
}

TEST_F(Manager, PluginLogFormatsOneLinePerCallWithTheFileBaseName) {
    cvnrvSetLogSink(nullptr, nullptr);
    std::string path = tempPath("format.log");
    // Lines left by an earlier run must not add to the count below.
    std::remove(path.c_str());
    ASSERT_EQ(cvnrvSetLogFile(path.c_str()), 0);
    // This text brings its own newline, the next one has none; both must end up as exactly one
    // line. The second also has backslashes in its path, so the base name is cut at either
    // separator.
    PluginLog("rtc plugin log", "/src/deep/CNRVAvPlugin.cpp", 42, "load Exit <<<<<\n");
    PluginLog("rtc plugin log", "C:\\src\\dllmain.cpp", 7, "mask = %d, %s", 3, "two");
    // A long message must arrive whole, not cut to a fixed buffer size.
    PluginLog("n", "f.cpp", 1, "%s", std::string(2000, 'x').c_str());
    cvnrvSetLogFile(nullptr);
    std::vector<std::string> lines = readLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[rtc plugin log] CNRVAvPlugin.cpp:42 load Exit <<<<<");
    EXPECT_EQ(lines[1], "[rtc plugin log] dllmain.cpp:7 mask = 3, two");
    EXPECT_EQ(lines[2], "[n] f.cpp:1 " + std::string(2000, 'x'));
    EXPECT_EQ(cvnrvSetLogFile("/nonexistent/dir/x.log"), -1);
    std::remove(path.c_str());
}

TEST_F(Manager, PluginLogKeepsLinesWholeAcrossThreads) {
    cvnrvSetLogSink(nullptr, nullptr);
    std::string path = tempPath("threads.log");
    std::remove(path.c_str());
    ASSERT_EQ(cvnrvSetLogFile(path.c_str()), 0);
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // The thread number goes in twice, as line number t + 1 and in the text: thread 2
            // writes "t.cpp:3 thread 2". A line pieced together from two threads would break the
            // shape or this relation.
            for (int i = 0; i < kLines; ++i) PluginLog("rtc plugin log", "t.cpp", t + 1, "thread %d line %d", t, i);
        });
    // All writers must be done before the log file is closed and read.
    for (auto& th : threads) th.join();
    cvnrvSetLogFile(nullptr);
    std::vector<std::string> lines = readLines(path);
    // 4 threads with 500 lines each give 2000; the order between threads is left open.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex shape(R"(\[rtc plugin log\] t\.cpp:([1-4]) thread ([0-3]) line \d+)");
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
        EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + 1) << l;
    }
    std::remove(path.c_str());
}

} // namespace
