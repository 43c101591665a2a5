// Small SQLite helpers the catalog store's files share: a self-finalizing statement, running a
// statement text, and error texts. Backend-internal.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace kavlo::recognition {

// The text belongs to the latest call on db, so build it before any further call. A null db is
// what SQLite leaves when it cannot allocate a connection.
inline std::string sqliteError(sqlite3* db, const char* what) {
  return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

struct SqliteFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// A prepared statement that finalizes itself.
class Statement {
 public:
  // A failed prepare leaves the handle null, so check ok() before binding or stepping. Only the
  // first statement in sql is compiled.
  Statement(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    stmt_.reset(stmt);
  }
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_.get(); }
  void bindText(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so callers may pass a temporary, as
    // resetIndex does with the hashing name.
    sqlite3_bind_text(stmt_.get(), index, text.data(), int(text.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(stmt_.get()); }
  std::string text(int column) const {
    const unsigned char* value = sqlite3_column_text(stmt_.get(), column);
    // NULL reads as an empty string. The copy is needed because SQLite's pointer lasts only until
    // the next step.
    return value ? reinterpret_cast<const char*>(value) : "";
  }

 private:
  StatementHandle stmt_;
};

inline bool exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message ? message : sqlite3_errmsg(db);
  // Freed only after the text is copied into error; sqlite3_free accepts null.
  sqlite3_free(message);
  return false;
}

}  // namespace kavlo::recognition
