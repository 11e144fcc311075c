/*
 * Sends diagnostic lines from every thread through one function-local mutex, each written and
 * flushed before the lock is released.
 */
#include "platform/console/Console.h"

#include <cstdio>
#include <mutex>

namespace vantaro::platform {

void printLine(const QString& line) {
    static std::mutex mutex;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(mutex);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace vantaro::platform
