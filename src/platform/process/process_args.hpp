#pragma once
// Program start-up. The process's arguments after the program name, as UTF-8 text (on Windows
// taken from the wide command line, not the ANSI argv).

#include <string>
#include <vector>

namespace corvane::platform {

std::vector<std::string> ProcessArgs(int argc, char** argv);

// Standard output and error write bytes as given: no "\r\n" for "\n" on
// Windows, so printed lines and log lines are the same on every platform.
void BinaryStdio();

// Linux: one malloc arena for the whole process, for a long-lived program
// with a few mostly idle threads. Each thread that allocates would otherwise
// get an arena of its own, reserving 64 MiB of address space and keeping
// pages of its own. Nothing on Windows.
void OneHeap();

// Windows: a program built for the window subsystem has no console of its
// own; where it must print (an address, usage, an error at start) and its
// standard streams lead nowhere, they are joined to the console of the
// process that started it, when there is one. Streams a starter redirected
// stay as they are. Linux: nothing to do.
void UseStarterConsole();

}  // namespace corvane::platform
