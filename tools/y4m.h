// YUV4MPEG2 (Y4M) streams of 8-bit 4:2:0 frames, the format RTC test tools
// exchange raw camera video in. The reader takes bytes from users, so it
// checks every header field, caps the frame size before allocating and tells
// a stream that ends between frames from one cut off inside a frame.
#ifndef AVHOST_Y4M_H
#define AVHOST_Y4M_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace avhost::y4m {

// Largest side accepted from a header: a 8192 x 8192 I420 frame is 96 MiB.
constexpr int kMaxSide = 8192;
// Longest stream or frame header line, tags included.
constexpr std::size_t kMaxHeaderLine = 4096;

struct StreamInfo {
    int width = 0;
    int height = 0;
    int fpsNum = 30;   // F tag; 30:1 when absent
    int fpsDen = 1;
    int aspectNum = 0; // A tag; 0:0 means unknown
    int aspectDen = 0;
    char interlace = 'p';          // I tag: p, t, b, m or ?
    std::string colourSpace = "420jpeg"; // C tag without the C; the format's default
};

// Bytes of one packed I420 frame: Y, then U and V of ceil(w/2) x ceil(h/2).
std::size_t frameSize(int width, int height);

// Why a stream header was refused: a colour space other than 8-bit 4:2:0
// is a clip another decoder may still read; anything else is a bad file.
enum class HeaderRefusal { Malformed, ColourSpace };

// Parses a stream header line without its newline ("YUV4MPEG2 W640 H360 ...").
// Accepts the 8-bit 4:2:0 colour spaces (420, 420jpeg, 420paldv, 420mpeg2);
// refuses any other, a missing or out-of-range W or H, malformed tags and
// control bytes (a CR of a Windows line end among them).
bool parseStreamHeader(const char* line, std::size_t length, StreamInfo* info, std::string* error,
                       HeaderRefusal* refusal = nullptr);

// The stream header line for info, newline included.
std::string formatStreamHeader(const StreamInfo& info);

// Where the reader's bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() {}
    // Up to size bytes into out; fewer only at the end of the data or on error.
    virtual std::size_t read(uint8_t* out, std::size_t size) = 0;
    // Reads one byte; -1 at the end.
    int get();
};

enum class ReadStatus { Frame, End, Error };

class Reader {
public:
    explicit Reader(ByteSource& source) : m_Source(source) {}

    // Reads and checks the stream header. False with *error set when the
    // stream is not an acceptable Y4M.
    bool readHeader(StreamInfo* info, std::string* error);

    // Reads the next frame into *frame (resized to frameSize). End when the
    // stream stops cleanly between frames; Error (with *error naming the
    // frame) for a bad frame header or a frame cut off part-way. The frame
    // header's parameters (after "FRAME ") go to *params when given.
    ReadStatus readFrame(std::vector<uint8_t>* frame, std::string* error, std::string* params = nullptr);

    // Frames read so far.
    int framesRead() const { return m_FramesRead; }
    // Why the last readHeader returned false.
    HeaderRefusal headerRefusal() const { return m_Refusal; }

private:
    // Reads up to a newline (dropped). False at the end of data before any
    // byte (*sawAny false) or on a line longer than kMaxHeaderLine.
    bool readLine(std::string* line, bool* sawAny, bool* tooLong);

    ByteSource& m_Source;
    StreamInfo m_Info;
    bool m_HaveHeader = false;
    HeaderRefusal m_Refusal = HeaderRefusal::Malformed;
    int m_FramesRead = 0;
};

class Writer {
public:
    explicit Writer(std::FILE* file) : m_File(file) {}
    bool writeHeader(const StreamInfo& info);
    // params: the frame header's parameters, empty for none.
    bool writeFrame(const uint8_t* data, std::size_t size, const std::string& params = std::string());

private:
    std::FILE* m_File; // not owned
};

} // namespace avhost::y4m

#endif // AVHOST_Y4M_H
