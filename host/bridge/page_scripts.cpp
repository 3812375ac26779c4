/*
 * Fills the values of one window into the embedded page scripts and hands the finished texts back
 * as one set. The value table is built and checked once, then each page-world script and the relay
 * go through the same substitution against it. A bad value or an unknown placeholder ends the work
 * with an error, so a caller gets a full set or none.
 */
#include "bridge/page_scripts.hpp"

#include <map>

#include "bridge/bridge_transport.hpp"

namespace vondrel {
namespace {

using Values = std::map<std::string_view, std::string_view>;

// Quotes, backslashes, line breaks and "@" all fail this test, which is why values need no
// escaping. An empty value passes here and is refused by the caller.
bool is_literal_safe(std::string_view value) {
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '!';
    if (!ok) return false;
  }
  return true;
}

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

Result<std::string> fill(std::string_view source, const Values& values) {
  std::string out;
  out.reserve(source.size());
  std::size_t at = 0;
  while (at < source.size()) {
    std::size_t open = source.find('@', at);
    if (open == std::string_view::npos) break;
    std::size_t close = open + 1;
    while (close < source.size() && is_name_char(source[close])) ++close;
    // A name needs at least one character and a closing "@". In "x@@CALL_EVENT@" the first "@" has
    // no name, so "x@" is copied and scanning resumes at the second "@", which opens the real
    // placeholder.
    if (close == open + 1 || close >= source.size() || source[close] != '@') {
      out.append(source.substr(at, open + 1 - at));  // a lone "@" is kept as it is
      at = open + 1;
      continue;
    }
    std::string_view name = source.substr(open + 1, close - open - 1);
    auto value = values.find(name);
    if (value == values.end()) {
      return Error{"no value for the page script placeholder @" + std::string(name) + "@"};
    }
    out.append(source.substr(at, open - at));
    // Inserted text is not scanned again: the search goes on in the source behind the closing "@".
    out.append(value->second);
    at = close + 1;
  }
  out.append(source.substr(at));
  return out;
}

std::string_view text_of(const EmbeddedFile& file) {
  return {reinterpret_cast<const char*>(file.data), file.size};
}

}  // namespace

Result<PageScriptSet> assemble_page_scripts(std::span<const EmbeddedFile> page_world,
                                            const EmbeddedFile& relay,
                                            const PageScriptValues& values) {
  const Values filled = {
      {"BRIDGE_KEY", values.bridge_key},
      {"WINDOW_LABEL", values.window_label},
      {"SYSTEM_NAME", values.system_name},
      {"CALL_EVENT", bridge_transport::kCallEvent},
      {"REPLY_EVENT", bridge_transport::kReplyEvent},
      {"HANDLER_NAME", bridge_transport::kMessageHandler},
      {"DROPPED_MARK", bridge_transport::kDroppedMark},
  };
  for (const auto& [name, value] : filled) {
    if (value.empty() || !is_literal_safe(value)) {
      return Error{"the value for the page script placeholder @" + std::string(name) +
                   "@ is empty or holds characters a string literal cannot take as they are"};
    }
  }
  PageScriptSet set;
  for (const EmbeddedFile& script : page_world) {
    Result<std::string> text = fill(text_of(script), filled);
    if (!text) return text.error();
    set.page_world.push_back(std::move(text).value());
  }
  Result<std::string> relay_text = fill(text_of(relay), filled);
  if (!relay_text) return relay_text.error();
  set.relay = std::move(relay_text).value();
  return set;
}

}  // namespace vondrel
