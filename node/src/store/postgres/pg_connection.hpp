// A thin owner of one PostgreSQL connection (libpq), blocking. Every
// statement that carries outside input passes it as a parameter, never in
// the SQL text.
//
// Threads: a connection is used by one thread at a time. Every call blocks
// on the network: never call one on an event-loop thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.hpp"

struct pg_conn;
struct pg_result;

namespace vondrel {

// A statement's rows, in text form.
class PgRows {
 public:
  PgRows() = default;
  explicit PgRows(pg_result* result);
  PgRows(PgRows&&) noexcept = default;
  PgRows& operator=(PgRows&&) noexcept = default;

  int count() const;
  bool is_null(int row, int column) const;
  std::string_view text(int row, int column) const;
  std::int64_t integer(int row, int column) const;

 private:
  friend class PgConnection;
  struct Free {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Free> result_;
};

// A notification received on a LISTENing connection.
struct PgNotification {
  int sender_pid = 0;  // the server process of the connection that sent it
  std::string channel;
  std::string payload;
};

class PgConnection {
 public:
  // Connects with `conninfo` (a postgresql:// URI or key=value text) and
  // sets UTF-8 as the client encoding. The error never repeats `conninfo`
  // (it may hold a password).
  static Result<PgConnection> connect(const std::string& conninfo);

  PgConnection(PgConnection&&) noexcept = default;
  PgConnection& operator=(PgConnection&&) noexcept = default;

  // Runs `sql` with text parameters $1, $2, … (nullptr is NULL). A failed
  // statement leaves its SQLSTATE in last_sqlstate().
  Result<PgRows> run(const char* sql, std::initializer_list<const std::string*> params = {});
  // Runs `sql`, which may hold several statements, without parameters.
  Status execute(const char* sql);

  // True once the connection to the server is gone (it must be replaced).
  bool broken() const;
  // The failed statement's SQLSTATE ("" when it failed before the server
  // answered, e.g. on a lost connection).
  const std::string& last_sqlstate() const { return last_sqlstate_; }
  // The failed statement's message.
  const std::string& last_error() const { return last_error_; }
  // True when the last failure means the server cannot be used for now: the
  // connection is gone, or the server is shutting down or starting up.
  bool last_failure_was_unavailable() const;

  // The server process serving this connection.
  int server_pid() const;

  // For LISTEN: the socket to wait on; reads what arrived and hands out the
  // notifications. consume() fails when the connection is gone.
  int socket() const;
  Status consume();
  std::optional<PgNotification> next_notification();

 private:
  struct Finish {
    void operator()(pg_conn* connection) const;
  };
  explicit PgConnection(pg_conn* connection);
  // `result` as rows, or the error it holds (noting its SQLSTATE).
  Result<PgRows> checked(pg_result* result);

  std::unique_ptr<pg_conn, Finish> connection_;
  std::string last_sqlstate_;
  std::string last_error_;
};

}  // namespace vondrel
