/*
 * Validates one EntityType against its model class, builds a read-only mapping from it, and
 * generates the SQL text that contexts run against the entity's table. make checks the names, then
 * looks up the Q_PROPERTY of the same name for each attribute and checks its type, its setter, its
 * notify signal and its default. It records the properties in declaration order and groups
 * attribute indexes by notify signal. storedValue and writeStoredValue pass property reads and
 * writes through AttributeCodec by that same attribute index. Every SQL builder lists columns in
 * declaration order, so placeholder or result column i+1 is attribute i, and column 0 of a SELECT
 * is the key "Z_PK".
 */
#include "platform/store/EntityMapping.h"

#include "platform/store/AttributeCodec.h"
#include "platform/store/PersistentModel.h"

#include <QRegularExpression>
#include <QStringList>

namespace vantaro::platform::store {

namespace {

StoreError schemaError(const QString& message) {
    return StoreError{StoreError::invalidSchema, message};
}

// Names become table and column names; only plain identifiers are accepted, and the store's own "Z_" names
// stay free.
bool isPlainIdentifier(const QString& name) {
    // The pattern allows a letter followed by up to 63 letters, digits or underscores, so 64
    // characters at most. Because the prefix check ignores case, "z_pk" is rejected as well as
    // "Z_PK", in line with SQLite treating identifiers without regard to case.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{0,63}$"));
    return pattern.match(name).hasMatch() && !name.startsWith(QStringLiteral("Z_"), Qt::CaseInsensitive);
}

} // namespace

StoreResult<std::shared_ptr<const EntityMapping>> EntityMapping::make(const EntityType& entity) {
    const EntityDescription& description = entity.description;
    if (!isPlainIdentifier(description.name))
        return schemaError(
            QStringLiteral("The entity name \"%1\" is not a plain identifier.").arg(description.name));
    // Both are used later: metaObject to find the properties, and makeEmpty to build a model for
    // each fetched row that is not yet registered.
    if (!entity.metaObject || !entity.makeEmpty)
        return schemaError(QStringLiteral("The entity %1 has no model class.").arg(description.name));
    if (!entity.metaObject->inherits(&PersistentModel::staticMetaObject))
        return schemaError(
            QStringLiteral("The model class of %1 is not a PersistentModel.").arg(description.name));

    std::shared_ptr<EntityMapping> mapping(new EntityMapping(entity));
    QStringList seen;
    for (int i = 0; i < description.attributes.size(); ++i) {
        const AttributeDescription& attribute = description.attributes[i];
        const QString where = description.name + QLatin1Char('.') + attribute.name;
        if (!isPlainIdentifier(attribute.name))
            return schemaError(QStringLiteral("The attribute name %1 is not a plain identifier.").arg(where));
        // Compared without regard to case because SQLite column names are case-insensitive, so
        // "Title" after "title" would name the same column.
        if (seen.contains(attribute.name, Qt::CaseInsensitive))
            return schemaError(QStringLiteral("The attribute %1 is declared twice.").arg(where));
        seen.append(attribute.name);
        if (attribute.isOptional && attribute.type != AttributeType::string)
            return schemaError(QStringLiteral("The attribute %1 cannot be optional.").arg(where));

        const QMetaType expected = AttributeCodec::propertyType(attribute);
        // The property is found by the attribute's exact, case-sensitive name, so the attribute
        // name must match the Q_PROPERTY name letter for letter.
        const int propertyIndex = entity.metaObject->indexOfProperty(attribute.name.toUtf8().constData());
        if (propertyIndex < 0)
            return schemaError(QStringLiteral("The model class has no property for %1.").arg(where));
        const QMetaProperty property = entity.metaObject->property(propertyIndex);
        if (property.metaType() != expected)
            return schemaError(QStringLiteral("The property for %1 is a %2, not a %3.")
                                   .arg(where, QString::fromLatin1(property.typeName()),
                                        QString::fromLatin1(expected.name())));
        // writeStoredValue needs the setter, and edits are detected through the notify signal, so
        // a property without either is refused.
        if (!property.isWritable() || !property.hasNotifySignal())
            return schemaError(QStringLiteral("The property for %1 must be writable and notify.").arg(where));
        if (attribute.defaultValue && attribute.defaultValue->metaType() != expected)
            return schemaError(QStringLiteral("The default of %1 is not a %2.")
                                   .arg(where, QString::fromLatin1(expected.name())));

        mapping->m_properties.append(property);
        // Several attributes may share one notify signal, so each signal index maps to all of them
        // and one emission marks every attribute it may have changed. m_properties[i] belongs to
        // attribute i because both are filled in this same loop.
        mapping->m_attributesBySignal[property.notifySignalIndex()].append(i);
    }
    // Handed out as const: once make returns, the mapping is only read.
    return std::shared_ptr<const EntityMapping>(std::move(mapping));
}

QVariant EntityMapping::storedValue(const PersistentModel* model, int attributeIndex) const {
    return AttributeCodec::toStorage(attribute(attributeIndex), m_properties[attributeIndex].read(model));
}

void EntityMapping::writeStoredValue(PersistentModel* model, int attributeIndex,
                                     const QVariant& stored) const {
    m_properties[attributeIndex].write(model, AttributeCodec::fromStorage(attribute(attributeIndex), stored));
}

QString EntityMapping::quoted(const QString& identifier) {
    // Identifiers were checked to be plain; quoting keeps SQL keywords (e.g. an attribute "date") usable.
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

QString EntityMapping::quotedTable() const {
    return quoted(name());
}

QString EntityMapping::createTableSql() const {
    // AUTOINCREMENT stops SQLite from reusing the key of a deleted row, so the identifier of a
    // deleted record never comes to name a new one.
    QStringList columns{QStringLiteral("\"Z_PK\" INTEGER PRIMARY KEY AUTOINCREMENT")};
    for (const AttributeDescription& attribute : description().attributes)
        columns.append(quoted(attribute.name) + QLatin1Char(' ') +
                       QLatin1String(AttributeCodec::columnType(attribute.type)));
    // For an entity Meeting with attributes id and date, this gives CREATE TABLE "Meeting" ("Z_PK"
    // INTEGER PRIMARY KEY AUTOINCREMENT, "id" <type>, "date" <type>), where each type comes from
    // AttributeCodec::columnType.
    return QStringLiteral("CREATE TABLE %1 (%2)").arg(quotedTable(), columns.join(QStringLiteral(", ")));
}

QString EntityMapping::selectSql() const {
    QStringList columns{QStringLiteral("\"Z_PK\"")};
    for (const AttributeDescription& attribute : description().attributes)
        columns.append(quoted(attribute.name));
    return QStringLiteral("SELECT %1 FROM %2").arg(columns.join(QStringLiteral(", ")), quotedTable());
}

QString EntityMapping::insertSql() const {
    QStringList columns;
    QStringList placeholders;
    for (const AttributeDescription& attribute : description().attributes) {
        columns.append(quoted(attribute.name));
        placeholders.append(QStringLiteral("?"));
    }
    // With no attributes, an empty column list would not be valid SQL, so the row gets only its
    // generated key.
    if (columns.isEmpty())
        return QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(quotedTable());
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(quotedTable(), columns.join(QStringLiteral(", ")), placeholders.join(QStringLiteral(", ")));
}

// Placeholders 1..n take the listed attributes in the given order, and placeholder n+1 takes the
// key. For indexes [0, 2] of attributes a, b, c this gives UPDATE "T" SET "a" = ?, "c" = ? WHERE
// "Z_PK" = ?. ModelContext::save calls it only with a non-empty set of dirty attributes.
QString EntityMapping::updateSql(const QList<int>& attributeIndexes) const {
    QStringList assignments;
    for (int index : attributeIndexes)
        assignments.append(quoted(attribute(index).name) + QStringLiteral(" = ?"));
    return QStringLiteral("UPDATE %1 SET %2 WHERE \"Z_PK\" = ?")
        .arg(quotedTable(), assignments.join(QStringLiteral(", ")));
}

// Takes the record's key as its only parameter.
QString EntityMapping::deleteSql() const {
    return QStringLiteral("DELETE FROM %1 WHERE \"Z_PK\" = ?").arg(quotedTable());
}

} // namespace vantaro::platform::store
