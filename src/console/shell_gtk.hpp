#pragma once
// The console in its own window on Linux: GTK 3 with a WebKit2GTK web view
// showing the embedded page, an Ayatana AppIndicator tray icon, and one
// instance per user and configuration directory. Declared without any GTK
// type so that only shell_gtk.cpp sees those headers.

#include <string>
#include <vector>

namespace corvane::console {

// Runs the console until the tray's "退出 Corvane" (the services' shutdown
// runs before it returns). `args` are the command-line arguments after the
// program name. When another console of this user already runs, hands it the
// arguments and working directory and returns 0 at once. A failure is written
// to standard error as a dated line and gives 1.
int RunNativeShell(const std::vector<std::string>& args);

// Whether a launch with these arguments belongs in the window: not when
// browser mode is asked for ("--browser"), nor without a display to show a
// window on (neither DISPLAY nor WAYLAND_DISPLAY set).
bool NativeShellWanted(const std::vector<std::string>& args);

}  // namespace corvane::console
