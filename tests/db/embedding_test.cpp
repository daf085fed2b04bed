/*
 * Checks that embedding_to_bytes writes each float as four little-endian IEEE bytes, that
 * bytes_to_embedding reads them back and drops a tail shorter than four bytes, and that the round
 * trip keeps exact bit patterns.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "db/embedding.hpp"

namespace {

TEST(EmbeddingCodec, OneIsLittleEndianIeee) {
  const std::vector<float> one{1.0f};
  auto bytes = db::embedding_to_bytes(one);
  // 1.0f is 0x3f800000, so its lowest byte comes first.
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0x00, 0x00, 0x80, 0x3f}));
  EXPECT_EQ(db::bytes_to_embedding(bytes), one);
}

TEST(EmbeddingCodec, TrailingBytesAreIgnored) {
  const std::vector<unsigned char> seven{0x00, 0x00, 0x80, 0x3f, 0x01, 0x02, 0x03};
  // Seven bytes hold one whole float; the last three are dropped.
  EXPECT_EQ(db::bytes_to_embedding(seven), std::vector<float>{1.0f});
  EXPECT_TRUE(db::bytes_to_embedding(std::vector<unsigned char>{1, 2, 3}).empty());
  EXPECT_TRUE(db::bytes_to_embedding({}).empty());
  EXPECT_TRUE(db::embedding_to_bytes({}).empty());
}

TEST(EmbeddingCodec, RoundTripKeepsBitPatterns) {
  const std::vector<float> v{-0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::denorm_min(), -3.25f, 1e-30f};
  auto back = db::bytes_to_embedding(db::embedding_to_bytes(v));
  ASSERT_EQ(back.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Compares bits, since NaN never equals itself and -0.0f equals 0.0f.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(v[i])) << i;
  }
}

}  // namespace
