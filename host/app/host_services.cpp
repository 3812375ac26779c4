/*
 * Builds the services behind the window from the bottom up: the cookie store, then the HTTP bridge
 * that uses it, and the router once a window exists. Page messages then go to the router, which is
 * given the HTTP bridge along with the window's own services. A failure to open the cookie store
 * ends the start before the bridge is made.
 */
#include "app/host_services.hpp"

#include <utility>

#include "http/cookie_jar.hpp"
#include "http/http_bridge.hpp"

namespace vondrel {

Result<std::unique_ptr<HostServices>> HostServices::open(const ApplicationContext& context,
                                                         PlatformHooks hooks,
                                                         std::string extra_ca_pem) {
  Result<std::unique_ptr<CookieJar>> opened =
      CookieJar::open(cookie_store_file(hooks.user_data_folder, context.config->identifier));
  if (!opened) return Error{"cannot open the cookie store: " + opened.error().message};
  std::unique_ptr<CookieJar> cookies = std::move(opened).value();
  HttpBridgeSettings http_settings = HttpBridgeSettings::for_app(*context.config);
  http_settings.extra_ca_pem = std::move(extra_ca_pem);
  // The bridge is given the jar itself, not the pointer variable, so moving `cookies` into the
  // object below leaves that reference valid.
  auto http = std::make_unique<HttpBridge>(*cookies, std::move(http_settings));
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<HostServices>(
      new HostServices(context, std::move(hooks), std::move(cookies), std::move(http)));
}

HostServices::HostServices(const ApplicationContext& context, PlatformHooks hooks,
                           std::unique_ptr<CookieJar> cookies, std::unique_ptr<HttpBridge> http)
    : context_(context),
      hooks_(std::move(hooks)),
      cookies_(std::move(cookies)),
      http_(std::move(http)) {}

// Defined here because the header only forward-declares CookieJar and HttpBridge, and unique_ptr
// needs complete types to delete them.
HostServices::~HostServices() = default;

std::filesystem::path HostServices::cookie_store_file(const std::filesystem::path& user_data_folder,
                                                      std::string_view identifier) {
  return user_data_folder / identifier / ".cookies";
}

void HostServices::attach_window(WindowControls& windows, LinkLauncher& opener,
                                 TokenStore* tokens) {
  // The router gets a plain pointer to the HTTP bridge, so `http_` must stay declared before
  // `router_` to be destroyed after it.
  router_ = std::make_unique<BridgeRouter>(
      *context_.permissions, context_.bridge_key,
      BridgeServices{.windows = &windows,
                     .opener = &opener,
                     .http = http_.get(),
                     .tokens = tokens,
                     .post_to_window_thread = hooks_.post_to_main_thread});
}

void HostServices::handle_bridge_call(std::string_view page_url, std::string_view message,
                                      BridgeReply reply) {
  // `router_` is null until attach_window() has run.
  router_->handle(context_.config->main_window.label, page_url, message, std::move(reply));
}

void HostServices::page_replaced() { http_->release_all(); }

std::size_t HostServices::open_http_handles() const { return http_->open_handles(); }

}  // namespace vondrel
