#include "image_io.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <jpeglib.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <png.h>

namespace awimg {
namespace {

void setError(std::string* error, const std::string& name, const std::string& why) {
    if (error) *error = "cannot load picture '" + name + "': " + why;
}

// Pixels of one decoded picture, or a refusal when it is too large. The
// product is checked in 64 bits before anything is allocated.
bool checkSize(uint32_t width, uint32_t height, int channels, int maxSide,
               const std::string& name, std::string* error) {
    if (width == 0 || height == 0) {
        setError(error, name, "picture has no pixels");
        return false;
    }
    if (width > uint32_t(maxSide) || height > uint32_t(maxSide)) {
        setError(error, name, "picture is " + std::to_string(width) + " x " + std::to_string(height) +
                                  ", larger than the limit of " + std::to_string(maxSide) + " per side");
        return false;
    }
    const uint64_t bytes = uint64_t(width) * height * uint64_t(channels);
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) {
        setError(error, name, "picture is too large for this machine");
        return false;
    }
    return true;
}

// ---- PNG -------------------------------------------------------------------

// Everything the decoder changes lives here, not in locals of the function
// that calls setjmp, so nothing is indeterminate after a longjmp.
struct PngJob {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;
    int channels = 4;
    int maxSide = 0;
    std::string name;
    std::string reason;      // set by the error callback
    std::string sizeError;   // set when the header is refused
    png_structp png = nullptr;
    png_infop info = nullptr;
    Image image;
    std::vector<png_bytep> rows;
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (length > job->size - job->offset) png_error(png, "file is truncated");
    std::memcpy(out, job->data + job->offset, length);
    job->offset += length;
}

void pngError(png_structp png, png_const_charp message) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    job->reason = message ? message : "corrupt PNG data";
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

bool runPng(PngJob* job) {
    if (setjmp(png_jmpbuf(job->png))) return false;
    png_set_user_limits(job->png, png_uint_32(job->maxSide), png_uint_32(job->maxSide));
    png_set_read_fn(job->png, job, pngRead);
    png_read_info(job->png, job->info);

    const png_uint_32 width = png_get_image_width(job->png, job->info);
    const png_uint_32 height = png_get_image_height(job->png, job->info);
    if (!checkSize(width, height, job->channels, job->maxSide, job->name, &job->sizeError)) return false;

    const int colorType = png_get_color_type(job->png, job->info);
    png_set_expand(job->png);  // palette and low-bit grey to 8 bits, tRNS to alpha
    png_set_strip_16(job->png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(job->png);
    const bool hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(job->png, job->info, PNG_INFO_tRNS);
    if (job->channels == 4 && !hasAlpha) png_set_filler(job->png, 0xff, PNG_FILLER_AFTER);
    if (job->channels == 3 && hasAlpha) png_set_strip_alpha(job->png);
    png_set_interlace_handling(job->png);
    png_read_update_info(job->png, job->info);
    if (png_get_rowbytes(job->png, job->info) != std::size_t(width) * job->channels) {
        job->reason = "unsupported PNG layout";
        return false;
    }

    job->image.width = int(width);
    job->image.height = int(height);
    job->image.channels = job->channels;
    job->image.pixels.resize(std::size_t(width) * height * job->channels);
    job->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        job->rows[y] = job->image.pixels.data() + std::size_t(y) * width * job->channels;
    png_read_image(job->png, job->rows.data());
    png_read_end(job->png, nullptr);
    return true;
}

bool decodePng(const uint8_t* data, std::size_t size, const std::string& name, Image* out,
               std::string* error, int channels, int maxSide) {
    // IHDR is the first chunk: refuse an oversized picture with its size
    // before libpng's own limit turns it into a generic header error.
    if (size >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0) {
        auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
        if (!checkSize(be32(data + 16), be32(data + 20), channels, maxSide, name, error)) return false;
    }
    PngJob job;
    job.data = data;
    job.size = size;
    job.channels = channels;
    job.maxSide = maxSide;
    job.name = name;
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, pngError, pngWarning);
    if (!job.png) {
        setError(error, name, "out of memory");
        return false;
    }
    job.info = png_create_info_struct(job.png);
    const bool ok = job.info && runPng(&job);
    png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, nullptr);
    if (!ok) {
        if (!job.sizeError.empty()) {
            if (error) *error = job.sizeError;
        } else {
            setError(error, name, "corrupt or truncated PNG (" + (job.reason.empty() ? std::string("bad data") : job.reason) + ")");
        }
        return false;
    }
    *out = std::move(job.image);
    return true;
}

// ---- JPEG ------------------------------------------------------------------

// A progressive file can demand unbounded work with endless tiny scans.
constexpr int kMaxJpegScans = 500;

struct JpegJob {
    jpeg_error_mgr errorManager;   // first member: the library casts to it
    jmp_buf jump;
    jpeg_decompress_struct cinfo;
    jpeg_progress_mgr progress;
    char reason[JMSG_LENGTH_MAX] = {};
    int warnings = 0;
    bool tooManyScans = false;
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    int channels = 4;
    int maxSide = 0;
    std::string name;
    std::string refusal;  // set when the header is refused
    Image image;
};

void jpegErrorExit(j_common_ptr cinfo) {
    auto* job = reinterpret_cast<JpegJob*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, job->reason);
    std::longjmp(job->jump, 1);
}

// Warnings (premature end of data, corrupt segments) mean the picture would
// come out partly grey: they count as failures.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
    auto* job = reinterpret_cast<JpegJob*>(cinfo->err);
    if (level < 0) {
        if (job->warnings++ == 0) (*cinfo->err->format_message)(cinfo, job->reason);
    }
}

void jpegProgress(j_common_ptr cinfo) {
    auto* job = reinterpret_cast<JpegJob*>(cinfo->err);
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxJpegScans) {
        job->tooManyScans = true;
        std::snprintf(job->reason, sizeof job->reason, "more than %d scans", kMaxJpegScans);
        std::longjmp(job->jump, 1);
    }
}

bool runJpeg(JpegJob* job) {
    if (setjmp(job->jump)) return false;
    jpeg_create_decompress(&job->cinfo);
    job->cinfo.mem->max_memory_to_use = long(256) << 20;
    job->cinfo.progress = &job->progress;
    jpeg_mem_src(&job->cinfo, job->data, static_cast<unsigned long>(job->size));
    jpeg_read_header(&job->cinfo, TRUE);
    if (job->cinfo.jpeg_color_space == JCS_CMYK || job->cinfo.jpeg_color_space == JCS_YCCK) {
        setError(&job->refusal, job->name, "CMYK JPEG is not supported");
        return false;
    }
    if (!checkSize(job->cinfo.image_width, job->cinfo.image_height, job->channels, job->maxSide, job->name,
                   &job->refusal))
        return false;
    job->cinfo.out_color_space = job->channels == 4 ? JCS_EXT_RGBA : JCS_RGB;
    jpeg_start_decompress(&job->cinfo);
    if (job->cinfo.output_components != job->channels) {
        setError(&job->refusal, job->name, "unsupported JPEG colour model");
        return false;
    }
    const std::size_t rowBytes = std::size_t(job->cinfo.output_width) * job->channels;
    job->image.width = int(job->cinfo.output_width);
    job->image.height = int(job->cinfo.output_height);
    job->image.channels = job->channels;
    job->image.pixels.resize(rowBytes * job->cinfo.output_height);
    while (job->cinfo.output_scanline < job->cinfo.output_height) {
        JSAMPROW row = job->image.pixels.data() + rowBytes * job->cinfo.output_scanline;
        if (jpeg_read_scanlines(&job->cinfo, &row, 1) != 1) break;
        if (job->warnings) return false;
    }
    if (job->cinfo.output_scanline < job->cinfo.output_height) return false;
    jpeg_finish_decompress(&job->cinfo);
    return job->warnings == 0;
}

bool decodeJpeg(const uint8_t* data, std::size_t size, const std::string& name, Image* out,
                std::string* error, int channels, int maxSide) {
    auto job = std::make_unique<JpegJob>();
    job->data = data;
    job->size = size;
    job->channels = channels;
    job->maxSide = maxSide;
    job->name = name;
    job->cinfo.err = jpeg_std_error(&job->errorManager);
    job->errorManager.error_exit = jpegErrorExit;
    job->errorManager.emit_message = jpegEmitMessage;
    job->progress.progress_monitor = jpegProgress;
    const bool ok = runJpeg(job.get());
    jpeg_destroy_decompress(&job->cinfo);
    if (!ok) {
        if (!job->refusal.empty()) {
            if (error) *error = job->refusal;
        } else {
            setError(error, name, std::string("corrupt or truncated JPEG (") +
                                      (job->reason[0] ? job->reason : "bad data") + ")");
        }
        return false;
    }
    *out = std::move(job->image);
    return true;
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    errno = 0;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        setError(error, path, errno == ENOENT ? "no such file" : std::strerror(errno));
        return false;
    }
    std::vector<uint8_t> buf;
    uint8_t chunk[1 << 16];
    bool ok = true;
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
        if (n == 0) {
            if (std::ferror(f)) {
                setError(error, path, "read error");
                ok = false;
            }
            break;
        }
        if (buf.size() + n > kMaxFileBytes) {
            setError(error, path, "file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
            ok = false;
            break;
        }
        buf.insert(buf.end(), chunk, chunk + n);
    }
    std::fclose(f);
    if (ok) *bytes = std::move(buf);
    return ok;
}

} // namespace

bool decodeMemory(const uint8_t* data, std::size_t size, const std::string& name, Image* out,
                  std::string* error, int channels, int maxSide) {
    if (!out || (channels != 3 && channels != 4) || maxSide < 1) {
        setError(error, name, "bad decode arguments");
        return false;
    }
    if (!data || size == 0) {
        setError(error, name, "file is empty");
        return false;
    }
    static const uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size >= 8 && std::memcmp(data, kPngMagic, 8) == 0)
        return decodePng(data, size, name, out, error, channels, maxSide);
    if (size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
        return decodeJpeg(data, size, name, out, error, channels, maxSide);
    setError(error, name, "unsupported format (not PNG or JPEG)");
    return false;
}

bool decodeFile(const std::string& path, Image* out, std::string* error, int channels, int maxSide) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, &bytes, error)) return false;
    return decodeMemory(bytes.data(), bytes.size(), path, out, error, channels, maxSide);
}

bool encodePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels,
               std::size_t stride, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "cannot write PNG '" + path + "': " + why;
        return false;
    };
    if (!pixels || width < 1 || height < 1 || (channels != 3 && channels != 4) ||
        stride < std::size_t(width) * channels)
        return fail("bad arguments");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail(std::strerror(errno));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    if (ok) {
        if (setjmp(png_jmpbuf(png))) {
            ok = false;
        } else {
            png_init_io(png, f);
            png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                         channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_write_info(png, info);
            for (int y = 0; y < height; ++y)
                png_write_row(png, const_cast<png_bytep>(pixels + stride * std::size_t(y)));
            png_write_end(png, nullptr);
        }
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    if (std::fclose(f) != 0) ok = false;
    return ok ? true : fail("write failed");
}

std::size_t i420Size(int width, int height) {
    if (width < 1 || height < 1) return 0;
    const std::size_t cw = (std::size_t(width) + 1) / 2, ch = (std::size_t(height) + 1) / 2;
    return std::size_t(width) * height + 2 * cw * ch;
}

bool imageToI420(const Image& image, std::vector<uint8_t>* i420) {
    if (!i420 || image.width < 1 || image.height < 1 ||
        image.pixels.size() != std::size_t(image.width) * image.height * image.channels)
        return false;
    const int w = image.width, h = image.height, cw = (w + 1) / 2;
    i420->resize(i420Size(w, h));
    uint8_t* y = i420->data();
    uint8_t* u = y + std::size_t(w) * h;
    uint8_t* v = u + std::size_t(cw) * ((h + 1) / 2);
    // libyuv names formats by their little-endian word order: bytes R,G,B,A
    // are "ABGR", bytes R,G,B are "RAW".
    if (image.channels == 4)
        return libyuv::ABGRToI420(image.pixels.data(), w * 4, y, w, u, cw, v, cw, w, h) == 0;
    if (image.channels == 3)
        return libyuv::RAWToI420(image.pixels.data(), w * 3, y, w, u, cw, v, cw, w, h) == 0;
    return false;
}

void i420ToImage(const uint8_t* i420, int width, int height, Image* out) {
    const int cw = (width + 1) / 2;
    const uint8_t* y = i420;
    const uint8_t* u = y + std::size_t(width) * height;
    const uint8_t* v = u + std::size_t(cw) * ((height + 1) / 2);
    out->width = width;
    out->height = height;
    out->channels = 4;
    out->pixels.resize(std::size_t(width) * height * 4);
    libyuv::I420ToABGR(y, width, u, cw, v, cw, out->pixels.data(), width * 4, width, height);
}

} // namespace awimg
