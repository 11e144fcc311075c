#pragma once

#include <QHashFunctions>
#include <QMetaType>
#include <QString>

namespace vantaro::platform::store {

// The identity of a persisted record: its entity and its primary key in the store file. Every context that
// materialises the same record gives its object the same identifier. A model that was inserted but not saved
// yet has a temporary identifier (a negative key, unique in the process) that becomes permanent when saved.
struct PersistentIdentifier {
    QString entityName;
    qint64 primaryKey = 0;

    bool isValid() const { return primaryKey != 0; }
    bool isTemporary() const { return primaryKey < 0; }
    QString toString() const { return entityName + QLatin1Char('/') + QString::number(primaryKey); }

    // A new temporary identifier for entityName.
    static PersistentIdentifier makeTemporary(const QString& entityName);

    friend bool operator==(const PersistentIdentifier&, const PersistentIdentifier&) = default;
};

inline size_t qHash(const PersistentIdentifier& id, size_t seed = 0) {
    return qHashMulti(seed, id.entityName, id.primaryKey);
}

} // namespace vantaro::platform::store

Q_DECLARE_METATYPE(vantaro::platform::store::PersistentIdentifier)
