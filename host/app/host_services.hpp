#pragma once

// The host's services behind the main window, the same on every platform:
// the cookie store, the HTTP bridge and the bridge router. A window backend
// implements the window, its controls, the link launcher, the token store,
// posting to the main thread and the asset scheme handler; for everything
// else it asks the HostServices it opens.
//
// Threads. Every member function is called on the main thread, the thread
// that runs the backend's event loop and owns the window. The HTTP bridge
// answers on its worker thread; those answers reach the page through
// PlatformHooks::post_to_main_thread, so every BridgeReply runs on the main
// thread. The cookie store writes on a thread of its own.
//
// Lifetimes. The ApplicationContext, and the window controls, the link
// launcher and the token store given to attach_window(), must outlive the
// services. Destroying the services tears down, in order, the router, the
// HTTP bridge (its transfers are aborted and its pending callbacks dropped,
// so nothing is posted afterwards) and the cookie store (after a pending
// write finishes).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "bridge/bridge_router.hpp"
#include "common/status.hpp"

namespace vondrel {

class CookieJar;
class HttpBridge;

// What the services need from the platform.
struct PlatformHooks {
  // The folder of per-user data ($XDG_DATA_HOME on Linux); the cookie store
  // lives in its subfolder named after the program's identifier.
  std::filesystem::path user_data_folder;
  // Runs a task on the main thread; callable from any thread.
  std::function<void(std::function<void()>)> post_to_main_thread;
};

class HostServices {
 public:
  // Opens the cookie store (<user data folder>/<identifier>/.cookies) and
  // starts the HTTP bridge on it. `extra_ca_pem`: PEM certificates the HTTP
  // bridge trusts besides its built-in roots (tests only; the program passes
  // none). Fails with "cannot open the cookie store: <why>".
  static Result<std::unique_ptr<HostServices>> open(const ApplicationContext& context,
                                                    PlatformHooks hooks, std::string extra_ca_pem);

  ~HostServices();
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  // The cookie store's file for a program with `identifier`.
  static std::filesystem::path cookie_store_file(const std::filesystem::path& user_data_folder,
                                                 std::string_view identifier);

  // Connects the bridge to the main window once it exists: its controls,
  // the link launcher and the desktop's secret store for the remembered
  // token (none: the token operations fail). Called once, before the first
  // bridge call.
  void attach_window(WindowControls& windows, LinkLauncher& opener, TokenStore* tokens = nullptr);

  // One bridge call from the page of the main window, whose address is
  // `page_url`; `reply` is invoked exactly once, on the main thread (see
  // BridgeRouter::handle).
  void handle_bridge_call(std::string_view page_url, std::string_view message, BridgeReply reply);

  // The main window's page has been replaced (a new page committed, or its
  // web process ended): nobody can read the old page's answers any more, so
  // every open HTTP bridge handle is released.
  void page_replaced();

  // Handles the HTTP bridge holds now (HttpBridge::open_handles).
  std::size_t open_http_handles() const;

 private:
  HostServices(const ApplicationContext& context, PlatformHooks hooks,
               std::unique_ptr<CookieJar> cookies, std::unique_ptr<HttpBridge> http);

  const ApplicationContext& context_;
  PlatformHooks hooks_;
  // Declared in the order they depend on each other; destroyed in reverse.
  std::unique_ptr<CookieJar> cookies_;
  std::unique_ptr<HttpBridge> http_;
  std::unique_ptr<BridgeRouter> router_;  // set by attach_window()
};

}  // namespace vondrel
