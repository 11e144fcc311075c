/*
 * Decodes the best audio stream of a file with FFmpeg into one channel of float samples, then
 * measures loudness over time on them; it also scans an MPEG-4 file's top-level boxes for movie
 * fragments. decodeAudioFile fills a DecodedAudio, and rms, onset and offset read its mono vector,
 * turning seconds into sample indices with sampleRate. Failures are reported in the result's error
 * string, not thrown, so callers check error before looking at the samples.
 */
#include "DecodedAudio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <QFile>

#include <cmath>

namespace vantaro::tests {

// Seconds become sample indices by multiplying by sampleRate, with negative times clamped to 0 and
// the end clamped to the sample count. For example, at 48000 Hz the range [0.5, 0.55) covers
// samples 24000 to 26399. An empty or reversed range returns 0.
double DecodedAudio::rms(double from, double to) const {
    const auto begin = static_cast<size_t>(std::max(0.0, from) * sampleRate);
    const auto end = std::min(mono.size(), static_cast<size_t>(std::max(0.0, to) * sampleRate));
    if (end <= begin)
        return 0.0;
    double sum = 0;
    for (size_t i = begin; i < end; ++i)
        sum += double(mono[i]) * mono[i];
    return std::sqrt(sum / double(end - begin));
}

// Slides a 50 ms window forward in 10 ms steps. The result is the start of the first loud window,
// so the sound itself may begin anywhere inside that window.
double DecodedAudio::onset(double threshold) const {
    for (double t = 0; t + 0.05 <= seconds(); t += 0.01)
        if (rms(t, t + 0.05) > threshold)
            return t;
    return -1;
}

// Walks backward from the last full window in 10 ms steps and returns the end of the first loud
// window found. For example, a loud window starting at 2.30 s gives 2.35 s.
double DecodedAudio::offset(double threshold) const {
    for (double t = seconds() - 0.05; t >= 0; t -= 0.01)
        if (rms(t, t + 0.05) > threshold)
            return t + 0.05;
    return -1;
}

// Each failure sets error and returns after closing whatever was already opened.
DecodedAudio decodeAudioFile(const QString& path) {
    DecodedAudio result;
    AVFormatContext* format = nullptr;
    const QByteArray name = QFile::encodeName(path);
    if (avformat_open_input(&format, name.constData(), nullptr, nullptr) < 0) {
        result.error = QStringLiteral("cannot open ") + path;
        return result;
    }
    result.containerName = QString::fromUtf8(format->iformat->name);
    if (avformat_find_stream_info(format, nullptr) < 0) {
        result.error = QStringLiteral("no stream info");
        avformat_close_input(&format);
        return result;
    }
    // Only this one audio stream is decoded; packets of every other stream are skipped in the read
    // loop.
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        result.error = QStringLiteral("no audio stream");
        avformat_close_input(&format);
        return result;
    }
    const AVCodecParameters* parameters = format->streams[index]->codecpar;
    result.codecName = QString::fromUtf8(avcodec_get_name(parameters->codec_id));
    // Rate and channel count come from the stream parameters, not from the decoded frames.
    result.sampleRate = parameters->sample_rate;
    result.channelCount = parameters->ch_layout.nb_channels;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, parameters);
    // Float output lets the samples be read without a converter.
    context->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        result.error = QStringLiteral("cannot open decoder");
    } else {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        // Pulls every frame the decoder has ready and averages its channels into one sample per
        // time step.
        auto drain = [&] {
            while (avcodec_receive_frame(context, frame) >= 0) {
                const int channels = frame->ch_layout.nb_channels;
                for (int i = 0; i < frame->nb_samples; ++i) {
                    float sum = 0;
                    for (int c = 0; c < channels; ++c) {
                        // Planar float keeps each channel in its own plane. Interleaved float
                        // keeps them in one buffer with channel c at i * channels + c, so for
                        // stereo, sample 3 of the right channel is at index 7. A frame in any
                        // other format adds silent samples.
                        if (frame->format == AV_SAMPLE_FMT_FLTP)
                            sum += reinterpret_cast<const float*>(frame->extended_data[c])[i];
                        else if (frame->format == AV_SAMPLE_FMT_FLT)
                            sum += reinterpret_cast<const float*>(frame->extended_data[0])[i * channels + c];
                    }
                    result.mono.push_back(sum / float(channels));
                }
            }
        };
        // Reading stops cleanly at end of file. Any other read error marks the result truncated
        // and keeps the samples decoded so far.
        while (true) {
            const int read = av_read_frame(format, packet);
            if (read == AVERROR_EOF)
                break;
            if (read < 0) {
                result.truncated = true;
                break;
            }
            // A packet the decoder rejects is skipped without ending decoding.
            if (packet->stream_index == index && avcodec_send_packet(context, packet) >= 0)
                drain();
            // av_read_frame gives the packet a new reference each time, so it is released before
            // the next read.
            av_packet_unref(packet);
        }
        // A null packet puts the decoder into draining mode, so the final drain collects frames it
        // still held back.
        avcodec_send_packet(context, nullptr);
        drain();
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    // Runs on both paths, whether or not the decoder opened.
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return result;
}

// Reads the whole file and walks its top-level boxes. Each box starts with a 4-byte big-endian
// size and a 4-byte type, so a 24-byte box at offset 0 moves the walk to offset 24.
bool isFragmentedMp4(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    qsizetype position = 0;
    while (position + 8 <= bytes.size()) {
        quint64 size = (quint8(bytes[position]) << 24) | (quint8(bytes[position + 1]) << 16) |
                       (quint8(bytes[position + 2]) << 8) | quint8(bytes[position + 3]);
        const QByteArray type = bytes.mid(position + 4, 4);
        if (type == "moof")
            return true;
        // A size of 1 means a 64-bit size follows the type. If those 16 bytes are not all present,
        // the size stays 1 and the walk stops.
        if (size == 1 && position + 16 <= bytes.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = (size << 8) | quint8(bytes[position + 8 + i]);
        }
        // Sizes below 8, including 0, would not advance the walk, so it stops and returns false.
        if (size < 8)
            break;
        position += qsizetype(size);
    }
    return false;
}

} // namespace vantaro::tests
