#pragma once
// The Windows command line of a child process. Windows hands a program one
// text; the C runtime (and CommandLineToArgvW) split it into arguments by
// fixed rules: blanks and tabs separate, double quotes group, and backslashes
// are literal unless they precede a double quote. Quoting by the inverse rules
// makes every argument arrive exactly as given, blanks, quotes and trailing
// backslashes included. Pure text handling, so it is tested on every platform.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// One argument ready for the command line: unchanged when it holds no blank,
// tab, line break, vertical tab or double quote and is not empty; otherwise
// in double quotes, with each double quote escaped and the backslashes before
// a double quote (or before the closing quote) doubled.
std::string QuoteWindowsArg(std::string_view arg);

// The quoted arguments joined by single blanks; argv[0] is the program.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace corvane::platform
