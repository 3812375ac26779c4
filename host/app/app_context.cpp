#include "app/app_context.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "bridge/bridge_key.hpp"

namespace vondrel {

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

ContextError build_application_context(const AppConfig& config, const AssetTable& assets,
                                       ApplicationContext& out) {
  ApplicationContext context;
  context.config = &config;
  if (!parse_semantic_version(config.version, context.version)) {
    return {"version '" + std::string(config.version) + "' is not a semantic version"};
  }
  context.package = {std::string(config.product_name), std::string(config.version),
                     std::string(config.identifier)};
  if (!assets.contains("/index.html")) return {"the asset table has no /index.html"};
  context.assets = &assets;
  if (kWindowIconCount != 1 || kWindowIcon[0].size == 0) return {"no window icon compiled in"};
  context.window_icon_png = {kWindowIcon[0].data, kWindowIcon[0].size};

  std::optional<std::string> key = create_bridge_key();
  if (!key) return {std::string("cannot read the system's random source for the bridge key: ") +
                    std::strerror(errno)};
  context.bridge_key = std::move(*key);
  Result<PermissionTable> permissions = compiled_permission_table();
  if (!permissions) return {permissions.error().message};
  context.permissions = std::make_shared<const PermissionTable>(std::move(permissions).value());
  if (kBridgeRelayScriptCount != 1) return {"no bridge relay script compiled in"};
  std::string script_error;
  if (!assemble_page_scripts({kPageScripts, kPageScriptsCount}, kBridgeRelayScript[0],
                             {.bridge_key = context.bridge_key,
                              .window_label = config.main_window.label,
                              .system_name = kSystemName},
                             context.page_scripts, script_error)) {
    return {script_error};
  }
  out = std::move(context);
  return {};
}

namespace {

struct ContextJob {
  const AppConfig* config;
  const AssetTable* assets;
  ApplicationContext* out;
  ContextError error;
};

void* run_context_job(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->error = build_application_context(*job->config, *job->assets, *job->out);
  return nullptr;
}

}  // namespace

bool build_application_context_on_thread(const AppConfig& config, const AssetTable& assets,
                                         ApplicationContext& out, ContextError& build_error,
                                         std::string& thread_error) {
  ContextJob job{&config, &assets, &out, {}};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kContextThreadStackSize);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_context_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    thread_error = std::strerror(rc);
    return false;
  }
  pthread_setname_np(thread, "context-create");
  pthread_join(thread, nullptr);
  build_error = std::move(job.error);
  return true;
}

}  // namespace vondrel
