#pragma once

#include <QString>

#include <cstdint>

namespace vantaro::services {

// How strong a password looks, from weakest to strongest. Registration refuses only tooShort; the other
// levels are advice shown while the user types.
enum class PasswordStrength : std::uint8_t {
    tooShort = 0,
    weak = 1,
    medium = 2,
    good = 3,
    strong = 4,
};

// The level's English label ("Too short (min 6)", "Weak", "Medium", "Good", "Strong").
QString passwordStrengthLabel(PasswordStrength strength);

// Rates password: fewer than 6 user-perceived characters (grapheme clusters: an accented letter or an emoji
// is one) is tooShort, 6 or 7 are weak whatever they are; from 8 on, the number of character classes present
// (ASCII upper case, ASCII lower case, ASCII digits, anything else) decides: 0 or 1 weak, 2 medium, 3 good,
// 4 strong. Safe from any thread.
PasswordStrength ratePasswordStrength(const QString& password);

// The number of user-perceived characters (extended grapheme clusters) of text.
int countUserPerceivedCharacters(const QString& text);

} // namespace vantaro::services
