// A thin owner of one SQLite connection and its prepared statements. Every
// statement that carries outside input binds it as a parameter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/status.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vondrel {

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Binds parameter `index` (1-based). bind_text copies the text.
  void bind_text(int index, std::string_view text);
  // Like bind_text, without the copy: `text` must stay alive and unchanged
  // until reset().
  void bind_text_unowned(int index, std::string_view text);
  void bind_int64(int index, std::int64_t value);

  // Runs one step. Returns true when a row is ready, false when the
  // statement has finished; an error otherwise.
  Result<bool> step();

  // Column values of the current row; a text is valid until the next step()
  // or reset().
  std::string_view column_text(int column) const;
  std::int64_t column_int64(int column) const;

  // Makes the statement ready to run again and clears its bindings.
  void reset();

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

class SqliteConnection {
 public:
  // Opens (and with `create`, creates) the database file at `path`, with a
  // busy timeout so that another process's short write does not fail us.
  static Result<SqliteConnection> open(const std::filesystem::path& path, bool create);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) = delete;
  SqliteConnection(const SqliteConnection&) = delete;
  // Closes the connection. Statements prepared on it must be gone first.
  ~SqliteConnection();

  // Runs SQL text that carries no outside input.
  Status execute(std::string_view sql);

  // Prepares one statement; outside input goes in through its parameters.
  Result<SqliteStatement> prepare(std::string_view sql);

  // Runs a statement that yields one integer (e.g. a PRAGMA).
  Result<std::int64_t> query_integer(std::string_view sql);

  // True when the latest failed call on this connection failed for lack of
  // space: SQLITE_FULL (a write that ran out of room), or an I/O error whose
  // system error is ENOSPC or EDQUOT. Ask right after the failure: the next
  // call on the connection replaces what it reports.
  bool last_failure_was_out_of_space() const;

  // False when no transaction is open: never begun, ended, or rolled back
  // by SQLite itself after an I/O error or a full disk.
  bool in_transaction() const;

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace vondrel
