/*
 * Turns a model folder's tokenizer_config.json into a ChatTemplate and builds the Llama 3 chat
 * prompt for one system and one user message, either as text or as token ids. fromTokenizerConfig
 * pulls out the template text and the beginning-of-text token. It hands them to fromText, which
 * checks the template for fixed fragments and settles where the "Today Date" line comes from.
 * render and tokens then emit the same fixed run of headers, date and messages. pythonStrip,
 * backed by the local UTF-8 decoder and whitespace table, trims the messages the way the
 * template's trim filter does.
 */
#include "engines/llm/ChatTemplate.h"

#include "engines/llm/Llama.h"

#include <nlohmann/json.hpp>

#include <array>
#include <ctime>
#include <fstream>
#include <sstream>

namespace vantaro::engines::llm {

namespace {

using nlohmann::json;

// Every refusal of a template shape carries the unsupportedTemplate code.
Error templateError(const std::string& message) {
    return core::makeError(llamaErrorDomain, LlamaError::unsupportedTemplate, message);
}

// Decodes one UTF-8 code point at text[i]; advances i. Invalid bytes count as one non-space unit.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx gives 2,
    // 1110xxxx gives 3 and 11110xxx gives 4. A continuation byte (10xxxxxx) or anything from 0xF8
    // up gives 0.
    int length = byte < 0x80           ? 1
                 : (byte >> 5) == 0x6  ? 2
                 : (byte >> 4) == 0xE  ? 3
                 : (byte >> 3) == 0x1E ? 4
                                       : 0;
    // A bad lead byte, or a sequence cut off by the end of the text, consumes a single byte and
    // yields U+FFFD. isPythonSpace rejects U+FFFD, so pythonStrip keeps such bytes.
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // 0x7F >> length keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
    // For example, "é" (C3 A9) gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(length);
    return c;
}

// The characters for which Python's str.isspace() is true.
bool isPythonSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// render appends these markers literally, while tokens looks each one up as a single special
// token.
constexpr std::string_view kStartHeader = "<|start_header_id|>";
constexpr std::string_view kEndHeader = "<|end_header_id|>";
constexpr std::string_view kEot = "<|eot_id|>";

} // namespace

// Scans every code point once and records the byte offset of the first non-space one and the
// offset just past the last. Because the cuts fall on code-point boundaries, a 3-byte U+3000 is
// removed whole. For example, "  hi" followed by U+3000 gives firstKept 2 and endKept 4, so the
// result is "hi".
std::string pythonStrip(std::string_view text) {
    std::size_t begin = 0;
    std::size_t firstKept = text.size();
    std::size_t endKept = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (!isPythonSpace(nextCodePoint(text, i))) {
            if (firstKept == text.size())
                firstKept = at;
            endKept = i;
        }
    }
    begin = firstKept;
    // Covers both empty and all-whitespace text: firstKept stays at text.size() and endKept stays
    // 0.
    if (begin >= endKept)
        return {};
    return std::string(text.substr(begin, endKept - begin));
}

core::Result<ChatTemplate> ChatTemplate::fromTokenizerConfig(const std::filesystem::path& folder) {
    const auto path = folder / "tokenizer_config.json";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return core::makeError(llamaErrorDomain, LlamaError::missingFile, "cannot read " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions turns malformed JSON into a discarded value instead of a throw.
    const json config = json::parse(text.str(), nullptr, false);
    if (config.is_discarded() || !config.is_object())
        return core::makeError(llamaErrorDomain, LlamaError::invalidConfig,
                               path.string() + " is not a JSON object");

    std::string templateText;
    if (auto it = config.find("chat_template"); it != config.end()) {
        if (it->is_string()) {
            templateText = it->get<std::string>();
        } else if (it->is_array()) { // named templates: use "default"
            // Entries named anything else are ignored; if several are named "default", the last
            // one wins.
            for (const json& entry : *it)
                if (entry.is_object() && entry.contains("name") && entry["name"] == "default" &&
                    entry.contains("template") && entry["template"].is_string())
                    templateText = entry["template"].get<std::string>();
        }
    }
    // An empty template string is refused just like a missing one.
    if (templateText.empty())
        return templateError(path.string() + " has no chat_template");

    std::string bos;
    // bos_token may be a plain string or an object whose "content" holds the text.
    if (auto it = config.find("bos_token"); it != config.end()) {
        if (it->is_string())
            bos = it->get<std::string>();
        else if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
            bos = (*it)["content"].get<std::string>();
    }
    // Both render (which starts with it) and tokens (which resolves it as a special token) need a
    // non-empty token.
    if (bos.empty())
        return core::makeError(llamaErrorDomain, LlamaError::invalidConfig,
                               path.string() + " has no bos_token");
    return fromText(templateText, bos);
}

core::Result<ChatTemplate> ChatTemplate::fromText(std::string_view text, std::string bosToken) {
    // What decides the output for one system and one user message with the generation prompt.
    static constexpr std::array<std::string_view, 9> required = {
        "bos_token",
        R"(<|start_header_id|>system<|end_header_id|>\n\n)",
        R"(Cutting Knowledge Date: December 2023\n)",
        R"("Today Date: " + date_string + "\n\n")",
        "messages[0]['content']|trim",
        "{{- system_message }}",
        R"('<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + '<|eot_id|>')",
        "add_generation_prompt",
        R"(<|start_header_id|>assistant<|end_header_id|>\n\n)",
    };
    // The match is a plain substring search, not a parse, so a template that differs from a
    // fragment even in whitespace is refused.
    for (std::string_view fragment : required)
        if (text.find(fragment) == std::string_view::npos)
            return templateError(
                "the chat template is not of the Llama 3 family this runtime renders (it lacks " +
                std::string(fragment) + ")");
    ChatTemplate result;
    result.bosToken_ = std::move(bosToken);
    // There are three cases. strftime_now with exactly this format means today's date is rendered
    // at call time. Any other strftime_now use is refused. Without a clock, the date must be
    // written in as set date_string = "abc", which yields fixedDate_ "abc".
    if (text.find(R"(strftime_now("%d %b %Y"))") != std::string_view::npos) {
        result.currentDate_ = true;
    } else if (text.find("strftime_now") != std::string_view::npos) {
        return templateError("the chat template formats the date in a way this runtime does not render");
    } else {
        // Templates without a clock fall back to a date written into them.
        const std::string_view marker = R"(set date_string = ")";
        const auto at = text.find(marker);
        if (at == std::string_view::npos)
            return templateError("the chat template has no date for its \"Today Date\" line");
        const auto begin = at + marker.size();
        // The fixed date is everything up to the next double quote after the marker.
        const auto end = text.find('"', begin);
        if (end == std::string_view::npos)
            return templateError("the chat template's date is not closed");
        result.currentDate_ = false;
        result.fixedDate_ = std::string(text.substr(begin, end - begin));
    }
    return result;
}

// Uses its own English month table rather than strftime's %b, so the name does not depend on the
// locale. For example, tm_mday 5 and tm_mon 0 give "05 Jan " followed by tm_year + 1900.
std::string ChatTemplate::defaultDate() const {
    if (!currentDate_)
        return fixedDate_;
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // localtime_r fills the caller's std::tm instead of a shared static one.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d %s %d", local.tm_mday,
                  months[static_cast<std::size_t>(local.tm_mon)], local.tm_year + 1900);
    return buffer;
}

std::string ChatTemplate::render(std::string_view system, std::string_view user,
                                 std::string_view date) const {
    // An empty date means the template's default; any other text is inserted verbatim.
    const std::string day = date.empty() ? defaultDate() : std::string(date);
    std::string out = bosToken_;
    out.append(kStartHeader).append("system").append(kEndHeader).append("\n\n");
    out.append("Cutting Knowledge Date: December 2023\n").append("Today Date: ").append(day).append("\n\n");
    out.append(pythonStrip(system)).append(kEot);
    out.append(kStartHeader).append("user").append(kEndHeader).append("\n\n");
    out.append(pythonStrip(user)).append(kEot);
    out.append(kStartHeader).append("assistant").append(kEndHeader).append("\n\n");
    return out;
}

core::Result<std::vector<core::TokenId>> ChatTemplate::tokens(const core::Tokenizer& tokenizer,
                                                              std::string_view system, std::string_view user,
                                                              std::string_view date) const {
    std::vector<core::TokenId> ids;
    // Appends the token's id only when the name resolves and the tokenizer marks it special;
    // otherwise it appends nothing and returns false.
    auto special = [&](std::string_view name) -> bool {
        auto id = tokenizer.tokenId(name);
        if (!id || !tokenizer.isSpecial(*id))
            return false;
        ids.push_back(*id);
        return true;
    };
    auto text = [&](const std::string& t) {
        const auto encoded = tokenizer.encode(t, core::Tokenizer::SpecialTokens::asText);
        ids.insert(ids.end(), encoded.begin(), encoded.end());
    };
    // Probes all four control tokens before building anything; the ids this pushes along the way
    // are discarded just below.
    if (!special(bosToken_) || !special(kStartHeader) || !special(kEndHeader) || !special(kEot))
        return core::makeError(llamaErrorDomain, LlamaError::invalidConfig,
                               "the tokenizer lacks one of the chat format's special tokens (" + bosToken_ +
                                   ", <|start_header_id|>, <|end_header_id|>, <|eot_id|>)");
    ids.clear();
    const std::string day = date.empty() ? defaultDate() : std::string(date);
    special(bosToken_);
    special(kStartHeader);
    text("system");
    special(kEndHeader);
    // Everything between the system header's end and <|eot_id|> is encoded in one call. The
    // tokenizer therefore sees the same contiguous text that render places between those two
    // special tokens.
    text("\n\nCutting Knowledge Date: December 2023\nToday Date: " + day + "\n\n" + pythonStrip(system));
    special(kEot);
    special(kStartHeader);
    text("user");
    special(kEndHeader);
    // The blank line and the stripped user message are encoded together, for the same reason.
    text("\n\n" + pythonStrip(user));
    special(kEot);
    special(kStartHeader);
    text("assistant");
    special(kEndHeader);
    text("\n\n");
    return ids;
}

} // namespace vantaro::engines::llm
