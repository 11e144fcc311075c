#include "platform/media/AacFileEncoder.h"

#include "platform/console/Console.h"
#include "platform/media/Mp4Remux.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vantaro::platform::media {

namespace {

constexpr int kIoBufferSize = 64 * 1024;
// A fragment closes after about this much audio; it bounds what a crash can cost.
constexpr int64_t kFragmentMicroseconds = 1'000'000;
// A source may deliver late or skip a stretch (a busy sound server); shorter differences are jitter and the
// audio is kept contiguous.
constexpr double kGapToleranceSeconds = 0.2;
// Pushing fragments from the page cache to the disk bounds what a power cut can cost.
constexpr auto kSyncInterval = std::chrono::seconds(2);

QString ffmpegMessage(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

AVSampleFormat toAv(SampleFormat format) {
    switch (format) {
    case SampleFormat::UInt8:
        return AV_SAMPLE_FMT_U8;
    case SampleFormat::Int16:
        return AV_SAMPLE_FMT_S16;
    case SampleFormat::Int32:
        return AV_SAMPLE_FMT_S32;
    case SampleFormat::Float32:
        return AV_SAMPLE_FMT_FLT;
    }
    return AV_SAMPLE_FMT_NONE;
}

int writeToFd(void* opaque, uint8_t* data, int size) {
    const int fd = *static_cast<int*>(opaque);
    int written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, static_cast<size_t>(size - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return AVERROR(errno);
        }
        written += static_cast<int>(n);
    }
    return written;
}

int64_t seekFd(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : AVERROR(errno);
    }
    const off_t position = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : static_cast<int64_t>(position);
}

} // namespace

AacFileEncoder::AacFileEncoder(QString path) : m_path(std::move(path)) {}

AacFileEncoder::~AacFileEncoder() {
    std::lock_guard lock(m_mutex);
    release();
}

void AacFileEncoder::fail(int code, const QString& what) {
    if (!m_error)
        m_error =
            MediaError{QStringLiteral("FFmpeg"), code, what + QStringLiteral(": ") + ffmpegMessage(code)};
}

std::optional<MediaError> AacFileEncoder::open() {
    std::lock_guard lock(m_mutex);
    if (m_open || m_finished)
        return MediaError{QStringLiteral("AudioFileWriter"), 1,
                          QStringLiteral("The writer was already started")};

    // A recording is the user's own: no other local user may read it, wherever its folder lies.
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        const int code = errno;
        return MediaError{
            QStringLiteral("POSIX"), code,
            QStringLiteral("Cannot create %1: %2").arg(m_path, QString::fromLocal8Bit(strerror(code)))};
    }

    auto fail = [this](int code, const QString& what) {
        const MediaError error{QStringLiteral("FFmpeg"), code,
                               what + QStringLiteral(": ") + ffmpegMessage(code)};
        release();
        QFile::remove(m_path);
        return error;
    };

    static std::once_flag quiet;
    // The encoder's statistics and the muxer's notes are not for the user's console.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    int result = avformat_alloc_output_context2(&m_format, nullptr, "ipod", nullptr);
    if (result < 0)
        return fail(result, QStringLiteral("Cannot create the M4A muxer"));
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    m_io = avio_alloc_context(ioBuffer, kIoBufferSize, 1, &m_fd, nullptr, writeToFd, seekFd);
    if (!m_io) {
        av_free(ioBuffer);
        return fail(AVERROR(ENOMEM), QStringLiteral("Cannot create the file output"));
    }
    m_format->pb = m_io;
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
        return fail(AVERROR_ENCODER_NOT_FOUND, QStringLiteral("No AAC encoder"));
    m_codec = avcodec_alloc_context3(codec);
    m_codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_codec->sample_rate = kSampleRate;
    av_channel_layout_default(&m_codec->ch_layout, kChannelCount);
    m_codec->bit_rate = kBitRate;
    m_codec->time_base = AVRational{1, kSampleRate};
    if (m_format->oformat->flags & AVFMT_GLOBALHEADER)
        m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The fast coder costs less than half the default's CPU time; for recorded speech at this bit rate the
    // difference is not audible, and the recorder runs for hours beside a conferencing application.
    av_opt_set(m_codec->priv_data, "aac_coder", "fast", 0);
    result = avcodec_open2(m_codec, codec, nullptr);
    if (result < 0)
        return fail(result, QStringLiteral("Cannot open the AAC encoder"));

    AVStream* stream = avformat_new_stream(m_format, nullptr);
    if (!stream)
        return fail(AVERROR(ENOMEM), QStringLiteral("Cannot add the audio track"));
    stream->time_base = AVRational{1, kSampleRate};
    result = avcodec_parameters_from_context(stream->codecpar, m_codec);
    if (result < 0)
        return fail(result, QStringLiteral("Cannot describe the audio track"));

    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
    av_dict_set_int(&options, "frag_duration", kFragmentMicroseconds, 0);
    result = avformat_write_header(m_format, &options);
    av_dict_free(&options);
    if (result < 0)
        return fail(result, QStringLiteral("Cannot write the file header"));
    avio_flush(m_io);

    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kChannelCount, 4 * m_codec->frame_size);
    if (!m_frame || !m_packet || !m_fifo)
        return fail(AVERROR(ENOMEM), QStringLiteral("Out of memory"));
    m_lastSync = std::chrono::steady_clock::now();
    m_open = true;
    return std::nullopt;
}

bool AacFileEncoder::configureResampler(const AudioFormat& format) {
    if (m_swr && format == m_inputFormat)
        return true;
    // A format change mid-file: what the old converter still holds belongs before the new audio.
    if (m_swr) {
        encodeFifo(false);
        swr_free(&m_swr);
    }
    AVChannelLayout inputLayout;
    av_channel_layout_default(&inputLayout, format.channelCount);
    int result = swr_alloc_set_opts2(&m_swr, &m_codec->ch_layout, AV_SAMPLE_FMT_FLTP, kSampleRate,
                                     &inputLayout, toAv(format.sampleFormat), format.sampleRate, 0, nullptr);
    av_channel_layout_uninit(&inputLayout);
    if (result >= 0) {
        // A mono microphone belongs at full level in both ears, and a many-channel mix must not clip.
        if (format.channelCount == 1) {
            const double bothEars[kChannelCount] = {1.0, 1.0};
            result = swr_set_matrix(m_swr, bothEars, 1);
        }
        av_opt_set_double(m_swr, "rematrix_maxval", 1.0, 0);
    }
    if (result < 0 || (result = swr_init(m_swr)) < 0) {
        fail(result, QStringLiteral("Cannot convert the audio format"));
        swr_free(&m_swr);
        return false;
    }
    m_inputFormat = format;
    return true;
}

void AacFileEncoder::startSession(double sessionStart) {
    std::lock_guard lock(m_mutex);
    m_sessionStart = sessionStart;
}

void AacFileEncoder::fillGapBefore(const AudioBuffer& buffer) {
    if (m_sessionStart < 0 || buffer.captureTime < 0)
        return;
    const auto target =
        static_cast<long long>(std::llround((buffer.captureTime - m_sessionStart) * kSampleRate));
    long long position = m_samplesEncoded + av_audio_fifo_size(m_fifo);
    if (m_swr)
        position += swr_get_delay(m_swr, kSampleRate);
    const long long gap = target - position;
    if (gap <= static_cast<long long>(kGapToleranceSeconds * kSampleRate))
        return;
    // Silence in the file's own format, written in pieces so that the buffer stays small.
    std::vector<float> zeros(4096, 0.0f);
    void* planes[kChannelCount] = {zeros.data(), zeros.data()};
    for (long long left = gap; left > 0;) {
        const int count = static_cast<int>(std::min<long long>(left, static_cast<long long>(zeros.size())));
        av_audio_fifo_write(m_fifo, planes, count);
        left -= count;
        if (!encodeFifo(false))
            return;
    }
}

bool AacFileEncoder::encode(const AudioBuffer& buffer) {
    std::lock_guard lock(m_mutex);
    if (!m_open || m_finished || m_error)
        return false;
    if (!buffer.format.isValid() || buffer.frameCount == 0 || !buffer.data)
        return buffer.frameCount == 0;
    if (!configureResampler(buffer.format))
        return false;
    fillGapBefore(buffer);

    const int inputFrames = static_cast<int>(buffer.frameCount);
    const int capacity = swr_get_out_samples(m_swr, inputFrames);
    // One conversion buffer, grown as needed: no allocation per delivery.
    if (capacity > m_convertedCapacity) {
        for (auto& plane : m_converted)
            plane.resize(static_cast<size_t>(capacity));
        m_convertedCapacity = capacity;
    }
    uint8_t* planes[kChannelCount];
    for (int c = 0; c < kChannelCount; ++c)
        planes[c] = reinterpret_cast<uint8_t*>(m_converted[static_cast<size_t>(c)].data());
    const auto* input = static_cast<const uint8_t*>(buffer.data);
    const int produced = swr_convert(m_swr, planes, capacity, &input, inputFrames);
    if (produced < 0) {
        fail(produced, QStringLiteral("Cannot convert audio"));
        return false;
    }
    if (produced > 0)
        av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(planes), produced);
    if (!encodeFifo(false))
        return false;
    return syncIfDue();
}

bool AacFileEncoder::encodeFifo(bool flush) {
    const int frameSize = m_codec->frame_size;
    while (av_audio_fifo_size(m_fifo) >= frameSize || (flush && av_audio_fifo_size(m_fifo) > 0)) {
        const int count = std::min(frameSize, av_audio_fifo_size(m_fifo));
        av_frame_unref(m_frame);
        m_frame->nb_samples = count;
        m_frame->format = AV_SAMPLE_FMT_FLTP;
        m_frame->sample_rate = kSampleRate;
        av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout);
        int result = av_frame_get_buffer(m_frame, 0);
        if (result < 0) {
            fail(result, QStringLiteral("Out of memory"));
            return false;
        }
        av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(m_frame->data), count);
        // Timestamps count samples: the file is continuous audio from its first sample on.
        m_frame->pts = m_samplesEncoded;
        m_samplesEncoded += count;
        result = avcodec_send_frame(m_codec, m_frame);
        if (result < 0) {
            fail(result, QStringLiteral("Cannot encode audio"));
            return false;
        }
        if (!writePackets())
            return false;
    }
    return true;
}

bool AacFileEncoder::writePackets() {
    while (true) {
        int result = avcodec_receive_packet(m_codec, m_packet);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return true;
        if (result < 0) {
            fail(result, QStringLiteral("Cannot encode audio"));
            return false;
        }
        m_packet->stream_index = 0;
        av_packet_rescale_ts(m_packet, m_codec->time_base, m_format->streams[0]->time_base);
        result = av_write_frame(m_format, m_packet);
        av_packet_unref(m_packet);
        if (result < 0) {
            fail(result, QStringLiteral("Cannot write audio to the file"));
            return false;
        }
        // Whatever fragment the muxer completed goes to the file now, not when the I/O buffer fills.
        avio_flush(m_io);
        // The muxer keeps a failed write (a full disk) in the I/O context rather than returning it.
        if (m_io->error < 0) {
            fail(m_io->error, QStringLiteral("Cannot write audio to the file"));
            return false;
        }
    }
}

bool AacFileEncoder::syncIfDue() {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastSync < kSyncInterval)
        return true;
    m_lastSync = now;
    ::fdatasync(m_fd);
    return !checkDeleted();
}

bool AacFileEncoder::checkDeleted() {
    // Writing on into a file whose name was removed (its folder deleted) succeeds, and everything written
    // goes when the file is closed: that recording is lost, and must not be reported as kept.
    struct stat info {};
    if (::fstat(m_fd, &info) != 0 || info.st_nlink > 0)
        return false;
    if (!m_error)
        m_error = MediaError{QStringLiteral("POSIX"), ENOENT,
                             QStringLiteral("The file was deleted while recording")};
    return true;
}

std::optional<MediaError> AacFileEncoder::finish() {
    std::lock_guard lock(m_mutex);
    if (m_finished)
        return m_error;
    m_finished = true;
    if (!m_open) {
        if (!m_error)
            m_error = MediaError{QStringLiteral("AudioFileWriter"), 2,
                                 QStringLiteral("The writer was never started")};
        return m_error;
    }
    if (!m_error) {
        if (m_swr) {
            // The converter's delay line holds the last few samples.
            const int pending = swr_get_out_samples(m_swr, 0);
            if (pending > 0) {
                uint8_t** converted = nullptr;
                if (av_samples_alloc_array_and_samples(&converted, nullptr, kChannelCount, pending,
                                                       AV_SAMPLE_FMT_FLTP, 0) >= 0) {
                    const int produced = swr_convert(m_swr, converted, pending, nullptr, 0);
                    if (produced > 0)
                        av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(converted), produced);
                    av_freep(&converted[0]);
                    av_freep(&converted);
                }
            }
        }
        // A file without a single frame has no decodable track at all; a recording stopped before any audio
        // arrived still leaves a valid (silent) file behind.
        if (m_samplesEncoded == 0 && av_audio_fifo_size(m_fifo) == 0) {
            std::vector<float> zeros(static_cast<size_t>(m_codec->frame_size), 0.0f);
            void* planes[kChannelCount] = {zeros.data(), zeros.data()};
            av_audio_fifo_write(m_fifo, planes, m_codec->frame_size);
        }
        if (encodeFifo(true)) {
            const int result = avcodec_send_frame(m_codec, nullptr);
            if (result < 0)
                fail(result, QStringLiteral("Cannot flush the encoder"));
            else
                writePackets();
        }
    }
    const int trailer = av_write_trailer(m_format);
    if (trailer < 0)
        fail(trailer, QStringLiteral("Cannot write the file index"));
    avio_flush(m_io);
    if (m_io->error < 0)
        fail(m_io->error, QStringLiteral("Cannot write the file index"));
    ::fdatasync(m_fd);
    checkDeleted();
    release();
    if (m_error)
        return m_error;

    // A regular MP4 (one index up front of the data) is what every player and editor expects after a
    // clean finish; the fragmented form was only the insurance while recording.
    // When the rewrite fails the fragmented file stays: it decodes all the same, so the recording is kept.
    if (auto error = remuxToRegularMp4(m_path, m_primingSamples, m_samplesEncoded)) {
        if (!QFileInfo::exists(m_path)) {
            m_error = MediaError{QStringLiteral("POSIX"), ENOENT,
                                 QStringLiteral("The file %1 is gone: %2").arg(m_path, error->message)};
            return m_error;
        }
        printLine(QStringLiteral("Audio file kept in fragmented form (%1): %2").arg(m_path, error->message));
    }
    return std::nullopt;
}

std::optional<MediaError> AacFileEncoder::error() {
    std::lock_guard lock(m_mutex);
    return m_error;
}

void AacFileEncoder::release() {
    if (m_format) {
        avformat_free_context(m_format);
        m_format = nullptr;
    }
    if (m_io) {
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_codec)
        m_primingSamples = m_codec->initial_padding;
    avcodec_free_context(&m_codec);
    swr_free(&m_swr);
    if (m_fifo) {
        av_audio_fifo_free(m_fifo);
        m_fifo = nullptr;
    }
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    m_open = false;
}

} // namespace vantaro::platform::media
