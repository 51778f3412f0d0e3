/*
 * Reads one line through std::cin, turning echo off around the read when input is a terminal.
 */
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/session/terminal.hpp"

namespace corvane::platform {

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

Result<std::string> ReadSecretLine(const std::string& prompt) {
  const bool tty = StdinIsTerminal();
  termios saved{};
  if (tty) {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      // Only echo is cleared; line mode stays on, so backspace still works.
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The typed Enter was not echoed, so the cursor is still on the prompt's line.
    std::fputs("\n", stderr);
  }
  // A blank line is a valid, empty result, and a last line without a newline still counts as read.
  if (!got && line.empty()) return Fail("standard input ended before a line was read");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace corvane::platform
