// What an output names (classifyOut), whether it may be written
// (checkOutput), the names of frames, and what this build reads and writes.
#include "frame_io.h"

#include "ffmpeg_io.h"
#include "frame_names.h"
#include "platform.h"
#include "text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace avhost {

bool endsWithNoCase(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

std::string pngFramePath(const std::string& dir, int64_t index) {
    char name[40];
    std::snprintf(name, sizeof(name), "frame_%06lld.png", static_cast<long long>(index));
    return (dir.empty() || isPathSeparator(dir.back())) ? dir + name : dir + "/" + name;
}

// True for the names avhost gives PNG frames: frame_ and six or more digits.
bool isFrameName(const std::string& name) {
    const std::size_t digits = name.size() >= 16 ? name.size() - 10 : 0;
    if (digits < 6 || name.compare(0, 6, "frame_") != 0 || name.compare(name.size() - 4, 4, ".png") != 0) return false;
    for (std::size_t i = 6; i < 6 + digits; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

bool classifyOut(const std::string& path, bool raw, OutKind* kind, Failure* failure) {
    if (path == "-" || pathKind(path) == PathKind::Fifo) {
        *kind = raw ? OutKind::Raw : OutKind::Y4m;
        return true;
    }
    if (endsWithNoCase(path, ".y4m")) *kind = OutKind::Y4m;
    else if (endsWithNoCase(path, ".yuv")) *kind = OutKind::Raw;
    else if (endsWithNoCase(path, ".png")) *kind = OutKind::PngLast;
    else if (isPathSeparator(path.back()) || pathKind(path) == PathKind::Folder) *kind = OutKind::PngDir;
    else if (ffmpegWrites(path)) *kind = OutKind::Media;
    else {
        *failure = badInput("--out " + shown(path) + ": avhost writes " + std::string(ffmpegBuilt() ? "FILE.mp4, FILE.mkv, FILE.webm, FILE.mov, " : "") +
                            "FILE.y4m, FILE.yuv (raw), FILE.png (the last frame), DIR/ (PNG frames) or - (standard output); name one of those");
        return false;
    }
    return true;
}

Failure checkOutput(const OutputTarget& t, const FrameSource& source, bool force) {
    const std::string name = t.option + " " + shown(t.path);
    if (t.kind == OutKind::Device) return checkFfmpegOutput(t, source);
    if (t.stream()) {
        if (t.kind != OutKind::Y4m && t.kind != OutKind::Raw) return badInput(name + ": standard output takes Y4M or --format raw");
        return {};
    }
    const PathKind kind = pathKind(t.file());
    if (kind == PathKind::Fifo) return {};
    if (t.kind == OutKind::PngDir) {
        if (kind != PathKind::Missing && kind != PathKind::Folder) return badInput(name + " exists and is not a folder; name another");
        if (kind == PathKind::Missing) return {};
        // The folder is replaced as a whole: only one of frames is.
        std::vector<std::string> names;
        if (!folderEntries(t.file(), &names)) return badInput(systemFailure(t.path).message);
        for (const std::string& entry : names)
            if (!isFrameName(entry))
                return badInput(name + " holds " + shown(entry) + ", which avhost did not write; PNG frames replace "
                                       "the folder as a whole, so name a new or empty folder");
        if (!force && !names.empty())
            return badInput(name + " holds PNG frames already; add --force to replace them, or name an empty folder");
        return {};
    }
    if (kind == PathKind::Folder) return badInput(name + " is a folder; name a file, or end the name with / for PNG frames");
    if (kind != PathKind::Missing && kind != PathKind::File)
        return badInput(name + " is not a regular file; name a file to write");
    if (kind == PathKind::File && !force) return badInput(name + " exists; add --force to replace it (it is replaced only when the run succeeds)");
    if (t.kind == OutKind::Media) return checkFfmpegOutput(t, source);
    return {};
}

std::string backendSummary() {
    std::string s = "  avhost's own:   Y4M (8-bit 4:2:0, frame parameters kept), raw I420, PNG/JPEG\n"
                    "                  stills in; Y4M, raw I420, PNG frames out\n";
    s += ffmpegBuilt() ? ffmpegSummary() : "  (built without FFmpeg: no MP4, MKV, WebM or cameras)";
    return s;
}

} // namespace avhost
