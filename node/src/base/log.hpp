// Structured logs: one JSON object per line on standard error.
//
//   log::Line("request").field("method", "GET").field("status", 200).emit();
//
// Callers never pass a token, an Authorization header, a secret, a query
// string or a record's contents to a log line.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vondrel::log {

class Line {
 public:
  // Starts a line with the current UTC time and the event name.
  explicit Line(std::string_view event);

  Line& field(std::string_view key, std::string_view value);
  Line& field(std::string_view key, const char* value) {
    return field(key, std::string_view(value));
  }
  Line& field(std::string_view key, const std::string& value) {
    return field(key, std::string_view(value));
  }
  Line& field(std::string_view key, bool value);
  Line& field(std::string_view key, double value);
  template <std::integral Integer>
  requires(!std::same_as<Integer, bool>) Line& field(std::string_view key, Integer value) {
    return integer_field(key, static_cast<std::int64_t>(value));
  }

  // Writes the line with one write(2); lines from several threads never
  // interleave. A line is written at most once.
  void emit();

 private:
  Line& integer_field(std::string_view key, std::int64_t value);
  void append_key(std::string_view key);

  std::string text_;
  bool emitted_ = false;
};

// The completion handler of a coroutine started on its own (co_spawn): when
// the coroutine ended with an exception, writes an `event` line with the
// exception's text as "error". `event` is not copied: a string literal.
//
//   asio::co_spawn(executor, serve(), log::ExceptionLogger{"connection_error"});
struct ExceptionLogger {
  std::string_view event;
  void operator()(std::exception_ptr error) const;
};

// Turns per-request lines off (start, stop and error lines are always written).
void set_request_lines_enabled(bool enabled);
bool request_lines_enabled();

}  // namespace vondrel::log
