#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vondrel {

// The outcome of an HTTP bridge operation: a value, or a one-line error text
// meant to reach the page as the message of the rejection. Nothing in the
// bridge throws across its interface; every failure is one of these.
template <class T>
class BridgeResult {
 public:
  static BridgeResult ok(T value) { return BridgeResult(std::in_place_index<0>, std::move(value)); }
  static BridgeResult fail(std::string error) {
    return BridgeResult(std::in_place_index<1>, std::move(error));
  }

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Only when has_value().
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }

  // Only when !has_value().
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, class U>
  BridgeResult(std::in_place_index_t<I> index, U&& value) : state_(index, std::forward<U>(value)) {}

  std::variant<T, std::string> state_;
};

}  // namespace vondrel
