#pragma once
// Sealing of credentials at rest with the operating system's data protection.
// Windows: DPAPI (CryptProtectData), in the machine's scope (any account of
// this machine can unseal, as the agent may run under several) or the current
// user's scope. Linux: XChaCha20-Poly1305 (libsodium) under a 32-byte key
// file per scope, created 0600 on first use and kept outside the data it
// protects: the machine key under /etc/corvane (root) or the user's data
// directory, the user key in the user's configuration directory.
// CORVANE_KEY_DIR, when set, is where both key files live (tests, demos).

#include <string>

#include "base/error.hpp"

namespace corvane::platform {

enum class SealScope { Machine, User };

// Opaque sealed bytes.
Result<std::string> Seal(SealScope scope, const std::string& plain);
// Fails when the bytes were not sealed in this scope on this machine, or were changed.
Result<std::string> Unseal(SealScope scope, const std::string& sealed);

}  // namespace corvane::platform
