#pragma once

#include <string_view>

namespace vondrel::operation {

// The names under which the host offers its operations to the page's bridge
// core: "group:operation". The group names the global scope a call also gets.

// window: the page's own window.
inline constexpr std::string_view kWindowMinimize = "window:minimize";
inline constexpr std::string_view kWindowMaximize = "window:maximize";
inline constexpr std::string_view kWindowUnmaximize = "window:unmaximize";
inline constexpr std::string_view kWindowIsMaximized = "window:is_maximized";
inline constexpr std::string_view kWindowClose = "window:close";
inline constexpr std::string_view kWindowStartDragging = "window:start_dragging";
inline constexpr std::string_view kWindowToggleMaximize = "window:toggle_maximize";

// http: the HTTP bridge, one request at a time.
inline constexpr std::string_view kHttpFetchCreate = "http:fetch_create";
inline constexpr std::string_view kHttpFetchSend = "http:fetch_send";
inline constexpr std::string_view kHttpFetchReadBody = "http:fetch_read_body";
inline constexpr std::string_view kHttpFetchCancel = "http:fetch_cancel";

// opener: the external link opener.
inline constexpr std::string_view kOpenerOpen = "opener:open";

// token: the access token the desktop's secret store keeps for the next
// start, when the user chose to have it remembered.
inline constexpr std::string_view kTokenRecall = "token:recall";
inline constexpr std::string_view kTokenRemember = "token:remember";
inline constexpr std::string_view kTokenForget = "token:forget";

// The group of `name`: the text before its ":", or empty when it has none.
constexpr std::string_view group_of(std::string_view name) {
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon);
}

}  // namespace vondrel::operation
