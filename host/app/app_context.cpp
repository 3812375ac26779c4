#include "app/app_context.hpp"

#include <pthread.h>

#include <cstring>

namespace vondrel {

extern const EmbeddedFile kWindowIcon[];
extern const std::size_t kWindowIconCount;
extern const EmbeddedFile kPageScripts[];
extern const std::size_t kPageScriptsCount;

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
  context.page_scripts = {kPageScripts, kPageScriptsCount};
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
