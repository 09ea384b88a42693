// common/bytes.h: byte-order codecs. Every binary format reads and writes its fields through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qarvo {

// Both bytes are promoted to int before the shift, so the high byte is not lost; bytes 0x12 0x34
// give 0x1234.
inline std::uint16_t get_be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
// Built from two big-endian 32-bit reads: the word at p becomes the high half and the word at p +
// 4 the low half.
inline std::uint64_t get_be64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{get_be32(p)} << 32) | get_be32(p + 4);
}
inline std::uint16_t get_le16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
// The word at p is the low half here, the reverse of get_be64.
inline std::uint64_t get_le64(const std::uint8_t* p) noexcept {
  return std::uint64_t{get_le32(p)} | (std::uint64_t{get_le32(p + 4)} << 32);
}
// Each static_cast keeps only the low 8 bits, so 0x1234 is written as 0x12 then 0x34.
inline void put_be16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) noexcept {
  put_be32(p, static_cast<std::uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<std::uint32_t>(v));
}
inline void put_le16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// The low 16 bits go first, at p, so 0x12345678 is written as 78 56 34 12.
inline void put_le32(std::uint8_t* p, std::uint32_t v) noexcept {
  put_le16(p, static_cast<std::uint16_t>(v));
  put_le16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void put_le64(std::uint8_t* p, std::uint64_t v) noexcept {
  put_le32(p, static_cast<std::uint32_t>(v));
  put_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Sequential reader over untrusted bytes: every getter returns false on short input and then
// leaves the position where it was.
class ByteReader {
 public:
  // The reader only views the bytes and does not copy them, so they must outlive it; reading
  // starts at position 0.
  explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  // Cannot underflow, because every getter checks the length before it advances pos_, which keeps
  // pos_ at or below the size.
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }
  // Points at the next unread byte; at the end it is one past the last byte and must not be read.
  const std::uint8_t* current() const noexcept { return bytes_.data() + pos_; }
  bool skip(std::size_t n) noexcept {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  bool u8(std::uint8_t& v) noexcept {
    if (remaining() < 1) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool be16(std::uint16_t& v) noexcept {
    if (remaining() < 2) return false;
    // The length check above guarantees that get_be16 reads only in-range bytes.
    v = get_be16(current());
    pos_ += 2;
    return true;
  }
  bool be32(std::uint32_t& v) noexcept {
    if (remaining() < 4) return false;
    v = get_be32(current());
    pos_ += 4;
    return true;
  }
  bool be64(std::uint64_t& v) noexcept {
    if (remaining() < 8) return false;
    v = get_be64(current());
    pos_ += 8;
    return true;
  }
  // Fills the whole of `out` or nothing; an empty `out` succeeds without moving.
  bool bytes(std::span<std::uint8_t> out) noexcept {
    if (remaining() < out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes_[pos_ + i];
    pos_ += out.size();
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace qarvo
