#include "base/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/localtime.hpp"

namespace corvane::log {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

void Two(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string Prefix(std::int64_t unixSeconds) {
  LocalTime t = ToLocal(unixSeconds);
  std::string out;
  std::string year = std::to_string(t.year);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  out += year;
  out += '/';
  Two(out, t.month);
  out += '/';
  Two(out, t.day);
  out += ' ';
  Two(out, t.hour);
  out += ':';
  Two(out, t.minute);
  out += ':';
  Two(out, t.second);
  out += ' ';
  return out;
}

void Line(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = Prefix(secs);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(Mu());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(Mu());
  Sink() = std::move(sink);
}

}  // namespace corvane::log
