#pragma once

#include "platform/store/EntityType.h"
#include "platform/store/SchemaVersion.h"

#include <QList>
#include <QString>

#include <utility>

namespace vantaro::platform::store {

// The model types a store holds, in their order, and the schema's version.
class Schema {
public:
    Schema(QList<EntityType> entities, SchemaVersion version)
        : m_entities(std::move(entities)), m_version(version) {}

    const QList<EntityType>& entities() const { return m_entities; }
    SchemaVersion version() const { return m_version; }

    // The entity carried by modelType (or one of its base classes), or nullptr.
    const EntityType* entityFor(const QMetaObject* modelType) const {
        for (const EntityType& entity : m_entities) {
            if (entity.metaObject == modelType)
                return &entity;
        }
        return nullptr;
    }

private:
    QList<EntityType> m_entities;
    SchemaVersion m_version;
};

} // namespace vantaro::platform::store
