#pragma once
// Random hexadecimal tokens from the operating system's secure random source.
// A failing source is fatal: the programs never run with a guessable control
// token, machine key or visitor name.

#include <cstddef>
#include <string>

namespace corvane::keys {

// Exactly 2n lower-case hexadecimal characters from n random bytes.
std::string RandomHex(std::size_t n);
// The control channel's token: 48 characters.
std::string NewIPCToken();
// A machine key: 64 characters.
std::string NewMachineKey();

}  // namespace corvane::keys
