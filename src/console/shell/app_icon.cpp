/*
 * Splits an icon file into its PNG images without copying any pixels. IconImages checks the header
 * and the directory, then cuts out each entry's byte range and passes it to ReadPng, which takes
 * the size and colour depth from the PNG header. One bad entry fails the whole file. The views
 * returned point into the caller's bytes, so those must outlive the images.
 */
#include "console/shell/app_icon.hpp"

#include <cstdint>
#include <cstdlib>

namespace corvane::console {
namespace {

// Little-endian: the loop starts at the last byte, so the bytes 00 01 give 256. It checks no
// bounds; callers compare the size first.
std::uint32_t Le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

std::uint32_t Be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Width, height and bits per pixel from a PNG's IHDR chunk.
Result<IconImage> ReadPng(std::string_view png) {
  // 33 bytes hold the 8-byte signature and the whole IHDR chunk (4 length, 4 type, 13 data, 4
  // checksum), so the fixed positions read below, up to 25, are in range.
  if (png.size() < 33 || png.substr(0, 8) != kPngSignature || png.substr(12, 4) != "IHDR") {
    return Fail("icon: an entry is not a PNG image");
  }
  IconImage image;
  image.width = static_cast<int>(Be32(png, 16));
  image.height = static_cast<int>(Be32(png, 20));
  const int depth = static_cast<unsigned char>(png[24]);
  const int colourType = static_cast<unsigned char>(png[25]);
  // Indexed by PNG colour type; 1 and 5 do not exist and give 0. Type 6 has four channels, so
  // depth 8 makes 32 bits.
  static constexpr int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const int channels = colourType < 7 ? kChannels[colourType] : 0;
  image.bitsPerPixel = colourType == 3 ? depth : depth * channels;
  image.png = png;
  return image;
}

}  // namespace

Result<std::vector<IconImage>> IconImages(std::string_view ico) {
  if (ico.size() < 6 || Le(ico, 0, 2) != 0 || Le(ico, 2, 2) != 1) {
    return Fail("icon: not an icon file");
  }
  const std::size_t count = Le(ico, 4, 2);
  if (count == 0 || ico.size() < 6 + 16 * count) return Fail("icon: truncated directory");
  std::vector<IconImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const std::size_t size = Le(ico, entry + 8, 4);
    const std::size_t offset = Le(ico, entry + 12, 4);
    // Subtracting instead of adding offset and size avoids overflow with a 32-bit size_t; the
    // first test keeps the subtraction from wrapping.
    if (offset > ico.size() || size > ico.size() - offset) return Fail("icon: entry out of range");
    Result<IconImage> image = ReadPng(ico.substr(offset, size));
    if (!image) return std::unexpected(image.error());
    // The directory's own size (0 meaning 256) must agree with the image.
    const int listed = static_cast<unsigned char>(ico[entry]);
    if ((listed == 0 ? 256 : listed) != image->width) return Fail("icon: directory size mismatch");
    images.push_back(*image);
  }
  return images;
}

std::string_view AppIconFile() {
  const EmbeddedFile* f = FindIconFile("corvane.ico");
  // The build embeds it; a build without it is broken.
  if (f == nullptr) std::abort();
  return f->bytes;
}

}  // namespace corvane::console
