// Process entry of the desktop program.
//
// Start-up order: the application context, then the main window and its
// event loop, all on the main thread. Every start-up failure is fatal: one
// line on standard error and exit status 101. The process ends when the
// window does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/app_context.hpp"
#include "shell/window_shell.hpp"
#include "web/deployment_scopes.hpp"

namespace {

constexpr int kFatalExitStatus = 101;

[[noreturn]] void fail_start_up(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(kFatalExitStatus);
}

#ifdef VONDREL_ALLOW_AUTOMATION
std::string read_test_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_start_up("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
#endif

}  // namespace

#ifdef VONDREL_ALLOW_AUTOMATION
// The test-only variant; never installed. Its arguments:
//   --automation                 a WebDriver session may drive the window
//   --test-ca-file=FILE          the HTTP bridge also trusts these PEM certificates
//   --test-allow-origin=ORIGIN   the HTTP bridge may also reach ORIGIN (repeatable)
//   --test-asset=PATH=FILE       the asset PATH is served with FILE's content (repeatable)
//   --test-handle-report=FILE    on SIGUSR1, the HTTP bridge's open handles are counted into FILE
int main(int argc, char** argv) {
  vondrel::ShellOptions options;
  std::vector<std::string> extra_origins;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value_of = [&](std::string_view flag) -> const char* {
      return arg.rfind(flag, 0) == 0 ? argv[i] + flag.size() : nullptr;
    };
    if (arg == "--automation") {
      options.allow_automation = true;
    } else if (const char* file = value_of("--test-ca-file=")) {
      options.extra_ca_pem += read_test_file(file);
    } else if (const char* origin = value_of("--test-allow-origin=")) {
      extra_origins.push_back(std::string(origin) + "/*");
    } else if (const char* file = value_of("--test-handle-report=")) {
      options.handle_report_file = file;
    } else if (const char* asset = value_of("--test-asset=")) {
      std::string pair = asset;
      std::size_t eq = pair.find('=');
      if (eq == std::string::npos) fail_start_up("--test-asset wants PATH=FILE");
      options.asset_overrides[pair.substr(0, eq)] = read_test_file(pair.substr(eq + 1));
    } else {
      fail_start_up("unknown argument " + arg);
    }
  }
#else
// The shipped program reads no arguments. Of the environment, its own code
// reads only the proxy variables (http_proxy, https_proxy, all_proxy,
// no_proxy and their upper-case forms) for the HTTP bridge's requests; GTK
// and WebKit read theirs as usual.
int main() {
  vondrel::ShellOptions options;
#endif
  const vondrel::AppConfig& config = vondrel::compiled_app_config();

  vondrel::Result<vondrel::ApplicationContext> built =
      vondrel::build_application_context(config, vondrel::AssetTable::embedded());
  if (!built) {
    fail_start_up("the generated application context failed during creation: " +
                  built.error().message);
  }
  vondrel::ApplicationContext context = std::move(built).value();

#ifdef VONDREL_ALLOW_AUTOMATION
  if (!extra_origins.empty()) {
    std::span<const std::string_view> compiled = vondrel::compiled_url_allow_patterns();
    std::vector<std::string_view> patterns(compiled.begin(), compiled.end());
    patterns.insert(patterns.end(), extra_origins.begin(), extra_origins.end());
    vondrel::Result<vondrel::PermissionTable> table = vondrel::window_capability_table(
        std::string(config.asset_origin), config.main_window.label, patterns);
    if (!table) {
      fail_start_up("the generated application context failed during creation: " +
                    table.error().message);
    }
    context.permissions =
        std::make_shared<const vondrel::PermissionTable>(std::move(table).value());
  }
#endif
  vondrel::Status result = vondrel::run_window_shell(context, options);
  if (!result) fail_start_up("error while running the application: " + result.error().message);
  return 0;
}
