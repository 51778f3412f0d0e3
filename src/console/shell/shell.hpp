#pragma once
// The console in its own window: the embedded page in a web view, a tray
// icon with its menu, and one instance per user session and configuration
// directory. Linux: GTK 3 + WebKit2GTK + Ayatana AppIndicator (shell_posix.cpp).
// Windows: WebView2 + Shell_NotifyIconW (shell_win.cpp). Declared without any
// toolkit type so that only those files see the toolkits' headers.

#include <string>
#include <vector>

namespace corvane::console {

// Runs the console until the tray's "退出 Corvane" (the services' shutdown
// runs before it returns); closing the window only hides it to the tray,
// except on a Linux desktop without a notification-area host, where closing
// quits as well and minimising leaves an ordinary minimised window. `args` are the command-line
// arguments after the program name. When another console of this user already runs, hands it the
// arguments and working directory and returns 0 at once. A failure is written
// to standard error as a dated line and gives 1.
int RunNativeShell(const std::vector<std::string>& args);

// Whether a launch with these arguments belongs in the window: not when
// browser mode is asked for ("--browser"), nor (Linux) without a display to
// show a window on (neither DISPLAY nor WAYLAND_DISPLAY set).
bool NativeShellWanted(const std::vector<std::string>& args);

}  // namespace corvane::console
