#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/core/Result.h"

namespace vantaro::engines::core {

using TokenId = std::int32_t;

// A byte-level BPE tokenizer: the Whisper and Llama 3 families, read either from the hub's tokenizer.json or
// from a tiktoken rank file. Immutable after loading; every const member is safe to call from any number of
// threads at once.
//
// Encoding: the text is cut at special tokens (only when asked to, see SpecialTokens), each stretch is split
// by the family's pattern (PreTokenizer) and each piece is merged pair by pair, lowest merge rank first, the
// leftmost pair first among equals. Decoding concatenates the tokens' raw bytes, so a multi-byte character
// can span two tokens: decode a whole sequence, or hold bytes back until they form whole characters.
class Tokenizer {
public:
    static constexpr const char* errorDomain = "Tokenizer";

    enum class ErrorCode : int {
        fileNotFound = 1,  // no file at the path, or unreadable
        invalidFormat = 2, // not JSON, a broken line in a rank file, duplicate or missing tokens
        unsupported = 3,   // a tokenizer.json kind not implemented here (not BPE, normalizers, ...)
    };

    // How encode() treats text that spells a special (added) token, such as "<|endoftext|>".
    enum class SpecialTokens {
        // As ordinary text: user text can never smuggle control tokens into a prompt. The default.
        asText,
        // As the token itself: for prompts that the program rendered (chat templates).
        parse,
    };

    // Reads a hub tokenizer.json: model "BPE" with vocab and merges (either "a b" strings or [a, b] pairs),
    // ignore_merges, added_tokens (each with id, content and special), a ByteLevel pre-tokenizer (with its
    // built-in pattern) or a Sequence of Split (Regex, Isolated) + ByteLevel. Post-processors (which add BOS
    // and the like) are not applied: callers add such tokens explicitly.
    // Returns the tokenizer, or an error in errorDomain naming the file and what is wrong with it.
    static Result<std::shared_ptr<const Tokenizer>> fromTokenizerJson(const std::filesystem::path& path);

    // Same, from the text of a tokenizer.json; `origin` names the source in error messages.
    static Result<std::shared_ptr<const Tokenizer>>
    fromTokenizerJsonText(std::string_view json, std::string_view origin = "tokenizer.json");

    // Reads a tiktoken rank file (one "base64-bytes rank" per line; the rank is the token id and the merge
    // priority). Special tokens are not in such files: pass them with their ids (which must not collide with
    // a rank). `pattern` is the family's split pattern (PreTokenizer::whisperPattern, ::llama3Pattern).
    // Returns the tokenizer, or an error in errorDomain naming the file and the line at fault.
    static Result<std::shared_ptr<const Tokenizer>>
    fromTiktoken(const std::filesystem::path& path, std::string_view pattern,
                 const std::vector<std::pair<std::string, TokenId>>& specialTokens = {});

    // The special tokens of the multilingual Whisper vocabulary in their published order from id 50257 on:
    // <|endoftext|>, <|startoftranscript|>, the language tokens (99, or 100 with `largeV3Languages`, which
    // adds
    // <|yue|>), <|translate|>, <|transcribe|>, <|startoflm|>, <|startofprev|>, <|nospeech|>,
    // <|notimestamps|>, then the timestamps <|0.00|> ... <|30.00|>. For fromTiktoken() on
    // multilingual.tiktoken.
    static std::vector<std::pair<std::string, TokenId>> whisperSpecialTokens(bool largeV3Languages);

    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Token ids for UTF-8 `text`. Never fails: every byte has a token in a byte-level vocabulary (checked at
    // load). Invalid UTF-8 is encoded as U+FFFD.
    std::vector<TokenId> encode(std::string_view text, SpecialTokens special = SpecialTokens::asText) const;

    // The bytes of the tokens, concatenated (special tokens as their text unless `skipSpecial`). Ids outside
    // the vocabulary contribute nothing. The result may end in an incomplete UTF-8 sequence when the last
    // token does.
    std::string decode(std::span<const TokenId> ids, bool skipSpecial = false) const;

    // The raw bytes of one token (a special token's text); empty for an unknown id.
    std::string tokenBytes(TokenId id) const;

    // The id of a token given by its text: a special token by name ("<|endoftext|>", "<|eot_id|>") or an
    // ordinary token by its raw bytes (" the"). No value if the vocabulary has no such token.
    std::optional<TokenId> tokenId(std::string_view text) const;

    // Whether `id` is a special token (the `special` flag of tokenizer.json, or passed to fromTiktoken).
    bool isSpecial(TokenId id) const;

    // One more than the largest id, special tokens included.
    std::size_t vocabularySize() const;

private:
    struct Model;
    explicit Tokenizer(std::unique_ptr<Model> model);
    std::unique_ptr<Model> model_;
};

} // namespace vantaro::engines::core
