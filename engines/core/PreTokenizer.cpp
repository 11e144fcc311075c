/*
 * Compiles an ICU regular expression once and uses it to cut UTF-8 text into consecutive pieces.
 * The text is converted to UTF-16, a fresh matcher walks the matches in order, and every stretch
 * before, inside and after a match becomes its own piece, converted back to UTF-8.
 */
#include "engines/core/PreTokenizer.h"

#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

namespace vantaro::engines::core {

// Keeps the ICU pattern type out of the header; the constructor fills it and split only reads it.
struct PreTokenizer::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

PreTokenizer::PreTokenizer(std::string_view pattern, bool prefixSpace)
    : compiled_(std::make_unique<Compiled>()), prefixSpace_(prefixSpace) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), int32_t(pattern.size())));
    compiled_->pattern.reset(icu::RegexPattern::compile(source, 0, parseError, status));
    if (U_FAILURE(status) || !compiled_->pattern)
        throw std::invalid_argument("the split pattern does not compile (" +
                                    std::string(u_errorName(status)) + " at offset " +
                                    std::to_string(parseError.offset) + ")");
}

PreTokenizer::~PreTokenizer() = default;

std::vector<std::string> PreTokenizer::split(std::string_view text) const {
    std::vector<std::string> pieces;
    std::string prefixed;
    // Text that is empty or already starts with a space gets no prefix, so empty input always
    // yields no pieces.
    if (prefixSpace_ && !text.empty() && text.front() != ' ') {
        prefixed = " ";
        prefixed += text;
        text = prefixed;
    }
    if (text.empty())
        return pieces;

    auto input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    // A matcher is cheap next to the pattern and is not thread-safe, so each call makes its own.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
    if (U_FAILURE(status))
        throw std::runtime_error("cannot start the split pattern: " + std::string(u_errorName(status)));

    // Offsets are UTF-16 units of input; empty ranges, such as the gap between adjacent matches,
    // produce no piece.
    auto emit = [&](int32_t start, int32_t end) {
        if (end <= start)
            return;
        std::string piece;
        input.tempSubStringBetween(start, end).toUTF8String(piece);
        pieces.push_back(std::move(piece));
    };
    int32_t last = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        int32_t start = matcher->start(status);
        int32_t end = matcher->end(status);
        emit(last, start);
        emit(start, end);
        last = end;
    }
    if (U_FAILURE(status))
        throw std::runtime_error("the split pattern failed on the text: " + std::string(u_errorName(status)));
    // Whatever follows the last match becomes the final piece.
    emit(last, input.length());
    return pieces;
}

} // namespace vantaro::engines::core
