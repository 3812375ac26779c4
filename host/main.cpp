// Process entry of the desktop program.
//
// Start-up order: the application context, built on a thread of its own with
// an 8 MiB stack while the main thread waits, then the main window and its
// event loop on the main thread. Every start-up failure is fatal: one line on
// standard error and exit status 101. The process ends when the window does.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/app_context.hpp"
#include "shell/window_shell.hpp"

namespace {

constexpr int kFatalExitStatus = 101;

[[noreturn]] void fail_start_up(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(kFatalExitStatus);
}

}  // namespace

#ifdef VONDREL_ALLOW_AUTOMATION
// The test-only variant: a WebDriver session may drive the window when the
// program is started with --automation. Never installed.
int main(int argc, char** argv) {
  vondrel::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.allow_automation = true;
  }
#else
// The shipped program reads no arguments and no environment variables.
int main() {
  vondrel::ShellOptions options;
#endif
  const vondrel::AppConfig& config = vondrel::compiled_app_config();

  vondrel::ApplicationContext context;
  vondrel::ContextError build_error;
  std::string thread_error;
  if (!vondrel::build_application_context_on_thread(config, vondrel::AssetTable::embedded(),
                                                    context, build_error, thread_error)) {
    fail_start_up("unable to create thread with 8MiB stack: " + thread_error);
  }
  if (build_error) {
    fail_start_up("the generated application context failed during creation: " +
                  build_error.message);
  }

  vondrel::ShellResult result = vondrel::run_window_shell(context, options);
  if (!result.ok) fail_start_up("error while running the application: " + result.error);
  return 0;
}
