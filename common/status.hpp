// Errors as values. Modules report failures by returning an Error inside a
// Result or Status; no exception crosses a module boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vondrel {

// What kind of failure an Error is. Only the few places that act
// differently on a failure look at its kind; everything else reports the
// text. A kind is added when some caller has to tell it apart, not before.
enum class ErrorKind {
  // Nothing any caller tells apart: the text says what failed. The kind of
  // an Error made from a text alone.
  other,
  // Refused at once, with nothing done: too much is waiting already, or the
  // service is stopping. A later try may be taken.
  busy,
  // What holds the data cannot be reached for now (a database server that
  // is down or restarting). A later try may succeed.
  unavailable,
  // The disk has no room for what was to be written; none of it was kept.
  no_space,
  // What was to be written would take its owner over the room it is
  // allowed; none of it was kept. Waiting does not help: room is made by
  // keeping less.
  over_quota,
};

// A failure: its kind, for the code that acts on it, and a short,
// self-contained text for an operator or a client (logs, answers), which
// no code reads to decide anything. The text never contains a token, a
// secret or a record's contents.
//
//   Error{"cannot open the database"}          // kind other
//   Error::unavailable("the database is unavailable")
//   if (result.error().is(ErrorKind::no_space)) ...
class Error {
 public:
  Error() = default;
  // An error of kind `other`.
  explicit Error(std::string message) : message(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message(std::move(message)), kind_(kind) {}

  static Error busy(std::string message) { return Error(ErrorKind::busy, std::move(message)); }
  static Error unavailable(std::string message) {
    return Error(ErrorKind::unavailable, std::move(message));
  }
  static Error no_space(std::string message) {
    return Error(ErrorKind::no_space, std::move(message));
  }
  static Error over_quota(std::string message) {
    return Error(ErrorKind::over_quota, std::move(message));
  }

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // For people only: compare kinds, never this text.
  std::string message;

 private:
  ErrorKind kind_ = ErrorKind::other;
};

// Either a value of T or an Error. Callers check ok() before value().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  // Requires !ok().
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}

  static Status success() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  // Requires !ok().
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace vondrel
