#include "fuzz_secret.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz_check.hpp"

namespace vondrel::fuzz {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "vondrel-fuzz-XXXXXX").string();
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Secret load_secret_text(const fs::path& folder, std::string_view name, std::string_view text) {
  const fs::path file = folder / name;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto secret = Secret::load(file);
  FUZZ_CHECK(secret.ok());
  return std::move(secret).value();
}

}  // namespace vondrel::fuzz
