// The FFmpeg backend behind frame_io.h: reads whatever libavformat and
// libavcodec read (files, pipes, image sequences, V4L2 cameras), writes
// MP4/MKV/WebM and other containers by the output's extension with the audio
// streams copied unchanged, and feeds a v4l2loopback device. In a build
// without FFmpeg (ffmpeg_none.cc) every entry refuses with a message.
#ifndef AVHOST_FFMPEG_IO_H
#define AVHOST_FFMPEG_IO_H

#include "frame_io.h"

#include <cstdio>
#include <memory>
#include <string>

namespace avhost {

bool ffmpegBuilt();
// FFmpeg's log lines on stderr: errors only, or everything with verbose.
void setFfmpegVerbose(bool verbose);

// A stream avhost already opened and read the first bytes of.
struct FfmpegPipe {
    std::FILE* file;    // taken over by the source, also when opening fails
    std::string prefix; // bytes read from it so far
    std::string label;  // its name in messages
};
// Opens request.path (a file, an image sequence pattern or a V4L2 device),
// or the pipe when given.
std::unique_ptr<FrameSource> openFfmpegSource(const SourceRequest& request, FfmpegPipe* pipe, Failure* failure);

// True when path's extension names a container FFmpeg writes video into.
bool ffmpegWrites(const std::string& path);
// The checks of checkOutput for Media and Device targets: an encoder for the
// size, room in the container for the copied audio, a device that is one.
Failure checkFfmpegOutput(const OutputTarget& target, const FrameSource& source);
std::unique_ptr<FrameSink> openFfmpegSink(const OutputTarget& target, FrameSource& source, Failure* failure);

// What this build reads and writes through FFmpeg, for --help.
std::string ffmpegSummary();

} // namespace avhost

#endif // AVHOST_FFMPEG_IO_H
