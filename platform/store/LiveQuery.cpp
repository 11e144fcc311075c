/*
 * Keeps a QAbstractListModel in step with the result of one FetchDescriptor in one context. The
 * constructor resolves the entity mapping, records which notify signals can change membership or
 * order, connects to the context's change and release signals, and fetches once. Every change,
 * whether from the context or from a watched property, goes through scheduleRefresh, which queues
 * at most one refresh. refresh fetches again, and setModels turns the new list into row removals,
 * upward moves and inserts against the current rows. Each inserted row's model is observed, so
 * that its edits emit dataChanged for that row.
 */
#include "platform/store/LiveQuery.h"

#include "platform/console/Console.h"
#include "platform/store/AttributeCodec.h"
#include "platform/store/EntityMapping.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "platform/store/PersistentModel.h"

#include <QMetaMethod>
#include <QUuid>

#include <optional>

namespace vantaro::platform::store {

LiveQuery::LiveQuery(ModelContext* context, FetchDescriptor descriptor, QObject* parent)
    : QAbstractListModel(parent), m_context(context), m_descriptor(std::move(descriptor)) {
    if (!m_context)
        return;
    // For a type that is not in the schema, m_mapping stays null: the list then offers only the
    // object role, and each refresh reports the fetch error on the console.
    m_mapping = m_context->container()->mappingFor(m_descriptor.modelType);
    if (m_mapping) {
        const QMetaObject* type = m_mapping->entity().metaObject;
        QStringList keys;
        if (m_descriptor.predicate)
            keys.append(m_descriptor.predicate->attribute);
        for (const SortDescriptor& sort : std::as_const(m_descriptor.sortBy))
            keys.append(sort.attribute);
        for (const QString& key : std::as_const(keys)) {
            // Only the predicate and sort attributes are recorded here; an edit to any other
            // attribute only repaints its row in modelPropertyDidChange.
            const int property = type->indexOfProperty(key.toUtf8().constData());
            if (property >= 0)
                m_membershipSignals.insert(type->property(property).notifySignalIndex());
        }
    }
    connect(m_context, &ModelContext::didChange, this, &LiveQuery::scheduleRefresh);
    // Before the context releases its models the rows are emptied, so views never read a released
    // object. m_context is cleared so that later refreshes return at once.
    connect(m_context, &ModelContext::aboutToReleaseModels, this, [this] {
        setModels({});
        m_context = nullptr;
    });
    refresh();
}

LiveQuery::~LiveQuery() = default;

QObject* LiveQuery::get(int row) const {
    return row >= 0 && row < m_models.size() ? m_models[row] : nullptr;
}

int LiveQuery::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_models.size());
}

QHash<int, QByteArray> LiveQuery::roleNames() const {
    // Role objectRole is the object and objectRole+1+i is attribute i. With attributes "id" and
    // "date" this gives UserRole+1 "object", UserRole+2 "id" and UserRole+3 "date"; data uses the
    // same arithmetic the other way round.
    QHash<int, QByteArray> roles{{objectRole, "object"}};
    if (m_mapping) {
        for (int i = 0; i < m_mapping->attributeCount(); ++i)
            roles.insert(objectRole + 1 + i, m_mapping->attribute(i).name.toUtf8());
    }
    return roles;
}

QVariant LiveQuery::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_models.size())
        return {};
    PersistentModel* model = m_models[index.row()];
    if (role == objectRole)
        return QVariant::fromValue<QObject*>(model);
    // The inverse of roleNames: role objectRole+1 is attribute 0.
    const int attributeIndex = role - objectRole - 1;
    if (!m_mapping || attributeIndex < 0 || attributeIndex >= m_mapping->attributeCount())
        return {};
    const AttributeDescription& attribute = m_mapping->attribute(attributeIndex);
    const QVariant value = model->property(attribute.name.toUtf8().constData());
    // QML knows none of these types as they are.
    if (attribute.isOptional) {
        // Optional strings are unwrapped before the type switch, so an absent value becomes an
        // invalid QVariant (undefined in QML) instead of reaching the default branch.
        const auto text = value.value<std::optional<QString>>();
        return text ? QVariant(*text) : QVariant();
    }
    switch (attribute.type) {
    case AttributeType::uuid:
        return value.value<QUuid>().toString(QUuid::WithoutBraces);
    case AttributeType::stringMap: {
        QVariantMap map;
        // Copied entry by entry into a QVariantMap, so QML receives a JavaScript object with
        // string values.
        const auto stored = value.value<QMap<QString, QString>>();
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            map.insert(it.key(), it.value());
        return map;
    }
    default:
        return value;
    }
}

void LiveQuery::scheduleRefresh() {
    // refresh clears the flag at its start, so a change that arrives after the queued call has run
    // schedules another one.
    if (m_refreshPending)
        return;
    m_refreshPending = true;
    // A burst of changes (a save touching many records, many inserts) becomes one refresh.
    QMetaObject::invokeMethod(this, &LiveQuery::refresh, Qt::QueuedConnection);
}

void LiveQuery::refresh() {
    m_refreshPending = false;
    if (!m_context)
        return;
    // fetch returns the context's registered objects for records it already holds, so rows keep
    // their identity and setModels can compare by pointer.
    auto fetched = m_context->fetch(m_descriptor);
    if (!fetched) {
        printLine(QStringLiteral("Store: a list could not be refreshed: ") + fetched.error().description());
        return;
    }
    setModels(fetched.value());
}

void LiveQuery::observe(PersistentModel* model) {
    // Looked up once, because the notify signals are known only by method index and that needs the
    // QMetaMethod form of connect.
    static const QMetaMethod changed =
        staticMetaObject.method(staticMetaObject.indexOfSlot("modelPropertyDidChange()"));
    if (!m_mapping)
        return;
    const QMetaObject* type = model->metaObject();
    for (int i = 0; i < m_mapping->attributeCount(); ++i) {
        const int property = type->indexOfProperty(m_mapping->attribute(i).name.toUtf8().constData());
        // UniqueConnection makes observing the same model again harmless, and attributes that
        // share one notify signal still give a single connection.
        connect(model, type->method(type->property(property).notifySignalIndex()), this, changed,
                Qt::UniqueConnection);
    }
    // A deletion takes the model out of the result, so it triggers a refresh instead of a repaint.
    connect(model, &PersistentModel::isDeletedChanged, this, &LiveQuery::scheduleRefresh,
            Qt::UniqueConnection);
}

void LiveQuery::modelPropertyDidChange() {
    auto* model = qobject_cast<PersistentModel*>(sender());
    // sender() is the model whose notify signal fired. A model that has left the list is ignored;
    // its connections were dropped when its row was removed.
    const int row = int(m_models.indexOf(model));
    if (row < 0)
        return;
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed);
    // senderSignalIndex uses the same method-index numbering that the constructor stored in
    // m_membershipSignals.
    if (m_membershipSignals.contains(senderSignalIndex()))
        scheduleRefresh();
}

void LiveQuery::setModels(const QList<PersistentModel*>& models) {
    // Lists are equal only when they hold the same pointers in the same order; in that case no row
    // signals are needed.
    if (models == m_models)
        return;
    const int oldCount = int(m_models.size());

    // Rows that left the result go first, from the bottom up.
    const QSet<PersistentModel*> wanted(models.cbegin(), models.cend());
    // Removing from the bottom up keeps the rows still to be visited at their indexes.
    for (int row = int(m_models.size()) - 1; row >= 0; --row) {
        if (wanted.contains(m_models[row]))
            continue;
        beginRemoveRows(QModelIndex(), row, row);
        // Dropping every connection from the model to this list stops its later edits from
        // reaching modelPropertyDidChange or scheduleRefresh.
        disconnect(m_models[row], nullptr, this, nullptr);
        m_models.removeAt(row);
        endRemoveRows();
    }
    // Then walk the new order: a row that is elsewhere moves up, a new one is inserted.
    for (int row = 0; row < models.size(); ++row) {
        PersistentModel* model = models[row];
        // After the removals, m_models holds only wanted models. Positions before row already
        // match, so the search starts at row and from is never below it: every move is upward,
        // with destination row.
        if (row < m_models.size() && m_models[row] == model)
            continue;
        // Example: for current [A, B, C] and new [C, A, B], at row 0 C is found at 2 and moved to
        // 0, giving [C, A, B]; rows 1 and 2 then already match.
        const int from = int(m_models.indexOf(model, row));
        if (from >= 0) {
            beginMoveRows(QModelIndex(), from, from, QModelIndex(), row);
            m_models.move(from, row);
            endMoveRows();
        } else {
            beginInsertRows(QModelIndex(), row, row);
            m_models.insert(row, model);
            observe(model);
            endInsertRows();
        }
    }
    // Moves leave the size alone; only a net change in size emits countChanged.
    if (int(m_models.size()) != oldCount)
        emit countChanged();
}

} // namespace vantaro::platform::store
