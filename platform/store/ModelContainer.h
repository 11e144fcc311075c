#pragma once

#include "platform/store/ChangeSet.h"
#include "platform/store/EntityMapping.h"
#include "platform/store/ModelConfiguration.h"
#include "platform/store/Schema.h"
#include "platform/store/StoreResult.h"

#include <QObject>

#include <memory>

namespace vantaro::platform::store {

class ModelContext;

// The persistent store of a schema: one SQLite file, and the contexts that work on it. The container's main
// context belongs to the thread that created the container (the GUI thread) and saves its edits by itself,
// shortly after a change and when it is destroyed. Other contexts are made with `new ModelContext(container)`
// on the thread that uses them and save explicitly. Each context has its own connection; every save is
// announced to all contexts (queued into their threads), which refresh what they hold. Release the last
// reference on the thread that created the container: its main context saves and is destroyed there.
class ModelContainer : public QObject, public std::enable_shared_from_this<ModelContainer> {
    Q_OBJECT
public:
    // Opens the store of configuration for schema, creating the file when there is none. Fails, leaving an
    // existing file untouched, when the schema is malformed or the file cannot be used with it: it cannot be
    // read or written, is damaged or not a database, or holds another application's data or another
    // schema (version, entities, attributes).
    static StoreResult<std::shared_ptr<ModelContainer>> create(const Schema& schema,
                                                               const ModelConfiguration& configuration);
    ~ModelContainer() override;

    const Schema& schema() const { return m_schema; }
    const ModelConfiguration& configuration() const { return m_configuration; }
    // The context of the window: autosaving, owned by the container, used on the container's thread.
    ModelContext* mainContext() const { return m_mainContext.get(); }

    // How the model class modelType (exactly that class) is stored, or nullptr when it is not in the schema.
    std::shared_ptr<const EntityMapping> mappingFor(const QMetaObject* modelType) const;
    std::shared_ptr<const EntityMapping> mappingNamed(const QString& entityName) const;

signals:
    // A context wrote changes to the store file. Emitted on the saving context's thread.
    void contextDidSave(const vantaro::platform::store::ChangeSet& changes);

private:
    ModelContainer(Schema schema, ModelConfiguration configuration,
                   QList<std::shared_ptr<const EntityMapping>> mappings);

    Schema m_schema;
    ModelConfiguration m_configuration;
    QList<std::shared_ptr<const EntityMapping>> m_mappings;
    std::unique_ptr<ModelContext> m_mainContext;
};

} // namespace vantaro::platform::store
