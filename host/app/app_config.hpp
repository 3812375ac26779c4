#pragma once

#include <string>
#include <string_view>

namespace vondrel {

// A semantic version "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]".
struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string prerelease, build;
};

// Parses `text` strictly (no leading zeros, no empty identifiers); false when
// it is not a semantic version.
bool parse_semantic_version(std::string_view text, SemanticVersion& out);

// Settings of the one window the program opens.
struct WindowConfig {
  std::string_view label;
  std::string_view title;
  int width = 0;   // logical pixels
  int height = 0;  // logical pixels
  bool resizable = true;
  bool decorations = false;  // the page draws its own title bar
  bool transparent = true;   // see-through where the page is
  bool shadow = true;
};

// The whole configuration of the program, fixed at build time.
struct AppConfig {
  std::string_view product_name;
  std::string_view version;     // must parse as a semantic version
  std::string_view identifier;  // reverse-domain; names the per-user data folder
  std::string_view asset_origin;
  std::string_view entry_page;  // path on the asset origin the window opens
  WindowConfig main_window;
};

// The compiled configuration.
const AppConfig& compiled_app_config();

}  // namespace vondrel
