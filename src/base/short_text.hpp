#pragma once
// Texts that come from outside (a server's answer, an error a peer sent) as
// they may be kept in memory or shown to a person: short, and one line.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// What a kept or shown text from outside may take: the agent's last error,
// the console's messages, an error's message.
inline constexpr std::size_t kShortTextBytes = 512;

// The text with its control characters made visible as log lines write them
// ("\\n", "\\x1b"), then cut to at most `max` bytes with "…" (3 bytes in
// UTF-8) at the end when anything was left out. A cut never splits a UTF-8
// sequence or an escape. A `max` below 3 is taken as 3.
std::string ShortText(std::string_view text, std::size_t max = kShortTextBytes);

}  // namespace corvane
