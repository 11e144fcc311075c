#pragma once

#include <QString>

namespace vantaro::platform::update {

// Compares two version texts the way appcast feeds expect: each is split into runs of digits, runs of
// letters and runs of other characters (separators); digit runs compare as numbers, letter runs as text,
// and a run of digits outranks a run of letters. When one version is a prefix of the other, the longer one
// is newer if its next part is a number or separator followed by a number ("1.0.1" > "1.0"), and older if
// it is letters ("1.0" > "1.0b1"). Returns a negative number when a is older than b, 0 when they are the
// same, a positive number when a is newer.
int compareVersions(const QString& a, const QString& b);

} // namespace vantaro::platform::update
