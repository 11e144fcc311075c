/*
 * Forwards notify signals of stored properties to the owning context as edits, keyed by signal
 * index.
 */
#include "platform/store/PersistentModel.h"

#include "platform/store/ModelContext.h"

namespace vantaro::platform::store {

PersistentModel::PersistentModel(QObject* parent) : QObject(parent) {}

PersistentModel::~PersistentModel() = default;

void PersistentModel::storedPropertyDidChange() {
    // Writes made while applying stored values, or before insertion, are not edits.
    if (m_applyingStoredValues || !m_context)
        return;
    m_context->modelDidChange(this, senderSignalIndex());
}

} // namespace vantaro::platform::store
