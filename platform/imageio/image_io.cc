// What every platform shares: the header of each format read here, the
// limits and the weighing of a file against the picture it declares, the
// reduction plan, and the I420 conversions. The codecs only decode.
#include "image_io.h"
#include "picture_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace awimg {
namespace {

using codec::Format;

// A null error is allowed: the caller then learns of the failure from the return value alone.
void setError(std::string* error, const std::string& name, const std::string& why) {
    if (error) *error = "cannot load picture '" + name + "': " + why;
}

const char* formatName(Format format) { return format == Format::Png ? "PNG" : "JPEG"; }

// Rounds up, so a size just over a limit never prints as the limit itself: 1 byte gives "1 MiB",
// and 2^20 + 1 bytes give "2 MiB".
std::string mib(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

// The bytes of a file or of a buffer, read at any offset.
class Bytes {
public:
    // Borrows the open file and does not close it. Whichever constructor ran, the other source
    // pointer stays null, and read() picks its source by that.
    Bytes(std::FILE* file, uint64_t size) : m_File(file), m_Size(size) {}
    Bytes(const uint8_t* data, std::size_t size) : m_Data(data), m_Size(size) {}
    uint64_t size() const { return m_Size; }
    // False when [offset, offset + n) is not all inside.
    bool read(uint64_t offset, void* out, std::size_t n) const {
        // The offset is compared first, so the subtraction cannot wrap, and offset + n, which
        // could overflow on a forged length, is never formed.
        if (offset > m_Size || n > m_Size - offset) return false;
        if (m_Data) {
            std::memcpy(out, m_Data + offset, n);
            return true;
        }
        // Files are at most kMaxFileBytes long, so the offset fits a long.
        return std::fseek(m_File, long(offset), SEEK_SET) == 0 && std::fread(out, 1, n, m_File) == n;
    }

private:
    std::FILE* m_File = nullptr;
    const uint8_t* m_Data = nullptr;
    uint64_t m_Size;
};

// PNG and JPEG both store numbers high byte first, whatever the machine's own order: the bytes 01
// 02 give 258.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// What the header declares, and what a file must hold to deliver it.
struct Header {
    // The parsers fill this in as they go, so after a failed parse the width and height may
    // already be set. plan() uses that to report an oversized picture ahead of a broken tail.
    Format format = Format::Png;
    uint32_t width = 0, height = 0;
    bool interlaced = false;
    uint64_t leastBytes = 0;        // no file shorter than this can hold the picture
    uint64_t coefficientBytes = 0;  // JPEG kept whole by the decoder (multi-scan files)
    bool arithmetic = false;        // JPEG entropy coding without a floor per block
};

// A parse either gives the header, or a reason the file is broken (worded
// by the caller as corrupt), or a finished refusal message.
struct Parse {
    std::string corrupt;
    std::string refusal;
    bool ok() const { return corrupt.empty() && refusal.empty(); }
};

// ---- PNG -------------------------------------------------------------------

// Deflate turns at most 1032 bytes out of one byte in (a 258-byte match in
// two one-bit codes).
constexpr uint64_t kMaxDeflateRatio = 1032;

// Looks only at the IHDR chunk, which must directly follow the 8-byte signature that plan() has
// matched. The chunks after it are left to the codec.
Parse parsePng(const Bytes& bytes, Header* h) {
    Parse p;
    uint8_t ihdr[25];  // length, type, 13 bytes of body, CRC
    if (!bytes.read(8, ihdr, sizeof ihdr)) {
        p.corrupt = "file is truncated";
        return p;
    }
    if (be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) {
        p.corrupt = "first chunk is not IHDR";
        return p;
    }
    h->format = Format::Png;
    h->width = be32(ihdr + 8);
    h->height = be32(ihdr + 12);
    const int depth = ihdr[16], colourType = ihdr[17];
    // Samples per pixel by colour type, with the bit depths the PNG format allows for each. A
    // palette picture (type 3) stores one index per pixel, so it counts one sample here even
    // though it decodes to colour.
    int samples = 0;
    bool depthOk = false;
    switch (colourType) {
    case 0: samples = 1, depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: samples = 1, depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: samples = 3, depthOk = depth == 8 || depth == 16; break;
    case 4: samples = 2, depthOk = depth == 8 || depth == 16; break;
    case 6: samples = 4, depthOk = depth == 8 || depth == 16; break;
    default: break;
    }
    // An unknown colour type leaves depthOk false and ends here too. Compression and filter method
    // have 0 as their one defined value, and interlacing is 0 or 1.
    if (!depthOk || ihdr[18] != 0 || ihdr[19] != 0 || ihdr[20] > 1) {
        p.corrupt = "bad IHDR";
        return p;
    }
    h->interlaced = ihdr[20] == 1;
    // A floor, not an estimate: row filter bytes and the other chunks are left out and the
    // division rounds down, so a valid file is not refused. A 1920 x 1080 RGBA picture at 8 bits
    // has 8294400 pixel bytes; divided by 1032 that is 8037, plus 33 for signature and IHDR gives
    // 8070.
    const uint64_t pixelBytes = (uint64_t(h->width) * h->height * samples * depth + 7) / 8;
    h->leastBytes = 8 + sizeof ihdr + pixelBytes / kMaxDeflateRatio;
    return p;
}

// ---- JPEG ------------------------------------------------------------------

// A progressive file can demand unbounded work with endless tiny scans.
constexpr int kMaxJpegScans = 500;

// Where the first scan starts and what the frame header says about blocks.
struct JpegFrame {
    int marker = 0;
    int components = 0;
    int hSamp[4] = {}, vSamp[4] = {};
};

// Blocks and coefficient memory of the frame, and the least entropy-coded
// data it needs: a Huffman block costs at least two bits in a sequential
// scan (DC and end of block), one in a progressive DC scan; the smallest
// component is the one a file must cover at least. Arithmetic coding has no
// such floor.
void weighJpeg(const JpegFrame& f, bool multiScan, uint64_t scanStart, Header* h) {
    // Sampling factors are relative to the largest one in the frame, so the maxima are needed
    // before any component can be sized.
    int hMax = 1, vMax = 1;
    for (int i = 0; i < f.components; ++i) hMax = std::max(hMax, f.hSamp[i]), vMax = std::max(vMax, f.vSamp[i]);
    // Valid only because parseJpeg lets through no frame markers but c0, c1, c2, c9 and ca; the
    // last two are the arithmetic-coded ones.
    const bool arithmetic = f.marker >= 0xc9;
    const bool progressive = f.marker == 0xc2 || f.marker == 0xca;
    uint64_t smallest = std::numeric_limits<uint64_t>::max(), coefficients = 0;
    for (int i = 0; i < f.components; ++i) {
        // The component's own size, rounded up, then its count of 8 x 8 blocks, rounded up again.
        // At 640 x 480 with luma sampled 2 x 2 and chroma 1 x 1, luma has 80 x 60 = 4800 blocks
        // and each chroma plane 40 x 30 = 1200.
        const uint64_t w = (uint64_t(h->width) * f.hSamp[i] + hMax - 1) / hMax;
        const uint64_t ht = (uint64_t(h->height) * f.vSamp[i] + vMax - 1) / vMax;
        const uint64_t bw = (w + 7) / 8, bh = (ht + 7) / 8;
        smallest = std::min(smallest, bw * bh);
        // Whole MCUs when the components are interleaved.
        const uint64_t padW = f.components > 1 ? (bw + f.hSamp[i] - 1) / f.hSamp[i] * f.hSamp[i] : bw;
        const uint64_t padH = f.components > 1 ? (bh + f.vSamp[i] - 1) / f.vSamp[i] * f.vSamp[i] : bh;
        // Each block holds 64 coefficients of two bytes. At 17 x 17 with 2 x 2 luma, the 3 x 3
        // luma blocks are padded to 4 x 4 and each chroma plane has 2 x 2, so 24 blocks take 3072
        // bytes.
        coefficients += padW * padH * 64 * 2;
    }
    const uint64_t bitsPerBlock = arithmetic ? 0 : progressive ? 1 : 2;
    // With the 1200 chroma blocks of the 640 x 480 example, a sequential Huffman file needs 1200 *
    // 2 / 8 = 300 bytes after the scan header. For arithmetic coding only the headers count, which
    // is why plan() limits those pictures by pixels instead.
    h->leastBytes = scanStart + smallest * bitsPerBlock / 8;
    h->arithmetic = arithmetic;
    // Zero for a single sequential scan, so the coefficient limit in plan() does not touch such
    // files.
    h->coefficientBytes = multiScan ? coefficients : 0;
}

// Reads the segments up to the first scan, then walks the entropy-coded data
// for markers (a 0xff byte in the data is stuffed, so markers are exact):
// counts the scans and requires the end marker, which a cut file lacks.
Parse parseJpeg(const Bytes& bytes, Header* h) {
    Parse p;
    h->format = Format::Jpeg;
    JpegFrame frame;
    // Starts behind the two-byte start marker, which plan() has already matched.
    uint64_t pos = 2;
    uint8_t m[4];
    for (;;) {
        if (!bytes.read(pos, m, 2) || m[0] != 0xff) {
            p.corrupt = frame.marker ? "no scan after the frame header" : "no frame header";
            return p;
        }
        // A marker may be preceded by any number of 0xff bytes. Moving on by one keeps the last of
        // them as the marker's own first byte.
        if (m[1] == 0xff) {  // fill byte
            ++pos;
            continue;
        }
        const int marker = m[1];
        // These markers carry no length field, so the length-based skip below would take whatever
        // follows them for a size.
        if (marker == 0xd8 || marker == 0xd9 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
            p.corrupt = "misplaced marker";
            return p;
        }
        // The length counts its own two bytes, so less than 2 is impossible, and the next segment
        // begins at pos + 2 + length.
        if (!bytes.read(pos + 2, m + 2, 2) || be16(m + 2) < 2) {
            p.corrupt = "file is truncated";
            return p;
        }
        const uint32_t length = be16(m + 2);
        // The range c0 to cf holds the frame headers, except c4 (Huffman tables), c8 (reserved)
        // and cc (arithmetic conditioning).
        const bool isFrame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (isFrame) {
            uint8_t sof[6 + 3 * 4];
            // Only one frame header is accepted. The six fixed bytes are read first because the
            // component count in the last of them decides how many more must follow.
            if (frame.marker || length < 8 || !bytes.read(pos + 4, sof, 6)) {
                p.corrupt = "bad frame header";
                return p;
            }
            const int components = sof[5];
            if (marker != 0xc0 && marker != 0xc1 && marker != 0xc2 && marker != 0xc9 && marker != 0xca) {
                p.refusal = "lossless or hierarchical JPEG is not supported";
                return p;
            }
            if (sof[0] != 8) {
                p.refusal = "JPEG with " + std::to_string(sof[0]) + "-bit samples is not supported";
                return p;
            }
            if (components == 4) {
                p.refusal = "CMYK JPEG is not supported";
                return p;
            }
            if (components != 1 && components != 3) {
                p.refusal = "unsupported JPEG colour model";
                return p;
            }
            // Two length bytes, six fixed bytes and three per component: 11 for grey, 17 for three
            // components. An exact match also keeps the read within sof, which has room for four
            // components.
            if (length != 8u + 3u * components || !bytes.read(pos + 4, sof, 6 + 3 * components)) {
                p.corrupt = "bad frame header";
                return p;
            }
            h->height = be16(sof + 1);
            h->width = be16(sof + 3);
            frame.marker = marker;
            frame.components = components;
            for (int i = 0; i < components; ++i) {
                // One byte holds both factors, horizontal in the high half: 0x21 means 2 across
                // and 1 down. Zero must be refused, because weighJpeg divides by these values.
                frame.hSamp[i] = sof[6 + 3 * i + 1] >> 4;
                frame.vSamp[i] = sof[6 + 3 * i + 1] & 15;
                if (frame.hSamp[i] < 1 || frame.hSamp[i] > 4 || frame.vSamp[i] < 1 || frame.vSamp[i] > 4) {
                    p.corrupt = "bad sampling factors";
                    return p;
                }
            }
        }
        if (marker == 0xda) {
            uint8_t count;
            if (!frame.marker) {
                p.corrupt = "scan before the frame header";
                return p;
            }
            if (!bytes.read(pos + 4, &count, 1)) {
                p.corrupt = "file is truncated";
                return p;
            }
            const bool progressive = frame.marker == 0xc2 || frame.marker == 0xca;
            // A first scan that leaves out components means more scans must follow, so it is
            // weighed like a progressive file. The position passed is where the entropy-coded data
            // begins.
            weighJpeg(frame, progressive || count < frame.components, pos + 2 + length, h);
            pos += 2 + length;
            break;
        }
        pos += 2 + length;
    }

    // The entropy-coded data and the segments between later scans, read in
    // chunks; a marker's second byte may start the next chunk.
    int scans = 1;
    uint8_t chunk[1 << 16];
    // Set while the last byte seen was 0xff. It lives outside the chunk loop so that a marker
    // split between two chunks is still recognised.
    bool afterFf = false;
    while (pos < bytes.size()) {
        const std::size_t n = std::size_t(std::min<uint64_t>(sizeof chunk, bytes.size() - pos));
        if (!bytes.read(pos, chunk, n)) break;
        std::size_t i = 0;
        uint64_t next = pos + n;
        while (i < n) {
            if (!afterFf) {
                const void* ff = std::memchr(chunk + i, 0xff, n - i);
                if (!ff) break;
                i = std::size_t(static_cast<const uint8_t*>(ff) - chunk) + 1;
                afterFf = true;
                continue;
            }
            const uint8_t marker = chunk[i++];
            if (marker == 0xff) continue;  // fill byte
            afterFf = false;
            if (marker == 0x00 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // stuffed byte, restart
            // The end marker is the only successful way out of this walk; bytes after it are
            // ignored.
            if (marker == 0xd9) return p;
            // The count began at 1 for the scan found above, so exactly kMaxJpegScans scans still
            // pass.
            if (marker == 0xda && ++scans > kMaxJpegScans) {
                p.refusal = "JPEG has more than " + std::to_string(kMaxJpegScans) + " scans";
                return p;
            }
            // A segment between scans: skip it by its length.
            uint8_t len[2];
            const uint64_t at = pos + i;
            if (!bytes.read(at, len, 2)) break;
            // May point far past this chunk, or back inside it; the next read starts there either
            // way. Since at lies beyond pos, even a length of 0 moves forward and the walk cannot
            // loop in place.
            next = at + be16(len);
            break;
        }
        pos = next;
    }
    p.corrupt = "file is truncated (no end marker)";
    return p;
}

// ---- shared ----------------------------------------------------------------

// Everything checked before a codec runs. On refusal *error is set.
bool plan(const Bytes& bytes, const std::string& name, int channels, int maxSide, std::size_t maxPixels,
          codec::Job* job, std::string* error) {
    static const uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A file shorter than eight bytes fills only part of this; got then keeps the PNG comparison
    // from matching, while a JPEG needs just three bytes.
    uint8_t magic[8] = {};
    const std::size_t got = std::size_t(std::min<uint64_t>(bytes.size(), sizeof magic));
    if (!bytes.read(0, magic, got)) {
        setError(error, name, "read error");
        return false;
    }
    Header h;
    Parse p;
    if (got == 8 && std::memcmp(magic, kPngMagic, 8) == 0) {
        p = parsePng(bytes, &h);
    } else if (got >= 3 && magic[0] == 0xff && magic[1] == 0xd8 && magic[2] == 0xff) {
        p = parseJpeg(bytes, &h);
    } else {
        setError(error, name, "unsupported format (not PNG or JPEG)");
        return false;
    }
    // A size refusal says more than a broken tail, so it is checked first.
    if ((p.ok() || !p.corrupt.empty()) && h.width && h.height &&
        (h.width > uint32_t(maxSide) || h.height > uint32_t(maxSide))) {
        setError(error, name, "picture is " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                                  ", larger than the limit of " + std::to_string(maxSide) + " per side");
        return false;
    }
    if (!p.refusal.empty()) {
        setError(error, name, p.refusal);
        return false;
    }
    if (!p.corrupt.empty()) {
        setError(error, name, std::string("corrupt or truncated ") + formatName(h.format) + " (" + p.corrupt + ")");
        return false;
    }
    if (h.width == 0 || h.height == 0) {
        setError(error, name, "picture has no pixels");
        return false;
    }
    const std::string sides = std::to_string(h.width) + " x " + std::to_string(h.height);
    // Done before any codec allocates for the declared size, so a tiny file cannot claim a huge
    // picture.
    if (bytes.size() < h.leastBytes) {
        setError(error, name, "file is " + std::to_string(bytes.size()) + " bytes, too small for the " + sides +
                                  " picture it declares (at least " + std::to_string(h.leastBytes) +
                                  "): truncated or forged");
        return false;
    }
    if (h.coefficientBytes > kMaxJpegCoefficientBytes) {
        setError(error, name, "progressive JPEG of " + sides + " needs " + mib(h.coefficientBytes) +
                                  " to decode, more than the limit of " + mib(kMaxJpegCoefficientBytes) +
                                  ": save it as baseline JPEG or smaller");
        return false;
    }
    const uint64_t pixels = uint64_t(h.width) * h.height;
    if (h.arithmetic && pixels > kMaxArithmeticPixels) {
        setError(error, name, "arithmetic-coded JPEG of " + sides + " is above the limit of " +
                                  std::to_string(kMaxArithmeticPixels) +
                                  " pixels for arithmetic coding (its data cannot be weighed): save it with "
                                  "Huffman coding");
        return false;
    }
    int factor = 1;
    if (maxPixels && pixels > maxPixels) {
        // Each side shrinks by the factor, so the square root of the excess is the starting guess.
        // Reduced sides round up, hence the loop after it. For 12000000 pixels (4000 x 3000) and a
        // limit of 1000000 the guess is 3, giving 1334 x 1000, still too many; 4 gives 1000 x 750.
        factor = std::max(1, int(std::sqrt(double(pixels) / double(maxPixels))));
        auto reduced = [&](int f) { return uint64_t((h.width + f - 1) / f) * ((h.height + f - 1) / f); };
        while (reduced(factor) > maxPixels) ++factor;
    }
    // Column sums are 32-bit: a factor stays far below 2^32 / 255.
    if (factor > 65535) {
        setError(error, name, "picture is " + sides + ", too large to reduce to " + std::to_string(maxPixels) +
                                  " pixels");
        return false;
    }
    // Applies only when the picture is to be reduced; at factor 1 an interlaced file is bound by
    // the other limits alone.
    if (h.interlaced && factor > 1 && pixels > kMaxInterlacedPixels) {
        setError(error, name, "interlaced PNG of " + sides + " is above the limit of " +
                                  std::to_string(kMaxInterlacedPixels) +
                                  " pixels for interlaced pictures: save it without interlacing");
        return false;
    }
    if (factor == 1 && pixels * channels > std::numeric_limits<std::size_t>::max() / 2) {
        setError(error, name, "picture is too large for this machine");
        return false;
    }
    // The job is written only once all checks have passed. Its data source and size are left for
    // the caller to set.
    job->format = h.format;
    job->width = int(h.width);
    job->height = int(h.height);
    job->channels = channels;
    job->factor = factor;
    job->interlaced = h.interlaced;
    return true;
}

bool argumentsOk(Image* out, int channels, int maxSide, std::size_t maxPixels, const std::string& name,
                 std::string* error) {
    // A maxPixels of 0 means no pixel limit. Otherwise it must be at least 16, which also keeps
    // the factor search in plan() from starting on a tiny target.
    if (!out || (channels != 3 && channels != 4) || maxSide < 1 || (maxPixels != 0 && maxPixels < 16)) {
        setError(error, name, "bad decode arguments");
        return false;
    }
    return true;
}

bool runCodec(const codec::Job& job, const std::string& name, Image* out, std::string* error) {
    // Decoding goes into a local picture that is moved out on success, so a failure leaves the
    // caller's image as it was.
    Image image;
    std::string reason;
    bool ok = false;
    try {
        ok = codec::decode(job, &image, &reason);
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    }
    if (!ok) {
        // Running out of memory says nothing about the file, so it is reported as it is and not as
        // corruption.
        if (reason == "out of memory")
            setError(error, name, reason);
        else
            setError(error, name, std::string("corrupt or truncated ") + formatName(job.format) + " (" +
                                      (reason.empty() ? std::string("bad data") : reason) + ")");
        return false;
    }
    *out = std::move(image);
    return true;
}

} // namespace

namespace codec {

// Output sides round up, so a partial box at the right or bottom edge still yields a pixel: 5
// columns at factor 2 become 3. The reducer appends to out directly, so out must outlive it.
RowReducer::RowReducer(int width, int height, int channels, int factor, Image* out)
    : m_Width(width), m_Height(height), m_Channels(channels), m_Factor(factor), m_Out(out) {
    out->width = (width + factor - 1) / factor;
    out->height = (height + factor - 1) / factor;
    out->channels = channels;
    out->pixels.clear();
    // Reserved, not filled: a file that ends early never makes the whole
    // buffer resident.
    out->pixels.reserve(std::size_t(out->width) * out->height * channels);
    if (factor > 1) m_Sums.assign(std::size_t(width) * channels, 0);
}

void RowReducer::add(const uint8_t* row) {
    // Surplus rows are dropped, which keeps the output at the size reserved for it.
    if (m_Row == m_Height) return;
    ++m_Row;
    if (m_Factor == 1) {
        m_Out->pixels.insert(m_Out->pixels.end(), row, row + std::size_t(m_Width) * m_Channels);
        return;
    }
    // Rows add up column by column (a loop the compiler vectorises); the
    // boxes are summed across once per band of rows.
    uint32_t* __restrict sum = m_Sums.data();
    const std::size_t n = m_Sums.size();
    for (std::size_t i = 0; i < n; ++i) sum[i] += row[i];
    // The last row closes its band even when the band is short; otherwise the bottom pixels would
    // be missing.
    if (++m_RowsInBox == m_Factor || m_Row == m_Height) flush();
}

// Turns one band of column sums into one output row. Each box is divided by the pixels it really
// covers, so edge boxes are not darkened, and half the count is added to round to nearest: 1, 2, 3
// and 4 sum to 10, and (10 + 2) / 4 gives 3.
void RowReducer::flush() {
    const int c = m_Channels;
    const std::size_t at = m_Out->pixels.size();
    m_Out->pixels.resize(at + std::size_t(m_Out->width) * c);
    uint8_t* out = m_Out->pixels.data() + at;
    const uint32_t* column = m_Sums.data();
    for (int x0 = 0; x0 < m_Width; x0 += m_Factor, out += c) {
        const int n = std::min(m_Factor, m_Width - x0);
        const uint64_t count = uint64_t(n) * uint64_t(m_RowsInBox);
        // Needs 64 bits: at the largest factor a box can sum to 65535 * 65535 * 255, far above
        // 2^32.
        uint64_t box[4] = {};
        // The column pointer is not reset between boxes; it walks the sums once from left to
        // right.
        for (int i = 0; i < n; ++i, column += c)
            for (int k = 0; k < c; ++k) box[k] += column[k];
        for (int k = 0; k < c; ++k) out[k] = uint8_t((box[k] + count / 2) / count);
    }
    std::fill(m_Sums.begin(), m_Sums.end(), 0u);
    m_RowsInBox = 0;
}

} // namespace codec

bool decodeMemory(const uint8_t* data, std::size_t size, const std::string& name, Image* out,
                  std::string* error, int channels, int maxSide, std::size_t maxPixels) {
    if (!argumentsOk(out, channels, maxSide, maxPixels, name, error)) return false;
    // Checked before plan(), because Bytes takes a null data pointer to mean that it reads from a
    // file.
    if (!data || size == 0) {
        setError(error, name, "file is empty");
        return false;
    }
    codec::Job job;
    if (!plan(Bytes(data, size), name, channels, maxSide, maxPixels, &job, error)) return false;
    // The job points into the caller's buffer without copying it here.
    job.data = data;
    job.size = size;
    return runCodec(job, name, out, error);
}

bool decodeFile(const std::string& path, Image* out, std::string* error, int channels, int maxSide,
                std::size_t maxPixels) {
    if (!argumentsOk(out, channels, maxSide, maxPixels, path, error)) return false;
    uint64_t size = 0;
    std::string why;
    std::FILE* file = codec::openForReading(path, &size, &why);
    if (!file) {
        setError(error, path, why);
        return false;
    }
    codec::Job job;
    bool ok = false;
    // From here on each failure sets its message and falls through instead of returning, so that
    // the single fclose below is reached.
    if (size == 0) {
        setError(error, path, "file is empty");
    } else if (size > kMaxFileBytes) {
        setError(error, path, "file is larger than " + mib(kMaxFileBytes));
    } else if (plan(Bytes(file, size), path, channels, maxSide, maxPixels, &job, error)) {
        // The header checks have moved the file position, and the codec is to start at the first
        // byte.
        std::rewind(file);
        job.file = file;
        job.size = std::size_t(size);
        ok = runCodec(job, path, out, error);
    }
    std::fclose(file);
    return ok;
}

bool encodePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels,
               std::size_t stride, std::string* error) {
    std::string reason = "bad arguments";
    // The codec runs only if the arguments pass; until it writes its own reason, the preset one
    // stands. The stride is in bytes and may exceed the row, so padded rows are accepted.
    if (pixels && width >= 1 && height >= 1 && (channels == 3 || channels == 4) &&
        stride >= std::size_t(width) * channels &&
        codec::encodePng(path, pixels, width, height, channels, stride, &reason))
        return true;
    if (error) *error = "cannot write PNG '" + path + "': " + reason;
    return false;
}

// ---- I420 ------------------------------------------------------------------
// BT.601 limited range in 8-bit fixed point, the coefficients cameras and
// the usual converters use.

std::size_t i420Size(int width, int height) {
    // Chroma sides round up for odd pictures: 5 x 3 takes 15 bytes of Y and two planes of 3 x 2,
    // 27 in all. Invalid sides give 0.
    if (width < 1 || height < 1) return 0;
    const std::size_t cw = (std::size_t(width) + 1) / 2, ch = (std::size_t(height) + 1) / 2;
    return std::size_t(width) * height + 2 * cw * ch;
}

bool imageToI420(const Image& image, std::vector<uint8_t>* i420) {
    // The pixel count must match exactly, since the loops below index by the declared sides. A
    // fourth channel is accepted but not used.
    if (!i420 || image.width < 1 || image.height < 1 || (image.channels != 3 && image.channels != 4) ||
        image.pixels.size() != std::size_t(image.width) * image.height * image.channels)
        return false;
    const int w = image.width, h = image.height, cw = (w + 1) / 2, c = image.channels;
    i420->resize(i420Size(w, h));
    uint8_t* y = i420->data();
    uint8_t* u = y + std::size_t(w) * h;
    uint8_t* v = u + std::size_t(cw) * ((h + 1) / 2);
    const uint8_t* px = image.pixels.data();
    for (int row = 0; row < h; ++row) {
        const uint8_t* s = px + std::size_t(row) * w * c;
        uint8_t* out = y + std::size_t(row) * w;
        // The weights add up to 220, which maps black to 16 and white to (220 * 255 + 128) >> 8 =
        // 219, plus 16, so 235. No clamp is needed.
        for (int x = 0; x < w; ++x, s += c) out[x] = uint8_t(((66 * s[0] + 129 * s[1] + 25 * s[2] + 128) >> 8) + 16);
    }
    for (int cy = 0; cy < (h + 1) / 2; ++cy) {
        const uint8_t* top = px + std::size_t(2 * cy) * w * c;
        // On an odd height the last row stands in for the missing one below it, as x1 does for a
        // missing column. The average can then always divide by four.
        const uint8_t* bottom = 2 * cy + 1 < h ? top + std::size_t(w) * c : top;
        for (int cx = 0; cx < cw; ++cx) {
            const int x0 = 2 * cx, x1 = std::min(w - 1, x0 + 1);
            int rgb[3];
            for (int k = 0; k < 3; ++k)
                rgb[k] = (top[x0 * c + k] + top[x1 * c + k] + bottom[x0 * c + k] + bottom[x1 * c + k] + 2) >> 2;
            const std::size_t at = std::size_t(cy) * cw + cx;
            // Both sets of weights sum to zero, so any grey gives exactly 128, and the results
            // stay within 16 to 240.
            u[at] = uint8_t(((-38 * rgb[0] - 74 * rgb[1] + 112 * rgb[2] + 128) >> 8) + 128);
            v[at] = uint8_t(((112 * rgb[0] - 94 * rgb[1] - 18 * rgb[2] + 128) >> 8) + 128);
        }
    }
    return true;
}

// Checks nothing: the sides must be positive and i420 must hold i420Size(width, height) bytes. The
// output is RGBA with opaque alpha.
void i420ToImage(const uint8_t* i420, int width, int height, Image* out) {
    const int cw = (width + 1) / 2;
    const uint8_t* y = i420;
    const uint8_t* u = y + std::size_t(width) * height;
    const uint8_t* v = u + std::size_t(cw) * ((height + 1) / 2);
    out->width = width;
    out->height = height;
    out->channels = 4;
    out->pixels.resize(std::size_t(width) * height * 4);
    auto clamp = [](int x) { return uint8_t(x < 0 ? 0 : x > 255 ? 255 : x); };
    for (int row = 0; row < height; ++row) {
        const uint8_t* ys = y + std::size_t(row) * width;
        // Two rows, and below two columns, share one chroma sample, repeated without
        // interpolation.
        const uint8_t* us = u + std::size_t(row / 2) * cw;
        const uint8_t* vs = v + std::size_t(row / 2) * cw;
        uint8_t* d = out->pixels.data() + std::size_t(row) * width * 4;
        for (int x = 0; x < width; ++x, d += 4) {
            // White, Y 235 with neutral chroma, gives (298 * 219 + 128) >> 8 = 255. Y 255 would
            // give 278, and strong chroma can go below 0, so the results are clamped before they
            // are narrowed to bytes.
            const int luma = 298 * (ys[x] - 16) + 128, cb = us[x / 2] - 128, cr = vs[x / 2] - 128;
            d[0] = clamp((luma + 409 * cr) >> 8);
            d[1] = clamp((luma - 100 * cb - 208 * cr) >> 8);
            d[2] = clamp((luma + 516 * cb) >> 8);
            d[3] = 255;
        }
    }
}

} // namespace awimg
