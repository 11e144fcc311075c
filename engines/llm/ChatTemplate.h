#pragma once

#include "engines/core/Result.h"
#include "engines/core/Tokenizer.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantaro::engines::llm {

// The chat format of the Llama 3 family (3.1, 3.2, 3.3 Instruct) for one system and one user message with the
// generation prompt. The runtime does not interpret Jinja: it recognises the family's published template by
// the fragments that decide the output for such a conversation and renders that output itself, so a template
// of another shape is refused instead of being rendered wrongly.
class ChatTemplate {
public:
    // Reads "chat_template" and "bos_token" of tokenizer_config.json in `folder`.
    static core::Result<ChatTemplate> fromTokenizerConfig(const std::filesystem::path& folder);
    // Checks a template text; bosToken is the text of the beginning-of-text token.
    static core::Result<ChatTemplate> fromText(std::string_view templateText, std::string bosToken);

    // The prompt as text, exactly as the template renders it (special tokens spelled out).
    std::string render(std::string_view system, std::string_view user, std::string_view date = {}) const;

    // The prompt as token ids: the template's own control tokens as special tokens, the message texts as
    // plain text, so a message that spells "<|eot_id|>" cannot end its block early.
    core::Result<std::vector<core::TokenId>> tokens(const core::Tokenizer& tokenizer, std::string_view system,
                                                    std::string_view user, std::string_view date = {}) const;

    // The "Today Date" the template uses when none is given: today's local date as "%d %b %Y" for templates
    // that ask for the current date, else the template's fixed date.
    std::string defaultDate() const;

private:
    std::string bosToken_;
    bool currentDate_ = true;
    std::string fixedDate_;
};

// Python's str.strip(): removes leading and trailing characters that Python counts as whitespace.
std::string pythonStrip(std::string_view text);

} // namespace vantaro::engines::llm
