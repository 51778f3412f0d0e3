/*
 * Tests the icon reader on the embedded icon and on small icon files built in memory. Le, Be, Png
 * and Ico put together just the bytes the reader looks at, so each damaged case differs from a
 * valid file in one known way. The last test checks the single-instance key that the build
 * carries.
 */
#include "console/shell/app_icon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "console/shell/instance_message.hpp"

namespace corvane::console {
namespace {

// The inverse of the reader's Le: low byte first, so Le(256, 2) gives the bytes 00 01.
std::string Le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string Be(std::uint32_t v) {
  std::string out;
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The start of a PNG: signature and IHDR (enough for the icon reader).
std::string Png(std::uint32_t size, int depth = 8, int colourType = 6) {
  // This comes to 33 bytes, the least ReadPng accepts. The checksum is left zero because the
  // reader does not verify it.
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be(13) + "IHDR" + Be(size) + Be(size) +
         static_cast<char>(depth) + static_cast<char>(colourType) + std::string(3, '\0') + Be(0);
}

// Builds header, directory and images in one pass. Offsets count from the start of the file: with
// two entries the directory ends at 6 + 32 = 38, so the first image starts at 38 and a second one,
// after 33 bytes, at 71.
std::string Ico(const std::vector<std::pair<int, std::string>>& entries) {
  std::string head = Le(0, 2) + Le(1, 2) + Le(static_cast<std::uint32_t>(entries.size()), 2);
  std::string data;
  std::size_t offset = 6 + 16 * entries.size();
  for (const auto& [listed, blob] : entries) {
    head += static_cast<char>(listed) + std::string(1, static_cast<char>(listed)) +
            std::string(2, '\0') + Le(1, 2) + Le(32, 2) +
            Le(static_cast<std::uint32_t>(blob.size()), 4) +
            Le(static_cast<std::uint32_t>(offset + data.size()), 4);
    data += blob;
  }
  return head + data;
}

TEST(AppIcon, EmbeddedIconHoldsSixRgbaPngImagesFrom256To16) {
  Result<std::vector<IconImage>> images = IconImages(AppIconFile());
  ASSERT_TRUE(images) << images.error().Text();
  std::vector<int> sizes;
  for (const IconImage& image : *images) {
    sizes.push_back(image.width);
    EXPECT_EQ(image.height, image.width);
    EXPECT_EQ(image.bitsPerPixel, 32) << image.width;
  }
  EXPECT_EQ(sizes, (std::vector<int>{256, 128, 64, 48, 32, 16}));
}

TEST(AppIcon, ReaderRefusesDamagedIcons) {
  // A listed size of 0 stands for 256, which does not fit in one byte.
  const std::string good = Ico({{0, Png(256)}, {16, Png(16)}});
  Result<std::vector<IconImage>> ok = IconImages(good);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].width, 256);
  EXPECT_EQ((*ok)[1].png, Png(16));

  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string cursor = good;
  cursor[2] = 2;  // a cursor file, not an icon
  // The directory cut at 20 bytes lacks the 38 that two entries need. Without its last byte the
  // file leaves 32 bytes at offset 71, where the entry claims 33. The 40 letters are long enough
  // for a header, so the signature check refuses them.
  for (const Case& c : std::vector<Case>{
           {"empty", ""},
           {"cursor", cursor},
           {"no entries", Ico({})},
           {"directory cut short", good.substr(0, 20)},
           {"image cut short", good.substr(0, good.size() - 1)},
           {"not a png", Ico({{16, std::string(40, 'B')}})},
           {"directory size differs from the image", Ico({{32, Png(16)}})},
       }) {
    EXPECT_FALSE(IconImages(c.bytes)) << c.name;
  }
  // An 8-bit palette image is read as such, not taken for 32 bits.
  Result<std::vector<IconImage>> palette = IconImages(Ico({{16, Png(16, 8, 3)}}));
  ASSERT_TRUE(palette);
  // Only the number is read here: the png view refers to the temporary icon string, which is gone
  // after the statement above.
  EXPECT_EQ((*palette)[0].bitsPerPixel, 8);
}

TEST(AppIcon, BuildCarriesAValidSingleInstanceKey) {
  Status st = CheckInstanceKey(BuildInstanceKey());
  EXPECT_TRUE(st) << st.error().Text();
}

}  // namespace
}  // namespace corvane::console
