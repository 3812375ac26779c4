/*
 * Assembles the start-up context step by step and returns the first failure as an error, so a
 * caller never sees a half-filled context. The configuration, asset table and icon bytes are
 * referred to, not copied, and must outlive the context. The bridge key is made before the page
 * scripts because they are built with it.
 */
#include "app/app_context.hpp"

#include "bridge/bridge_key.hpp"

namespace vondrel {

// The arrays are declared without a bound, so their length is unknown here and each comes with a
// count.
extern const EmbeddedFile kWindowIcon[];
extern const std::size_t kWindowIconCount;
extern const EmbeddedFile kPageScripts[];
extern const std::size_t kPageScriptsCount;
extern const EmbeddedFile kBridgeRelayScript[];
extern const std::size_t kBridgeRelayScriptCount;

// The name the drag-region script is given for the system it runs on.
constexpr std::string_view kSystemName =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#else
    "linux";
#endif

Result<ApplicationContext> build_application_context(const AppConfig& config,
                                                     const AssetTable& assets) {
  ApplicationContext context;
  context.config = &config;
  if (!parse_semantic_version(config.version, context.version)) {
    return Error{"version '" + std::string(config.version) + "' is not a semantic version"};
  }
  context.package = {std::string(config.product_name), std::string(config.version),
                     std::string(config.identifier)};
  if (!assets.contains("/index.html")) return Error{"the asset table has no /index.html"};
  context.assets = &assets;
  // The count is tested first, so entry 0 is read only when it exists.
  if (kWindowIconCount != 1 || kWindowIcon[0].size == 0) return Error{"no window icon compiled in"};
  context.window_icon_png = {kWindowIcon[0].data, kWindowIcon[0].size};

  Result<std::string> key = create_bridge_key();
  if (!key) return key.error();
  context.bridge_key = std::move(key).value();
  Result<PermissionTable> permissions = compiled_permission_table();
  if (!permissions) return permissions.error();
  // Copies of the context share this one table, and the const type keeps them from changing it.
  context.permissions = std::make_shared<const PermissionTable>(std::move(permissions).value());
  if (kBridgeRelayScriptCount != 1) return Error{"no bridge relay script compiled in"};
  // The scripts get the same key the context keeps, which HostServices later hands to the router.
  Result<PageScriptSet> scripts =
      assemble_page_scripts({kPageScripts, kPageScriptsCount}, kBridgeRelayScript[0],
                            {.bridge_key = context.bridge_key,
                             .window_label = config.main_window.label,
                             .system_name = kSystemName});
  if (!scripts) return scripts.error();
  context.page_scripts = std::move(scripts).value();
  return context;
}

}  // namespace vondrel
