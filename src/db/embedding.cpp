/*
 * Converts between float vectors and the packed bytes of chunks.embedding, copying memory directly
 * on little-endian hosts and assembling each float byte by byte on others, so a file reads the
 * same on either.
 */
#include "db/embedding.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace db {

std::vector<unsigned char> embedding_to_bytes(std::span<const float> vector) {
  // Four bytes per float: 384 floats give 1536 bytes.
  std::vector<unsigned char> out(vector.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector skips memcpy, whose pointers may then be null.
    if (!vector.empty()) std::memcpy(out.data(), vector.data(), out.size());
  } else {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      auto bits = std::bit_cast<std::uint32_t>(vector[i]);
      // Byte b of float i holds bits 8b to 8b+7, lowest byte first.
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
  }
  return out;
}

std::vector<float> bytes_to_embedding(std::span<const unsigned char> bytes) {
  // Integer division drops a partial float at the end: 10 bytes give 2 floats.
  std::vector<float> out(bytes.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
      out[i] = std::bit_cast<float>(bits);
    }
  }
  return out;
}

}  // namespace db
