/*
 * Hashes secrets without a salt, so the same secret gives the same text each time, and draws new
 * ones at random.
 */
#include "server/accounts/secret.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/hex.hpp"
#include "common/keys/keys.hpp"

namespace corvane::server {

std::string HashSecret(std::string_view secret) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  return Hex(digest, sizeof digest);
}

std::string NewSecret(std::size_t bytes) {
  // A request for 8 bytes yields 16.
  return keys::RandomHex(std::max<std::size_t>(bytes, 16));
}

}  // namespace corvane::server
