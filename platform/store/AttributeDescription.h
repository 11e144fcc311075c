#pragma once

#include <QString>
#include <QVariant>

#include <optional>

namespace vantaro::platform::store {

// The kinds of value a stored attribute can hold, and the C++ type of the model property that carries it:
//   uuid -> QUuid, string -> QString (optional: std::optional<QString>), date -> QDateTime,
//   double -> double, bytes -> QByteArray, stringMap -> QMap<QString, QString>.
enum class AttributeType { uuid, string, date, double_, bytes, stringMap };

// One stored attribute of an entity: the name of the model's Q_PROPERTY that carries it (also the column
// name), its kind, whether it may be absent, and the value a stored record reads as when it lacks one.
struct AttributeDescription {
    QString name;
    AttributeType type = AttributeType::string;
    // Only strings may be optional; an absent value is std::nullopt in the property.
    bool isOptional = false;
    // In the property's own type (e.g. QByteArray(), QString("")). Unset: the attribute declares no default.
    std::optional<QVariant> defaultValue;

    friend bool operator==(const AttributeDescription&, const AttributeDescription&) = default;
};

} // namespace vantaro::platform::store
