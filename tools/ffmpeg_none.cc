// The build without FFmpeg (not found, switched off, or Windows, where Debian
// has no FFmpeg libraries to link): avhost's own Y4M, raw and PNG paths are
// all there is, and asking for more says so.
#include "ffmpeg_io.h"

#include "text.h"

namespace avhost {
namespace {

Failure notBuilt(const std::string& what) {
    return badInput(what + " needs FFmpeg, and this avhost is built without it; convert with "
                           "ffmpeg -i IN -pix_fmt yuv420p OUT.y4m, or build avhost where FFmpeg's libraries are");
}

} // namespace

bool ffmpegBuilt() { return false; }
void setFfmpegVerbose(bool) {}

std::unique_ptr<FrameSource> openFfmpegSource(const SourceRequest& r, FfmpegPipe*, Failure* failure) {
    *failure = notBuilt("reading " + shown(r.path));
    return nullptr;
}

bool ffmpegWrites(const std::string&) { return false; }

Failure checkFfmpegOutput(const OutputTarget& t, const FrameSource&) { return notBuilt(t.option + " " + shown(t.path)); }

std::unique_ptr<FrameSink> openFfmpegSink(const OutputTarget& t, FrameSource&, Failure* failure) {
    *failure = notBuilt(t.option + " " + shown(t.path));
    return nullptr;
}

std::string ffmpegSummary() { return std::string(); }

} // namespace avhost
