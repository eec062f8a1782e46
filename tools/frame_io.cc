/*
 * Opens a clip, picture, pipe or camera as a stream of I420 frames, and writes such frames to
 * video files, pipes or PNG pictures. openSource reads at most nine leading bytes, chooses a
 * reader by them and passes those bytes on with the open stream, because a pipe cannot be rewound;
 * inputs with no reader here go to FFmpeg. For output, classifyOut derives the kind from the path,
 * checkOutput refuses unsuitable targets and openSink builds the writer. A sink is used in the
 * order write, finish, commit, and file or folder targets get their final name only in commit. A
 * Failure tests true when it holds an error.
 */
#include "frame_io.h"

#include "ffmpeg_io.h"
#include "image_io.h"
#include "options.h"
#include "orientation.h"
#include "output_file.h"
#include "platform.h"
#include "text.h"

#ifdef _WIN32
#include "scale.h" // the engine's own kernels: Windows has no libyuv
#else
#include <libyuv/scale_argb.h>
#endif


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace avhost {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Also the most that is read ahead of any input before its format is chosen, so every signature
// tested on the prefix must fit in nine bytes.
constexpr std::size_t kMagicBytes = 9; // "YUV4MPEG2"
// 128 KiB counted from the start of the file, including the bytes already held in the prefix.
constexpr std::size_t kExifBytes = 1 << 17;

// Only s is lowered, so suffix must be given in lower case: "CLIP.PNG" matches ".png", but nothing
// would ever match ".PNG".
bool endsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

// The length is tested before each comparison, so a prefix of fewer than three bytes is simply no
// picture.
bool isPicture(const uint8_t* magic, std::size_t n) {
    static const uint8_t kPng[4] = {0x89, 'P', 'N', 'G'};
    return (n >= 4 && std::memcmp(magic, kPng, 4) == 0) || (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF);
}

// An open file or pipe with the first bytes already read.
struct OpenedInput {
    // Null once the stream has been handed to another owner, which is what keeps the destructor
    // from closing it.
    std::FILE* file = nullptr;
    bool owned = true;  // false for standard input
    // Set for ordinary files opened by name, and so false for standard input even when it is
    // redirected from a file. It decides between fread and readSome, and whether the input may be
    // opened a second time by its path.
    bool regular = false;
    bool failed = false; // a read of the pipe failed (errno kept in readErrno)
    int readErrno = 0;
    std::string label;  // the path as shown in messages
    // Bytes already taken out of file. Whoever reads on must deliver these first or the stream
    // loses its beginning.
    std::string prefix;
    OpenedInput() = default;
    OpenedInput(OpenedInput&& o) noexcept
        : file(o.file), owned(o.owned), regular(o.regular), label(std::move(o.label)), prefix(std::move(o.prefix)) {
        // The moved-from object is still destroyed later; without this it would close the stream
        // its successor is reading.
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
        // EINTR is how a stop request shows up here, so it is left out of the kept failures and
        // looks like the end of the data. Callers that must tell the two apart ask
        // interruptRequested.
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
    // Keeps a reference, so the OpenedInput must outlive this object and stay where it is.
    explicit PrefixedSource(OpenedInput& in) : m_In(in) {}
    // Fills the request from the prefix first and from the stream after that. With a 9-byte
    // prefix, a first call for 20 bytes copies 9 and reads 11 more; later calls take nothing from
    // the prefix. A result below size means the end, a failure or a stop, never just a slow
    // writer.
    std::size_t read(uint8_t* out, std::size_t size) override {
        std::size_t n = std::min(size, m_In.prefix.size() - m_Pos);
        std::memcpy(out, m_In.prefix.data() + m_Pos, n);
        m_Pos += n;
        if (n < size) n += m_In.regular ? std::fread(out + n, 1, size - n, m_In.file) : buffered(out + n, size - n);
        return n;
    }

private:
    // One read of a pipe may return less than was asked for, so this loops until size bytes are
    // gathered or nothing more comes. Bytes of a block beyond the request stay in m_Block for the
    // next call.
    std::size_t buffered(uint8_t* out, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            if (m_Next == m_Block.size()) {
                m_Block.resize(kBlock);
                // The argument is evaluated before the outer resize, so the block is full size
                // while it is being read into and then shrinks to what arrived. An empty block
                // therefore means that the read gave nothing.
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
    // Position of the first byte in m_Block not yet given out. It equals the block's size when a
    // new block is needed, which also holds at the start, when both are 0.
    std::size_t m_Next = 0;
};

// A read error outranks the parser's message, because a stream that fails midway also looks like a
// clip that is cut off. errno is put back first since other calls may have changed it after the
// failed read.
Failure readFailure(const OpenedInput& in, const std::string& error) {
    if (in.failed) errno = in.readErrno;
    return in.failed || std::ferror(in.file) ? badInput(systemFailure(in.label).message) : badInput(in.label + ": " + error);
}

class Y4mSource : public FrameSource {
public:
    // Takes the stream over from *in, whose file is null afterwards. The header is not read until
    // open, which must succeed before the first call of next.
    Y4mSource(OpenedInput* in, int64_t maxFrames)
        : m_In(std::move(*in)), m_Bytes(m_In), m_Reader(m_Bytes), m_MaxFrames(maxFrames) {}

    Failure open() {
        std::string error;
        if (!m_Reader.readHeader(&m_Info, &error)) return readFailure(m_In, error);
        // The time base is the inverse of the frame rate, so one tick lasts one frame and next can
        // use the frame number as pts. At 30000/1001 frames a second a tick is 1001/30000 of a
        // second.
        m_Info.timeBaseNum = m_Info.fpsDen;
        m_Info.timeBaseDen = m_Info.fpsNum;
        m_Info.fromStream = !m_In.regular;
        // A clip without frame tags has a known frame count; tags only make it smaller.
        const int64_t left = m_In.regular ? bytesLeft(m_In.file) : -1;
        if (left >= 0) {
            // Each frame is preceded by the line "FRAME" and its newline, 6 bytes in all. A
            // 640x480 frame takes 460800 + 6 bytes, so 46080600 bytes after the header give 100
            // expected frames.
            const int64_t perFrame = int64_t(y4m::frameSize(m_Info.width, m_Info.height)) + 6;
            m_Expected = left / perFrame;
            if (m_MaxFrames > 0) m_Expected = std::min(m_Expected, m_MaxFrames);
        }
        return {};
    }

    int64_t expectedFrames() const override { return m_Expected; }

    // False has two meanings: with failure untouched the clip or the frame limit has ended, with
    // failure set the read went wrong. Callers have to look at failure to tell them apart.
    bool next(std::vector<uint8_t>* frame, FrameMeta* meta, Failure* failure) override {
        if (m_MaxFrames > 0 && m_Reader.framesRead() >= m_MaxFrames) return false;
        std::string error;
        // Taken before readFrame counts the new frame, so the first frame gets 0.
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
    // The order of these three members matters, as members are initialised in the order of
    // declaration: m_Bytes refers to m_In, and m_Reader is built on m_Bytes.
    OpenedInput m_In;
    PrefixedSource m_Bytes;
    y4m::Reader m_Reader;
    // Zero or less means no limit.
    int64_t m_MaxFrames;
    // Stays -1 when the length of the input cannot be known, as for a pipe.
    int64_t m_Expected = -1;
};

// Headerless I420 frames of a size the user gave.
class RawSource : public FrameSource {
public:
    // Relies on openSource having refused sizes below 1. There is no header to check, so
    // everything the engine learns about the stream comes from the request.
    RawSource(OpenedInput* in, const SourceRequest& r)
        : m_In(std::move(*in)), m_Bytes(m_In), m_MaxFrames(r.maxFrames) {
        m_Info.width = r.raw.width;
        m_Info.height = r.raw.height;
        // Rate and time base are set as inverses of each other, which makes the frame counter
        // usable as pts in next.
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
        // Getting nothing at a frame boundary is the normal end of the stream. The two error flags
        // are tested as well, so a read that fails exactly there is reported instead of passing
        // for the end.
        if (got == 0 && !std::ferror(m_In.file) && !m_In.failed) return false;
        // Only whole frames are handed out. A 640x480 stream with 1000 bytes after its last full
        // frame ends in the message "1000 of 460800 bytes", which usually points to a wrong size.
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

// Hands out one converted picture m_Count times with rising pts, so a still runs through the same
// path as a clip. The frame rate is left at the default of VideoInfo.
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

// On success the input is open and its prefix holds up to nine bytes, fewer if the input is
// shorter. The label is set before anything can fail, so each message can name the input.
Failure openInput(const std::string& path, OpenedInput* in) {
    in->label = path == "-" ? "standard input" : shown(path);
    if (path == "-") {
        // Reading a terminal would wait for typed text without a word of explanation, so it is
        // refused at once.
        if (isTerminal(fileno(stdin)))
            return badInput("input - reads standard input, which is a terminal; pipe a clip in (ffmpeg ... -f yuv4mpegpipe - | avhost - ...)");
        in->file = stdin;
        // Standard input belongs to the process, so the destructor must leave it open.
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
        // Covers a failed fdopen as well as a failed openFile; a missing file also ends up here.
        // The system's message is wrapped in badInput, so it counts as a mistake in the input
        // given.
        if (!in->file) return badInput(systemFailure(path).message);
    }
    in->prefix.resize(kMagicBytes);
    if (in->regular) {
        // fread fills the nine bytes before resize cuts the string to the count read, so a file of
        // 4 bytes gets a prefix of 4.
        in->prefix.resize(std::fread(&in->prefix[0], 1, kMagicBytes, in->file));
        return {};
    }
    // Nothing of a pipe may sit in the C library's buffer, where a wait for
    // the descriptor's next bytes would not see it.
    std::setvbuf(in->file, nullptr, _IONBF, 0);
    std::size_t got = 0;
    // A writer may send the signature in pieces, say 4 bytes and then 5. Judging the format after
    // the first piece would misread a valid clip.
    while (got < kMagicBytes) {
        const std::size_t n = in->readSome(reinterpret_cast<uint8_t*>(&in->prefix[got]), kMagicBytes - got);
        if (n == 0) break;
        got += n;
    }
    in->prefix.resize(got);
    // readSome reports a stop in the same way as the end of the data, so without this test an
    // interrupted wait would be reported as an empty input.
    if (interruptRequested()) return stoppedFailure("while waiting for the first bytes of " + in->label);
    return {};
}

// head: the file's first bytes, where a JPEG keeps its EXIF orientation.
std::unique_ptr<FrameSource> openStill(const SourceRequest& r, const std::string& head, Failure* failure) {
    // decodeFile opens the picture again by its path, so this works only for inputs that can be
    // read twice. Four channels are asked for because the conversions and PNG writing here work on
    // 4 bytes a pixel.
    awimg::Image image;
    std::string error;
    if (!awimg::decodeFile(r.path, &image, &error, 4, y4m::kMaxSide)) {
        *failure = badInput(escaped(error)); // a sentence: escaped, never cut
        return nullptr;
    }
    // Has to come before the conversion and before width and height are read, because a quarter
    // turn swaps the sides: a picture stored as 4000x3000 becomes a 3000x4000 frame.
    applyOrientation(&image, exifOrientation(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    std::vector<uint8_t> frame;
    if (!awimg::imageToI420(image, &frame)) {
        *failure = otherFailure(shown(r.path) + ": could not convert the picture to I420");
        return nullptr;
    }
    return std::make_unique<StillSource>(std::move(frame), image.width, image.height,
                                         r.maxFrames > 0 ? r.maxFrames : kDefaultStillFrames);
}

// The name prefix is enough by itself, so a /dev/video9 that does not exist still goes to FFmpeg
// and is reported there. Other paths must be a device that answers as a camera.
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
    // MP4 and MOV begin with a 4-byte box size, and the box type follows at offset 4, hence the
    // need for 8 bytes.
    if (n >= 8 && std::memcmp(b + 4, "ftyp", 4) == 0) return "an MP4 or MOV file";
    if (n >= 4 && b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3) return "a Matroska or WebM file";
    // RIFF is shared by AVI, WAV and others, so the message names the family and not one format.
    if (n >= 4 && (std::memcmp(b, "RIFF", 4) == 0 || std::memcmp(b, "OggS", 4) == 0)) return "a RIFF or Ogg file";
    return nullptr;
}

bool namedLikePicture(const std::string& path) {
    return endsWith(path, ".png") || endsWith(path, ".jpg") || endsWith(path, ".jpeg");
}

// ---- outputs ----------------------------------------------------------

std::string pngFramePath(const std::string& dir, int64_t index) {
    // The longest name needs 6 characters for "frame_", up to 20 for a 64-bit number with its
    // sign, 4 for ".png" and the final zero, 31 in all. Six digits are a minimum: 7 gives
    // frame_000007.png, and 1234567 gives frame_1234567.png.
    char name[40];
    std::snprintf(name, sizeof(name), "frame_%06lld.png", static_cast<long long>(index));
    return (dir.empty() || isPathSeparator(dir.back())) ? dir + name : dir + "/" + name;
}

// True for the names avhost gives PNG frames: frame_ and six or more digits.
bool isFrameName(const std::string& name) {
    // "frame_" and ".png" take 10 characters, so "frame_000001.png" with its 16 leaves 6 digits.
    // Shorter names get 0 instead of an unsigned subtraction that wraps round, and fail the next
    // test. Unlike endsWith, the match is case-sensitive.
    const std::size_t digits = name.size() >= 16 ? name.size() - 10 : 0;
    if (digits < 6 || name.compare(0, 6, "frame_") != 0 || name.compare(name.size() - 4, 4, ".png") != 0) return false;
    for (std::size_t i = 6; i < 6 + digits; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// A PNG that could not be written: libpng leaves errno from the failed write.
Failure pngFailure(const std::string& target, const std::string& what) {
    // Saved before anything else, since building the message may change errno. Zero means that no
    // system call is to blame, and the text then says just "write failed".
    const int e = errno;
    return otherFailure(shown(target) + ": cannot write " + what + " (" + (e ? std::strerror(e) : "write failed") + ")" +
                        (e == ENOSPC ? "; free some space, or write elsewhere" : ""));
}

Failure writeFailure(const OutputTarget& t) { return systemFailure(t.stream() ? "standard output" : t.path); }

// A failed write of frame to a stream: a reader that went away is not a
// fault of the stream, and nothing of the user's was at stake there.
Failure streamWriteFailure(const OutputTarget& t, int64_t frame) {
    // Works from errno, so callers must come here straight after the failed write or flush.
    if (errno != EPIPE) return writeFailure(t);
    const std::string what = t.stream() ? std::string("standard output") : "the FIFO " + shown(t.path);
    return otherFailure("the reader of " + what + " closed it during frame " + std::to_string(frame) +
                        ", so the stream stops there");
}

// Y4M or raw I420 to a staged file, standard output or a FIFO.
class Y4mSink : public FrameSink {
public:
    Y4mSink(OutputTarget target, const VideoInfo& info) : m_Target(std::move(target)), m_Info(info) {}
    // Closes the file of a run that was given up before finish. The body runs before the members
    // are destroyed, so the stream is closed by the time m_Staged goes.
    ~Y4mSink() override {
        if (m_File) std::fclose(m_File);
    }

    // Standard output, a FIFO and a staged file differ only in where the descriptor comes from;
    // from fdopen on, all three are written alike.
    Failure open() {
        int fd = -1;
        if (m_Target.stream()) {
            fd = streamOutputFd();
        } else if (pathKind(m_Target.file()) == PathKind::Fifo) {
            Failure failure;
            fd = openFifoForWriting(m_Target.file(), &failure);
            if (fd < 0) return failure;
            m_Stream = true;
        } else {
            m_Staged = std::make_unique<StagedFile>(m_Target.file());
            if (Failure f = m_Staged->create()) return f;
            // The descriptor passes from the StagedFile to m_File, so it is closed through fclose
            // and not a second time by m_Staged.
            fd = m_Staged->releaseFd();
        }
        m_File = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (!m_File) return writeFailure(m_Target);
        m_Writer = std::make_unique<y4m::Writer>(m_File);
        // Raw output has no header, so its first byte is already picture data.
        if (m_Target.kind == OutKind::Y4m && !m_Writer->writeHeader(m_Info)) return writeFailure(m_Target);
        return {};
    }

    Failure write(const uint8_t*, const uint8_t* after, const FrameMeta& meta) override {
        const std::size_t size = y4m::frameSize(m_Info.width, m_Info.height);
        const bool ok = m_Target.kind == OutKind::Raw ? std::fwrite(after, 1, size, m_File) == size
                                                      : m_Writer->writeFrame(after, size, meta.y4mParams);
        // Counted before the result is looked at, so a failure names the frame that broke,
        // counting from 1.
        ++m_Frames;
        if (ok) return {};
        return m_Staged ? writeFailure(m_Target) : streamWriteFailure(m_Target, m_Frames);
    }

    Failure finish() override {
        // m_File is cleared first so that the destructor does not close the stream again after
        // this method has.
        std::FILE* f = m_File;
        m_File = nullptr;
        // Frames may still sit in the stdio buffer, so a full disk or a vanished reader can show
        // only now. Only a staged file is synced, since a pipe has nothing on disk; doing so
        // before commit keeps a file with missing data from taking the final name.
        if (std::fflush(f) != 0 || (m_Staged && !syncFile(fileno(f)))) {
            // The failure is built before fclose, which could overwrite the errno it depends on.
            const Failure failed = m_Staged ? writeFailure(m_Target) : streamWriteFailure(m_Target, m_Frames);
            std::fclose(f);
            return failed;
        }
        if (std::fclose(f) != 0) return writeFailure(m_Target);
        return {};
    }

    // What went to a stream has already left, so only a staged file has anything to commit.
    Failure commit() override { return m_Staged ? m_Staged->commit() : Failure{}; }

private:
    OutputTarget m_Target;
    VideoInfo m_Info;
    bool m_Stream = false;
    int64_t m_Frames = 0;
    // Null for standard output and FIFOs; the methods above use this to tell a stream from a file.
    std::unique_ptr<StagedFile> m_Staged;
    std::FILE* m_File = nullptr;
    std::unique_ptr<y4m::Writer> m_Writer;
};

// One PNG per frame, into a hidden folder beside DIR, which replaces DIR as
// a whole at the end: frames of an earlier, longer run are not left behind.
class PngDirSink : public FrameSink {
public:
    PngDirSink(OutputTarget target, const VideoInfo& info) : m_Target(std::move(target)), m_Info(info) {
        // Trailing separators are dropped so that the staging name is formed beside the folder and
        // not inside it: "out/" becomes "out". A path that is only "/" keeps its one character.
        m_Folder = m_Target.file();
        while (m_Folder.size() > 1 && isPathSeparator(m_Folder.back())) m_Folder.pop_back();
        while (m_Target.path.size() > 1 && isPathSeparator(m_Target.path.back())) m_Target.path.pop_back();
    }
    ~PngDirSink() override {
        // Empty when no staging folder was made or when commit has already moved it into place; in
        // both cases there is nothing to remove.
        if (m_Stage.empty()) return;
        // The frame being written when a write failed is there as well.
        removeFrames(m_Stage, m_Written + 1);
    }

    Failure open() {
        if (Failure f = m_Folders.makeParentsOf(m_Folder)) return f;
        std::string pattern = stagingPath(m_Folder, ".avhost-XXXXXX");
        if (!createUniqueFolder(&pattern)) return systemFailure(m_Target.path);
        // Set only after the folder exists, since the destructor deletes whatever m_Stage names.
        m_Stage = pattern;
        return {};
    }

    Failure write(const uint8_t*, const uint8_t* after, const FrameMeta& meta) override {
        if (!meta.y4mParams.empty())
            return badInput("frame " + std::to_string(m_Written + 1) + " carries the Y4M frame parameters '" +
                            shown(meta.y4mParams) + "', which PNG frames cannot keep; write a .y4m to keep them");
        // The error text of writeFramePng is replaced because it could name the hidden staging
        // file; pngFailure names the folder the user gave and takes the reason from errno.
        if (writeFramePng(pngFramePath(m_Stage, m_Written + 1), after, m_Info.width, m_Info.height))
            return pngFailure(m_Target.path, "frame " + std::to_string(m_Written + 1));
        // Raised only for a frame that was written, so a failed one is number m_Written + 1, the
        // same number the destructor cleans up to.
        ++m_Written;
        return {};
    }

    // Each PNG is encoded and finished within its own write, so nothing is left pending here.
    Failure finish() override { return {}; }

    Failure commit() override {
        if (pathKind(m_Folder) != PathKind::Missing) {
            // The folder of an earlier run (checkOutput saw it holds frames
            // alone) steps aside, the new one takes its name, and the old
            // one's frames go; if the new one cannot move in, the old returns.
            std::string aside = stagingPath(m_Folder, ".avhost-old-XXXXXX");
            // createUniqueFolder finds a free name by creating a folder there. That empty folder
            // is removed again so the old output can be moved to the name.
            if (!createUniqueFolder(&aside) || !removeFolder(aside) || !replaceFile(m_Folder, aside))
                return systemFailure(m_Target.path);
            if (!replaceFile(m_Stage, m_Folder)) {
                // Captured before the old folder is moved back, because that move may change
                // errno.
                const Failure failed = systemFailure(m_Target.path);
                replaceFile(aside, m_Folder);
                return failed;
            }
            std::vector<std::string> names;
            folderEntries(aside, &names);
            // Errors are ignored here: the new frames already have their place, and a leftover of
            // the old folder does not make the run a failure.
            for (const std::string& name : names) removeFile(aside + "/" + name);
            removeFolder(aside);
        } else if (!replaceFile(m_Stage, m_Folder)) {
            return systemFailure(m_Target.path);
        }
        // The staging name no longer exists, so the destructor must not try to empty it.
        m_Stage.clear();
        m_Folders.keep();
        return {};
    }

private:
    static void removeFrames(const std::string& folder, int64_t count) {
        // Starts at 1 like the names given in write.
        for (int64_t i = 1; i <= count; ++i) removeFile(pngFramePath(folder, i));
        removeFolder(folder);
    }

    OutputTarget m_Target;
    VideoInfo m_Info;
    std::string m_Folder;
    MadeFolders m_Folders;
    std::string m_Stage;
    int64_t m_Written = 0;
};

// The last frame (or the last input and output side by side), written at the end.
class PngLastSink : public FrameSink {
public:
    PngLastSink(OutputTarget target, const VideoInfo& info) : m_Target(std::move(target)), m_Info(info) {}
    // Tells the caller whether write needs the input frame too. When this is false, before is not
    // read.
    bool wantsBefore() const override { return m_Target.kind == OutKind::Compare; }
    // Only the latest frame is held, each call overwriting the one before, so memory does not grow
    // with the length of the clip. Nothing reaches the disk until finish.
    Failure write(const uint8_t* before, const uint8_t* after, const FrameMeta&) override {
        const std::size_t size = y4m::frameSize(m_Info.width, m_Info.height);
        m_After.assign(after, after + size);
        if (wantsBefore()) m_Before.assign(before, before + size);
        return {};
    }
    // Does the encoding for the whole run, so at least one write must have come before: the
    // conversion reads a full frame from m_After.
    Failure finish() override {
        m_Staged = std::make_unique<StagedFile>(m_Target.file());
        StagedFile& staged = *m_Staged;
        if (Failure f = staged.create()) return f;
#ifdef _WIN32
        // The encoder opens the file by its name, which Windows refuses while
        // another handle has it open for writing.
        closeFile(staged.releaseFd());
#endif
        const int w = m_Info.width, h = m_Info.height;
        awimg::Image right;
        awimg::i420ToImage(m_After.data(), w, h, &right);
        std::string error;
        bool ok;
        if (wantsBefore()) {
            awimg::Image left;
            awimg::i420ToImage(m_Before.data(), w, h, &left);
            const std::size_t row = std::size_t(w) * 4;
            // Each row of the result holds a left and a right row. At a width of 640, row is 2560
            // bytes, so the input fills bytes 0 to 2559 of a line and the output bytes 2560 to
            // 5119.
            std::vector<uint8_t> both(row * 2 * std::size_t(h));
            for (int y = 0; y < h; ++y) {
                std::memcpy(&both[2 * row * y], &left.pixels[row * y], row);
                std::memcpy(&both[2 * row * y + row], &right.pixels[row * y], row);
            }
            ok = awimg::encodePng(staged.tempPath(), both.data(), 2 * w, h, 4, 2 * row, &error);
        } else {
            ok = awimg::encodePng(staged.tempPath(), right.pixels.data(), w, h, 4, std::size_t(w) * 4, &error);
        }
        if (!ok) return pngFailure(m_Target.path, "the picture");
        return staged.complete();
    }

    // m_Staged is created in finish, so commit may be called only after that.
    Failure commit() override { return m_Staged->commit(); }

private:
    OutputTarget m_Target;
    VideoInfo m_Info;
    std::vector<uint8_t> m_Before, m_After;
    std::unique_ptr<StagedFile> m_Staged;
};

template <class Sink>
std::unique_ptr<FrameSink> opened(std::unique_ptr<Sink> sink, Failure* failure) {
    // The assignment is intended: *failure receives the result of open and is then tested. On
    // failure the half-opened sink is destroyed on return, which runs its cleanup.
    if ((*failure = sink->open())) return nullptr;
    return sink;
}

} // namespace

std::unique_ptr<FrameSource> openSource(const SourceRequest& r, Failure* failure) {
    // Cameras are sorted out before openInput, which refuses every device.
    if (r.path != "-" && isVideoDevice(r.path)) return openFfmpegSource(r, nullptr, failure);
    // A percent sign counts as a sequence pattern only if no such path exists, so a real file
    // called 100%.y4m is opened as itself.
    if (r.path != "-" && r.path.find('%') != std::string::npos && pathKind(r.path) == PathKind::Missing)
        return openFfmpegSource(r, nullptr, failure); // an image sequence such as frames/%06d.png
    // Owns the stream until a source takes it over; an early return below closes it.
    OpenedInput in;
    if ((*failure = openInput(r.path, &in))) return nullptr;
    // Comes before all detection, because raw frames have no signature and would otherwise be
    // refused as unknown.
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
    // The length is compared first, since a shorter prefix would make memcmp read past its end.
    if (in.prefix.size() == kMagicBytes && std::memcmp(magic, "YUV4MPEG2", kMagicBytes) == 0) {
        auto source = std::make_unique<Y4mSource>(&in, r.maxFrames);
        Failure f = source->open();
        if (!f) return source;
        // Y4M that is not 8-bit 4:2:0 (C444, C420p10): FFmpeg converts it.
        const bool otherColourSpace = source->otherColourSpace();
        // FFmpeg starts over by opening the path again, which a pipe with its header already
        // consumed does not allow. in has been moved from by now, but the move leaves its regular
        // flag as it was.
        if (otherColourSpace && ffmpegBuilt() && in.regular) return openFfmpegSource(r, nullptr, failure);
        if (otherColourSpace) f.message += "; convert it to 4:2:0 (ffmpeg ... -pix_fmt yuv420p)";
        *failure = f;
        return nullptr;
    }
    // A picture arriving through a pipe is passed over here, because openStill needs a file it can
    // open by name.
    if (isPicture(magic, in.prefix.size()) && in.regular) {
        // EXIF sits in the first segments; 64 KiB is the most one holds.
        std::string head = in.prefix;
        head.resize(kExifBytes);
        // Grown to 131072 bytes, filled after the prefix and then cut to what was read. A picture
        // of 5000 bytes gives 9 + 4991, so head never holds more than the file does.
        head.resize(in.prefix.size() + std::fread(&head[in.prefix.size()], 1, kExifBytes - in.prefix.size(), in.file));
        return openStill(r, head, failure);
    }
    // Without this a damaged or misnamed picture would go on to FFmpeg instead of being refused in
    // plain words.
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
    // Cleared before the call, because openFfmpegSource closes or keeps the stream even when it
    // fails, and in would close it once more on return.
    in.file = nullptr;
    return openFfmpegSource(r, &pipe, failure);
}

// path must not be empty, since its last character is read below.
bool classifyOut(const std::string& path, bool raw, OutKind* kind, Failure* failure) {
    // Streams are settled before the extension is looked at: a FIFO called out.png still gets Y4M,
    // or raw I420 when raw is set.
    if (path == "-" || pathKind(path) == PathKind::Fifo) {
        *kind = raw ? OutKind::Raw : OutKind::Y4m;
        return true;
    }
    // The extension goes before the kind of path, so an existing folder named x.png counts as one
    // picture here and is refused in checkOutput, while x.png/ is a folder of frames.
    if (endsWith(path, ".y4m")) *kind = OutKind::Y4m;
    else if (endsWith(path, ".yuv")) *kind = OutKind::Raw;
    else if (endsWith(path, ".png")) *kind = OutKind::PngLast;
    else if (isPathSeparator(path.back()) || pathKind(path) == PathKind::Folder) *kind = OutKind::PngDir;
    else if (ffmpegWrites(path)) *kind = OutKind::Media;
    else {
        *failure = badInput("--out " + shown(path) + ": avhost writes " + std::string(ffmpegBuilt() ? "FILE.mp4, FILE.mkv, FILE.webm, FILE.mov, " : "") +
                            "FILE.y4m, FILE.yuv (raw), FILE.png (the last frame), DIR/ (PNG frames) or - (standard output); name one of those");
        return false;
    }
    return true;
}

// The checks for an output path, made before openSink so that a refused target is never touched.
// force permits replacing avhost's own frames or an existing file, but nothing else.
Failure checkOutput(const OutputTarget& t, const FrameSource& source, bool force) {
    const std::string name = t.option + " " + shown(t.path);
    // A device is neither missing nor a regular file, so the tests further down would refuse it.
    if (t.kind == OutKind::Device) return checkFfmpegOutput(t, source);
    if (t.stream()) {
        if (t.kind != OutKind::Y4m && t.kind != OutKind::Raw) return badInput(name + ": standard output takes Y4M or --format raw");
        return {};
    }
    const PathKind kind = pathKind(t.file());
    // Writing to a FIFO replaces nothing, so force is not needed.
    if (kind == PathKind::Fifo) return {};
    if (t.kind == OutKind::PngDir) {
        if (kind != PathKind::Missing && kind != PathKind::Folder) return badInput(name + " exists and is not a folder; name another");
        if (kind == PathKind::Missing) return {};
        // The folder is replaced as a whole: only one of frames is.
        std::vector<std::string> names;
        if (!folderEntries(t.file(), &names)) return badInput(systemFailure(t.path).message);
        // Runs whatever force says: commit deletes every entry of the old folder, so one foreign
        // file is enough to refuse it.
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

std::unique_ptr<FrameSink> openSink(const OutputTarget& t, FrameSource& source, bool, Failure* failure) {
    switch (t.kind) {
    case OutKind::Y4m:
    case OutKind::Raw: return opened(std::make_unique<Y4mSink>(t, source.info()), failure);
    case OutKind::PngDir: return opened(std::make_unique<PngDirSink>(t, source.info()), failure);
    // These two touch no file until finish, so there is nothing to open and failure stays as it
    // is.
    case OutKind::PngLast:
    case OutKind::Compare: return std::make_unique<PngLastSink>(t, source.info());
    case OutKind::Media:
    case OutKind::Device: return openFfmpegSink(t, source, failure);
    }
    return nullptr;
}

// frame must hold a whole I420 frame of the given size. It is expanded to 4 bytes a pixel before
// encoding, hence the row length of width * 4.
Failure writeFramePng(const std::string& path, const uint8_t* frame, int width, int height) {
    awimg::Image image;
    awimg::i420ToImage(frame, width, height, &image);
    std::string error;
    if (!awimg::encodePng(path, image.pixels.data(), width, height, 4, std::size_t(width) * 4, &error))
        return otherFailure(escaped(error));
    return {};
}

Failure makeSample(const std::string& photograph, const std::string& out, bool force) {
    awimg::Image photo;
    std::string error;
    if (!awimg::decodeFile(photograph, &photo, &error, 4, y4m::kMaxSide)) return badInput(escaped(error));
    // The smallest picture that holds a 16:9 crop in whole pixels, which also keeps the scaler
    // from getting an empty source.
    if (photo.width < 16 || photo.height < 9) return badInput(shown(photograph) + ": too small for a sample clip");
    if (!endsWith(out, ".y4m")) return badInput("--make-sample " + shown(out) + ": name a FILE.y4m");
    if (pathKind(out) != PathKind::Missing && !force)
        return badInput(shown(out) + " exists; add --force to replace it");
    VideoInfo info;
    info.width = kSampleWidth;
    info.height = kSampleHeight;
    info.aspectNum = info.aspectDen = 1;
    // Goes through the same staged sink as a normal run, so an error on the way leaves a file
    // already at out as it was.
    Y4mSink sink(OutputTarget{"--make-sample", out, OutKind::Y4m, std::string()}, info);
    if (Failure f = sink.open()) return f;

    // A 16:9 crop from the top of the picture (where a portrait has the face)
    // zooms in by a twelfth and pans sideways over the clip, easing in and
    // out so the motion stays gentle, like a hand-held camera.
    const double fullWidth = std::min<double>(photo.width, photo.height * 16.0 / 9.0);
    awimg::Image scaled;
    scaled.width = kSampleWidth;
    scaled.height = kSampleHeight;
    scaled.channels = 4;
    scaled.pixels.resize(std::size_t(kSampleWidth) * kSampleHeight * 4);
    std::vector<uint8_t> frame;
    for (int i = 0; i < kSampleFrames; ++i) {
        // Runs from 0 on the first frame through 0.5 halfway to 1 on the last. The cosine is flat
        // at both ends, which gives the slow start and stop.
        const double t = 0.5 - 0.5 * std::cos(kPi * i / (kSampleFrames - 1));
        // The crop narrows to 92 percent of its full width: for a 1920x1080 photograph it goes
        // from 1920x1080 at t = 0 to 1766x993 at t = 1.
        const int cropW = int(std::lround(fullWidth * (1.0 - 0.08 * t)));
        // Rounding cannot push the crop beyond the picture: cropW exceeds fullWidth by at most one
        // half, so the height is over by at most 9/32 and rounds back.
        const int cropH = std::max(1, int(std::lround(cropW * 9.0 / 16.0)));
        // The room left beside the crop sets how far it moves, so it stays inside the picture. In
        // the 1920x1080 case the last frame starts at x = (1920 - 1766) * 0.5 = 77 and y = 4.
        const int x0 = int(std::lround((photo.width - cropW) * 0.5 * t));
        const int y0 = int(std::lround((photo.height - cropH) * 0.05 * t));
        // Points at the top left pixel of the crop. The scaler gets the row length of the whole
        // photograph, so the crop is read in place without a copy.
        const uint8_t* src = &photo.pixels[(std::size_t(y0) * photo.width + x0) * 4];
#ifdef _WIN32
        const int scaling = awpe::scaleArgb(src, photo.width * 4, cropW, cropH, scaled.pixels.data(),
                                             kSampleWidth * 4, kSampleWidth, kSampleHeight, awpe::kScaleBilinear);
#else
        const int scaling = libyuv::ARGBScale(src, photo.width * 4, cropW, cropH, scaled.pixels.data(),
                                               kSampleWidth * 4, kSampleWidth, kSampleHeight, libyuv::kFilterBilinear);
#endif
        if (scaling != 0 ||
            !awimg::imageToI420(scaled, &frame))
            return otherFailure("could not scale " + shown(photograph));
        // Y4mSink ignores the frame before processing, so null will do for it.
        if (Failure f = sink.write(nullptr, frame.data(), FrameMeta{})) return f;
    }
    // The sample gets its name only after every frame has been flushed and synced.
    if (Failure f = sink.finish()) return f;
    return sink.commit();
}

std::string backendSummary() {
    std::string s = "  avhost's own:   Y4M (8-bit 4:2:0, frame parameters kept), raw I420, PNG/JPEG\n"
                    "                  stills in; Y4M, raw I420, PNG frames out\n";
    // ffmpegSummary returns an empty string in a build without FFmpeg, so the text for that case
    // is supplied here.
    s += ffmpegBuilt() ? ffmpegSummary() : "  (built without FFmpeg: no MP4, MKV, WebM or cameras)";
    return s;
}

} // namespace avhost
