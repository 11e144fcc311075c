/*
 * Owns one SQLite handle, opened read-write and closed on reopen or destruction, and exposes
 * execution, error and row-count queries on it.
 */
#include "platform/store/SqliteConnection.h"

#include <sqlite3.h>

#include <QByteArray>

namespace vantaro::platform::store {

SqliteConnection::~SqliteConnection() {
    if (m_db)
        sqlite3_close_v2(m_db);
}

int SqliteConnection::open(const QString& path, bool create) {
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
    // FULLMUTEX serialises use of the handle across threads; without create, a missing file fails
    // to open.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
    if (create)
        flags |= SQLITE_OPEN_CREATE;
    const QByteArray encoded = path.toUtf8();
    const int rc = sqlite3_open_v2(encoded.constData(), &m_db, flags, nullptr);
    // SQLite can hand back a handle even when opening fails, so its error message stays readable;
    // extended codes distinguish subcases.
    if (m_db)
        sqlite3_extended_result_codes(m_db, 1);
    return rc;
}

bool SqliteConnection::isReadOnly() const {
    return m_db && sqlite3_db_readonly(m_db, "main") == 1;
}

int SqliteConnection::exec(const char* sql) {
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
}

QString SqliteConnection::errorMessage() const {
    // A null handle is reported as SQLite's out-of-memory case.
    if (!m_db)
        return QStringLiteral("out of memory");
    return QString::fromUtf8(sqlite3_errmsg(m_db));
}

int SqliteConnection::extendedErrorCode() const {
    return m_db ? sqlite3_extended_errcode(m_db) : SQLITE_NOMEM;
}

qint64 SqliteConnection::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(m_db);
}

// Rows touched by the most recent INSERT, UPDATE or DELETE on this handle.
int SqliteConnection::changes() const {
    return sqlite3_changes(m_db);
}

void SqliteConnection::setBusyTimeout(int milliseconds) {
    sqlite3_busy_timeout(m_db, milliseconds);
}

} // namespace vantaro::platform::store
