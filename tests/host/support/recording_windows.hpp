#pragma once

// A window backend's controls that only record what the bridge asked of the
// one window "main".

#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_router.hpp"

namespace vondrel::test {

class RecordingWindows final : public WindowControls {
 public:
  std::vector<std::string> calls;
  bool maximized = false;
  bool has_window(std::string_view label) const override { return label == "main"; }
  void minimize(std::string_view) override { calls.push_back("minimize"); }
  void maximize(std::string_view) override { calls.push_back("maximize"); }
  void unmaximize(std::string_view) override { calls.push_back("unmaximize"); }
  bool is_maximized(std::string_view) const override { return maximized; }
  void close(std::string_view) override { calls.push_back("close"); }
  void start_dragging(std::string_view) override { calls.push_back("start_dragging"); }
  void toggle_maximize(std::string_view) override { calls.push_back("toggle_maximize"); }
};

}  // namespace vondrel::test
