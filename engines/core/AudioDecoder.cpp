#include "engines/core/AudioDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>

namespace vantaro::engines::core {

namespace {

std::string ffmpegMessage(int errnum) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(errnum, text, sizeof text);
    return text;
}

AudioDecodeError makeError(AudioDecoder::ErrorCode code, const std::filesystem::path& path,
                           const std::string& what) {
    return AudioDecodeError{AudioDecoder::errorDomain, static_cast<int>(code),
                            "Cannot decode audio file \"" + path.string() + "\": " + what};
}

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct SwrFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// Length the container declares for the stream, in seconds, or a negative value when it declares none or only
// guessed one from the bit rate (then a short decode proves nothing).
double declaredDuration(const AVFormatContext* format, const AVStream* stream) {
    if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        return -1.0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return static_cast<double>(format->duration) / AV_TIME_BASE;
    return -1.0;
}

// Everything one decode needs; torn down in reverse order by the smart pointers.
class DecodeSession {
public:
    DecodeSession(const std::filesystem::path& path, const AudioDecoder::SampleHandler& onSamples,
                  const AudioDecoder::Options& options)
        : path_(path), onSamples_(onSamples), options_(options) {}
    ~DecodeSession() { av_channel_layout_uninit(&inputLayout_); }
    DecodeSession(const DecodeSession&) = delete;
    DecodeSession& operator=(const DecodeSession&) = delete;

    std::optional<AudioDecodeError> run() {
        if (auto error = checkFile())
            return error;
        if (auto error = open())
            return error;
        return decodeAll();
    }

    // After a successful run with acceptTruncated: why the file counts as cut short, if it does.
    const std::optional<AudioDecodeError>& cutShort() const { return cutShort_; }

private:
    using Code = AudioDecoder::ErrorCode;

    std::optional<AudioDecodeError> checkFile() {
        std::error_code ec;
        const auto status = std::filesystem::status(path_, ec);
        if (ec || !std::filesystem::exists(status))
            return makeError(Code::fileNotFound, path_, "no such file");
        if (std::filesystem::is_directory(status))
            return makeError(Code::fileNotFound, path_, "it is a folder, not a file");
        const auto size = std::filesystem::file_size(path_, ec);
        if (!ec && size == 0 && std::filesystem::is_regular_file(status))
            return makeError(Code::emptyFile, path_, "the file is empty");
        if (!std::ifstream(path_, std::ios::binary).is_open())
            return makeError(Code::unreadable, path_, "the file cannot be opened for reading");
        return std::nullopt;
    }

    std::optional<AudioDecodeError> open() {
        AVFormatContext* raw = nullptr;
        int rc = avformat_open_input(&raw, path_.c_str(), nullptr, nullptr);
        if (rc < 0) {
            if (rc == AVERROR(EACCES))
                return makeError(Code::unreadable, path_, ffmpegMessage(rc));
            if (rc == AVERROR(ENOENT))
                return makeError(Code::fileNotFound, path_, "no such file");
            // The file was readable a moment ago, so running out of data means the header itself is cut.
            if (rc == AVERROR(EIO) || rc == AVERROR_EOF)
                return makeError(Code::truncated, path_, "the file ends inside its header");
            return makeError(Code::notAudio, path_,
                             "not a recognised audio format (" + ffmpegMessage(rc) + ")");
        }
        format_.reset(raw);
        rc = avformat_find_stream_info(format_.get(), nullptr);
        if (rc < 0)
            return makeError(Code::truncated, path_,
                             "the stream information is unreadable (" + ffmpegMessage(rc) + ")");

        const AVCodec* codec = nullptr;
        streamIndex_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (streamIndex_ == AVERROR_DECODER_NOT_FOUND)
            return makeError(Code::decodeFailed, path_, "no decoder for its audio codec");
        if (streamIndex_ < 0)
            return makeError(Code::notAudio, path_, "it contains no audio stream");
        AVStream* stream = format_->streams[streamIndex_];
        for (unsigned i = 0; i < format_->nb_streams; ++i)
            if (static_cast<int>(i) != streamIndex_)
                format_->streams[i]->discard = AVDISCARD_ALL;

        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_)
            return makeError(Code::decodeFailed, path_, "out of memory");
        rc = avcodec_parameters_to_context(codec_.get(), stream->codecpar);
        if (rc >= 0)
            rc = avcodec_open2(codec_.get(), codec, nullptr);
        if (rc < 0)
            return makeError(Code::decodeFailed, path_,
                             "the audio codec cannot be opened (" + ffmpegMessage(rc) + ")");
        if (codec_->sample_rate <= 0 || codec_->ch_layout.nb_channels <= 0)
            return makeError(Code::truncated, path_, "the audio stream has no sample rate or channels");
        declaredSeconds_ = declaredDuration(format_.get(), stream);
        if (std::string_view(format_->iformat->name) == "wav" && riffDataIsCut())
            cutHeader_ = true;
        return std::nullopt;
    }

    // FFmpeg's WAV reader quietly shortens a data chunk that runs past the end of the file, so a cut WAV
    // looks complete to it; the chunk sizes in the RIFF header tell the truth.
    bool riffDataIsCut() const {
        std::ifstream in(path_, std::ios::binary);
        char riff[12];
        if (!in.read(riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
            std::memcmp(riff + 8, "WAVE", 4) != 0)
            return false;
        std::error_code ec;
        const auto fileSize = std::filesystem::file_size(path_, ec);
        if (ec)
            return false;
        uint64_t offset = 12;
        for (int chunk = 0; chunk < 64; ++chunk) {
            char header[8];
            if (!in.read(header, sizeof header))
                return false;
            uint32_t size = 0;
            std::memcpy(&size, header + 4, 4); // RIFF is little-endian, as is every target of this engine
            offset += 8;
            if (std::memcmp(header, "data", 4) == 0)
                // 0 and 0xFFFFFFFF mark a stream written without knowing its length.
                return size != 0 && size != 0xFFFFFFFFu && offset + size > fileSize;
            offset += size + (size & 1u);
            in.seekg(static_cast<std::streamoff>(offset));
        }
        return false;
    }

    // The resampler is built from a decoded frame, whose format is what the codec really delivers, and
    // rebuilt whenever the frames change (see convert()).
    std::optional<AudioDecodeError> ensureResampler(const AVFrame* frame) {
        if (swr_)
            return std::nullopt;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        AVChannelLayout input;
        if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && frame->ch_layout.nb_channels > 0)
            av_channel_layout_copy(&input, &frame->ch_layout);
        else
            av_channel_layout_default(&input, frame->ch_layout.nb_channels > 0
                                                  ? frame->ch_layout.nb_channels
                                                  : codec_->ch_layout.nb_channels);
        SwrContext* raw = nullptr;
        int rc =
            swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, AudioDecoder::sampleRate, &input,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&input);
        if (rc < 0 || !raw)
            return makeError(Code::decodeFailed, path_,
                             "cannot convert its sample format (" + ffmpegMessage(rc) + ")");
        swr_.reset(raw);
        // The default down-mix keeps the level of each channel (+3 dB for stereo) and can clip; keep full
        // scale.
        av_opt_set_double(swr_.get(), "rematrix_maxval", 1.0, 0);
        rc = swr_init(swr_.get());
        if (rc < 0)
            return makeError(Code::decodeFailed, path_,
                             "cannot convert its sample format (" + ffmpegMessage(rc) + ")");
        inputRate_ = frame->sample_rate;
        inputFormat_ = frame->format;
        av_channel_layout_copy(&inputLayout_, &frame->ch_layout);
        return std::nullopt;
    }

    bool resamplerFits(const AVFrame* frame) const {
        return frame->sample_rate == inputRate_ && frame->format == inputFormat_ &&
               av_channel_layout_compare(&frame->ch_layout, &inputLayout_) == 0;
    }

    // A stream can change its channels, sample format or rate at a join (MP3s or ADTS streams played one
    // after the other, a re-encoded broadcast); a resampler reads frames only in the shape it was built
    // for. The old one's delayed output is finished first, so nothing before the join is lost, then the rest
    // continues through one built for the new frames: the whole file decodes, at 16 kHz throughout.
    std::optional<AudioDecodeError> convert(const AVFrame* frame) {
        if (frame && !resamplerFits(frame)) {
            if (auto error = resample(nullptr))
                return error;
            swr_.reset();
            if (auto error = ensureResampler(frame))
                return error;
        }
        return resample(frame);
    }

    // Resamples one frame, or with nullptr flushes what the resampler still holds.
    std::optional<AudioDecodeError> resample(const AVFrame* frame) {
        const int inCount = frame ? frame->nb_samples : 0;
        const int capacity = swr_get_out_samples(swr_.get(), inCount) + 32;
        if (capacity <= 0)
            return std::nullopt;
        if (static_cast<int>(buffer_.size()) < capacity)
            buffer_.resize(capacity);
        auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
        const int produced =
            swr_convert(swr_.get(), &out, capacity,
                        frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, inCount);
        if (produced < 0)
            return makeError(Code::decodeFailed, path_,
                             "resampling failed (" + ffmpegMessage(produced) + ")");
        if (produced > 0) {
            onSamples_(buffer_.data(), static_cast<std::size_t>(produced));
            producedSamples_ += produced;
        }
        return std::nullopt;
    }

    // Pulls every frame the decoder has ready. A data error on one packet is tolerated (FFmpeg conceals it);
    // the file counts as broken when nothing at all decodes.
    std::optional<AudioDecodeError> drainFrames(AVFrame* frame) {
        for (;;) {
            int rc = avcodec_receive_frame(codec_.get(), frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return std::nullopt;
            if (rc < 0) {
                ++badPackets_;
                return std::nullopt;
            }
            decodedInputSamples_ += frame->nb_samples;
            if (frame->sample_rate > 0)
                decodedSeconds_ += static_cast<double>(frame->nb_samples) / frame->sample_rate;
            if (auto error = ensureResampler(frame)) {
                av_frame_unref(frame);
                return error;
            }
            auto error = convert(frame);
            av_frame_unref(frame);
            if (error)
                return error;
        }
    }

    bool cancelled() const { return options_.isCancelled && options_.isCancelled(); }

    std::optional<AudioDecodeError> decodeAll() {
        std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
        std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
        if (!packet || !frame)
            return makeError(Code::decodeFailed, path_, "out of memory");

        bool brokenOff = false;
        std::string breakReason;
        for (;;) {
            if (cancelled())
                return makeError(Code::cancelled, path_, "decoding was cancelled");
            int rc = av_read_frame(format_.get(), packet.get());
            if (rc == AVERROR_EOF)
                break;
            if (rc < 0) {
                brokenOff = true;
                breakReason = ffmpegMessage(rc);
                break;
            }
            if (packet->stream_index == streamIndex_) {
                if (packet->flags & AV_PKT_FLAG_CORRUPT)
                    ++badPackets_;
                rc = avcodec_send_packet(codec_.get(), packet.get());
                if (rc < 0 && rc != AVERROR(EAGAIN))
                    ++badPackets_;
                if (auto error = drainFrames(frame.get())) {
                    av_packet_unref(packet.get());
                    return error;
                }
            }
            av_packet_unref(packet.get());
        }
        avcodec_send_packet(codec_.get(), nullptr);
        if (auto error = drainFrames(frame.get()))
            return error;
        if (swr_)
            if (auto error = convert(nullptr))
                return error;

        if (decodedInputSamples_ == 0 && badPackets_ > 0)
            return makeError(Code::decodeFailed, path_, "none of its audio could be decoded");
        cutShort_ = cutShortReason(brokenOff, breakReason);
        if (cutShort_ && !options_.acceptTruncated)
            return cutShort_;
        return std::nullopt;
    }

    // Why a file that decoded to its end counts as cut short; none when it holds all it declares.
    std::optional<AudioDecodeError> cutShortReason(bool brokenOff, const std::string& breakReason) const {
        if (cutHeader_)
            return makeError(Code::truncated, path_,
                             "its audio data ends before the length its header declares");
        if (brokenOff)
            return makeError(Code::truncated, path_, "reading broke off mid-stream (" + breakReason + ")");
        // Containers round their declared length to packets; only a clear shortfall means a cut file.
        if (declaredSeconds_ > 0 &&
            decodedSeconds_ + std::max(0.5, 0.02 * declaredSeconds_) < declaredSeconds_) {
            char text[160];
            std::snprintf(text, sizeof text, "it ends early (%.2f s of a declared %.2f s)", decodedSeconds_,
                          declaredSeconds_);
            return makeError(Code::truncated, path_, text);
        }
        return std::nullopt;
    }
    std::filesystem::path path_;
    const AudioDecoder::SampleHandler& onSamples_;
    const AudioDecoder::Options& options_;
    std::unique_ptr<AVFormatContext, FormatCloser> format_;
    std::unique_ptr<AVCodecContext, CodecFreer> codec_;
    std::unique_ptr<SwrContext, SwrFreer> swr_;
    std::vector<float> buffer_;
    int streamIndex_ = -1;
    // What the current resampler was built for.
    int inputRate_ = 0;
    int inputFormat_ = AV_SAMPLE_FMT_NONE;
    AVChannelLayout inputLayout_{};
    double declaredSeconds_ = -1.0;
    int64_t decodedInputSamples_ = 0;
    double decodedSeconds_ = 0.0; // summed per frame: the rate may change along the stream
    int64_t producedSamples_ = 0;
    int badPackets_ = 0;
    bool cutHeader_ = false;
    std::optional<AudioDecodeError> cutShort_;
};

// Broken input is reported through the returned error; FFmpeg's own chatter about it would only duplicate
// that on the console. A level someone else chose on purpose is left alone.
void quietFfmpeg() {
    static const bool quiet = [] {
        if (av_log_get_level() == AV_LOG_INFO)
            av_log_set_level(AV_LOG_FATAL);
        return true;
    }();
    (void)quiet;
}

} // namespace

double AudioDecodeResult::durationSeconds() const {
    return static_cast<double>(samples.size()) / AudioDecoder::sampleRate;
}

std::optional<AudioDecodeError> AudioDecoder::streamFile(const std::filesystem::path& path,
                                                         const SampleHandler& onSamples,
                                                         const Options& options) {
    quietFfmpeg();
    DecodeSession session(path, onSamples, options);
    return session.run();
}

AudioDecodeResult AudioDecoder::decodeFile(const std::filesystem::path& path, const Options& options) {
    AudioDecodeResult result;
    const SampleHandler collect = [&](const float* samples, std::size_t count) {
        result.samples.insert(result.samples.end(), samples, samples + count);
    };
    quietFfmpeg();
    DecodeSession session(path, collect, options);
    if (auto error = session.run()) {
        result.samples.clear();
        result.samples.shrink_to_fit();
        result.error = std::move(error);
        return result;
    }
    result.cutShort = session.cutShort();
    return result;
}

} // namespace vantaro::engines::core
