// Where avhost's frames come from and where they go: Y4M clips, still
// pictures, PNG frames and the side-by-side before/after picture. All frames
// are packed I420, the layout the plugin's observers take.
#ifndef AVHOST_FRAME_IO_H
#define AVHOST_FRAME_IO_H

#include "y4m.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace avhost {

// A failure with the exit status it earns: 2 for bad input from the user,
// 1 for anything else.
struct Failure {
    int status = 0;
    std::string message;
    explicit operator bool() const { return status != 0; }
};
inline Failure badInput(std::string message) { return Failure{2, std::move(message)}; }
inline Failure otherFailure(std::string message) { return Failure{1, std::move(message)}; }

class FrameSource {
public:
    virtual ~FrameSource() {}
    int width() const { return m_Info.width; }
    int height() const { return m_Info.height; }
    const y4m::StreamInfo& info() const { return m_Info; }
    // Frames this source will give, or -1 when it cannot tell in advance.
    virtual int expectedFrames() const = 0;
    // The next frame into *frame. False at the end; then *failure is set when
    // the input was bad (a truncated clip), and left empty for a clean end.
    virtual bool next(std::vector<uint8_t>* frame, Failure* failure) = 0;

protected:
    y4m::StreamInfo m_Info;
};

// Opens path as a Y4M clip or a PNG/JPEG still (told apart by the file's
// first bytes). maxFrames 0 means all of a clip and kDefaultStillFrames of a
// still.
std::unique_ptr<FrameSource> openSource(const std::string& path, int maxFrames, Failure* failure);

// What --out names.
enum class OutKind { None, Y4m, PngDir, PngFile, Unknown };
OutKind outKind(const std::string& out);

// Refuses an output that exists (unless force) or that is the input itself.
Failure checkOutputPath(const std::string& path, const std::string& input, bool force);

// Writes the processed frames to --out as they come.
class FrameSink {
public:
    virtual ~FrameSink() {}
    virtual Failure write(const uint8_t* frame, int index) = 0;
    virtual Failure finish() { return {}; }
};
// Null for OutKind::None and OutKind::PngFile (a single PNG is written at the end).
std::unique_ptr<FrameSink> openSink(const std::string& out, const std::string& input,
                                    const y4m::StreamInfo& info, bool force, Failure* failure);

// I420 frame as PNG.
Failure writeFramePng(const std::string& path, const uint8_t* frame, int width, int height);
// Input and output I420 frames side by side (input left) as one PNG.
Failure writeComparePng(const std::string& path, const uint8_t* before, const uint8_t* after,
                        int width, int height);

// The built-in sample: a slow pan and zoom over a 16:9 crop of a portrait
// photograph, 640 x 360, kSampleFrames frames at 30 fps.
constexpr int kSampleWidth = 640;
constexpr int kSampleHeight = 360;
constexpr int kSampleFrames = 60;
Failure makeSample(const std::string& photograph, const std::string& out, bool force);

} // namespace avhost

#endif // AVHOST_FRAME_IO_H
