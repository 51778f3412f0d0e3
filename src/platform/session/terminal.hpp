#pragma once
// Reading a secret that a person types: from a terminal without echo, or the
// first line of standard input when that is a pipe or a file.

#include <string>

#include "base/error.hpp"

namespace corvane::platform {

// Whether standard input is a terminal.
bool StdinIsTerminal();

// One line from standard input without its line ending. On a terminal the
// prompt goes to standard error first and the typed characters are not shown.
// An error when the input ends before any line.
Result<std::string> ReadSecretLine(const std::string& prompt);

}  // namespace corvane::platform
