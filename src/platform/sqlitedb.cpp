/*
 * Wraps one SQLite connection. prepare() binds parameters by position, and query() steps a
 * statement and hands each row to a callback as QVariants. exec() is query() without a callback,
 * and scalar() keeps the first value. transaction() brackets a callback between BEGIN IMMEDIATE
 * and COMMIT or ROLLBACK. On failure, SQLite's message goes to error_.
 */
#include "platform/sqlitedb.h"

namespace dz {

SqliteDb::~SqliteDb() {
    close();
}

bool SqliteDb::open(const QString& path, bool create, bool readOnly) {
    // Any earlier connection is closed first. A read-only open never gets the create flag, so a
    // missing file fails.
    close();
    int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (create && !readOnly) flags |= SQLITE_OPEN_CREATE;
    flags |= SQLITE_OPEN_FULLMUTEX;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr);
    // SQLite may return a handle even when opening fails; it is read for the message, then closed.
    if (rc != SQLITE_OK) {
        error_ = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("cannot open");
        if (db) sqlite3_close(db);
        return false;
    }
    db_ = db;
    // Locks held by another process are retried for up to 5000 ms before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    if (!readOnly) {
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
    }
    return true;
}

void SqliteDb::close() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

sqlite3_stmt* SqliteDb::prepare(const char* sql, const std::vector<QVariant>& params) {
    if (!db_) {
        error_ = QStringLiteral("database not open");
        return nullptr;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
        error_ = QString::fromUtf8(sqlite3_errmsg(db_));
        return nullptr;
    }
    // Placeholders are numbered from 1 in params order. Bool binds as 0 or 1, and unlisted types
    // bind as their toString() text.
    int i = 1;
    for (const QVariant& p : params) {
        int rc = SQLITE_OK;
        if (!p.isValid() || p.isNull()) {
            rc = sqlite3_bind_null(st, i);
        } else {
            switch (p.typeId()) {
                case QMetaType::Int:
                case QMetaType::UInt:
                case QMetaType::LongLong:
                case QMetaType::ULongLong:
                case QMetaType::Bool:
                    rc = sqlite3_bind_int64(st, i, p.toLongLong());
                    break;
                case QMetaType::Double:
                    rc = sqlite3_bind_double(st, i, p.toDouble());
                    break;
                case QMetaType::QByteArray: {
                    const QByteArray b = p.toByteArray();
                    // SQLITE_TRANSIENT makes SQLite copy the bytes, needed because b and u die at
                    // the end of their blocks.
                    rc = sqlite3_bind_blob(st, i, b.constData(), static_cast<int>(b.size()),
                                           SQLITE_TRANSIENT);
                    break;
                }
                default: {
                    const QByteArray u = p.toString().toUtf8();
                    rc = sqlite3_bind_text(st, i, u.constData(), static_cast<int>(u.size()),
                                           SQLITE_TRANSIENT);
                }
            }
        }
        if (rc != SQLITE_OK) {
            error_ = QString::fromUtf8(sqlite3_errmsg(db_));
            sqlite3_finalize(st);
            return nullptr;
        }
        ++i;
    }
    return st;
}

bool SqliteDb::exec(const char* sql, const std::vector<QVariant>& params) {
    return query(sql, params, nullptr);
}

bool SqliteDb::query(const char* sql, const std::vector<QVariant>& params,
                     const std::function<void(const std::vector<QVariant>&)>& row) {
    sqlite3_stmt* st = prepare(sql, params);
    if (!st) return false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Without a callback, rows are stepped through and dropped; this is how exec() runs.
        if (!row) continue;
        const int n = sqlite3_column_count(st);
        std::vector<QVariant> cols;
        cols.reserve(n);
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER:
                    cols.emplace_back(static_cast<qlonglong>(sqlite3_column_int64(st, c)));
                    break;
                case SQLITE_FLOAT:
                    cols.emplace_back(sqlite3_column_double(st, c));
                    break;
                case SQLITE_BLOB:
                    cols.emplace_back(
                        QByteArray(static_cast<const char*>(sqlite3_column_blob(st, c)),
                                   sqlite3_column_bytes(st, c)));
                    break;
                case SQLITE_NULL:
                    cols.emplace_back();
                    break;
                default:
                    cols.emplace_back(
                        QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                          sqlite3_column_bytes(st, c)));
            }
        }
        row(cols);
    }
    // Anything but SQLITE_DONE fails the call, though rows already passed to the callback stay
    // delivered.
    const bool ok = rc == SQLITE_DONE;
    if (!ok) error_ = QString::fromUtf8(sqlite3_errmsg(db_));
    sqlite3_finalize(st);
    return ok;
}

QVariant SqliteDb::scalar(const char* sql, const std::vector<QVariant>& params) {
    QVariant out;
    bool first = true;
    query(sql, params, [&](const std::vector<QVariant>& cols) {
        // No row and a failed query both leave out invalid, so scalar cannot tell them apart.
        if (first && !cols.empty()) out = cols[0];
        first = false;
    });
    return out;
}

qint64 SqliteDb::lastInsertId() const {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}
int SqliteDb::changes() const {
    return db_ ? sqlite3_changes(db_) : 0;
}

bool SqliteDb::transaction(const std::function<bool()>& body) {
    // IMMEDIATE takes the write lock up front, so waiting on another writer happens here under the
    // busy timeout. A false body or a failed COMMIT rolls back.
    if (!exec("BEGIN IMMEDIATE")) return false;
    if (body() && exec("COMMIT")) return true;
    exec("ROLLBACK");
    return false;
}

}  // namespace dz
