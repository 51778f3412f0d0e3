/*
 * Passes byte counts to the platform's random source; 24 bytes give 48 characters, 32 give 64.
 */
#include "common/keys/keys.hpp"

#include "platform/secrets/random.hpp"

namespace corvane::keys {

std::string RandomHex(std::size_t n) { return platform::RandomHex(n); }
std::string NewIPCToken() { return RandomHex(24); }
std::string NewMachineKey() { return RandomHex(32); }

}  // namespace corvane::keys
