/*
 * Computes where a window opens beside a tray icon, from rectangles and sizes alone, with no state
 * kept between calls. The taskbar's edge is settled first and fixes the coordinate across the
 * taskbar. The other coordinate centres the window on the icon, then is clamped to the inset work
 * area.
 */
#include "console/shell/tray_place.hpp"

#include <algorithm>

namespace corvane::console {
namespace {

// `start` in [low, high - size], or `low` when the size does not fit.
int Clamp(int start, int low, int high, int size) {
  return std::max(low, std::min(start, high - size));
}

}  // namespace

TaskbarEdge FindTaskbarEdge(const ScreenRect& monitor, const ScreenRect& work,
                            const ScreenRect& icon) {
  if (work.bottom < monitor.bottom) return TaskbarEdge::Bottom;
  if (work.top > monitor.top) return TaskbarEdge::Top;
  if (work.left > monitor.left) return TaskbarEdge::Left;
  if (work.right < monitor.right) return TaskbarEdge::Right;
  const int cx = (icon.left + icon.right) / 2;
  const int cy = (icon.top + icon.bottom) / 2;
  const int toBottom = monitor.bottom - cy;
  const int toTop = cy - monitor.top;
  const int toLeft = cx - monitor.left;
  const int toRight = monitor.right - cx;
  // With equal distances the tests below decide: bottom, then top, left and right.
  const int nearest = std::min({toBottom, toTop, toLeft, toRight});
  if (nearest == toBottom) return TaskbarEdge::Bottom;
  if (nearest == toTop) return TaskbarEdge::Top;
  if (nearest == toLeft) return TaskbarEdge::Left;
  return TaskbarEdge::Right;
}

ScreenPoint PlaceNearTray(const ScreenRect& monitor, const ScreenRect& work, const ScreenRect& icon,
                          int width, int height, int offset) {
  const int cx = (icon.left + icon.right) / 2;
  const int cy = (icon.top + icon.bottom) / 2;
  // For an icon spanning 1800 to 1824, width 940, offset 5 and a work area ending at 1920,
  // centring gives 1812 - 470 = 1342, which is cut to 1915 - 940 = 975.
  const int alongX = Clamp(cx - width / 2, work.left + offset, work.right - offset, width);
  const int alongY = Clamp(cy - height / 2, work.top + offset, work.bottom - offset, height);
  switch (FindTaskbarEdge(monitor, work, icon)) {
    case TaskbarEdge::Bottom:
      return {alongX, work.bottom - offset - height};
    case TaskbarEdge::Top:
      return {alongX, work.top + offset};
    case TaskbarEdge::Left:
      return {work.left + offset, alongY};
    case TaskbarEdge::Right:
      return {work.right - offset - width, alongY};
  }
  return {alongX, work.bottom - offset - height};
}

}  // namespace corvane::console
