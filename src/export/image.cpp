/*
 * Decodes PNG or JPEG bytes from memory with the bundled decoder and copies the pixels into an
 * owned Image, so the decoder's buffer is freed before the function returns.
 */
#include "export/image.hpp"

#include <climits>
#include <cstring>
#include <memory>

// The decoder is compiled here, private to this file, limited to the two
// formats the report accepts.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>

namespace exporting {

std::optional<Image> decode_image(std::string_view bytes) {
  // The decoder takes the length as an int, so longer inputs are rejected before the cast.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  // Asking for 0 channels keeps the file's own count, and the unique_ptr frees the decoder's
  // buffer on every return.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, size, &width, &height, &channels, 0),
                                                   stbi_image_free);
  if (!pixels || width < 1 || height < 1 || channels < 1 || channels > 4) return std::nullopt;
  Image image{width, height, channels, {}};
  const std::size_t count = std::size_t(width) * std::size_t(height) * std::size_t(channels);
  image.pixels.assign(pixels.get(), pixels.get() + count);
  return image;
}

}  // namespace exporting
