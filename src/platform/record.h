// platform/record.h: key/value record files ("key \"value\"" lines), read and written through a
// rule table that names each key, its value type and its field in the target record. Used for the
// user files and the snapshots' site information files.
// Locks: one lock per record file path (RecordFileLock), held from copying the record to the
// rename of its new file; the table behind it has its own short-held lock. Record locks (a user's
// own lock) are taken inside a RecordFileLock, never the other way round.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/message_sink.h"
#include "common/status.h"
#include "platform/address.h"

namespace qarvo::platform {

// Value types of a rule (the numbers are part of the table format).
namespace value_type {
inline constexpr int kText = 0;      // any length
inline constexpr int kText128 = 1;   // cut to 127 bytes
inline constexpr int kText256 = 2;   // cut to 255 bytes
inline constexpr int kText512 = 3;   // cut to 511 bytes
inline constexpr int kText2048 = 4;  // cut to 2047 bytes
inline constexpr int kU32 = 5;
inline constexpr int kU64 = 6;
inline constexpr int kBool = 7;      // boolean word (bool_word); stored 1 or 0 in a 64-bit field
inline constexpr int kAddress = 8;   // IP address with optional "/len", an address record
inline constexpr int kEnd = 9;       // ends a table
}  // namespace value_type

// Where one value lives: exactly the member matching the type is set.
struct FieldRef {
  std::string* text = nullptr;     // types 0-4
  std::uint32_t* u32 = nullptr;    // type 5
  std::uint64_t* u64 = nullptr;    // types 6 and 7
  Address* addr = nullptr;         // type 8
};

// One row of a rule table for records of type R.
template <class R>
struct ParseRule {
  std::string_view name;  // matched without regard to case
  int type;
  std::string R::*text = nullptr;
  std::uint32_t R::*u32 = nullptr;
  std::uint64_t R::*u64 = nullptr;
  Address R::*addr = nullptr;

  FieldRef field(R& record) const {
    FieldRef f;
    if (text) f.text = &(record.*text);
    if (u32) f.u32 = &(record.*u32);
    if (u64) f.u64 = &(record.*u64);
    if (addr) f.addr = &(record.*addr);
    return f;
  }
};

// A rule without its record type: what the non-template core works on.
struct BoundRule {
  std::string_view name;
  int type;
  FieldRef field;
};

// The key and value of one line. status 200 with found = false: a comment line.
struct RecordLine {
  bool found = false;
  std::string_view key;
  std::string_view value;
};
// Trims the line, detects comments ("Ignoring comment line" in ctx), cuts key and value at the
// first occurrence of sep (case-insensitive) and removes the value's quotes.
RecordLine split_record_line(MessageSink* ctx, std::string_view line, std::string_view sep);

// Stores value into field by type: 200, or 400 after a message (bad number, unknown type).
Status store_value(MessageSink* ctx, const BoundRule& rule, std::string_view value);

// The text a value is written back as; false when the line is left out (empty text) or the type
// is unknown (*unknown set).
bool value_text(const BoundRule& rule, std::string* out, bool* unknown);

// Serialises the writers of one record file: while an object for a path lives, no other one for
// the same path can be made (the constructor waits). Hold it from copying the record to be
// written until the write returns, so an older copy never replaces a newer file. Paths are
// compared as given.
class RecordFileLock {
 public:
  explicit RecordFileLock(std::string path);
  ~RecordFileLock();
  RecordFileLock(const RecordFileLock&) = delete;
  RecordFileLock& operator=(const RecordFileLock&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  void* entry_;  // the path's entry in the lock table
};

// The temporary file a record file is written through: "<file>.new.XXXXXX" (six characters made
// by mkstemp), and "<file>.new" as older daemons named it. True for names of either form.
bool is_record_temp_name(std::string_view name);

// Writes "key \"value\"\n" for every rule to a new temporary file (mode 0600) in the same directory
// and renames it over the locked path, then syncs the directory. 200 "File written succesfully",
// 404 when it can't be created or written, 400/500 for an unknown type. Messages go to sink (may
// be null).
Status write_bound_record_file(MessageSink* sink, const RecordFileLock& file,
                               std::span<const BoundRule> rules);
// The same, taking the path's lock for the write only (for records that no one else changes).
Status write_bound_record_file(MessageSink* sink, const char* path, std::span<const BoundRule> rules);

// Parses one line against the rules: 200 (stored or comment), 404 (no rule), 400 (bad value).
Status parse_bound_line(MessageSink* ctx, std::string_view line, std::string_view sep,
                        std::span<const BoundRule> rules);

template <class R>
std::vector<BoundRule> bind_rules(std::span<const ParseRule<R>> rules, R& record) {
  std::vector<BoundRule> bound;
  for (const auto& r : rules) {
    if (r.type == value_type::kEnd) break;
    bound.push_back({r.name, r.type, r.field(record)});
  }
  return bound;
}

template <class R>
Status parse_line(MessageSink* ctx, std::string_view line, std::string_view sep,
                  std::span<const ParseRule<R>> rules, R& record) {
  auto bound = bind_rules(rules, record);
  return parse_bound_line(ctx, line, sep, bound);
}

template <class R>
Status write_record_file(MessageSink* ctx, const char* path, std::span<const ParseRule<R>> rules,
                         R& record) {
  auto bound = bind_rules(rules, record);
  return write_bound_record_file(ctx, path, bound);
}

// Reads a record file line by line (separator: one blank). 404 when it can't be opened; otherwise
// every line is applied and the result is 200, or the code of the first line that failed.
Status read_bound_record_file(MessageSink* ctx, const char* path, std::span<const BoundRule> rules);

template <class R>
Status read_record_file(MessageSink* ctx, const char* path, std::span<const ParseRule<R>> rules,
                        R& record) {
  auto bound = bind_rules(rules, record);
  return read_bound_record_file(ctx, path, bound);
}

}  // namespace qarvo::platform
