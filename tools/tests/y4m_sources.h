// Byte sources the tests and the fuzzer read Y4M streams from: a file and
// bytes in memory. avhost reads through its own source (frame_sources.cc).
#ifndef AVHOST_TESTS_Y4M_SOURCES_H
#define AVHOST_TESTS_Y4M_SOURCES_H

#include "y4m.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace avhost::y4m {

class FileSource : public ByteSource {
public:
    explicit FileSource(std::FILE* file) : m_File(file) {}
    std::size_t read(uint8_t* out, std::size_t size) override { return std::fread(out, 1, size, m_File); }

private:
    std::FILE* m_File; // not owned
};

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* data, std::size_t size) : m_Data(data), m_Size(size) {}
    std::size_t read(uint8_t* out, std::size_t size) override {
        const std::size_t n = std::min(size, m_Size - m_Pos);
        if (n) std::memcpy(out, m_Data + m_Pos, n);
        m_Pos += n;
        return n;
    }

private:
    const uint8_t* m_Data;
    std::size_t m_Size;
    std::size_t m_Pos = 0;
};

// Reads a whole stream from memory, frame by frame, discarding the pixels.
// Returns the number of complete frames, or -1 when the header or a frame is
// refused.
inline int scanMemory(const uint8_t* data, std::size_t size, std::string* error) {
    MemorySource source(data, size);
    Reader reader(source);
    StreamInfo info;
    if (!reader.readHeader(&info, error)) return -1;
    std::vector<uint8_t> frame;
    std::string params;
    for (;;) {
        switch (reader.readFrame(&frame, error, &params)) {
        case ReadStatus::Frame: break;
        case ReadStatus::End: return reader.framesRead();
        case ReadStatus::Error: return -1;
        }
    }
}

} // namespace avhost::y4m

#endif // AVHOST_TESTS_Y4M_SOURCES_H
