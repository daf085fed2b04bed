#pragma once
// The one image decoder of the program: it checks a logo when the user sets
// it and supplies the pixels that the report embeds, so a file accepted as a
// logo is always one the report can draw.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace exporting {

// Decoded pixels, 8 bits per sample, rows top to bottom. `channels` is 1
// (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA), as stored in the file.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;
};

// PNG or JPEG bytes; nullopt for anything else, for a damaged file and for an
// image without pixels.
std::optional<Image> decode_image(std::string_view bytes);

}  // namespace exporting
