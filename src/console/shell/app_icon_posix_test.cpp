#include <gtest/gtest.h>

#include "console/shell/app_icon.hpp"
#include "support/lib/testdir.hpp"

namespace corvane::console {
namespace {

// The desktop entry's icon (scripts/make-icon writes both files) is the
// embedded icon's largest image, byte for byte.
TEST(AppIconPosix, DesktopIconIsTheLargestImageOfTheIcon) {
  Result<std::vector<IconImage>> images = IconImages(AppIconFile());
  ASSERT_TRUE(images) << images.error().Text();
  ASSERT_FALSE(images->empty());
  EXPECT_EQ(images->front().width, 256);
  EXPECT_EQ(testing::ReadFile(CORVANE_DESKTOP_ICON), std::string(images->front().png));
}

}  // namespace
}  // namespace corvane::console
