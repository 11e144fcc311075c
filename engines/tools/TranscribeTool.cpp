// vantaro-transcribe: transcribes an audio file with a Whisper model and prints the results as JSON.
//
//   vantaro-transcribe [--model NAME | --model-dir DIR] [--language CODE] [--temperature T] [--seed N]
//                      [--fallbacks N] [--threads N] [--skip-special] [--no-timestamps] [--offline]
//                      [--dump-dir DIR] FILE
//
// --dump-dir writes, for each 30-s window W, window-W-mel.npy (the log-mel input, [mels, 3000]) and, for each
// decoding step S of attempt A, window-W-attempt-A-step-S-logits.npy (after suppression, before sampling).

#include "NpyWriter.h"
#include "engines/speech/Whisper.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

using namespace vantaro::engines::speech;
namespace fs = std::filesystem;

// Prints to standard error only; each caller picks the exit status, 0 after --help and 2
// otherwise.
void usage() {
    std::fprintf(
        stderr,
        "usage: vantaro-transcribe [--model NAME | --model-dir DIR] [--language CODE] [--temperature T]\n"
        "                          [--seed N] [--fallbacks N] [--threads N] [--skip-special] "
        "[--no-timestamps]\n"
        "                          [--offline]\n"
        "                          [--dump-dir DIR] FILE\n"
        "  NAME: tiny, base, small, medium, large-v3 (default), or an ORG/NAME hub repository\n");
}

// Accepts a value only when the entire text is one number; floating types go through strtod,
// integers through from_chars, which rejects a leading '+', leading whitespace, out-of-range
// values, and a '-' for unsigned types.
template <typename T>
bool parseNumber(const char* text, T& out) {
    const char* end = text + std::strlen(text);
    if constexpr (std::is_floating_point_v<T>) {
        char* stop = nullptr;
        out = static_cast<T>(std::strtod(text, &stop));
        // stop != text rejects the empty string, where stop and end would otherwise both equal
        // text.
        return stop == end && stop != text;
    } else {
        auto [ptr, error] = std::from_chars(text, end, out);
        return error == std::errc() && ptr == end;
    }
}

// Left-pads with zeros to width: padded(7, 3) gives "007", while padded(1234, 3) stays "1234".
std::string padded(int value, int width) {
    std::string text = std::to_string(value);
    return std::string(text.size() < static_cast<std::size_t>(width) ? width - text.size() : 0, '0') + text;
}

} // namespace

int main(int argc, char** argv) {
    WhisperCreateOptions create;
    DecodingOptions decoding;
    fs::path dumpDir;
    fs::path input;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Computed before any ++i, so an option that needs a value but comes last falls through to
        // usage and exit 2.
        const bool hasValue = i + 1 < argc;
        if (arg == "--model" && hasValue) {
            create.model = argv[++i];
        } else if (arg == "--model-dir" && hasValue) {
            create.modelFolder = argv[++i];
        } else if (arg == "--language" && hasValue) {
            const std::string language = argv[++i];
            // "auto" leaves decoding.language at its default instead of storing the word.
            if (language != "auto")
                decoding.language = language;
        } else if (arg == "--temperature" && hasValue) {
            // Parses straight into the field; a failure or a negative value exits 2 with a message
            // naming the option.
            if (!parseNumber(argv[++i], decoding.temperature) || decoding.temperature < 0) {
                std::fprintf(stderr, "vantaro-transcribe: --temperature takes a number >= 0\n");
                return 2;
            }
        } else if (arg == "--seed" && hasValue) {
            std::uint64_t seed = 0;
            // from_chars into an unsigned type rejects "-1", so the message's non-negative rule is
            // enforced here.
            if (!parseNumber(argv[++i], seed)) {
                std::fprintf(stderr, "vantaro-transcribe: --seed takes a non-negative integer\n");
                return 2;
            }
            decoding.seed = seed;
        } else if (arg == "--threads" && hasValue) {
            // Zero passes the check; only negatives and non-integers are refused.
            if (!parseNumber(argv[++i], create.threads) || create.threads < 0) {
                std::fprintf(stderr, "vantaro-transcribe: --threads takes a non-negative integer\n");
                return 2;
            }
        } else if (arg == "--fallbacks" && hasValue) {
            if (!parseNumber(argv[++i], decoding.temperatureFallbackCount) ||
                decoding.temperatureFallbackCount < 0) {
                std::fprintf(stderr, "vantaro-transcribe: --fallbacks takes a non-negative integer\n");
                return 2;
            }
        } else if (arg == "--skip-special") {
            decoding.skipSpecialTokens = true;
        } else if (arg == "--no-timestamps") {
            decoding.withoutTimestamps = true;
        } else if (arg == "--offline") {
            create.download = false;
        } else if (arg == "--dump-dir" && hasValue) {
            dumpDir = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] != '-' && input.empty()) {
            input = arg;
        } else {
            usage();
            return 2;
        }
    }
    if (input.empty()) {
        usage();
        return 2;
    }

    // The directory is made before the engine is created, so an unusable dump location exits 1
    // before any model work.
    if (!dumpDir.empty()) {
        std::error_code error;
        fs::create_directories(dumpDir, error);
        if (error) {
            std::fprintf(stderr, "vantaro-transcribe: cannot create %s: %s\n", dumpDir.c_str(),
                         error.message().c_str());
            return 1;
        }
        // Both callbacks capture dumpDir by reference, which lives in main until return, and
        // ignore writeNpy's result, so a failed dump file does not stop transcription. The mel is
        // written as [mels, frames] in C order.
        decoding.onWindowInput = [&](int window, std::span<const float> mel, int mels, int frames) {
            const fs::path file = dumpDir / ("window-" + padded(window, 3) + "-mel.npy");
            vantaro::engines::tools::writeNpy(file.string(), mel.data(), sizeof(float), "<f4",
                                              {mels, frames});
        };
        // For window 2, attempt 0, step 15 the name is window-002-attempt-0-step-015-logits.npy;
        // padding to three digits keeps directory listings in order up to 999.
        decoding.onStepLogits = [&](int window, int attempt, int step, std::span<const float> logits) {
            const fs::path file =
                dumpDir / ("window-" + padded(window, 3) + "-attempt-" + std::to_string(attempt) + "-step-" +
                           padded(step, 3) + "-logits.npy");
            vantaro::engines::tools::writeNpy(file.string(), logits.data(), sizeof(float), "<f4",
                                              {static_cast<std::int64_t>(logits.size())});
        };
    }

    // Failures of creation and of transcription both exit 1, printing the error's message, domain
    // and code.
    auto engine = WhisperEngine::create(create);
    if (!engine) {
        std::fprintf(stderr, "vantaro-transcribe: %s (%s %d)\n", engine.error().message.c_str(),
                     engine.error().domain.c_str(), engine.error().code);
        return 1;
    }
    auto results = (*engine)->transcribe(input, decoding);
    if (!results) {
        std::fprintf(stderr, "vantaro-transcribe: %s (%s %d)\n", results.error().message.c_str(),
                     results.error().domain.c_str(), results.error().code);
        return 1;
    }

    nlohmann::json out = nlohmann::json::array();
    // Each result becomes one object with its language, window start, full text and segments.
    for (const TranscriptionResult& result : *results) {
        nlohmann::json segments = nlohmann::json::array();
        for (const TranscriptionSegment& segment : result.segments)
            segments.push_back({{"start", segment.start},
                                {"end", segment.end},
                                {"text", segment.text},
                                {"tokens", segment.tokens},
                                {"temperature", segment.temperature},
                                {"avgLogProb", segment.avgLogProb},
                                {"compressionRatio", segment.compressionRatio},
                                {"noSpeechProb", segment.noSpeechProb}});
        out.push_back({{"language", result.language},
                       {"windowStart", result.windowStart},
                       {"text", result.text},
                       {"segments", segments}});
    }
    // Indent 2, non-ASCII kept as UTF-8 rather than escaped, and invalid UTF-8 in any text
    // replaced with U+FFFD instead of making dump throw.
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return 0;
}
