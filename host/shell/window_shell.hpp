#pragma once

#include <map>
#include <string>

#include "app/app_context.hpp"
#include "common/status.hpp"

namespace vondrel {

// The seam between the program and the platform's window and web view. One
// backend file per platform implements it: the window and its controls, the
// link launcher, posting to the main thread and the asset scheme handler,
// and asks HostServices (app/host_services.hpp) for everything else. Nothing
// else includes a platform header.
struct ShellOptions {
  // Lets a WebDriver session take over the main window's web view. Only the
  // never-installed test variant of the program turns this on.
  bool allow_automation = false;

  // Test seams, set only by the test variant; the shipped program leaves
  // them empty. PEM certificates the HTTP bridge trusts besides its built-in
  // roots, and files served in place of the asset table's (path → content).
  std::string extra_ca_pem;
  std::map<std::string, std::string> asset_overrides;
  // When set, SIGUSR1 writes the number of handles the HTTP bridge holds
  // into this file, so a test can see what the page leaves behind.
  std::string handle_report_file;
};

// Opens the host's services (app/host_services.hpp) and the main window
// described by `context`, pointed at the root of the asset origin with the
// page scripts placed before the page's own, and runs the event loop on the
// calling thread until the window is closed. An error says why the window
// could not be opened or run.
Status run_window_shell(const ApplicationContext& context, const ShellOptions& options);

}  // namespace vondrel
