#pragma once
// Where a window attached to a tray icon appears when the icon shows it: on
// the side of the screen where the taskbar is, `offset` pixels inside the
// work area from that edge, lined up with the icon along the taskbar and kept
// `offset` pixels inside the work area's other edges. Plain arithmetic, the
// same on every platform.

namespace corvane::console {

struct ScreenRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  bool operator==(const ScreenRect&) const = default;
};

struct ScreenPoint {
  int x = 0;
  int y = 0;

  bool operator==(const ScreenPoint&) const = default;
};

enum class TaskbarEdge { Bottom, Top, Left, Right };

// The taskbar's edge: the side where the monitor reaches past the work area;
// with an auto-hidden taskbar (no gap), the side nearest the icon.
TaskbarEdge FindTaskbarEdge(const ScreenRect& monitor, const ScreenRect& work,
                            const ScreenRect& icon);

// The window's top-left corner.
ScreenPoint PlaceNearTray(const ScreenRect& monitor, const ScreenRect& work, const ScreenRect& icon,
                          int width, int height, int offset);

}  // namespace corvane::console
