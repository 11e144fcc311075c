#pragma once

#include "platform/store/ChangeSet.h"
#include "platform/store/FetchDescriptor.h"
#include "platform/store/PersistentIdentifier.h"
#include "platform/store/StoreResult.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>

#include <memory>
#include <vector>

class QTimer;

namespace vantaro::platform::store {

class EntityMapping;
class ModelContainer;
class PersistentModel;
class SqliteConnection;

// A working set of models on a container's store, with its own SQLite connection. It tracks inserts,
// deletions and property edits (through the models' notify signals) and writes them in one transaction on
// save(). Use a context on one thread at a time (its operations are serialised by a lock; the models it
// hands out are not). It may be created on one thread and then used on another; it hears of other contexts'
// saves, and autosaves, on the thread it lives on, which needs an event loop for that (moveToThread to
// change it). The same record fetched twice in one context is the same object.
//
// Other contexts' saves arrive as queued notifications on the context's thread: records deleted there are
// marked deleted here; records changed there are re-read, except for the attributes edited here and not
// saved yet (a save writes only the attributes that were edited, so edits in two contexts do not undo each
// other). Unsaved edits of a context that does not autosave are dropped when it is destroyed.
class ModelContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        bool autosaveEnabled READ autosaveEnabled WRITE setAutosaveEnabled NOTIFY autosaveEnabledChanged)
public:
    // How soon after the first unsaved change an autosaving context saves.
    static constexpr int autosaveDelayMs = 500;

    // A new context on container, autosave off; it keeps the container alive.
    explicit ModelContext(std::shared_ptr<ModelContainer> container, QObject* parent = nullptr);
    // An autosaving context saves what it still holds; a save that fails then is reported on the console.
    ~ModelContext() override;

    ModelContainer* container() const { return m_container; }

    // Adds a new model; the context takes ownership (the model must have no parent) and saves it with the
    // next save. A model of another context, a deleted one, or one whose class is not in the schema is
    // refused with a console line and stays the caller's.
    void insert(PersistentModel* model);
    // Marks model deleted; the record leaves the store with the next save. The object stays valid (isDeleted)
    // for as long as the context lives.
    void deleteModel(PersistentModel* model);

    // Whether there are inserts, deletions or edits not saved yet.
    bool hasChanges() const;
    // Writes every change in one transaction and announces it to the other contexts. On failure nothing is
    // written and the changes stay pending, so a later save can retry.
    StoreResult<void> save();

    // The models the descriptor asks for, as this context sees them: saved records, plus its own inserts,
    // minus its own deletions, with its own unsaved edits taken into account.
    StoreResult<QList<PersistentModel*>> fetch(const FetchDescriptor& descriptor);

    template <typename Model>
    StoreResult<QList<Model*>> fetch(const FetchDescriptor& descriptor = FetchDescriptor::of<Model>()) {
        auto models = fetch(descriptor);
        if (!models)
            return models.error();
        QList<Model*> typed;
        typed.reserve(models.value().size());
        for (PersistentModel* model : models.value())
            typed.append(static_cast<Model*>(model));
        return typed;
    }

    // The object this context holds for id, or nullptr.
    PersistentModel* registeredModel(const PersistentIdentifier& id) const;

    bool autosaveEnabled() const;
    void setAutosaveEnabled(bool enabled);

signals:
    void autosaveEnabledChanged();
    // What a fetch of this context returns may have changed: a model was inserted or deleted here, or another
    // context saved.
    void didChange();
    // This context wrote changes to the store file.
    void didSave();
    // The context is going away and frees its models right after this signal; let go of them.
    void aboutToReleaseModels();

private:
    friend class ModelContainer;
    friend class PersistentModel;

    // The main context of container (which owns it), autosaving.
    explicit ModelContext(ModelContainer* container);

    // A stored property of model notified a change through the signal with this method index.
    void modelDidChange(PersistentModel* model, int signalIndex);
    void mergeChanges(const vantaro::platform::store::ChangeSet& changes);

    StoreResult<void> ensureConnection();
    void scheduleAutosave();
    void autosave();
    void adopt(PersistentModel* model, const PersistentIdentifier& id, const EntityMapping& mapping);
    // Writes stored values into model's properties, leaving attributes edited here alone.
    void applyStoredValues(PersistentModel* model, const EntityMapping& mapping, const QList<QVariant>& row);
    void markDeleted(PersistentModel* model);
    std::shared_ptr<const EntityMapping> mappingOf(const PersistentModel* model) const;

    std::shared_ptr<ModelContainer> m_keepAlive;
    ModelContainer* m_container = nullptr;
    std::unique_ptr<SqliteConnection> m_connection;

    mutable QRecursiveMutex m_mutex;
    // Live models by identifier (temporary identifiers for unsaved inserts).
    QHash<PersistentIdentifier, PersistentModel*> m_registered;
    QList<PersistentModel*> m_inserted;
    QList<PersistentModel*> m_deleted;
    // Every model the context ever held, deleted ones included; freed with the context.
    std::vector<std::unique_ptr<PersistentModel>> m_owned;

    bool m_autosaveEnabled = false;
    QTimer* m_autosaveTimer = nullptr;
};

} // namespace vantaro::platform::store
