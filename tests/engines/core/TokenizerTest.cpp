/*
 * Tests the Tokenizer loaded from a tiktoken rank file and from a hub-style tokenizer.json, using
 * the multilingual Whisper vocabulary under VANTARO_SHARED_DATA or ../shared/data. Expected ids
 * come from knownEncodings. tokenizerJsonFromRanks converts the same rank file to tokenizer.json,
 * so the two loaders can be checked against each other. Further tests cover special tokens, round
 * trips of arbitrary text, concurrent encoding, the PreTokenizer split patterns, and the error
 * codes and messages for broken files. TempDir writes those files into a directory for each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "engines/core/ByteLevel.h"
#include "engines/core/PreTokenizer.h"
#include "engines/core/Tokenizer.h"

namespace fs = std::filesystem;
using vantaro::engines::core::ByteLevel;
using vantaro::engines::core::PreTokenizer;
using vantaro::engines::core::TokenId;
using vantaro::engines::core::Tokenizer;
using Special = Tokenizer::SpecialTokens;

namespace {

fs::path whisperVocabulary() {
    const char* shared = std::getenv("VANTARO_SHARED_DATA");
    // Without the environment variable, the path is relative to the working directory.
    return fs::path(shared ? shared : "../shared/data") / "whisper" / "multilingual.tiktoken";
}

// Returns nullptr after recording a non-fatal failure with the loader's message, so callers check
// the pointer with ASSERT_TRUE. largeV3 selects the special-token layout passed to the loader.
std::shared_ptr<const Tokenizer> loadWhisper(bool largeV3 = false) {
    auto tokenizer = Tokenizer::fromTiktoken(whisperVocabulary(), PreTokenizer::whisperPattern,
                                             Tokenizer::whisperSpecialTokens(largeV3));
    if (!tokenizer) {
        ADD_FAILURE() << tokenizer.error().message;
        return nullptr;
    }
    return *tokenizer;
}

// Encodings of the multilingual Whisper vocabulary as the reference implementation (tiktoken) gives them.
struct Known {
    // text must encode to exactly ids, and ids must decode back to exactly text.
    std::string text;
    std::vector<TokenId> ids;
};
const std::vector<Known>& knownEncodings() {
    // A function-local static, built once and only read afterwards, so the threads of the
    // concurrent test can share it.
    static const std::vector<Known> known = {
        {" And so my fellow Americans, ask not what your country can do for you, ask what you can do for "
         "your "
         "country.",
         {400, 370, 452, 7177, 6280, 11,  1029, 406, 437, 428, 1941, 393, 360,
          337, 291, 11,  1029, 437,  291, 393,  360, 337, 428, 1941, 13}},
        {"Hello world", {15947, 1002}},
        {"Grüße aus München – die Straße ist 12345 m lang!",
         {20038, 774, 11451, 3437, 35840, 2470, 1662, 978, 43817, 1418, 34466, 8465, 275, 2265, 0}},
        {"你好，世界。今日は良い天気ですね。",
         {26410, 171, 120, 234, 24486, 1543, 43791, 33950, 1764, 6135, 25870, 14277, 1543}},
        {"I'm sure they'll say we've done it, don't you?",
         {40, 478, 988, 436, 603, 584, 321, 600, 1096, 309, 11, 500, 380, 291, 30}},
        {"tabs\tand   multiple    spaces\n\nnew lines  \n end ",
         {83,   17243, 197, 474,  220,  220, 3866, 220, 220, 220,
          7673, 198,   198, 7686, 3876, 220, 220,  198, 917, 220}},
        {"Emoji 🎉🚀 and symbols ©®™ and accents: café naïve",
         {36,  3280,  4013,  19034, 231,   4222, 248,   222,  293,   16944, 1815,
          102, 35333, 34933, 293,   35012, 25,   25118, 1667, 15487, 303}},
        {"Привет, как дела? Ελληνικά και العربية",
         {43971, 31259, 11, 3014, 46157, 30, 18236, 14870, 39452, 35085, 8839, 18863, 25513, 10632}},
        {"   leading spaces", {220, 220, 5775, 7673}},
    };
    return known;
}

struct TempDir {
    fs::path path;
    // The name combines the process id and the current test's name, and any leftover directory of
    // that name is removed before it is created.
    TempDir() {
        path = fs::temp_directory_path() / ("vantaro-tok-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a removal failure from throwing out of the destructor.
        fs::remove_all(path, ec);
    }
    fs::path write(const std::string& name, const std::string& content) const {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path / name, std::ios::binary) << content;
        return path / name;
    }
};

// Re-spells raw bytes one by one in the byte-level alphabet that tokenizer.json vocabularies and
// merges use.
std::string spell(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += ByteLevel::encodeByte(c);
    return out;
}

// Turns the rank file into the hub's tokenizer.json form: byte-level spelled vocabulary plus the merge list
// that reproduces the ranks (each token of two or more bytes is the merge of the two parts that byte-pair
// merging with the lower ranks leaves of it).
nlohmann::json tokenizerJsonFromRanks(const fs::path& rankFile, bool mergesAsPairs) {
    // Ids in the output are line positions r, and merges are appended in line order, so a merge
    // listed earlier belongs to a lower rank.
    std::vector<std::string> tokens;
    std::map<std::string, int> rank;
    std::ifstream in(rankFile);
    std::string base64;
    int id = 0;
    // Decodes standard base64 by collecting six bits per character and emitting a byte whenever
    // eight or more are pending. Four characters carry 24 bits, exactly three bytes, and the first
    // '=' ends the input.
    auto decode = [](const std::string& b64) {
        static const std::string alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        unsigned bits = 0;
        int count = 0;
        for (char c : b64) {
            if (c == '=')
                break;
            bits = (bits << 6) | unsigned(alphabet.find(c));
            count += 6;
            if (count >= 8) {
                count -= 8;
                out += char((bits >> count) & 0xFF);
            }
        }
        return out;
    };
    // Each line holds a base64 token and its rank, and reading stops at the first line that does
    // not parse as both.
    while (in >> base64 >> id) {
        tokens.push_back(decode(base64));
        rank[tokens.back()] = id;
    }
    nlohmann::json vocab = nlohmann::json::object();
    nlohmann::json merges = nlohmann::json::array();
    for (int r = 0; r < int(tokens.size()); ++r) {
        const auto& token = tokens[std::size_t(r)];
        if (token.empty())
            continue;
        vocab[spell(token)] = r;
        // A single byte is a base token and has no merge.
        if (token.size() < 2)
            continue;
        std::vector<std::string> parts;
        for (char c : token)
            parts.emplace_back(1, c);
        // Rebuilds how byte-pair merging splits this token. Starting from single bytes, it keeps
        // joining the adjacent pair whose joined bytes have the lowest rank below r. For a token
        // "abc" where "ab" ranks below "bc", the parts become "ab" and "c", and the emitted merge
        // is "ab c".
        while (parts.size() > 2) {
            int best = -1, bestRank = r;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                auto it = rank.find(parts[i] + parts[i + 1]);
                if (it != rank.end() && it->second < bestRank) {
                    bestRank = it->second;
                    best = int(i);
                }
            }
            // When no pair ranks below r, merging cannot reach exactly two parts, so the token
            // gets no merge.
            if (best < 0)
                break;
            parts[std::size_t(best)] += parts[std::size_t(best) + 1];
            parts.erase(parts.begin() + best + 1);
        }
        if (parts.size() != 2)
            continue;
        // Produces both merge spellings the format allows: a two-element array, or one string with
        // a space between the parts.
        if (mergesAsPairs)
            merges.push_back({spell(parts[0]), spell(parts[1])});
        else
            merges.push_back(spell(parts[0]) + " " + spell(parts[1]));
    }
    nlohmann::json doc;
    doc["version"] = "1.0";
    doc["normalizer"] = nullptr;
    // Only the first two special tokens are added, which is enough for the lookups in the tests
    // that load this document.
    doc["added_tokens"] =
        nlohmann::json::array({{{"id", 50257}, {"content", "<|endoftext|>"}, {"special", true}},
                               {{"id", 50258}, {"content", "<|startoftranscript|>"}, {"special", true}}});
    doc["pre_tokenizer"] = {
        {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}};
    doc["decoder"] = {{"type", "ByteLevel"}};
    doc["model"] = {
        {"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"vocab", vocab}, {"merges", merges}};
    return doc;
}

TEST(TokenizerTest, WhisperVocabularyGivesTheKnownEncodings) {
    auto tokenizer = loadWhisper();
    ASSERT_TRUE(tokenizer);
    for (const auto& known : knownEncodings()) {
        EXPECT_EQ(tokenizer->encode(known.text), known.ids) << known.text;
        EXPECT_EQ(tokenizer->decode(known.ids), known.text);
    }
    EXPECT_EQ(tokenizer->tokenId(" Americans"), 6280);
    EXPECT_EQ(tokenizer->tokenBytes(1029), " ask");
    EXPECT_EQ(tokenizer->tokenId(" no such token in the vocabulary"), std::nullopt);
    EXPECT_EQ(tokenizer->encode(""), std::vector<TokenId>{});
}

TEST(TokenizerTest, WhisperSpecialTokensByName) {
    struct Case {
        bool largeV3;
        std::vector<std::pair<std::string, TokenId>> ids;
        std::size_t vocabularySize;
    };
    // Timestamps run from 0.00 to 30.00 in steps of 0.02, which is 1501 tokens, so the last is
    // 50364 + 1500 = 51864 and the size is 51865. The large-v3 layout puts <|yue|> at 50358 and
    // moves each later special up by one, ending at size 51866.
    const Case cases[] = {
        {false,
         {{"<|endoftext|>", 50257},
          {"<|startoftranscript|>", 50258},
          {"<|en|>", 50259},
          {"<|de|>", 50261},
          {"<|su|>", 50357},
          {"<|translate|>", 50358},
          {"<|transcribe|>", 50359},
          {"<|startofprev|>", 50361},
          {"<|nospeech|>", 50362},
          {"<|notimestamps|>", 50363},
          {"<|0.00|>", 50364},
          {"<|0.02|>", 50365},
          {"<|30.00|>", 51864}},
         51865},
        {true,
         {{"<|yue|>", 50358},
          {"<|translate|>", 50359},
          {"<|transcribe|>", 50360},
          {"<|notimestamps|>", 50364},
          {"<|0.00|>", 50365},
          {"<|30.00|>", 51865}},
         51866},
    };
    for (const auto& c : cases) {
        auto tokenizer = loadWhisper(c.largeV3);
        ASSERT_TRUE(tokenizer);
        EXPECT_EQ(tokenizer->vocabularySize(), c.vocabularySize);
        for (const auto& [name, id] : c.ids) {
            EXPECT_EQ(tokenizer->tokenId(name), id) << name;
            EXPECT_TRUE(tokenizer->isSpecial(id)) << name;
            // tokenBytes of a special id gives back its name.
            EXPECT_EQ(tokenizer->tokenBytes(id), name);
        }
    }
}

TEST(TokenizerTest, SpecialTokensAreParsedOnlyWhenAsked) {
    auto tokenizer = loadWhisper();
    ASSERT_TRUE(tokenizer);
    const std::string text = "<|startoftranscript|> Hello world<|endoftext|>";
    // With Special::parse, the markers become ids 50258 and 50257, and the text between them is
    // encoded normally.
    auto parsed = tokenizer->encode(text, Special::parse);
    auto hello = tokenizer->tokenId(" Hello");
    ASSERT_TRUE(hello);
    std::vector<TokenId> expected = {50258, *hello, 1002, 50257};
    EXPECT_EQ(parsed, expected);
    EXPECT_EQ(tokenizer->decode(parsed), text);
    // skipSpecial drops the two marker ids from the decoded text.
    EXPECT_EQ(tokenizer->decode(parsed, /*skipSpecial=*/true), " Hello world");

    // As plain text (the default) the markers are ordinary characters: user text cannot inject control
    // tokens.
    auto plain = tokenizer->encode(text);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), 50257), 0);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), 50258), 0);
    EXPECT_EQ(tokenizer->decode(plain), text);

    // Ids outside the vocabulary decode to nothing rather than failing.
    std::vector<TokenId> withJunk = {-1, 1002, 999999};
    // −1 and 999999 lie outside the vocabulary and are dropped, which leaves only " world" from id
    // 1002.
    EXPECT_EQ(tokenizer->decode(withJunk), " world");
}

TEST(TokenizerTest, RoundTripsArbitraryText) {
    auto tokenizer = loadWhisper();
    ASSERT_TRUE(tokenizer);
    // Covers empty text, lone whitespace, a single letter, mixed punctuation and scripts, and runs
    // of 5000 spaces and 3000 letters.
    const std::string texts[] = {
        "",
        " ",
        "\n\n\n",
        "a",
        "Zürich 2024-06-01T12:00:00Z <tag attr=\"v\"> {json: [1, 2.5e-3]} C++20 && x->y",
        "🎉🎉🎉 mixed 漢字 かな カナ 한국어 עברית हिन्दी ไทย",
        std::string(5000, ' ') + "long run" + std::string(3000, 'z'),
    };
    for (const auto& text : texts) {
        auto ids = tokenizer->encode(text);
        EXPECT_EQ(tokenizer->decode(ids), text);
        // Plain text must never produce an id at or above 50257, where the special tokens start.
        for (auto id : ids)
            EXPECT_LT(id, 50257);
    }
    // A token can end inside a multi-byte character; decoding the whole sequence restores it.
    auto ids = tokenizer->encode("🎉");
    // More than one id shows that the character's bytes are split across tokens, yet decoding the
    // joined sequence restores it.
    ASSERT_GT(ids.size(), 1u);
    EXPECT_EQ(tokenizer->decode(ids), "🎉");
}

TEST(TokenizerTest, ConcurrentEncodingGivesTheSameResults) {
    auto tokenizer = loadWhisper();
    ASSERT_TRUE(tokenizer);
    std::vector<std::thread> threads;
    std::vector<char> ok(4, 1); // not vector<bool>: its bits share words across threads
    // Four threads each encode every known text 50 times through the shared tokenizer, and each
    // thread writes only its own flag.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (const auto& known : knownEncodings())
                    if (tokenizer->encode(known.text) != known.ids)
                        ok[std::size_t(t)] = 0;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ok, std::vector<char>(4, 1));
}

TEST(TokenizerTest, TokenizerJsonMatchesTheRankFile) {
    TempDir dir;
    // The rank file is converted once for each merge spelling, and each resulting tokenizer.json
    // must give the same ids as the rank file.
    for (bool pairs : {false, true}) {
        auto doc = tokenizerJsonFromRanks(whisperVocabulary(), pairs);
        auto path = dir.write(pairs ? "pairs.json" : "strings.json", doc.dump());
        auto tokenizer = Tokenizer::fromTokenizerJson(path);
        ASSERT_TRUE(tokenizer) << tokenizer.error().message;
        for (const auto& known : knownEncodings())
            EXPECT_EQ((*tokenizer)->encode(known.text), known.ids) << known.text;
        EXPECT_EQ((*tokenizer)->tokenId("<|endoftext|>"), 50257);
        EXPECT_TRUE((*tokenizer)->isSpecial(50258));
        // Loading must register the document's added tokens, so parse mode maps the marker to
        // 50257 alone.
        EXPECT_EQ((*tokenizer)->encode("<|endoftext|>", Special::parse), std::vector<TokenId>{50257});
    }
}

TEST(TokenizerTest, LlamaThreeStyleSplitAndIgnoreMerges) {
    // The Llama 3 layout (Split with its own pattern before a ByteLevel without one, merges as pairs,
    // ignore_merges) over the Whisper vocabulary, checked against the rank file with the same pattern.
    TempDir dir;
    // Starts from the converted document, then replaces the pre-tokenizer with a Sequence and the
    // added tokens with two at 60000 and 60009.
    auto doc = tokenizerJsonFromRanks(whisperVocabulary(), true);
    doc["model"]["ignore_merges"] = true;
    doc["pre_tokenizer"] = {{"type", "Sequence"},
                            {"pretokenizers",
                             {{{"type", "Split"},
                               {"pattern", {{"Regex", PreTokenizer::llama3Pattern}}},
                               {"behavior", "Isolated"},
                               {"invert", false}},
                              {{"type", "ByteLevel"},
                               {"add_prefix_space", false},
                               {"trim_offsets", true},
                               {"use_regex", false}}}}};
    doc["added_tokens"] =
        nlohmann::json::array({{{"id", 60000}, {"content", "<|begin_of_text|>"}, {"special", true}},
                               {{"id", 60009}, {"content", "<|eot_id|>"}, {"special", true}}});
    auto fromJson = Tokenizer::fromTokenizerJson(dir.write("llama.json", doc.dump()));
    ASSERT_TRUE(fromJson) << fromJson.error().message;
    // The reference is the rank file loaded with the same llama3 pattern and no special tokens.
    auto fromRanks = Tokenizer::fromTiktoken(whisperVocabulary(), PreTokenizer::llama3Pattern);
    ASSERT_TRUE(fromRanks) << fromRanks.error().message;

    for (const auto& known : knownEncodings()) {
        auto ids = (*fromJson)->encode(known.text);
        EXPECT_EQ(ids, (*fromRanks)->encode(known.text)) << known.text;
        EXPECT_EQ((*fromJson)->decode(ids), known.text);
    }
    // Numbers go in groups of up to three digits: no token crosses the group boundaries after 3 and 6.
    std::set<std::size_t> cuts;
    std::size_t at = 0;
    // cuts collects the running byte offset after each token. Offsets 3, 6 and 7 show that token
    // boundaries fall between the digit groups 123, 456 and 7.
    for (auto id : (*fromJson)->encode("1234567"))
        cuts.insert(at += (*fromJson)->tokenBytes(id).size());
    EXPECT_TRUE(cuts.count(3) && cuts.count(6) && cuts.count(7));

    auto prompt = (*fromJson)->encode("<|begin_of_text|>Hi<|eot_id|>", Special::parse);
    ASSERT_EQ(prompt.size(), 3u);
    EXPECT_EQ(prompt.front(), 60000);
    EXPECT_EQ(prompt.back(), 60009);
    // The size is the highest id plus one, 60009 + 1 = 60010, even though the ids between the
    // ordinary tokens and 60000 are unused.
    EXPECT_EQ((*fromJson)->vocabularySize(), 60010u);
}

TEST(TokenizerTest, PreTokenizerPatterns) {
    struct Case {
        const char* pattern;
        std::string text;
        std::vector<std::string> pieces;
    };
    // The Whisper pattern keeps a digit run together with its leading space. The llama3 pattern
    // separates the space and cuts digits into groups of at most three. Both patterns keep
    // apostrophe suffixes separate.
    const Case cases[] = {
        {PreTokenizer::whisperPattern,
         "I'm 12345 hello\n\n world",
         {"I", "'m", " 12345", " hello", "\n\n", " world"}},
        {PreTokenizer::whisperPattern, "a  b", {"a", " ", " b"}},
        {PreTokenizer::whisperPattern, "Größe!!", {"Größe", "!!"}},
        {PreTokenizer::llama3Pattern,
         "I'M 12345 hello\n\n world",
         {"I", "'M", " ", "123", "45", " hello", "\n\n", " world"}},
        {PreTokenizer::llama3Pattern, "(x) ...\n", {"(x", ")", " ...\n"}},
        {PreTokenizer::llama3Pattern, "日本語のテキスト", {"日本語のテキスト"}},
        {PreTokenizer::llama3Pattern, "1234567", {"123", "456", "7"}},
    };
    for (const auto& c : cases) {
        PreTokenizer pre(c.pattern);
        EXPECT_EQ(pre.split(c.text), c.pieces) << c.text;
    }
    // The second argument, true, prepends a space before splitting, so "hi" becomes " hi".
    PreTokenizer prefixed(PreTokenizer::whisperPattern, true);
    EXPECT_EQ(prefixed.split("hi there"), (std::vector<std::string>{" hi", " there"}));
    // A malformed regular expression is rejected at construction with invalid_argument.
    EXPECT_THROW(PreTokenizer("(unclosed"), std::invalid_argument);
}

TEST(TokenizerTest, BrokenFilesGiveClearErrors) {
    TempDir dir;
    using Code = Tokenizer::ErrorCode;
    struct Case {
        std::string name, content;
        Code expected;
    };
    // Maps each of the 256 bytes, in its byte-level spelling, to an id equal to its value.
    // missing-bytes.json shows that a vocabulary lacking bytes is refused.
    const std::string byteVocab = [] {
        nlohmann::json vocab = nlohmann::json::object();
        for (int b = 0; b < 256; ++b)
            vocab[ByteLevel::encodeByte(static_cast<unsigned char>(b))] = b;
        return vocab.dump();
    }();
    const std::string preTokenizer =
        R"("pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"use_regex":true})";
    // Each file must fail with the listed code. Its error must also carry the Tokenizer domain and
    // include the file's name.
    const Case jsonCases[] = {
        {"not-json.json", "{ this is not json", Code::invalidFormat},
        {"array.json", "[1, 2, 3]", Code::invalidFormat},
        {"wordpiece.json", R"({"model":{"type":"WordPiece","vocab":{}}})", Code::unsupported},
        {"normalizer.json",
         R"({"normalizer":{"type":"NFC"},)" + preTokenizer + R"(,"model":{"type":"BPE","vocab":)" +
             byteVocab + "}}",
         Code::unsupported},
        {"unknown-merge.json",
         "{" + preTokenizer + R"(,"model":{"type":"BPE","vocab":)" + byteVocab + R"(,"merges":["a zz"]}})",
         Code::invalidFormat},
        {"missing-bytes.json", "{" + preTokenizer + R"(,"model":{"type":"BPE","vocab":{"a":0,"b":1}}})",
         Code::invalidFormat},
        {"bad-pattern.json",
         R"({"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"(["},"behavior":"Isolated"},{"type":"ByteLevel","use_regex":false}]},"model":{"type":"BPE","vocab":)" +
             byteVocab + "}}",
         Code::invalidFormat},
        {"no-pretokenizer.json", R"({"model":{"type":"BPE","vocab":)" + byteVocab + "}}", Code::unsupported},
        // Ids far beyond the number of entries: loading must refuse them instead of allocating a slot for
        // every id below.
        {"huge-vocab-id.json",
         "{" + preTokenizer + R"(,"model":{"type":"BPE","vocab":)" +
             byteVocab.substr(0, byteVocab.size() - 1) + R"(,"\u0120the":1000000000}}})",
         Code::invalidFormat},
        {"huge-added-id.json",
         "{" + preTokenizer + R"(,"added_tokens":[{"id":1000000000,"content":"<|x|>","special":true}])" +
             R"(,"model":{"type":"BPE","vocab":)" + byteVocab + "}}",
         Code::invalidFormat},
    };
    for (const auto& c : jsonCases) {
        auto result = Tokenizer::fromTokenizerJson(dir.write(c.name, c.content));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().domain, "Tokenizer");
        EXPECT_EQ(result.error().code, int(c.expected)) << c.name << ": " << result.error().message;
        EXPECT_NE(result.error().message.find(c.name), std::string::npos) << result.error().message;
    }
    // A sound minimal file loads, for contrast.
    auto minimal = Tokenizer::fromTokenizerJson(
        dir.write("ok.json", "{" + preTokenizer + R"(,"model":{"type":"BPE","vocab":)" + byteVocab + "}}"));
    ASSERT_TRUE(minimal) << minimal.error().message;
    // With only byte tokens and no merges, each byte stays one token, so "ab" gives ids 97 and 98.
    EXPECT_EQ((*minimal)->encode("ab"), (std::vector<TokenId>{'a', 'b'}));

    // An added token may also stand in the vocabulary in its own spelling, outside the byte-level alphabet.
    auto vocabWithAdded = nlohmann::json::parse(byteVocab);
    // This spelling has characters outside the byte-level alphabet, yet the file loads because
    // added_tokens gives the same content with the same id.
    vocabWithAdded["<|Grüße|>"] = 256;
    auto withAdded = Tokenizer::fromTokenizerJson(
        dir.write("added.json", "{" + preTokenizer +
                                    R"(,"added_tokens":[{"id":256,"content":"<|Grüße|>","special":true}])" +
                                    R"(,"model":{"type":"BPE","vocab":)" + vocabWithAdded.dump() + "}}"));
    ASSERT_TRUE(withAdded) << withAdded.error().message;
    EXPECT_EQ((*withAdded)->encode("a<|Grüße|>", Special::parse), (std::vector<TokenId>{'a', 256}));

    // A few ordinary tokens with the specials at the top of a 128k vocabulary (the random models' layout)
    // are still a vocabulary.
    auto topSpecial = Tokenizer::fromTokenizerJson(dir.write(
        "top-special.json", "{" + preTokenizer +
                                R"(,"added_tokens":[{"id":128255,"content":"<|eot_id|>","special":true}])" +
                                R"(,"model":{"type":"BPE","vocab":)" + byteVocab + "}}"));
    ASSERT_TRUE(topSpecial) << topSpecial.error().message;
    // Only 256 ordinary ids exist, yet an added id of 128255 is accepted, unlike the ids of
    // 1000000000 refused above.
    EXPECT_EQ((*topSpecial)->tokenId("<|eot_id|>"), 128255);

    // Each rank file must be refused as invalidFormat. The cases include a line without a rank, a
    // token field of non-base64 characters, a rank that is not a number, the same token on two
    // lines and a rank of 1000000000 in a one-line file.
    const Case rankCases[] = {
        {"no-rank.tiktoken", "IQ==\n", Code::invalidFormat},
        {"bad-base64.tiktoken", "IQ== 0\n*** 1\n", Code::invalidFormat},
        {"bad-rank.tiktoken", "IQ== zero\n", Code::invalidFormat},
        {"duplicate.tiktoken", "IQ== 0\nIQ== 1\n", Code::invalidFormat},
        {"missing-bytes.tiktoken", "IQ== 0\nIg== 1\n", Code::invalidFormat},
        {"huge-rank.tiktoken", "IQ== 1000000000\n", Code::invalidFormat},
    };
    for (const auto& c : rankCases) {
        auto result = Tokenizer::fromTiktoken(dir.write(c.name, c.content), PreTokenizer::whisperPattern);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code, int(c.expected)) << c.name << ": " << result.error().message;
    }
    auto badLine =
        Tokenizer::fromTiktoken(dir.write("line2.tiktoken", "IQ== 0\n*** 1\n"), PreTokenizer::whisperPattern);
    ASSERT_FALSE(badLine);
    // The message must name the failing line, counted from 1, and here the second line holds the
    // invalid token.
    EXPECT_NE(badLine.error().message.find("line 2"), std::string::npos) << badLine.error().message;

    auto missing = Tokenizer::fromTiktoken(dir.path / "absent.tiktoken", PreTokenizer::whisperPattern);
    ASSERT_FALSE(missing);
    // A path that does not exist gives fileNotFound rather than a format error.
    EXPECT_EQ(missing.error().code, int(Code::fileNotFound));

    // Id 100 is already an ordinary token's rank in the Whisper file, so a special token given
    // that id is refused.
    auto collision =
        Tokenizer::fromTiktoken(whisperVocabulary(), PreTokenizer::whisperPattern, {{"<|x|>", 100}});
    ASSERT_FALSE(collision);
    EXPECT_EQ(collision.error().code, int(Code::invalidFormat));
}

} // namespace
