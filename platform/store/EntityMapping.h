#pragma once

#include "platform/store/EntityType.h"
#include "platform/store/StoreResult.h"

#include <QHash>
#include <QList>
#include <QMetaProperty>

#include <memory>

namespace vantaro::platform::store {

class PersistentModel;

// How one entity maps onto its model class and its table: the Q_PROPERTY of each stored attribute, which
// notify signal marks which attributes changed, and the statements that read and write the table. Built
// once per container from a checked EntityType and then only read, from any thread.
class EntityMapping {
public:
    // Checks the entity (names usable as SQL identifiers, a property of the right type, readable, writable
    // and notifying for every attribute, defaults of the attribute's type) and builds its mapping.
    static StoreResult<std::shared_ptr<const EntityMapping>> make(const EntityType& entity);

    const EntityType& entity() const { return m_entity; }
    const EntityDescription& description() const { return m_entity.description; }
    const QString& name() const { return m_entity.description.name; }
    int attributeCount() const { return int(m_entity.description.attributes.size()); }
    const AttributeDescription& attribute(int index) const { return m_entity.description.attributes[index]; }

    // The attributes whose property notifies through the signal with this method index.
    QList<int> attributesNotifiedBy(int signalIndex) const { return m_attributesBySignal.value(signalIndex); }

    // The attribute's current value in model, in its stored form.
    QVariant storedValue(const PersistentModel* model, int attributeIndex) const;
    // Writes a stored form into model's property (through the property's setter).
    void writeStoredValue(PersistentModel* model, int attributeIndex, const QVariant& stored) const;

    // The table with its key column "Z_PK" and one column per attribute, in order.
    QString createTableSql() const;
    // SELECT "Z_PK", <attributes...> FROM the table; a caller appends its WHERE clause.
    QString selectSql() const;
    QString insertSql() const;
    QString updateSql(const QList<int>& attributeIndexes) const;
    QString deleteSql() const;
    // The table name, quoted.
    QString quotedTable() const;
    static QString quoted(const QString& identifier);

private:
    explicit EntityMapping(EntityType entity) : m_entity(std::move(entity)) {}

    EntityType m_entity;
    QList<QMetaProperty> m_properties;
    QHash<int, QList<int>> m_attributesBySignal;
};

} // namespace vantaro::platform::store
