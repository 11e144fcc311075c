/*
 * Tracks the models a context has materialised or inserted, writes their changes to the store file
 * in one transaction, and folds other contexts' saves back into them. Models are registered by
 * PersistentIdentifier. The pending state is the insert list, the delete list and each model's set
 * of dirty attributes, filled in modelDidChange, and m_mutex guards all of it. save writes
 * inserts, then updates, then deletes, and commits; only then do inserts get their permanent keys
 * and the context announce a ChangeSet through the container. mergeChanges in each other context
 * re-reads updated records and drops deleted ones. fetch combines the table's rows with unsaved
 * local changes and sorts in memory.
 */
#include "platform/store/ModelContext.h"

#include "platform/console/Console.h"
#include "platform/store/AttributeCodec.h"
#include "platform/store/EntityMapping.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/PersistentModel.h"
#include "platform/store/SqliteConnection.h"
#include "platform/store/SqliteStatement.h"
#include "platform/store/StoreFile.h"

#include <sqlite3.h>

#include <QJSEngine>
#include <QMetaMethod>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace vantaro::platform::store {

namespace {

StoreError saveError(const QString& detail) {
    return StoreError{StoreError::saveFailed, QStringLiteral("Could not save the store (%1).").arg(detail)};
}

StoreError fetchError(const QString& detail) {
    return StoreError{StoreError::fetchFailed,
                      QStringLiteral("Could not fetch from the store (%1).").arg(detail)};
}

// Saved records in the order they were first saved, then unsaved inserts in the order they were inserted
// (temporary keys count down).
std::pair<int, qint64> creationOrder(const PersistentModel* model) {
    // Example: a saved key of 5 gives (0, 5) and a temporary key of -2 gives (1, 2), so every
    // saved model sorts before every unsaved one.
    const qint64 key = model->persistentModelID().primaryKey;
    return key > 0 ? std::pair<int, qint64>{0, key} : std::pair<int, qint64>{1, -key};
}

// Reads the row a SELECT of EntityMapping::selectSql() is on: the key, then the attributes.
QList<QVariant> readRow(const SqliteStatement& statement) {
    // Column 0 is Z_PK and column i+1 is attribute i; applyStoredValues and the key lookup in
    // fetch rely on that layout.
    QList<QVariant> row;
    const int columns = statement.columnCount();
    row.reserve(columns);
    for (int i = 0; i < columns; ++i)
        row.append(statement.column(i));
    return row;
}

} // namespace

// Used for contexts made by callers: m_keepAlive keeps the container alive as long as the context.
// This constructor does not turn autosave on.
ModelContext::ModelContext(std::shared_ptr<ModelContainer> container, QObject* parent)
    : QObject(parent), m_keepAlive(std::move(container)), m_container(m_keepAlive.get()) {
    connect(m_container, &ModelContainer::contextDidSave, this, &ModelContext::mergeChanges);
}

// The main context's constructor. It keeps only a raw pointer because the container owns it, and
// it turns autosave on.
ModelContext::ModelContext(ModelContainer* container) : m_container(container) {
    connect(m_container, &ModelContainer::contextDidSave, this, &ModelContext::mergeChanges);
    setAutosaveEnabled(true);
}

ModelContext::~ModelContext() {
    // Only an autosaving context saves on destruction. The save runs before aboutToReleaseModels,
    // while the models are still registered.
    if (m_autosaveEnabled && hasChanges()) {
        if (auto saved = save(); !saved)
            printLine(QStringLiteral("Store: unsaved changes were lost: ") + saved.error().description());
    }
    // Views may still point at the models; they go with the context.
    emit aboutToReleaseModels();
    // Each model's back pointer is cleared under the lock, so a model that outlives this point
    // refers to no context.
    QMutexLocker lock(&m_mutex);
    for (const auto& model : m_owned)
        model->m_context = nullptr;
    m_owned.clear();
}

// Opened on the first save or fetch and then kept. A failure leaves m_connection empty, so the
// next call tries again.
StoreResult<void> ModelContext::ensureConnection() {
    if (m_connection)
        return {};
    auto connection = StoreFile::connect(m_container->configuration().filePath);
    if (!connection)
        return connection.error();
    m_connection = std::move(connection.value());
    return {};
}

std::shared_ptr<const EntityMapping> ModelContext::mappingOf(const PersistentModel* model) const {
    // Matches the model's exact class, so an instance of a subclass that is not in the schema has
    // no mapping.
    return m_container->mappingFor(model->metaObject());
}

void ModelContext::adopt(PersistentModel* model, const PersistentIdentifier& id,
                         const EntityMapping& mapping) {
    // Both callers, insert and fetch, hold m_mutex here, which guards m_registered and m_owned.
    model->m_context = this;
    model->m_id = id;
    static const QMetaMethod edited = PersistentModel::staticMetaObject.method(
        PersistentModel::staticMetaObject.indexOfSlot("storedPropertyDidChange()"));
    // Collected into a set first, so a notify signal shared by several attributes is connected
    // once. DirectConnection runs the model's slot on the emitting thread, at the moment of the
    // edit.
    QSet<int> signalIndexes;
    for (int i = 0; i < mapping.attributeCount(); ++i) {
        const int index =
            model->metaObject()->indexOfProperty(mapping.attribute(i).name.toUtf8().constData());
        signalIndexes.insert(model->metaObject()->property(index).notifySignalIndex());
    }
    for (int signalIndex : signalIndexes)
        connect(model, model->metaObject()->method(signalIndex), model, edited,
                Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    // Registering under id lets a later fetch return this same object for the record instead of
    // building a second one.
    m_registered.insert(id, model);
    m_owned.emplace_back(model);
    // QML must never collect a model that the context owns.
    QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
}

void ModelContext::insert(PersistentModel* model) {
    if (!model)
        return;
    {
        QMutexLocker lock(&m_mutex);
        // Inserting a model that is already live in this context does nothing.
        if (model->m_context == this && !model->m_isDeleted)
            return;
        if (model->m_context || model->m_isDeleted || model->parent()) {
            printLine(
                QStringLiteral("Store: refused to insert a model that belongs elsewhere or was deleted"));
            return;
        }
        const auto mapping = mappingOf(model);
        if (!mapping) {
            printLine(QStringLiteral("Store: refused to insert a %1, which is not in the schema")
                          .arg(QString::fromLatin1(model->metaObject()->className())));
            return;
        }
        // The temporary identifier holds until save commits and swaps in the row's key. Until then
        // the model counts as an insert and is written whole, not attribute by attribute.
        adopt(model, PersistentIdentifier::makeTemporary(mapping->name()), *mapping);
        model->m_isInserted = true;
        m_inserted.append(model);
    }
    // Emitted after the lock is released, so connected slots may call back into this context's
    // locking methods.
    scheduleAutosave();
    emit didChange();
}

void ModelContext::deleteModel(PersistentModel* model) {
    if (!model)
        return;
    {
        QMutexLocker lock(&m_mutex);
        if (model->m_context != this || model->m_isDeleted)
            return;
        model->m_isDeleted = true;
        // Pending edits are dropped because a deleted model is never updated.
        model->m_dirtyAttributes.clear();
        // The model leaves m_registered and its context, so neither hasChanges nor save sees it
        // any more. It stays in m_owned.
        if (model->m_isInserted) {
            // Never saved: it simply never reaches the store.
            model->m_isInserted = false;
            m_inserted.removeOne(model);
            m_registered.remove(model->m_id);
            model->m_context = nullptr;
        } else {
            // A saved model waits in m_deleted, still registered, until save removes its row.
            m_deleted.append(model);
        }
    }
    emit model->isDeletedChanged();
    scheduleAutosave();
    emit didChange();
}

// Callers hold m_mutex. Used once a deletion is final, after this context's save or another
// context's. isDeletedChanged fires only if the model was not already marked.
void ModelContext::markDeleted(PersistentModel* model) {
    m_registered.remove(model->m_id);
    m_deleted.removeOne(model);
    model->m_dirtyAttributes.clear();
    model->m_context = nullptr;
    if (!model->m_isDeleted) {
        model->m_isDeleted = true;
        emit model->isDeletedChanged();
    }
}

bool ModelContext::hasChanges() const {
    QMutexLocker lock(&m_mutex);
    if (!m_inserted.isEmpty() || !m_deleted.isEmpty())
        return true;
    // Any registered model with a dirty attribute counts; inserts and deletions were already
    // covered by the lists above.
    return std::any_of(m_registered.cbegin(), m_registered.cend(),
                       [](const PersistentModel* model) { return !model->m_dirtyAttributes.isEmpty(); });
}

PersistentModel* ModelContext::registeredModel(const PersistentIdentifier& id) const {
    QMutexLocker lock(&m_mutex);
    return m_registered.value(id);
}

// A model that is deleted or belongs elsewhere is ignored. Otherwise every attribute behind
// signalIndex becomes dirty, even if its value ends where it started, and an autosave is
// scheduled.
void ModelContext::modelDidChange(PersistentModel* model, int signalIndex) {
    {
        QMutexLocker lock(&m_mutex);
        if (model->m_context != this || model->m_isDeleted)
            return;
        const auto mapping = mappingOf(model);
        for (int attribute : mapping->attributesNotifiedBy(signalIndex))
            model->m_dirtyAttributes.insert(attribute);
    }
    scheduleAutosave();
}

StoreResult<void> ModelContext::save() {
    ChangeSet changes;
    changes.source = this;
    bool someVanished = false;
    {
        QMutexLocker lock(&m_mutex);
        QList<PersistentModel*> updated;
        // Only saved, live models with dirty attributes are updated; inserts are written whole
        // below.
        for (PersistentModel* model : std::as_const(m_registered)) {
            if (!model->m_isInserted && !model->m_isDeleted && !model->m_dirtyAttributes.isEmpty())
                updated.append(model);
        }
        // With nothing pending the save succeeds without opening a connection or a transaction,
        // and no ChangeSet is announced.
        if (m_inserted.isEmpty() && m_deleted.isEmpty() && updated.isEmpty())
            return {};
        if (!m_container->configuration().allowsSave)
            return saveError(QStringLiteral("the store does not allow saving"));
        if (auto connected = ensureConnection(); !connected)
            return saveError(connected.error().description());

        SqliteConnection& db = *m_connection;
        // BEGIN IMMEDIATE takes SQLite's write lock at once, so no other connection can start
        // writing between this save's statements. If the file is busy, the save fails here with
        // nothing written.
        if (db.exec("BEGIN IMMEDIATE") != SQLITE_OK)
            return saveError(db.errorMessage());
        bool committed = false;
        // Every early return after BEGIN runs ROLLBACK. Because model state is changed only after
        // COMMIT, the same changes stay pending and can be saved again.
        auto rollback = qScopeGuard([&] {
            if (!committed)
                db.exec("ROLLBACK");
        });

        QList<qint64> insertedKeys;
        for (PersistentModel* model : std::as_const(m_inserted)) {
            const auto mapping = mappingOf(model);
            SqliteStatement insert(db, mapping->insertSql());
            if (insert.prepareResult() != SQLITE_OK)
                return saveError(db.errorMessage());
            for (int i = 0; i < mapping->attributeCount(); ++i)
                insert.bind(i + 1, mapping->storedValue(model, i));
            if (insert.step() != SQLITE_DONE)
                return saveError(db.errorMessage());
            // Keys are collected in m_inserted order and applied index for index after COMMIT.
            insertedKeys.append(db.lastInsertRowId());
        }

        QList<PersistentModel*> vanished;
        for (PersistentModel* model : std::as_const(updated)) {
            const auto mapping = mappingOf(model);
            // Sorted so that the same set of attributes always gives the same statement text, with
            // the SET values in attribute order.
            QList<int> attributes = model->m_dirtyAttributes.values();
            std::sort(attributes.begin(), attributes.end());
            SqliteStatement update(db, mapping->updateSql(attributes));
            if (update.prepareResult() != SQLITE_OK)
                return saveError(db.errorMessage());
            int parameter = 1;
            for (int attribute : std::as_const(attributes))
                update.bind(parameter++, mapping->storedValue(model, attribute));
            // The key takes the last placeholder, after the n SET values.
            update.bind(parameter, model->m_id.primaryKey);
            if (update.step() != SQLITE_DONE)
                return saveError(db.errorMessage());
            // Deleted by another context meanwhile: the deletion wins.
            if (db.changes() == 0)
                vanished.append(model);
        }

        // Deleting a record that another context already removed changes no row. db.changes() is
        // not checked here, so the record is still announced as deleted by this save.
        for (PersistentModel* model : std::as_const(m_deleted)) {
            const auto mapping = mappingOf(model);
            SqliteStatement remove(db, mapping->deleteSql());
            if (remove.prepareResult() != SQLITE_OK)
                return saveError(db.errorMessage());
            remove.bind(1, model->m_id.primaryKey);
            if (remove.step() != SQLITE_DONE)
                return saveError(db.errorMessage());
        }

        // If COMMIT fails, committed stays false and the guard rolls back.
        if (db.exec("COMMIT") != SQLITE_OK)
            return saveError(db.errorMessage());
        committed = true;

        // Only now, with everything written, do the objects take their permanent identities.
        for (int i = 0; i < m_inserted.size(); ++i) {
            PersistentModel* model = m_inserted[i];
            // Removed under its temporary identifier and registered again under the row's key, so
            // later fetches and merges find it by the stored Z_PK.
            m_registered.remove(model->m_id);
            model->m_id = PersistentIdentifier{model->m_id.entityName, insertedKeys[i]};
            model->m_isInserted = false;
            model->m_dirtyAttributes.clear();
            m_registered.insert(model->m_id, model);
            changes.inserted.append(model->m_id);
            // Example: a model whose row received key 12 now has the identifier (its entity name,
            // 12).
            emit model->persistentModelIDChanged();
        }
        for (PersistentModel* model : std::as_const(updated)) {
            model->m_dirtyAttributes.clear();
            // A model whose update touched no row is treated as deleted here, and it is announced
            // as neither updated nor deleted.
            if (vanished.contains(model))
                markDeleted(model);
            else
                changes.updated.append(model->m_id);
        }
        // Copied because markDeleted removes each model from m_deleted while the loop runs; that
        // also leaves m_deleted empty.
        const QList<PersistentModel*> deleted = m_deleted;
        for (PersistentModel* model : deleted) {
            changes.deleted.append(model->m_id);
            markDeleted(model);
        }
        m_inserted.clear();
        someVanished = !vanished.isEmpty();
    }

    // Stopped through invokeMethod so that the stop runs on the timer's thread, because save may
    // be called from another thread.
    if (m_autosaveTimer)
        QMetaObject::invokeMethod(m_autosaveTimer, qOverload<>(&QTimer::stop));
    emit didSave();
    // Vanished models left the registry without a local delete, so listeners are told to fetch
    // again.
    if (someVanished)
        emit didChange();
    // Emitted on this thread. mergeChanges in this same context then skips the set because its
    // source is this context.
    emit m_container->contextDidSave(changes);
    return {};
}

StoreResult<QList<PersistentModel*>> ModelContext::fetch(const FetchDescriptor& descriptor) {
    QMutexLocker lock(&m_mutex);
    const auto mapping = m_container->mappingFor(descriptor.modelType);
    if (!mapping)
        return fetchError(QStringLiteral("%1 is not in the schema")
                              .arg(descriptor.modelType
                                       ? QString::fromLatin1(descriptor.modelType->className())
                                       : QStringLiteral("no model type")));
    int predicateAttribute = -1;
    QVariant predicateValue;
    if (descriptor.predicate) {
        predicateAttribute = mapping->description().indexOf(descriptor.predicate->attribute);
        if (predicateAttribute < 0)
            return fetchError(QStringLiteral("%1 has no attribute %2")
                                  .arg(mapping->name(), descriptor.predicate->attribute));
        // The predicate value is converted to its stored form once, so the SQL comparison and the
        // in-memory check in matches compare the same representation.
        predicateValue =
            AttributeCodec::toStorage(mapping->attribute(predicateAttribute), descriptor.predicate->value);
    }
    QList<std::pair<int, SortOrder>> sortKeys;
    for (const SortDescriptor& sort : descriptor.sortBy) {
        const int index = mapping->description().indexOf(sort.attribute);
        if (index < 0 || !AttributeCodec::isSortable(mapping->attribute(index).type))
            return fetchError(
                QStringLiteral("%1 cannot be sorted by %2").arg(mapping->name(), sort.attribute));
        sortKeys.append({index, sort.order});
    }
    if (auto connected = ensureConnection(); !connected)
        return fetchError(connected.error().description());

    const auto matches = [&](const PersistentModel* model) {
        return predicateAttribute < 0 ||
               AttributeCodec::same(mapping->storedValue(model, predicateAttribute), predicateValue);
    };

    QString sql = mapping->selectSql();
    // IS is used instead of = so that a NULL value, such as an absent optional, matches NULL
    // columns.
    if (predicateAttribute >= 0)
        sql += QStringLiteral(" WHERE ") +
               EntityMapping::quoted(mapping->attribute(predicateAttribute).name) + QStringLiteral(" IS ?");
    SqliteStatement select(*m_connection, sql);
    if (select.prepareResult() != SQLITE_OK)
        return fetchError(m_connection->errorMessage());
    if (predicateAttribute >= 0)
        select.bind(1, predicateValue);

    QList<PersistentModel*> found;
    QSet<const PersistentModel*> seen;
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
        const QList<QVariant> row = readRow(select);
        const PersistentIdentifier id{mapping->name(), row[0].toLongLong()};
        PersistentModel* model = m_registered.value(id);
        if (model) {
            seen.insert(model);
            // A model deleted here but not yet saved is left out, but it was marked seen, so the
            // second pass does not add it back.
            if (model->m_isDeleted)
                continue;
            applyStoredValues(model, *mapping, row);
            // If this context edited the predicate attribute, the in-memory value decides: a model
            // whose row matches but whose unsaved edit does not is left out.
            if (predicateAttribute >= 0 && model->m_dirtyAttributes.contains(predicateAttribute) &&
                !matches(model))
                continue;
        } else {
            // The new model has no context yet, so applyStoredValues writes every column without
            // comparing against the empty instance's values.
            model = mapping->entity().makeEmpty();
            applyStoredValues(model, *mapping, row);
            adopt(model, id, *mapping);
            seen.insert(model);
        }
        found.append(model);
    }
    if (rc != SQLITE_DONE)
        return fetchError(m_connection->errorMessage());

    // What this context changed and has not saved: inserts, and edits that make a model match now.
    for (PersistentModel* model : std::as_const(m_registered)) {
        // The class must equal the descriptor's type exactly, as in mappingFor.
        if (seen.contains(model) || model->m_isDeleted || model->metaObject() != descriptor.modelType)
            continue;
        // Example: with where("title", "A"), a saved model whose title was edited from "B" to "A"
        // but not saved is missing from the SELECT result and is added here.
        const bool editedKey =
            predicateAttribute >= 0 && model->m_dirtyAttributes.contains(predicateAttribute);
        if ((model->m_isInserted || editedKey) && matches(model))
            found.append(model);
    }

    struct Keyed {
        PersistentModel* model;
        QList<QVariant> keys;
        std::pair<int, qint64> order;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(found.size());
    for (PersistentModel* model : std::as_const(found)) {
        // Sort keys are computed once per model, in stored form, instead of inside the comparator.
        Keyed item{model, {}, creationOrder(model)};
        for (const auto& [attribute, order] : std::as_const(sortKeys))
            item.keys.append(mapping->storedValue(model, attribute));
        keyed.push_back(std::move(item));
    }
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        for (int i = 0; i < sortKeys.size(); ++i) {
            const int c = AttributeCodec::compare(a.keys[i], b.keys[i]);
            if (c != 0)
                return sortKeys[i].second == SortOrder::forward ? c < 0 : c > 0;
        }
        // Ties on every key fall back to creation order, so equal models keep the same order from
        // one fetch to the next.
        return a.order < b.order;
    });
    QList<PersistentModel*> result;
    result.reserve(qsizetype(keyed.size()));
    for (const Keyed& item : keyed)
        result.append(item.model);
    return result;
}

void ModelContext::applyStoredValues(PersistentModel* model, const EntityMapping& mapping,
                                     const QList<QVariant>& row) {
    model->m_applyingStoredValues = true;
    for (int i = 0; i < mapping.attributeCount(); ++i) {
        // Attributes with unsaved local edits keep the local value; row[i + 1] skips the key in
        // column 0.
        if (model->m_dirtyAttributes.contains(i))
            continue;
        const QVariant& stored = row[i + 1];
        // Only real changes are written, so observers hear of what another context changed and nothing else.
        if (model->m_context == this && AttributeCodec::same(mapping.storedValue(model, i), stored))
            continue;
        mapping.writeStoredValue(model, i, stored);
    }
    model->m_applyingStoredValues = false;
}

void ModelContext::mergeChanges(const ChangeSet& changes) {
    // A context's own save is already in its models, so it is skipped.
    if (changes.source == this || changes.isEmpty())
        return;
    {
        QMutexLocker lock(&m_mutex);
        // Deletions are applied first. markDeleted unregisters the model, so the update loop no
        // longer finds it.
        for (const PersistentIdentifier& id : changes.deleted) {
            if (PersistentModel* model = m_registered.value(id))
                markDeleted(model);
        }
        for (const PersistentIdentifier& id : changes.updated) {
            PersistentModel* model = m_registered.value(id);
            if (!model || model->m_isDeleted)
                continue;
            // Without a connection or a prepared statement, the remaining updates are skipped and
            // their models keep their old values.
            if (!ensureConnection())
                break;
            const auto mapping = mappingOf(model);
            SqliteStatement select(*m_connection,
                                   mapping->selectSql() + QStringLiteral(" WHERE \"Z_PK\" = ?"));
            if (select.prepareResult() != SQLITE_OK)
                break;
            select.bind(1, id.primaryKey);
            const int rc = select.step();
            // When the row is gone, the record was deleted after the save being merged, so the
            // model is dropped as if it had been deleted.
            if (rc == SQLITE_ROW)
                applyStoredValues(model, *mapping, readRow(select));
            else if (rc == SQLITE_DONE)
                markDeleted(model);
            // A read that fails leaves the old values; the next fetch reads the record again.
        }
    }
    // Emitted for every foreign ChangeSet that is not empty, so live queries on this context fetch
    // again.
    emit didChange();
}

bool ModelContext::autosaveEnabled() const {
    QMutexLocker lock(&m_mutex);
    return m_autosaveEnabled;
}

void ModelContext::setAutosaveEnabled(bool enabled) {
    {
        QMutexLocker lock(&m_mutex);
        if (m_autosaveEnabled == enabled)
            return;
        m_autosaveEnabled = enabled;
        if (enabled && !m_autosaveTimer) {
            // Created on the first enable and then kept. It is single-shot, so each burst of
            // changes leads to one save.
            m_autosaveTimer = new QTimer(this);
            m_autosaveTimer->setSingleShot(true);
            m_autosaveTimer->setInterval(autosaveDelayMs);
            connect(m_autosaveTimer, &QTimer::timeout, this, &ModelContext::autosave);
        }
    }
    // Stopped through invokeMethod so that the stop runs on the timer's thread.
    if (!enabled && m_autosaveTimer)
        QMetaObject::invokeMethod(m_autosaveTimer, qOverload<>(&QTimer::stop));
    emit autosaveEnabledChanged();
}

void ModelContext::scheduleAutosave() {
    if (!autosaveEnabled() || !m_autosaveTimer)
        return;
    // Counted from the first unsaved change, so that steady typing still gets saved every half second. The
    // timer lives on the context's thread; a change made on another thread starts it there.
    QMetaObject::invokeMethod(m_autosaveTimer, [timer = m_autosaveTimer] {
        if (!timer->isActive())
            timer->start();
    });
}

void ModelContext::autosave() {
    // Checked again at timeout, because autosave may have been turned off after the timer started.
    // A failed save leaves the changes pending.
    if (!autosaveEnabled())
        return;
    if (auto saved = save(); !saved)
        printLine(QStringLiteral("Store: autosave failed: ") + saved.error().description());
}

} // namespace vantaro::platform::store
