#include "engines/diarization/Diarizer.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engines/core/AudioDecoder.h"
#include "engines/core/HubClient.h"
#include "engines/core/SampleCleaning.h"
#include "engines/diarization/AgglomerativeClustering.h"
#include "engines/diarization/FeatureExtractor.h"
#include "engines/diarization/Parallel.h"
#include "engines/diarization/Resegmenter.h"
#include "engines/diarization/SpeakerEmbedder.h"
#include "engines/diarization/SpeechActivityDetector.h"

namespace vantaro::engines::diarization {

namespace {

using Code = Diarizer::ErrorCode;

// Above this many windows the clustering runs on an even subsample (its memory grows with the square);
// the windows left out take the label of their nearest clustered neighbour and resegmentation refines them.
constexpr std::size_t maxClusteredWindows = 6000;

Error diarizerError(Code code, std::string message) {
    return core::makeError(Diarizer::errorDomain, code, std::move(message));
}

std::size_t framesOf(double seconds) {
    return static_cast<std::size_t>(std::lround(seconds / FrameFeatures::frameSeconds));
}

std::optional<Error> validate(const DiarizerConfiguration& c) {
    const auto bad = [](const std::string& what) {
        return diarizerError(Code::invalidConfiguration, "Invalid diarizer setting: " + what);
    };
    if (!(c.windowSeconds >= 0.5f && c.windowSeconds <= 10.0f))
        return bad("windowSeconds must lie between 0.5 and 10");
    if (!(c.hopSeconds >= 0.1f && c.hopSeconds <= c.windowSeconds))
        return bad("hopSeconds must lie between 0.1 and windowSeconds");
    if (!(c.clusteringThreshold > 0.0f) || !(c.purityThreshold > 0.0f) || !(c.smallGroupAllowance >= 0.0f))
        return bad(
            "clusteringThreshold and purityThreshold must be positive, smallGroupAllowance not negative");
    if (c.minSpeakers < 1 || c.maxSpeakers < 0 || c.exactSpeakers < 0 ||
        (c.maxSpeakers > 0 && c.maxSpeakers < c.minSpeakers))
        return bad("the speaker count bounds contradict each other");
    if (!(c.minSpeakerShare >= 0.0f && c.minSpeakerShare < 1.0f))
        return bad("minSpeakerShare must lie between 0 and 1");
    if (!(c.minSpeakerSeconds >= 0.0f) || !(c.bridgePauseSeconds >= 0.0f) || !(c.minSpeechSeconds >= 0.0f))
        return bad("durations must not be negative");
    if (c.threads < 0)
        return bad("threads must not be negative");
    return std::nullopt;
}

std::size_t minSpeakerFrames(const DiarizerConfiguration& c, std::size_t speechFrames) {
    const double share = c.minSpeakerShare * static_cast<double>(speechFrames) * FrameFeatures::frameSeconds;
    // No upper bound in seconds: the fragments that split off a voice (a run of similar sentences, a stretch
    // of a noisier line) grow with the recording, to a minute and more in an hour.
    const double seconds = std::max(share, static_cast<double>(c.minSpeakerSeconds));
    return std::max<std::size_t>(1, framesOf(seconds));
}

// Renumbers speakers by first appearance and turns labelled frames into turns.
std::vector<SpeakerTurn> turnsFromFrames(const std::vector<int>& labels, double bridgeSeconds) {
    struct Run {
        int speaker;
        std::size_t first;
        std::size_t end;
    };
    std::vector<Run> runs;
    for (std::size_t t = 0; t < labels.size();) {
        if (labels[t] < 0) {
            ++t;
            continue;
        }
        std::size_t end = t;
        while (end < labels.size() && labels[end] == labels[t])
            ++end;
        runs.push_back({labels[t], t, end});
        t = end;
    }
    // A short pause inside one speaker's speech is part of the turn.
    const std::size_t bridge = framesOf(bridgeSeconds);
    std::vector<Run> merged;
    for (const Run& run : runs) {
        if (!merged.empty() && merged.back().speaker == run.speaker &&
            run.first - merged.back().end <= bridge)
            merged.back().end = run.end;
        else
            merged.push_back(run);
    }
    std::vector<int> order;
    std::vector<SpeakerTurn> turns;
    const double half = FrameFeatures::frameSeconds / 2.0;
    for (const Run& run : merged) {
        auto it = std::find(order.begin(), order.end(), run.speaker);
        const auto id = static_cast<std::size_t>(it - order.begin());
        if (it == order.end())
            order.push_back(run.speaker);
        turns.push_back({std::to_string(id), static_cast<float>(FrameFeatures::frameCentre(run.first) - half),
                         static_cast<float>(FrameFeatures::frameCentre(run.end - 1) + half)});
    }
    return turns;
}

// Frame labels from window labels: each frame takes the label of the window whose centre is nearest.
std::vector<int> frameLabels(std::size_t frames, const std::vector<SpeakerWindow>& windows,
                             const std::vector<int>& windowLabels) {
    std::vector<int> labels(frames, -1);
    std::vector<float> distance(frames, 1e30f);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const double centre = 0.5 * static_cast<double>(windows[w].firstFrame + windows[w].endFrame);
        for (std::size_t t = windows[w].firstFrame; t < windows[w].endFrame; ++t) {
            const auto d = static_cast<float>(std::fabs(static_cast<double>(t) - centre));
            if (d < distance[t]) {
                distance[t] = d;
                labels[t] = windowLabels[w];
            }
        }
    }
    return labels;
}

// Voices labelled 0..k-1: k.
int voiceCount(const std::vector<int>& windowLabels) {
    return windowLabels.empty() ? 0 : *std::max_element(windowLabels.begin(), windowLabels.end()) + 1;
}

// Voices of the labelled windows: each one's frames (through frameLabels) and the count.
struct Voices {
    int count = 0;
    std::vector<std::vector<std::size_t>> members;
};

Voices voicesOf(const std::vector<int>& windowLabels, const std::vector<SpeakerWindow>& windows,
                std::size_t frames) {
    Voices voices;
    voices.count = voiceCount(windowLabels);
    const std::vector<int> labels = frameLabels(frames, windows, windowLabels);
    voices.members.resize(static_cast<std::size_t>(voices.count));
    for (std::size_t t = 0; t < frames; ++t)
        if (labels[t] >= 0)
            voices.members[static_cast<std::size_t>(labels[t])].push_back(t);
    return voices;
}

// Gives every window of voice `from` to voice `into` and renumbers: `from` disappears, later ones move down.
void mergeVoice(std::vector<int>& windowLabels, int from, int into) {
    for (int& label : windowLabels) {
        if (label == from)
            label = into;
        if (label > from)
            --label;
    }
}

// Folds voices heard for less than minFrames into the closest other voice, smallest first, while more than
// `keep` voices are left; returns the number of voices left (labels renumbered 0..k-1).
int foldSmallClusters(std::vector<int>& windowLabels, const std::vector<SpeakerWindow>& windows,
                      const FrameFeatures& features, const std::vector<float>& normalized,
                      std::size_t minFrames, int keep) {
    for (;;) {
        const Voices voices = voicesOf(windowLabels, windows, features.frames);
        const auto& members = voices.members;
        const int count = voices.count;
        if (count <= std::max(1, keep))
            return count;
        int smallest = -1;
        for (int s = 0; s < count; ++s)
            if (members[s].size() < minFrames &&
                (smallest < 0 || members[s].size() < members[smallest].size()))
                smallest = s;
        if (smallest < 0)
            return count;
        std::vector<float> model(SpeakerEmbedder::dimension), other(SpeakerEmbedder::dimension);
        int target = -1;
        float best = 0.0f;
        const bool hasModel =
            SpeakerEmbedder::embedFrames(features, normalized, members[smallest], model.data());
        for (int s = 0; s < count; ++s) {
            if (s == smallest ||
                !SpeakerEmbedder::embedFrames(features, normalized, members[s], other.data()))
                continue;
            const float d = hasModel ? SpeakerEmbedder::distance(model.data(), other.data()) : 0.0f;
            if (target < 0 || d < best || (!hasModel && members[s].size() > members[target].size())) {
                target = s;
                best = d;
            }
        }
        if (target < 0)
            target = smallest == 0 ? 1 : 0;
        mergeVoice(windowLabels, smallest, target);
    }
}

// How often each pair of voices takes turns inside one stretch of speech (consecutive windows that
// overlap, so no pause lies between them), per window of the smaller voice.
std::vector<double> interleaving(const std::vector<int>& windowLabels,
                                 const std::vector<SpeakerWindow>& windows, std::size_t k) {
    std::vector<double> changes(k * k, 0.0);
    std::vector<double> sizes(k, 0.0);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        sizes[static_cast<std::size_t>(windowLabels[w])] += 1.0;
        if (w + 1 == windows.size() || windows[w + 1].firstFrame >= windows[w].endFrame)
            continue;
        const auto a = static_cast<std::size_t>(windowLabels[w]);
        const auto b = static_cast<std::size_t>(windowLabels[w + 1]);
        if (a != b) {
            changes[a * k + b] += 1.0;
            changes[b * k + a] += 1.0;
        }
    }
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b)
            changes[a * k + b] /= std::max(1.0, std::min(sizes[a], sizes[b]));
    return changes;
}

// Merges voices that keep taking turns inside one stretch of speech: two people hand over at pauses (or
// overlap briefly), while the sounds of one voice that the clustering split apart alternate within each of
// its sentences. Leaves at least `keep` voices; returns the number left.
int mergeInterleavedClusters(std::vector<int>& windowLabels, const std::vector<SpeakerWindow>& windows,
                             int keep) {
    // Fragments of one voice measured 0.3-0.6 changes per window, separate people below 0.16.
    constexpr double limit = 0.3;
    for (;;) {
        const int voices = voiceCount(windowLabels);
        if (voices <= std::max(1, keep))
            return voices;
        const auto k = static_cast<std::size_t>(voices);
        const std::vector<double> rate = interleaving(windowLabels, windows, k);
        std::vector<std::size_t> sizes(k, 0);
        for (int label : windowLabels)
            ++sizes[static_cast<std::size_t>(label)];
        std::size_t bestA = k, bestB = k;
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = a + 1; b < k; ++b)
                if (rate[a * k + b] >= limit && (bestA == k || rate[a * k + b] > rate[bestA * k + bestB])) {
                    bestA = a;
                    bestB = b;
                }
        if (bestA == k)
            return voices;
        const bool aSmaller = sizes[bestA] < sizes[bestB];
        mergeVoice(windowLabels, static_cast<int>(aSmaller ? bestA : bestB),
                   static_cast<int>(aSmaller ? bestB : bestA));
    }
}

// Merges the two voices that sound closest until `count` are left (a speaker count given by the caller);
// returns the number left. Closeness is judged as the clustering judges it: the mean distance between the
// windows of two voices beyond the mean distance inside each (a voice is a spread of sounds, not one point).
int mergeClosestClusters(std::vector<int>& windowLabels, const std::vector<float>& embeddings, int count) {
    // Enough windows per voice to measure its spread; more only cost time.
    constexpr std::size_t sampleWindows = 300;
    const auto distance = [&](std::size_t a, std::size_t b) {
        return static_cast<double>(
            SpeakerEmbedder::distance(embeddings.data() + a * SpeakerEmbedder::dimension,
                                      embeddings.data() + b * SpeakerEmbedder::dimension));
    };
    for (;;) {
        const int voices = voiceCount(windowLabels);
        if (voices <= std::max(1, count))
            return voices;
        const auto k = static_cast<std::size_t>(voices);
        std::vector<std::vector<std::size_t>> members(k);
        for (std::size_t w = 0; w < windowLabels.size(); ++w)
            members[static_cast<std::size_t>(windowLabels[w])].push_back(w);
        std::vector<std::size_t> sizes(k);
        for (std::size_t s = 0; s < k; ++s) {
            sizes[s] = members[s].size();
            if (members[s].size() > sampleWindows) {
                std::vector<std::size_t> even(sampleWindows);
                for (std::size_t i = 0; i < sampleWindows; ++i)
                    even[i] = members[s][i * members[s].size() / sampleWindows];
                members[s] = std::move(even);
            }
        }
        const auto meanBetween = [&](std::size_t a, std::size_t b) {
            double sum = 0.0, pairs = 0.0;
            for (std::size_t i = 0; i < members[a].size(); ++i)
                for (std::size_t j = a == b ? i + 1 : 0; j < members[b].size(); ++j) {
                    sum += distance(members[a][i], members[b][j]);
                    pairs += 1.0;
                }
            return pairs > 0.0 ? sum / pairs : 0.0;
        };
        std::vector<double> spread(k);
        for (std::size_t s = 0; s < k; ++s)
            spread[s] = meanBetween(s, s);
        int from = -1, into = -1;
        double best = 0.0;
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = a + 1; b < k; ++b) {
                const double excess = meanBetween(a, b) - 0.5 * (spread[a] + spread[b]);
                if (into < 0 || excess < best) {
                    best = excess;
                    const bool aSmaller = sizes[a] < sizes[b];
                    from = static_cast<int>(aSmaller ? a : b);
                    into = static_cast<int>(aSmaller ? b : a);
                }
            }
        mergeVoice(windowLabels, from, into);
    }
}

} // namespace

DiarizerConfiguration DiarizerConfiguration::defaultOffline() {
    return DiarizerConfiguration{};
}

struct Diarizer::State {
    DiarizerConfiguration configuration;
    std::atomic<bool> prepared{false};
    FeatureExtractor features;
};

Diarizer::Diarizer(DiarizerConfiguration configuration) : state_(std::make_unique<State>()) {
    state_->configuration = std::move(configuration);
    state_->prepared = state_->configuration.modelFiles.empty();
}

Diarizer::~Diarizer() = default;
Diarizer::Diarizer(Diarizer&&) noexcept = default;
Diarizer& Diarizer::operator=(Diarizer&&) noexcept = default;

const DiarizerConfiguration& Diarizer::configuration() const {
    return state_->configuration;
}

bool Diarizer::isPrepared() const {
    return state_->prepared.load();
}

Result<void> Diarizer::prepareModels(const PrepareOptions& options) {
    const DiarizerConfiguration& c = state_->configuration;
    if (auto error = validate(c))
        return *error;
    if (c.modelFiles.empty()) {
        state_->prepared = true;
        return {};
    }
    if (options.stop.stop_requested())
        return diarizerError(Code::cancelled, "Preparing the diarization models was cancelled");
    if (options.modelFolder) {
        for (const std::string& file : c.modelFiles) {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(*options.modelFolder / file, ec))
                return diarizerError(Code::modelsUnavailable, "Diarization model file \"" + file +
                                                                  "\" is missing in " +
                                                                  options.modelFolder->string());
        }
        state_->prepared = true;
        return {};
    }
    if (c.modelRepository.empty())
        return diarizerError(
            Code::invalidConfiguration,
            "Invalid diarizer setting: model files are listed but no model repository is named");

    core::HubClient hub;
    if (options.forceRedownload) {
        // Drop the cached copies (snapshot link and blob) so that the hub client fetches them again.
        auto cached = hub.cachedSnapshot(c.modelRepository, c.modelRevision, c.modelFiles);
        if (cached.ok())
            for (const std::string& file : c.modelFiles) {
                const auto link = *cached / file;
                std::error_code ec;
                const auto blob = std::filesystem::canonical(link, ec);
                std::filesystem::remove(link, ec);
                if (!blob.empty())
                    std::filesystem::remove(blob, ec);
            }
    }
    core::HubProgressCallback progress;
    if (options.progress)
        progress = [&](const core::HubProgress& p) { options.progress(p.bytesDone, p.bytesTotal); };
    auto snapshot = hub.ensureFiles(c.modelRepository, c.modelRevision, c.modelFiles, progress, options.stop);
    if (!snapshot.ok()) {
        if (snapshot.error().code == static_cast<int>(core::HubClient::ErrorCode::cancelled))
            return diarizerError(Code::cancelled, "Preparing the diarization models was cancelled");
        return diarizerError(Code::modelsUnavailable,
                             "The diarization models could not be fetched: " + snapshot.error().message);
    }
    state_->prepared = true;
    return {};
}

Result<std::vector<SpeakerTurn>> Diarizer::process(const std::filesystem::path& file,
                                                   const ProcessOptions& options) const {
    if (auto error = validate(state_->configuration))
        return *error;
    if (!isPrepared())
        return diarizerError(Code::modelsUnavailable, "The diarization models have not been prepared");
    core::AudioDecoder::Options decodeOptions;
    decodeOptions.isCancelled = options.isCancelled;
    decodeOptions.acceptTruncated = options.acceptTruncatedAudio;
    auto audio = core::AudioDecoder::decodeFile(file, decodeOptions);
    if (!audio.ok()) {
        if (audio.error->code == static_cast<int>(core::AudioDecoder::ErrorCode::cancelled))
            return diarizerError(Code::cancelled, "Diarization was cancelled");
        return diarizerError(Code::unreadableAudio, audio.error->message);
    }
    if (options.progress)
        options.progress(0.3);
    ProcessOptions rest = options;
    if (options.progress)
        rest.progress = [&](double fraction) { options.progress(0.3 + 0.7 * fraction); };
    return processSamples(audio.samples, rest);
}

Result<std::vector<SpeakerTurn>> Diarizer::processSamples(std::span<const float> samples,
                                                          const ProcessOptions& options) const {
    const DiarizerConfiguration& c = state_->configuration;
    if (auto error = validate(c))
        return *error;
    if (!isPrepared())
        return diarizerError(Code::modelsUnavailable, "The diarization models have not been prepared");
    const auto cancelled = [&] { return options.isCancelled && options.isCancelled(); };
    const auto cancelError = [] { return diarizerError(Code::cancelled, "Diarization was cancelled"); };
    const auto progress = [&](double fraction) {
        if (options.progress)
            options.progress(fraction);
    };
    const unsigned threads = resolveThreads(c.threads);

    // Every frame is normalised against the whole recording: one bad sample must stay one click.
    std::vector<float> cleaned;
    samples = core::cleanSamples(samples, cleaned);
    FrameFeatures features;
    if (!state_->features.extract(samples, threads, options.isCancelled, features))
        return cancelError();
    progress(0.3);

    SpeechActivityDetector::Settings vadSettings;
    vadSettings.minSpeechSeconds = c.minSpeechSeconds;
    const std::vector<std::uint8_t> speech = SpeechActivityDetector(vadSettings).detect(features);
    const std::size_t speechFrames = static_cast<std::size_t>(std::count(speech.begin(), speech.end(), 1));
    if (speechFrames == 0) {
        progress(1.0);
        return std::vector<SpeakerTurn>{};
    }
    const std::vector<float> normalized = SpeakerEmbedder::normalizeCepstra(features, speech);

    SpeakerEmbedder::Settings embedSettings;
    embedSettings.windowSeconds = c.windowSeconds;
    embedSettings.hopSeconds = c.hopSeconds;
    std::vector<SpeakerWindow> windows;
    std::vector<float> embeddings;
    SpeakerEmbedder(embedSettings).embed(features, normalized, speech, windows, embeddings);
    if (cancelled())
        return cancelError();
    progress(0.4);

    // Cluster the windows (an even subsample of them for very long recordings).
    std::vector<int> windowLabels(windows.size(), 0);
    if (windows.size() > 1) {
        const std::size_t stride = (windows.size() + maxClusteredWindows - 1) / maxClusteredWindows;
        std::vector<std::size_t> chosen;
        for (std::size_t w = 0; w < windows.size(); w += stride)
            chosen.push_back(w);
        const std::size_t n = chosen.size();
        std::vector<float> distances(n * (n - 1) / 2);
        parallelFor(n, 64, threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                for (std::size_t j = i + 1; j < n; ++j)
                    distances[AgglomerativeClustering::condensedIndex(n, i, j)] =
                        SpeakerEmbedder::distance(embeddings.data() + chosen[i] * SpeakerEmbedder::dimension,
                                                  embeddings.data() + chosen[j] * SpeakerEmbedder::dimension);
        });
        if (cancelled())
            return cancelError();
        AgglomerativeClustering::Settings clusterSettings;
        clusterSettings.threshold = c.clusteringThreshold;
        clusterSettings.purityThreshold = c.purityThreshold;
        clusterSettings.smallGroupAllowance = c.smallGroupAllowance;
        // A given count is a lower bound here: the clustering stops where it would on its own or at the
        // count, and the cleaning below brings the voices down to the count.
        clusterSettings.minClusters = static_cast<std::size_t>(std::max(c.minSpeakers, c.exactSpeakers));
        clusterSettings.maxClusters = static_cast<std::size_t>(c.exactSpeakers > 0 ? 0 : c.maxSpeakers);
        const std::vector<int> chosenLabels =
            AgglomerativeClustering::cluster(n, std::move(distances), clusterSettings);
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const std::size_t nearest = std::min(n - 1, (w + stride / 2) / stride);
            windowLabels[w] = chosenLabels[nearest];
        }
    }
    if (cancelled())
        return cancelError();
    progress(0.6);

    // Fold voices with too little speech into their closest neighbour and voices that alternate with another
    // inside its sentences into that one; a count asked for is imposed only on what is left, so that a
    // fragment (a laugh, overlapping speech, a split-off part of a voice) never keeps a place that a real
    // speaker needs.
    const int floor = std::max(c.minSpeakers, c.exactSpeakers);
    int speakers = foldSmallClusters(windowLabels, windows, features, normalized,
                                     minSpeakerFrames(c, speechFrames), floor);
    speakers = mergeInterleavedClusters(windowLabels, windows, floor);
    if (c.exactSpeakers > 0)
        speakers = mergeClosestClusters(windowLabels, embeddings, c.exactSpeakers);
    std::vector<int> labels = frameLabels(features.frames, windows, windowLabels);

    Resegmenter::Settings resegSettings;
    resegSettings.threads = threads;
    bool wasCancelled = false;
    labels = Resegmenter(resegSettings)
                 .refine(normalized, FrameFeatures::cepstrumCount, speech, labels, std::max(1, speakers),
                         options.isCancelled, wasCancelled);
    if (wasCancelled)
        return cancelError();
    progress(1.0);
    return turnsFromFrames(labels, c.bridgePauseSeconds);
}

} // namespace vantaro::engines::diarization
