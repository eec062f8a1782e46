// avhost's command line: what to read, which effect to ask the plugin for,
// where to write, and how to behave on the terminal.
#ifndef AVHOST_OPTIONS_H
#define AVHOST_OPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace avhost {

// Most frames one run processes; also the cap of --frames.
constexpr int kMaxFrames = 1000000;
// Frames made from a still picture when --frames is not given.
constexpr int kDefaultStillFrames = 1;

enum class Effect { Replace, Blur };

struct Options {
    std::string input;        // empty: the built-in sample
    std::string out;          // FILE.y4m, DIR/ or FILE.png; empty: no output
    std::string compare;      // FILE.png with input and output side by side
    std::string plugin;       // empty: ../lib/libcv_nrv_plugin.so beside the executable
    std::string models;       // engine resource directory; empty: the assets' models
    std::string makeSample;   // set: write the built-in sample clip here and stop
    std::string astronaut;    // --make-sample source picture; empty: the assets' photograph
    // Plugin parameters in command-line order (--background, --green-screen,
    // --blur and --set all land here).
    std::vector<std::pair<std::string, std::string>> params;
    int frames = 0;           // 0: all of a clip, kDefaultStillFrames of a still
    bool force = false;
    bool verbose = false;
    bool help = false;
};

// Parses argv. False with *error set for an unknown option, a missing or
// malformed value, or a second input.
bool parseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// The observer the chosen parameters need: the blur observer when the last
// effect key set is "blur_level", the replacement observer otherwise.
Effect chosenEffect(const Options& options);

// True when no parameter chooses an effect (the run then uses the default
// background picture).
bool needsDefaultBackground(const Options& options);

// The --help text.
std::string usageText(const char* program);

} // namespace avhost

#endif // AVHOST_OPTIONS_H
