#pragma once

#include <sqlite3.h>

#include <QString>
#include <QVariant>
#include <functional>
#include <initializer_list>
#include <vector>

namespace dz {

// A small RAII wrapper over one SQLite connection. Every statement is
// prepared and bound: values never become part of the SQL text.
class SqliteDb {
  public:
    SqliteDb() = default;
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Opens (creating if asked) the database file; WAL journal, synchronous
    // writes, a busy time-out so that two processes can share the file.
    bool open(const QString& path, bool create = true, bool readOnly = false);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    QString lastError() const { return error_; }

    // Runs one statement with bound parameters (QString, int, qint64, double,
    // QByteArray, null QVariant). Returns false on any failure.
    bool exec(const char* sql, const std::vector<QVariant>& params = {});
    // Runs a query; `row` receives each result row's columns.
    bool query(const char* sql, const std::vector<QVariant>& params,
               const std::function<void(const std::vector<QVariant>&)>& row);
    // First column of the first row, or an invalid QVariant.
    QVariant scalar(const char* sql, const std::vector<QVariant>& params = {});
    qint64 lastInsertId() const;
    int changes() const;

    // Runs `body` in one transaction; commits when it returns true.
    bool transaction(const std::function<bool()>& body);

    sqlite3* handle() const { return db_; }

  private:
    sqlite3_stmt* prepare(const char* sql, const std::vector<QVariant>& params);
    sqlite3* db_ = nullptr;
    QString error_;
};

}  // namespace dz
