// avhost's command line: what to read, which effect the user asks for,
// where to write, and how to behave on the terminal.
#ifndef AVHOST_OPTIONS_H
#define AVHOST_OPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace avhost {

// Frames made from a still picture when --frames is not given.
constexpr int kDefaultStillFrames = 1;

// The effect the user asked for. The plugin keeps only the last effect key it
// was sent, so avhost turns this into keys in the order that gives it.
enum class Effect {
    Default,     // nothing asked: the sample background picture
    Replace,     // --background P
    GreenScreen, // --green-screen, over --background P when given
    GreenOff,    // --set green_screen_mode=off: frames pass untouched
    Blur,        // --blur L
};

using Param = std::pair<std::string, std::string>;

// Headerless I420 on a stream (--format raw): nothing in it tells the frame
// size or rate, so the user does.
struct RawStream {
    bool enabled = false;
    int width = 0, height = 0;
    int fpsNum = 30, fpsDen = 1;
};

struct Options {
    std::string input;        // empty: the built-in sample; "-": standard input
    std::string out;          // --out; empty: no output
    std::string compare;      // FILE.png with input and output side by side
    std::string outputDevice; // /dev/videoN of v4l2loopback
    std::string plugin;       // empty: ../lib/libcv_nrv_plugin.so beside the executable
    std::string models;       // engine resource directory; empty: the assets' models
    std::string makeSample;   // set: write the built-in sample clip here and stop
    std::string astronaut;    // --make-sample source picture; empty: the assets' photograph

    Effect effect = Effect::Default;
    std::string background;   // with Replace or GreenScreen; empty: none (green screen over grey)
    std::string blurLevel;    // with Blur: "0" to "8"
    std::vector<Param> extra; // --set with keys avhost does not know, in order

    int64_t frames = 0;       // 0: all of a clip, kDefaultStillFrames of a still
    RawStream raw;            // --format raw, --size, --fps: for "-" and FIFOs
    bool realtime = false;
    int fifoWaitSeconds = 10;
    bool noAudio = false;
    bool force = false;
    bool verbose = false;
    bool help = false;
};

// Parses argv. False with *error set for an unknown option, a missing or
// malformed value, a second input, or effects that exclude each other. Each
// error names the value, the rule and what to write instead.
bool parseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// The setParameter calls that give the asked effect, in order: the picture
// before "green_screen_mode" so green screen keys over it, then the keys
// avhost does not know. defaultBackground stands in for Effect::Default.
std::vector<Param> pluginCalls(const Options& options, const std::string& defaultBackground);

// True when the blur observer is the one to ask for.
bool usesBlurObserver(const Options& options);

// The --help text; backends describes what this build reads and writes,
// ffmpeg says whether it has FFmpeg's containers and cameras.
std::string usageText(const char* program, const std::string& backends, bool ffmpeg);

} // namespace avhost

#endif // AVHOST_OPTIONS_H
