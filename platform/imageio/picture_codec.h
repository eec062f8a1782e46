// The platform's own picture codecs behind one small interface: libpng and
// libjpeg-turbo (picture_codec_libs.cc), or the Windows Imaging Component
// (picture_codec_wic.cc). image_io.cc has already read the header, applied
// the limits and weighed the file's size against the declared picture when
// a codec runs, so a codec only decodes, reduces and reports.
#ifndef AW_IMAGEIO_PICTURE_CODEC_H
#define AW_IMAGEIO_PICTURE_CODEC_H

#include "image_io.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace awimg {
namespace codec {

enum class Format { Png, Jpeg };

// One decode: the declared picture and where its bytes are (an open file,
// read from its start, or memory).
struct Job {
    Format format = Format::Png;
    int width = 0;
    int height = 0;
    int channels = 4;
    int factor = 1;           // the picture comes out width/factor x height/factor, rounded up
    bool interlaced = false;  // PNG: rows arrive in seven passes
    std::FILE* file = nullptr;
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Decodes job into *out (out->pixels exactly width x height x channels of
// the reduced picture). False with *reason, a short phrase for the message.
bool decode(const Job& job, Image* out, std::string* reason);

// Writes pixels (already checked) as a PNG; false with *reason.
bool encodePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels,
               std::size_t stride, std::string* reason);

// Opens a file named in UTF-8 for reading. Null with *reason ("no such file"
// when it does not exist); *size is its length in bytes.
std::FILE* openForReading(const std::string& path, uint64_t* size, std::string* reason);

// Box reduction by a whole factor, fed one source row at a time: it keeps one
// row of column sums, so memory stays at the size of the reduced picture. Each
// output pixel is the rounded mean of its factor x factor box (smaller boxes
// at the right and bottom edges).
class RowReducer {
public:
    RowReducer(int width, int height, int channels, int factor, Image* out);
    // The next source row, width x channels bytes.
    void add(const uint8_t* row);
    bool complete() const { return m_Row == m_Height; }

private:
    void flush();

    int m_Width, m_Height, m_Channels, m_Factor;
    int m_Row = 0, m_RowsInBox = 0;
    std::vector<uint32_t> m_Sums;  // per source column and channel, over the current band
    Image* m_Out;
};

} // namespace codec
} // namespace awimg

#endif // AW_IMAGEIO_PICTURE_CODEC_H
