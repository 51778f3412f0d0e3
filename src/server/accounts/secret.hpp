#pragma once
// The server's secrets that it only has to recognise again (access and
// refresh tokens, machine keys, ticket codes) are kept as their SHA-256 hash:
// a copy of the database opens nothing.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::server {

// Lower-case hexadecimal SHA-256 of the text.
std::string HashSecret(std::string_view secret);

// A fresh random secret of `bytes` random bytes (at least 16), as
// lower-case hexadecimal text.
std::string NewSecret(std::size_t bytes = 32);

// The random bytes of a machine's STCP secret, made at binding and again at
// each key rotation (the owner's or the administrator's).
inline constexpr std::size_t kStcpSecretBytes = 16;

}  // namespace corvane::server
