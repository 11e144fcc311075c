#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantaro::engines::core {

// Why a file could not be decoded: the domain is always AudioDecoder::errorDomain, the code one of
// AudioDecoder::ErrorCode, the message a readable sentence that names the file.
struct AudioDecodeError {
    std::string domain;
    int code = 0;
    std::string message;
};

// Either the decoded samples or the error that stopped decoding.
struct AudioDecodeResult {
    // Mono samples at AudioDecoder::sampleRate, nominally in [-1, 1]; empty on error (and for a valid file
    // that holds no audio frames).
    std::vector<float> samples;
    std::optional<AudioDecodeError> error;
    // With AudioDecodeOptions::acceptTruncated: why the file counts as cut short (code truncated), when it
    // does; samples then hold its audio up to where it ends.
    std::optional<AudioDecodeError> cutShort;

    bool ok() const { return !error.has_value(); }
    double durationSeconds() const;
};

// How one decode runs.
struct AudioDecodeOptions {
    // Polled between packets; when it answers true decoding stops with AudioDecoder::ErrorCode::cancelled.
    std::function<bool()> isCancelled;
    // A file that breaks off early (e.g. a recording cut by a crash) is an error by default; with this set,
    // the audio up to the break is returned instead.
    bool acceptTruncated = false;
};

// Turns any audio (or audio-with-video) file FFmpeg can read into 16 kHz mono float samples: the first audio
// stream is decoded, down-mixed without gain (a full-scale stereo signal stays within [-1, 1]) and resampled.
// Thread-safe: every call owns its own FFmpeg contexts.
class AudioDecoder {
public:
    static constexpr int sampleRate = 16000;
    static constexpr const char* errorDomain = "AudioDecoder";

    enum class ErrorCode : int {
        fileNotFound = 1, // nothing at the path, or it is a folder
        unreadable = 2,   // exists but cannot be opened (permissions, I/O error)
        emptyFile = 3,    // zero bytes
        notAudio = 4,     // not a media file FFmpeg recognises, or one without an audio stream
        truncated = 5,    // ends before its declared length, or breaks off mid-stream
        decodeFailed = 6, // the codec is unsupported or rejected the data
        cancelled = 7,    // Options::isCancelled answered true
    };

    using Options = AudioDecodeOptions;

    // Receives consecutive blocks of 16 kHz mono samples, in order, on the calling thread.
    using SampleHandler = std::function<void(const float* samples, std::size_t count)>;

    // Decodes the whole file into memory (an hour takes about 230 MB).
    // Returns the samples, or an error and no samples.
    static AudioDecodeResult decodeFile(const std::filesystem::path& path, const Options& options = {});

    // Decodes the file block by block into onSamples, without holding it in memory.
    // Returns no value on success; on error, samples already handed over stay valid but the stream is
    // incomplete.
    static std::optional<AudioDecodeError> streamFile(const std::filesystem::path& path,
                                                      const SampleHandler& onSamples,
                                                      const Options& options = {});
};

} // namespace vantaro::engines::core
