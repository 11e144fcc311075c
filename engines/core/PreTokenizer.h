#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantaro::engines::core {

// Splits text into the pieces that byte-level BPE encodes one by one, with an ICU regular expression (so that
// \p{L}, \p{N} and friends mean what they mean in the published tokenizers). Every character of the input
// ends up in exactly one piece, in order: the matches, and whatever lies between matches as pieces of its
// own. Compiled once; split() may be called from any number of threads.
class PreTokenizer {
public:
    // The pattern of the GPT-2 family, used by Whisper's tokenizers.
    static constexpr const char* whisperPattern =
        R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
    // The pattern of the Llama 3 family (and the cl100k vocabulary).
    static constexpr const char* llama3Pattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

    // Compiles `pattern`; throws std::invalid_argument with ICU's reason when it does not compile.
    // `prefixSpace` puts a space before text that does not start with one (the add_prefix_space option).
    explicit PreTokenizer(std::string_view pattern, bool prefixSpace = false);
    ~PreTokenizer();
    PreTokenizer(const PreTokenizer&) = delete;
    PreTokenizer& operator=(const PreTokenizer&) = delete;

    // The pieces of `text` (UTF-8) in order; their concatenation is the input (plus the prefix space, if
    // asked). Invalid UTF-8 sequences come out as U+FFFD.
    std::vector<std::string> split(std::string_view text) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
    bool prefixSpace_;
};

} // namespace vantaro::engines::core
