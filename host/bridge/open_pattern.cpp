#include "bridge/open_pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "common/ascii.hpp"

namespace vondrel {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

// UTF mode with Unicode properties, so that \w is any Unicode word character
// and \P{Cc} anything but a control character.
Code compile_open_pattern() {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(
      pcre2_compile_context_create(nullptr));
  if (!context) return nullptr;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kOpenPattern.data()), kOpenPattern.size(),
                            PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, context.get()));
}

// Whether a "mailto:" address's query (after "?", parameters split by "&")
// names a parameter that may attach a file.
bool asks_for_attachment(std::string_view address) {
  const auto query_start = address.find('?');
  if (query_start == std::string_view::npos) return false;
  std::string_view query = address.substr(query_start + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view parameter = query.substr(0, end);
    const std::string_view name = parameter.substr(0, parameter.find('='));
    if (name.find('%') != std::string_view::npos || ascii_lower(name.substr(0, 6)) == "attach") {
      return true;
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool matches_open_pattern(std::string_view address) {
  static const Code code = compile_open_pattern();
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!data) return false;
  // pcre2_match checks the subject's UTF-8 and fails with an error code (a
  // negative result) when it is not well-formed.
  int result = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(address.data()), address.size(),
                           0, 0, data.get(), nullptr);
  if (result < 0) return false;
  return !(address.starts_with("mailto:") && asks_for_attachment(address));
}

}  // namespace vondrel
