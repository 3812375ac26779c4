// Window shell backend for Linux: GTK 3 and WebKitGTK 4.1.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/host_services.hpp"
#include "assets/asset_server.hpp"
#include "bridge/bridge_router.hpp"
#include "bridge/bridge_transport.hpp"
#include "shell/page_attention.hpp"
#include "shell/secret_service_token_store.hpp"
#include "shell/window_shell.hpp"
#include "web/deployment_scopes.hpp"

namespace vondrel {
namespace {

constexpr char kAssetScheme[] = "vondrel";

// The frame GTK draws around a window with a custom title bar reserves the
// room for the shadow and gives the resize edges; it paints nothing itself.
// The shadow is painted by paint_window_background.
constexpr char kFrameStyle[] =
    "window.csd, window.solid-csd { background: none; }"
    "decoration { border: none; background: none; box-shadow: none; margin: 12px; }"
    "window.maximized decoration, window.fullscreen decoration, window.tiled decoration"
    "  { margin: 0; }";
constexpr double kCornerRadius = 12.0;  // the page's own rounded corners
constexpr int kShadowLayers = 10;

// How far the pointer must travel with the button held before a drag that
// the page asked for starts. Starting the system's move at the press itself
// would let the window manager swallow the second press of a double press.
constexpr double kDragStartDistance = 3.0;

// How long a close request may go without either closing the window or
// showing the question about unsaved changes before the window is closed
// anyway. WebKit itself closes the page when its process does not answer
// within 50 ms; this bounds any other way the answer could get lost.
constexpr guint kCloseAnswerLimitMs = 3000;

// The window operations of the bridge on the one GTK window.
class GtkWindowControls final : public WindowControls {
 public:
  GtkWindowControls(GtkWidget* window, std::string label)
      : window_(window), label_(std::move(label)) {}

  bool has_window(std::string_view label) const override { return label == label_; }
  void minimize(std::string_view) override { gtk_window_iconify(gtk()); }
  void maximize(std::string_view) override { gtk_window_maximize(gtk()); }
  void unmaximize(std::string_view) override { gtk_window_unmaximize(gtk()); }
  bool is_maximized(std::string_view) const override { return gtk_window_is_maximized(gtk()); }
  void close(std::string_view) override { gtk_window_close(gtk()); }
  void toggle_maximize(std::string_view) override {
    if (!gtk_window_get_resizable(gtk())) return;
    if (gtk_window_is_maximized(gtk()))
      gtk_window_unmaximize(gtk());
    else
      gtk_window_maximize(gtk());
  }

  // The page asks to drag after its press has reached it; by then the button
  // may be up again (nothing to do), the pointer may already have travelled
  // (start now), or neither (start on the first motion far enough away).
  void start_dragging(std::string_view) override {
    if (!primary_down_) return;
    if (travelled(last_x_, last_y_))
      begin_move(last_time_);
    else
      drag_armed_ = true;
  }

  // The pointer events of the web view, seen before the web view's own
  // handling. gtk_get_current_event() is empty inside a bridge call, so the
  // press that a drag continues is remembered here.
  void on_button_press(const GdkEventButton& event) {
    if (event.type != GDK_BUTTON_PRESS || event.button != GDK_BUTTON_PRIMARY) return;
    primary_down_ = true;
    drag_armed_ = false;
    press_x_ = last_x_ = event.x_root;
    press_y_ = last_y_ = event.y_root;
    last_time_ = event.time;
  }
  void on_button_release(const GdkEventButton& event) {
    if (event.button != GDK_BUTTON_PRIMARY) return;
    primary_down_ = false;
    drag_armed_ = false;
  }
  void on_motion(const GdkEventMotion& event) {
    last_x_ = event.x_root;
    last_y_ = event.y_root;
    last_time_ = event.time;
    if (drag_armed_ && primary_down_ && travelled(last_x_, last_y_)) begin_move(last_time_);
  }

 private:
  GtkWindow* gtk() const { return GTK_WINDOW(window_); }
  bool travelled(double x, double y) const {
    return std::hypot(x - press_x_, y - press_y_) >= kDragStartDistance;
  }
  // The move starts from where the button went down, so the point the user
  // grabbed stays under the pointer.
  void begin_move(guint32 time) {
    drag_armed_ = false;
    primary_down_ = false;  // the window manager has the pointer until release
    gtk_window_begin_move_drag(gtk(), GDK_BUTTON_PRIMARY, static_cast<int>(press_x_),
                               static_cast<int>(press_y_), time);
  }

  GtkWidget* window_;
  std::string label_;
  bool primary_down_ = false;
  bool drag_armed_ = false;
  double press_x_ = 0, press_y_ = 0;  // root coordinates of the last primary press
  double last_x_ = 0, last_y_ = 0;    // root coordinates of the last pointer event
  guint32 last_time_ = GDK_CURRENT_TIME;
};

// Nothing in this process draws with OpenGL: the window paints with cairo
// and the web view on the processor (see run_window_shell). Left alone, GDK
// (picking the display's visuals through GLX) and the web context (opening
// an EGL display to share GPU buffers with the web process, which paints on
// the processor and shares none) each load the GL driver here: on a
// machine without a GPU that is Mesa's LLVM, about 25 MB and 50 ms of the
// start. Variables a user set are never touched.
//
// GDK_GL=disable is GDK's own switch. It is read whenever GL is first
// wanted, so it stays set for the process; the web processes inherit it
// (they set up their own EGL, not GDK's), programs that links are opened
// with do not (GioLinkLauncher).
bool gdk_gl_switched_off = false;

void switch_off_gdk_gl() {
  if (g_getenv("GDK_GL") != nullptr) return;
  gdk_gl_switched_off = g_setenv("GDK_GL", "disable", TRUE);
}

// While the web context is made, the GL dispatch library is pointed at a
// vendor list that does not exist, so this process finds no EGL vendor and
// opens no display (it keeps that answer for the process). The variable is
// taken away again before any web process starts, and they find their
// vendors as usual.
class EglVendorsHidden {
 public:
  EglVendorsHidden() : hidden_(g_getenv(kVariable) == nullptr) {
    if (hidden_) g_setenv(kVariable, "/dev/null/no-vendor.json", TRUE);
  }
  ~EglVendorsHidden() {
    if (hidden_) g_unsetenv(kVariable);
  }
  EglVendorsHidden(const EglVendorsHidden&) = delete;
  EglVendorsHidden& operator=(const EglVendorsHidden&) = delete;

 private:
  static constexpr char kVariable[] = "__EGL_VENDOR_LIBRARY_FILENAMES";
  bool hidden_;
};

// Hands addresses to the system's default handler for their scheme.
class GioLinkLauncher final : public LinkLauncher {
 public:
  explicit GioLinkLauncher(GtkWidget* window) : window_(window) {}

  void launch(const std::string& address, std::function<void(Status)> done) override {
    GdkAppLaunchContext* launch_context =
        gdk_display_get_app_launch_context(gtk_widget_get_display(window_));
    if (gdk_gl_switched_off)
      g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(launch_context), "GDK_GL");
    auto* pending = new std::function<void(Status)>(std::move(done));
    g_app_info_launch_default_for_uri_async(
        address.c_str(), G_APP_LAUNCH_CONTEXT(launch_context), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Status)>> done(
              static_cast<std::function<void(Status)>*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            (*done)(Status::success());
          } else {
            std::string text = error ? error->message : "unknown error";
            g_clear_error(&error);
            (*done)(Error{std::move(text)});
          }
        },
        pending);
    g_object_unref(launch_context);
  }

 private:
  GtkWidget* window_;
};

// Runs `task` on the main loop's thread; callable from any thread.
void post_to_main_loop(std::function<void()> task) {
  auto* pending = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Everything the signal handlers need; lives on run_window_shell's stack for
// the whole event loop.
struct Shell {
  const ApplicationContext* context = nullptr;
  const ShellOptions* options = nullptr;
  AssetServer* assets = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool view_handed_to_automation = false;
  bool page_committed = false;  // the entry page has started to show
  // A close request the page has been asked about (delete-event) and not yet
  // answered: its beforeunload confirmation becomes the close question.
  bool close_requested = false;
  guint close_answer_limit = 0;                // timer source bounding the page's answer
  GtkWidget* close_question = nullptr;         // shown while the user decides
  WebKitScriptDialog* close_dialog = nullptr;  // WebKit's side of the question; ours to close
  std::optional<Error> fatal_error;            // set when the window cannot run; ends the loop
  std::unique_ptr<GtkWindowControls> window_controls;
  std::unique_ptr<GioLinkLauncher> link_launcher;
  std::unique_ptr<TokenStore> token_store;  // the remembered token in the Secret Service
  std::unique_ptr<HostServices> services;   // released before the controls and the launcher
};

// One bridge call from the relay script: JSON text, answered through `reply`.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!jsc_value_is_string(message)) return FALSE;  // WebKit answers with an error
  gchar* text = jsc_value_to_string(message);
  const char* page = webkit_web_view_get_uri(shell->view);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(message);
  g_object_ref(js);
  auto answer = [reply, js](BridgeAnswer answer) {
    if (answer.kind == BridgeAnswer::Kind::kError) {
      webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
    } else {
      const std::string& text = answer.kind == BridgeAnswer::Kind::kValue
                                    ? answer.text
                                    : std::string(bridge_transport::kDroppedMark);
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  shell->services->handle_bridge_call(page ? page : "", text, std::move(answer));
  g_free(text);
  return TRUE;
}

// The window shows the asset origin and nothing else: a navigation elsewhere
// (a file dropped on the window, a link without a new-window target) is
// refused. Links that open elsewhere are the link opener's business.
gboolean decide_navigation(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* shell = static_cast<Shell*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && shell->assets->is_on_origin(uri)) return FALSE;
  g_debug("navigation to %s refused", uri ? uri : "(none)");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A web process that dies before the page has shown means the window cannot
// run at all; later, the page is loaded again so the window is not left blank.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  if (!shell->page_committed) {
    shell->fatal_error = Error{std::string("the web view's process ") + why};
    gtk_main_quit();
    return;
  }
  g_printerr("the web view's process %s; loading the page again\n", why);
  shell->services->page_replaced();
  webkit_web_view_reload(view);
}

// Closing the window asks the page first. A close request (the window
// manager's close command, the page's close button through
// gtk_window_close) goes to webkit_web_view_try_close: the page's
// beforeunload handlers run, and when none objects WebKit emits the view's
// "close", which destroys the window. When one objects, WebKit asks through
// "script-dialog" (answered by on_script_dialog), only for a page the user
// has interacted with, and never for a page under automation, which WebKit
// closes without asking. A web process that does not answer never holds the
// window: WebKit closes the page when its process has not answered within
// 50 ms (so a page too busy to answer that soon goes without its question), a
// process already known to be unresponsive is not asked at all, and
// kCloseAnswerLimitMs bounds everything else.

void stop_close_answer_limit(Shell& shell) {
  if (shell.close_answer_limit) g_source_remove(shell.close_answer_limit);
  shell.close_answer_limit = 0;
}

// Gives WebKit the user's answer and takes the question down.
void finish_close_question(Shell& shell, bool close_anyway) {
  if (shell.close_dialog) {
    webkit_script_dialog_confirm_set_confirmed(shell.close_dialog, close_anyway);
    webkit_script_dialog_close(shell.close_dialog);
    webkit_script_dialog_unref(shell.close_dialog);
    shell.close_dialog = nullptr;
  }
  if (shell.close_question) {
    GtkWidget* question = shell.close_question;
    shell.close_question = nullptr;
    gtk_widget_destroy(question);
  }
}

void start_close_answer_limit(Shell& shell) {
  stop_close_answer_limit(shell);
  shell.close_answer_limit = g_timeout_add(
      kCloseAnswerLimitMs,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<Shell*>(data);
        shell->close_answer_limit = 0;
        g_printerr("the page did not answer the close request; closing the window\n");
        gtk_widget_destroy(shell->window);
        return G_SOURCE_REMOVE;
      },
      &shell);
}

gboolean on_close_request(GtkWidget*, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!webkit_web_view_get_is_web_process_responsive(shell->view)) {
    g_printerr("the web view's process does not respond; closing the window without asking\n");
    return FALSE;  // GTK destroys the window
  }
  if (shell->close_question) {
    gtk_window_present(GTK_WINDOW(shell->close_question));
    return TRUE;
  }
  if (shell->close_requested) return TRUE;  // the page is still being asked
  shell->close_requested = true;
  start_close_answer_limit(*shell);
  webkit_web_view_try_close(shell->view);
  return TRUE;
}

void on_close_question_answered(GtkDialog*, gint response, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  bool close_anyway = response == GTK_RESPONSE_ACCEPT;
  finish_close_question(*shell, close_anyway);
  if (close_anyway) {
    // WebKit closes the page once its process has the answer.
    start_close_answer_limit(*shell);
  } else {
    shell->close_requested = false;
  }
}

// The page objects to being closed while a change has not reached the nodes.
// Asked for a close request, the question is ours, in the program's words and
// with keeping the window as the default; any other beforeunload question
// (the page leaving itself) is left to WebKit.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ||
      !shell->close_requested || shell->close_dialog) {
    return FALSE;
  }
  stop_close_answer_limit(*shell);
  shell->close_dialog = webkit_script_dialog_ref(dialog);

  GtkWidget* question = gtk_message_dialog_new(
      GTK_WINDOW(shell->window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Changes have not been saved yet. Close anyway?");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(question),
      "What has not reached the storage nodes is lost when the window closes.");
  gtk_window_set_title(GTK_WINDOW(question),
                       std::string(shell->context->config->product_name).c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(question), "_Keep Open", GTK_RESPONSE_CANCEL, "_Close Anyway",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
  g_signal_connect(question, "response", G_CALLBACK(on_close_question_answered), shell);
  shell->close_question = question;
  g_signal_connect(question, "destroy", G_CALLBACK(gtk_widget_destroyed), &shell->close_question);
  gtk_window_present(GTK_WINDOW(question));
  return TRUE;
}

// The window is going (the page allowed it, the user answered, or the
// automation closed it): WebKit's question must be answered while the view
// still exists, and nothing may fire later.
void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  stop_close_answer_limit(*shell);
  finish_close_question(*shell, true);
  gtk_main_quit();
}

void answer_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  AssetResponse response = shell->assets->serve(webkit_uri_scheme_request_get_uri(request));
  if (!shell->options->asset_overrides.empty()) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto replaced = shell->options->asset_overrides.find(path ? path : "");
    if (replaced != shell->options->asset_overrides.end()) response.body = replaced->second;
  }

  gsize length = response.body.size();
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), length, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), "OK");
  webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  // The content type must also be a header, or the page cannot read it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

WebKitWebContext* create_web_context(Shell& shell, const ShellOptions& options) {
  const AppConfig& config = *shell.context->config;
  std::string identifier(config.identifier);
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), "webview", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);

  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // One local page with a handful of embedded files: no page cache to keep.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  webkit_web_context_register_uri_scheme(web_context, kAssetScheme, answer_asset_request, &shell,
                                         nullptr);

  if (options.allow_automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(
        web_context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          auto* shell = static_cast<Shell*>(data);
          const AppConfig& config = *shell->context->config;
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, std::string(config.product_name).c_str());
          const SemanticVersion& v = shell->context->version;
          webkit_application_info_set_version(info, v.major, v.minor, v.patch);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                // The program has one window; the session drives it.
                auto* shell = static_cast<Shell*>(data);
                if (shell->view_handed_to_automation) return nullptr;
                shell->view_handed_to_automation = true;
                return shell->view;
              }),
              shell);
        }),
        &shell);
  }
  return web_context;
}

// The page scripts go into the top frame's own world; the bridge relay and
// the host's message handler into a private world of the top frame, out of
// reach of the page's frames.
WebKitUserContentManager* create_page_scripts(Shell& shell) {
  const PageScriptSet& scripts = shell.context->page_scripts;
  const std::string world(bridge_transport::kScriptWorld);
  const std::string handler(bridge_transport::kMessageHandler);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  auto add = [manager](const std::string& source, const char* world_name) {
    WebKitUserScript* user_script =
        world_name
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               world_name, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  };
  add(scripts.relay, world.c_str());
  for (const std::string& source : scripts.page_world) add(source, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(),
                                                                         world.c_str());
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_bridge_message), &shell);
  return manager;
}

GdkPixbuf* load_window_icon(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* icon = nullptr;
  if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon) g_object_ref(icon);
  }
  if (loader) g_object_unref(loader);
  return icon;
}

void add_rounded_rectangle(cairo_t* cr, double x, double y, double width, double height,
                           double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + width - radius, y + radius, radius, -G_PI / 2, 0);
  cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, G_PI / 2);
  cairo_arc(cr, x + radius, y + height - radius, radius, G_PI / 2, G_PI);
  cairo_arc(cr, x + radius, y + radius, radius, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

// Clears the window to transparent, then paints a soft shadow around the web
// view's rounded rectangle into the frame's margin (nothing when maximised).
gboolean paint_window_background(GtkWidget* window, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  bool framed =
      gdk_window &&
      !(gdk_window_get_state(gdk_window) &
        (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED));
  if (child && framed) {
    GtkAllocation box;
    gtk_widget_get_allocation(child, &box);
    // Layers growing outwards with falling opacity approximate a blur,
    // shifted down a little as if lit from above. The page's own rounded
    // rectangle is cut out, so its corners stay see-through.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    for (int layer = kShadowLayers; layer >= 1; --layer) {
      double spread = layer;
      double alpha = 0.045 * (1.0 - static_cast<double>(layer - 1) / kShadowLayers);
      cairo_set_source_rgba(cr, 0, 0, 0, alpha);
      add_rounded_rectangle(cr, box.x - spread, box.y - spread + 2, box.width + 2 * spread,
                            box.height + 2 * spread, kCornerRadius + spread);
      add_rounded_rectangle(cr, box.x, box.y, box.width, box.height, kCornerRadius);
      cairo_fill(cr);
    }
  }
  cairo_restore(cr);
  return FALSE;
}

// A window without system decorations whose see-through parts stay
// see-through: an RGBA visual and a background that is cleared to
// transparent before the web view paints. The client-side frame GTK puts
// around a window with a custom title bar gives the room for the shadow and
// the resize edges; the title bar itself is an empty widget, since the page
// draws its own.
GtkWidget* create_main_window(const ApplicationContext& context) {
  const WindowConfig& settings = context.config->main_window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, std::string(settings.label).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(settings.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_NONE);

  if (settings.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    g_signal_connect(window, "draw", G_CALLBACK(paint_window_background), nullptr);
  }
  if (!settings.decorations) {
    if (settings.shadow) {
      GtkCssProvider* frame_style = gtk_css_provider_new();
      gtk_css_provider_load_from_data(frame_style, kFrameStyle, -1, nullptr);
      gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window),
                                                GTK_STYLE_PROVIDER(frame_style),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(frame_style);
      GtkWidget* empty_title_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_widget_set_size_request(empty_title_bar, -1, 0);
      gtk_window_set_titlebar(GTK_WINDOW(window), empty_title_bar);
      gtk_widget_hide(empty_title_bar);
    } else {
      gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    }
  }

  if (GdkPixbuf* icon = load_window_icon(context.window_icon_png)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  return window;
}

// Test seam (ShellOptions::handle_report_file): writes the HTTP bridge's open
// handle count beside the report file, then moves it in place, so a reader
// never sees half a number.
gboolean report_open_handles(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const std::string& file = shell->options->handle_report_file;
  const std::string partial = file + ".partial";
  if (std::FILE* out = std::fopen(partial.c_str(), "w")) {
    std::fprintf(out, "%zu\n", shell->services->open_http_handles());
    if (std::fclose(out) == 0) std::rename(partial.c_str(), file.c_str());
  }
  return G_SOURCE_CONTINUE;
}

// The remembered token's item: labelled with the product's name, kept apart
// per program and per deployment (the origins the HTTP bridge reaches).
SecretServiceTokenSettings token_store_settings(const ApplicationContext& context) {
  SecretServiceTokenSettings settings;
  settings.label = context.package.name + " access token";
  settings.application = std::string(context.config->identifier);
  for (std::string_view pattern : compiled_url_allow_patterns()) {
    if (pattern.ends_with("/*")) pattern.remove_suffix(2);
    if (!settings.deployment.empty()) settings.deployment += ' ';
    settings.deployment += pattern;
  }
  return settings;
}

}  // namespace

Status run_window_shell(const ApplicationContext& context, const ShellOptions& options) {
  switch_off_gdk_gl();
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
  g_set_prgname(std::string(context.config->identifier).c_str());
  g_set_application_name(context.package.name.c_str());

  AssetServer assets(
      *context.assets, std::string(context.config->asset_origin),
      [](std::string_view line) { g_debug("%.*s", static_cast<int>(line.size()), line.data()); });
  Shell shell;
  shell.context = &context;
  shell.options = &options;
  shell.assets = &assets;

  Result<std::unique_ptr<HostServices>> services =
      HostServices::open(context,
                         PlatformHooks{.user_data_folder = g_get_user_data_dir(),
                                       .post_to_main_thread = post_to_main_loop},
                         options.extra_ca_pem);
  if (!services) return services.error();
  shell.services = std::move(services).value();

  WebKitWebContext* web_context = [&] {
    EglVendorsHidden no_egl_here;
    return create_web_context(shell, options);
  }();
  WebKitUserContentManager* scripts = create_page_scripts(shell);
  // The page is a few flat panels: painting it on the CPU costs nothing
  // visible, and leaving the GL compositor out saves about a third of the
  // memory and most of the time to the first frame (bench/startup_memory).
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", options.allow_automation ? TRUE : FALSE,
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", scripts, "settings",
      settings, "is-controlled-by-automation", options.allow_automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(scripts);
  GdkRGBA transparent = {0, 0, 0, 0};
  webkit_web_view_set_background_color(shell.view, &transparent);

  shell.window = create_main_window(context);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));

  shell.window_controls = std::make_unique<GtkWindowControls>(
      shell.window, std::string(context.config->main_window.label));
  shell.link_launcher = std::make_unique<GioLinkLauncher>(shell.window);
  shell.token_store = open_secret_service_token_store(token_store_settings(context));
  shell.services->attach_window(*shell.window_controls, *shell.link_launcher,
                                shell.token_store.get());
  g_signal_connect(shell.view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     static_cast<GtkWindowControls*>(data)->on_button_press(*event);
                     return FALSE;
                   }),
                   shell.window_controls.get());
  g_signal_connect(shell.view, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     static_cast<GtkWindowControls*>(data)->on_button_release(*event);
                     return FALSE;
                   }),
                   shell.window_controls.get());
  g_signal_connect(shell.view, "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventMotion* event, gpointer data) -> gboolean {
                     static_cast<GtkWindowControls*>(data)->on_motion(*event);
                     return FALSE;
                   }),
                   shell.window_controls.get());
  // The only window: losing it ends the program. A close request asks the
  // page first (on_close_request); the view's "close" (the page allowed it,
  // or called window.close()) destroys the window.
  g_signal_connect(shell.window, "destroy", G_CALLBACK(on_window_destroyed), &shell);
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_close_request), &shell);
  g_signal_connect_swapped(shell.view, "close", G_CALLBACK(gtk_widget_destroy), shell.window);
  g_signal_connect(shell.view, "script-dialog", G_CALLBACK(on_script_dialog), &shell);
  allow_page_notifications(web_context, shell.view, GTK_WINDOW(shell.window),
                           std::string(context.config->asset_origin));
  follow_page_attention(shell.view, GTK_WINDOW(shell.window),
                        std::string(context.config->main_window.title));
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_navigation), &shell);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &shell);
  g_signal_connect(shell.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     // A new page: nobody can read the old page's answers any more.
                     auto* shell = static_cast<Shell*>(data);
                     shell->page_committed = true;
                     shell->services->page_replaced();
                   }),
                   &shell);

  std::string entry =
      std::string(context.config->asset_origin) + std::string(context.config->entry_page);
  webkit_web_view_load_uri(shell.view, entry.c_str());
  gtk_widget_show(GTK_WIDGET(shell.view));
  gtk_window_present(GTK_WINDOW(shell.window));

  guint handle_report = 0;
  if (!options.handle_report_file.empty())
    handle_report = g_unix_signal_add(SIGUSR1, report_open_handles, &shell);

  gtk_main();
  if (handle_report) g_source_remove(handle_report);
  if (shell.fatal_error) {
    return *shell.fatal_error;  // the process exits; nothing to tear down
  }
  shell.services.reset();  // waits for a pending write of the cookie store
  g_object_unref(web_context);
  return Status::success();
}

}  // namespace vondrel
