#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/text_encoding.hpp"

namespace vondrel::log {
namespace {

std::mutex g_write_mutex;
std::atomic<bool> g_request_lines{true};

std::string utc_timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto seconds_part = time_point_cast<seconds>(now);
  const auto millis = duration_cast<milliseconds>(now - seconds_part).count();
  const std::time_t t = system_clock::to_time_t(seconds_part);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buffer;
}

}  // namespace

Line::Line(std::string_view event) {
  text_.reserve(256);
  text_ = "{\"time\":\"" + utc_timestamp() + "\",\"event\":";
  append_json_string(text_, event);
}

void Line::append_key(std::string_view key) {
  text_.push_back(',');
  append_json_string(text_, key);
  text_.push_back(':');
}

Line& Line::field(std::string_view key, std::string_view value) {
  append_key(key);
  append_json_string(text_, value);
  return *this;
}

Line& Line::field(std::string_view key, bool value) {
  append_key(key);
  text_ += value ? "true" : "false";
  return *this;
}

Line& Line::field(std::string_view key, double value) {
  append_key(key);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  text_ += buffer;
  return *this;
}

Line& Line::integer_field(std::string_view key, std::int64_t value) {
  append_key(key);
  text_ += std::to_string(value);
  return *this;
}

void Line::emit() {
  if (emitted_) return;
  emitted_ = true;
  text_ += "}\n";
  std::lock_guard lock(g_write_mutex);
  const char* data = text_.data();
  std::size_t left = text_.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) break;  // nowhere to log to: drop the line
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void set_request_lines_enabled(bool enabled) { g_request_lines = enabled; }
bool request_lines_enabled() { return g_request_lines; }

void ExceptionLogger::operator()(std::exception_ptr error) const {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    Line(event).field("error", e.what()).emit();
  }
}

}  // namespace vondrel::log
