/*
 * Parses and writes key/value record lines through rule tables whose rows point straight at
 * fields. split_record_line cuts a line into key and value, parse_bound_line picks the matching
 * rule, and store_value converts the value into that rule's field, while value_text turns fields
 * back into text for write_bound_record_file. Writers of one path are serialised by
 * RecordFileLock, a process-wide table of per-path mutexes counted by users. Each write goes to a
 * fresh mkostemp file that is fsynced and renamed over the target. Reading applies every line and
 * keeps the first failing status.
 */
#include "platform/record.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/text.h"
#include "platform/io.h"
#include "platform/util.h"

namespace qarvo::platform {
namespace msg {
constexpr char kComment[] = "Ignoring comment line\n";
constexpr char kNoRule[] = "No matching rule found\n";
constexpr char kBadU32[] = "'%s' is not a valid uint32_t\n";
constexpr char kBadU64[] = "'%s' is not a valid uint64_t\n";
constexpr char kBadAddress[] = "'%s' is not a valid IP address\n";
constexpr char kUnknownType[] = "Unknown parseline type %u for option %s\n";
constexpr char kMissingVariable[] = "Missing variable\n";
constexpr char kWritten[] = "File written succesfully\n";
constexpr char kCantOpen[] = "Couldn't open user file %s\n";
}  // namespace msg

namespace {

std::size_t find_nocase(std::string_view hay, std::string_view needle) {
  if (needle.empty() || needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (istarts_with(hay.substr(i), needle)) return i;
  return std::string_view::npos;
}

// One byte below the type's size, e.g. kText256 keeps at most 255 bytes; npos for kText and any
// other type makes substr keep everything.
std::size_t text_limit(int type) {
  switch (type) {
    case value_type::kText128: return 127;
    case value_type::kText256: return 255;
    case value_type::kText512: return 511;
    case value_type::kText2048: return 2047;
    default: return std::string::npos;
  }
}

}  // namespace

RecordLine split_record_line(MessageSink* ctx, std::string_view line, std::string_view sep) {
  // The '\0' test is needed because strchr also matches the string's own terminator, so without it
  // trailing NUL bytes would be trimmed too.
  while (!line.empty() && std::strchr("\n\r\t ", line.back()) != nullptr && line.back() != '\0')
    line.remove_suffix(1);
  RecordLine out;
  if (line.empty() || line[0] == '#' || line[0] == ';' || line.substr(0, 2) == "//") {
    if (ctx) ctx->msg(msg::kComment);
    return out;
  }
  out.found = true;
  // For `Name "bob"` with sep " ", key is "Name" and value is bob; without a closing quote the
  // value runs to the end after the opening one.
  std::size_t at = find_nocase(line, sep);
  // No separator: the whole line is the key and the value stays empty.
  if (at == std::string_view::npos) {
    out.key = line;
    return out;
  }
  out.key = line.substr(0, at);
  std::string_view value = line.substr(at + sep.size());
  if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
    char quote = value[0];
    value.remove_prefix(1);
    std::size_t end = value.find(quote);
    if (end != std::string_view::npos) value = value.substr(0, end);
  }
  out.value = value;
  return out;
}

Status store_value(MessageSink* ctx, const BoundRule& rule, std::string_view value) {
  // Copies give the messages null-terminated strings for %s, which a string_view slice can't
  // promise.
  const std::string shown(value);
  const std::string name(rule.name);
  switch (rule.type) {
    case value_type::kText:
    case value_type::kText128:
    case value_type::kText256:
    case value_type::kText512:
    case value_type::kText2048:
      // A rule with no field accepts the value and discards it.
      if (rule.field.text) rule.field.text->assign(value.substr(0, text_limit(rule.type)));
      return kOk;
    case value_type::kU32: {
      const auto v = parse_decimal<std::uint32_t>(value);
      if (!v) {
        if (ctx) ctx->msg(msg::kBadU32, shown.c_str());
        return kRefused;
      }
      if (rule.field.u32) *rule.field.u32 = *v;
      return kOk;
    }
    case value_type::kU64: {
      const auto v = parse_decimal<std::uint64_t>(value);
      if (!v) {
        if (ctx) ctx->msg(msg::kBadU64, shown.c_str());
        return kRefused;
      }
      if (rule.field.u64) *rule.field.u64 = *v;
      return kOk;
    }
    case value_type::kBool:
      if (rule.field.u64) *rule.field.u64 = bool_word(value) ? 1 : 0;
      return kOk;
    case value_type::kAddress: {
      Address a;
      // Only a return of exactly 1 counts as a parsed address.
      if (address_parse(value, a) != 1) {
        if (ctx) ctx->msg(msg::kBadAddress, shown.c_str());
        return kRefused;
      }
      if (rule.field.addr) *rule.field.addr = a;
      return kOk;
    }
    default:
      if (ctx) ctx->msg(msg::kUnknownType, static_cast<unsigned>(rule.type), name.c_str());
      return kRefused;
  }
}

Status parse_bound_line(MessageSink* ctx, std::string_view line, std::string_view sep,
                        std::span<const BoundRule> rules) {
  RecordLine l = split_record_line(ctx, line, sep);
  if (!l.found) return kOk;
  // The first rule whose name matches case-insensitively wins; a kEnd row ends the scan early.
  for (const BoundRule& rule : rules) {
    if (rule.type == value_type::kEnd) break;
    if (iequals(rule.name, l.key)) return store_value(ctx, rule, l.value);
  }
  if (ctx) ctx->msg(msg::kNoRule);
  return kNotFound;
}

// Missing fields are written as defaults ("::", "0", "no") rather than left out; only empty text
// drops the line.
bool value_text(const BoundRule& rule, std::string* out, bool* unknown) {
  *unknown = false;
  switch (rule.type) {
    case value_type::kText:
    case value_type::kText128:
    case value_type::kText256:
    case value_type::kText512:
    case value_type::kText2048:
      if (!rule.field.text || rule.field.text->empty()) return false;
      *out = rule.field.text->substr(0, text_limit(rule.type));
      return true;
    case value_type::kAddress:
      *out = rule.field.addr ? address_format(*rule.field.addr) : std::string("::");
      return true;
    case value_type::kU32:
      *out = std::to_string(rule.field.u32 ? *rule.field.u32 : 0u);
      return true;
    case value_type::kU64:
      *out = std::to_string(rule.field.u64 ? *rule.field.u64 : 0ull);
      return true;
    case value_type::kBool:
      *out = (rule.field.u64 && *rule.field.u64) ? "yes" : "no";
      return true;
    default:
      *unknown = true;
      return false;
  }
}

namespace {

// The lock table: one entry per path being written, dropped when its last user is done, so the
// table never holds more entries than there are writers.
struct PathEntry {
  std::mutex mu;       // held by the RecordFileLock of this path
  unsigned users = 0;  // guarded by g_table_mu
};
std::mutex g_table_mu;
std::unordered_map<std::string, std::unique_ptr<PathEntry>> g_table;  // guarded by g_table_mu

constexpr std::string_view kTempInfix = ".new";
constexpr std::size_t kTempRandom = 6;  // the XXXXXX of mkstemp

std::string dir_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename is only durable once the directory entry is on disk too.
void sync_dir(const std::string& path) {
  int fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// The table lock is held only to find or create the entry and count this user. Waiting on the
// path's mutex happens outside it, so writers of other paths aren't held up, and the count keeps
// the entry alive while this object waits. The entry's address stays valid across rehashing
// because the map owns it through unique_ptr.
RecordFileLock::RecordFileLock(std::string path) : path_(std::move(path)) {
  PathEntry* entry;
  {
    std::lock_guard lock(g_table_mu);
    auto& slot = g_table[path_];
    if (!slot) slot = std::make_unique<PathEntry>();
    entry = slot.get();
    ++entry->users;
  }
  entry->mu.lock();
  entry_ = entry;
}

// The path's mutex is released first; the entry is erased only when no other object holds or waits
// on it.
RecordFileLock::~RecordFileLock() {
  auto* entry = static_cast<PathEntry*>(entry_);
  entry->mu.unlock();
  std::lock_guard lock(g_table_mu);
  if (--entry->users == 0) g_table.erase(path_);
}

// For "u/bob.new.a1B2c3", tail is 4 + 1 + 6 = 11, and the last 11 characters ".new.a1B2c3" start
// with ".new" and have '.' at index 4, so the name matches.
bool is_record_temp_name(std::string_view name) {
  if (name.ends_with(kTempInfix)) return true;
  const std::size_t tail = kTempInfix.size() + 1 + kTempRandom;
  if (name.size() < tail) return false;
  std::string_view end = name.substr(name.size() - tail);
  return end.starts_with(kTempInfix) && end[kTempInfix.size()] == '.';
}

Status write_bound_record_file(MessageSink* sink, const RecordFileLock& file,
                               std::span<const BoundRule> rules) {
  const std::string& path = file.path();
  std::string content;
  for (const BoundRule& rule : rules) {
    if (rule.type == value_type::kEnd) break;
    std::string value;
    bool unknown = false;
    if (value_text(rule, &value, &unknown)) {
      content += std::string(rule.name) + " \"" + value + "\"\n";
    } else if (unknown) {
      const std::string name(rule.name);
      if (sink) sink->msg(msg::kUnknownType, static_cast<unsigned>(rule.type), name.c_str());
      // The whole content is built before any file is created, so an unknown type writes nothing:
      // kFailed when no line came before it, else kRefused.
      if (content.empty()) {
        if (sink) sink->msg(msg::kMissingVariable);
        return kFailed;
      }
      return kRefused;
    }
  }
  // Written beside the old file under a name of its own and renamed over it, so a crash never
  // leaves half a record and two writers never share a temporary file.
  std::string tmp = path;
  // The path plus ".new.XXXXXX"; mkostemp replaces the X's in place and creates the file
  // exclusively.
  tmp.append(kTempInfix).append(".").append(kTempRandom, 'X');
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (sink) sink->msg_errno(errno, msg::kCantOpen, path.c_str());
    return kNotFound;
  }
  (void)::fchmod(fd, 0600);
  bool ok = write_all(fd, content) && ::fsync(fd) == 0;
  // errno is saved right after the write or fsync, before close can change it; a close failure
  // only replaces it when nothing failed earlier.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  // On any failure the temporary file is removed and the old record stays as it was.
  if (!ok) {
    ::unlink(tmp.c_str());
    if (sink) sink->msg_errno(err, msg::kCantOpen, path.c_str());
    return kNotFound;
  }
  // A failed directory open or fsync is not reported, because the new file is already in place.
  sync_dir(path);
  if (sink) sink->msg(msg::kWritten);
  return kOk;
}

Status write_bound_record_file(MessageSink* sink, const char* path,
                               std::span<const BoundRule> rules) {
  RecordFileLock file(path);
  return write_bound_record_file(sink, file, rules);
}

Status read_bound_record_file(MessageSink* ctx, const char* path, std::span<const BoundRule> rules) {
  std::optional<LineReader> file = LineReader::open(path, std::string::npos);
  if (!file) return kNotFound;  // the caller names the file it was looking for
  Status result = kOk;
  while (file->next()) {
    const std::string& line = file->line();
    // Every line is parsed silently first; only the first failing line is parsed a second time
    // with ctx, so its messages are the only ones reported and comment lines and later failures
    // stay silent.
    Status st = parse_bound_line(nullptr, line, " ", rules);
    if (!st.ok() && result.ok()) {
      result = st;
      if (ctx) (void)parse_bound_line(ctx, line, " ", rules);  // the failing line reports itself
    }
  }
  return result;
}

}  // namespace qarvo::platform
