#include "console/shell/tray_place.hpp"

#include <gtest/gtest.h>

namespace corvane::console {
namespace {

TEST(TrayPlace, SitsOffsetInsideTheWorkAreaOnTheTaskbarSide) {
  const ScreenRect monitor{0, 0, 1920, 1080};
  const int w = 940, h = 660, offset = 5;
  struct Case {
    const char* what;
    ScreenRect work;
    ScreenRect icon;
    TaskbarEdge edge;
    ScreenPoint at;
  };
  for (const Case& c : std::vector<Case>{
           // Taskbar at the bottom, icon near the right end: the window's right
           // edge stops 5 px inside the work area.
           {"bottom, right end",
            {0, 0, 1920, 1040},
            {1800, 1048, 1824, 1072},
            TaskbarEdge::Bottom,
            {1920 - 5 - w, 1040 - 5 - h}},
           // Icon in the middle: centred on the icon.
           {"bottom, middle",
            {0, 0, 1920, 1040},
            {948, 1048, 972, 1072},
            TaskbarEdge::Bottom,
            {960 - w / 2, 1040 - 5 - h}},
           // Icon at the far left: held 5 px inside the left edge.
           {"bottom, left end",
            {0, 0, 1920, 1040},
            {4, 1048, 28, 1072},
            TaskbarEdge::Bottom,
            {5, 1040 - 5 - h}},
           {"top", {0, 40, 1920, 1080}, {1800, 8, 1824, 32}, TaskbarEdge::Top, {1920 - 5 - w, 45}},
           {"left",
            {60, 0, 1920, 1080},
            {18, 1000, 42, 1024},
            TaskbarEdge::Left,
            {65, 1080 - 5 - h}},
           {"right",
            {0, 0, 1860, 1080},
            {1878, 500, 1902, 524},
            TaskbarEdge::Right,
            {1860 - 5 - w, 512 - h / 2}},
           // Auto-hidden taskbar: no gap, the icon tells the side.
           {"auto-hide bottom",
            {0, 0, 1920, 1080},
            {1800, 1050, 1824, 1074},
            TaskbarEdge::Bottom,
            {1920 - 5 - w, 1080 - 5 - h}},
           // Icon high up on the right: held 5 px below the top.
           {"auto-hide right",
            {0, 0, 1920, 1080},
            {1890, 300, 1914, 324},
            TaskbarEdge::Right,
            {1920 - 5 - w, 5}},
       }) {
    EXPECT_EQ(FindTaskbarEdge(monitor, c.work, c.icon), c.edge) << c.what;
    ScreenPoint p = PlaceNearTray(monitor, c.work, c.icon, w, h, offset);
    EXPECT_EQ(p, c.at) << c.what << ": got " << p.x << "," << p.y;
  }
}

TEST(TrayPlace, SecondMonitorAndTooSmallWorkArea) {
  // A monitor right of the primary one: coordinates are the virtual screen's.
  const ScreenRect monitor{1920, 0, 3200, 1024};
  ScreenPoint p =
      PlaceNearTray(monitor, {1920, 0, 3200, 984}, {3100, 990, 3124, 1014}, 940, 660, 5);
  EXPECT_EQ(p, (ScreenPoint{3200 - 5 - 940, 984 - 5 - 660}));
  // Narrower than the window: pinned to the left inset, never off the left edge.
  p = PlaceNearTray({0, 0, 800, 600}, {0, 0, 800, 560}, {700, 570, 724, 594}, 940, 660, 5);
  EXPECT_EQ(p.x, 5);
}

}  // namespace
}  // namespace corvane::console
