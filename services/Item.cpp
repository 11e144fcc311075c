/*
 * Describes Item to the store as one date attribute without a default, with a factory for empty
 * instances that the store fills. setTimestamp stores its value and notifies every time.
 */
#include "services/Item.h"

namespace vantaro::services {

Item::Item(const QDateTime& timestamp) : m_timestamp(timestamp) {}

platform::store::EntityType Item::entityType() {
    platform::store::EntityType entity;
    entity.description.name = QStringLiteral("Item");
    entity.description.attributes = {platform::store::AttributeDescription{
        QStringLiteral("timestamp"), platform::store::AttributeType::date, false, std::nullopt}};
    entity.metaObject = &Item::staticMetaObject;
    entity.makeEmpty = [] { return new Item(); };
    return entity;
}

void Item::setTimestamp(const QDateTime& timestamp) {
    m_timestamp = timestamp;
    emit timestampChanged();
}

} // namespace vantaro::services
