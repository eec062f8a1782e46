// The frame sources of avhost's own backend (Y4M, raw I420, PNG/JPEG
// stills) and the choice of backend for an input (openSource).
#include "frame_io.h"

#include "ffmpeg_io.h"
#include "frame_names.h"
#include "image_io.h"
#include "orientation.h"
#include "platform.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace avhost {
namespace {

constexpr std::size_t kMagicBytes = 9; // "YUV4MPEG2"
constexpr std::size_t kExifBytes = 1 << 17;

bool isPicture(const uint8_t* magic, std::size_t n) {
    static const uint8_t kPng[4] = {0x89, 'P', 'N', 'G'};
    return (n >= 4 && std::memcmp(magic, kPng, 4) == 0) || (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF);
}

// An open file or pipe with the first bytes already read.
struct OpenedInput {
    std::FILE* file = nullptr;
    bool owned = true;  // false for standard input
    bool regular = false;
    bool failed = false; // a read of the pipe failed (errno kept in readErrno)
    int readErrno = 0;
    std::string label;  // the path as shown in messages
    std::string prefix;
    OpenedInput() = default;
    OpenedInput(OpenedInput&& o) noexcept
        : file(o.file), owned(o.owned), regular(o.regular), label(std::move(o.label)), prefix(std::move(o.prefix)) {
        o.file = nullptr;
    }
    OpenedInput& operator=(OpenedInput&&) = delete;
    ~OpenedInput() {
        if (file && owned) std::fclose(file);
    }
    // What is there of a pipe, FIFO or device: 0 at its end, on a failure
    // (kept) and on a stop request.
    std::size_t readSome(uint8_t* out, std::size_t size) {
        const long n = readWhenReady(fileno(file), out, size);
        if (n < 0 && errno != EINTR) {
            failed = true;
            readErrno = errno;
        }
        return n > 0 ? std::size_t(n) : 0;
    }
};

// The bytes read to tell the format, then the rest of the file or pipe. A
// pipe is read in blocks of what is there, so a stop request is seen while
// its writer sends nothing.
class PrefixedSource : public y4m::ByteSource {
public:
    explicit PrefixedSource(OpenedInput& in) : m_In(in) {}
    std::size_t read(uint8_t* out, std::size_t size) override {
        std::size_t n = std::min(size, m_In.prefix.size() - m_Pos);
        std::memcpy(out, m_In.prefix.data() + m_Pos, n);
        m_Pos += n;
        if (n < size) n += m_In.regular ? std::fread(out + n, 1, size - n, m_In.file) : buffered(out + n, size - n);
        return n;
    }

private:
    std::size_t buffered(uint8_t* out, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            if (m_Next == m_Block.size()) {
                m_Block.resize(kBlock);
                m_Block.resize(m_In.readSome(m_Block.data(), kBlock));
                m_Next = 0;
                if (m_Block.empty()) break;
            }
            const std::size_t take = std::min(size - got, m_Block.size() - m_Next);
            std::memcpy(out + got, m_Block.data() + m_Next, take);
            m_Next += take;
            got += take;
        }
        return got;
    }

    static constexpr std::size_t kBlock = 1 << 16;
    OpenedInput& m_In;
    std::size_t m_Pos = 0;
    std::vector<uint8_t> m_Block;
    std::size_t m_Next = 0;
};

Failure readFailure(const OpenedInput& in, const std::string& error) {
    if (in.failed) errno = in.readErrno;
    return in.failed || std::ferror(in.file) ? badInput(systemFailure(in.label).message) : badInput(in.label + ": " + error);
}

class Y4mSource : public FrameSource {
public:
    Y4mSource(OpenedInput* in, int64_t maxFrames)
        : m_In(std::move(*in)), m_Bytes(m_In), m_Reader(m_Bytes), m_MaxFrames(maxFrames) {}

    Failure open() {
        std::string error;
        if (!m_Reader.readHeader(&m_Info, &error)) return readFailure(m_In, error);
        m_Info.timeBaseNum = m_Info.fpsDen;
        m_Info.timeBaseDen = m_Info.fpsNum;
        m_Info.fromStream = !m_In.regular;
        // A clip without frame tags has a known frame count; tags only make it smaller.
        const int64_t left = m_In.regular ? bytesLeft(m_In.file) : -1;
        if (left >= 0) {
            const int64_t perFrame = int64_t(y4m::frameSize(m_Info.width, m_Info.height)) + 6;
            m_Expected = left / perFrame;
            if (m_MaxFrames > 0) m_Expected = std::min(m_Expected, m_MaxFrames);
        }
        return {};
    }

    int64_t expectedFrames() const override { return m_Expected; }

    bool next(std::vector<uint8_t>* frame, FrameMeta* meta, Failure* failure) override {
        if (m_MaxFrames > 0 && m_Reader.framesRead() >= m_MaxFrames) return false;
        std::string error;
        meta->pts = m_Reader.framesRead();
        switch (m_Reader.readFrame(frame, &error, &meta->y4mParams)) {
        case y4m::ReadStatus::Frame: return true;
        case y4m::ReadStatus::End: return false;
        case y4m::ReadStatus::Error: break;
        }
        *failure = readFailure(m_In, error);
        return false;
    }

    std::string description() const override { return "Y4M"; }
    // True when open refused the header for its colour space alone.
    bool otherColourSpace() const { return m_Reader.headerRefusal() == y4m::HeaderRefusal::ColourSpace; }

private:
    OpenedInput m_In;
    PrefixedSource m_Bytes;
    y4m::Reader m_Reader;
    int64_t m_MaxFrames;
    int64_t m_Expected = -1;
};

// Headerless I420 frames of a size the user gave.
class RawSource : public FrameSource {
public:
    RawSource(OpenedInput* in, const SourceRequest& r)
        : m_In(std::move(*in)), m_Bytes(m_In), m_MaxFrames(r.maxFrames) {
        m_Info.width = r.raw.width;
        m_Info.height = r.raw.height;
        m_Info.fpsNum = m_Info.timeBaseDen = r.raw.fpsNum;
        m_Info.fpsDen = m_Info.timeBaseNum = r.raw.fpsDen;
        m_Info.colourSpace = "420jpeg";
        m_Info.fromStream = !m_In.regular;
    }
    int64_t expectedFrames() const override { return -1; }
    bool next(std::vector<uint8_t>* frame, FrameMeta* meta, Failure* failure) override {
        if (m_MaxFrames > 0 && m_Read >= m_MaxFrames) return false;
        const std::size_t size = y4m::frameSize(width(), height());
        frame->resize(size);
        const std::size_t got = m_Bytes.read(frame->data(), size);
        if (got == 0 && !std::ferror(m_In.file) && !m_In.failed) return false;
        if (got != size) {
            *failure = readFailure(m_In, "raw I420 is cut off in frame " + std::to_string(m_Read + 1) + ": " +
                                             std::to_string(got) + " of " + std::to_string(size) + " bytes (is --size right?)");
            return false;
        }
        meta->pts = m_Read++;
        return true;
    }
    std::string description() const override { return "raw I420"; }

private:
    OpenedInput m_In;
    PrefixedSource m_Bytes;
    int64_t m_MaxFrames;
    int64_t m_Read = 0;
};

class StillSource : public FrameSource {
public:
    StillSource(std::vector<uint8_t> frame, int width, int height, int64_t count)
        : m_Frame(std::move(frame)), m_Count(count) {
        m_Info.width = width;
        m_Info.height = height;
        m_Info.aspectNum = m_Info.aspectDen = 1;
    }
    int64_t expectedFrames() const override { return m_Count; }
    bool next(std::vector<uint8_t>* frame, FrameMeta* meta, Failure*) override {
        if (m_Given >= m_Count) return false;
        meta->pts = m_Given++;
        *frame = m_Frame;
        return true;
    }
    std::string description() const override { return "still picture"; }

private:
    std::vector<uint8_t> m_Frame;
    int64_t m_Count;
    int64_t m_Given = 0;
};

Failure openInput(const std::string& path, OpenedInput* in) {
    in->label = path == "-" ? "standard input" : shown(path);
    if (path == "-") {
        if (isTerminal(fileno(stdin)))
            return badInput("input - reads standard input, which is a terminal; pipe a clip in (ffmpeg ... -f yuv4mpegpipe - | avhost - ...)");
        in->file = stdin;
        in->owned = false;
    } else {
        const PathKind kind = pathKind(path);
        if (kind == PathKind::Folder) return badInput(in->label + " is a folder, not a clip or picture");
        if (kind == PathKind::Device)
            return badInput(in->label + " is a device but not a camera (V4L2); name a /dev/videoN camera, a clip or a picture");
        if (kind == PathKind::Fifo) {
            Failure failure;
            const int fd = openFifoForReading(path, &failure);
            if (fd < 0) return failure;
            in->file = ::fdopen(fd, "rb");
        } else {
            in->file = openFile(path, "rb");
            in->regular = kind == PathKind::File;
        }
        if (!in->file) return badInput(systemFailure(path).message);
    }
    in->prefix.resize(kMagicBytes);
    if (in->regular) {
        in->prefix.resize(std::fread(&in->prefix[0], 1, kMagicBytes, in->file));
        return {};
    }
    // Nothing of a pipe may sit in the C library's buffer, where a wait for
    // the descriptor's next bytes would not see it.
    std::setvbuf(in->file, nullptr, _IONBF, 0);
    std::size_t got = 0;
    while (got < kMagicBytes) {
        const std::size_t n = in->readSome(reinterpret_cast<uint8_t*>(&in->prefix[got]), kMagicBytes - got);
        if (n == 0) break;
        got += n;
    }
    in->prefix.resize(got);
    if (interruptRequested()) return stoppedFailure("while waiting for the first bytes of " + in->label);
    return {};
}

// head: the file's first bytes, where a JPEG keeps its EXIF orientation.
std::unique_ptr<FrameSource> openStill(const SourceRequest& r, const std::string& head, Failure* failure) {
    awimg::Image image;
    std::string error;
    if (!awimg::decodeFile(r.path, &image, &error, 4, y4m::kMaxSide)) {
        *failure = badInput(escaped(error)); // a sentence: escaped, never cut
        return nullptr;
    }
    applyOrientation(&image, exifOrientation(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    std::vector<uint8_t> frame;
    if (!awimg::imageToI420(image, &frame)) {
        *failure = otherFailure(shown(r.path) + ": could not convert the picture to I420");
        return nullptr;
    }
    return std::make_unique<StillSource>(std::move(frame), image.width, image.height,
                                         r.maxFrames > 0 ? r.maxFrames : kDefaultStillFrames);
}

bool isVideoDevice(const std::string& path) {
    return path.rfind("/dev/video", 0) == 0 || (pathKind(path) == PathKind::Device && isCameraDevice(path));
}

// What the first bytes of a stream say it is, for a refusal of --format raw;
// null when they name no format avhost knows (raw I420 has no signature).
const char* knownFormat(const std::string& prefix) {
    const auto* b = reinterpret_cast<const uint8_t*>(prefix.data());
    const std::size_t n = prefix.size();
    if (n >= 9 && std::memcmp(b, "YUV4MPEG2", 9) == 0) return "a Y4M clip";
    if (isPicture(b, n)) return "a PNG or JPEG picture";
    if (n >= 8 && std::memcmp(b + 4, "ftyp", 4) == 0) return "an MP4 or MOV file";
    if (n >= 4 && b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3) return "a Matroska or WebM file";
    if (n >= 4 && (std::memcmp(b, "RIFF", 4) == 0 || std::memcmp(b, "OggS", 4) == 0)) return "a RIFF or Ogg file";
    return nullptr;
}

bool namedLikePicture(const std::string& path) {
    return endsWithNoCase(path, ".png") || endsWithNoCase(path, ".jpg") || endsWithNoCase(path, ".jpeg");
}

} // namespace

std::unique_ptr<FrameSource> openSource(const SourceRequest& r, Failure* failure) {
    if (r.path != "-" && isVideoDevice(r.path)) return openFfmpegSource(r, nullptr, failure);
    if (r.path != "-" && r.path.find('%') != std::string::npos && pathKind(r.path) == PathKind::Missing)
        return openFfmpegSource(r, nullptr, failure); // an image sequence such as frames/%06d.png
    OpenedInput in;
    if ((*failure = openInput(r.path, &in))) return nullptr;
    if (r.raw.enabled) {
        if (r.raw.width < 1 || r.raw.height < 1) {
            *failure = badInput("--format raw needs the frame size: add --size WIDTHxHEIGHT (and --fps RATE)");
            return nullptr;
        }
        // Its bytes would be taken for frames.
        if (const char* format = knownFormat(in.prefix)) {
            *failure = badInput(in.label + " is " + format + ", not headerless I420; leave out --format raw");
            return nullptr;
        }
        return std::make_unique<RawSource>(&in, r);
    }
    const auto* magic = reinterpret_cast<const uint8_t*>(in.prefix.data());
    if (in.prefix.empty()) {
        *failure = badInput(in.label + " is empty: no frames to process");
        return nullptr;
    }
    if (in.prefix.size() == kMagicBytes && std::memcmp(magic, "YUV4MPEG2", kMagicBytes) == 0) {
        auto source = std::make_unique<Y4mSource>(&in, r.maxFrames);
        Failure f = source->open();
        if (!f) return source;
        // Y4M that is not 8-bit 4:2:0 (C444, C420p10): FFmpeg converts it.
        const bool otherColourSpace = source->otherColourSpace();
        if (otherColourSpace && ffmpegBuilt() && in.regular) return openFfmpegSource(r, nullptr, failure);
        if (otherColourSpace) f.message += "; convert it to 4:2:0 (ffmpeg ... -pix_fmt yuv420p)";
        *failure = f;
        return nullptr;
    }
    if (isPicture(magic, in.prefix.size()) && in.regular) {
        // EXIF sits in the first segments; 64 KiB is the most one holds.
        std::string head = in.prefix;
        head.resize(kExifBytes);
        head.resize(in.prefix.size() + std::fread(&head[in.prefix.size()], 1, kExifBytes - in.prefix.size(), in.file));
        return openStill(r, head, failure);
    }
    if (in.regular && namedLikePicture(r.path)) {
        *failure = badInput(in.label + " is named as a picture, but is not a PNG or JPEG one (its first bytes are "
                                       "not a picture's); name the picture's own file");
        return nullptr;
    }
    if (!ffmpegBuilt()) {
        *failure = badInput(in.label + " is not a Y4M clip or a PNG/JPEG picture (this avhost is built without "
                                       "FFmpeg, so those are all it reads; convert with ffmpeg -i IN -pix_fmt yuv420p OUT.y4m)");
        return nullptr;
    }
    if (in.regular) return openFfmpegSource(r, nullptr, failure);
    // A pipe: FFmpeg continues after the bytes already read, and owns the
    // stream from here on, whatever comes of it.
    FfmpegPipe pipe{in.file, in.prefix, in.label};
    in.file = nullptr;
    return openFfmpegSource(r, &pipe, failure);
}

} // namespace avhost
