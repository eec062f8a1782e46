// The frame sinks of avhost's own backend: Y4M and raw I420 to files,
// streams and FIFOs, PNG frames into a folder, the last frame and the
// before/after picture as PNG; and the choice of sink for an output.
#include "frame_io.h"

#include "ffmpeg_io.h"
#include "frame_names.h"
#include "image_io.h"
#include "output_file.h"
#include "platform.h"
#include "text.h"

#include <cerrno>
#include <cstring>

namespace avhost {
namespace {

// A PNG that could not be written: libpng leaves errno from the failed write.
Failure pngFailure(const std::string& target, const std::string& what) {
    const int e = errno;
    return otherFailure(shown(target) + ": cannot write " + what + " (" + (e ? std::strerror(e) : "write failed") + ")" +
                        (e == ENOSPC ? "; free some space, or write elsewhere" : ""));
}

Failure writeFailure(const OutputTarget& t) { return systemFailure(t.stream() ? "standard output" : t.path); }

// A failed write of frame to a stream: a reader that went away is not a
// fault of the stream, and nothing of the user's was at stake there.
Failure streamWriteFailure(const OutputTarget& t, int64_t frame) {
    if (errno != EPIPE) return writeFailure(t);
    const std::string what = t.stream() ? std::string("standard output") : "the FIFO " + shown(t.path);
    return otherFailure("the reader of " + what + " closed it during frame " + std::to_string(frame) +
                        ", so the stream stops there");
}

// Y4M or raw I420 to a staged file, standard output or a FIFO.
class Y4mSink : public FrameSink {
public:
    Y4mSink(OutputTarget target, const VideoInfo& info) : m_Target(std::move(target)), m_Info(info) {}
    ~Y4mSink() override {
        if (m_File) std::fclose(m_File);
    }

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
            fd = m_Staged->releaseFd();
        }
        m_File = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (!m_File) return writeFailure(m_Target);
        m_Writer = std::make_unique<y4m::Writer>(m_File);
        if (m_Target.kind == OutKind::Y4m && !m_Writer->writeHeader(m_Info)) return writeFailure(m_Target);
        return {};
    }

    Failure write(const uint8_t*, const uint8_t* after, const FrameMeta& meta) override {
        const std::size_t size = y4m::frameSize(m_Info.width, m_Info.height);
        const bool ok = m_Target.kind == OutKind::Raw ? std::fwrite(after, 1, size, m_File) == size
                                                      : m_Writer->writeFrame(after, size, meta.y4mParams);
        ++m_Frames;
        if (ok) return {};
        return m_Staged ? writeFailure(m_Target) : streamWriteFailure(m_Target, m_Frames);
    }

    Failure finish() override {
        std::FILE* f = m_File;
        m_File = nullptr;
        if (std::fflush(f) != 0 || (m_Staged && !syncFile(fileno(f)))) {
            const Failure failed = m_Staged ? writeFailure(m_Target) : streamWriteFailure(m_Target, m_Frames);
            std::fclose(f);
            return failed;
        }
        if (std::fclose(f) != 0) return writeFailure(m_Target);
        return {};
    }

    Failure commit() override { return m_Staged ? m_Staged->commit() : Failure{}; }

private:
    OutputTarget m_Target;
    VideoInfo m_Info;
    bool m_Stream = false;
    int64_t m_Frames = 0;
    std::unique_ptr<StagedFile> m_Staged;
    std::FILE* m_File = nullptr;
    std::unique_ptr<y4m::Writer> m_Writer;
};

// One PNG per frame, into a hidden folder beside DIR, which replaces DIR as
// a whole at the end: frames of an earlier, longer run are not left behind.
class PngDirSink : public FrameSink {
public:
    PngDirSink(OutputTarget target, const VideoInfo& info) : m_Target(std::move(target)), m_Info(info) {
        m_Folder = m_Target.file();
        while (m_Folder.size() > 1 && isPathSeparator(m_Folder.back())) m_Folder.pop_back();
        while (m_Target.path.size() > 1 && isPathSeparator(m_Target.path.back())) m_Target.path.pop_back();
    }
    ~PngDirSink() override {
        if (m_Stage.empty()) return;
        // The frame being written when a write failed is there as well.
        removeFrames(m_Stage, m_Written + 1);
    }

    Failure open() {
        if (Failure f = m_Folders.makeParentsOf(m_Folder)) return f;
        std::string pattern = stagingPath(m_Folder, ".avhost-XXXXXX");
        if (!createUniqueFolder(&pattern)) return systemFailure(m_Target.path);
        m_Stage = pattern;
        return {};
    }

    Failure write(const uint8_t*, const uint8_t* after, const FrameMeta& meta) override {
        if (!meta.y4mParams.empty())
            return badInput("frame " + std::to_string(m_Written + 1) + " carries the Y4M frame parameters '" +
                            shown(meta.y4mParams) + "', which PNG frames cannot keep; write a .y4m to keep them");
        if (writeFramePng(pngFramePath(m_Stage, m_Written + 1), after, m_Info.width, m_Info.height))
            return pngFailure(m_Target.path, "frame " + std::to_string(m_Written + 1));
        ++m_Written;
        return {};
    }

    Failure finish() override { return {}; }

    Failure commit() override {
        if (pathKind(m_Folder) != PathKind::Missing) {
            // The folder of an earlier run (checkOutput saw it holds frames
            // alone) steps aside, the new one takes its name, and the old
            // one's frames go; if the new one cannot move in, the old returns.
            std::string aside = stagingPath(m_Folder, ".avhost-old-XXXXXX");
            if (!createUniqueFolder(&aside) || !removeFolder(aside) || !replaceFile(m_Folder, aside))
                return systemFailure(m_Target.path);
            if (!replaceFile(m_Stage, m_Folder)) {
                const Failure failed = systemFailure(m_Target.path);
                replaceFile(aside, m_Folder);
                return failed;
            }
            std::vector<std::string> names;
            folderEntries(aside, &names);
            for (const std::string& name : names) removeFile(aside + "/" + name);
            removeFolder(aside);
        } else if (!replaceFile(m_Stage, m_Folder)) {
            return systemFailure(m_Target.path);
        }
        m_Stage.clear();
        m_Folders.keep();
        return {};
    }

private:
    static void removeFrames(const std::string& folder, int64_t count) {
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
    bool wantsBefore() const override { return m_Target.kind == OutKind::Compare; }
    Failure write(const uint8_t* before, const uint8_t* after, const FrameMeta&) override {
        const std::size_t size = y4m::frameSize(m_Info.width, m_Info.height);
        m_After.assign(after, after + size);
        if (wantsBefore()) m_Before.assign(before, before + size);
        return {};
    }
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

    Failure commit() override { return m_Staged->commit(); }

private:
    OutputTarget m_Target;
    VideoInfo m_Info;
    std::vector<uint8_t> m_Before, m_After;
    std::unique_ptr<StagedFile> m_Staged;
};

template <class Sink>
std::unique_ptr<FrameSink> opened(std::unique_ptr<Sink> sink, Failure* failure) {
    if ((*failure = sink->open())) return nullptr;
    return sink;
}


} // namespace

std::unique_ptr<FrameSink> openY4mSink(const OutputTarget& target, const VideoInfo& info, Failure* failure) {
    return opened(std::make_unique<Y4mSink>(target, info), failure);
}

std::unique_ptr<FrameSink> openSink(const OutputTarget& t, FrameSource& source, bool, Failure* failure) {
    switch (t.kind) {
    case OutKind::Y4m:
    case OutKind::Raw: return opened(std::make_unique<Y4mSink>(t, source.info()), failure);
    case OutKind::PngDir: return opened(std::make_unique<PngDirSink>(t, source.info()), failure);
    case OutKind::PngLast:
    case OutKind::Compare: return std::make_unique<PngLastSink>(t, source.info());
    case OutKind::Media:
    case OutKind::Device: return openFfmpegSink(t, source, failure);
    }
    return nullptr;
}

Failure writeFramePng(const std::string& path, const uint8_t* frame, int width, int height) {
    awimg::Image image;
    awimg::i420ToImage(frame, width, height, &image);
    std::string error;
    if (!awimg::encodePng(path, image.pixels.data(), width, height, 4, std::size_t(width) * 4, &error))
        return otherFailure(escaped(error));
    return {};
}

} // namespace avhost
