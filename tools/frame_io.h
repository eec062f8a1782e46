// Where avhost's frames come from and where they go. Every frame is packed
// I420 at the source's size, the layout the plugin's observers take, with
// its timestamp. Two backends sit behind these interfaces: avhost's own
// (Y4M and raw I420 files and streams, PNG/JPEG stills, PNG frames), built
// everywhere, and FFmpeg's libraries (any container and codec they read,
// MP4/MKV/WebM written, V4L2 devices), where the build has them.
#ifndef AVHOST_FRAME_IO_H
#define AVHOST_FRAME_IO_H

#include "failure.h"
#include "options.h"
#include "y4m.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace avhost {

// What a source delivers: size and rate in the Y4M terms, plus the time
// base its timestamps count in.
struct VideoInfo : y4m::StreamInfo {
    int timeBaseNum = 1; // a timestamp t is t * num / den seconds
    int timeBaseDen = 30;
    bool live = false;   // a camera: frames come at their own pace
    bool vfr = false;    // frame durations vary; the rate is only an average
    // A pipe, FIFO or camera: a stop request ends the input, and what came
    // before it is the run's result.
    bool fromStream = false;
};

struct FrameMeta {
    int64_t pts = 0;          // in the source's time base
    std::string y4mParams;    // a Y4M frame header's parameters ("Ib"), else empty
};

class FrameSource {
public:
    virtual ~FrameSource() {}
    int width() const { return m_Info.width; }
    int height() const { return m_Info.height; }
    const VideoInfo& info() const { return m_Info; }
    // Frames this source will give, or -1 when it cannot tell in advance.
    virtual int64_t expectedFrames() const = 0;
    // The next frame into *frame. False at the end; then *failure is set when
    // the input was bad (a truncated clip), and left empty for a clean end.
    virtual bool next(std::vector<uint8_t>* frame, FrameMeta* meta, Failure* failure) = 0;
    // One line on what is read ("h264 640x360 in mp4, audio aac copied").
    virtual std::string description() const { return std::string(); }

protected:
    VideoInfo m_Info;
};

// The request for an input: a path, "-" for standard input, or a V4L2
// device such as /dev/video0.
struct SourceRequest {
    std::string path;
    int64_t maxFrames = 0;  // 0: all of a clip, kDefaultStillFrames of a still
    RawStream raw;
    bool keepAudio = true;  // copy the audio streams to outputs that take them
};
std::unique_ptr<FrameSource> openSource(const SourceRequest& request, Failure* failure);

// Where an output goes, and in which form.
enum class OutKind {
    Y4m,      // FILE.y4m, or "-" (standard output), or a FIFO
    Raw,      // --format raw: headerless I420 frames
    PngDir,   // DIR/frame_000001.png ...
    PngLast,  // FILE.png: the last frame
    Compare,  // --compare FILE.png: last input and output side by side
    Media,    // FILE.mp4 / .mkv / .webm / .mov ... through FFmpeg
    Device,   // --output-device /dev/videoN (v4l2loopback) through FFmpeg
};

struct OutputTarget {
    std::string option; // the option that named it, for messages
    std::string path;   // as given, for messages
    OutKind kind = OutKind::Y4m;
    std::string place;  // where it is written (resolveOutputPath); empty: path
    bool stream() const { return path == "-"; }
    const std::string& file() const { return place.empty() ? path : place; }
};

// What --out PATH names, from its form and extension; false with *failure
// when it names nothing avhost writes.
bool classifyOut(const std::string& path, bool raw, OutKind* kind, Failure* failure);

// Every check that needs no writing: the kind fits the source, the target
// may be replaced (--force), the encoder exists for the size. Run before the
// plugin sees anything.
Failure checkOutput(const OutputTarget& target, const FrameSource& source, bool force);

// Takes the processed frames. Nothing is visible at the target before
// commit(): a sink destroyed uncommitted leaves the target as it was. A run
// finishes every sink first and commits them only when all finished.
class FrameSink {
public:
    virtual ~FrameSink() {}
    // before: the frame as it came in (only sinks that ask get it).
    virtual Failure write(const uint8_t* before, const uint8_t* after, const FrameMeta& meta) = 0;
    // Completes the output where it is staged (a stream: flushes it).
    virtual Failure finish() = 0;
    // Puts the finished output in place.
    virtual Failure commit() { return {}; }
    // True when write needs the input frame as well.
    virtual bool wantsBefore() const { return false; }
};
// Opens the sink (folders, temporary file, encoder). Run once the plugin has
// accepted everything and processed the first frame.
std::unique_ptr<FrameSink> openSink(const OutputTarget& target, FrameSource& source, bool force, Failure* failure);

// A Y4M (or raw, by target.kind) sink for frames of info, open.
std::unique_ptr<FrameSink> openY4mSink(const OutputTarget& target, const VideoInfo& info, Failure* failure);

// I420 frame as PNG, written in place (the caller stages it).
Failure writeFramePng(const std::string& path, const uint8_t* frame, int width, int height);

// The built-in sample: a slow pan and zoom over a 16:9 crop of a portrait
// photograph, 640 x 360, kSampleFrames frames at 30 fps.
constexpr int kSampleWidth = 640;
constexpr int kSampleHeight = 360;
constexpr int kSampleFrames = 60;
Failure makeSample(const std::string& photograph, const std::string& out, bool force);

// Descriptions for --help: what this build reads and writes.
std::string backendSummary();

} // namespace avhost

#endif // AVHOST_FRAME_IO_H
