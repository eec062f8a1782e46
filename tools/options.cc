/*
 * Turns the command line into an Options value, turns that value into the ordered list of
 * parameters for the plugin, and builds the usage text. parseOptions finds each option's row in
 * one table and calls that row's function, which checks the value and stores it. Requests for an
 * effect, whether from an effect option or from --set, meet in askEffect, which decides whether
 * they can be combined. pluginCalls reads the settled result afterwards, so it needs no conflict
 * checks of its own. The help is printed from the same table, filtered by section and by whether
 * the build has FFmpeg.
 */
#include "options.h"

#include "text.h"

namespace avhost {
namespace {

constexpr const char* kBackgroundKey = "background_picture";
constexpr const char* kGreenScreenKey = "green_screen_mode";
constexpr const char* kBlurKey = "blur_level";
// 2^40 has 13 digits, so it stays within the 15 digits parseWhole reads.
constexpr int64_t kMostFrames = int64_t(1) << 40;

// Reads a decimal number from 1 to most. Signs, spaces, points and empty text are refused, and
// *out is written only on success, so a caller's default survives a failure. The 15-character
// limit keeps the sum far below the int64_t maximum, so the loop cannot overflow; leading zeros
// count towards it.
bool parseWhole(const std::string& text, int64_t most, int64_t* out) {
    if (text.empty() || text.size() > 15) return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // Zero passes the digit loop and is refused here, so this function cannot serve an option for
    // which 0 is valid; the blur level has its own check.
    if (value < 1 || value > most) return false;
    *out = value;
    return true;
}

// Exactly one digit, so "", "08" and "10" are all refused. The level stays text because it is
// handed on as a parameter string.
bool isBlurLevel(const std::string& v) { return v.size() == 1 && v[0] >= '0' && v[0] <= '8'; }

std::string blurRule(const std::string& given) {
    return given + ": the blur level is a whole number from 0 (none) to 8 (strongest), such as --blur 4";
}

// The spelling used when two effects clash. Turning the green screen off has no option of its own,
// so its --set form is named.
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
    // Callers store their value (picture or level) before asking, so a refusal leaves it behind in
    // o. That does no harm, because parseOptions then drops the whole Options.
    const Effect was = o->effect;
    // Asking for the same effect again is allowed and the later value wins: --blur 3 --blur 5 ends
    // with level 5.
    if (was == Effect::Default || was == e) {
        o->effect = e;
        return true;
    }
    // Both orders are listed because the options may come either way round. Turning the green
    // screen off joins with nothing, not even a background.
    const bool joins = (was == Effect::Replace && e == Effect::GreenScreen) ||
                       (was == Effect::GreenScreen && e == Effect::Replace);
    if (joins) {
        // GreenScreen stands for the pair as well; the picture stays in o->background, where
        // pluginCalls looks for it.
        o->effect = Effect::GreenScreen;
        return true;
    }
    *error = std::string(effectName(was)) + " and " + effectName(e) +
             " ask for two effects, and the plugin runs one at a time; keep one of them "
             "(--background only goes with --green-screen, as the picture the green is replaced by)";
    return false;
}

// Splits at the first lower-case x: "640x360" gives 640 and 360, while "640X360" has no separator
// and "640x360x2" fails on its second half, "360x2". Neither output is written unless both halves
// are valid.
bool parseSize(const std::string& v, int* w, int* h) {
    const std::size_t x = v.find('x');
    int64_t a = 0, b = 0;
    if (x == std::string::npos || !parseWhole(v.substr(0, x), 8192, &a) || !parseWhole(v.substr(x + 1), 8192, &b))
        return false;
    *w = int(a);
    *h = int(b);
    return true;
}

// "30000/1001" gives 30000 and 1001, and "30" gives 30 and 1. "29.97" fails at the point and "30/"
// at its empty denominator. The fraction is not reduced, so "60/2" stays 60 and 2.
bool parseRate(const std::string& v, int* num, int* den) {
    const std::size_t slash = v.find('/');
    int64_t n = 0, d = 1;
    // Without a slash find returns npos, and substr(0, npos) is the whole text.
    if (!parseWhole(v.substr(0, slash), 1000000, &n)) return false;
    if (slash != std::string::npos && !parseWhole(v.substr(slash + 1), 1000000, &d)) return false;
    *num = int(n);
    *den = int(d);
    return true;
}


#ifdef _WIN32
// A macro rather than a constant, because the option table joins it to neighbouring string
// literals.
#define AVHOST_DEFAULT_PLUGIN "cv_nrv_plugin.dll beside avhost.exe"
#else
#define AVHOST_DEFAULT_PLUGIN "../lib/libcv_nrv_plugin.so beside avhost"
#endif

// Where an option stands in --help.
enum class Section { Hidden, Effect, Output, Other };

// One option of the command line: how it is written, what --help says of it
// (only in the builds that read or write what it names) and what it does.
// The parser and --help both walk kOptions, so they cannot drift apart.
struct OptionSpec {
    const char* name;   // "--blur"
    const char* alias;  // "-f", or null
    const char* value;  // what --help calls its value ("LEVEL"); null for a flag
    bool path;          // the value names a file, so it may not be empty
    // Hidden rows are parsed like the others but never listed by helpRows.
    Section section;
    // Affects the help alone: the parser accepts these options in every build.
    bool ffmpegOnly;    // shown only in a build with FFmpeg's libraries
    const char* help;   // the description; each '\n' starts a further line
    // A plain function pointer, so a lambda in the table cannot capture anything. A flag gets an
    // empty value. On false, *error must hold the message, since parseOptions returns at once
    // without adding one.
    bool (*apply)(Options* o, const std::string& value, std::string* error);
};

// Serves both --input and bare arguments, so giving one of each also counts as two inputs.
bool setInput(Options* o, const std::string& path, std::string* error) {
    if (!o->input.empty()) {
        *error = "more than one input given (" + shown(o->input) + ", " + shown(path) + "); give one";
        return false;
    }
    // An empty o->input means none was given yet, so storing an empty path would let a second
    // input through.
    if (path.empty()) {
        *error = "the input file name is empty";
        return false;
    }
    o->input = path;
    return true;
}

// Splits at the first '=', so the value may contain more of them: "a=b=c" sets a to "b=c". The key
// must not be empty, but for keys other than the three below the value may be.
bool setPluginKey(Options* o, const std::string& v, std::string* error) {
    const std::size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0) {
        *error = "--set takes KEY=VALUE, got '" + shown(v) + "'";
        return false;
    }
    const std::string key = v.substr(0, eq), val = v.substr(eq + 1);
    // The plugin's own keys mean the same as the effect options, and are
    // checked as strictly: the plugin takes some values silently without
    // applying them.
    if (key == kBlurKey) {
        if (!isBlurLevel(val)) {
            *error = blurRule("--set blur_level=" + shown(val));
            return false;
        }
        o->blurLevel = val;
        return askEffect(o, Effect::Blur, error);
    }
    if (key == kGreenScreenKey) {
        if (val != "on" && val != "off") {
            *error = "--set green_screen_mode=" + shown(val) +
                     ": the plugin takes only on or off, in lower case, and leaves the effect unchanged "
                     "for anything else; write --set green_screen_mode=on (or --green-screen)";
            return false;
        }
        // Off is an effect of its own, so giving both on and off is refused as a clash instead of
        // the last one winning.
        return askEffect(o, val == "on" ? Effect::GreenScreen : Effect::GreenOff, error);
    }
    if (key == kBackgroundKey) {
        // The table's check for empty paths sees the whole KEY=VALUE text, so an empty picture has
        // to be caught here. pluginCalls takes an empty background to mean that none was given.
        if (val.empty()) {
            *error = "--set background_picture= needs a picture path";
            return false;
        }
        o->background = val;
        return askEffect(o, Effect::Replace, error);
    }
    // Repeated keys are all kept, in the order given.
    o->extra.emplace_back(key, val);
    return true;
}

// Options whose value is a path kept as given.
template <std::string Options::*field>
bool setPath(Options* o, const std::string& v, std::string*) {
    // The member is a template argument, so each use is a separate plain function that fits
    // OptionSpec::apply, and helpRows can recognise the --out row by it. A repeated option
    // overwrites the earlier path.
    o->*field = v;
    return true;
}

// Flags can only be switched on, so repeating one changes nothing.
template <bool Options::*field>
bool setFlag(Options* o, const std::string&, std::string*) {
    o->*field = true;
    return true;
}

// Within a section, --help lists the rows in this order. Names and aliases are compared whole, so
// "--blur=4" is an unknown option, and each spelling must be unique in the table.
const OptionSpec kOptions[] = {
    {"--input", "-i", "INPUT", true, Section::Hidden, false, "", setInput},
    {"--background", nullptr, "PICTURE", true, Section::Effect, false,
     "replace the background with PICTURE (\"background_picture\")",
     [](Options* o, const std::string& v, std::string* e) {
         o->background = v;
         return askEffect(o, Effect::Replace, e);
     }},
    {"--green-screen", nullptr, nullptr, false, Section::Effect, false,
     "key out a green backdrop (\"green_screen_mode\" on); with\n"
     "--background, in either order, over that picture, else grey",
     [](Options* o, const std::string&, std::string* e) { return askEffect(o, Effect::GreenScreen, e); }},
    {"--blur", nullptr, "LEVEL", false, Section::Effect, false,
     "blur the background, LEVEL a whole number 0 to 8 (\"blur_level\")",
     [](Options* o, const std::string& v, std::string* e) {
         if (!isBlurLevel(v)) {
             *e = blurRule("--blur " + shown(v));
             return false;
         }
         o->blurLevel = v;
         return askEffect(o, Effect::Blur, e);
     }},
    {"--set", nullptr, "KEY=VALUE", false, Section::Effect, false,
     "set a plugin parameter; the three keys above are checked and\n"
     "combined like the options, other keys are sent after them",
     setPluginKey},
    // Shown as its forms (kOutForms).
    {"--out", "-o", "OUTPUT", true, Section::Output, false, "", setPath<&Options::out>},
    {"--compare", nullptr, "FILE.png", true, Section::Output, false, "the last frame's input and output side by side",
     setPath<&Options::compare>},
    {"--output-device", nullptr, "/dev/videoN", true, Section::Output, true,
     "a v4l2loopback device: video-call apps see a camera", setPath<&Options::outputDevice>},
    {"--frames", nullptr, "N", false, Section::Other, false,
     "process at most N frames (a still: make N frames; default 1)",
     [](Options* o, const std::string& v, std::string* e) {
         if (parseWhole(v, kMostFrames, &o->frames)) return true;
         *e = "--frames " + shown(v) + ": give a whole number of frames from 1 up";
         return false;
     }},
    {"--realtime", nullptr, nullptr, false, Section::Other, false,
     "pace a file at its frame rate, as a camera delivers; frames\n"
     "that fall more than two frame times behind are dropped",
     setFlag<&Options::realtime>},
    {"--format", nullptr, "y4m|raw", false, Section::Other, false, "the form of \"-\" and FIFO streams (default y4m)",
     [](Options* o, const std::string& v, std::string* e) {
         if (v != "raw" && v != "y4m") {
             *e = "--format " + shown(v) + ": streams are y4m (the default) or raw (headerless I420)";
             return false;
         }
         // Only records the choice. Options may come in any order, so whether raw input also has a
         // size is checked later, in openSource.
         o->raw.enabled = v == "raw";
         return true;
     }},
    {"--size", nullptr, "WxH", false, Section::Other, false, "raw input's frame size",
     [](Options* o, const std::string& v, std::string* e) {
         if (parseSize(v, &o->raw.width, &o->raw.height)) return true;
         *e = "--size " + shown(v) + ": give WIDTHxHEIGHT, each 1 to 8192, such as --size 640x360";
         return false;
     }},
    {"--fps", nullptr, "R", false, Section::Other, false, "raw input's frame rate (default 30)",
     [](Options* o, const std::string& v, std::string* e) {
         if (parseRate(v, &o->raw.fpsNum, &o->raw.fpsDen)) return true;
         *e = "--fps " + shown(v) + ": give frames per second as N or N/D, such as 30 or 30000/1001";
         return false;
     }},
    {"--no-audio", nullptr, nullptr, false, Section::Other, true, "leave the audio out of the output",
     setFlag<&Options::noAudio>},
    {"--fifo-wait", nullptr, "S", false, Section::Other, false,
     "how long to wait for the program at a FIFO's other end\n"
     "(default 10 s); then avhost gives up with a message",
     [](Options* o, const std::string& v, std::string* e) {
         int64_t seconds = 0;
         // The limit of 3600 also means the conversion to int below loses nothing.
         if (!parseWhole(v, 3600, &seconds)) {
             *e = "--fifo-wait " + shown(v) + ": give whole seconds from 1 to 3600";
             return false;
         }
         o->fifoWaitSeconds = int(seconds);
         return true;
     }},
    {"--plugin", nullptr, "PATH", true, Section::Other, false, "plugin library (default " AVHOST_DEFAULT_PLUGIN ")",
     setPath<&Options::plugin>},
    {"--models", nullptr, "DIR", true, Section::Other, false, "engine resource directory (default: the assets' models)",
     setPath<&Options::models>},
    {"--force", "-f", nullptr, false, Section::Other, false, "replace existing output files", setFlag<&Options::force>},
    {"--verbose", "-v", nullptr, false, Section::Other, false,
     "show the plugin calls avhost makes, the plugin's and\n"
     "FFmpeg's log lines",
     setFlag<&Options::verbose>},
    {"--make-sample", nullptr, "OUT", true, Section::Other, false, "write the built-in sample clip to OUT.y4m and stop",
     setPath<&Options::makeSample>},
    {"--from", nullptr, "PICTURE", true, Section::Other, false, "with --make-sample: the photograph to animate",
     setPath<&Options::astronaut>},
    {"--help", "-h", nullptr, false, Section::Other, false, "this text", setFlag<&Options::help>},
};

// The forms of --out's value, for --help.
struct OutForm {
    const char* form;
    bool ffmpegOnly;
    const char* help;
};
// Used for the help only; adding a form here does not make --out accept it.
const OutForm kOutForms[] = {
    {"FILE.mp4|.mkv|.webm|.mov", true, "video through FFmpeg, audio streams copied (no other\ncontainer is written)"},
    {"FILE.y4m", false, "Y4M (per-frame parameters kept)"},
    {"FILE.yuv", false, "raw I420"},
    {"DIR/", false, "one PNG per frame, DIR/frame_000001.png ..."},
    {"FILE.png", false, "the last frame as PNG"},
    {"-", false, "standard output: Y4M, or raw I420 with --format raw"},
    {"FIFO", false, "a named pipe, written like standard output"},
};

// "  LEFT  description", the description at column 24 and its further
// lines under it.
std::string helpRow(const std::string& left, const char* help) {
    constexpr std::size_t kColumn = 24;
    std::string row = "  " + left;
    // "--blur LEVEL" with its indent is 14 characters, so 10 spaces bring it to column 24. A left
    // part of more than 20 characters leaves no room for two spaces of padding; it gets exactly
    // two, and its description starts further right while continuation lines still start at 24.
    row += row.size() + 2 <= kColumn ? std::string(kColumn - row.size(), ' ') : std::string(2, ' ');
    for (const char* c = help; *c; ++c) row += *c == '\n' ? "\n" + std::string(kColumn, ' ') : std::string(1, *c);
    return row + "\n";
}

std::string helpRows(Section section, bool ffmpeg) {
    std::string s;
    for (const OptionSpec& spec : kOptions) {
        if (spec.section != section || (spec.ffmpegOnly && !ffmpeg)) continue;
        // The --out row is replaced by one row per form, so its own empty help and its alias are
        // not printed.
        if (spec.apply == setPath<&Options::out>) {
            for (const OutForm& form : kOutForms)
                if (!form.ffmpegOnly || ffmpeg) s += helpRow(std::string(spec.name) + " " + form.form, form.help);
            continue;
        }
        std::string left = spec.name;
        if (spec.alias) left += std::string(", ") + spec.alias;
        if (spec.value) left += std::string(" ") + spec.value;
        s += helpRow(left, spec.help);
    }
    return s;
}

} // namespace

// Fills a local Options and copies it out only at the end, so *options is untouched when an
// argument is refused. argv[0], the program's name, is skipped.
bool parseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
    Options o;
    bool onlyInputs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is an input (standard input), not an option. An empty argument also goes to
        // setInput, which refuses it with a message; testing for it first keeps arg[0] meaningful.
        if (onlyInputs || arg.empty() || arg[0] != '-' || arg == "-") {
            if (!setInput(&o, arg, error)) return false;
            continue;
        }
        if (arg == "--") {
            // After "--" an input whose name begins with a dash can be given.
            onlyInputs = true;
            continue;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : kOptions)
            if (arg == s.name || (s.alias && arg == s.alias)) spec = &s;
        if (!spec) {
            *error = "unknown option " + shown(arg) + " (see --help)";
            return false;
        }
        std::string value;
        if (spec->value) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like: "--out -" works, and in "--out
            // --force" the path is "--force". Advancing i keeps the value from being parsed again
            // as an argument.
            value = argv[++i];
            // An empty path would silently mean "the default".
            if (spec->path && value.empty()) {
                *error = arg + " needs a non-empty value";
                return false;
            }
        }
        if (!spec->apply(&o, value, error)) return false;
    }
    *options = o;
    return true;
}

// Lists the effect's own parameters first, then the --set extras. With --green-screen --background
// a.png --set k=v the result is background_picture=a.png, green_screen_mode=on, k=v, whatever the
// order on the command line.
std::vector<Param> pluginCalls(const Options& o, const std::string& defaultBackground) {
    std::vector<Param> calls;
    switch (o.effect) {
    case Effect::Default: calls.emplace_back(kBackgroundKey, defaultBackground); break;
    case Effect::Replace: calls.emplace_back(kBackgroundKey, o.background); break;
    case Effect::GreenScreen:
        // Without a picture only the mode is sent; the default background is used only when no
        // effect was asked for.
        if (!o.background.empty()) calls.emplace_back(kBackgroundKey, o.background);
        calls.emplace_back(kGreenScreenKey, "on");
        break;
    case Effect::GreenOff: calls.emplace_back(kGreenScreenKey, "off"); break;
    case Effect::Blur: calls.emplace_back(kBlurKey, o.blurLevel); break;
    }
    calls.insert(calls.end(), o.extra.begin(), o.extra.end());
    return calls;
}

// Also true for --set blur_level=N, which ends in the same effect, and for level 0.
bool usesBlurObserver(const Options& o) { return o.effect == Effect::Blur; }

// The ffmpeg argument selects the wording and rows, so the text matches what the build can read
// and write; backends is inserted as it comes.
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
    s += ffmpeg ? helpRow("FILE", "a clip: Y4M, or any video FFmpeg reads (MP4, MKV, WebM, MOV)")
                : helpRow("FILE.y4m", "a Y4M clip (8-bit 4:2:0)");
    s += helpRow("FILE.png, FILE.jpg", "a still picture, repeated for --frames N");
    s += ffmpeg ? helpRow("-", "standard input: Y4M, raw I420 with --format raw --size WxH,\n"
                               "or a streamable container (MKV, MPEG-TS, NUT)")
                : helpRow("-", "standard input: Y4M, or raw I420 with --format raw --size WxH");
    s += helpRow("FIFO", "a named pipe, read like standard input");
    if (ffmpeg) s += helpRow("/dev/videoN", "a V4L2 camera (frames are taken as they come)");
    s += helpRow("(none)", "the built-in sample clip (made by scripts/run-sample.sh)");
    s += "\nformats of this build\n" + backends;
    s += "\n\neffect (default: --background with the sample background picture)\n" + helpRows(Section::Effect, ffmpeg);
    s += "\noutput (an existing file is replaced only with --force, and only once the run\n"
         "succeeded: everything is written to a temporary file beside it first)\n" +
         helpRows(Section::Output, ffmpeg);
    s += "\noptions\n" + helpRows(Section::Other, ffmpeg);
    // Fixed text: a change to the exit statuses or the summary must be repeated here by hand.
    s += R"(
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
