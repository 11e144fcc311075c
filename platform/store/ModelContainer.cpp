/*
 * Builds a container by turning every entity into a checked mapping, refusing duplicates and an
 * empty schema, and preparing the store file for the schema version. The main context is created
 * only after all of these succeed. Lookups by model class or by entity name scan the mappings in
 * schema order.
 */
#include "platform/store/ModelContainer.h"

#include "platform/store/ModelContext.h"
#include "platform/store/StoreFile.h"

namespace vantaro::platform::store {

StoreResult<std::shared_ptr<ModelContainer>> ModelContainer::create(const Schema& schema,
                                                                    const ModelConfiguration& configuration) {
    // Registered so that a ChangeSet can travel through queued contextDidSave connections to
    // contexts on other threads.
    qRegisterMetaType<ChangeSet>();

    QList<std::shared_ptr<const EntityMapping>> mappings;
    for (const EntityType& entity : schema.entities()) {
        auto mapping = EntityMapping::make(entity);
        if (!mapping)
            return mapping.error();
        // Two entities clash when their names differ only by case, because they would name the
        // same SQLite table, or when they share one model class, which mappingFor could not tell
        // apart.
        for (const auto& other : mappings) {
            // Table names are compared without regard to case.
            if (other->name().compare(entity.description.name, Qt::CaseInsensitive) == 0 ||
                other->entity().metaObject == entity.metaObject)
                return StoreError{
                    StoreError::invalidSchema,
                    QStringLiteral("The entity %1 is in the schema twice.").arg(entity.description.name)};
        }
        mappings.append(mapping.value());
    }
    if (mappings.isEmpty())
        return StoreError{StoreError::invalidSchema, QStringLiteral("The schema has no entities.")};

    // The file is opened or created only after the whole schema has passed its checks, so a
    // malformed schema never touches it.
    if (auto prepared = StoreFile::prepare(configuration.filePath, schema.version(), mappings); !prepared)
        return prepared.error();

    std::shared_ptr<ModelContainer> container(new ModelContainer(schema, configuration, std::move(mappings)));
    // Created after the container exists, because the context connects to the container's
    // contextDidSave. The raw-pointer constructor is used, so the main context holds no shared
    // reference that would keep its own owner alive.
    container->m_mainContext.reset(new ModelContext(container.get()));
    return container;
}

ModelContainer::ModelContainer(Schema schema, ModelConfiguration configuration,
                               QList<std::shared_ptr<const EntityMapping>> mappings)
    : m_schema(std::move(schema)), m_configuration(std::move(configuration)),
      m_mappings(std::move(mappings)) {}

ModelContainer::~ModelContainer() {
    // The main context saves what is left while the schema it needs still exists.
    m_mainContext.reset();
}

std::shared_ptr<const EntityMapping> ModelContainer::mappingFor(const QMetaObject* modelType) const {
    for (const auto& mapping : m_mappings) {
        if (mapping->entity().metaObject == modelType)
            return mapping;
    }
    return nullptr;
}

std::shared_ptr<const EntityMapping> ModelContainer::mappingNamed(const QString& entityName) const {
    for (const auto& mapping : m_mappings) {
        // An exact, case-sensitive match, unlike the duplicate check in create.
        if (mapping->name() == entityName)
            return mapping;
    }
    return nullptr;
}

} // namespace vantaro::platform::store
