#pragma once

#include "platform/media/AudioBuffer.h"
#include "platform/media/MediaError.h"

#include <QString>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwrContext;

namespace vantaro::platform::media {

// Encodes audio of any layout to AAC-LC, 44,100 Hz stereo at 128,000 bit/s, into an MPEG-4 audio file.
// While it records, the file is a fragmented MP4 that is flushed to disk about once a second, so a crash or a
// power cut leaves a file that decodes up to the last fragment. finish() turns it into a regular MP4.
// Thread safety: every member takes one mutex; encode() may run on a capture thread while finish() runs on
// another thread, and the one that comes later waits.
class AacFileEncoder {
public:
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannelCount = 2;
    static constexpr int kBitRate = 128000;

    explicit AacFileEncoder(QString path);
    ~AacFileEncoder();
    AacFileEncoder(const AacFileEncoder&) = delete;
    AacFileEncoder& operator=(const AacFileEncoder&) = delete;

    // Creates the file (which must not exist yet), opens the encoder and writes the file header.
    std::optional<MediaError> open();
    // From now on a buffer with a capture time is placed at its time relative to sessionStart (hostTimeNow's
    // clock): a stretch the source did not deliver becomes silence, so the file keeps to the wall clock and
    // files that share a session start line up.
    void startSession(double sessionStart);
    // Converts buffer to the file's format and encodes every complete AAC frame. Returns false when the
    // encoder is not open, already finished or failed; a failure is kept (error()) and reported by finish().
    bool encode(const AudioBuffer& buffer);
    // Encodes what is left, writes the index, syncs and closes the file, then rewrites it as a regular MP4
    // (the fragmented file stays when that rewrite fails: it still decodes). Idempotent.
    std::optional<MediaError> finish();
    // The failure that stopped the encoder (a full disk, the file deleted), as soon as it happened.
    std::optional<MediaError> error();

    QString path() const { return m_path; }

private:
    bool configureResampler(const AudioFormat& format);
    void fillGapBefore(const AudioBuffer& buffer);
    bool encodeFifo(bool flush);
    bool writePackets();
    // Pushes the file to the disk now and then; false when the file turned out to be deleted.
    bool syncIfDue();
    bool checkDeleted();
    void release();
    void fail(int code, const QString& what);

    QString m_path;
    std::mutex m_mutex;
    int m_fd = -1;
    AVFormatContext* m_format = nullptr;
    AVIOContext* m_io = nullptr;
    AVCodecContext* m_codec = nullptr;
    SwrContext* m_swr = nullptr;
    AVAudioFifo* m_fifo = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    AudioFormat m_inputFormat;
    long long m_samplesEncoded = 0;
    int m_primingSamples = 0;
    std::array<std::vector<float>, kChannelCount> m_converted;
    int m_convertedCapacity = 0;
    double m_sessionStart = -1;
    bool m_open = false;
    bool m_finished = false;
    std::optional<MediaError> m_error;
    std::chrono::steady_clock::time_point m_lastSync;
};

} // namespace vantaro::platform::media
