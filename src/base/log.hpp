#pragma once
// Log lines go to the standard error stream, one line per event:
// "YYYY/MM/DD HH:MM:SS <text>\n" in local time. Each line is written with one
// call under a process-wide lock, so lines from many threads never interleave.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::log {

// Control characters in the text (CR, LF, tab and the rest) are written
// escaped ("\\n", "\\r", "\\t", "\\x1b"), so every event is exactly one line;
// one line feed at the end of the text is dropped.
void Line(std::string_view text);

// The text with its control characters escaped as Line writes them.
void AppendEscaped(std::string& out, std::string_view text);

// The prefix of a line for the given moment: "2026/12/15 09:05:03 ".
std::string Prefix(std::int64_t unixSeconds);

// Redirects whole lines (prefix included, line feed included) to a sink; an
// empty function restores standard error. For tests, and for a program with
// no standard error (the agent as a Windows service logs to a file). The sink
// runs under the log's lock: it must not log.
void SetSink(std::function<void(const std::string&)> sink);

}  // namespace corvane::log
