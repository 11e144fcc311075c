/*
 * Wraps one compiled SQLite statement on a borrowed connection. The constructor compiles the SQL
 * and keeps the result for prepareResult(), which callers check before they bind or step. bind()
 * and column() convert between the connection's QVariant storage forms and SQLite's value types,
 * and the destructor finalizes the statement. reset() both clears the bindings and rewinds, so a
 * statement that is run again needs all its parameters bound again.
 */
#include "platform/store/SqliteStatement.h"

#include <sqlite3.h>

#include <QByteArray>

namespace vantaro::platform::store {

SqliteStatement::SqliteStatement(SqliteConnection& connection, const QString& sql)
    : m_connection(connection) {
    const QByteArray encoded = sql.toUtf8();
    // The SQL's byte length is passed explicitly, so the text is read up to the encoded size. When
    // compiling fails, m_statement can stay null; the destructor's sqlite3_finalize accepts a null
    // statement.
    m_prepareResult = sqlite3_prepare_v2(connection.handle(), encoded.constData(), int(encoded.size()),
                                         &m_statement, nullptr);
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(m_statement);
}

int SqliteStatement::bind(int index, const QVariant& value) {
    if (!value.isValid())
        return sqlite3_bind_null(m_statement, index);
    // Only qint64 and double bind as numbers. Every other type, including int and bool, takes the
    // default branch and is bound as its toString() text, so QVariant(int(5)) binds the TEXT "5".
    switch (value.typeId()) {
    case QMetaType::LongLong:
        return sqlite3_bind_int64(m_statement, index, value.toLongLong());
    case QMetaType::Double:
        return sqlite3_bind_double(m_statement, index, value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // A null data pointer would bind NULL; a zero-length blob must stay a (present) zero-length value.
        static const char empty = 0;
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because bytes and text are
        // locals that die when bind() returns.
        return sqlite3_bind_blob64(m_statement, index, bytes.isEmpty() ? &empty : bytes.constData(),
                                   sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
    }
    default: {
        const QByteArray text = value.toString().toUtf8();
        return sqlite3_bind_text64(m_statement, index, text.constData(), sqlite3_uint64(text.size()),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    }
}

int SqliteStatement::step() {
    return sqlite3_step(m_statement);
}

int SqliteStatement::reset() {
    // Clearing before rewinding keeps values from one run out of the next: any parameter left
    // unbound then reads as NULL.
    sqlite3_clear_bindings(m_statement);
    return sqlite3_reset(m_statement);
}

int SqliteStatement::columnCount() const {
    return sqlite3_column_count(m_statement);
}

QVariant SqliteStatement::column(int index) const {
    switch (sqlite3_column_type(m_statement, index)) {
    case SQLITE_INTEGER:
        return QVariant(qint64(sqlite3_column_int64(m_statement, index)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(m_statement, index));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, index));
        // The length is taken after the text pointer, so it counts the bytes of the UTF-8 form
        // that was just returned.
        return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(m_statement, index)));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(m_statement, index));
        // A zero-length blob can come back with a null pointer. Substituting "" still builds a
        // zero-length QByteArray, which keeps an empty blob apart from NULL, the same rule bind()
        // follows.
        return QVariant(QByteArray(data ? data : "", sqlite3_column_bytes(m_statement, index)));
    }
    default:
        // A NULL column, and any type not listed above, becomes an invalid QVariant.
        return QVariant();
    }
}

} // namespace vantaro::platform::store
