// How the page tells the user that someone wrote, on the desktop: its
// notifications go to the desktop's notification service, and the window
// shows the page's unread total and asks for attention while it waits.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace vondrel {

// Grants the permission to show notifications to `origin` (the page's own
// asset origin) and to nothing else: WebKit is told so before the page
// asks, and any other page that asks is refused. WebKit hands the shown
// notifications to the desktop's notification service; a click on one
// (its default action) brings `window` to the front, and the page is told
// of it as of any notification click.
void allow_page_notifications(WebKitWebContext* context, WebKitWebView* view, GtkWindow* window,
                              std::string origin);

// The unread total a document title starts with, as "(3) " or "(99+) ";
// nothing when it starts otherwise.
std::optional<std::string> unread_prefix(std::string_view document_title);

// The window's title follows the unread total in front of the page's
// document title, before `base_title` ("(3) Vondrel Hub"). While the total
// grows and the window does not have the focus, the window asks for
// attention (the urgency hint); taking the focus ends that.
void follow_page_attention(WebKitWebView* view, GtkWindow* window, std::string base_title);

}  // namespace vondrel
