/*
 * Builds a byte-level BPE tokenizer from a tokenizer.json document or from a rank file of "base64
 * rank" lines, then encodes text to ids and decodes ids back to bytes. Both loaders fill one
 * Model: the raw bytes per id, a map from bytes to ordinary ids, a merge table keyed by pairs of
 * ids, the added tokens sorted longest first, and a pre-tokenizer. A Model becomes a Tokenizer
 * only after every single byte has a token and the added list is sorted. Encoding cuts added
 * tokens out of the text, splits the rest into pieces with the pre-tokenizer and merges each piece
 * pair by pair, lowest rank first. Results are cached per piece under a mutex, so one const
 * tokenizer can serve several threads.
 */
#include "engines/core/Tokenizer.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engines/core/ByteLevel.h"
#include "engines/core/PreTokenizer.h"

namespace vantaro::engines::core {

namespace {

using Json = nlohmann::json;

// Wraps a Tokenizer error code into the shared Error type, tagged with the tokenizer's domain so
// callers can tell its codes from other components' codes.
Error tokenizerError(Tokenizer::ErrorCode code, std::string message) {
    return Error{Tokenizer::errorDomain, int(code), std::move(message)};
}

// Packs an ordered pair of ids into one map key, first id in the high 32 bits; the cast through
// uint32 keeps a negative id from sign-extending over the other half. Example: a = 1, b = 2 gives
// 0x0000000100000002, and (2, 1) gives a different key.
std::uint64_t pairKey(TokenId a, TokenId b) {
    return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint32_t(b);
}

// Each id up to the largest takes a slot in the token tables, so an id far beyond the number of entries
// would only make loading allocate gigabytes. Published vocabularies run from 0 with few gaps; the slack also
// admits the random test models that keep their specials at the top of a full-size 128k vocabulary, at a few
// megabytes of tables at most.
std::size_t idLimitFor(std::size_t entries) {
    // Example: a vocabulary of 1000 entries admits ids below 2000 + 262144 = 264144, so a stray id
    // of a few billion is rejected before the tables are resized to it.
    return 2 * entries + (std::size_t(1) << 18);
}

// Reads in binary mode so carriage returns and every other byte reach the parsers unchanged;
// nullopt when the file cannot be opened or the stream fails hard during the read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(buffer).str();
}

// Standard base64 without line breaks: each character adds 6 bits, and a byte is emitted whenever
// 8 or more bits have gathered.
std::optional<std::string> decodeBase64(std::string_view text) {
    // Built once per process: each alphabet character maps to its 6-bit value and every other byte
    // to -1, so any stray character makes the decode fail.
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    // Padding carries no bits; removing it lets padded and unpadded input decode alike.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // A lone trailing character carries only 6 bits, too few for a byte, so such a length cannot
    // be valid base64.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0)
            return std::nullopt;
        bits = (bits << 6) | std::uint32_t(v);
        count += 6;
        // Example: 3 characters give 18 bits, which emit two bytes and leave 2 bits that are
        // dropped at the end.
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    return out;
}

} // namespace

// The whole vocabulary in one place: raw bytes per id, the merge table keyed by the pair of ids, and the
// special tokens that encode() may cut out of the text.
struct Tokenizer::Model {
    // All three per-id vectors are resized together in setToken, so each index is valid in all of
    // them; a hole keeps empty bytes, present false and special false.
    std::vector<std::string> bytesOf;                           // raw bytes per id
    std::vector<bool> present;                                  // false for holes in the id range
    std::vector<bool> special;                                  // per id
    std::unordered_map<std::string, TokenId> idOfBytes;         // ordinary tokens
    std::unordered_map<std::string, TokenId> idOfAdded;         // added/special tokens by their text
    // Sorted longest first so that, at one position of the text, the longest added token that
    // matches wins over any shorter one that is a prefix of it.
    std::vector<std::pair<std::string, TokenId>> addedByLength; // longest first, for cutting the text
    std::bitset<256> addedFirstBytes; // lets the cutting skip most positions with one test
    struct Merge {
        std::uint32_t rank;
        TokenId merged;
    };
    // Keyed by pairKey(left, right); the rank is the merge's priority, lower merging first.
    std::unordered_map<std::uint64_t, Merge> merges;
    std::array<TokenId, 256> byteToken{};
    bool ignoreMerges = false; // a piece that is itself a token is taken whole (Llama 3)
    std::unique_ptr<PreTokenizer> preTokenizer;

    // Pieces recur endlessly in real text; remembering their encoding saves most of the merge work.
    mutable std::mutex cacheMutex;
    // Maps a piece's bytes to its ids; filled from const encode calls, hence mutable and guarded
    // by cacheMutex.
    mutable std::unordered_map<std::string, std::vector<TokenId>> cache;
    static constexpr std::size_t cacheLimit = 1 << 16;

    // Grows the tables to the id when needed; ids skipped on the way become holes, which has()
    // reports as absent.
    void setToken(TokenId id, std::string bytes, bool isSpecial) {
        if (std::size_t(id) >= bytesOf.size()) {
            bytesOf.resize(std::size_t(id) + 1);
            present.resize(std::size_t(id) + 1, false);
            special.resize(std::size_t(id) + 1, false);
        }
        bytesOf[std::size_t(id)] = std::move(bytes);
        special[std::size_t(id)] = isSpecial;
        present[std::size_t(id)] = true;
    }

    // Guards every lookup: false for negative ids, ids past the tables and holes.
    bool has(TokenId id) const {
        return id >= 0 && std::size_t(id) < present.size() && present[std::size_t(id)];
    }

    // Every byte must be a token of its own, or some texts could not be encoded at all.
    std::optional<std::string> findByteTokens() {
        // Stores the id for each byte in byteToken, which mergePiece uses as its starting point;
        // the first missing byte ends the scan with a message naming it in hex.
        for (int b = 0; b < 256; ++b) {
            auto it = idOfBytes.find(std::string(1, char(b)));
            if (it == idOfBytes.end()) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", b);
                return std::string("the vocabulary has no token for the byte ") + hex;
            }
            byteToken[std::size_t(b)] = it->second;
        }
        return std::nullopt;
    }

    // Run once after all added tokens are known, since encode relies on the order and on the
    // first-byte set. Both loaders reject empty added texts, so front() always has a byte to read.
    void finishAdded() {
        addedByLength.assign(idOfAdded.begin(), idOfAdded.end());
        std::sort(addedByLength.begin(), addedByLength.end(), [](const auto& a, const auto& b) {
            // Equal lengths are ordered by text so the order does not depend on the hash map's
            // iteration order.
            return a.first.size() != b.first.size() ? a.first.size() > b.first.size() : a.first < b.first;
        });
        addedFirstBytes.reset();
        for (const auto& added : addedByLength)
            addedFirstBytes.set(static_cast<unsigned char>(added.first.front()));
    }

    // Starts from one token per byte and repeatedly merges the adjacent pair with the lowest rank,
    // taking the leftmost on a tie, until no adjacent pair has a merge.
    std::vector<TokenId> mergePiece(const std::string& piece) const {
        // With ignoreMerges a piece that is itself an ordinary token is returned whole, even where
        // the merge order would have split it differently.
        if (ignoreMerges) {
            if (auto it = idOfBytes.find(piece); it != idOfBytes.end())
                return {it->second};
        }
        std::vector<TokenId> parts;
        parts.reserve(piece.size());
        for (char c : piece)
            parts.push_back(byteToken[static_cast<unsigned char>(c)]);
        // Pieces are short (a word, a run of spaces), so a scan for the best pair per merge is cheap enough;
        // ranks of pairs are cached and only the neighbours of a merge are looked up again.
        constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
        auto rankAt = [&](std::size_t i) -> std::pair<std::uint32_t, TokenId> {
            auto it = merges.find(pairKey(parts[i], parts[i + 1]));
            return it == merges.end() ? std::pair{none, TokenId(-1)}
                                      : std::pair{it->second.rank, it->second.merged};
        };
        std::vector<std::pair<std::uint32_t, TokenId>> ranks;
        ranks.reserve(parts.size());
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            ranks.push_back(rankAt(i));
        // ranks[i] holds the rank and result of the pair (parts[i], parts[i+1]), so ranks always
        // has one entry fewer than parts.
        while (!ranks.empty()) {
            std::size_t best = 0;
            for (std::size_t i = 1; i < ranks.size(); ++i)
                if (ranks[i].first < ranks[best].first)
                    best = i;
            if (ranks[best].first == none)
                break;
            // Trace: parts [a, b, c] with ranks [5 for ab, 2 for bc] picks best = 1, leaving parts
            // [a, bc] and ranks [5]; best equals the new size, so only ranks[0] is looked up
            // again, now for the pair (a, bc).
            parts[best] = ranks[best].second;
            parts.erase(parts.begin() + std::ptrdiff_t(best) + 1);
            ranks.erase(ranks.begin() + std::ptrdiff_t(best));
            if (best < ranks.size())
                ranks[best] = rankAt(best);
            if (best > 0)
                ranks[best - 1] = rankAt(best - 1);
        }
        return parts;
    }

    // The cache lock is dropped while a piece is merged, so other threads can look up or merge
    // meanwhile. If two threads merge the same piece at once, emplace keeps the first result,
    // which is the same ids.
    void encodeOrdinary(std::string_view text, std::vector<TokenId>& out) const {
        for (const auto& piece : preTokenizer->split(text)) {
            {
                std::lock_guard lock(cacheMutex);
                if (auto it = cache.find(piece); it != cache.end()) {
                    out.insert(out.end(), it->second.begin(), it->second.end());
                    continue;
                }
            }
            auto ids = mergePiece(piece);
            out.insert(out.end(), ids.begin(), ids.end());
            std::lock_guard lock(cacheMutex);
            // The cache is emptied whole once it holds cacheLimit (65536) pieces, which bounds its
            // memory without tracking which pieces are used least.
            if (cache.size() >= cacheLimit)
                cache.clear();
            cache.emplace(piece, std::move(ids));
        }
    }
};

Tokenizer::Tokenizer(std::unique_ptr<Model> model) : model_(std::move(model)) {}
Tokenizer::~Tokenizer() = default;

// Reading and parsing are separate so the same checks apply to JSON text that never came from a
// file; the path only labels the messages.
Result<std::shared_ptr<const Tokenizer>> Tokenizer::fromTokenizerJson(const std::filesystem::path& path) {
    auto text = readWholeFile(path);
    if (!text)
        return tokenizerError(ErrorCode::fileNotFound, "Cannot read the tokenizer file " + path.string());
    return fromTokenizerJsonText(*text, path.string());
}

Result<std::shared_ptr<const Tokenizer>> Tokenizer::fromTokenizerJsonText(std::string_view jsonText,
                                                                          std::string_view origin) {
    const std::string where(origin);
    auto invalid = [&](const std::string& why) {
        return tokenizerError(ErrorCode::invalidFormat,
                              "The tokenizer file " + where + " is invalid: " + why);
    };
    auto unsupported = [&](const std::string& why) {
        return tokenizerError(ErrorCode::unsupported,
                              "The tokenizer file " + where + " is not supported: " + why);
    };

    // Parsed with exceptions turned off: malformed text yields a discarded value instead of
    // throwing.
    Json doc = Json::parse(jsonText.begin(), jsonText.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return invalid("it is not a JSON object");

    // Accessors such as value() and get() throw on a type mismatch; the catch at the end turns
    // those into invalidFormat errors instead of letting them escape.
    try {
        auto model = std::make_unique<Model>();
        const Json& bpe = doc.value("model", Json());
        // A model without a type counts as BPE; any other stated type is rejected.
        if (!bpe.is_object() || bpe.value("type", std::string("BPE")) != "BPE")
            return unsupported("the model is not byte-pair encoding");
        if (bpe.value("byte_fallback", false))
            return unsupported("byte fallback vocabularies are not byte-level");
        // A key counts as set only when it is present, not null and not an empty string, so files
        // that spell a disabled option as null or "" still load.
        auto nonEmpty = [](const Json& j, const char* key) {
            return j.contains(key) && !j[key].is_null() &&
                   !(j[key].is_string() && j[key].get<std::string>().empty());
        };
        if (nonEmpty(bpe, "continuing_subword_prefix") || nonEmpty(bpe, "end_of_word_suffix"))
            return unsupported("subword prefixes and suffixes");
        if (nonEmpty(doc, "normalizer"))
            return unsupported("normalizers");
        model->ignoreMerges = bpe.value("ignore_merges", false);

        // Added tokens may sit in the vocabulary spelled as themselves rather than in byte-level characters.
        std::unordered_map<std::string, bool> addedContents;
        // Only the texts are needed here, to accept vocabulary keys that are not byte-level
        // spellings; the map's bool value is never read.
        for (const Json& added : doc.value("added_tokens", Json::array()))
            if (added.is_object() && added.contains("content") && added["content"].is_string())
                addedContents.emplace(added["content"].get<std::string>(), true);

        const Json& vocab = bpe.value("vocab", Json());
        if (!vocab.is_object() || vocab.empty())
            return invalid("the model has no vocabulary");
        const Json& addedList = doc.value("added_tokens", Json::array());
        // The limit counts both the vocabulary entries and the added tokens, since added tokens
        // may take ids beyond the vocabulary.
        const std::size_t idLimit = idLimitFor(vocab.size() + (addedList.is_array() ? addedList.size() : 0));
        auto outOfReach = [&](long long id) {
            return "the id " + std::to_string(id) + " lies far beyond the " + std::to_string(vocab.size()) +
                   " entries of the vocabulary";
        };
        // Merges name tokens by their spelling in the file, not by their bytes, so this map from
        // spelling to id is what resolves them below.
        std::unordered_map<std::string, TokenId> idOfSpelling;
        idOfSpelling.reserve(vocab.size());
        for (auto it = vocab.begin(); it != vocab.end(); ++it) {
            // Ids above half the TokenId maximum are refused, leaving headroom so arithmetic on
            // ids cannot overflow.
            if (!it.value().is_number_integer() || it.value().get<long long>() < 0 ||
                it.value().get<long long>() > std::numeric_limits<TokenId>::max() / 2)
                return invalid("the vocabulary entry \"" + it.key() + "\" has no valid id");
            if (std::size_t(it.value().get<long long>()) >= idLimit)
                return invalid("the vocabulary entry \"" + it.key() +
                               "\": " + outOfReach(it.value().get<long long>()));
            auto id = it.value().get<TokenId>();
            auto bytes = ByteLevel::decode(it.key());
            // A key that is not valid byte-level text is accepted only when it is also an added
            // token's text, and then it stands for its own bytes.
            if (!bytes && addedContents.count(it.key()))
                bytes = it.key();
            if (!bytes)
                return unsupported("the token \"" + it.key() + "\" is not spelled in byte-level characters");
            idOfSpelling.emplace(it.key(), id);
            // Published vocabularies hold the odd duplicate (the same bytes under two ids, or a control token
            // spelled both ways). The smaller id encodes, and each id still decodes to its bytes.
            auto [known, inserted] = model->idOfBytes.emplace(*bytes, id);
            if (!inserted && id < known->second)
                known->second = id;
            // When two spellings carry the same id, the first one seen keeps its bytes.
            if (!model->has(id))
                model->setToken(id, std::move(*bytes), false);
        }

        const Json& merges = bpe.value("merges", Json::array());
        if (!merges.is_array())
            return invalid("the merges are not a list");
        model->merges.reserve(merges.size());
        std::uint32_t rank = 0;
        // A merge's rank is its position in the list, so earlier merges win in mergePiece; emplace
        // keeps the first rank of a pair that is listed twice.
        for (const Json& merge : merges) {
            std::string left, right;
            if (merge.is_string()) {
                const auto& s = merge.get_ref<const std::string&>();
                auto space =
                    s.find(' ', 1); // a leading space would be a token of its own, never in byte-level
                if (space == std::string::npos)
                    return invalid("the merge \"" + s + "\" is not two tokens");
                left = s.substr(0, space);
                right = s.substr(space + 1);
            } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() &&
                       merge[1].is_string()) {
                left = merge[0].get<std::string>();
                right = merge[1].get<std::string>();
            } else {
                return invalid("merge " + std::to_string(rank) + " is neither \"a b\" nor [a, b]");
            }
            auto l = idOfSpelling.find(left), r = idOfSpelling.find(right),
                 m = idOfSpelling.find(left + right);
            if (l == idOfSpelling.end() || r == idOfSpelling.end() || m == idOfSpelling.end())
                return invalid("the merge \"" + left + " " + right +
                               "\" uses a token outside the vocabulary");
            model->merges.emplace(pairKey(l->second, r->second), Model::Merge{rank, m->second});
            ++rank;
        }

        for (const Json& added : doc.value("added_tokens", Json::array())) {
            if (!added.is_object() || !added.contains("id") || !added["id"].is_number_integer() ||
                !added.contains("content") || !added["content"].is_string() ||
                added["id"].get<long long>() < 0 ||
                added["id"].get<long long>() > std::numeric_limits<TokenId>::max() / 2)
                return invalid("an added token lacks its id or content");
            auto id = added["id"].get<TokenId>();
            auto content = added["content"].get<std::string>();
            if (std::size_t(id) >= idLimit)
                return invalid("the added token \"" + content + "\": " + outOfReach(id));
            if (content.empty())
                return invalid("an added token is empty");
            bool isSpecial = added.value("special", false);
            // Added tokens often repeat an entry of the vocabulary with the same id; the added one wins, and
            // the ordinary entry stops being produced by merging.
            if (model->has(id)) {
                // Erased only when the ordinary bytes still map to this very id; if a smaller id
                // owns those bytes it keeps encoding them.
                auto ordinary = model->idOfBytes.find(model->bytesOf[std::size_t(id)]);
                if (ordinary != model->idOfBytes.end() && ordinary->second == id)
                    model->idOfBytes.erase(ordinary);
            }
            // Overwrites the bytes with the added text and sets the special flag, so decode and
            // isSpecial follow the added entry from now on.
            model->setToken(id, content, isSpecial);
            // A second added token with the same text takes over the text; the earlier id still
            // decodes.
            model->idOfAdded[content] = id;
        }

        // The pre-tokenizer: a ByteLevel one brings the GPT-2 pattern; a Split in front of it brings its own.
        std::string pattern;
        bool prefixSpace = false;
        const Json& pre = doc.value("pre_tokenizer", Json());
        std::vector<Json> steps;
        // A Sequence is flattened into its steps; a single pre-tokenizer object is treated as a
        // one-step sequence.
        if (pre.is_object() && pre.value("type", std::string()) == "Sequence")
            steps = pre.value("pretokenizers", std::vector<Json>());
        else if (pre.is_object())
            steps.push_back(pre);
        bool byteLevel = false;
        for (const Json& step : steps) {
            auto type = step.value("type", std::string());
            if (type == "ByteLevel") {
                byteLevel = true;
                prefixSpace = step.value("add_prefix_space", false);
                // use_regex defaults to true, so a plain ByteLevel step brings the built-in
                // pattern; the accepted layouts are ByteLevel alone or a Split followed by a
                // ByteLevel step with use_regex false.
                if (step.value("use_regex", true)) {
                    if (!pattern.empty())
                        return unsupported("two split patterns in a row");
                    pattern = PreTokenizer::whisperPattern;
                }
            } else if (type == "Split") {
                if (!pattern.empty())
                    return unsupported("two split patterns in a row");
                if (step.value("behavior", std::string("Isolated")) != "Isolated" ||
                    step.value("invert", false))
                    return unsupported("split behaviours other than Isolated");
                const Json& p = step.value("pattern", Json());
                if (p.is_object() && p.contains("Regex") && p["Regex"].is_string()) {
                    pattern = p["Regex"].get<std::string>();
                } else {
                    return unsupported("split patterns other than regular expressions");
                }
            } else {
                return unsupported("the pre-tokenizer " + type);
            }
        }
        if (!byteLevel)
            return unsupported("the pre-tokenizer is not byte-level");
        if (pattern.empty())
            return unsupported("byte-level without a split pattern");
        try {
            // PreTokenizer reports a pattern it cannot compile as std::invalid_argument, which
            // becomes an invalidFormat error.
            model->preTokenizer = std::make_unique<PreTokenizer>(pattern, prefixSpace);
        } catch (const std::invalid_argument& e) {
            return invalid(e.what());
        }

        // Checked last, after the added tokens have overwritten entries, since an added token can
        // take away the ordinary entry of a single byte.
        if (auto missing = model->findByteTokens())
            return invalid(*missing);
        model->finishAdded();
        // The model is complete here and is never changed again, apart from the encoding cache.
        return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(model)));
    } catch (const Json::exception& e) {
        return invalid(e.what());
    }
}

Result<std::shared_ptr<const Tokenizer>>
Tokenizer::fromTiktoken(const std::filesystem::path& path, std::string_view pattern,
                        const std::vector<std::pair<std::string, TokenId>>& specialTokens) {
    const std::string where = path.string();
    auto invalid = [&](const std::string& why) {
        return tokenizerError(ErrorCode::invalidFormat, "The rank file " + where + " is invalid: " + why);
    };
    auto text = readWholeFile(path);
    if (!text)
        return tokenizerError(ErrorCode::fileNotFound, "Cannot read the rank file " + where);

    auto model = std::make_unique<Model>();
    // Rank files carry no merge list, so this path always takes whole-token pieces first.
    model->ignoreMerges =
        true; // a piece that is a token is that token, exactly as the reference encoder does
    // Every token takes one line, so the line count bounds the number of entries; example: 100000
    // newlines allow ranks below 200002 + 262144.
    const std::size_t rankLimit = idLimitFor(std::size_t(std::count(text->begin(), text->end(), '\n')) + 1);
    std::size_t lineNumber = 0;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        ++lineNumber;
        // Strips a carriage return left by Windows line endings; blank lines are skipped rather
        // than rejected.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        auto space = line.find(' ');
        auto at = " (line " + std::to_string(lineNumber) + ")";
        // A line needs text before the first space and something after it.
        if (space == std::string::npos || space == 0 || space + 1 >= line.size())
            return invalid("expected \"base64 rank\"" + at);
        auto bytes = decodeBase64(std::string_view(line).substr(0, space));
        // An empty token occurs (the multilingual Whisper file has one); it can never be produced by merging.
        if (!bytes)
            return invalid("the token is not base64" + at);
        long long rank = -1;
        try {
            std::size_t used = 0;
            // stoll skips leading spaces and stops at the first character that is not a digit;
            // requiring it to use the whole rest of the line rejects trailing text such as "12x".
            rank = std::stoll(line.substr(space + 1), &used);
            if (used != line.size() - space - 1)
                rank = -1;
        } catch (const std::exception&) {
            rank = -1;
        }
        if (rank < 0 || rank > std::numeric_limits<TokenId>::max() / 2)
            return invalid("the rank is not a number" + at);
        if (std::size_t(rank) >= rankLimit)
            return invalid("the rank " + std::to_string(rank) + " lies far beyond the number of lines" + at);
        auto id = TokenId(rank);
        if (model->has(id))
            return invalid("the rank " + std::to_string(id) + " is used twice" + at);
        // Unlike tokenizer.json, duplicate bytes are an error here, because the rank of a token is
        // also its id and its merge priority.
        if (!model->idOfBytes.emplace(*bytes, id).second)
            return invalid("a token appears twice" + at);
        model->setToken(id, std::move(*bytes), false);
    }

    // A rank file has no merge list: two neighbours merge when their concatenation is a token, and the
    // token's rank is the merge's priority. Listing every split of every token turns that into the same
    // table that tokenizer.json gives.
    for (const auto& [bytes, id] : model->idOfBytes) {
        // Each split of a token into two tokens yields a merge whose rank and result are the
        // token's own id. Example: a token of id 900 whose halves "a"+"bc" and "ab"+"c" are both
        // tokens gives two entries, each merging to 900 at rank 900.
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            auto l = model->idOfBytes.find(bytes.substr(0, cut));
            if (l == model->idOfBytes.end())
                continue;
            auto r = model->idOfBytes.find(bytes.substr(cut));
            if (r == model->idOfBytes.end())
                continue;
            // A pair fixes its concatenation, so at most one token can be its result and the map's
            // iteration order cannot change the table.
            model->merges.emplace(pairKey(l->second, r->second), Model::Merge{std::uint32_t(id), id});
        }
    }

    // Special ids must fall outside the ranks of the file: a collision is an error rather than an
    // overwrite.
    for (const auto& [name, id] : specialTokens) {
        if (id < 0 || name.empty())
            return invalid("the special token \"" + name + "\" has no valid id");
        if (model->has(id))
            return invalid("the special token \"" + name + "\" collides with id " + std::to_string(id));
        model->setToken(id, name, true);
        model->idOfAdded[name] = id;
    }

    if (auto missing = model->findByteTokens())
        return invalid(*missing);
    try {
        // This path has no prefix-space option, so only the pattern is passed.
        model->preTokenizer = std::make_unique<PreTokenizer>(pattern);
    } catch (const std::invalid_argument& e) {
        return tokenizerError(ErrorCode::invalidFormat,
                              std::string("The split pattern is invalid: ") + e.what());
    }
    model->finishAdded();
    return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(model)));
}

// Ids are consecutive from 50257 in the order of the calls to add, so the order of this list fixes
// every id and inserting a name shifts all later ones.
std::vector<std::pair<std::string, TokenId>> Tokenizer::whisperSpecialTokens(bool largeV3Languages) {
    static const char* const languages[] = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
    std::vector<std::pair<std::string, TokenId>> tokens;
    TokenId next = 50257;
    auto add = [&](std::string name) { tokens.emplace_back(std::move(name), next++); };
    add("<|endoftext|>");
    add("<|startoftranscript|>");
    for (const char* language : languages)
        add(std::string("<|") + language + "|>");
    // The extra language token comes before the task tokens, so it moves each of them, and every
    // timestamp, up by one id.
    if (largeV3Languages)
        add("<|yue|>");
    for (const char* name : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                             "<|nospeech|>", "<|notimestamps|>"})
        add(name);
    // The tokens run from "<|0.00|>" in steps of 0.02; example: i = 75 gives 75 / 50 = 1 and (75 %
    // 50) * 2 = 50, so "<|1.50|>", and i = 1500 gives "<|30.00|>".
    for (int i = 0; i <= 1500; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "<|%d.%02d|>", i / 50, (i % 50) * 2);
        add(name);
    }
    return tokens;
}

std::vector<TokenId> Tokenizer::encode(std::string_view text, SpecialTokens special) const {
    std::vector<TokenId> out;
    // Only a capacity guess; for example 30 bytes reserve 11 ids, and the vector still grows if
    // the text needs more.
    out.reserve(text.size() / 3 + 1);
    // Treating specials as text, or having no added tokens at all, sends the whole text through
    // the ordinary path.
    if (special == SpecialTokens::asText || model_->addedByLength.empty()) {
        model_->encodeOrdinary(text, out);
        return out;
    }
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        const std::pair<std::string, TokenId>* hit = nullptr;
        // Most bytes begin no added token, so one bit test skips them without comparing strings.
        if (!model_->addedFirstBytes.test(static_cast<unsigned char>(text[pos]))) {
            ++pos;
            continue;
        }
        for (const auto& added : model_->addedByLength) {
            // compare against text that ends before the added token does is simply unequal, so no
            // bounds check is needed.
            if (text.compare(pos, added.first.size(), added.first) == 0) {
                hit = &added;
                break;
            }
        }
        if (!hit) {
            ++pos;
            continue;
        }
        // The text before a hit is encoded on its own, so the pre-tokenizer never joins ordinary
        // text across an added token. Example: "hi<|endoftext|>x" encodes "hi", pushes the
        // special's id, then encodes "x".
        model_->encodeOrdinary(text.substr(start, pos - start), out);
        out.push_back(hit->second);
        pos += hit->first.size();
        start = pos;
    }
    // Encodes the text after the last hit, or all of it when nothing matched.
    model_->encodeOrdinary(text.substr(start), out);
    return out;
}

// Concatenates the stored bytes of each id; ids out of range add nothing, and holes add nothing
// because their bytes are empty. The result may stop partway through a multibyte UTF-8 character.
std::string Tokenizer::decode(std::span<const TokenId> ids, bool skipSpecial) const {
    std::string out;
    for (TokenId id : ids) {
        if (id < 0 || std::size_t(id) >= model_->bytesOf.size())
            continue;
        if (skipSpecial && model_->special[std::size_t(id)])
            continue;
        out += model_->bytesOf[std::size_t(id)];
    }
    return out;
}

// An empty result stands both for an unknown id and for a hole.
std::string Tokenizer::tokenBytes(TokenId id) const {
    if (id < 0 || std::size_t(id) >= model_->bytesOf.size())
        return {};
    return model_->bytesOf[std::size_t(id)];
}

// Added tokens are looked up first, so an added text wins over an ordinary token with the same
// bytes.
std::optional<TokenId> Tokenizer::tokenId(std::string_view text) const {
    std::string key(text);
    if (auto it = model_->idOfAdded.find(key); it != model_->idOfAdded.end())
        return it->second;
    if (auto it = model_->idOfBytes.find(key); it != model_->idOfBytes.end())
        return it->second;
    return std::nullopt;
}

bool Tokenizer::isSpecial(TokenId id) const {
    return id >= 0 && std::size_t(id) < model_->special.size() && model_->special[std::size_t(id)];
}

// One past the largest id, holes included, not the number of tokens present.
std::size_t Tokenizer::vocabularySize() const {
    return model_->bytesOf.size();
}

} // namespace vantaro::engines::core
