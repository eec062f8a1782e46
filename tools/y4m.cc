/*
 * Turns a byte stream into checked Y4M headers and I420 frames, and writes the same format back to
 * a stdio file. Reader pulls header lines one byte at a time through ByteSource::get and payloads
 * in blocks through read. readHeader must succeed before readFrame, because the width and height
 * it stores in m_Info fix the byte count of each frame that follows. Header text is checked for
 * control bytes before any field is used, and a refusal comes back as a message in *error. Writer
 * keeps no such state, so its caller supplies the header first and then frames of matching size.
 */
#include "y4m.h"

#include <algorithm>
#include <cstring>

namespace avhost::y4m {
namespace {

constexpr char kStreamMagic[] = "YUV4MPEG2";
constexpr char kFrameMagic[] = "FRAME";

// Parses a run of decimal digits [p, end) into 1..maxValue.
bool parsePositive(const char* p, const char* end, long maxValue, int* out) {
    // An empty run is refused here, so a bare "W" tag or a ratio such as "30:" fails. Signs and
    // spaces fail the digit test below, while leading zeros pass: "0030" gives 30.
    if (p == end) return false;
    long value = 0;
    for (; p != end; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > maxValue) return false;
    }
    if (value < 1) return false;
    *out = int(value);
    return true;
}

// "N:D" with both parts decimal; 0:0 is allowed where zeroAllowed (unknown).
bool parseRatio(const char* p, const char* end, bool zeroAllowed, int* num, int* den) {
    // Splits at the first colon, so in "1:2:3" the second part is "2:3" and fails on its colon.
    const char* colon = static_cast<const char*>(std::memchr(p, ':', std::size_t(end - p)));
    if (!colon) return false;
    constexpr long kMaxTerm = 1000000000;
    // Matches exactly the three characters "0:0". Something like "0:1" falls through to
    // parsePositive, which refuses the zero.
    if (zeroAllowed && colon - p == 1 && *p == '0' && end - colon == 2 && colon[1] == '0') {
        *num = *den = 0;
        return true;
    }
    // *num may already be written when the second part fails, so callers must drop the result on
    // false.
    return parsePositive(p, colon, kMaxTerm, num) && parsePositive(colon + 1, end, kMaxTerm, den);
}

// Compares whole names, because a prefix test would also let in "420p10", whose samples do not fit
// in 8 bits.
bool isAccepted420(const std::string& cs) {
    return cs == "420" || cs == "420jpeg" || cs == "420paldv" || cs == "420mpeg2";
}

// The first byte of [p, end) below 0x20 or 0x7f, or end: header fields hold
// printable text only, and a stray byte would be copied into the output.
const char* firstControlByte(const char* p, const char* end) {
    // The cast keeps bytes from 0x80 up out of the below-0x20 test where char is signed, so they
    // pass here; printable() later shows them as '?'.
    for (; p != end; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return p;
    return end;
}

std::string hexByte(char c) {
    static const char kDigits[] = "0123456789abcdef";
    // Unsigned, so that the shift yields an index from 0 to 15: 0x1b becomes \x1b.
    const unsigned char b = static_cast<unsigned char>(c);
    return std::string("\\x") + kDigits[b >> 4] + kDigits[b & 15];
}

// The refusal of a header line with a control byte in it; a CR before the
// LF (a line end written on Windows) is the usual one and is named so.
std::string controlByteError(const char* line, const char* end, const char* at, const std::string& what) {
    // Only a CR that is the last byte counts as a line end; one further inside is reported as \x0d
    // with its position, counted from 1.
    if (*at == '\r' && at + 1 == end)
        return what + " ends in CR LF (a Windows line end); Y4M lines end in LF alone: write the clip again "
                      "with ffmpeg -f yuv4mpegpipe";
    return what + " holds the control byte " + hexByte(*at) + " at byte " + std::to_string(at - line + 1) +
           "; Y4M header fields are printable text";
}

// Caps quoted header text at 40 characters, so a tag of thousands of bytes cannot flood the
// message.
std::string printable(const char* p, const char* end) {
    std::string s;
    for (; p != end && s.size() < 40; ++p)
        s += (*p >= 0x20 && *p < 0x7f) ? *p : '?';
    return s;
}

} // namespace

std::size_t frameSize(int width, int height) {
    // Chroma sides round up, and the casts come first so the arithmetic is done in size_t. For 5 x
    // 3 the chroma planes are 3 x 2, giving 15 + 2 * 6 = 27 bytes.
    const std::size_t cw = (std::size_t(width) + 1) / 2, ch = (std::size_t(height) + 1) / 2;
    return std::size_t(width) * std::size_t(height) + 2 * cw * ch;
}

bool parseStreamHeader(const char* line, std::size_t length, StreamInfo* info, std::string* error,
                       HeaderRefusal* refusal) {
    if (refusal) *refusal = HeaderRefusal::Malformed;
    const std::size_t magicLen = sizeof(kStreamMagic) - 1;
    // The length test comes first so memcmp stays inside the line. The byte after the signature
    // must be a space, which refuses "YUV4MPEG20".
    if (length < magicLen || std::memcmp(line, kStreamMagic, magicLen) != 0 ||
        (length > magicLen && line[magicLen] != ' ')) {
        *error = "not a Y4M stream (no YUV4MPEG2 signature)";
        return false;
    }
    const char* end = line + length;
    if (const char* at = firstControlByte(line, end); at != end) {
        *error = controlByteError(line, end, at, "Y4M header");
        return false;
    }
    // Fields collect in a local copy, so *info is untouched unless the whole header passes. Tags
    // that are absent keep the StreamInfo defaults, and a repeated tag overwrites the earlier one.
    StreamInfo got;
    bool haveW = false, haveH = false;
    const char* p = line + magicLen;
    while (p != end) {
        if (*p == ' ') { ++p; continue; }
        const char* tagEnd = p;
        while (tagEnd != end && *tagEnd != ' ') ++tagEnd;
        const char tag = *p;
        const char* v = p + 1;
        bool ok = true;
        switch (tag) {
        case 'W': ok = parsePositive(v, tagEnd, kMaxSide, &got.width); haveW = ok; break;
        case 'H': ok = parsePositive(v, tagEnd, kMaxSide, &got.height); haveH = ok; break;
        case 'F': ok = parseRatio(v, tagEnd, false, &got.fpsNum, &got.fpsDen); break;
        case 'A': ok = parseRatio(v, tagEnd, true, &got.aspectNum, &got.aspectDen); break;
        case 'I':
            // The length test guards the read of *v. strchr would also match a NUL, but control
            // bytes were refused above.
            ok = tagEnd - v == 1 && std::strchr("ptbm?", *v) != nullptr;
            if (ok) got.interlace = *v;
            break;
        case 'C': got.colourSpace.assign(v, tagEnd); break;
        case 'X': break; // application extension, carried by nobody here
        default: ok = false; break;
        }
        if (!ok) {
            if (tag == 'W' || tag == 'H')
                *error = "Y4M header tag " + printable(p, tagEnd) + " is not a size from 1 to " +
                         std::to_string(kMaxSide);
            else
                *error = "Y4M header has a malformed tag " + printable(p, tagEnd);
            return false;
        }
        p = tagEnd;
    }
    if (!haveW || !haveH) {
        *error = "Y4M header lacks the frame size (W and H tags)";
        return false;
    }
    // Checked last, so ColourSpace is reported only for a header that is otherwise acceptable; one
    // that also lacks W or H stays Malformed.
    if (!isAccepted420(got.colourSpace)) {
        if (refusal) *refusal = HeaderRefusal::ColourSpace;
        *error = "Y4M colour space C" + printable(got.colourSpace.data(),
                                                   got.colourSpace.data() + got.colourSpace.size()) +
                 " is not 8-bit 4:2:0 (I420)";
        return false;
    }
    *info = got;
    return true;
}

std::string formatStreamHeader(const StreamInfo& info) {
    std::string s = "YUV4MPEG2 W" + std::to_string(info.width) + " H" + std::to_string(info.height) +
                    " F" + std::to_string(info.fpsNum) + ":" + std::to_string(info.fpsDen) + " I" +
                    info.interlace + " A" + std::to_string(info.aspectNum) + ":" +
                    std::to_string(info.aspectDen) + " C" + info.colourSpace + "\n";
    return s;
}

int ByteSource::get() {
    uint8_t b;
    // A byte comes back as 0 to 255, so 0xff is distinct from the -1 that marks a failed read.
    return read(&b, 1) == 1 ? b : -1;
}

bool Reader::readLine(std::string* line, bool* sawAny, bool* tooLong) {
    line->clear();
    *sawAny = false;
    *tooLong = false;
    for (;;) {
        const int c = m_Source.get();
        if (c < 0) return false;
        *sawAny = true;
        // The newline is tested before the length, so a line of exactly kMaxHeaderLine bytes still
        // passes. On false, *line keeps what was read, which readHeader uses to choose its
        // message.
        if (c == '\n') return true;
        if (line->size() >= kMaxHeaderLine) {
            *tooLong = true;
            return false;
        }
        line->push_back(char(c));
    }
}

bool Reader::readHeader(StreamInfo* info, std::string* error) {
    // Reset here because a failure in readLine returns before parseStreamHeader can set the
    // reason.
    m_Refusal = HeaderRefusal::Malformed;
    std::string line;
    bool sawAny = false, tooLong = false;
    if (!readLine(&line, &sawAny, &tooLong)) {
        if (tooLong)
            *error = "Y4M header line is longer than " + std::to_string(kMaxHeaderLine) + " bytes";
        else if (!sawAny)
            *error = "file is empty";
        else if (line.compare(0, 9, kStreamMagic) == 0)
            *error = "Y4M header is cut off (no end of line)";
        else
            *error = "not a Y4M stream (no YUV4MPEG2 signature)";
        return false;
    }
    if (!parseStreamHeader(line.data(), line.size(), &m_Info, error, &m_Refusal)) return false;
    m_HaveHeader = true;
    *info = m_Info;
    return true;
}

ReadStatus Reader::readFrame(std::vector<uint8_t>* frame, std::string* error, std::string* params) {
    if (!m_HaveHeader) {
        *error = "Y4M stream header not read";
        return ReadStatus::Error;
    }
    // Counted from 1 in messages; m_FramesRead goes up only after a complete payload.
    const std::string which = "frame " + std::to_string(m_FramesRead + 1);
    std::string line;
    bool sawAny = false, tooLong = false;
    if (!readLine(&line, &sawAny, &tooLong)) {
        // Having no byte at all where a frame header would start is the one clean end; a single
        // stray byte makes it an error.
        if (!sawAny) return ReadStatus::End;
        *error = tooLong ? "Y4M " + which + " header is longer than " + std::to_string(kMaxHeaderLine) + " bytes"
                         : "Y4M stream is truncated in the header of " + which;
        return ReadStatus::Error;
    }
    if (const char* at = firstControlByte(line.data(), line.data() + line.size()); at != line.data() + line.size()) {
        *error = controlByteError(line.data(), line.data() + line.size(), at, "Y4M " + which + " header");
        return ReadStatus::Error;
    }
    const std::size_t magicLen = sizeof(kFrameMagic) - 1;
    if (line.compare(0, magicLen, kFrameMagic) != 0 || (line.size() > magicLen && line[magicLen] != ' ')) {
        *error = "Y4M " + which + " does not start with FRAME";
        return ReadStatus::Error;
    }
    if (params) {
        // Skips the spaces after FRAME. With no parameters, from equals line.size() and *params
        // becomes empty.
        std::size_t from = magicLen;
        while (from < line.size() && line[from] == ' ') ++from;
        params->assign(line, from, std::string::npos);
    }
    // Grow the buffer as the bytes arrive, so a short file that claims a
    // huge frame costs what it holds, not what it claims.
    const std::size_t size = frameSize(m_Info.width, m_Info.height);
    constexpr std::size_t kChunk = std::size_t(1) << 20;
    std::size_t got = 0;
    while (got < size) {
        // A 1920 x 1080 frame of 3110400 bytes arrives as two full chunks of 1048576 and a last
        // one of 1013248.
        const std::size_t want = std::min(size - got, kChunk);
        frame->resize(got + want);
        const std::size_t n = m_Source.read(frame->data() + got, want);
        got += n;
        // By the ByteSource contract a short read means end of data or an error, so asking again
        // is pointless.
        if (n < want) break;
    }
    if (got != size) {
        // Drops the unfilled tail of the last chunk, leaving only bytes that were really read.
        frame->resize(got);
        *error = "Y4M stream is truncated mid-frame: " + which + " has " + std::to_string(got) + " of " +
                 std::to_string(size) + " bytes";
        return ReadStatus::Error;
    }
    ++m_FramesRead;
    return ReadStatus::Frame;
}

bool Writer::writeHeader(const StreamInfo& info) {
    const std::string header = formatStreamHeader(info);
    return std::fwrite(header.data(), 1, header.size(), m_File) == header.size();
}

bool Writer::writeFrame(const uint8_t* data, std::size_t size, const std::string& params) {
    // params go in unchanged, so they must hold no newline, which would end the header line early;
    // those returned by readFrame never do.
    const std::string header = params.empty() ? std::string("FRAME\n") : "FRAME " + params + "\n";
    return std::fwrite(header.data(), 1, header.size(), m_File) == header.size() &&
           std::fwrite(data, 1, size, m_File) == size;
}

} // namespace avhost::y4m
