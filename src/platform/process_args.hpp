#pragma once
// The process's arguments after the program name, as UTF-8 text (on Windows
// taken from the wide command line, not the ANSI argv).

#include <string>
#include <vector>

namespace corvane::platform {

std::vector<std::string> ProcessArgs(int argc, char** argv);

}  // namespace corvane::platform
