#pragma once
// The console's application icon: one Windows icon file (icon/corvane.ico)
// holding six 32-bit images of 256, 128, 64, 48, 32 and 16 pixels, each
// stored as PNG. It is embedded into the program at build time; shells take
// their window and tray images from it.

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "console/web/web_assets.hpp"

namespace corvane::console {

struct IconImage {
  int width = 0;  // from the PNG's own header
  int height = 0;
  int bitsPerPixel = 0;  // 32 for 8-bit RGBA
  std::string_view png;  // the whole PNG file, inside the icon's bytes
};

// The images of an icon file whose every entry is a PNG, in the file's order.
// Fails for a damaged file or an entry that is not a PNG.
Result<std::vector<IconImage>> IconImages(std::string_view ico);

// The embedded icon file's bytes (generated source: FindIconFile).
std::string_view AppIconFile();
const EmbeddedFile* FindIconFile(std::string_view name);

}  // namespace corvane::console
