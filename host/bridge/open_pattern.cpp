#include "bridge/open_pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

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

// UTF mode with Unicode properties, so that \w is any Unicode word character;
// a line feed is the only line break, so "." matches everything else.
Code compile_open_pattern() {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(
      pcre2_compile_context_create(nullptr));
  if (!context) return nullptr;
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kOpenPattern.data()), kOpenPattern.size(),
                            PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, context.get()));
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
  return result >= 0;
}

}  // namespace vondrel
