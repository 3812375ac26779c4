#include "store/postgres/pg_connection.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <vector>

namespace vondrel {
namespace {

// libpq's messages end with a newline; the node's log lines do not. Empty
// when libpq says nothing.
std::string trimmed_message(const char* text) {
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// What the first of `texts` that says anything says, or a placeholder.
std::string described(std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    std::string message = trimmed_message(text);
    if (!message.empty()) return message;
  }
  return "database error";
}

}  // namespace

PgRows::PgRows(pg_result* result) : result_(result) {}

void PgRows::Free::operator()(pg_result* result) const { PQclear(result); }

int PgRows::count() const { return result_ ? PQntuples(result_.get()) : 0; }

bool PgRows::is_null(int row, int column) const {
  return PQgetisnull(result_.get(), row, column) != 0;
}

std::string_view PgRows::text(int row, int column) const {
  return std::string_view(PQgetvalue(result_.get(), row, column),
                          static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::int64_t PgRows::integer(int row, int column) const {
  const std::string_view value = text(row, column);
  std::int64_t number = 0;
  std::from_chars(value.data(), value.data() + value.size(), number);
  return number;
}

void PgConnection::Finish::operator()(pg_conn* connection) const { PQfinish(connection); }

PgConnection::PgConnection(pg_conn* connection) : connection_(connection) {}

Result<PgConnection> PgConnection::connect(const std::string& conninfo) {
  // Defaults first: what `conninfo` says overrides them. A lost server is
  // noticed within about half a minute even on an idle connection.
  const char* keys[] = {
      "connect_timeout",  "application_name", "keepalives_idle", "keepalives_interval",
      "keepalives_count", "dbname",           "client_encoding", nullptr};
  const char* values[] = {"5", "vondrel-node", "10", "5", "3", conninfo.c_str(), "UTF8", nullptr};
  pg_conn* raw = PQconnectdbParams(keys, values, 1);
  if (raw == nullptr) return Error{"cannot connect to the database: out of memory"};
  PgConnection connection(raw);
  if (PQstatus(raw) != CONNECTION_OK) {
    return Error{"cannot connect to the database: " + described({PQerrorMessage(raw)})};
  }
  return connection;
}

Result<PgRows> PgConnection::run(const char* sql,
                                 std::initializer_list<const std::string*> params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string* param : params) values.push_back(param ? param->c_str() : nullptr);
  return checked(PQexecParams(connection_.get(), sql, static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0));
}

Status PgConnection::execute(const char* sql) {
  auto rows = checked(PQexec(connection_.get(), sql));
  if (!rows) return rows.error();
  return Status::success();
}

Result<PgRows> PgConnection::checked(pg_result* result) {
  PgRows rows(result);
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    last_sqlstate_.clear();
    return rows;
  }
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  last_sqlstate_ = state != nullptr ? state : "";
  // A statement that never reached the server leaves its message on the
  // connection.
  last_error_ = described(
      {result ? PQresultErrorMessage(result) : nullptr, PQerrorMessage(connection_.get())});
  return Error{last_error_};
}

bool PgConnection::broken() const { return PQstatus(connection_.get()) != CONNECTION_OK; }

bool PgConnection::last_failure_was_unavailable() const {
  if (broken()) return true;
  // Class 08: connection exceptions; 57P01-57P03: the server is shutting
  // down or cannot take connections yet.
  return last_sqlstate_.starts_with("08") || last_sqlstate_ == "57P01" ||
         last_sqlstate_ == "57P02" || last_sqlstate_ == "57P03";
}

int PgConnection::server_pid() const { return PQbackendPID(connection_.get()); }

int PgConnection::socket() const { return PQsocket(connection_.get()); }

Status PgConnection::consume() {
  if (PQconsumeInput(connection_.get()) == 0 || broken()) {
    return Error{described({PQerrorMessage(connection_.get())})};
  }
  return Status::success();
}

std::optional<PgNotification> PgConnection::next_notification() {
  PGnotify* notify = PQnotifies(connection_.get());
  if (notify == nullptr) return std::nullopt;
  PgNotification notification{notify->be_pid, notify->relname, notify->extra};
  PQfreemem(notify);
  return notification;
}

}  // namespace vondrel
