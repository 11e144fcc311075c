#pragma once

#include "platform/store/SqliteConnection.h"

#include <QString>
#include <QVariant>

struct sqlite3_stmt;

namespace vantaro::platform::store {

// A prepared statement with bound parameters (1-based, as SQLite counts them) and columns (0-based).
class SqliteStatement {
public:
    SqliteStatement(SqliteConnection& connection, const QString& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // SQLITE_OK when the statement compiled.
    int prepareResult() const { return m_prepareResult; }

    int bind(int index, const QVariant& value);
    // SQLITE_ROW while rows come, SQLITE_DONE at the end, an error code otherwise.
    int step();
    int reset();

    int columnCount() const;
    QVariant column(int index) const;

private:
    SqliteConnection& m_connection;
    sqlite3_stmt* m_statement = nullptr;
    int m_prepareResult = 0;
};

} // namespace vantaro::platform::store
