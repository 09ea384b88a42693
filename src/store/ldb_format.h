// store/ldb_format.h: the database file codec. A file is a plain sequence of records, all integers
// little-endian, with no trailer and no count:
//
//   offset  size        field
//   0       4           tag "liDB" (6c 69 44 42)
//   4       4           u32 record length = 16 + key length + data length
//   8       4           u32 key length
//   12      4           u32 data length
//   16      key length  key bytes
//   16+key  data length data bytes
//
// A record with key length 0 is the Database Information record (written first, only when the
// item type is not `unknown`); its 32 data bytes are:
//
//   16  4  u32 item type        20  4  u32 unit type
//   24  8  u64 period start     32  8  u64 period end   (epoch seconds)
//   40  4  u32 resolution (s)   44  4  u32 numentries
//
// Item records follow in ascending key order. Only this codec touches these bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qarvo::store {

inline constexpr std::size_t kRecordHeaderSize = 16;
inline constexpr std::uint32_t kInfoDataSize = 32;
inline constexpr std::size_t kInfoRecordSize = kRecordHeaderSize + kInfoDataSize;

struct DbInfo {
  std::uint32_t itemtype = 0;
  std::uint32_t unittype = 0;
  std::uint64_t period_start = 0;
  std::uint64_t period_end = 0;
  std::uint32_t resolution = 0;
  std::uint32_t numentries = 0;
};

// Writes a 16-byte record header.
void encode_record_header(std::uint8_t* out, std::uint32_t keylen, std::uint32_t datalen) noexcept;
// Writes the whole 48-byte Database Information record.
void encode_info_record(std::uint8_t* out, const DbInfo& info) noexcept;
// Reads the first 32 data bytes of a Database Information record.
DbInfo decode_info(const std::uint8_t* data) noexcept;

// One record as found in the file; key and data point into the file bytes.
struct FileRecord {
  std::uint64_t position = 0;
  std::uint32_t record_length = 0;
  std::uint32_t keylen = 0;
  std::uint32_t datalen = 0;
  const std::uint8_t* key = nullptr;
  const std::uint8_t* data = nullptr;
};

// Walks the records of a file image. Every length is checked against the image before use.
class RecordReader {
 public:
  enum class Result {
    kRecord,      // `rec` holds a complete record
    kEnd,         // fewer than 16 bytes remain (see trailing())
    kBadTag,      // rec.position set
    kBadLengths,  // rec.position and the three lengths set
  };
  explicit RecordReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  Result next(FileRecord& rec) noexcept;
  std::uint64_t position() const noexcept { return pos_; }
  std::uint64_t size() const noexcept { return bytes_.size(); }
  std::uint64_t trailing() const noexcept { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

}  // namespace qarvo::store
