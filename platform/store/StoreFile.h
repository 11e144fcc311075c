#pragma once

#include "platform/store/EntityMapping.h"
#include "platform/store/Schema.h"
#include "platform/store/SqliteConnection.h"
#include "platform/store/StoreResult.h"

#include <QList>
#include <QString>

#include <memory>

namespace vantaro::platform::store {

// The store file on disk: makes a new one for a schema, or checks that an existing one holds exactly that
// schema, and opens the connections that contexts work through.
class StoreFile {
public:
    using Mappings = QList<std::shared_ptr<const EntityMapping>>;

    // Creates the file (and its folder) when nothing is there yet, or checks the one that is: it must be a
    // readable and writable SQLite database, undamaged, written by this application with the same schema
    // version and the same entities and attributes. A file that fails a check is left exactly as it was.
    // The store works in WAL mode.
    static StoreResult<void> prepare(const QString& path, SchemaVersion version, const Mappings& entities);

    // A new connection to a prepared store file.
    static StoreResult<std::unique_ptr<SqliteConnection>> connect(const QString& path);

private:
    static StoreResult<void> create(SqliteConnection& db, const QString& path, SchemaVersion version,
                                    const Mappings& entities);
    static StoreResult<void> verify(SqliteConnection& db, const QString& path, SchemaVersion version,
                                    const Mappings& entities);
};

} // namespace vantaro::platform::store
