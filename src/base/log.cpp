/*
 * Builds each log line as one string, a local-time prefix followed by the escaped text and a line
 * feed, then delivers it under a process-wide mutex. The same mutex guards the sink, so replacing
 * the sink cannot overlap a delivery.
 */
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

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable. ESC (0x1b) reaches the
    // last branch, where the high digit 1 and the low digit b give \x1b.
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kDigits[u >> 4];
      out += kDigits[u & 0x0f];
    }
  }
}

void Line(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = Prefix(secs);
  // One event, one line: a value from the server or the user cannot start a
  // line of its own.
  if (text.ends_with('\n')) text.remove_suffix(1);
  AppendEscaped(line, text);
  line += '\n';
  // The time was taken before this lock, so two threads may deliver lines in the opposite order of
  // their timestamps.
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
