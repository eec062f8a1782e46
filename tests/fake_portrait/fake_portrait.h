// A recording stand-in for the portrait library: the eleven functions with
// the library's exact signatures, results chosen by the test, every call and
// its arguments written down. Built as libAW_Portrait_SDK.so in its own
// folder; never installed.
#ifndef CVNRV_FAKE_PORTRAIT_H
#define CVNRV_FAKE_PORTRAIT_H

#include <string>
#include <vector>

#define FAKE_PORTRAIT_API __attribute__((visibility("default")))
#if defined(_WIN32)
#  undef FAKE_PORTRAIT_API
#  if defined(AW_PORTRAIT_BUILDING)
#    define FAKE_PORTRAIT_API __declspec(dllexport)
#  else
#    define FAKE_PORTRAIT_API __declspec(dllimport)
#  endif
#endif

namespace fakeportrait {

enum class Fn {
    IsSupported, SetParams, BgInit, BgPic, BgMem, BgBokeh, BgReplace,
    BgGreenscreen, BgRelease, GetVersion, Log, Count_
};

// Back to a fresh library: no calls, every result 0, support mask 3,
// recording on.
FAKE_PORTRAIT_API void reset();

// Forgets the calls recorded and counted so far; results stay as set.
FAKE_PORTRAIT_API void clearCalls();

// The next calls of fn return result (for IsSupported: the mask).
FAKE_PORTRAIT_API void setResult(Fn fn, int result);

// Calls recorded since reset, one text each, e.g.
// "aw_effect_bg_init(res/dir, 144)". Pointers are written as p:<hex>,
// the float of aw_effect_set_params as its bit pattern.
FAKE_PORTRAIT_API std::vector<std::string> calls();

// Calls of fn since reset, counted also while recording is off.
FAKE_PORTRAIT_API long count(Fn fn);

// With recording off only the counters move: a capture thread running at
// full speed then meets no lock in the fake that could hide a race.
FAKE_PORTRAIT_API void setRecording(bool on);

// The sink last handed to aw_effect_log.
FAKE_PORTRAIT_API void* lastLogSink();

// Formats a pointer as calls() writes it.
FAKE_PORTRAIT_API std::string ptr(const void* p);

} // namespace fakeportrait

#endif // CVNRV_FAKE_PORTRAIT_H
