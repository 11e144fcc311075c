#pragma once

#include <QString>
#include <QVariant>

struct sqlite3;

namespace vantaro::platform::store {

// One SQLite connection, used by one thread at a time. Values cross this boundary in their storage form: an
// invalid QVariant for NULL, qint64, double, QString (TEXT) or QByteArray (BLOB; a zero-length one stays a
// zero-length blob, never NULL).
class SqliteConnection {
public:
    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Opens path read-write; create also allows making a new file. Returns an SQLite result code.
    int open(const QString& path, bool create);
    bool isOpen() const { return m_db != nullptr; }
    bool isReadOnly() const;

    // Runs statements that take no parameters and return no rows needed by the caller.
    int exec(const char* sql);

    // The message and extended code of the latest failure on this connection.
    QString errorMessage() const;
    int extendedErrorCode() const;
    // The key of the latest row inserted, and the rows changed by the latest statement.
    qint64 lastInsertRowId() const;
    int changes() const;
    // How long a statement waits for another connection's write lock before it gives up.
    void setBusyTimeout(int milliseconds);

    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

} // namespace vantaro::platform::store
