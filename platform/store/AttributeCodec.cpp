/*
 * Converts the values of described store attributes between the form a model property holds and
 * the form kept in an SQLite column, and gives each attribute type its column type and name.
 * toStorage and fromStorage are inverses for each type, with an invalid QVariant standing for SQL
 * NULL on both sides. same and compare work on the stored forms that toStorage produces, to detect
 * changes and to order values.
 */
#include "platform/store/AttributeCodec.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QUuid>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace vantaro::platform::store {

namespace {

using StringMap = QMap<QString, QString>;

// This is the value read for a NULL column of an attribute that has no default: an empty optional
// for optional attributes, whatever their type, else an empty value of the type; a double becomes
// NaN.
QVariant emptyValue(const AttributeDescription& attribute) {
    if (attribute.isOptional)
        return QVariant::fromValue(std::optional<QString>());
    switch (attribute.type) {
    case AttributeType::uuid:
        return QVariant::fromValue(QUuid());
    case AttributeType::string:
        return QVariant::fromValue(QString());
    case AttributeType::date:
        return QVariant::fromValue(QDateTime());
    case AttributeType::double_:
        return QVariant::fromValue(std::numeric_limits<double>::quiet_NaN());
    case AttributeType::bytes:
        return QVariant::fromValue(QByteArray());
    case AttributeType::stringMap:
        return QVariant::fromValue(StringMap());
    }
    return {};
}

} // namespace

// The QMetaType here matches what fromStorage returns, so an optional attribute's property is
// std::optional<QString> whatever type it declares.
QMetaType AttributeCodec::propertyType(const AttributeDescription& attribute) {
    if (attribute.isOptional)
        return QMetaType::fromType<std::optional<QString>>();
    switch (attribute.type) {
    case AttributeType::uuid:
        return QMetaType::fromType<QUuid>();
    case AttributeType::string:
        return QMetaType::fromType<QString>();
    case AttributeType::date:
        return QMetaType::fromType<QDateTime>();
    case AttributeType::double_:
        return QMetaType::fromType<double>();
    case AttributeType::bytes:
        return QMetaType::fromType<QByteArray>();
    case AttributeType::stringMap:
        return QMetaType::fromType<StringMap>();
    }
    return {};
}

// Dates are kept as INTEGER milliseconds since the epoch; uuids, strings and string maps are kept
// as TEXT, the map as JSON.
const char* AttributeCodec::columnType(AttributeType type) {
    switch (type) {
    case AttributeType::date:
        return "INTEGER";
    case AttributeType::double_:
        return "REAL";
    case AttributeType::bytes:
        return "BLOB";
    case AttributeType::uuid:
    case AttributeType::string:
    case AttributeType::stringMap:
        return "TEXT";
    }
    return "BLOB";
}

QString AttributeCodec::typeName(AttributeType type) {
    switch (type) {
    case AttributeType::uuid:
        return QStringLiteral("uuid");
    case AttributeType::string:
        return QStringLiteral("string");
    case AttributeType::date:
        return QStringLiteral("date");
    case AttributeType::double_:
        return QStringLiteral("double");
    case AttributeType::bytes:
        return QStringLiteral("bytes");
    case AttributeType::stringMap:
        return QStringLiteral("stringMap");
    }
    return {};
}

QVariant AttributeCodec::toStorage(const AttributeDescription& attribute, const QVariant& value) {
    if (attribute.isOptional) {
        if (value.metaType() == QMetaType::fromType<std::optional<QString>>()) {
            const auto text = value.value<std::optional<QString>>();
            return text ? QVariant(*text) : QVariant();
        }
        // Callers of predicates may say "absent" with an invalid QVariant or give the text itself.
        return value.isValid() ? QVariant(value.toString()) : QVariant();
    }
    switch (attribute.type) {
    case AttributeType::uuid: {
        // A QUuid is taken as is and anything else is parsed from its text; the UUID is stored
        // without braces.
        const QUuid uuid = value.metaType() == QMetaType::fromType<QUuid>()
                               ? value.value<QUuid>()
                               : QUuid::fromString(value.toString());
        return QVariant(uuid.toString(QUuid::WithoutBraces));
    }
    case AttributeType::string:
        return QVariant(value.toString());
    case AttributeType::date: {
        const QDateTime date = value.toDateTime();
        // For example, a QDateTime at one second after the epoch is stored as 1000; an invalid
        // date becomes NULL.
        return date.isValid() ? QVariant(qint64(date.toMSecsSinceEpoch())) : QVariant();
    }
    case AttributeType::double_: {
        // SQLite stores a NaN as NULL; saying so here keeps stored forms comparable with what reads back.
        const double number = value.toDouble();
        return std::isnan(number) ? QVariant() : QVariant(number);
    }
    case AttributeType::bytes:
        return QVariant(value.toByteArray());
    // Stored as compact JSON text built from a QMap, which iterates in key order, so an equal map
    // always gives equal text and same() can compare maps as strings.
    case AttributeType::stringMap: {
        QJsonObject object;
        const StringMap map = value.value<StringMap>();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(it.key(), it.value());
        return QVariant(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    }
    }
    return {};
}

QVariant AttributeCodec::fromStorage(const AttributeDescription& attribute, const QVariant& stored) {
    // NULL reads as the attribute's default value when it has one, else as emptyValue.
    if (!stored.isValid()) {
        if (attribute.defaultValue)
            return *attribute.defaultValue;
        return emptyValue(attribute);
    }
    if (attribute.isOptional)
        return QVariant::fromValue(std::optional<QString>(stored.toString()));
    switch (attribute.type) {
    case AttributeType::uuid:
        return QVariant::fromValue(QUuid::fromString(stored.toString()));
    case AttributeType::string:
        return QVariant::fromValue(stored.toString());
    case AttributeType::date:
        // Milliseconds back to a QDateTime: 1000 is one second after the epoch.
        return QVariant::fromValue(QDateTime::fromMSecsSinceEpoch(stored.toLongLong()));
    case AttributeType::double_:
        return QVariant::fromValue(stored.toDouble());
    case AttributeType::bytes:
        return QVariant::fromValue(stored.toByteArray());
    case AttributeType::stringMap: {
        StringMap map;
        // Text that is not a JSON object reads as an empty map; members whose values are not
        // strings become empty strings.
        const QJsonObject object = QJsonDocument::fromJson(stored.toString().toUtf8()).object();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            map.insert(it.key(), it.value().toString());
        return QVariant::fromValue(map);
    }
    }
    return {};
}

// Compares two stored forms: both NULL is the same, one NULL is not, and different types are never
// the same, so qlonglong 1 differs from double 1.0. Integers and bytes compare by value; every
// other type compares by its text form.
bool AttributeCodec::same(const QVariant& a, const QVariant& b) {
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
    case QMetaType::Double:
        // Bitwise, so that writing a NaN over a NaN is no change and -0 differs from 0.
        return std::memcmp(static_cast<const void*>(a.constData()), b.constData(), sizeof(double)) == 0;
    case QMetaType::LongLong:
        return a.toLongLong() == b.toLongLong();
    case QMetaType::QByteArray:
        return a.toByteArray() == b.toByteArray();
    default:
        return a.toString() == b.toString();
    }
}

// NULL orders before any value: an invalid a against a valid b gives 0 - 1 = -1, and two NULLs
// give 0. Otherwise a's type decides how both sides are read, and the result is -1, 0 or 1 for
// numbers.
int AttributeCodec::compare(const QVariant& a, const QVariant& b) {
    if (!a.isValid() || !b.isValid())
        return int(a.isValid()) - int(b.isValid());
    switch (a.typeId()) {
    case QMetaType::LongLong: {
        const qint64 x = a.toLongLong(), y = b.toLongLong();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case QMetaType::Double: {
        const double x = a.toDouble(), y = b.toDouble();
        // A NaN on either side compares neither less nor greater, so it gives 0.
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case QMetaType::QByteArray:
        return a.toByteArray().compare(b.toByteArray());
    default:
        // Texts compare with QString::compare, which is case-sensitive.
        return a.toString().compare(b.toString());
    }
}

} // namespace vantaro::platform::store
