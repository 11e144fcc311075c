#pragma once

#include <QString>

namespace vantaro::platform {

// Writes one diagnostic line (UTF-8, newline added) to standard output and flushes it at once, so that the
// lines of all threads come out whole and in the order they were written. Safe to call from any thread.
void printLine(const QString& line);

} // namespace vantaro::platform
