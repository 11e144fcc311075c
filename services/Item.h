#pragma once

#include "platform/store/EntityType.h"
#include "platform/store/PersistentModel.h"

#include <QDateTime>

namespace vantaro::services {

// A stored record with one timestamp. Part of the store's schema (so every store file has its table), though
// nothing in the application creates or reads one.
class Item : public platform::store::PersistentModel {
    Q_OBJECT
    Q_PROPERTY(QDateTime timestamp READ timestamp WRITE setTimestamp NOTIFY timestampChanged)
public:
    explicit Item(const QDateTime& timestamp);

    // One attribute, "timestamp", a date without default.
    static platform::store::EntityType entityType();

    QDateTime timestamp() const { return m_timestamp; }
    void setTimestamp(const QDateTime& timestamp);

signals:
    void timestampChanged();

private:
    Item() = default;

    QDateTime m_timestamp;
};

} // namespace vantaro::services
