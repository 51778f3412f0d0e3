#pragma once
// Standard base64 (RFC 4648 alphabet, with padding).

#include <optional>
#include <string>
#include <string_view>

namespace corvane::base64 {

std::string Encode(std::string_view bytes);
// Nothing when the text is not canonical padded base64.
std::optional<std::string> Decode(std::string_view text);

}  // namespace corvane::base64
