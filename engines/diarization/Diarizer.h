#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engines/core/Result.h"

namespace vantaro::engines::diarization {

using core::Error;
using core::Result;

// One stretch of speech by one speaker. `speaker` is a decimal number, "0" for the first voice heard in the
// file, "1" for the second, and so on. Times are seconds from the start of the file, start < end.
struct SpeakerTurn {
    std::string speaker;
    float start = 0.0f;
    float end = 0.0f;

    friend bool operator==(const SpeakerTurn&, const SpeakerTurn&) = default;
};

// How speakers are told apart.
enum class DiarizationMethod {
    // Speech activity from the speech-band level against a running noise floor (steady-pitched music left
    // out), speaker statistics of short windows (cepstral Gaussians and pitch), two-stage agglomerative
    // clustering with an automatic speaker count, then frame-level resegmentation with a Gaussian mixture per
    // speaker and a Viterbi pass that keeps turns from flickering. Needs no model files.
    spectralStatistics,
};

// The diarizer's settings. defaultOffline() is what the application uses; the tuning fields exist for the
// benchmark and for experiments and are best left alone.
struct DiarizerConfiguration {
    DiarizationMethod method = DiarizationMethod::spectralStatistics;

    // Model files of the method, fetched from the model hub into its shared cache by prepareModels().
    // Empty for a method that needs none (the default), which makes prepareModels() a no-op.
    std::string modelRepository;
    std::string modelRevision = "main";
    std::vector<std::string> modelFiles;

    // Speaker windows: length and step in seconds.
    float windowSeconds = 1.5f;
    float hopSeconds = 0.75f;
    // Clustering (see the method above): windows are first grouped while their average distance stays below
    // purityThreshold; groups are then merged while their excess distance (the distance between two groups
    // beyond the spread inside each, less smallGroupAllowance / sqrt(effective window count of the pair),
    // since small groups measure it poorly) stays below clusteringThreshold. Raising either finds fewer
    // speakers.
    float purityThreshold = 0.06f;
    float clusteringThreshold = 0.02f;
    float smallGroupAllowance = 0.05f;
    // Bounds of the speaker count; 0 for maxSpeakers means no bound. exactSpeakers > 0 forces a count: it is
    // imposed after the folding below (then the closest voices are merged until the count is met), so a
    // given count never keeps a fragment at the expense of a real speaker.
    int minSpeakers = 1;
    int maxSpeakers = 0;
    int exactSpeakers = 0;
    // A voice heard for less than minSpeakerShare of all speech in total (but at least minSpeakerSeconds) is
    // folded into the closest other voice: short stretches of one voice that sound unusual (a laugh, a cough,
    // a shout) must not become a speaker of their own. The limit grows with the recording, as those
    // fragments do.
    float minSpeakerSeconds = 2.0f;
    float minSpeakerShare = 0.05f;
    // Pauses shorter than this inside one speaker's speech do not split the turn.
    float bridgePauseSeconds = 0.45f;
    // Speech shorter than this is dropped (clicks, breaths).
    float minSpeechSeconds = 0.25f;
    // Worker threads for feature extraction and scoring; 0: one per hardware thread.
    int threads = 0;

    // The configuration the application runs with: the model-free method, all defaults above.
    static DiarizerConfiguration defaultOffline();
};

// Options of one prepareModels() call.
struct PrepareOptions {
    // Use model files from this folder instead of the hub cache (nothing is downloaded).
    std::optional<std::filesystem::path> modelFolder;
    // Extra settings handed to a method that reads a model configuration; unused by the default method.
    std::map<std::string, std::string> modelConfiguration;
    // Download again even when the cache already holds the files.
    bool forceRedownload = false;
    // Download progress: bytes done and total (total 0 while unknown).
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    std::stop_token stop;
};

// Options of one process() call.
struct ProcessOptions {
    // Polled on the calling thread between the steps of the work and inside the longer ones (decoding,
    // feature extraction, resegmentation); answering true ends the call with ErrorCode::cancelled.
    std::function<bool()> isCancelled;
    // Fraction of the work done, 0 to 1, called from the calling thread.
    std::function<void(double)> progress;
    // A file that ends early (a recording cut by a full disk or a crash) is diarized up to where it ends
    // instead of failing.
    bool acceptTruncatedAudio = false;
};

// The speaker diarization engine: turns a recording into ordered speaker turns.
//
// A Diarizer is immutable after prepareModels(); process() may run on several threads at once. Every call
// blocks: run it on a worker thread.
class Diarizer {
public:
    static constexpr const char* errorDomain = "Diarizer";

    enum class ErrorCode : int {
        unreadableAudio = 1,      // the file is missing, empty, cut or not audio (the message says which)
        cancelled = 2,            // ProcessOptions::isCancelled or PrepareOptions::stop asked to stop
        modelsUnavailable = 3,    // the method's model files could not be fetched or found
        invalidConfiguration = 4, // a setting is out of range (the message names it)
    };

    // Checks nothing and loads nothing: errors in the configuration are reported by prepareModels() and
    // process().
    explicit Diarizer(DiarizerConfiguration configuration = DiarizerConfiguration::defaultOffline());
    ~Diarizer();
    Diarizer(Diarizer&&) noexcept;
    Diarizer& operator=(Diarizer&&) noexcept;

    const DiarizerConfiguration& configuration() const;

    // Makes the method's model files available: a no-op for a method that needs none; otherwise takes them
    // from options.modelFolder or fetches them through the model hub into its cache.
    // Fails with modelsUnavailable (the hub's message inside), cancelled or invalidConfiguration.
    Result<void> prepareModels(const PrepareOptions& options = {});

    // Whether process() can run: prepareModels() succeeded, or the method needs no model files.
    bool isPrepared() const;

    // Decodes the file (any format FFmpeg reads) and diarizes it. Returns the turns of the whole file ordered
    // by start (then by end); no turns for a file without speech. Overlapping speech goes to the dominant
    // voice, so turns never overlap. Fails with unreadableAudio (the decoder's message inside), cancelled,
    // modelsUnavailable (prepareModels() was needed and did not succeed) or invalidConfiguration.
    Result<std::vector<SpeakerTurn>> process(const std::filesystem::path& file,
                                             const ProcessOptions& options = {}) const;

    // The same for samples already in memory: mono, 16 kHz, nominally within [-1, 1]. A NaN or infinite
    // sample is read as silence and one beyond full scale is clipped, so a few bad samples change the
    // result no more than a click would.
    Result<std::vector<SpeakerTurn>> processSamples(std::span<const float> samples,
                                                    const ProcessOptions& options = {}) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Reference turns and scoring (for tools, benchmarks and tests) ----

// Turns as RTTM lines: "SPEAKER <fileId> 1 <start> <duration> <NA> <NA> <speaker> <NA> <NA>", times with
// three decimals, one line per turn, each ending in a newline.
std::string formatRttm(const std::vector<SpeakerTurn>& turns, const std::string& fileId);

// Reads the SPEAKER lines of RTTM text (other line types and blank lines are skipped). When fileId is given,
// only lines of that file are kept. A malformed SPEAKER line fails with a message naming its line number.
Result<std::vector<SpeakerTurn>> parseRttm(const std::string& text, const std::string& fileId = {});

// Diarization error rate of `hypothesis` against `reference`, in seconds of scored time. Times within
// `collar` seconds of any reference turn boundary are not scored. Speakers are mapped one-to-one so as to
// maximise the time on which they agree; overlapping reference speech counts once per speaker.
struct DiarizationScore {
    double referenceSeconds = 0;  // scored speech in the reference (per speaker, so overlap counts twice)
    double missedSeconds = 0;     // reference speech with fewer hypothesis speakers than reference speakers
    double falseAlarmSeconds = 0; // hypothesis speech beyond the reference speakers
    double confusionSeconds = 0;  // speech given to a speaker not mapped to the reference speaker
    // (missed + false alarm + confusion) / reference; 0 for an empty reference and hypothesis, 1 for
    // hypothesis speech against an empty reference.
    double errorRate() const;
    // Adds another file's seconds, for a rate over several files.
    DiarizationScore& operator+=(const DiarizationScore& other);
};
DiarizationScore scoreDiarization(const std::vector<SpeakerTurn>& reference,
                                  const std::vector<SpeakerTurn>& hypothesis, double collar = 0.25);

// The score of each file named in either RTTM text, ordered by file id. A file missing from the hypothesis
// counts as all missed; a file with hypothesis turns but none in the reference counts its hypothesis speech
// as false alarm (as NIST md-eval scores it), so a diarizer cannot hide speech found in silence by the file
// it lands in. Fails as parseRttm does for either text.
struct FileScore {
    std::string fileId;
    DiarizationScore score;
};
Result<std::vector<FileScore>> scoreRttm(const std::string& reference, const std::string& hypothesis,
                                         double collar = 0.25);

} // namespace vantaro::engines::diarization
