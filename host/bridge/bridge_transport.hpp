#pragma once

#include <string_view>

namespace vondrel::bridge_transport {

// How a bridge call travels: the page's bridge core dispatches the call as
// JSON text in a DOM event named kCallEvent; the relay script, which runs in
// the private script world kScriptWorld of the top frame, hands it to the
// host's message handler kMessageHandler and dispatches the answer back in a
// kReplyEvent. Frames and the page's own script world cannot reach the
// handler.
inline constexpr std::string_view kScriptWorld = "vondrel-bridge";
inline constexpr std::string_view kMessageHandler = "vondrelBridge";
inline constexpr std::string_view kCallEvent = "vondrel-bridge-call";
inline constexpr std::string_view kReplyEvent = "vondrel-bridge-reply";

// The host's answer to a call it drops; the relay then answers nothing. No
// JSON text starts with "!", so no real answer can be mistaken for it.
inline constexpr std::string_view kDroppedMark = "!dropped";

}  // namespace vondrel::bridge_transport
