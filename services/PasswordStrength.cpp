/*
 * Rates a password by counting its user-perceived characters with an ICU character break iterator
 * and, from eight on, by how many of four character classes occur in it. The class patterns are
 * compiled once into a function-local static, and each check builds its own matcher from them.
 * passwordStrengthLabel turns the resulting level into display text.
 */
#include "services/PasswordStrength.h"

#include <QList>

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>

namespace vantaro::services {

namespace {

icu::UnicodeString toUnicode(const QString& text) {
    // Copies the QString's UTF-16 code units into an ICU string; the length is in code units, so a
    // surrogate pair counts as two here.
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()),
                              static_cast<int32_t>(text.size()));
}

// The four classes, compiled once; a compiled pattern is immutable and may be shared by threads, each match
// gets its own matcher.
const std::array<std::unique_ptr<icu::RegexPattern>, 4>& characterClasses() {
    static const std::array<std::unique_ptr<icu::RegexPattern>, 4> patterns = [] {
        std::array<std::unique_ptr<icu::RegexPattern>, 4> compiled;
        // The fourth class is the complement of the first three, so every character falls into
        // exactly one class.
        const std::array<const char16_t*, 4> sources{u"[A-Z]", u"[a-z]", u"[0-9]", u"[^A-Za-z0-9]"};
        for (size_t i = 0; i < sources.size(); ++i) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError;
            // A pattern that fails to compile leaves a null entry, which ratePasswordStrength
            // skips, so that class never counts.
            compiled[i].reset(
                icu::RegexPattern::compile(icu::UnicodeString(sources[i]), 0, parseError, status));
        }
        return compiled;
    }();
    return patterns;
}

bool occursIn(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    // find stops at the first match, so only whether the class occurs counts, not how often; a
    // failed matcher creation yields false.
    return U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status);
}

} // namespace

QString passwordStrengthLabel(PasswordStrength strength) {
    switch (strength) {
    case PasswordStrength::tooShort:
        return QStringLiteral("Too short (min 6)");
    case PasswordStrength::weak:
        return QStringLiteral("Weak");
    case PasswordStrength::medium:
        return QStringLiteral("Medium");
    case PasswordStrength::good:
        return QStringLiteral("Good");
    case PasswordStrength::strong:
        return QStringLiteral("Strong");
    }
    // Reached only for a value outside the five enumerators, such as a cast 7, which gets an empty
    // label.
    return QString();
}

int countUserPerceivedCharacters(const QString& text) {
    if (text.isEmpty())
        return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status))
        return static_cast<int>(text.toUcs4().size());
    const icu::UnicodeString unicode = toUnicode(text);
    breaks->setText(unicode);
    int count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

PasswordStrength ratePasswordStrength(const QString& password) {
    const int length = countUserPerceivedCharacters(password);
    // "abcde" has 5 characters and is tooShort; "abcdefg" has 7 and is weak whatever it contains.
    if (length < 6)
        return PasswordStrength::tooShort;
    if (length < 8)
        return PasswordStrength::weak;
    const icu::UnicodeString unicode = toUnicode(password);
    int classes = 0;
    for (const auto& pattern : characterClasses())
        if (pattern && occursIn(*pattern, unicode))
            ++classes;
    // "Passw0rd" has upper case, lower case and a digit, so it is good; "Passw0rd!" adds a fourth
    // class and is strong.
    switch (classes) {
    case 4:
        return PasswordStrength::strong;
    case 3:
        return PasswordStrength::good;
    case 2:
        return PasswordStrength::medium;
    default:
        return PasswordStrength::weak;
    }
}

} // namespace vantaro::services
