/*
 * Converts between the record layout described in ldb_format.h and bytes: the encoders fill a
 * caller-supplied buffer, and decode_info reads the info fields. RecordReader::next walks a file
 * image one record at a time. It advances only past a record whose tag and lengths have checked
 * out, so after kBadTag or kBadLengths the position stays at the failing record.
 */
#include "store/ldb_format.h"

#include "common/bytes.h"

namespace qarvo::store {

namespace {
constexpr std::uint8_t kTag[4] = {0x6C, 0x69, 0x44, 0x42};  // "liDB"
}

void encode_record_header(std::uint8_t* out, std::uint32_t keylen,
                          std::uint32_t datalen) noexcept {
  out[0] = kTag[0];
  out[1] = kTag[1];
  out[2] = kTag[2];
  out[3] = kTag[3];
  // The record length is computed in 32 bits from the two lengths: a 4-byte key with 8 data bytes
  // gives 28.
  put_le32(out + 4, static_cast<std::uint32_t>(kRecordHeaderSize) + keylen + datalen);
  put_le32(out + 8, keylen);
  put_le32(out + 12, datalen);
}

void encode_info_record(std::uint8_t* out, const DbInfo& info) noexcept {
  // The info record has key length 0 and 32 data bytes, so out must hold 48 bytes.
  encode_record_header(out, 0, kInfoDataSize);
  put_le32(out + 16, info.itemtype);
  put_le32(out + 20, info.unittype);
  put_le64(out + 24, info.period_start);
  put_le64(out + 32, info.period_end);
  put_le32(out + 40, info.resolution);
  put_le32(out + 44, info.numentries);
}

DbInfo decode_info(const std::uint8_t* data) noexcept {
  DbInfo info;
  info.itemtype = get_le32(data);
  info.unittype = get_le32(data + 4);
  info.period_start = get_le64(data + 8);
  info.period_end = get_le64(data + 16);
  info.resolution = get_le32(data + 24);
  info.numentries = get_le32(data + 28);
  return info;
}

RecordReader::Result RecordReader::next(FileRecord& rec) noexcept {
  const std::uint64_t size = bytes_.size();
  // pos_ never passes the image size, so this subtraction cannot wrap.
  if (size - pos_ < kRecordHeaderSize) return Result::kEnd;
  const std::uint8_t* h = bytes_.data() + pos_;
  rec = FileRecord{};
  rec.position = pos_;
  if (h[0] != kTag[0] || h[1] != kTag[1] || h[2] != kTag[2] || h[3] != kTag[3]) {
    return Result::kBadTag;
  }
  rec.record_length = get_le32(h + 4);
  rec.keylen = get_le32(h + 8);
  rec.datalen = get_le32(h + 12);
  // In 64 bits: hostile lengths must not wrap into a plausible sum.
  const std::uint64_t calc = kRecordHeaderSize + std::uint64_t{rec.keylen} + rec.datalen;
  // The stored length must equal the computed one and fit in the remaining bytes before the key
  // and data pointers are formed.
  if (calc != rec.record_length || calc > size - pos_) return Result::kBadLengths;
  rec.key = h + kRecordHeaderSize;
  rec.data = rec.key + rec.keylen;
  pos_ += calc;
  return Result::kRecord;
}

}  // namespace qarvo::store
