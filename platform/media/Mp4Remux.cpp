/*
 * Rewrites a fragmented single-track MPEG-4 audio file as a regular one through FFmpeg's demuxer
 * and its "ipod" muxer, and tells whether a file is fragmented by walking its box headers itself.
 * remuxToRegularMp4 runs in a fixed order: open and probe the input, set up the output stream,
 * create a private temporary file, write the header, copy the packets, write the trailer. Every
 * FFmpeg result passes through one check lambda that keeps the first error, and a single cleanup
 * path then frees whatever was opened. Only after that is the temporary file synced and renamed
 * over the original. isFragmentedMp4 steps from box to box with readBox, which must be called with
 * the file positioned at a box header.
 */
#include "platform/media/Mp4Remux.h"

#include "platform/files/PrivateFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace vantaro::platform::media {

namespace {

// The message is the caller's context followed by FFmpeg's own text for code, and the numeric code
// is kept for callers.
MediaError ffmpegError(int code, const QString& what) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return MediaError{QStringLiteral("FFmpeg"), code, what + QStringLiteral(": ") + QString::fromUtf8(text)};
}

// fsync on a descriptor opened with flags pushes a file's data, or with O_DIRECTORY a directory's
// entries such as a rename, to the disk; false when either the open or the fsync fails.
bool syncPath(const QByteArray& path, int flags) {
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

std::optional<MediaError> remuxToRegularMp4(const QString& path, int primingSamples, long long sampleCount) {
    const QFileInfo info(path);
    // The temporary file is hidden and sits in the same directory, so the later rename stays
    // within one file system: "take.m4a" is written as ".take.rewrite.m4a".
    const QString temporary =
        info.dir().filePath(QStringLiteral(".") + info.completeBaseName() + QStringLiteral(".rewrite.m4a"));
    const QByteArray source = QFile::encodeName(path);
    const QByteArray target = QFile::encodeName(temporary);

    AVFormatContext* input = nullptr;
    AVFormatContext* output = nullptr;
    AVPacket* packet = av_packet_alloc();
    std::optional<MediaError> error;
    // Only the first failure is kept, so later steps that fail as a consequence cannot hide the
    // cause; the return value lets steps chain with && and stop at the first failure.
    auto check = [&](int result, const char* what) {
        if (result < 0 && !error)
            error = ffmpegError(result, QString::fromUtf8(what));
        return result >= 0;
    };

    if (check(avformat_open_input(&input, source.constData(), nullptr, nullptr),
              "Cannot open the recording") &&
        check(avformat_find_stream_info(input, nullptr), "Cannot read the recording") &&
        check(avformat_alloc_output_context2(&output, nullptr, "ipod", target.constData()),
              "Cannot create the M4A muxer")) {
        // Exactly one input stream is required; with none or several, no output stream is made and
        // the failure is reported as invalid data.
        AVStream* stream = input->nb_streams == 1 ? avformat_new_stream(output, nullptr) : nullptr;
        if (!stream) {
            check(AVERROR_INVALIDDATA, "Not a single-track recording");
        } else {
            check(avcodec_parameters_copy(stream->codecpar, input->streams[0]->codecpar),
                  "Cannot copy the track");
            // A zero tag lets the muxer choose the tag that fits its own container instead of
            // keeping the input's.
            stream->codecpar->codec_tag = 0;
            stream->codecpar->initial_padding = primingSamples;
            // One tick per sample, such as 1/44100 at 44100 Hz, so the timestamps and durations
            // written below count samples.
            stream->time_base = AVRational{1, stream->codecpar->sample_rate};
        }
        // The rewrite is as private as the recording: made by the owner only, before anything goes in.
        QFile::remove(temporary);
        // The file is created empty with owner-only access before avio_open writes into it; a
        // nonzero result is taken as an errno value. When an error is already recorded, nothing is
        // created.
        if (const int code = error ? 0 : files::createPrivateFile(temporary))
            check(AVERROR(code), "Cannot create the file");
        if (!error &&
            check(avio_open(&output->pb, target.constData(), AVIO_FLAG_WRITE), "Cannot create the file") &&
            check(avformat_write_header(output, nullptr), "Cannot write the file header")) {
            // Packets are held back by one: a packet's duration is the distance to the next one, and the last
            // one's is cut to the real end.
            AVPacket* pending = av_packet_alloc();
            const AVRational from = input->streams[0]->time_base;
            const AVRational to = output->streams[0]->time_base;
            // frameSize is used when a timestamp step is not positive and for the last packet;
            // 1024 stands in when the codec parameters give no frame size.
            const int frameSize = stream->codecpar->frame_size > 0 ? stream->codecpar->frame_size : 1024;
            // Output time starts before zero by the priming: with 2112 priming samples the first
            // packet gets pts -2112, so time 0 falls on the first sample after the priming.
            long long position = -primingSamples;
            long long pendingInputDts = 0;
            bool havePending = false;
            // pts and dts are both set to the running position, and position then advances by
            // duration; a failed write becomes the recorded error, which ends the read loop.
            auto writePending = [&](long long duration) {
                pending->stream_index = 0;
                pending->pts = pending->dts = position;
                pending->duration = duration;
                pending->pos = -1;
                position += duration;
                check(av_write_frame(output, pending), "Cannot write the file");
                av_packet_unref(pending);
                havePending = false;
            };
            while (!error) {
                const int result = av_read_frame(input, packet);
                if (result == AVERROR_EOF)
                    break;
                if (!check(result, "Cannot read the recording"))
                    break;
                // dts is preferred because the gap between packets is measured in decoding order;
                // pts is used when a packet has no dts.
                const long long inputDts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
                if (havePending) {
                    // The gap is converted from input ticks to samples: a 21 tick gap at 1/1000
                    // becomes 21 * 48000 / 1000 = 1008 samples at 1/48000. An equal or decreasing
                    // timestamp gives no usable gap, so the packet gets frameSize.
                    const long long step = av_rescale_q(inputDts - pendingInputDts, from, to);
                    writePending(step > 0 ? step : frameSize);
                }
                // The packet's data moves into pending and packet is left blank for the next
                // av_read_frame.
                av_packet_move_ref(pending, packet);
                pendingInputDts = inputDts;
                havePending = true;
            }
            if (havePending && !error) {
                // rest is the number of samples still needed to reach sampleCount: with
                // sampleCount 48000 and position 47104, rest is 896 < 1024, so the last packet
                // lasts 896 samples. A rest of zero or less, or of at least a frame, gives the
                // full frameSize.
                const long long rest = sampleCount - position;
                writePending(rest > 0 && rest < frameSize ? rest : frameSize);
            }
            av_packet_free(&pending);
            if (!error)
                check(av_write_trailer(output), "Cannot write the file index");
        }
    }
    // This one cleanup path runs after every outcome; pb exists only if avio_open succeeded, and
    // avformat_close_input and av_packet_free accept the null pointers left by an early failure.
    if (output) {
        if (output->pb)
            avio_closep(&output->pb);
        avformat_free_context(output);
    }
    avformat_close_input(&input);
    av_packet_free(&packet);

    // The data is synced before the rename, so that after a crash path holds either the old file
    // or the complete new one.
    if (!error && !syncPath(target, O_RDONLY))
        error = MediaError{QStringLiteral("POSIX"), errno, QStringLiteral("Cannot sync the rewritten file")};
    // rename replaces path in one step; until this point the original has not been touched, so any
    // earlier failure leaves it as it was.
    if (!error && std::rename(target.constData(), source.constData()) != 0)
        error = MediaError{QStringLiteral("POSIX"), errno, QStringLiteral("Cannot replace the recording")};
    if (error) {
        QFile::remove(temporary);
        return error;
    }
    // The directory is synced so that the rename itself is on disk; the original is already
    // replaced, so success is returned whatever this sync reports.
    syncPath(QFile::encodeName(info.absolutePath()), O_RDONLY | O_DIRECTORY);
    return std::nullopt;
}

namespace {

// One box header of an MPEG-4 file: its type and where the next box begins; false at the end or when the
// header is cut.
bool readBox(QFile& file, qint64 end, QByteArray* type, qint64* next) {
    // at is the offset of the box header, which size and next are measured from.
    const qint64 at = file.pos();
    const QByteArray header = file.read(8);
    if (header.size() < 8)
        return false;
    // The first four bytes are the box size, big-endian: 00 00 00 18 gives 24, so next = at + 24.
    quint64 size = (quint64(quint8(header[0])) << 24) | (quint64(quint8(header[1])) << 16) |
                   (quint64(quint8(header[2])) << 8) | quint64(quint8(header[3]));
    *type = header.mid(4, 4);
    // A size of 1 means the real size follows the type as a 64-bit big-endian number.
    if (size == 1) {
        const QByteArray large = file.read(8);
        if (large.size() < 8)
            return false;
        size = 0;
        for (char byte : large)
            size = (size << 8) | quint8(byte);
    } else if (size == 0) {
        size = quint64(end - at); // the box runs to the end of its parent
    }
    // A box cannot be smaller than its own 8-byte header; with such a size, next would not move
    // past at and the walk could loop forever.
    if (size < 8)
        return false;
    *next = at + qint64(size);
    return true;
}

} // namespace

// The first box must be ftyp, otherwise the file does not count as MPEG-4. A top-level moof means
// a fragment has been written. A moov is searched child by child for mvex, and its answer is
// final: boxes after the moov are not looked at.
bool isFragmentedMp4(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 end = file.size();
    QByteArray type;
    qint64 next = 0;
    bool sawFileType = false;
    while (readBox(file, end, &type, &next)) {
        if (!sawFileType && type != "ftyp")
            return false;
        sawFileType = true;
        if (type == "moof")
            return true;
        if (type == "moov") {
            // The moov's end is capped at the file's size, so a moov cut short by a crash is not
            // read past the end of the file.
            const qint64 moovEnd = std::min(next, end);
            QByteArray child;
            qint64 childNext = 0;
            // Children are read only while the position is inside the moov; a child whose header
            // is cut short or whose seek fails ends the search with false.
            while (file.pos() < moovEnd && readBox(file, moovEnd, &child, &childNext)) {
                if (child == "mvex")
                    return true;
                if (!file.seek(childNext))
                    break;
            }
            return false;
        }
        // A next offset at or past the file's end, or a failed seek, ends the walk without finding
        // a fragment.
        if (next >= end || !file.seek(next))
            break;
    }
    return false;
}

} // namespace vantaro::platform::media
