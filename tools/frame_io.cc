#include "frame_io.h"

#include "image_io.h"
#include "options.h"

#include <libyuv/scale_argb.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace avhost {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::string systemError(const std::string& path) {
    return path + ": " + std::strerror(errno);
}

bool endsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and its missing parents as directories.
Failure makeDirectories(const std::string& path) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return otherFailure(systemError(part));
        if (!isDirectory(part)) return badInput(part + " exists and is not a directory");
    }
    return {};
}

Failure makeParentDirectories(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return {};
    return makeDirectories(path.substr(0, slash));
}

class Y4mFileSource : public FrameSource {
public:
    Y4mFileSource(std::FILE* file, std::string path, int maxFrames)
        : m_File(file), m_Path(std::move(path)), m_Source(file), m_Reader(m_Source), m_MaxFrames(maxFrames) {}
    ~Y4mFileSource() override { std::fclose(m_File); }

    Failure open() {
        std::string error;
        if (!m_Reader.readHeader(&m_Info, &error)) return badInput(m_Path + ": " + error);
        // A clip without frame tags has a known frame count; tags only make it smaller.
        struct stat st;
        const long here = std::ftell(m_File);
        if (::fstat(fileno(m_File), &st) == 0 && S_ISREG(st.st_mode) && here >= 0) {
            const std::size_t perFrame = y4m::frameSize(m_Info.width, m_Info.height) + 6;
            const std::size_t frames = (std::size_t(st.st_size) - std::size_t(here)) / perFrame;
            m_Expected = int(std::min<std::size_t>(frames, kMaxFrames));
            if (m_MaxFrames > 0) m_Expected = std::min(m_Expected, m_MaxFrames);
        }
        return {};
    }

    int expectedFrames() const override { return m_Expected; }

    bool next(std::vector<uint8_t>* frame, Failure* failure) override {
        const int limit = m_MaxFrames > 0 ? m_MaxFrames : kMaxFrames;
        if (m_Reader.framesRead() >= limit) return false;
        std::string error;
        switch (m_Reader.readFrame(frame, &error)) {
        case y4m::ReadStatus::Frame: return true;
        case y4m::ReadStatus::End: return false;
        case y4m::ReadStatus::Error: break;
        }
        if (std::ferror(m_File)) error = systemError(m_Path);
        *failure = badInput(m_Path + ": " + error);
        return false;
    }

private:
    std::FILE* m_File;
    std::string m_Path;
    y4m::FileSource m_Source;
    y4m::Reader m_Reader;
    int m_MaxFrames;
    int m_Expected = -1;
};

class StillSource : public FrameSource {
public:
    StillSource(std::vector<uint8_t> frame, int width, int height, int count)
        : m_Frame(std::move(frame)), m_Count(count) {
        m_Info.width = width;
        m_Info.height = height;
        m_Info.aspectNum = m_Info.aspectDen = 1;
    }
    int expectedFrames() const override { return m_Count; }
    bool next(std::vector<uint8_t>* frame, Failure*) override {
        if (m_Given >= m_Count) return false;
        ++m_Given;
        *frame = m_Frame;
        return true;
    }

private:
    std::vector<uint8_t> m_Frame;
    int m_Count;
    int m_Given = 0;
};

class Y4mSink : public FrameSink {
public:
    Y4mSink(std::FILE* file, std::string path) : m_File(file), m_Path(std::move(path)), m_Writer(file) {}
    ~Y4mSink() override {
        if (m_File) std::fclose(m_File);
    }
    Failure writeHeader(const y4m::StreamInfo& info) {
        m_FrameBytes = y4m::frameSize(info.width, info.height);
        return m_Writer.writeHeader(info) ? Failure{} : otherFailure(systemError(m_Path));
    }
    Failure write(const uint8_t* frame, int) override {
        return m_Writer.writeFrame(frame, m_FrameBytes) ? Failure{} : otherFailure(systemError(m_Path));
    }
    Failure finish() override {
        std::FILE* f = m_File;
        m_File = nullptr;
        return std::fclose(f) == 0 ? Failure{} : otherFailure(systemError(m_Path));
    }

private:
    std::FILE* m_File;
    std::string m_Path;
    y4m::Writer m_Writer;
    std::size_t m_FrameBytes = 0;
};

std::string pngFramePath(const std::string& dir, int index) {
    char name[32];
    std::snprintf(name, sizeof(name), "frame_%06d.png", index);
    return (dir.empty() || dir.back() == '/') ? dir + name : dir + "/" + name;
}

class PngDirSink : public FrameSink {
public:
    PngDirSink(std::string dir, const y4m::StreamInfo& info, bool force)
        : m_Dir(std::move(dir)), m_Width(info.width), m_Height(info.height), m_Force(force) {}
    Failure write(const uint8_t* frame, int index) override {
        const std::string path = pngFramePath(m_Dir, index);
        if (!m_Force) {
            struct stat st;
            if (::stat(path.c_str(), &st) == 0) return badInput(path + " exists (use --force to overwrite)");
        }
        return writeFramePng(path, frame, m_Width, m_Height);
    }

private:
    std::string m_Dir;
    int m_Width, m_Height;
    bool m_Force;
};

} // namespace

std::unique_ptr<FrameSource> openSource(const std::string& path, int maxFrames, Failure* failure) {
    if (isDirectory(path)) {
        *failure = badInput(path + " is a directory, not a clip or picture");
        return nullptr;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *failure = badInput(systemError(path));
        return nullptr;
    }
    char magic[9] = {};
    const std::size_t got = std::fread(magic, 1, sizeof(magic), file);
    if (got == sizeof(magic) && std::memcmp(magic, "YUV4MPEG2", sizeof(magic)) == 0) {
        std::rewind(file);
        auto source = std::make_unique<Y4mFileSource>(file, path, maxFrames);
        *failure = source->open();
        if (*failure) return nullptr;
        return source;
    }
    std::fclose(file);

    awimg::Image image;
    std::string error;
    if (!awimg::decodeFile(path, &image, &error, 4, y4m::kMaxSide)) {
        *failure = badInput(error + " (input must be a Y4M clip or a PNG/JPEG picture)");
        return nullptr;
    }
    std::vector<uint8_t> frame;
    if (!awimg::imageToI420(image, &frame)) {
        *failure = otherFailure(path + ": could not convert the picture to I420");
        return nullptr;
    }
    return std::make_unique<StillSource>(std::move(frame), image.width, image.height,
                                         maxFrames > 0 ? maxFrames : kDefaultStillFrames);
}

OutKind outKind(const std::string& out) {
    if (out.empty()) return OutKind::None;
    if (endsWith(out, ".y4m")) return OutKind::Y4m;
    if (endsWith(out, ".png")) return OutKind::PngFile;
    if (out.back() == '/' || isDirectory(out)) return OutKind::PngDir;
    return OutKind::Unknown;
}

Failure checkOutputPath(const std::string& path, const std::string& input, bool force) {
    struct stat out;
    if (::stat(path.c_str(), &out) != 0) return {};
    struct stat in;
    if (!input.empty() && ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        return badInput(path + " is the input; choose another output");
    if (S_ISDIR(out.st_mode)) return badInput(path + " is a directory");
    if (!force) return badInput(path + " exists (use --force to overwrite)");
    return {};
}

std::unique_ptr<FrameSink> openSink(const std::string& out, const std::string& input,
                                    const y4m::StreamInfo& info, bool force, Failure* failure) {
    switch (outKind(out)) {
    case OutKind::None:
    case OutKind::PngFile:
        return nullptr;
    case OutKind::Unknown:
        *failure = badInput("--out " + out + ": name a FILE.y4m, a DIR/ or a FILE.png");
        return nullptr;
    case OutKind::PngDir: {
        if ((*failure = makeDirectories(out))) return nullptr;
        if ((*failure = checkOutputPath(pngFramePath(out, 1), input, force))) return nullptr;
        return std::make_unique<PngDirSink>(out, info, force);
    }
    case OutKind::Y4m: {
        if ((*failure = checkOutputPath(out, input, force))) return nullptr;
        if ((*failure = makeParentDirectories(out))) return nullptr;
        // "x" refuses a file that appeared since the check.
        std::FILE* file = std::fopen(out.c_str(), force ? "wb" : "wbx");
        if (!file) {
            *failure = errno == EEXIST ? badInput(out + " exists (use --force to overwrite)")
                                       : otherFailure(systemError(out));
            return nullptr;
        }
        auto sink = std::make_unique<Y4mSink>(file, out);
        if ((*failure = sink->writeHeader(info))) return nullptr;
        return sink;
    }
    }
    return nullptr;
}

Failure writeFramePng(const std::string& path, const uint8_t* frame, int width, int height) {
    if (Failure f = makeParentDirectories(path)) return f;
    awimg::Image image;
    awimg::i420ToImage(frame, width, height, &image);
    std::string error;
    if (!awimg::encodePng(path, image.pixels.data(), width, height, 4, std::size_t(width) * 4, &error))
        return otherFailure(error);
    return {};
}

Failure writeComparePng(const std::string& path, const uint8_t* before, const uint8_t* after,
                        int width, int height) {
    if (Failure f = makeParentDirectories(path)) return f;
    awimg::Image left, right;
    awimg::i420ToImage(before, width, height, &left);
    awimg::i420ToImage(after, width, height, &right);
    const std::size_t row = std::size_t(width) * 4;
    std::vector<uint8_t> both(row * 2 * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        std::memcpy(&both[2 * row * y], &left.pixels[row * y], row);
        std::memcpy(&both[2 * row * y + row], &right.pixels[row * y], row);
    }
    std::string error;
    if (!awimg::encodePng(path, both.data(), 2 * width, height, 4, 2 * row, &error)) return otherFailure(error);
    return {};
}

Failure makeSample(const std::string& photograph, const std::string& out, bool force) {
    awimg::Image photo;
    std::string error;
    if (!awimg::decodeFile(photograph, &photo, &error, 4, y4m::kMaxSide)) return badInput(error);
    if (photo.width < 16 || photo.height < 9) return badInput(photograph + ": too small for a sample clip");
    y4m::StreamInfo info;
    info.width = kSampleWidth;
    info.height = kSampleHeight;
    info.aspectNum = info.aspectDen = 1;
    Failure failure;
    auto sink = openSink(out, "", info, force, &failure);
    if (failure) return failure;
    if (!sink) return badInput("--make-sample " + out + ": name a FILE.y4m");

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
        const double t = 0.5 - 0.5 * std::cos(kPi * i / (kSampleFrames - 1));
        const int cropW = int(std::lround(fullWidth * (1.0 - 0.08 * t)));
        const int cropH = std::max(1, int(std::lround(cropW * 9.0 / 16.0)));
        const int x0 = int(std::lround((photo.width - cropW) * 0.5 * t));
        const int y0 = int(std::lround((photo.height - cropH) * 0.05 * t));
        const uint8_t* src = &photo.pixels[(std::size_t(y0) * photo.width + x0) * 4];
        if (libyuv::ARGBScale(src, photo.width * 4, cropW, cropH, scaled.pixels.data(), kSampleWidth * 4,
                              kSampleWidth, kSampleHeight, libyuv::kFilterBilinear) != 0 ||
            !awimg::imageToI420(scaled, &frame))
            return otherFailure("could not scale " + photograph);
        if (Failure f = sink->write(frame.data(), i + 1)) return f;
    }
    return sink->finish();
}

} // namespace avhost
