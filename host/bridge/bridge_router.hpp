#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/permission_table.hpp"
#include "common/status.hpp"

namespace vondrel {

class HttpBridge;

// The host's answer to one bridge call.
struct BridgeAnswer {
  enum class Kind {
    kValue,    // `text` is the JSON text of the call's result
    kError,    // `text` is the error text the page's promise is rejected with
    kDropped,  // no answer reaches the page
  };
  Kind kind = Kind::kDropped;
  std::string text;

  // A result: `result` as JSON text.
  static BridgeAnswer value(const boost::json::value& result);
  // A refusal or failure the page's promise is rejected with.
  static BridgeAnswer error(std::string text) { return {Kind::kError, std::move(text)}; }
};

// Answers a call. Must be invoked exactly once, on the window's thread.
using BridgeReply = std::function<void(BridgeAnswer)>;

// The windows the page may act on. Implemented by the window shell; every
// member is called on the window's thread.
class WindowControls {
 public:
  virtual ~WindowControls() = default;
  virtual bool has_window(std::string_view label) const = 0;
  virtual void minimize(std::string_view label) = 0;
  virtual void maximize(std::string_view label) = 0;
  virtual void unmaximize(std::string_view label) = 0;
  virtual bool is_maximized(std::string_view label) const = 0;
  virtual void close(std::string_view label) = 0;
  // The system moves the window with the pointer until the primary button is
  // released.
  virtual void start_dragging(std::string_view label) = 0;
  // Maximises a normal window, restores a maximised one; a window that is not
  // resizable stays as it is.
  virtual void toggle_maximize(std::string_view label) = 0;
};

// Hands an address to the system's default handler for its scheme.
// Implemented by the window shell.
class LinkLauncher {
 public:
  virtual ~LinkLauncher() = default;
  // Starts the handler and calls `done` on the window's thread once it has
  // been started (success) or the system refused (an error with the system's
  // text); does not wait for the handler to finish.
  virtual void launch(const std::string& address, std::function<void(Status)> done) = 0;
};

// The access token kept in the desktop's secret store between starts.
// Implemented by the window shell. Every member is called on the window's
// thread and calls `done` exactly once, on the window's thread, also when
// the store does not answer (then after a bounded wait, with an error). The
// token is never written to a file of the program's, a log or an error text.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Keeps `token` (non-empty UTF-8 without NUL) in place of any kept before.
  virtual void remember(std::string token, std::function<void(Status)> done) = 0;
  // The kept token, or none when nothing is kept.
  virtual void recall(std::function<void(Result<std::optional<std::string>>)> done) = 0;
  // Removes the kept token; succeeds too when none was kept.
  virtual void forget(std::function<void(Status)> done) = 0;
};

// What the bridge calls reach. `http` and `tokens` may be null (their
// operations then fail); `post_to_window_thread` runs a task on the window's thread and is
// called from the HTTP bridge's worker threads.
struct BridgeServices {
  WindowControls* windows = nullptr;
  LinkLauncher* opener = nullptr;
  HttpBridge* http = nullptr;
  TokenStore* tokens = nullptr;
  std::function<void(std::function<void()>)> post_to_window_thread;
};

// Checks each call of a page against the permission table and runs the
// granted ones. A call is JSON text {"id", "operation", "key", "args"}; the
// operation names are those of bridge/operations.hpp.
class BridgeRouter {
 public:
  // `table` must outlive the router; `process_key` is this process's bridge
  // key.
  BridgeRouter(const PermissionTable& table, std::string process_key, BridgeServices services);

  // Handles one call from the page of the window `window_label`, whose
  // current address is `page_url`. `reply` is invoked exactly once, on the
  // window's thread, possibly before handle() returns. A dropped call also
  // writes one line on standard error.
  void handle(std::string_view window_label, std::string_view page_url, std::string_view message,
              BridgeReply reply);

 private:
  const PermissionTable& table_;
  std::string key_;
  BridgeServices services_;
};

// The serialised origin of `url` ("scheme://host[:port]"), or empty when
// the address has none.
std::string serialized_origin(std::string_view url);

}  // namespace vondrel
