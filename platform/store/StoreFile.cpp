/*
 * Sets up or vets the store's SQLite file and opens connections to it. prepare() first checks the
 * folder and file against the filesystem and makes the files owner-only. It then opens a
 * connection and counts schema objects: an empty database goes to create(), anything else goes to
 * verify(). create() writes the application id, a Z_METADATA table holding the schema version and
 * a JSON description of the entities, and one table per entity, all in one write transaction.
 * verify() compares each of these plus every table's columns and runs an integrity check before it
 * switches to WAL. connect() later opens further connections on the prepared file without ever
 * creating it. sqliteError() maps SQLite failures onto StoreError codes.
 */
#include "platform/store/StoreFile.h"

#include "platform/files/PrivateFiles.h"
#include "platform/store/AttributeCodec.h"
#include "platform/store/SqliteStatement.h"

#include <sqlite3.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vantaro::platform::store {

namespace {

// Written into the database header so that a store file can be told from any other SQLite database ("VANT").
constexpr qint64 applicationId = 0x56414E54;
// Applied both to the preparing connection and to every connect() result: a statement waits up to
// ten seconds for another connection's lock before it fails as busy.
constexpr int busyTimeoutMs = 10000;

QString quotedPath(const QString& path) {
    return QLatin1Char('"') + QDir::toNativeSeparators(path) + QLatin1Char('"');
}

StoreError error(int code, const QString& message) {
    return StoreError{code, message};
}

// Turns a failure of SQLite on the store file into the store's error, by what it means for the user.
StoreError sqliteError(const SqliteConnection& db, const QString& path, const QString& doing) {
    // The low eight bits of an extended code are its primary code. For example
    // SQLITE_READONLY_DBMOVED reduces to SQLITE_READONLY and becomes permissionDenied.
    const int code = db.extendedErrorCode();
    const QString detail = db.errorMessage();
    switch (code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return error(StoreError::corrupt,
                     QStringLiteral("The store file %1 is damaged or not a database (%2).")
                         .arg(quotedPath(path), detail));
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
        return error(
            StoreError::permissionDenied,
            QStringLiteral("No permission to use the store file %1 (%2).").arg(quotedPath(path), detail));
    default:
        // doing is a verb placed into the sentence, so "open" reads "Could not open the store file
        // ...".
        return error(
            StoreError::cannotOpen,
            QStringLiteral("Could not %1 the store file %2 (%3).").arg(doing, quotedPath(path), detail));
    }
}

QJsonValue defaultToJson(const AttributeDescription& attribute) {
    // The default is rendered in its storage form, so the description matches what the column
    // holds. The caller must have checked that defaultValue is set, because it is dereferenced
    // here.
    const QVariant stored = AttributeCodec::toStorage(attribute, *attribute.defaultValue);
    if (!stored.isValid())
        return QJsonValue::Null;
    switch (stored.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Double:
        return stored.toDouble();
    case QMetaType::QByteArray:
        return QString::fromLatin1(stored.toByteArray().toBase64());
    default:
        return stored.toString();
    }
}

// The entities as the file records them, so that a later start can tell whether the file holds this schema.
QJsonArray describe(const StoreFile::Mappings& entities) {
    // The order of entities and attributes is kept in the arrays, so the comparison in verify()
    // also fails when the same attributes appear in another order.
    QJsonArray described;
    for (const auto& entity : entities) {
        QJsonArray attributes;
        for (const AttributeDescription& attribute : entity->description().attributes) {
            QJsonObject item{{QStringLiteral("name"), attribute.name},
                             {QStringLiteral("type"), AttributeCodec::typeName(attribute.type)},
                             {QStringLiteral("optional"), attribute.isOptional}};
            // The "default" key appears only when a default exists, so "no default" and "a default
            // that stores as NULL" describe differently.
            if (attribute.defaultValue)
                item.insert(QStringLiteral("default"), defaultToJson(attribute));
            attributes.append(item);
        }
        described.append(QJsonObject{{QStringLiteral("name"), entity->name()},
                                     {QStringLiteral("attributes"), attributes}});
    }
    return described;
}

// Runs a query of one row and one column; rc gets SQLite's code.
QVariant queryValue(SqliteConnection& db, const QString& sql, int& rc, const QVariant& parameter = {}) {
    SqliteStatement statement(db, sql);
    rc = statement.prepareResult();
    if (rc != SQLITE_OK)
        return {};
    // At most one parameter, at index 1, and an invalid QVariant means "none", so this helper
    // cannot bind NULL.
    if (parameter.isValid())
        statement.bind(1, parameter);
    rc = statement.step();
    // Only a returned row turns rc into SQLITE_OK. A query that yields no row leaves SQLITE_DONE
    // in rc together with an invalid value, and callers treat that as a failure.
    if (rc == SQLITE_ROW) {
        rc = SQLITE_OK;
        return statement.column(0);
    }
    return {};
}

StoreResult<void> useWriteAheadLog(SqliteConnection& db, const QString& path) {
    int rc = SQLITE_OK;
    // SQLite answers with the journal mode actually in effect, which can differ from the one asked
    // for without any error code, so the returned text is what gets checked.
    const QVariant mode = queryValue(db, QStringLiteral("PRAGMA journal_mode = WAL"), rc);
    if (rc != SQLITE_OK)
        return sqliteError(db, path, QStringLiteral("set up"));
    if (mode.toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) != 0)
        return error(StoreError::cannotOpen,
                     QStringLiteral("The store file %1 cannot use a write-ahead log.").arg(quotedPath(path)));
    return {};
}

// Checks up front what SQLite would only report vaguely: a missing folder, a folder or file the process may
// not use, a path that is not a file.
StoreResult<void> checkAccess(const QString& path, bool& exists) {
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    // Any nonzero result is taken as a failure to create the folder.
    if (files::makePrivatePath(folder) != 0)
        return error(StoreError::cannotOpen,
                     QStringLiteral("Could not create the folder %1 for the store.").arg(quotedPath(folder)));
    exists = info.exists();
    if (exists && !info.isFile())
        return error(StoreError::cannotOpen,
                     QStringLiteral("The store path %1 is not a file.").arg(quotedPath(path)));
    const QByteArray encodedPath = QFile::encodeName(path);
    const QByteArray encodedFolder = QFile::encodeName(folder);
    // The file is only checked when it exists; a file about to be created is covered by the folder
    // check below.
    if (exists && ::access(encodedPath.constData(), R_OK) != 0)
        return error(StoreError::permissionDenied,
                     QStringLiteral("No permission to read the store file %1.").arg(quotedPath(path)));
    if (exists && ::access(encodedPath.constData(), W_OK) != 0)
        return error(StoreError::permissionDenied,
                     QStringLiteral("No permission to write the store file %1.").arg(quotedPath(path)));
    // The write-ahead log and its index live beside the file.
    if (::access(encodedFolder.constData(), W_OK | X_OK) != 0)
        return error(
            StoreError::permissionDenied,
            QStringLiteral("No permission to write in the store's folder %1.").arg(quotedPath(folder)));
    return {};
}

} // namespace

StoreResult<void> StoreFile::prepare(const QString& path, SchemaVersion version, const Mappings& entities) {
    bool exists = false;
    if (auto access = checkAccess(path, exists); !access)
        return access;

    // SQLite creates its files readable by every local user (the write-ahead log and its index take the
    // store file's permissions): the meetings are the owner's alone, also in a store made before.
    if (!exists)
        files::createPrivateFile(path);
    // The -wal and -shm files may not exist yet; setPermissions on a missing file just returns
    // false, which is ignored here.
    for (const QString& file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    SqliteConnection db;
    if (db.open(path, !exists) != SQLITE_OK)
        return sqliteError(db, path, QStringLiteral("open"));
    // A connection that came up read-only is refused, because both setting up the file and every
    // later save need to write.
    if (db.isReadOnly())
        return error(StoreError::permissionDenied,
                     QStringLiteral("No permission to write the store file %1.").arg(quotedPath(path)));
    db.setBusyTimeout(busyTimeoutMs);

    int rc = SQLITE_OK;
    // sqlite_schema lists tables, indexes, views and triggers, so any schema object at all makes
    // the file count as non-empty.
    const qint64 tables =
        queryValue(db, QStringLiteral("SELECT count(*) FROM sqlite_schema"), rc).toLongLong();
    if (rc != SQLITE_OK)
        return sqliteError(db, path, QStringLiteral("read"));
    // A database without any table holds nothing that could be lost (a new file, or one whose creation was
    // cut short), so it is set up; anything else must already be this store.
    if (tables == 0)
        return create(db, path, version, entities);
    return verify(db, path, version, entities);
}

StoreResult<void> StoreFile::create(SqliteConnection& db, const QString& path, SchemaVersion version,
                                    const Mappings& entities) {
    // The journal mode is switched before BEGIN, since SQLite cannot enter or leave WAL inside a
    // transaction.
    if (auto wal = useWriteAheadLog(db, path); !wal)
        return wal;
    // IMMEDIATE takes the write lock at once, so two processes setting up the same new file run
    // one after the other; the second waits up to the busy timeout.
    if (db.exec("BEGIN IMMEDIATE") != SQLITE_OK)
        return sqliteError(db, path, QStringLiteral("set up"));
    // Rolling back leaves the file with no tables, so a later start sees it empty again and runs
    // create() afresh.
    auto fail = [&](const StoreError& failure) -> StoreResult<void> {
        db.exec("ROLLBACK");
        return failure;
    };

    // Another process may have set the file up while this one waited for the lock.
    int rc = SQLITE_OK;
    const qint64 tables =
        queryValue(db, QStringLiteral("SELECT count(*) FROM sqlite_schema"), rc).toLongLong();
    if (rc != SQLITE_OK)
        return fail(sqliteError(db, path, QStringLiteral("read")));
    if (tables != 0) {
        // The rollback releases the write lock before verify() reads what the other process wrote.
        db.exec("ROLLBACK");
        return verify(db, path, version, entities);
    }

    const QByteArray setApplicationId = "PRAGMA application_id = " + QByteArray::number(applicationId);
    if (db.exec(setApplicationId.constData()) != SQLITE_OK ||
        db.exec("CREATE TABLE \"Z_METADATA\" (\"Z_KEY\" TEXT PRIMARY KEY, \"Z_VALUE\" TEXT NOT NULL)") !=
            SQLITE_OK)
        return fail(sqliteError(db, path, QStringLiteral("set up")));

    const QString entitiesText =
        QString::fromUtf8(QJsonDocument(describe(entities)).toJson(QJsonDocument::Compact));
    const QList<std::pair<QString, QString>> metadata{{QStringLiteral("schemaVersion"), version.toString()},
                                                      {QStringLiteral("entities"), entitiesText}};
    for (const auto& [key, value] : metadata) {
        SqliteStatement insert(
            db, QStringLiteral("INSERT INTO \"Z_METADATA\" (\"Z_KEY\", \"Z_VALUE\") VALUES (?, ?)"));
        if (insert.prepareResult() != SQLITE_OK || insert.bind(1, key) != SQLITE_OK ||
            insert.bind(2, value) != SQLITE_OK || insert.step() != SQLITE_DONE)
            return fail(sqliteError(db, path, QStringLiteral("set up")));
    }
    for (const auto& entity : entities) {
        // These tables are what verify() later expects: a Z_PK INTEGER column, then one column per
        // attribute in order.
        SqliteStatement createTable(db, entity->createTableSql());
        if (createTable.prepareResult() != SQLITE_OK || createTable.step() != SQLITE_DONE)
            return fail(sqliteError(db, path, QStringLiteral("set up")));
    }
    // A failed COMMIT is still rolled back, which leaves the file empty as above.
    if (db.exec("COMMIT") != SQLITE_OK)
        return fail(sqliteError(db, path, QStringLiteral("set up")));
    return {};
}

StoreResult<void> StoreFile::verify(SqliteConnection& db, const QString& path, SchemaVersion version,
                                    const Mappings& entities) {
    const auto incompatible = [&](const QString& why) {
        return error(StoreError::incompatibleSchema,
                     QStringLiteral("The store file %1 cannot be opened with this schema: %2")
                         .arg(quotedPath(path), why));
    };

    int rc = SQLITE_OK;
    const qint64 foundId = queryValue(db, QStringLiteral("PRAGMA application_id"), rc).toLongLong();
    if (rc != SQLITE_OK)
        return sqliteError(db, path, QStringLiteral("read"));
    // A plain SQLite file with tables reads an id that differs from the constant (zero unless it
    // was set) and is refused before anything in it is read or changed.
    if (foundId != applicationId)
        return incompatible(QStringLiteral("it is a database of another application."));

    const QString metadataSql = QStringLiteral("SELECT \"Z_VALUE\" FROM \"Z_METADATA\" WHERE \"Z_KEY\" = ?");
    // A missing Z_METADATA table fails to compile, and a missing row leaves rc at SQLITE_DONE;
    // both are reported as an unreadable description.
    const QString foundVersion = queryValue(db, metadataSql, rc, QStringLiteral("schemaVersion")).toString();
    if (rc != SQLITE_OK)
        return incompatible(
            QStringLiteral("its schema description cannot be read (%1).").arg(db.errorMessage()));
    if (foundVersion != version.toString())
        return incompatible(
            QStringLiteral("it holds schema version %1, not %2.")
                .arg(foundVersion.isEmpty() ? QStringLiteral("(none)") : foundVersion, version.toString()));
    const QString foundEntities = queryValue(db, metadataSql, rc, QStringLiteral("entities")).toString();
    if (rc != SQLITE_OK)
        return incompatible(
            QStringLiteral("its schema description cannot be read (%1).").arg(db.errorMessage()));
    // Stored text that is not valid JSON parses to a null document, which never equals the
    // described array, so it is reported as a mismatch.
    if (QJsonDocument::fromJson(foundEntities.toUtf8()) != QJsonDocument(describe(entities)))
        return incompatible(
            QStringLiteral("it holds other entities or attributes than schema version %1 has.")
                .arg(version.toString()));

    // The description may be intact while a table was changed behind the application's back.
    for (const auto& entity : entities) {
        SqliteStatement columns(db,
                                QStringLiteral("SELECT name, type FROM pragma_table_info(?) ORDER BY cid"));
        if (columns.prepareResult() != SQLITE_OK)
            return sqliteError(db, path, QStringLiteral("read"));
        columns.bind(1, entity->name());
        QStringList found;
        while ((rc = columns.step()) == SQLITE_ROW)
            found.append(columns.column(0).toString() + QLatin1Char(' ') + columns.column(1).toString());
        if (rc != SQLITE_DONE)
            return sqliteError(db, path, QStringLiteral("read"));
        // Declared types are compared as they were written in the CREATE statement: for one
        // attribute the list reads "Z_PK INTEGER", then "<name> <columnType>".
        QStringList expected{QStringLiteral("Z_PK INTEGER")};
        for (const AttributeDescription& attribute : entity->description().attributes)
            expected.append(attribute.name + QLatin1Char(' ') +
                            QLatin1String(AttributeCodec::columnType(attribute.type)));
        if (found != expected)
            return error(StoreError::corrupt,
                         QStringLiteral("The store file %1 is damaged: its table %2 does not match "
                                        "its schema description.")
                             .arg(quotedPath(path), entity->name()));
    }

    // Refuse a damaged file now rather than start with part of the meetings missing.
    const QString check = queryValue(db, QStringLiteral("PRAGMA quick_check(1)"), rc).toString();
    if (rc != SQLITE_OK)
        return sqliteError(db, path, QStringLiteral("check"));
    if (check != QStringLiteral("ok"))
        return error(StoreError::corrupt,
                     QStringLiteral("The store file %1 is damaged (%2).").arg(quotedPath(path), check));

    // WAL is switched on only after every check has passed, so a refused file keeps its journal
    // mode, as prepare() promises.
    return useWriteAheadLog(db, path);
}

StoreResult<std::unique_ptr<SqliteConnection>> StoreFile::connect(const QString& path) {
    // Each call makes a separate connection that its caller owns; none is shared or cached here.
    auto db = std::make_unique<SqliteConnection>();
    // Never create here: a store file that vanished must not come back empty.
    if (db->open(path, false) != SQLITE_OK)
        return sqliteError(*db, path, QStringLiteral("open"));
    if (db->isReadOnly())
        return error(StoreError::permissionDenied,
                     QStringLiteral("No permission to write the store file %1.").arg(quotedPath(path)));
    // Without this timeout, a write from one context would fail at once whenever another
    // connection holds the lock.
    db->setBusyTimeout(busyTimeoutMs);
    return db;
}

} // namespace vantaro::platform::store
