#pragma once
// Authenticated sealing under a key the caller holds (as opposed to seal.hpp,
// whose keys live in files or the OS). Used for short messages between two
// processes of one build that share a built-in key, such as a second launch
// handing over to the running console.
//
// Linux: XChaCha20-Poly1305 (libsodium). Windows: AES-256-GCM (CNG).
// The sealed form is a fresh random nonce, the cipher text and the tag. The
// context is authenticated but not carried: a message sealed for one context
// does not open under another.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::platform {

inline constexpr std::size_t kKeySealKeyBytes = 32;

// Fails when the key is not kKeySealKeyBytes long.
Result<std::string> SealWithKey(std::string_view key, std::string_view plain,
                                std::string_view context);
// Fails when the key is wrong, the context differs, or any byte was changed,
// added or removed.
Result<std::string> UnsealWithKey(std::string_view key, std::string_view sealed,
                                  std::string_view context);

}  // namespace corvane::platform
