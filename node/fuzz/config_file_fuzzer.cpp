// A node's config file. Whatever it holds, reading it either fails with a
// message or yields settings that mean the same on the command line, and
// a configuration built from them keeps every documented bound.
#include <boost/asio/ip/address.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/server_config.hpp"
#include "common/ascii.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vondrel;

// The input as a file the config reader can open by name.
class InputFile {
 public:
  InputFile() : fd_(::memfd_create("vondrel-fuzz-config", MFD_CLOEXEC)) { FUZZ_CHECK(fd_ >= 0); }
  ~InputFile() { ::close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::string hold(const std::uint8_t* data, std::size_t size) {
    FUZZ_CHECK(::ftruncate(fd_, 0) == 0);
    FUZZ_CHECK(::pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size));
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

bool same_names_and_values(const std::vector<Setting>& a, const std::vector<Setting>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Setting& x, const Setting& y) {
    return x.name == y.name && x.value == y.value;
  });
}

void check_bounds(const ServerConfig& config) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(config.listen.host, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK((!config.data_dir.empty() || config.database) && !config.secret_file.empty());
  FUZZ_CHECK(!config.database || config.database->starts_with("postgresql://") ||
             config.database->starts_with("postgres://"));
  FUZZ_CHECK(!config.database || config.max_record_id_bytes <= 7680);
  for (std::size_t n = 0; n < config.allowed_origins.size(); ++n) {
    const std::string& origin = config.allowed_origins[n];
    FUZZ_CHECK(is_origin(origin) && origin != "*" && origin != "null");
    FUZZ_CHECK(std::find(config.allowed_origins.begin() + static_cast<std::ptrdiff_t>(n) + 1,
                         config.allowed_origins.end(), origin) == config.allowed_origins.end());
  }
  FUZZ_CHECK(config.max_body_bytes >= 1024 && config.max_body_bytes <= 1024ull * 1024 * 1024);
  FUZZ_CHECK(config.max_record_id_bytes >= 1 && config.max_record_id_bytes <= 65536);
  FUZZ_CHECK(config.max_listeners_per_account >= 1);
  FUZZ_CHECK(config.keep_alive.count() >= 1 && config.keep_alive.count() <= 3600);
  FUZZ_CHECK(config.history_versions <= 1000);
  FUZZ_CHECK(config.threads >= 1 && config.threads <= 64);
  FUZZ_CHECK(config.tls_cert.has_value() == config.tls_key.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InputFile input;
  const auto read = read_config_file(input.hold(data, size));
  if (!read.ok()) {
    FUZZ_CHECK(!read.error().message.empty());
    return 0;
  }
  const std::vector<Setting>& settings = read.value();

  const auto& names = server_setting_names();
  for (const Setting& s : settings) {
    FUZZ_CHECK(std::any_of(names.begin(), names.end(),
                           [&](const SettingName& n) { return n.name == s.name; }));
    FUZZ_CHECK(!s.value.empty() && trim_blanks(s.value) == s.value);
    FUZZ_CHECK(s.value.find('\n') == std::string::npos);
  }

  // The same settings given as options.
  std::vector<const char*> argv = {"vondrel-node", "serve"};
  std::vector<std::string> options;
  options.reserve(settings.size());
  for (const Setting& s : settings) options.push_back("--" + s.name);
  for (std::size_t n = 0; n < settings.size(); ++n) {
    argv.push_back(options[n].c_str());
    argv.push_back(settings[n].value.c_str());
  }
  const auto command = parse_command_line(static_cast<int>(argv.size()), argv.data());
  const bool repeats_a_single_setting =
      std::any_of(settings.begin(), settings.end(), [&](const Setting& s) {
        const auto spec = std::find_if(names.begin(), names.end(),
                                       [&](const SettingName& n) { return n.name == s.name; });
        return !spec->repeatable &&
               std::count_if(settings.begin(), settings.end(),
                             [&](const Setting& t) { return t.name == s.name; }) > 1;
      });
  // A value with a NUL ends early as a C string: the command line cannot carry it.
  const bool has_nul = std::any_of(settings.begin(), settings.end(), [](const Setting& s) {
    return s.value.find('\0') != std::string::npos;
  });
  if (!repeats_a_single_setting && !has_nul) {
    FUZZ_CHECK(command.ok());
    const auto* serve = std::get_if<ServeCommand>(&command.value());
    FUZZ_CHECK(serve != nullptr && !serve->config_file);
    FUZZ_CHECK(same_names_and_values(serve->settings, settings));
  }

  // From the file or from the command line, the settings build the same configuration.
  const auto from_file = build_server_config(settings, {});
  const auto from_command_line = build_server_config({}, settings);
  FUZZ_CHECK(from_file.ok() == from_command_line.ok());
  if (!from_file.ok()) return 0;
  check_bounds(from_file.value());
  FUZZ_CHECK(from_file->allowed_origins == from_command_line->allowed_origins);
  FUZZ_CHECK(from_file->listen.host == from_command_line->listen.host &&
             from_file->listen.port == from_command_line->listen.port);
  FUZZ_CHECK(from_file->max_body_bytes == from_command_line->max_body_bytes);
  return 0;
}
