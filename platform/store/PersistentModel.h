#pragma once

#include "platform/store/PersistentIdentifier.h"

#include <QObject>
#include <QSet>

namespace vantaro::platform::store {

class ModelContext;

// Base of every model class the store persists. A subclass declares one Q_PROPERTY (READ, WRITE, NOTIFY) per
// stored attribute and describes itself with an EntityType; the store reads and writes those properties and
// learns of edits from their notify signals. Once inserted into (or fetched by) a context, the object is
// owned by that context and lives as long as it does, also after it was deleted, so a view that still
// holds it never dangles; it then reads isDeleted. Equality is identity: two objects are the same model only
// if they are the same object, and the same record fetched in two contexts is two objects with one
// persistentModelID.
class PersistentModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDeleted READ isDeleted NOTIFY isDeletedChanged)
public:
    ~PersistentModel() override;

    PersistentIdentifier persistentModelID() const { return m_id; }
    // The context that owns this model; nullptr before insertion and after its deletion was saved.
    ModelContext* modelContext() const { return m_context; }
    // True once deleted in its context (saved or not) or by a save elsewhere.
    bool isDeleted() const { return m_isDeleted; }
    // Whether its context holds edits of it that are not saved yet.
    bool hasChanges() const { return m_isInserted || !m_dirtyAttributes.isEmpty(); }

signals:
    void isDeletedChanged();
    // A save gave the model its permanent identifier.
    void persistentModelIDChanged();

protected:
    explicit PersistentModel(QObject* parent = nullptr);

private slots:
    void storedPropertyDidChange();

private:
    friend class ModelContext;

    ModelContext* m_context = nullptr;
    PersistentIdentifier m_id;
    bool m_isDeleted = false;
    // Inserted into its context and not saved yet.
    bool m_isInserted = false;
    // Set while the store writes stored values into the properties, so those writes are no edits.
    bool m_applyingStoredValues = false;
    QSet<int> m_dirtyAttributes;
};

} // namespace vantaro::platform::store
