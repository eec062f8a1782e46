#include "options.h"

namespace avhost {
namespace {

constexpr const char* kBackgroundKey = "background_picture";
constexpr const char* kGreenScreenKey = "green_screen_mode";
constexpr const char* kBlurKey = "blur_level";

bool isEffectKey(const std::string& key) {
    return key == kBackgroundKey || key == kGreenScreenKey || key == kBlurKey;
}

bool parseCount(const char* text, int* out) {
    if (!*text) return false;
    long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > kMaxFrames) return false;
    }
    if (value < 1) return false;
    *out = int(value);
    return true;
}

} // namespace

bool parseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
    Options o;
    bool onlyInputs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options that take a value read it from the next argument; an empty
        // path would silently mean "the default", so paths must not be empty.
        auto value = [&](std::string* into, bool isPath = true) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *into = argv[++i];
            if (isPath && into->empty()) {
                *error = arg + " needs a non-empty value";
                return false;
            }
            return true;
        };
        std::string v;
        if (onlyInputs || arg.empty() || arg[0] != '-' || arg == "-") {
            if (!o.input.empty()) {
                *error = "more than one input given (" + o.input + ", " + arg + ")";
                return false;
            }
            if (arg.empty()) {
                *error = "the input file name is empty";
                return false;
            }
            o.input = arg;
        } else if (arg == "--") {
            onlyInputs = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--force" || arg == "-f") {
            o.force = true;
        } else if (arg == "--verbose" || arg == "-v") {
            o.verbose = true;
        } else if (arg == "--green-screen") {
            o.params.emplace_back(kGreenScreenKey, "on");
        } else if (arg == "--background") {
            if (!value(&v)) return false;
            o.params.emplace_back(kBackgroundKey, v);
        } else if (arg == "--blur") {
            if (!value(&v, false)) return false;
            o.params.emplace_back(kBlurKey, v);
        } else if (arg == "--set") {
            if (!value(&v, false)) return false;
            const std::size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) {
                *error = "--set takes KEY=VALUE, got '" + v + "'";
                return false;
            }
            o.params.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--frames") {
            if (!value(&v, false)) return false;
            if (!parseCount(v.c_str(), &o.frames)) {
                *error = "--frames takes a whole number from 1 to " + std::to_string(kMaxFrames) + ", got '" + v + "'";
                return false;
            }
        } else if (arg == "--out" || arg == "-o") {
            if (!value(&o.out)) return false;
        } else if (arg == "--compare") {
            if (!value(&o.compare)) return false;
        } else if (arg == "--plugin") {
            if (!value(&o.plugin)) return false;
        } else if (arg == "--models") {
            if (!value(&o.models)) return false;
        } else if (arg == "--make-sample") {
            if (!value(&o.makeSample)) return false;
        } else if (arg == "--from") {
            if (!value(&o.astronaut)) return false;
        } else {
            *error = "unknown option " + arg + " (see --help)";
            return false;
        }
    }
    *options = o;
    return true;
}

Effect chosenEffect(const Options& options) {
    for (auto it = options.params.rbegin(); it != options.params.rend(); ++it) {
        if (it->first == kBlurKey) return Effect::Blur;
        if (isEffectKey(it->first)) return Effect::Replace;
    }
    return Effect::Replace;
}

bool needsDefaultBackground(const Options& options) {
    for (const auto& p : options.params)
        if (isEffectKey(p.first)) return false;
    return true;
}

std::string usageText(const char* program) {
    std::string s = "usage: ";
    s += program;
    s += R"( [INPUT] [effect] [output] [options]

Runs video through the background-effects plugin the way a host does: loads
the plugin library through the plugin manager, creates "KivoAVPlugin", sets
its parameters, loads the engine, activates it and hands every frame to the
effect's observer.

INPUT
  FILE.y4m              a YUV4MPEG2 clip, 8-bit 4:2:0 (I420)
  FILE.png, FILE.jpg    a still picture, repeated for --frames N
  (none)                the built-in sample clip (made by scripts/run-sample.sh)

effect (default: --background with the sample background picture)
  --background PICTURE  replace the background with PICTURE ("background_picture")
  --green-screen        key the background out as green ("green_screen_mode" on)
  --blur LEVEL          blur the background, LEVEL 0 to 8 ("blur_level")
  --set KEY=VALUE       set any plugin parameter; repeatable, applied in order

output (nothing is overwritten without --force)
  --out FILE.y4m        the processed clip
  --out DIR/            one PNG per frame, DIR/frame_000001.png ...
  --out FILE.png        the last frame as PNG
  --compare FILE.png    the last frame's input and output side by side

options
  --frames N            process at most N frames (a still: make N frames; default 1)
  --plugin PATH         plugin library (default ../lib/libcv_nrv_plugin.so beside avhost)
  --models DIR          engine resource directory (default: the assets' models)
  --force, -f           overwrite existing output files
  --verbose, -v         show the plugin's log lines as the manager writes them
  --make-sample OUT     write the built-in sample clip to OUT.y4m and stop
  --from PICTURE        with --make-sample: the photograph to animate
  --help, -h            this text

Exit status: 0 done, 2 bad input (missing or unreadable file, a Y4M that is
not I420 or is truncated, a parameter or picture the plugin refuses, a plugin
library that will not load, an output that exists), 1 any other failure.
)";
    return s;
}

} // namespace avhost
