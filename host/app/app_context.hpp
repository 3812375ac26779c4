#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/app_config.hpp"
#include "assets/asset_table.hpp"
#include "assets/embedded_file.hpp"
#include "bridge/page_scripts.hpp"
#include "bridge/permission_table.hpp"
#include "common/status.hpp"

namespace vondrel {

// What the program reports about itself to the page.
struct PackageInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

// Everything the window shell needs to open the main window, assembled once
// at start-up and read-only afterwards.
struct ApplicationContext {
  const AppConfig* config = nullptr;
  SemanticVersion version;
  PackageInfo package;
  const AssetTable* assets = nullptr;
  std::span<const unsigned char> window_icon_png;  // 32 × 32 RGBA
  // The bridge: this process's random key, the compiled grants, and the page
  // scripts of the main window with the key and its label filled in.
  std::string bridge_key;
  std::shared_ptr<const PermissionTable> permissions;
  PageScriptSet page_scripts;
};

// Builds the context from the compiled configuration and the embedded tables,
// or says why it cannot be built. Touches neither the display nor the file
// system; reads the system's random source for the bridge key. Runs on the
// calling thread: nothing in it recurses or keeps large buffers on the stack.
Result<ApplicationContext> build_application_context(const AppConfig& config,
                                                     const AssetTable& assets);

}  // namespace vondrel
