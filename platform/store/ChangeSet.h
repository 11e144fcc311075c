#pragma once

#include "platform/store/PersistentIdentifier.h"

#include <QList>
#include <QMetaType>

namespace vantaro::platform::store {

class ModelContext;

// What one successful save wrote to the store file, announced to every context of the container so that
// they refresh what they hold and their live queries follow.
struct ChangeSet {
    // The context that saved; it already holds these changes. Only compared, never dereferenced.
    const ModelContext* source = nullptr;
    QList<PersistentIdentifier> inserted;
    QList<PersistentIdentifier> updated;
    QList<PersistentIdentifier> deleted;

    bool isEmpty() const { return inserted.isEmpty() && updated.isEmpty() && deleted.isEmpty(); }
};

} // namespace vantaro::platform::store

Q_DECLARE_METATYPE(vantaro::platform::store::ChangeSet)
