#include "shell/page_attention.hpp"

#include <cctype>
#include <memory>

namespace vondrel {
namespace {

using OriginPtr = std::unique_ptr<WebKitSecurityOrigin, decltype(&webkit_security_origin_unref)>;

OriginPtr origin_of(const char* uri) {
  return OriginPtr(uri ? webkit_security_origin_new_for_uri(uri) : nullptr,
                   &webkit_security_origin_unref);
}

bool same_origin(WebKitSecurityOrigin* a, WebKitSecurityOrigin* b) {
  if (!a || !b) return false;
  const char* pa = webkit_security_origin_get_protocol(a);
  const char* pb = webkit_security_origin_get_protocol(b);
  const char* ha = webkit_security_origin_get_host(a);
  const char* hb = webkit_security_origin_get_host(b);
  return pa && pb && ha && hb && std::string_view(pa) == pb && std::string_view(ha) == hb &&
         webkit_security_origin_get_port(a) == webkit_security_origin_get_port(b);
}

struct NotificationGrant {
  std::string origin;
  GtkWindow* window;
};

struct AttentionState {
  GtkWindow* window;
  std::string base_title;
  std::string prefix;  // the unread total shown now, "" for none
};

void on_notification_clicked(WebKitNotification*, gpointer window) {
  gtk_window_present(GTK_WINDOW(window));
}

void show_title(AttentionState& state, WebKitWebView* view) {
  const char* title = webkit_web_view_get_title(view);
  std::string prefix = unread_prefix(title ? title : "").value_or("");
  if (prefix == state.prefix) return;
  bool grew = !prefix.empty() && prefix != state.prefix;
  state.prefix = prefix;
  gtk_window_set_title(state.window, (prefix + state.base_title).c_str());
  if (prefix.empty())
    gtk_window_set_urgency_hint(state.window, FALSE);
  else if (grew && !gtk_window_is_active(state.window))
    gtk_window_set_urgency_hint(state.window, TRUE);
}

}  // namespace

std::optional<std::string> unread_prefix(std::string_view title) {
  if (title.size() < 4 || title[0] != '(') return std::nullopt;
  size_t at = 1;
  while (at < title.size() && std::isdigit(static_cast<unsigned char>(title[at]))) at++;
  if (at == 1 || at - 1 > 6) return std::nullopt;
  if (at < title.size() && title[at] == '+') at++;
  if (title.substr(at, 2) != ") ") return std::nullopt;
  return std::string(title.substr(0, at + 2));
}

void allow_page_notifications(WebKitWebContext* context, WebKitWebView* view, GtkWindow* window,
                              std::string origin) {
  auto* grant = new NotificationGrant{std::move(origin), window};
  g_object_set_data_full(G_OBJECT(view), "vondrel-notification-grant", grant,
                         [](gpointer data) { delete static_cast<NotificationGrant*>(data); });

  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(+[](WebKitWebContext* context, gpointer data) {
                     auto* grant = static_cast<NotificationGrant*>(data);
                     OriginPtr own = origin_of(grant->origin.c_str());
                     if (!own) return;
                     GList* allowed = g_list_append(nullptr, own.get());
                     webkit_web_context_initialize_notification_permissions(context, allowed,
                                                                            nullptr);
                     g_list_free(allowed);
                   }),
                   grant);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request,
                                  gpointer data) -> gboolean {
                     if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
                     auto* grant = static_cast<NotificationGrant*>(data);
                     OriginPtr own = origin_of(grant->origin.c_str());
                     OriginPtr asking = origin_of(webkit_web_view_get_uri(view));
                     if (same_origin(own.get(), asking.get()))
                       webkit_permission_request_allow(request);
                     else
                       webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   grant);
  // Shown by WebKit's own handler, which runs after this one.
  g_signal_connect(
      view, "show-notification",
      G_CALLBACK(
          +[](WebKitWebView*, WebKitNotification* notification, gpointer window) -> gboolean {
            g_signal_connect(notification, "clicked", G_CALLBACK(on_notification_clicked), window);
            return FALSE;
          }),
      window);
}

void follow_page_attention(WebKitWebView* view, GtkWindow* window, std::string base_title) {
  auto* state = new AttentionState{window, std::move(base_title), ""};
  g_object_set_data_full(G_OBJECT(view), "vondrel-attention", state,
                         [](gpointer data) { delete static_cast<AttentionState*>(data); });
  g_signal_connect(view, "notify::title",
                   G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                     show_title(*static_cast<AttentionState*>(data), view);
                   }),
                   state);
  g_signal_connect(window, "notify::is-active",
                   G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer) {
                     if (gtk_window_is_active(window)) gtk_window_set_urgency_hint(window, FALSE);
                   }),
                   nullptr);
}

}  // namespace vondrel
