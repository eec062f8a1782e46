// The codecs on Linux: libpng row by row, libjpeg-turbo with its scaled
// decoding (the DCT itself reduces by 2, 4 or 8), both feeding the box
// reduction so no buffer of the full picture ever exists (except for an
// interlaced PNG, which image_io.cc bounds).
#include "picture_codec.h"

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include <jpeglib.h>
#include <png.h>

namespace awimg {
namespace codec {
namespace {

// ---- PNG -------------------------------------------------------------------

// Everything the decoder changes lives here, not in locals of the function
// that calls setjmp, so nothing is indeterminate after a longjmp.
struct PngJob {
    const Job* job = nullptr;
    // Bytes of job->data already handed to libpng. It stays 0 when a file is read, since the FILE
    // keeps its own position.
    std::size_t offset = 0;
    std::string reason;  // set by the error callback
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<uint8_t> rows;  // one row, or the whole picture when interlaced
    std::vector<png_bytep> rowPointers;
};

// Serves libpng's request for exactly length bytes. Running short goes through png_error, which
// does not return, so the offset moves only after a full copy.
void pngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* p = static_cast<PngJob*>(png_get_io_ptr(png));
    const Job& job = *p->job;
    if (job.file) {
        if (std::fread(out, 1, length, job.file) != length) png_error(png, "file is truncated");
        return;
    }
    // Compared by subtraction so that offset + length cannot wrap: with size 100 and offset 90, a
    // request for 10 passes and one for 11 fails.
    if (length > job.size - p->offset) png_error(png, "file is truncated");
    std::memcpy(out, job.data + p->offset, length);
    p->offset += length;
}

// libpng forbids this callback to return. The text is stored first, then the jump lands in
// runPng's setjmp, which returns false, and decodePng passes the reason on.
void pngError(png_structp png, png_const_charp message) {
    auto* p = static_cast<PngJob*>(png_get_error_ptr(png));
    p->reason = message ? message : "corrupt PNG data";
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Sends the picture to the reducer or straight into out->pixels. A libpng error can jump out of
// the calls below, so no local here has a destructor: the buffers live in PngJob, the reducer in
// decodePng, which also frees the libpng structures on either outcome.
bool runPng(PngJob* p, RowReducer* reducer, Image* out) {
    const Job& job = *p->job;
    if (setjmp(png_jmpbuf(p->png))) return false;
    png_set_user_limits(p->png, png_uint_32(job.width), png_uint_32(job.height));
    png_set_read_fn(p->png, p, pngRead);
    png_read_info(p->png, p->info);
    if (png_get_image_width(p->png, p->info) != png_uint_32(job.width) ||
        png_get_image_height(p->png, p->info) != png_uint_32(job.height)) {
        p->reason = "header changed while reading";
        return false;
    }
    const int colorType = png_get_color_type(p->png, p->info);
    png_set_expand(p->png);  // palette and low-bit grey to 8 bits, tRNS to alpha
    png_set_strip_16(p->png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(p->png);
    // Palette, grey or RGB pictures can carry transparency in a tRNS chunk that the colour type
    // does not show, and png_set_expand turns it into alpha. Both are tested before a channel is
    // added or dropped.
    const bool hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(p->png, p->info, PNG_INFO_tRNS);
    if (job.channels == 4 && !hasAlpha) png_set_filler(p->png, 0xff, PNG_FILLER_AFTER);
    if (job.channels == 3 && hasAlpha) png_set_strip_alpha(p->png);
    const int passes = png_set_interlace_handling(p->png);
    // Applies the transformations requested above, so it must follow them. Only then does
    // png_get_rowbytes describe the output row: 100 pixels at 4 channels must give 400, or rows
    // would not fit buffers sized from rowBytes.
    png_read_update_info(p->png, p->info);
    const std::size_t rowBytes = std::size_t(job.width) * job.channels;
    if (png_get_rowbytes(p->png, p->info) != rowBytes) {
        p->reason = "unsupported PNG layout";
        return false;
    }
    if (passes == 1) {
        p->rows.resize(rowBytes);
        for (int y = 0; y < job.height; ++y) {
            png_read_row(p->png, p->rows.data(), nullptr);
            reducer->add(p->rows.data());
        }
    } else if (job.factor == 1) {
        // Passes fill the picture in place: decode straight into the result.
        out->pixels.resize(rowBytes * job.height);
        p->rowPointers.resize(job.height);
        for (int y = 0; y < job.height; ++y) p->rowPointers[y] = out->pixels.data() + rowBytes * y;
        png_read_image(p->png, p->rowPointers.data());
    } else {
        // Interlaced and reduced: the reducer needs finished rows from top to bottom, but the last
        // pass still fills in rows, so the whole picture is held first and added afterwards.
        p->rows.resize(rowBytes * job.height);
        p->rowPointers.resize(job.height);
        for (int y = 0; y < job.height; ++y) p->rowPointers[y] = p->rows.data() + rowBytes * y;
        png_read_image(p->png, p->rowPointers.data());
        for (int y = 0; y < job.height; ++y) reducer->add(p->rowPointers[y]);
    }
    // Reads on to the end chunk, so a file cut off after its last pixel row still fails.
    png_read_end(p->png, nullptr);
    return true;
}

bool decodePng(const Job& job, Image* out, std::string* reason) {
    RowReducer reducer(job.width, job.height, job.channels, job.factor, out);
    PngJob p;
    p.job = &job;
    p.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &p, pngError, pngWarning);
    if (!p.png) {
        *reason = "out of memory";
        return false;
    }
    p.info = png_create_info_struct(p.png);
    const bool ok = p.info && runPng(&p, &reducer, out);
    png_destroy_read_struct(&p.png, p.info ? &p.info : nullptr, nullptr);
    if (!ok) *reason = p.reason.empty() ? "bad data" : p.reason;
    return ok;
}

// ---- JPEG ------------------------------------------------------------------

struct JpegJob {
    jpeg_error_mgr errorManager;  // first member: the library casts to it
    jmp_buf jump;
    jpeg_decompress_struct cinfo;
    char reason[JMSG_LENGTH_MAX] = {};
    int warnings = 0;
    std::vector<uint8_t> row;
};

// The library's default handler would end the process. This one finds the JpegJob through
// cinfo->err, keeps the message and jumps back into runJpeg.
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

// The largest of the codec's scales 1/1, 1/2, 1/4, 1/8 that divides the
// reduction: the rest is left to the box.
int dctScale(int factor) {
    // Factor 12 gives 4 and leaves a box of 3; 16 gives 8 and leaves 2; an odd factor gives 1 and
    // the box does all the work.
    int scale = 1;
    while (scale < 8 && factor % (scale * 2) == 0) scale *= 2;
    return scale;
}

bool runJpeg(JpegJob* p, const Job& job, RowReducer* reducer) {
    // Set before the first library call, because jpeg_create_decompress can itself fail through
    // jpegErrorExit.
    if (setjmp(p->jump)) return false;
    jpeg_create_decompress(&p->cinfo);
    // The coefficients of a multi-scan file were weighed before; this only
    // backs that up (there is no backing store: over it is an error).
    p->cinfo.mem->max_memory_to_use = long(kMaxJpegCoefficientBytes + (std::size_t(32) << 20));
    if (job.file)
        jpeg_stdio_src(&p->cinfo, job.file);
    else
        jpeg_mem_src(&p->cinfo, job.data, static_cast<unsigned long>(job.size));
    jpeg_read_header(&p->cinfo, TRUE);
    if (p->cinfo.image_width != JDIMENSION(job.width) || p->cinfo.image_height != JDIMENSION(job.height)) {
        std::snprintf(p->reason, sizeof p->reason, "header changed while reading");
        return false;
    }
    const int scale = dctScale(job.factor);
    p->cinfo.scale_num = 1;
    p->cinfo.scale_denom = unsigned(scale);
    p->cinfo.out_color_space = job.channels == 4 ? JCS_EXT_RGBA : JCS_RGB;
    jpeg_start_decompress(&p->cinfo);
    // The codec rounds scaled sizes up, as here: 1001 pixels at scale 4 give 251. A wider row than
    // that would overrun the buffer decodeJpeg sized.
    if (p->cinfo.output_components != job.channels ||
        p->cinfo.output_width != JDIMENSION((job.width + scale - 1) / scale) ||
        p->cinfo.output_height != JDIMENSION((job.height + scale - 1) / scale)) {
        std::snprintf(p->reason, sizeof p->reason, "unsupported JPEG layout");
        return false;
    }
    while (p->cinfo.output_scanline < p->cinfo.output_height) {
        JSAMPROW row = p->row.data();
        if (jpeg_read_scanlines(&p->cinfo, &row, 1) != 1) break;
        if (p->warnings) return false;
        reducer->add(p->row.data());
    }
    if (p->cinfo.output_scanline < p->cinfo.output_height) return false;
    // Reads up to the end marker and can warn as well, hence one more look at the counter.
    jpeg_finish_decompress(&p->cinfo);
    return p->warnings == 0;
}

bool decodeJpeg(const Job& job, Image* out, std::string* reason) {
    // Rounding up twice equals rounding up once: 1001 wide with factor 12 is 251 after scale 4,
    // then 84 after the box of 3, just as 1001 / 12 rounded up. runJpeg derives the same scale
    // from the same function.
    const int scale = dctScale(job.factor);
    const int width = (job.width + scale - 1) / scale, height = (job.height + scale - 1) / scale;
    RowReducer reducer(width, height, job.channels, job.factor / scale, out);
    // make_unique zeroes cinfo, so jpeg_destroy_decompress finds no stray memory manager pointer
    // if creation fails early.
    auto p = std::make_unique<JpegJob>();
    p->row.resize(std::size_t(width) * job.channels);
    p->cinfo.err = jpeg_std_error(&p->errorManager);
    p->errorManager.error_exit = jpegErrorExit;
    p->errorManager.emit_message = jpegEmitMessage;
    const bool ok = runJpeg(p.get(), job, &reducer);
    jpeg_destroy_decompress(&p->cinfo);
    if (!ok) *reason = p->reason[0] ? p->reason : "bad data";
    return ok;
}

} // namespace

// A codec's success counts only if the buffer matches the size recorded in out: 84 x 50 at 4
// channels must hold 16800 bytes.
bool decode(const Job& job, Image* out, std::string* reason) {
    const bool ok = job.format == Format::Png ? decodePng(job, out, reason) : decodeJpeg(job, out, reason);
    return ok && out->pixels.size() == std::size_t(out->width) * out->height * out->channels;
}

std::FILE* openForReading(const std::string& path, uint64_t* size, std::string* reason) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    struct stat st;
    if (!f) {
        *reason = errno == ENOENT ? "no such file" : std::strerror(errno);
        return nullptr;
    }
    // On Linux fopen can open a directory for reading, so the type is checked. Asking the
    // descriptor, not the path, makes type and size those of the very file handed to the caller,
    // who then owns it.
    if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        std::fclose(f);
        return nullptr;
    }
    *size = uint64_t(st.st_size);
    return f;
}

bool encodePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels,
               std::size_t stride, std::string* reason) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *reason = std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    if (ok) {
        // No error callback was given, so libpng's own handler prints the message and jumps here;
        // the cleanup below then runs as usual.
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
    // Buffered bytes may be written only now, so a full disk can first show up as a failing
    // fclose.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) *reason = "write failed";
    return ok;
}

} // namespace codec
} // namespace awimg
