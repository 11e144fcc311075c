#pragma once

#include "platform/store/AttributeDescription.h"

#include <QMetaType>
#include <QVariant>

namespace vantaro::platform::store {

// Converts an attribute's values between the model property's type and the form kept in the store file
// (see SqliteConnection), and compares stored forms. Stored forms per kind: uuid as lower-case text without
// braces, string as text (NULL = absent optional), date as milliseconds since the epoch (UTC), double as a
// real (SQLite keeps a NaN as NULL, so NULL reads back as NaN), bytes as a blob, stringMap as a JSON object.
class AttributeCodec {
public:
    // The metatype the model property of attribute must have.
    static QMetaType propertyType(const AttributeDescription& attribute);
    // The column type used in the table.
    static const char* columnType(AttributeType type);
    // The name used in the store file's schema description.
    static QString typeName(AttributeType type);

    static QVariant toStorage(const AttributeDescription& attribute, const QVariant& propertyValue);
    // A NULL reads as the attribute's default when it declares one.
    static QVariant fromStorage(const AttributeDescription& attribute, const QVariant& stored);

    // Whether two stored forms are the same value.
    static bool same(const QVariant& a, const QVariant& b);
    // Orders stored forms: NULL first, then numbers, texts (by UTF-16 code units) or bytes.
    static int compare(const QVariant& a, const QVariant& b);
    // Whether the attribute's values can be ordered.
    static bool isSortable(AttributeType type) { return type != AttributeType::stringMap; }
};

} // namespace vantaro::platform::store
