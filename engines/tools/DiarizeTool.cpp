// vantaro-diarize: prints the speaker turns of an audio file as RTTM.
//
//   vantaro-diarize [--speakers N] [--min-speakers N] [--max-speakers N] [--threshold X] [--threads N]
//                   [--file-id ID] FILE
//
// Exit status: 0 on success, 1 when the file cannot be diarized (the reason on standard error), 2 for a usage
// error, 130 when interrupted.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "engines/diarization/Diarizer.h"

namespace {

// Shared between the signal handler and the isCancelled callback; the handler does nothing but set
// it.
std::atomic<bool> interrupted{false};

void onSignal(int) {
    interrupted = true;
}

// A null message prints only the synopsis, which is how --help uses it; the 2 returned is the
// usage exit status.
int usage(const char* message) {
    if (message)
        std::cerr << "vantaro-diarize: " << message << "\n";
    std::cerr
        << "usage: vantaro-diarize [--speakers N] [--min-speakers N] [--max-speakers N] [--threshold X]\n"
           "                       [--threads N] [--file-id ID] FILE\n";
    return 2;
}

bool parseNumber(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "3x" is rejected; strtod skips leading whitespace, so "
    // 3" is accepted.
    return !text.empty() && end && *end == '\0';
}

} // namespace

int main(int argc, char** argv) {
    using namespace vantaro::engines::diarization;
    DiarizerConfiguration configuration = DiarizerConfiguration::defaultOffline();
    std::string file;
    std::string fileId;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(nullptr);
            return 0;
        }
        // Every word starting with -- takes the next word as its value, even another option; an
        // unknown option is only reported after its value parses as a number, so "--foo bar"
        // reports an invalid number.
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc)
                return usage(("missing value for " + arg).c_str());
            const std::string value = argv[++i];
            double number = 0.0;
            // Checked before number parsing because its value is free text.
            if (arg == "--file-id") {
                fileId = value;
                continue;
            }
            if (!parseNumber(value, number) || number < 0)
                return usage(("not a valid number for " + arg + ": " + value).c_str());
            // The cast truncates: --speakers 2.7 sets 2.
            if (arg == "--speakers")
                configuration.exactSpeakers = static_cast<int>(number);
            else if (arg == "--min-speakers")
                configuration.minSpeakers = static_cast<int>(number);
            else if (arg == "--max-speakers")
                configuration.maxSpeakers = static_cast<int>(number);
            else if (arg == "--threshold")
                configuration.clusteringThreshold = static_cast<float>(number);
            else if (arg == "--threads")
                configuration.threads = static_cast<int>(number);
            else
                return usage(("unknown option " + arg).c_str());
            continue;
        }
        // Single-dash words other than -h land here and count as the file.
        if (!file.empty())
            return usage("only one file can be diarized at a time");
        file = arg;
    }
    if (file.empty())
        return usage("no file given");
    // The default id is the file's stem: /data/meeting.wav gives meeting.
    if (fileId.empty())
        fileId = std::filesystem::path(file).stem().string();
    // RTTM fields are whitespace-separated, so an id with blanks, or an empty stem, becomes
    // "audio".
    if (fileId.empty() || fileId.find_first_of(" \t\n") != std::string::npos)
        fileId = "audio";

    // A signal during prepareModels only sets the flag; it takes effect once process asks
    // isCancelled.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    Diarizer diarizer(configuration);
    if (auto prepared = diarizer.prepareModels(); !prepared.ok()) {
        std::cerr << "vantaro-diarize: " << prepared.error().message << "\n";
        return 1;
    }
    ProcessOptions options;
    options.isCancelled = [] { return interrupted.load(); };
    auto turns = diarizer.process(file, options);
    if (!turns.ok()) {
        std::cerr << "vantaro-diarize: " << turns.error().message << "\n";
        // 130 is 128 plus SIGINT's number; SIGTERM is reported the same way.
        return turns.error().code == static_cast<int>(Diarizer::ErrorCode::cancelled) ? 130 : 1;
    }
    std::cout << formatRttm(*turns, fileId) << std::flush;
    return 0;
}
