#pragma once

// The command line of the benchmarks. A benchmark writes gigabytes of random weights and runs for minutes:
// `--help` (or `-h`) prints its usage and ends before anything is written or measured, and an option it does
// not know, or one missing its value, ends it with the usage instead of being ignored.

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

namespace vantaro::bench {

// Whether any argument asks for the usage.
inline bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h"))
            return true;
    return false;
}

// Reads "--name value" pairs from argv[first] on, handing each to `take`, which returns false for a name it
// does not know. Returns the exit status when the run must end here: 0 after printing the usage for
// `--help`, 2 after printing it for a bad command line; nothing when the run goes on.
inline std::optional<int> readOptions(int argc, char** argv, const char* usage,
                                      const std::function<bool(const char* name, const char* value)>& take,
                                      int first = 1) {
    if (asksForHelp(argc, argv)) {
        std::printf("%s", usage);
        return 0;
    }
    for (int i = first; i < argc; i += 2) {
        if (i + 1 >= argc || !take(argv[i], argv[i + 1])) {
            std::fprintf(stderr, "%s: %s %s\n%s", argv[0], i + 1 >= argc ? "no value for" : "unknown option",
                         argv[i], usage);
            return 2;
        }
    }
    return std::nullopt;
}

} // namespace vantaro::bench
