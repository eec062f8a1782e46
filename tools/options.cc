#include "options.h"

#include "text.h"

namespace avhost {
namespace {

constexpr const char* kBackgroundKey = "background_picture";
constexpr const char* kGreenScreenKey = "green_screen_mode";
constexpr const char* kBlurKey = "blur_level";
constexpr int64_t kMostFrames = int64_t(1) << 40;

bool parseWhole(const std::string& text, int64_t most, int64_t* out) {
    if (text.empty() || text.size() > 15) return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > most) return false;
    *out = value;
    return true;
}

bool isBlurLevel(const std::string& v) { return v.size() == 1 && v[0] >= '0' && v[0] <= '8'; }

std::string blurRule(const std::string& given) {
    return given + ": the blur level is a whole number from 0 (none) to 8 (strongest), such as --blur 4";
}

const char* effectName(Effect e) {
    switch (e) {
    case Effect::Replace: return "--background";
    case Effect::GreenScreen: return "--green-screen";
    case Effect::GreenOff: return "green_screen_mode=off";
    case Effect::Blur: return "--blur";
    case Effect::Default: break;
    }
    return "";
}

// Records the effect asked for; false when it excludes one asked before
// (--background only joins --green-screen).
bool askEffect(Options* o, Effect e, std::string* error) {
    const Effect was = o->effect;
    if (was == Effect::Default || was == e) {
        o->effect = e;
        return true;
    }
    const bool joins = (was == Effect::Replace && e == Effect::GreenScreen) ||
                       (was == Effect::GreenScreen && e == Effect::Replace);
    if (joins) {
        o->effect = Effect::GreenScreen;
        return true;
    }
    *error = std::string(effectName(was)) + " and " + effectName(e) +
             " ask for two effects, and the plugin runs one at a time; keep one of them "
             "(--background only goes with --green-screen, as the picture the green is replaced by)";
    return false;
}

bool parseSize(const std::string& v, int* w, int* h) {
    const std::size_t x = v.find('x');
    int64_t a = 0, b = 0;
    if (x == std::string::npos || !parseWhole(v.substr(0, x), 8192, &a) || !parseWhole(v.substr(x + 1), 8192, &b))
        return false;
    *w = int(a);
    *h = int(b);
    return true;
}

bool parseRate(const std::string& v, int* num, int* den) {
    const std::size_t slash = v.find('/');
    int64_t n = 0, d = 1;
    if (!parseWhole(v.substr(0, slash), 1000000, &n)) return false;
    if (slash != std::string::npos && !parseWhole(v.substr(slash + 1), 1000000, &d)) return false;
    *num = int(n);
    *den = int(d);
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
        auto input = [&](const std::string& path) {
            if (!o.input.empty()) {
                *error = "more than one input given (" + shown(o.input) + ", " + shown(path) + "); give one";
                return false;
            }
            if (path.empty()) {
                *error = "the input file name is empty";
                return false;
            }
            o.input = path;
            return true;
        };
        std::string v;
        if (onlyInputs || arg.empty() || arg[0] != '-' || arg == "-") {
            if (!input(arg)) return false;
        } else if (arg == "--") {
            onlyInputs = true;
        } else if (arg == "--input" || arg == "-i") {
            if (!value(&v) || !input(v)) return false;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--force" || arg == "-f") {
            o.force = true;
        } else if (arg == "--verbose" || arg == "-v") {
            o.verbose = true;
        } else if (arg == "--realtime") {
            o.realtime = true;
        } else if (arg == "--no-audio") {
            o.noAudio = true;
        } else if (arg == "--green-screen") {
            if (!askEffect(&o, Effect::GreenScreen, error)) return false;
        } else if (arg == "--background") {
            if (!value(&o.background) || !askEffect(&o, Effect::Replace, error)) return false;
        } else if (arg == "--blur") {
            if (!value(&o.blurLevel, false)) return false;
            if (!isBlurLevel(o.blurLevel)) {
                *error = blurRule("--blur " + shown(o.blurLevel));
                return false;
            }
            if (!askEffect(&o, Effect::Blur, error)) return false;
        } else if (arg == "--set") {
            if (!value(&v, false)) return false;
            const std::size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) {
                *error = "--set takes KEY=VALUE, got '" + shown(v) + "'";
                return false;
            }
            const std::string key = v.substr(0, eq), val = v.substr(eq + 1);
            // The plugin's own keys mean the same as the effect options, and
            // are checked as strictly: the plugin takes some values silently
            // without applying them.
            if (key == kBlurKey) {
                if (!isBlurLevel(val)) {
                    *error = blurRule("--set blur_level=" + shown(val));
                    return false;
                }
                o.blurLevel = val;
                if (!askEffect(&o, Effect::Blur, error)) return false;
            } else if (key == kGreenScreenKey) {
                if (val != "on" && val != "off") {
                    *error = "--set green_screen_mode=" + shown(val) +
                             ": the plugin takes only on or off, in lower case, and leaves the effect unchanged "
                             "for anything else; write --set green_screen_mode=on (or --green-screen)";
                    return false;
                }
                if (!askEffect(&o, val == "on" ? Effect::GreenScreen : Effect::GreenOff, error)) return false;
            } else if (key == kBackgroundKey) {
                if (val.empty()) {
                    *error = "--set background_picture= needs a picture path";
                    return false;
                }
                o.background = val;
                if (!askEffect(&o, Effect::Replace, error)) return false;
            } else {
                o.extra.emplace_back(key, val);
            }
        } else if (arg == "--frames") {
            if (!value(&v, false)) return false;
            if (!parseWhole(v, kMostFrames, &o.frames)) {
                *error = "--frames " + shown(v) + ": give a whole number of frames from 1 up";
                return false;
            }
        } else if (arg == "--format") {
            if (!value(&v, false)) return false;
            if (v != "raw" && v != "y4m") {
                *error = "--format " + shown(v) + ": streams are y4m (the default) or raw (headerless I420)";
                return false;
            }
            o.raw.enabled = v == "raw";
        } else if (arg == "--size") {
            if (!value(&v, false)) return false;
            if (!parseSize(v, &o.raw.width, &o.raw.height)) {
                *error = "--size " + shown(v) + ": give WIDTHxHEIGHT, each 1 to 8192, such as --size 640x360";
                return false;
            }
        } else if (arg == "--fps") {
            if (!value(&v, false)) return false;
            if (!parseRate(v, &o.raw.fpsNum, &o.raw.fpsDen)) {
                *error = "--fps " + shown(v) + ": give frames per second as N or N/D, such as 30 or 30000/1001";
                return false;
            }
        } else if (arg == "--fifo-wait") {
            int64_t seconds = 0;
            if (!value(&v, false)) return false;
            if (!parseWhole(v, 3600, &seconds)) {
                *error = "--fifo-wait " + shown(v) + ": give whole seconds from 1 to 3600";
                return false;
            }
            o.fifoWaitSeconds = int(seconds);
        } else if (arg == "--out" || arg == "-o") {
            if (!value(&o.out)) return false;
        } else if (arg == "--compare") {
            if (!value(&o.compare)) return false;
        } else if (arg == "--output-device") {
            if (!value(&o.outputDevice)) return false;
        } else if (arg == "--plugin") {
            if (!value(&o.plugin)) return false;
        } else if (arg == "--models") {
            if (!value(&o.models)) return false;
        } else if (arg == "--make-sample") {
            if (!value(&o.makeSample)) return false;
        } else if (arg == "--from") {
            if (!value(&o.astronaut)) return false;
        } else {
            *error = "unknown option " + shown(arg) + " (see --help)";
            return false;
        }
    }
    *options = o;
    return true;
}

std::vector<Param> pluginCalls(const Options& o, const std::string& defaultBackground) {
    std::vector<Param> calls;
    switch (o.effect) {
    case Effect::Default: calls.emplace_back(kBackgroundKey, defaultBackground); break;
    case Effect::Replace: calls.emplace_back(kBackgroundKey, o.background); break;
    case Effect::GreenScreen:
        if (!o.background.empty()) calls.emplace_back(kBackgroundKey, o.background);
        calls.emplace_back(kGreenScreenKey, "on");
        break;
    case Effect::GreenOff: calls.emplace_back(kGreenScreenKey, "off"); break;
    case Effect::Blur: calls.emplace_back(kBlurKey, o.blurLevel); break;
    }
    calls.insert(calls.end(), o.extra.begin(), o.extra.end());
    return calls;
}

bool usesBlurObserver(const Options& o) { return o.effect == Effect::Blur; }

#ifdef _WIN32
#define AVHOST_DEFAULT_PLUGIN "cv_nrv_plugin.dll beside avhost.exe"
#else
#define AVHOST_DEFAULT_PLUGIN "../lib/libcv_nrv_plugin.so beside avhost"
#endif

std::string usageText(const char* program, const std::string& backends, bool ffmpeg) {
    std::string s = "usage: ";
    s += program;
    s += R"( [INPUT] [effect] [output] [options]

Runs video through the background-effects plugin the way a host does: loads
the plugin library through the plugin manager, creates "KivoAVPlugin", sets
its parameters, loads the engine, activates it and hands every frame to the
effect's observer.

INPUT (or --input INPUT)
)";
    // Only what this build reads: without FFmpeg, Y4M, raw I420 and pictures.
    s += ffmpeg ? R"(  FILE                  a clip: Y4M, or any video FFmpeg reads (MP4, MKV, WebM, MOV)
)"
                : R"(  FILE.y4m              a Y4M clip (8-bit 4:2:0)
)";
    s += R"(  FILE.png, FILE.jpg    a still picture, repeated for --frames N
)";
    s += ffmpeg ? R"(  -                     standard input: Y4M, raw I420 with --format raw --size WxH,
                        or a streamable container (MKV, MPEG-TS, NUT)
  FIFO                  a named pipe, read like standard input
  /dev/videoN           a V4L2 camera (frames are taken as they come)
)"
                : R"(  -                     standard input: Y4M, or raw I420 with --format raw --size WxH
  FIFO                  a named pipe, read like standard input
)";
    s += R"(  (none)                the built-in sample clip (made by scripts/run-sample.sh)

formats of this build
)";
    s += backends;
    s += R"(

effect (default: --background with the sample background picture)
  --background PICTURE  replace the background with PICTURE ("background_picture")
  --green-screen        key out a green backdrop ("green_screen_mode" on); with
                        --background, in either order, over that picture, else grey
  --blur LEVEL          blur the background, LEVEL a whole number 0 to 8 ("blur_level")
  --set KEY=VALUE       set a plugin parameter; the three keys above are checked and
                        combined like the options, other keys are sent after them

output (an existing file is replaced only with --force, and only once the run
succeeded: everything is written to a temporary file beside it first)
)";
    if (ffmpeg)
        s += R"(  --out FILE.mp4|.mkv|.webm|.mov  video through FFmpeg, audio streams copied (no other
                        container is written)
)";
    s += R"(  --out FILE.y4m        Y4M (per-frame parameters kept)
  --out FILE.yuv        raw I420
  --out DIR/            one PNG per frame, DIR/frame_000001.png ...
  --out FILE.png        the last frame as PNG
  --out -               standard output: Y4M, or raw I420 with --format raw
  --out FIFO            a named pipe, written like standard output
  --compare FILE.png    the last frame's input and output side by side
)";
    if (ffmpeg)
        s += R"(  --output-device /dev/videoN  a v4l2loopback device: video-call apps see a camera
)";
    s += R"(
options
  --frames N            process at most N frames (a still: make N frames; default 1)
  --realtime            pace a file at its frame rate, as a camera delivers; frames
                        that fall more than two frame times behind are dropped
  --format y4m|raw      the form of "-" and FIFO streams (default y4m)
  --size WxH, --fps R   raw input's frame size and rate (default 30)
)";
    if (ffmpeg)
        s += R"(  --no-audio            leave the audio out of the output
)";
    s += R"(  --fifo-wait S         how long to wait for the program at a FIFO's other end
                        (default 10 s); then avhost gives up with a message
  --plugin PATH         plugin library (default )" AVHOST_DEFAULT_PLUGIN R"()
  --models DIR          engine resource directory (default: the assets' models)
  --force, -f           replace existing output files
  --verbose, -v         show the plugin calls avhost makes, the plugin's and
                        FFmpeg's log lines
  --make-sample OUT     write the built-in sample clip to OUT.y4m and stop
  --from PICTURE        with --make-sample: the photograph to animate
  --help, -h            this text

While it runs, a progress line on a terminal shows frames, frames per second
and time left; the summary gives the mean and 99th-percentile milliseconds in
onVideoFrame, frames written, late and dropped, and the outputs' paths.

Exit status: 0 done, 2 bad input (a missing or unreadable file, a clip that
cannot be read or is cut off, a value or picture the plugin refuses, a plugin
library that will not load, an output that exists or is an input, no frames),
1 any other failure (a write that failed, frames the plugin did not apply),
128 + the signal's number for a file's run stopped by one (130 for Ctrl-C, 143
for SIGTERM; its outputs are not replaced); a camera's or a pipe's run stopped
so ends with 0 and keeps what came.
)";
    return s;
}

} // namespace avhost
