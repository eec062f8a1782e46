// Peak memory of choosing a background picture, measured on a child process
// (picture_memory_probe) that does what the plugin does for a host: one
// aw_effect_bg_pic call. The big pictures are written here row by row with
// libpng and libjpeg, so neither this process nor the repository ever holds
// one whole. One table: forged headers ("bombs"), valid 16384 x 16384
// pictures, and the same cut in half.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kSide = 16384;

// Named by the process too, as two builds' suites may run at once on one
// machine; kept pictures (PICTURE_MEMORY_KEEP) get plain names.
std::string tempFile(const std::string& name) {
    const std::string run = std::getenv("PICTURE_MEMORY_KEEP") ? "" : std::to_string(::getpid()) + "_";
    return ::testing::TempDir() + "picture_memory_" + run + name;
}

// A photograph-like RGB row: smooth ramps with soft blobs, neither flat
// (which compresses to nothing) nor noise (which makes huge files).
void fillRow(int y, int width, std::vector<uint8_t>* row) {
    row->resize(std::size_t(width) * 3);
    for (int x = 0; x < width; ++x) {
        uint8_t* p = row->data() + std::size_t(x) * 3;
        p[0] = uint8_t(x >> 6);
        p[1] = uint8_t(y >> 6);
        p[2] = uint8_t(((x >> 7) + (y >> 7)) & 1 ? 200 : 60);
    }
}

void writePng(const std::string& path, int width, int height) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        ADD_FAILURE() << "libpng failed writing " << path;
    } else {
        png_init_io(png, f);
        png_set_compression_level(png, 1);
        png_set_filter(png, 0, PNG_FILTER_SUB);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<uint8_t> row;
        for (int y = 0; y < height; ++y) {
            fillRow(y, width, &row);
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Baseline 4:2:0 JPEG (Huffman or arithmetic coded) to a file, or to *memory
// when file is null.
void writeJpeg(FILE* file, std::vector<uint8_t>* memory, int width, int height, int quality, bool texture,
               bool arithmetic = false) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (file)
        jpeg_stdio_dest(&cinfo, file);
    else
        jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.arith_code = arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row;
    while (cinfo.next_scanline < cinfo.image_height) {
        fillRow(int(cinfo.next_scanline), width, &row);
        // A little texture, so a small picture is not almost empty.
        if (texture)
            for (std::size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(row[i] + (i * 2654435761u >> 28));
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (memory) memory->assign(buffer, buffer + size);
    std::free(buffer);
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out->push_back(uint8_t(v >> s));
}

void pngChunk(std::vector<uint8_t>* out, const char* type, const std::vector<uint8_t>& body) {
    put32(out, uint32_t(body.size()));
    const std::size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), body.begin(), body.end());
    put32(out, uint32_t(crc32(0, out->data() + start, uInt(out->size() - start))));
}

// 74 bytes: a well-formed PNG of 16384 x 16384 RGBA whose data is a few
// rows of zeros.
std::vector<uint8_t> pngBomb() {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put32(&ihdr, kSide);
    put32(&ihdr, kSide);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    pngChunk(&out, "IHDR", ihdr);
    std::vector<uint8_t> zeros(2000), data(64);
    uLongf length = uLongf(data.size());
    compress2(data.data(), &length, zeros.data(), uLong(zeros.size()), 9);
    data.resize(length);
    pngChunk(&out, "IDAT", data);
    pngChunk(&out, "IEND", {});
    return out;
}

// A real JPEG of 400 x 300 whose frame header claims 16384 x 16384.
// Arithmetic coded, the data runs out without the decoder saying so.
std::vector<uint8_t> jpegBomb(bool arithmetic) {
    std::vector<uint8_t> out;
    writeJpeg(nullptr, &out, 400, 300, 95, true, arithmetic);
    for (std::size_t i = 2; i + 9 < out.size(); ++i) {
        if (out[i] == 0xff && out[i + 1] == (arithmetic ? 0xc9 : 0xc0)) {
            out[i + 5] = out[i + 7] = kSide >> 8;
            out[i + 6] = out[i + 8] = kSide & 0xff;
            break;
        }
    }
    return out;
}

void copyHalf(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    FILE* out = std::fopen(to.c_str(), "wb");
    ASSERT_TRUE(in && out);
    std::fseek(in, 0, SEEK_END);
    long left = std::ftell(in) / 2;
    std::rewind(in);
    std::vector<char> buf(1 << 20);
    while (left > 0) {
        const std::size_t n = std::fread(buf.data(), 1, std::min<std::size_t>(buf.size(), std::size_t(left)), in);
        if (n == 0) break;
        std::fwrite(buf.data(), 1, n, out);
        left -= long(n);
    }
    std::fclose(in);
    std::fclose(out);
}

struct ProbeRun {
    int status = -1;
    long peakKiB = 0;
    double seconds = 0;
    std::string output;
};

ProbeRun runProbe(const std::string& picture) {
    ProbeRun run;
    const std::string outPath = picture + ".out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string exe = PROBE_EXE;
    std::vector<char*> argv = {exe.data(), const_cast<char*>(picture.c_str()), nullptr};
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKiB = usage.ru_maxrss;  // KiB on Linux
    if (FILE* f = std::fopen(outPath.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) run.output += line;
        std::fclose(f);
    }
    return run;
}

struct Case {
    const char* label;
    const char* file;
    bool accepted;
    long maxMiB;
};

const Case kCases[] = {
    {"BombPng", "bomb.png", false, 128},  {"BombJpeg", "bomb.jpg", false, 128},
    {"BombArith", "arith.jpg", false, 128},
    {"ValidPng", "big.png", true, 256},   {"ValidJpeg", "big.jpg", true, 256},
    {"CutPng", "cut.png", false, 256},    {"CutJpeg", "cut.jpg", false, 256},
};

// One test for the whole table: the big pictures take seconds to write and
// are made once.
TEST(PictureMemory, EachPictureStaysWithinItsBound) {
    writeBytes(tempFile("bomb.png"), pngBomb());
    writeBytes(tempFile("bomb.jpg"), jpegBomb(false));
    writeBytes(tempFile("arith.jpg"), jpegBomb(true));
    writePng(tempFile("big.png"), kSide, kSide);
    FILE* big = std::fopen(tempFile("big.jpg").c_str(), "wb");
    ASSERT_NE(big, nullptr);
    writeJpeg(big, nullptr, kSide, kSide, 85, false);
    std::fclose(big);
    copyHalf(tempFile("big.png"), tempFile("cut.png"));
    copyHalf(tempFile("big.jpg"), tempFile("cut.jpg"));

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string path = tempFile(c.file);
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << path;
        std::fseek(f, 0, SEEK_END);
        const long bytes = std::ftell(f);
        std::fclose(f);

        const ProbeRun run = runProbe(path);
        ASSERT_GE(run.status, 0) << "the probe did not run or crashed: " << run.output;
        // The table for bench/README.md.
        std::printf("%-10s %10ld bytes  %s  peak %4ld MiB  %.2f s\n", c.label, bytes,
                    run.status == 0 ? "accepted" : "refused ", run.peakKiB / 1024, run.seconds);
        EXPECT_EQ(run.status == 0, c.accepted) << run.output;
        EXPECT_LE(run.peakKiB, c.maxMiB * 1024) << run.output;
    }
    // PICTURE_MEMORY_KEEP=1 leaves the pictures in the test's temp folder,
    // for measuring avhost itself on them.
    if (std::getenv("PICTURE_MEMORY_KEEP")) return;
    for (const Case& c : kCases) {
        std::remove(tempFile(c.file).c_str());
        std::remove((tempFile(c.file) + ".out").c_str());
    }
}

} // namespace
