/*
 * Mints temporary identifiers from one process-wide atomic counter.
 */
#include "platform/store/PersistentIdentifier.h"

#include <atomic>

namespace vantaro::platform::store {

PersistentIdentifier PersistentIdentifier::makeTemporary(const QString& entityName) {
    static std::atomic<qint64> next{0};
    // Pre-decrement yields -1, then -2, and so on, never the invalid zero.
    return PersistentIdentifier{entityName, --next};
}

} // namespace vantaro::platform::store
