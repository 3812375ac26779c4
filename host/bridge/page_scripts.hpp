#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/embedded_file.hpp"
#include "common/status.hpp"

namespace vondrel {

// What the host fills into its page scripts before placing them.
struct PageScriptValues {
  std::string_view bridge_key;    // this process's bridge key
  std::string_view window_label;  // the label of the window the scripts go into
  std::string_view system_name;   // "linux", "windows" or "macos"
};

// The scripts of one window, ready to place: those of the page's own world
// in order, and the relay of the host's private world.
struct PageScriptSet {
  std::vector<std::string> page_world;
  std::string relay;
};

// Replaces every placeholder "@NAME@" of the compiled page scripts with its
// value: BRIDGE_KEY, WINDOW_LABEL, SYSTEM_NAME and the transport's
// CALL_EVENT, REPLY_EVENT, HANDLER_NAME and DROPPED_MARK. Values go into
// string literals, so each must consist of letters, digits, "_", "-" and
// "!" only. An error for a placeholder without a value or a value with any
// other character.
Result<PageScriptSet> assemble_page_scripts(std::span<const EmbeddedFile> page_world,
                                            const EmbeddedFile& relay,
                                            const PageScriptValues& values);

}  // namespace vondrel
