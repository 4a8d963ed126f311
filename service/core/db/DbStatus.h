#pragma once
// Outcome of a database read: SQLite's result code and message, and the rows
// of a query. A failed read (locked, damaged, not open) is told apart from a
// read that found nothing.
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct [[nodiscard]] DbStatus {
    int code = SQLITE_OK;  // SQLite's result code; SQLITE_OK when the operation went well
    std::string message;   // SQLite's message (or the binding's); "" on success

    bool ok() const { return code == SQLITE_OK; }
    static DbStatus failure(int code, std::string message) { return DbStatus{code, std::move(message)}; }
};

// All rows of a query, or none with the failure: never a partial read.
template <typename T>
struct [[nodiscard]] DbRows {
    DbStatus status;
    std::vector<T> rows;

    bool ok() const { return status.ok(); }
};

// Thrown by the typed readers when the read failed; "no row" is no error.
// what() is SQLite's message.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(DbStatus status) : std::runtime_error(status.message), status_(std::move(status)) {}
    const DbStatus& status() const noexcept { return status_; }

private:
    DbStatus status_;
};
