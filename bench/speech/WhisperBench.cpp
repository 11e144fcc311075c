// Whisper speed and memory on the model shapes of tiny, base, small and large-v3, with random weights that
// the benchmark writes once (f16 safetensors, the published layout). For each shape a fresh child process
// maps the model, encodes one 30-s window and decodes tokens with the key/value cache, so that its peak
// memory is the engine's alone.
//
//   bench_speech [--shapes tiny,base,small,large-v3] [--dir DIR] [--tokens N] [--window-tokens N]
//                [--threads N] [--cpus N]
//
// --window-tokens N: the length of the window the real step decodes (224, the sample length, by default).
//
// --cpus N pins the measuring process to the first N processors (and uses N threads): the 2-core figure.
// The machine's load average is printed before and after: on a shared machine the figures are only as good
// as the cores that were free.
//
// Figures: encoder time per 30-s window (convolutions + transformer), cross-attention key/value preparation
// (again after the first, which also maps the decoder's weights in), decoder time per token (one token
// through all layers + the vocabulary projection at positions 4-68), the real step (a whole window decoded as
// the engine does, with the logit rules and the sampler, to 224 tokens), an estimated real-time factor for
// speech (one window plus 110 real steps per 30 s of audio), and peak resident memory.

#include "bench/common/BenchUsage.h"
#include "engines/core/Float16.h"
#include "engines/core/ThreadPool.h"
#include "engines/speech/WhisperConfig.h"
#include "engines/speech/WhisperModel.h"
#include "engines/speech/WindowDecoder.h"

#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vantaro::engines;
using Clock = std::chrono::steady_clock;

struct Shape {
    std::string name;
    int width, layers, heads, mels, vocab;
};

const std::vector<Shape> shapes = {
    {"tiny", 384, 4, 6, 80, 51865},
    {"base", 512, 6, 8, 80, 51865},
    {"small", 768, 12, 12, 80, 51865},
    {"large-v3", 1280, 32, 20, 128, 51866},
};

// Streams a safetensors file of f16 tensors without holding the model in memory: matrices cycle through one
// buffer of random values (their content does not change the speed), norms are 1 and 0.
void writeModel(const fs::path& folder, const Shape& s) {
    fs::create_directories(folder);
    const std::int64_t d = s.width, ffn = 4 * s.width;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> tensors;
    auto add = [&](const std::string& name, std::vector<std::int64_t> shape) {
        tensors.emplace_back(name, shape);
    };
    add("model.encoder.conv1.weight", {d, s.mels, 3});
    add("model.encoder.conv1.bias", {d});
    add("model.encoder.conv2.weight", {d, d, 3});
    add("model.encoder.conv2.bias", {d});
    add("model.encoder.embed_positions.weight", {1500, d});
    auto layer = [&](const std::string& name, bool decoder) {
        for (const std::string& attention : decoder ? std::vector<std::string>{"self_attn", "encoder_attn"}
                                                    : std::vector<std::string>{"self_attn"}) {
            add(name + "." + attention + "_layer_norm.weight", {d});
            add(name + "." + attention + "_layer_norm.bias", {d});
            for (const std::string projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
                add(name + "." + attention + "." + projection + ".weight", {d, d});
                if (projection != "k_proj")
                    add(name + "." + attention + "." + projection + ".bias", {d});
            }
        }
        add(name + ".final_layer_norm.weight", {d});
        add(name + ".final_layer_norm.bias", {d});
        add(name + ".fc1.weight", {ffn, d});
        add(name + ".fc1.bias", {ffn});
        add(name + ".fc2.weight", {d, ffn});
        add(name + ".fc2.bias", {d});
    };
    for (int i = 0; i < s.layers; ++i)
        layer("model.encoder.layers." + std::to_string(i), false);
    add("model.encoder.layer_norm.weight", {d});
    add("model.encoder.layer_norm.bias", {d});
    add("model.decoder.embed_tokens.weight", {s.vocab, d});
    add("model.decoder.embed_positions.weight", {448, d});
    for (int i = 0; i < s.layers; ++i)
        layer("model.decoder.layers." + std::to_string(i), true);
    add("model.decoder.layer_norm.weight", {d});
    add("model.decoder.layer_norm.bias", {d});

    nlohmann::json header = nlohmann::json::object();
    std::uint64_t offset = 0;
    for (const auto& [name, shape] : tensors) {
        std::uint64_t count = 1;
        for (auto v : shape)
            count *= static_cast<std::uint64_t>(v);
        header[name] = {{"dtype", "F16"}, {"shape", shape}, {"data_offsets", {offset, offset + 2 * count}}};
        offset += 2 * count;
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');
    std::ofstream out(folder / "model.safetensors.partial", std::ios::binary | std::ios::trunc);
    const std::uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << text;
    std::vector<std::uint16_t> random(1 << 20);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    for (auto& v : random)
        v = core::floatToHalf(normal(rng));
    std::size_t cursor = 0;
    std::vector<std::uint16_t> block;
    for (const auto& [name, shape] : tensors) {
        std::uint64_t count = 1;
        for (auto v : shape)
            count *= static_cast<std::uint64_t>(v);
        const bool isNorm = name.find("layer_norm") != std::string::npos;
        const std::uint16_t constant = name.ends_with(".weight") ? core::floatToHalf(1.0f) : 0;
        while (count > 0) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(count, random.size() - cursor));
            if (isNorm) {
                block.assign(n, constant);
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(2 * n));
            } else {
                out.write(reinterpret_cast<const char*>(random.data() + cursor),
                          static_cast<std::streamsize>(2 * n));
                cursor = (cursor + n) % random.size();
            }
            count -= n;
        }
    }
    out.close();
    fs::rename(folder / "model.safetensors.partial", folder / "model.safetensors");
    const nlohmann::json config = {{"d_model", d},
                                   {"encoder_layers", s.layers},
                                   {"decoder_layers", s.layers},
                                   {"encoder_attention_heads", s.heads},
                                   {"decoder_attention_heads", s.heads},
                                   {"encoder_ffn_dim", ffn},
                                   {"decoder_ffn_dim", ffn},
                                   {"num_mel_bins", s.mels},
                                   {"vocab_size", s.vocab},
                                   {"max_source_positions", 1500},
                                   {"max_target_positions", 448},
                                   {"activation_function", "gelu"}};
    std::ofstream(folder / "config.json") << config.dump(2);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The model as the window decoder sees it, with <|endoftext|> held back: random weights would otherwise end
// a window after a token or two, and a real window of speech decodes up to the sample length.
class LongWindowSource : public speech::LogitSource {
public:
    LongWindowSource(const speech::WhisperModel& model, speech::WhisperModel::DecoderState& state)
        : model_(model), state_(state) {}
    void reset() override { state_.length = 0; }
    void feed(std::span<const int> tokens, int startIndex, float* next, float* atStart) override {
        const int vocab = model_.config().vocabSize;
        const int last = static_cast<int>(tokens.size()) - 1;
        rows_.resize(static_cast<std::size_t>(2 * vocab));
        float* rows = rows_.data();
        const int wanted[2] = {startIndex, last};
        const bool both = startIndex >= 0 && atStart;
        model_.decode(state_, tokens, both ? std::span<const int>(wanted, 2) : std::span<const int>(&last, 1),
                      rows);
        if (both)
            std::copy_n(rows, vocab, atStart);
        std::copy_n(rows + (both ? vocab : 0), vocab, next);
        next[model_.config().endOfText] = -1e30f;
        ++steps;
    }
    int steps = 0;

private:
    const speech::WhisperModel& model_;
    speech::WhisperModel::DecoderState& state_;
    std::vector<float> rows_;
};

struct RealSteps {
    double perStep = 0;
    int steps = 0;
};

// One window decoded the way the engine decodes it (greedy, timestamp rules, the logit filter and the
// sampler between steps, up to 224 tokens), timed per step: the figure a transcription sees, unlike the
// bare steps at the first positions.
RealSteps decodeWindow(const speech::WhisperModel& model, speech::WhisperModel::DecoderState& state,
                       int windowTokens) {
    const speech::WhisperConfig& config = model.config();
    speech::DecodingOptions options;
    options.temperatureFallbackCount = 0;
    options.sampleLength = windowTokens;
    const speech::WindowDecoder decoder(config, options, [](std::span<const int> tokens) {
        std::string text;
        for (int token : tokens)
            text += std::to_string(token) + " ";
        return text;
    });
    std::vector<int> prompt = {config.startOfTranscript};
    if (config.multilingual) {
        prompt.push_back(config.languageToken("en"));
        prompt.push_back(config.transcribe);
    }
    LongWindowSource source(model, state);
    const auto start = Clock::now();
    decoder.decode(source, prompt, 0, 1, 0, {});
    const auto end = Clock::now();
    return {seconds(start, end) / std::max(1, source.steps), source.steps};
}

// Runs in the child: prints one line of figures.
int measure(const fs::path& folder, const Shape& shape, int tokens, int windowTokens, int threads) {
    auto config = speech::WhisperConfig::load(folder);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().message.c_str());
        return 1;
    }
    std::unique_ptr<core::ThreadPool> pool;
    if (threads > 0)
        pool = std::make_unique<core::ThreadPool>(threads);
    const auto loadStart = Clock::now();
    auto model = speech::WhisperModel::load(*config, folder, pool.get());
    if (!model) {
        std::fprintf(stderr, "%s\n", model.error().message.c_str());
        return 1;
    }
    const auto loadEnd = Clock::now();
    std::vector<float> mel(static_cast<std::size_t>(shape.mels) * 3000);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.5f, 1.0f);
    for (float& v : mel)
        v = dist(rng);

    // The small shapes are quick: repeat them for a steadier figure.
    const int encodeRuns = shape.width <= 512 ? 3 : 1;
    std::vector<float> encoded = (*model)->encode(mel); // warm-up: maps the weights in
    const auto encodeStart = Clock::now();
    for (int i = 0; i < encodeRuns; ++i)
        encoded = (*model)->encode(mel);
    const auto encodeEnd = Clock::now();
    auto state = (*model)->prepareDecoder(encoded);
    const auto prepared = Clock::now();

    std::vector<float> logits(static_cast<std::size_t>(config->vocabSize));
    const std::vector<int> prompt = {config->startOfTranscript, config->startOfTranscript + 1,
                                     config->transcribe};
    const int last = 2;
    (*model)->decode(state, prompt, std::span<const int>(&last, 1), logits.data());
    const int row = 0;
    int token = config->timestampBegin;
    (*model)->decode(state, std::span<const int>(&token, 1), std::span<const int>(&row, 1), logits.data());
    const auto decodeStart = Clock::now();
    for (int i = 0; i < tokens; ++i) {
        token = 1000 + i;
        (*model)->decode(state, std::span<const int>(&token, 1), std::span<const int>(&row, 1),
                         logits.data());
    }
    const auto decodeEnd = Clock::now();

    // A second preparation: the first one also maps the decoder's weights in.
    state = {};
    const auto crossStart = Clock::now();
    state = (*model)->prepareDecoder(encoded);
    const auto crossEnd = Clock::now();
    const RealSteps real = decodeWindow(**model, state, windowTokens);

    const double encoder = seconds(encodeStart, encodeEnd) / encodeRuns;
    const double cross = seconds(crossStart, crossEnd);
    const double perToken = seconds(decodeStart, decodeEnd) / tokens;
    const double rtf = (encoder + cross + 110 * real.perStep) / 30.0;
    std::printf(
        "%-9s load %6.2f s | encoder %7.3f s/window | cross K/V %6.3f s (first %6.3f s) | decoder %7.2f "
        "ms/token | real step %7.2f ms (%d steps) | RTF %.3f",
        shape.name.c_str(), seconds(loadStart, loadEnd), encoder, cross, seconds(encodeEnd, prepared),
        perToken * 1000, real.perStep * 1000, real.steps, rtf);
    std::fflush(stdout);
    std::printf("load average %s\n", loadAverage().c_str());
    std::printf("targets for large-v3: encoder < 8 s per window and decoder < 30 ms per token on 8 cores, "
                "encoder < 35 s "
                "on 2 cores, peak memory < 4 GB\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (vantaro::bench::asksForHelp(argc, argv)) {
        std::printf("usage: bench_speech [--shapes tiny,base,small,large-v3] [--dir DIR] [--tokens N] "
                    "[--threads N] [--cpus N]\n");
        return 0;
    }
    std::vector<std::string> wanted = {"tiny", "base", "small", "large-v3"};
    fs::path dir = fs::temp_directory_path() / "vantaro-whisper-bench";
    int tokens = 64;
    int windowTokens = 224;
    int threads = 0;
    int cpus = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--shapes") {
            wanted.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');)
                wanted.push_back(item);
        } else if (arg == "--dir") {
            dir = argv[i + 1];
        } else if (arg == "--tokens") {
            tokens = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--window-tokens") {
            windowTokens = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--threads") {
            threads = std::max(0, std::atoi(argv[i + 1]));
        } else if (arg == "--cpus") {
            cpus = std::max(0, std::atoi(argv[i + 1]));
            threads = cpus;
        } else {
            std::fprintf(stderr, "usage: bench_speech [--shapes a,b] [--dir DIR] [--tokens N] "
                                 "[--window-tokens N] [--threads N] "
                                 "[--cpus N]\n");
            return 2;
        }
    }
    const std::string pool =
        threads ? " (pool of " + std::to_string(threads) + (cpus ? ", pinned" : "") + ")" : std::string();
    std::printf("Whisper on %u hardware threads%s; random f16 weights in %s; load average %s\n",
                std::thread::hardware_concurrency(), pool.c_str(), dir.c_str(), loadAverage().c_str());
    for (const Shape& shape : shapes) {
        if (std::find(wanted.begin(), wanted.end(), shape.name) == wanted.end())
            continue;
        const fs::path folder = dir / shape.name;
        if (!fs::exists(folder / "model.safetensors")) {
            std::printf("writing the %s model...\n", shape.name.c_str());
            std::fflush(stdout);
            writeModel(folder, shape);
        }
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            if (cpus > 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (int c = 0; c < cpus; ++c)
                    CPU_SET(c, &set);
                sched_setaffinity(0, sizeof set, &set);
                setenv("OPENBLAS_NUM_THREADS", std::to_string(cpus).c_str(), 1);
            }
            _exit(measure(folder, shape, tokens, windowTokens, threads));
        }
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%-9s failed (%s %d)\n", shape.name.c_str(),
                        WIFSIGNALED(status) ? "signal" : "exit code",
                        WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            continue;
        }
        std::printf(" | peak memory %.2f GB\n", static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0));
    }
    std::printf("load average %s\n", loadAverage().c_str());
    std::printf("targets for large-v3: encoder < 8 s per window and decoder < 30 ms per token on 8 cores, "
                "encoder < 35 s "
                "on 2 cores, peak memory < 4 GB\n");
    return 0;
}
