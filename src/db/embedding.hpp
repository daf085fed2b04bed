#pragma once
// Packed vector format of the chunks.embedding column: each float's four
// IEEE-754 bytes, little-endian, concatenated; no header, no padding.
#include <span>
#include <string>
#include <vector>

namespace db {

std::vector<unsigned char> embedding_to_bytes(std::span<const float> vector);

// Trailing 1-3 bytes are ignored; fewer than four bytes give the empty vector.
std::vector<float> bytes_to_embedding(std::span<const unsigned char> bytes);

}  // namespace db
