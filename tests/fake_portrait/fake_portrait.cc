/*
 * Puts two sides around one process-wide State: the functions in AWPortraitCVX are what the host
 * calls, those in fakeportrait are what a test uses to set results and read back what happened. A
 * host call first goes through enter(), which counts it and fetches the result set for it, then
 * through record(), which appends its text to the log. Counters, results and the recording switch
 * are atomics, while the log and the last sink sit behind a mutex. The two steps are not one
 * atomic operation, so another thread can see a count before the matching log line.
 */
#include "fake_portrait.h"

#include "host/aw_portrait_sdk.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace fakeportrait {
namespace {

// Count_ stands last in the enum, so its value, 11, is the number of real entries and sizes both
// arrays. Count_ itself is no valid argument for them: it would index one past the end.
constexpr int kFnCount = static_cast<int>(Fn::Count_);

struct State {
    std::mutex mutex;                     // guards log and lastSink
    std::vector<std::string> log;
    void* lastSink = nullptr;
    std::atomic<int> results[kFnCount];
    std::atomic<long> counts[kFnCount];
    std::atomic<bool> recording{true};
};

State& state() {
    // Fresh as after reset(), also for a host that never calls it.
    static State* s = [] {
        // The initialiser of a local static runs once even when several threads arrive together.
        // The State is not deleted, so a call made late in process exit still finds it.
        State* fresh = new State;
        fresh->results[static_cast<int>(Fn::IsSupported)].store(3);
        return fresh;
    }();
    return *s;
}

int idx(Fn fn) { return static_cast<int>(fn); }

int enter(Fn fn) {
    State& s = state();
    s.counts[idx(fn)].fetch_add(1, std::memory_order_relaxed);
    return s.results[idx(fn)].load(std::memory_order_relaxed);
}

void record(const std::string& text) {
    State& s = state();
    // The caller has built the text by now; what recording off saves is the lock and the append.
    if (!s.recording.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.push_back(text);
}

// Building a std::string from a null pointer is undefined, so null gets a text of its own.
std::string str(const char* s) { return s ? std::string(s) : std::string("(null)"); }
std::string num(long v) { return std::to_string(v); }
std::string flag(bool b) { return b ? "true" : "false"; }

std::string frameArgs(const unsigned char* data, int width, int height) {
    return ptr(data) + ", " + num(width) + ", " + num(height);
}

} // namespace

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.clear();
    s.lastSink = nullptr;
    for (int i = 0; i < kFnCount; ++i) {
        s.results[i].store(0);
        s.counts[i].store(0);
    }
    // Has to follow the loop, which has just zeroed this entry.
    s.results[idx(Fn::IsSupported)].store(3);
    s.recording.store(true);
}

void clearCalls() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.clear();
    for (int i = 0; i < kFnCount; ++i) s.counts[i].store(0);
}

void setResult(Fn fn, int result) { state().results[idx(fn)].store(result); }

std::vector<std::string> calls() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.log;
}

long count(Fn fn) { return state().counts[idx(fn)].load(); }

void setRecording(bool on) { state().recording.store(on); }

void* lastLogSink() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastSink;
}

std::string ptr(const void* p) {
    char buf[32];
    // The format of %p differs between platforms; this cast gives the same text on all of them,
    // with null as p:0.
    std::snprintf(buf, sizeof buf, "p:%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return buf;
}

} // namespace fakeportrait

namespace AWPortraitCVX {
using fakeportrait::Fn;
using namespace fakeportrait;

unsigned int aw_effect_is_supported() {
    int r = enter(Fn::IsSupported);
    record("aw_effect_is_supported()");
    return static_cast<unsigned int>(r);
}

void aw_effect_set_params(int a, bool b, bool c, int d, bool e, float f) {
    enter(Fn::SetParams);
    std::uint32_t bits;
    // The bits compare exactly as text, without decimal rounding: 1.0f is written as 0x3f800000.
    std::memcpy(&bits, &f, sizeof bits);
    char fbits[16];
    std::snprintf(fbits, sizeof fbits, "0x%08x", static_cast<unsigned>(bits));
    record("aw_effect_set_params(" + num(a) + ", " + flag(b) + ", " + flag(c) + ", " + num(d) + ", " + flag(e) +
           ", " + fbits + ")");
}

int aw_effect_bg_init(const char* path, int n) {
    int r = enter(Fn::BgInit);
    record("aw_effect_bg_init(" + str(path) + ", " + num(n) + ")");
    return r;
}

int aw_effect_bg_pic(const char* path) {
    int r = enter(Fn::BgPic);
    record("aw_effect_bg_pic(" + str(path) + ")");
    return r;
}

int aw_effect_bg_mem(unsigned char* data, int width, int height) {
    int r = enter(Fn::BgMem);
    record("aw_effect_bg_mem(" + frameArgs(data, width, height) + ")");
    return r;
}

int aw_effect_bg_bokeh(unsigned char* data, int width, int height, int level) {
    int r = enter(Fn::BgBokeh);
    record("aw_effect_bg_bokeh(" + frameArgs(data, width, height) + ", " + num(level) + ")");
    return r;
}

int aw_effect_bg_replace(unsigned char* data, int width, int height) {
    int r = enter(Fn::BgReplace);
    record("aw_effect_bg_replace(" + frameArgs(data, width, height) + ")");
    return r;
}

int aw_effect_bg_greenscreen(unsigned char* data, int width, int height, int n) {
    int r = enter(Fn::BgGreenscreen);
    record("aw_effect_bg_greenscreen(" + frameArgs(data, width, height) + ", " + num(n) + ")");
    return r;
}

int aw_effect_bg_release() {
    int r = enter(Fn::BgRelease);
    record("aw_effect_bg_release()");
    return r;
}

const char* aw_effect_get_version() {
    enter(Fn::GetVersion);
    record("aw_effect_get_version()");
    return "fake-portrait 1.0";
}

void aw_effect_log(LogSink sink, int level) {
    enter(Fn::Log);
    {
        // The block ends before record() is called, which locks the same non-recursive mutex and
        // would deadlock if it were still held here.
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.lastSink = reinterpret_cast<void*>(sink);
    }
    record("aw_effect_log(" + ptr(reinterpret_cast<void*>(sink)) + ", " + num(level) + ")");
}

} // namespace AWPortraitCVX
