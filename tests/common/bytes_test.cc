/*
 * Checks the helpers that write and read fixed-width integers in big- or little-endian order at a
 * pointer, and the bounds-checked ByteReader that walks a span and refuses any read that would run
 * past its end.
 */
#include "common/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace qarvo {
namespace {

TEST(Bytes, RoundTripsBoundaryValuesBothOrders) {
  std::array<std::uint8_t, 8> b{};
  // Big-endian puts the most significant byte first, so 0x01 lands in b[0] and 0x08 in b[7].
  put_be64(b.data(), 0x0102030405060708ULL);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[7], 0x08);
  EXPECT_EQ(get_be64(b.data()), 0x0102030405060708ULL);
  // The same buffer is reused; little-endian writes the low byte 0xfe of 0xfffffffe first and
  // overwrites only the first four bytes.
  put_le32(b.data(), 0xfffffffeU);
  EXPECT_EQ(b[0], 0xfe);
  EXPECT_EQ(get_le32(b.data()), 0xfffffffeU);
  put_be16(b.data(), 0x8001);
  EXPECT_EQ(get_be16(b.data()), 0x8001);
}

TEST(Bytes, ReaderRefusesShortInputAndKeepsPosition) {
  const std::array<std::uint8_t, 5> b{0, 1, 2, 3, 4};
  ByteReader r(b);
  std::uint32_t v = 0;
  ASSERT_TRUE(r.be32(v));
  EXPECT_EQ(v, 0x00010203U);
  // One byte is left after the first read, so a four-byte read fails and the position stays at 4
  // instead of advancing.
  EXPECT_FALSE(r.be32(v));
  EXPECT_EQ(r.position(), 4U);
  std::uint8_t c = 0;
  ASSERT_TRUE(r.u8(c));
  EXPECT_EQ(c, 4);
  EXPECT_FALSE(r.u8(c));
}

}  // namespace
}  // namespace qarvo
