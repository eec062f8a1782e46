#include "ffmpeg_io.h"

#include "output_file.h"
#include "platform.h"
#include "text.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/version.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/rotate.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace avhost {
namespace {

constexpr int kPipeBufferBytes = 1 << 16;
// Audio packets read ahead of the video before they are written out; the
// muxer interleaves them with the frames (and holds at most its own
// max_interleave_delta, 10 s, while one stream has nothing).
constexpr std::size_t kMostQueuedPackets = 64;
constexpr unsigned kPipeDecoderThreads = 4;
// The containers avhost writes video into (the extension names them).
const std::string kWrittenContainers[] = {".mp4", ".mkv", ".webm", ".mov"};
// The same name finds both the input format for cameras and the output format for virtual cameras.
constexpr const char* kV4l2 = "video4linux2";
// Encoder settings: quick enough to keep up with a camera at 720p on a few
// cores, and visually lossless for a clip that is looked at, not archived.
constexpr const char* kX264Preset = "veryfast";
// On x264's CRF scale a lower number means better quality and a larger file. It is text because
// FFmpeg's option dictionaries take strings.
constexpr const char* kX264Crf = "18";

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// libavdevice pulls in the sound and display libraries of every device kind
// FFmpeg knows (PulseAudio, JACK, SDL, OpenGL, ...): it is loaded only when a
// camera or a virtual camera is used, not by every run. False when it is not
// there.
bool registerDevicesOnce() {
    // The outcome of the first attempt is kept for the whole process, so a missing library is not
    // searched for again. The library is never closed, because the registered formats live inside
    // it.
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        // The name carries the major version of the headers this was compiled with, so that a
        // libavdevice with another binary interface is not picked up.
        void* library = ::dlopen("libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        auto* registerAll = library ? reinterpret_cast<void (*)()>(::dlsym(library, "avdevice_register_all")) : nullptr;
        if (registerAll) registerAll();
        registered = registerAll != nullptr;
    });
    return registered;
}

const char* codecName(AVCodecID id) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d ? d->name : "unknown";
}

// The dot is part of the result: "a/clip.mp4" gives ".mp4". A dot that belongs to a folder does
// not count, so "dir.d/clip" gives an empty string.
std::string extensionOf(const std::string& path) {
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
    return path.substr(dot);
}

// The input of a pipe: bytes already taken from it, held in prefix, followed by the rest of file.
// It owns the file and closes it when the source is destroyed.
struct PipeState {
    std::FILE* file = nullptr;
    std::string prefix;
    std::size_t pos = 0;
    ~PipeState() {
        if (file) std::fclose(file);
    }
};

int readPipe(void* opaque, uint8_t* buffer, int size) {
    auto* p = static_cast<PipeState*>(opaque);
    std::size_t n = std::min(std::size_t(size), p->prefix.size() - p->pos);
    std::memcpy(buffer, p->prefix.data() + p->pos, n);
    p->pos += n;
    if (n > 0) return int(n);
    // What the pipe holds now, not a full buffer: FFmpeg's reads then wait
    // in slices that see a stop request.
    const long got = readWhenReady(fileno(p->file), buffer, std::size_t(size));
    if (got < 0) return errno == EINTR ? AVERROR_EXIT : AVERROR(errno);
    return got == 0 ? AVERROR_EOF : int(got);
}

// FFmpeg asks this during its blocking reads (files, devices): a stop
// request ends them.
int stopRequested(void*) { return interruptRequested() ? 1 : 0; }

// How far clockwise a stream's frames are to be turned for the viewer, by
// its display matrix, in quarter turns as ffmpeg rounds them; 0 without one.
// (A mirrored matrix is taken for its rotation alone.)
int displayRotation(const AVStream* st) {
    const auto* matrix = reinterpret_cast<const int32_t*>(av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix) return 0;
    const double counterClockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterClockwise)) return 0;
    const int quarter = int(std::lround(-counterClockwise / 90.0));
    return ((quarter % 4) + 4) % 4 * 90;
}

// One reading's timestamps made continuous, as ffmpeg makes them: a jump
// back (clips joined with cat), and in formats that allow discontinuities
// (MPEG-TS) a jump of more than kLongestJumpUs either way, moves all later
// packets so that they go on where the stream left off; and the clip starts
// at zero (a TS starts where its encoder's clock was).
class TimeLine {
public:
    static constexpr int64_t kLongestJumpUs = 10 * int64_t(AV_TIME_BASE);
    static constexpr int64_t kBackTolerance = AV_TIME_BASE / 10;

    explicit TimeLine(const AVFormatContext* format)
        : m_Discontinuous((format->iformat->flags & AVFMT_TS_DISCONT) != 0),
          m_OffsetUs(format->start_time != AV_NOPTS_VALUE && format->start_time > 0 ? -format->start_time : 0) {}

    void rebase(AVPacket* p, AVRational timeBase) {
        // Decoding timestamps only: presentation ones go back between
        // B-frames by design.
        const int64_t at = p->dts != AV_NOPTS_VALUE ? av_rescale_q(p->dts, timeBase, AV_TIME_BASE_Q) + m_OffsetUs : 0;
        auto next = m_Next.find(p->stream_index);
        if (p->dts != AV_NOPTS_VALUE && next != m_Next.end()) {
            const int64_t delta = at - next->second;
            if (delta < -kBackTolerance || (m_Discontinuous && delta > kLongestJumpUs)) m_OffsetUs -= delta;
        }
        const int64_t shift = av_rescale_q(m_OffsetUs, AV_TIME_BASE_Q, timeBase);
        if (p->pts != AV_NOPTS_VALUE) p->pts += shift;
        if (p->dts != AV_NOPTS_VALUE) p->dts += shift;
        if (p->dts != AV_NOPTS_VALUE)
            m_Next[p->stream_index] = av_rescale_q(p->dts + std::max<int64_t>(p->duration, 0), timeBase, AV_TIME_BASE_Q);
    }

private:
    bool m_Discontinuous;
    int64_t m_OffsetUs;
    std::map<int, int64_t> m_Next; // where each stream's next packet is due
};

} // namespace

class FfmpegSource : public FrameSource {
public:
    ~FfmpegSource() override {
        for (AVPacket* p : m_Queue) av_packet_free(&p);
        sws_freeContext(m_Sws);
        av_frame_free(&m_Converted);
        av_frame_free(&m_Frame);
        av_packet_free(&m_Packet);
        avcodec_free_context(&m_Decoder);
        av_packet_free(&m_Pending);
        avformat_close_input(&m_AudioFormat);
        avformat_close_input(&m_Format);
        if (m_Avio) {
            av_freep(&m_Avio->buffer);
            avio_context_free(&m_Avio);
        }
    }

    Failure open(const SourceRequest& r, FfmpegPipe* pipe) {
        m_Label = pipe ? pipe->label : shown(r.path);
        m_Max = r.maxFrames;
        m_Format = avformat_alloc_context();
        m_Format->interrupt_callback = AVIOInterruptCB{stopRequested, nullptr};
        const AVInputFormat* inputFormat = nullptr;
        std::string url = "file:" + r.path;
        AVDictionary* options = nullptr;
        if (pipe) {
            m_Pipe.file = pipe->file; // ours from here on
            pipe->file = nullptr;
            m_Pipe.prefix = pipe->prefix;
            auto* buffer = static_cast<uint8_t*>(av_malloc(kPipeBufferBytes));
            m_Avio = avio_alloc_context(buffer, kPipeBufferBytes, 0, &m_Pipe, readPipe, nullptr, nullptr);
            m_Format->pb = m_Avio;
            m_Format->flags |= AVFMT_FLAG_CUSTOM_IO;
            url = "pipe:";
        } else if (pathKind(r.path) == PathKind::Device || r.path.rfind("/dev/video", 0) == 0) {
            if (!registerDevicesOnce()) return badInput(m_Label + ": reading a camera needs FFmpeg's libavdevice, which is not installed");
            inputFormat = av_find_input_format(kV4l2);
            url = r.path;
            m_Info.live = true;
        }
        const int opened = avformat_open_input(&m_Format, url.c_str(), inputFormat, &options);
        av_dict_free(&options);
        if (interruptRequested()) return stoppedFailure("while opening " + m_Label);
        if (opened < 0) {
            return badInput(m_Label + ": " + errorText(opened) +
                            (m_Info.live ? " (is the camera there, and free? ls /dev/video*)"
                                         : " (not a video FFmpeg can read)"));
        }
        const int found = avformat_find_stream_info(m_Format, nullptr);
        if (interruptRequested()) return stoppedFailure("while reading the start of " + m_Label);
        if (found < 0) return badInput(m_Label + ": " + errorText(found));
        m_Video = av_find_best_stream(m_Format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (m_Video < 0) return badInput(m_Label + " has no video stream");
        AVStream* st = m_Format->streams[m_Video];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) return badInput(m_Label + ": no decoder for its " + codecName(st->codecpar->codec_id) + " video");
        m_Decoder = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(m_Decoder, st->codecpar);
        m_Decoder->pkt_timebase = st->time_base;
        // Frame threads hold a frame each before the first comes out. A
        // pipe's audio read meanwhile waits in memory (the outputs open with
        // the first frame), so a pipe gets a few threads, which still decode
        // faster than the engine runs; a file's audio is read apart from its
        // video, and it gets as many as the machine has.
        m_Decoder->thread_count =
            pipe ? int(std::clamp(std::thread::hardware_concurrency(), 1u, kPipeDecoderThreads)) : 0;
        if (m_Info.live) m_Decoder->thread_type = FF_THREAD_SLICE; // frame threads add a frame of delay each
        const int codecOpened = avcodec_open2(m_Decoder, codec, nullptr);
        if (codecOpened < 0) return badInput(m_Label + ": cannot decode its video: " + errorText(codecOpened));
        if (st->codecpar->width < 1 || st->codecpar->height < 1 || st->codecpar->width > y4m::kMaxSide ||
            st->codecpar->height > y4m::kMaxSide)
            return badInput(m_Label + ": the video's size " + std::to_string(st->codecpar->width) + "x" +
                            std::to_string(st->codecpar->height) + " is outside 1 to " + std::to_string(y4m::kMaxSide));

        // A phone records sideways and says in a display matrix how to turn
        // the frames for the viewer; the engine needs the person upright, so
        // the frames are turned here, and the output shows them as they are.
        m_Rotation = displayRotation(st);
        m_CodedWidth = st->codecpar->width;
        m_CodedHeight = st->codecpar->height;
        const bool sideways = m_Rotation == 90 || m_Rotation == 270;
        m_Info.width = sideways ? m_CodedHeight : m_CodedWidth;
        m_Info.height = sideways ? m_CodedWidth : m_CodedHeight;
        const AVRational rate = av_guess_frame_rate(m_Format, st, nullptr);
        if (rate.num > 0 && rate.den > 0) {
            m_Info.fpsNum = rate.num;
            m_Info.fpsDen = rate.den;
        }
        m_Info.vfr = st->avg_frame_rate.num > 0 && st->r_frame_rate.num > 0 &&
                     av_cmp_q(st->avg_frame_rate, st->r_frame_rate) != 0;
        m_Info.timeBaseNum = st->time_base.num;
        m_Info.timeBaseDen = st->time_base.den;
        const AVRational sar = st->codecpar->sample_aspect_ratio;
        m_Info.aspectNum = sar.num > 0 ? (sideways ? sar.den : sar.num) : 0;
        m_Info.aspectDen = sar.num > 0 ? (sideways ? sar.num : sar.den) : 0;
        m_Info.colourSpace = "420jpeg";
        m_Info.fromStream = pipe != nullptr || m_Info.live;
        if (st->nb_frames > 0) m_Expected = st->nb_frames;
        else if (st->duration > 0 && rate.num > 0)
            m_Expected = av_rescale_q(st->duration, st->time_base, av_inv_q(rate));
        if (m_Max > 0 && m_Expected >= 0) m_Expected = std::min(m_Expected, m_Max);

        m_Description = std::string(codecName(st->codecpar->codec_id)) + " in " + m_Format->iformat->name;
        if (m_Rotation) m_Description += ", turned " + std::to_string(m_Rotation) + " degrees clockwise";
        if (r.keepAudio)
            for (unsigned i = 0; i < m_Format->nb_streams; ++i)
                if (m_Format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                    m_Copied.push_back(int(i));
                    m_Description += std::string(", audio ") + codecName(m_Format->streams[i]->codecpar->codec_id);
                }
        m_Packet = av_packet_alloc();
        m_Frame = av_frame_alloc();
        // A file is read a second time for its audio, in step with the
        // frames written: wherever the file keeps its audio (a muxer may put
        // all of it before the first frame), only a little of it is held.
        if (!pipe && !m_Info.live && !m_Copied.empty() &&
            avformat_open_input(&m_AudioFormat, url.c_str(), nullptr, nullptr) == 0) {
            m_AudioFormat->interrupt_callback = AVIOInterruptCB{stopRequested, nullptr};
            if (avformat_find_stream_info(m_AudioFormat, nullptr) < 0 || m_AudioFormat->nb_streams != m_Format->nb_streams) {
                avformat_close_input(&m_AudioFormat);
            } else {
                for (unsigned i = 0; i < m_Format->nb_streams; ++i) {
                    const bool copied = std::find(m_Copied.begin(), m_Copied.end(), int(i)) != m_Copied.end();
                    if (copied) m_Format->streams[i]->discard = AVDISCARD_ALL;
                    else m_AudioFormat->streams[i]->discard = AVDISCARD_ALL;
                }
                m_Pending = av_packet_alloc();
                m_AudioTimeLine = std::make_unique<TimeLine>(m_AudioFormat);
            }
        }
        m_TimeLine = std::make_unique<TimeLine>(m_Format);
        return {};
    }

    int64_t expectedFrames() const override { return m_Expected; }
    std::string description() const override { return m_Description; }

    bool next(std::vector<uint8_t>* frame, FrameMeta* meta, Failure* failure) override {
        if (m_Max > 0 && m_Given >= m_Max) return false;
        for (;;) {
            const int got = avcodec_receive_frame(m_Decoder, m_Frame);
            if (got == 0) {
                const bool ok = convert(frame);
                meta->pts = m_Frame->best_effort_timestamp != AV_NOPTS_VALUE ? m_Frame->best_effort_timestamp
                                                                            : m_Given;
                meta->y4mParams.clear();
                av_frame_unref(m_Frame);
                if (!ok) {
                    *failure = otherFailure(m_Label + ": cannot convert frame " + std::to_string(m_Given + 1) + " to I420");
                    return false;
                }
                ++m_Given;
                return true;
            }
            if (got == AVERROR_EOF) {
                m_AtEnd = true;
                return false;
            }
            if (got != AVERROR(EAGAIN)) {
                *failure = badInput(m_Label + ": cannot decode frame " + std::to_string(m_Given + 1) + ": " + errorText(got));
                return false;
            }
            const int read = av_read_frame(m_Format, m_Packet);
            if (read >= 0) m_TimeLine->rebase(m_Packet, m_Format->streams[m_Packet->stream_index]->time_base);
            if (read == AVERROR_EOF) {
                avcodec_send_packet(m_Decoder, nullptr); // drain the frames still inside
                continue;
            }
            if (read < 0) {
                *failure = badInput(m_Label + ": read failed after frame " + std::to_string(m_Given) + ": " + errorText(read));
                return false;
            }
            if (m_Packet->stream_index == m_Video) {
                const int sent = avcodec_send_packet(m_Decoder, m_Packet);
                // A damaged packet costs its frame, as in any player; the rest plays.
                if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
                    av_packet_unref(m_Packet);
                    *failure = badInput(m_Label + ": cannot decode frame " + std::to_string(m_Given + 1) + ": " + errorText(sent));
                    return false;
                }
            } else if (std::find(m_Copied.begin(), m_Copied.end(), m_Packet->stream_index) != m_Copied.end() &&
                       (m_Drain || m_Given == 0)) {
                // Kept for the output that copies them; once the outputs are
                // open and none does, they go (a pipe's audio has no end).
                m_Queue.push_back(av_packet_clone(m_Packet));
                if (m_Queue.size() > kMostQueuedPackets && m_Drain) {
                    if (Failure f = m_Drain()) {
                        av_packet_unref(m_Packet);
                        *failure = f;
                        return false;
                    }
                }
            }
            av_packet_unref(m_Packet);
        }
    }

    // For the sink: the streams it copies, and their packets in file order.
    const std::vector<int>& copiedStreams() const { return m_Copied; }
    AVStream* stream(int index) const { return m_Format->streams[index]; }
    AVStream* videoStream() const { return m_Format->streams[m_Video]; }
    // The next audio packet to copy: of a file's second reading, one due by
    // untilUs (AV_TIME_BASE units), else null; of a pipe, the next queued.
    AVPacket* takePacket(int64_t untilUs) {
        if (m_AudioFormat) {
            while (!m_HavePending) {
                if (av_read_frame(m_AudioFormat, m_Pending) < 0) return nullptr;
                m_AudioTimeLine->rebase(m_Pending, m_AudioFormat->streams[m_Pending->stream_index]->time_base);
                m_HavePending = std::find(m_Copied.begin(), m_Copied.end(), m_Pending->stream_index) != m_Copied.end();
                if (!m_HavePending) av_packet_unref(m_Pending);
            }
            const int64_t ts = m_Pending->dts != AV_NOPTS_VALUE ? m_Pending->dts : m_Pending->pts;
            if (ts != AV_NOPTS_VALUE &&
                av_rescale_q(ts, m_AudioFormat->streams[m_Pending->stream_index]->time_base, AV_TIME_BASE_Q) > untilUs)
                return nullptr;
            m_HavePending = false;
            AVPacket* p = av_packet_clone(m_Pending);
            av_packet_unref(m_Pending);
            return p;
        }
        if (m_Queue.empty()) return nullptr;
        AVPacket* p = m_Queue.front();
        m_Queue.pop_front();
        return p;
    }
    // True once every packet of the input was read (not cut by --frames).
    bool atEnd() const { return m_AtEnd; }
    // The output that copies the audio takes the queued packets through
    // drain whenever more than kMostQueuedPackets wait: audio that goes on
    // after the video (or far ahead of it) streams out instead of piling up.
    void setAudioDrain(std::function<Failure()> drain) { m_Drain = std::move(drain); }

private:
    // The decoded frame as packed I420, limited range, turned upright.
    bool convert(std::vector<uint8_t>* out) {
        if (!m_Rotation) return convertCoded(out);
        if (!convertCoded(&m_Coded)) return false;
        const int w = m_CodedWidth, h = m_CodedHeight, cw = (w + 1) / 2, ch = (h + 1) / 2;
        const int ow = m_Info.width, oh = m_Info.height, ocw = (ow + 1) / 2, och = (oh + 1) / 2;
        out->resize(y4m::frameSize(ow, oh));
        const uint8_t* y = m_Coded.data();
        uint8_t* oy = out->data();
        const auto mode = m_Rotation == 90 ? libyuv::kRotate90 : m_Rotation == 180 ? libyuv::kRotate180 : libyuv::kRotate270;
        return libyuv::I420Rotate(y, w, y + std::size_t(w) * h, cw, y + std::size_t(w) * h + std::size_t(cw) * ch, cw, oy,
                                  ow, oy + std::size_t(ow) * oh, ocw, oy + std::size_t(ow) * oh + std::size_t(ocw) * och,
                                  ocw, w, h, mode) == 0;
    }

    // The decoded frame as packed I420 at its coded size, limited range.
    bool convertCoded(std::vector<uint8_t>* out) {
        const int w = m_CodedWidth, h = m_CodedHeight, cw = (w + 1) / 2, ch = (h + 1) / 2;
        out->resize(y4m::frameSize(w, h));
        uint8_t* planes[4] = {out->data(), out->data() + std::size_t(w) * h,
                              out->data() + std::size_t(w) * h + std::size_t(cw) * ch, nullptr};
        int strides[4] = {w, cw, cw, 0};
        const auto format = AVPixelFormat(m_Frame->format);
        const bool fullRange = m_Frame->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
        if (format == AV_PIX_FMT_YUV420P && !fullRange && m_Frame->width == w && m_Frame->height == h) {
            for (int p = 0; p < 3; ++p)
                av_image_copy_plane(planes[p], strides[p], m_Frame->data[p], m_Frame->linesize[p], p ? cw : w, p ? ch : h);
            return true;
        }
        m_Sws = sws_getCachedContext(m_Sws, m_Frame->width, m_Frame->height, format, w, h, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (!m_Sws) return false;
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(m_Sws, coefficients, fullRange ? 1 : 0, coefficients, 0, 0, 1 << 16, 1 << 16);
        // swscale writes whole SIMD blocks past a row's end: convert into a
        // padded frame, then pack it.
        if (!m_Converted) {
            m_Converted = av_frame_alloc();
            m_Converted->format = AV_PIX_FMT_YUV420P;
            m_Converted->width = w;
            m_Converted->height = h;
            if (av_frame_get_buffer(m_Converted, 64) < 0) return false;
        }
        if (sws_scale(m_Sws, m_Frame->data, m_Frame->linesize, 0, m_Frame->height, m_Converted->data,
                      m_Converted->linesize) != h)
            return false;
        for (int p = 0; p < 3; ++p)
            av_image_copy_plane(planes[p], strides[p], m_Converted->data[p], m_Converted->linesize[p], p ? cw : w,
                                p ? ch : h);
        return true;
    }

    std::string m_Label, m_Description;
    PipeState m_Pipe;
    AVIOContext* m_Avio = nullptr;
    AVFormatContext* m_Format = nullptr;
    AVCodecContext* m_Decoder = nullptr;
    AVPacket* m_Packet = nullptr;
    AVFrame* m_Frame = nullptr;
    SwsContext* m_Sws = nullptr;
    AVFrame* m_Converted = nullptr; // padded I420 that swscale writes into
    int m_Rotation = 0;             // degrees clockwise the frames are turned: 0, 90, 180 or 270
    int m_CodedWidth = 0, m_CodedHeight = 0;
    std::vector<uint8_t> m_Coded;   // a frame before it is turned
    int m_Video = -1;
    std::vector<int> m_Copied;
    std::deque<AVPacket*> m_Queue;
    std::function<Failure()> m_Drain;
    AVFormatContext* m_AudioFormat = nullptr; // a file's second reading, for its audio
    AVPacket* m_Pending = nullptr;            // its next packet, not yet due
    bool m_HavePending = false;
    std::unique_ptr<TimeLine> m_TimeLine, m_AudioTimeLine;
    int64_t m_Max = 0, m_Given = 0, m_Expected = -1;
    bool m_AtEnd = false;
};

namespace {

// The container and video encoder an output gets, chosen the same way for
// the checks before the run and for the sink.
struct Plan {
    // Both pointers refer to tables inside FFmpeg and are never freed here.
    const AVOutputFormat* format = nullptr;
    const AVCodec* encoder = nullptr;
    bool device = false;
};

// Takes H.264 through libx264 wherever the container can hold it. WebM cannot, so it falls to
// libvpx-vp9, and anything else gets FFmpeg's default encoder for the container. The result is
// null when this FFmpeg has none.
const AVCodec* pickEncoder(const AVOutputFormat* format) {
    if (avformat_query_codec(format, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) == 1)
        if (const AVCodec* x264 = avcodec_find_encoder_by_name("libx264")) return x264;
    if (format->video_codec == AV_CODEC_ID_VP9)
        if (const AVCodec* vp9 = avcodec_find_encoder_by_name("libvpx-vp9")) return vp9;
    return avcodec_find_encoder(format->video_codec);
}

Failure makePlan(const OutputTarget& t, Plan* plan) {
    const std::string name = t.option + " " + shown(t.path);
    if (t.kind == OutKind::Device) {
        if (!registerDevicesOnce()) return badInput(name + ": a virtual camera needs FFmpeg's libavdevice, which is not installed");
        // A device is asked for by format name because its path has no extension to guess from. It
        // always gets raw frames.
        plan->format = av_guess_format(kV4l2, nullptr, nullptr);
        plan->encoder = avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
        plan->device = true;
        if (!plan->format) return otherFailure(name + ": this FFmpeg has no V4L2 output");
        return {};
    }
    plan->format = av_guess_format(nullptr, t.path.c_str(), nullptr);
    if (!plan->format || plan->format->video_codec == AV_CODEC_ID_NONE)
        return badInput(name + ": FFmpeg knows no video container for '" + shown(extensionOf(t.path)) +
                        "'; name a .mp4, .mkv or .webm");
    plan->encoder = pickEncoder(plan->format);
    if (!plan->encoder)
        return badInput(name + ": this FFmpeg has no encoder for " + plan->format->name + "; try .mkv or .y4m");
    return {};
}

// True when path is a V4L2 device that takes frames (a v4l2loopback
// device does; a camera does not).
bool isVideoOutputDevice(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    v4l2_capability caps{};
    const bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0;
    ::close(fd);
    // capabilities describes the whole physical device, device_caps just the node that was opened.
    // The narrower one is used when the driver supplies it. After a failed query both are zero and
    // the result is false.
    const uint32_t which = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    return ok && (which & (V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_OUTPUT_MPLANE)) != 0;
}

// These encoders get 4:2:0 frames, where a chroma sample covers two pixels each way. The codec id
// test also catches H.264 encoders other than libx264.
bool needsEvenSize(const AVCodec* encoder) {
    return std::strcmp(encoder->name, "libx264") == 0 || encoder->id == AV_CODEC_ID_MPEG4 ||
           encoder->id == AV_CODEC_ID_H264;
}

} // namespace

class FfmpegSink : public FrameSink {
public:
    FfmpegSink(OutputTarget target, FrameSource& source)
        : m_Target(std::move(target)), m_Info(source.info()), m_From(dynamic_cast<FfmpegSource*>(&source)) {}
    ~FfmpegSink() override {
        if (m_DrainSet) m_From->setAudioDrain(nullptr);
        if (m_Trial && m_Format && m_Format->pb) {
            uint8_t* bytes = nullptr;
            avio_close_dyn_buf(m_Format->pb, &bytes);
            av_free(bytes);
            m_Format->pb = nullptr;
        }
        if (m_Format && m_Format->pb && !(m_Format->oformat->flags & AVFMT_NOFILE)) avio_closep(&m_Format->pb);
        avformat_free_context(m_Format);
        avcodec_free_context(&m_Encoder);
        av_frame_free(&m_Frame);
        av_packet_free(&m_Packet);
    }

    // Opens the container, the encoder and the copied streams and writes the
    // header; a trial does all of it into memory, so what the container or
    // an encoder refuses is known before the first frame.
    Failure open(bool trial = false) {
        m_Trial = trial;
        Plan plan;
        if (Failure f = makePlan(m_Target, &plan)) return f;
        std::string url = m_Target.file();
        if (!plan.device && !trial) {
            m_Staged = std::make_unique<StagedFile>(m_Target.file());
            if (Failure f = m_Staged->create()) return f;
            url = m_Staged->tempPath();
        }
        if (avformat_alloc_output_context2(&m_Format, plan.format, nullptr, trial ? nullptr : url.c_str()) < 0)
            return fail("cannot set up the container");
        m_Encoder = avcodec_alloc_context3(plan.encoder);
        m_Encoder->width = m_Info.width;
        m_Encoder->height = m_Info.height;
        m_Encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        m_Encoder->time_base = AVRational{m_Info.timeBaseNum, m_Info.timeBaseDen};
        m_Encoder->framerate = AVRational{m_Info.fpsNum, m_Info.fpsDen};
        m_Encoder->color_range = AVCOL_RANGE_MPEG;
        if (m_Info.aspectNum > 0) m_Encoder->sample_aspect_ratio = AVRational{m_Info.aspectNum, m_Info.aspectDen};
        if (m_From) {
            const AVCodecParameters* in = m_From->videoStream()->codecpar;
            m_Encoder->color_primaries = in->color_primaries;
            m_Encoder->color_trc = in->color_trc;
            m_Encoder->colorspace = in->color_space;
        }
        if (m_Format->oformat->flags & AVFMT_GLOBALHEADER) m_Encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        if (std::strcmp(plan.encoder->name, "libx264") == 0) {
            av_dict_set(&options, "preset", kX264Preset, 0);
            av_dict_set(&options, "crf", kX264Crf, 0);
        } else if (std::strcmp(plan.encoder->name, "libvpx-vp9") == 0) {
            av_dict_set(&options, "deadline", "realtime", 0);
            av_dict_set(&options, "cpu-used", "8", 0);
            av_dict_set(&options, "row-mt", "1", 0);
            av_dict_set(&options, "crf", "30", 0);
            av_dict_set(&options, "b", "0", 0);
        }
        m_Encoder->thread_count = 0;
        const int opened = avcodec_open2(m_Encoder, plan.encoder, &options);
        av_dict_free(&options);
        if (opened < 0) return fail(std::string("cannot start the ") + plan.encoder->name + " encoder: " + errorText(opened));
        m_Video = avformat_new_stream(m_Format, nullptr);
        avcodec_parameters_from_context(m_Video->codecpar, m_Encoder);
        m_Video->time_base = m_Encoder->time_base;
        m_Video->avg_frame_rate = m_Encoder->framerate;
        if (m_From && !plan.device)
            for (int index : m_From->copiedStreams()) {
                AVStream* in = m_From->stream(index);
                AVStream* out = avformat_new_stream(m_Format, nullptr);
                avcodec_parameters_copy(out->codecpar, in->codecpar);
                out->codecpar->codec_tag = 0;
                out->time_base = in->time_base;
                out->disposition = in->disposition;
                av_dict_copy(&out->metadata, in->metadata, 0);
                m_Copies[index] = out;
            }
        if (!(m_Format->oformat->flags & AVFMT_NOFILE)) {
            const int io = trial ? avio_open_dyn_buf(&m_Format->pb)
                                 : avio_open(&m_Format->pb, ("file:" + url).c_str(), AVIO_FLAG_WRITE);
            if (io < 0) return fail(errorText(io));
        }
        const int header = avformat_write_header(m_Format, nullptr);
        if (header < 0) return fail(errorText(header));
        if (m_From && !trial && !m_Copies.empty()) {
            m_From->setAudioDrain([this] { return copyPackets(false); });
            m_DrainSet = true;
        }
        m_Frame = av_frame_alloc();
        m_Frame->format = AV_PIX_FMT_YUV420P;
        m_Frame->width = m_Info.width;
        m_Frame->height = m_Info.height;
        if (av_frame_get_buffer(m_Frame, 0) < 0) return fail("out of memory");
        m_Packet = av_packet_alloc();
        return {};
    }

    Failure write(const uint8_t*, const uint8_t* after, const FrameMeta& meta) override {
        // Refused instead of dropped, because the container has no place for these parameters and
        // the loss would go unnoticed.
        if (!meta.y4mParams.empty())
            return badInput("frame " + std::to_string(m_Frames + 1) + " carries the Y4M frame parameters '" +
                            shown(meta.y4mParams) + "', which " + shown(m_Target.path) +
                            " cannot keep; write a .y4m to keep them");
        // The encoder may still hold a reference to the previous picture. This gives the frame a
        // fresh buffer in that case, so the copy below does not alter a picture that is waiting to
        // be encoded.
        if (av_frame_make_writable(m_Frame) < 0) return fail("out of memory");
        const int w = m_Info.width, h = m_Info.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
        const uint8_t* planes[3] = {after, after + std::size_t(w) * h, after + std::size_t(w) * h + std::size_t(cw) * ch};
        for (int p = 0; p < 3; ++p)
            av_image_copy_plane(m_Frame->data[p], m_Frame->linesize[p], planes[p], p ? cw : w, p ? cw : w, p ? ch : h);
        // Timestamps pass through; a repeated one (broken input) moves up a tick.
        m_Frame->pts = m_Frames > 0 && meta.pts <= m_LastPts ? m_LastPts + 1 : meta.pts;
        // The next frame is compared with the adjusted stamp, so 100, 100, 101 is written as 100,
        // 101, 102.
        m_LastPts = m_Frame->pts;
        ++m_Frames;
        // The end of the last frame in microseconds, for copyPackets(). At 30 fps and a 1/90000
        // time base, a stamp of 3000 gives 33333 + 33333 = 66666.
        m_VideoEnd = av_rescale_q(m_LastPts, m_Encoder->time_base, AV_TIME_BASE_Q) +
                     av_rescale(AV_TIME_BASE, m_Info.fpsDen, m_Info.fpsNum);
        if (Failure f = encode(m_Frame)) return f;
        return copyPackets(false);
    }

    Failure finish() override {
        if (Failure f = encode(nullptr)) return f;
        if (Failure f = copyPackets(true)) return f;
        const int trailer = av_write_trailer(m_Format);
        if (trailer < 0) return fail(errorText(trailer));
        if (m_Format->pb && !(m_Format->oformat->flags & AVFMT_NOFILE)) {
            avio_flush(m_Format->pb);
            const int ioError = m_Format->pb->error;
            const int closed = avio_closep(&m_Format->pb);
            if (ioError < 0 || closed < 0) return fail(errorText(ioError < 0 ? ioError : closed));
        }
        return m_Staged ? m_Staged->complete() : Failure{};
    }

    Failure commit() override { return m_Staged ? m_Staged->commit() : Failure{}; }

private:
    Failure fail(const std::string& why) {
        // The I/O context remembers its first write error, so a full disk is named even when a
        // later call returned a vaguer code.
        if (m_Format && m_Format->pb && m_Format->pb->error == AVERROR(ENOSPC))
            return otherFailure(shown(m_Target.path) + ": the disk is full (free some space, or write elsewhere)");
        return otherFailure(shown(m_Target.path) + ": " + why);
    }

    // Sends one frame and writes out whatever packets are ready, which may be none.
    // AVERROR(EAGAIN) means the encoder wants more frames, AVERROR_EOF that a flush is complete;
    // both are success.
    Failure encode(AVFrame* frame) {
        const int sent = avcodec_send_frame(m_Encoder, frame);
        if (sent < 0) return fail("encoding failed: " + errorText(sent));
        for (;;) {
            const int got = avcodec_receive_packet(m_Encoder, m_Packet);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
            if (got < 0) return fail("encoding failed: " + errorText(got));
            // The muxer may have picked its own time base in the header: stamp 2 in 1/30 becomes
            // 1024 in 1/15360.
            av_packet_rescale_ts(m_Packet, m_Encoder->time_base, m_Video->time_base);
            m_Packet->stream_index = m_Video->index;
            // Takes over the packet's data and leaves m_Packet blank, so the loop can receive into
            // it again.
            const int written = av_interleaved_write_frame(m_Format, m_Packet);
            if (written < 0) return fail(errorText(written));
        }
    }

    // The audio read so far goes out unchanged; at the end, what lies past
    // the last frame only when the input was read to its end.
    Failure copyPackets(bool last) {
        if (!m_From) return {};
        const int64_t until = last && m_From->atEnd() ? INT64_MAX : m_VideoEnd;
        while (AVPacket* p = m_From->takePacket(until)) {
            auto it = m_Copies.find(p->stream_index);
            AVStream* in = m_From->stream(p->stream_index);
            const bool past = p->pts != AV_NOPTS_VALUE && av_rescale_q(p->pts, in->time_base, AV_TIME_BASE_Q) > m_VideoEnd;
            int written = 0;
            if (it != m_Copies.end() && !(last && past && !m_From->atEnd())) {
                av_packet_rescale_ts(p, in->time_base, it->second->time_base);
                p->stream_index = it->second->index;
                written = av_interleaved_write_frame(m_Format, p);
            }
            av_packet_free(&p);
            if (written < 0) return fail(errorText(written));
        }
        return {};
    }

    OutputTarget m_Target;
    VideoInfo m_Info;
    bool m_Trial = false, m_DrainSet = false;
    FfmpegSource* m_From; // null when the source is not FFmpeg's: no streams to copy
    // Null for a device, which is written directly.
    std::unique_ptr<StagedFile> m_Staged;
    AVFormatContext* m_Format = nullptr;
    AVCodecContext* m_Encoder = nullptr;
    AVStream* m_Video = nullptr;
    std::map<int, AVStream*> m_Copies; // input stream index -> output stream
    AVFrame* m_Frame = nullptr;
    AVPacket* m_Packet = nullptr;
    // m_LastPts is in encoder time base units and m_VideoEnd in microseconds.
    int64_t m_Frames = 0, m_LastPts = 0, m_VideoEnd = 0;
};

bool ffmpegBuilt() { return true; }

// Quiet unless asked: avhost's own message carries FFmpeg's error, with the
// path shown safely.
void setFfmpegVerbose(bool verbose) { av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET); }

std::unique_ptr<FrameSource> openFfmpegSource(const SourceRequest& r, FfmpegPipe* pipe, Failure* failure) {
    auto source = std::make_unique<FfmpegSource>();
    // Assigned on success too, so an older message in *failure is cleared.
    if ((*failure = source->open(r, pipe))) return nullptr;
    return source;
}

bool ffmpegWrites(const std::string& path) {
    std::string ext = extensionOf(path);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The containers --help lists, and no other: each is checked to hold what
    // avhost writes (frame counts, timestamps, copied audio).
    if (std::find(std::begin(kWrittenContainers), std::end(kWrittenContainers), ext) == std::end(kWrittenContainers))
        return false;
    const AVOutputFormat* format = av_guess_format(nullptr, path.c_str(), nullptr);
    return format && format->video_codec != AV_CODEC_ID_NONE && !(format->flags & AVFMT_NOFILE);
}

Failure checkFfmpegOutput(const OutputTarget& t, const FrameSource& source) {
    const std::string name = t.option + " " + shown(t.path);
    if (t.kind == OutKind::Device && (pathKind(t.path) != PathKind::Device || !isVideoOutputDevice(t.path)))
        return badInput(name + " is not a video device that takes frames; load v4l2loopback first (sudo modprobe "
                               "v4l2loopback video_nr=10 exclusive_caps=1) and name its /dev/videoN");
    Plan plan;
    if (Failure f = makePlan(t, &plan)) return f;
    const VideoInfo& info = source.info();
    if (needsEvenSize(plan.encoder) && (info.width % 2 || info.height % 2))
        return badInput(name + ": " + plan.encoder->name + " needs an even width and height, and the input is " +
                        std::to_string(info.width) + "x" + std::to_string(info.height) +
                        "; write .webm, .y4m or PNG frames, or crop the input to an even size");
    const auto* from = dynamic_cast<const FfmpegSource*>(&source);
    if (from && !plan.device)
        for (int index : from->copiedStreams()) {
            const AVCodecID id = from->stream(index)->codecpar->codec_id;
            if (avformat_query_codec(plan.format, id, FF_COMPLIANCE_NORMAL) != 1)
                return badInput(name + ": a " + plan.format->name + " file cannot hold the input's " + codecName(id) +
                                " audio unchanged; write .mkv (holds any audio) or add --no-audio to leave it out");
        }
    if (plan.device) return {};
    // The trial only reads the source's streams.
    FfmpegSink trial(t, const_cast<FrameSource&>(source));
    if (Failure f = trial.open(true))
    {
        const std::string prefix = shown(t.path) + ": ";
        const std::string why = f.message.compare(0, prefix.size(), prefix) == 0 ? f.message.substr(prefix.size()) : f.message;
        return badInput(name + ": cannot be written (" + why + "); write .mkv, which holds any audio, or add --no-audio");
    }
    return {};
}

std::unique_ptr<FrameSink> openFfmpegSink(const OutputTarget& t, FrameSource& source, Failure* failure) {
    auto sink = std::make_unique<FfmpegSink>(t, source);
    if ((*failure = sink->open())) return nullptr;
    return sink;
}

std::string ffmpegSummary() {
    std::string s = "  through FFmpeg: reads any container and codec it knows (MP4, MKV, WebM, MOV,\n"
                    "                  image sequences such as frames/%06d.png) and /dev/videoN cameras;\n"
                    "                  writes";
    for (const std::string& ext : kWrittenContainers) {
        const AVOutputFormat* format = av_guess_format(nullptr, ("x" + ext).c_str(), nullptr);
        const AVCodec* encoder = format ? pickEncoder(format) : nullptr;
        if (encoder) s += " " + ext + " (" + encoder->name + ")";
    }
    s += ",\n                  H.264 at preset " + std::string(kX264Preset) + ", CRF " + kX264Crf +
         "; audio streams copied unchanged";
    return s;
}

} // namespace avhost
