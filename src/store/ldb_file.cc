// Persistence of one database through the file codec (ldb_format.h): sync from a snapshot, load,
// and the database paths of the period databases.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/message_sink.h"
#include "common/unique_fd.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/state.h"
#include "store/ldb.h"
#include "store/ldb_env.h"
#include "store/ldb_format.h"
#include "store/ldb_impl.h"

namespace qarvo::store {

using platform::kLogError;
using platform::kLogWarn;
using platform::log_errno;
using platform::log_msg;

namespace {
namespace msg {
// The variants ending in Id are used when the Identity is nonzero, and the others when it is zero.
constexpr char kNoItemsId[] = "Database with Identity %016llx, backing %s still only has 0 items\n";
constexpr char kNoItems[] = "Database with backing %s still only has 0 items\n";
constexpr char kNotLoaded[] =
    "Database %016llx was not loaded completely from %s, not writing it back\n";
constexpr char kStoreFailed[] = "Database storage to %s failed\n";
constexpr char kSyncingId[] = "Syncing database with Identity %016llx into file %s\n";
constexpr char kSyncing[] = "Syncing database into file %s\n";
constexpr char kReplacing[] = "Replacing %s with newly stored %s\n";
constexpr char kMoveFailed[] =
    "Could not move temporary database storage (%s) to final database storage (%s)\n";
constexpr char kStoredId[] = "Identity %016llx Stored %u items in %s\n";
constexpr char kStored[] = "Stored %u items in %s\n";
constexpr char kWriteFailed[] = "Couldn't write %s of Identity %016llx to %s\n";
constexpr char kLoadFailed[] = "Database loading of %016llx/%s from %s failed\n";
constexpr char kBadTag[] =
    "Corrupted database detected (no 'LIDB' or 'LiDB' tag) at position %llu of file %s, size "
    "%llu\n";
constexpr char kBadLengths[] =
    "Corrupted >= v4.0 database detected (lengths incorrect) at position %llu of file %s, size "
    "%llu, key_length %u, data_length %u, calced length %u, should-be-length %u\n";
constexpr char kInfoShort[] =
    "Corrupted >= v4.0 database detected, Database Information has incorrect length of %u while "
    "%u expected, at position %llu of file %s, size %llu, key_length %u, data_length %u\n";
constexpr char kInfoLong[] =
    "Database Information contains more data (%u) than the expected %u bytes, processing it in "
    "truncated mode\n";
constexpr char kInfoTypes[] =
    "Database Information of %s holds item type %u and unit type %u, keeping %u and %u\n";
constexpr char kLongKey[] =
    "Skipping record with a key of %u bytes (more than %u) at position %llu of file %s\n";
constexpr char kTrailing[] =
    "Ignoring %llu trailing bytes at position %llu of file %s, size %llu\n";
constexpr char kNoSite[] =
    "Site ID %u in Identity %016llx given to ldb_getdbname() doesn't exist\n";
constexpr char kNoPeriod[] =
    "Period ID %u in Identity %016llx given to ldb_getdbname() doesn't exist\n";
constexpr char kPathTooLong[] =
    "Could not create pathname for LDB with identity %016llx given to ldb_getdbname()\n";
constexpr char kNoDir[] =
    "Could not create directory %s for LDB with identity %016llx given to ldb_getdbname()\n";
}  // namespace msg

// What a sync writes, copied out of the database under its read lock so that the file is written
// with no lock held: every item's key and data in no particular order.
struct Snapshot {
  struct Entry {
    // Each entry's key starts at offset and its data follows immediately. With keys of 2 and 3
    // bytes and data of 10 and 20 bytes, the offsets are 0 and 12, and bytes holds 35 bytes.
    std::size_t offset;  // of the key in `bytes`; the data follows it
    std::uint32_t keylen;
    std::uint32_t datalen;
  };
  Identity identity = 0;
  bool load_complete = true;
  DbInfo info;
  // Set only for a known item type, so databases of type kItemUnknown are written without a
  // Database Information record.
  bool write_info = false;
  std::vector<std::uint8_t> bytes;
  std::vector<Entry> entries;
};

// Caller holds the read lock (or the database is not shared).
Snapshot take_snapshot(Ldb* db) {
  Snapshot s;
  s.identity = db->identity;
  s.load_complete = db->load_complete;
  s.write_info = db->itemtype != kItemUnknown;
  s.info = DbInfo{db->itemtype,   db->unittype,   db->period_start,
                  db->period_end, db->resolution, db->numentries};
  // An incomplete load copies no items, and write_snapshot then refuses to write anything.
  if (!s.load_complete) return s;
  // The first pass sums all sizes, so the buffer is sized once before the second pass copies into
  // it at running offsets.
  std::size_t total = 0;
  db->keys.for_each([&](const Ldr* item) { total += std::size_t{item->keylen} + item->datalen; });
  s.bytes.resize(total);
  s.entries.reserve(db->items);
  std::size_t at = 0;
  db->keys.for_each([&](const Ldr* item) {
    std::memcpy(s.bytes.data() + at, item->key, item->keylen);
    std::memcpy(s.bytes.data() + at + item->keylen, item->data(), item->datalen);
    s.entries.push_back({at, item->keylen, item->datalen});
    at += std::size_t{item->keylen} + item->datalen;
  });
  return s;
}

class FileWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) { buf_.reserve(kBufSize); }
  // False with errno saved in error() when the bytes could not be written.
  bool append(const void* p, std::size_t n) {
    // When the new bytes do not fit, the buffer is flushed first. A block that alone fills the
    // buffer is then written directly: with 1000 bytes buffered and 2 MiB appended, the 1000 bytes
    // are written, then the 2 MiB without copying.
    if (buf_.size() + n > kBufSize) {
      if (!flush()) return false;
      if (n >= kBufSize) return write_all(p, n);
    }
    const auto* b = static_cast<const std::uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    return true;
  }
  bool flush() {
    if (buf_.empty()) return true;
    bool ok = write_all(buf_.data(), buf_.size());
    // The buffer is emptied even after a failed write, so those bytes are dropped and error()
    // keeps the errno.
    buf_.clear();
    return ok;
  }
  int error() const { return error_; }

  // Unbuffered (the buffer must be empty).
  bool write_all(const void* p, std::size_t n) {
    if (platform::write_all(fd_, std::string_view(static_cast<const char*>(p), n))) return true;
    error_ = errno;
    return false;
  }

 private:
  static constexpr std::size_t kBufSize = std::size_t{1} << 20;
  int fd_;
  int error_ = 0;
  std::vector<std::uint8_t> buf_;
};

// A failure report: to the sink with the system error, else to the log.
void report_errno(MessageSink* sink, int err, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void report_errno(MessageSink* sink, int err, const char* fmt, ...) {
  // Text longer than 4095 characters is truncated by vsnprintf before it is reported.
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (sink != nullptr) {
    sink->msg_errno(err, "%s", text);
  } else {
    log_errno(kLogError, kLogTag, err, "%s", text);
  }
}

Status write_snapshot(MessageSink* sink, Snapshot& snap, const std::string& backing) {
  const unsigned long long id = ull(snap.identity);
  // An incomplete load leaves the existing file untouched and still returns kOk.
  if (!snap.load_complete) {
    if (sink != nullptr) {
      sink->msg(msg::kNotLoaded, id, backing.c_str());
    } else {
      log_msg(kLogWarn, kLogTag, msg::kNotLoaded, id, backing.c_str());
    }
    return kOk;
  }
  const auto items = static_cast<unsigned>(snap.entries.size());
  // Zero items writes no file and keeps the old one; the message appears only when there is a
  // sink.
  if (items == 0) {
    if (sink != nullptr) {
      if (snap.identity != 0) {
        sink->msg(msg::kNoItemsId, id, backing.c_str());
      } else {
        sink->msg(msg::kNoItems, backing.c_str());
      }
    }
    return kOk;
  }
  const std::uint8_t* base = snap.bytes.data();
  // Entries are sorted by ldb_key_compare over the copied bytes, so items reach the file in
  // ascending key order as the format requires.
  std::sort(snap.entries.begin(), snap.entries.end(),
            [base](const Snapshot::Entry& a, const Snapshot::Entry& b) {
              return ldb_key_compare(base + a.offset, a.keylen, base + b.offset, b.keylen) < 0;
            });
  const std::string tmp = backing + ".new";
  // The file is written under backing + ".new" and renamed only at the end, so the backing file is
  // replaced only by a file that was written in full. O_TRUNC discards any leftover temporary
  // file.
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) {
    report_errno(sink, errno, msg::kStoreFailed, tmp.c_str());
    // Only a failure to open returns kRefused; every later failure is reported and returns kOk.
    return kRefused;
  }
  if (sink != nullptr) {
    if (snap.identity != 0) {
      sink->msg(msg::kSyncingId, id, tmp.c_str());
    } else {
      sink->msg(msg::kSyncing, tmp.c_str());
    }
  }
  FileWriter out(fd.get());
  bool info_ok = true;
  // The info record goes first, written directly while the buffer is still empty, as write_all
  // requires.
  if (snap.write_info) {
    std::uint8_t rec[kInfoRecordSize];
    encode_info_record(rec, snap.info);
    // Written on its own so that a failure names this part.
    if (!out.write_all(rec, sizeof rec)) {
      report_errno(sink, out.error(), msg::kWriteFailed, "Database Information", id, tmp.c_str());
      // A failed info write does not stop the items from being written, but it prevents the rename
      // further on.
      info_ok = false;
    }
  }
  for (const Snapshot::Entry& e : snap.entries) {
    std::uint8_t header[kRecordHeaderSize];
    encode_record_header(header, e.keylen, e.datalen);
    const char* part = nullptr;
    if (!out.append(header, sizeof header)) {
      part = "item header";
    } else if (!out.append(base + e.offset, e.keylen)) {
      part = "Key";
    } else if (!out.append(base + e.offset + e.keylen, e.datalen)) {
      part = "Data";
    }
    // On the first failed part the report names it and the write stops, leaving the .new file on
    // disk and the backing file as it was.
    if (part != nullptr) {
      report_errno(sink, out.error(), msg::kWriteFailed, part, id, tmp.c_str());
      return kOk;
    }
  }
  if (!out.flush()) {
    report_errno(sink, out.error(), msg::kWriteFailed, "Data", id, tmp.c_str());
    return kOk;
  }
  if (!info_ok) return kOk;
  // Only a file that reached the disk replaces the old one.
  if (::fsync(fd.get()) != 0) {
    report_errno(sink, errno, msg::kStoreFailed, tmp.c_str());
    return kOk;
  }
  // The descriptor is closed before the rename replaces the backing file.
  fd.reset();
  if (sink != nullptr) sink->msg(msg::kReplacing, backing.c_str(), tmp.c_str());
  if (::rename(tmp.c_str(), backing.c_str()) != 0) {
    report_errno(sink, errno, msg::kMoveFailed, tmp.c_str(), backing.c_str());
    return kOk;
  }
  if (sink != nullptr) {
    if (snap.identity != 0) {
      sink->msg(msg::kStoredId, id, items, backing.c_str());
    } else {
      sink->msg(msg::kStored, items, backing.c_str());
    }
  }
  return kOk;
}

}  // namespace

Status ldb_sync(MessageSink* sink, Ldb* db) {
  // Does nothing for a null database or one without a backing file.
  if (db == nullptr || db->backing.empty()) return kOk;
  // One writer of the file at a time, in the order of their snapshots.
  std::lock_guard file_lock(db->file_mu);
  Snapshot snap;
  {
    // The read lock covers only the copy and is released at the end of this block, so the database
    // stays usable while the file is written.
    LdbReadLock lock(db);
    snap = take_snapshot(db);
  }
  return write_snapshot(sink, snap, db->backing);
}

void ldb_load_file(Ldb* db) {
  const char* path = db->backing.c_str();
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file is not an error: the database simply starts empty.
    if (errno == ENOENT) return;
    log_msg(kLogWarn, kLogTag, msg::kLoadFailed, ull(db->identity), db->tag.c_str(), path);
    return;
  }
  struct stat st {};
  // Files that cannot be examined, are not regular files, or are empty are not loaded, and a
  // warning is logged.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    log_msg(kLogWarn, kLogTag, msg::kLoadFailed, ull(db->identity), db->tag.c_str(), path);
    return;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) {
    log_msg(kLogWarn, kLogTag, msg::kLoadFailed, ull(db->identity), db->tag.c_str(), path);
    return;
  }
  // Read ahead of the parser over the whole file, in order.
  ::madvise(map, size, MADV_SEQUENTIAL);
  ::madvise(map, size, MADV_WILLNEED);
  (void)ldb_load_bytes(db, {static_cast<const std::uint8_t*>(map), size}, path);
  ::munmap(map, size);
}

bool ldb_load_bytes(Ldb* db, std::span<const std::uint8_t> bytes, const char* path,
                    LoadGate keep_going) {
  if (db == nullptr) return true;
  // Without a gate, loading continues for as long as the platform reports that it is running.
  if (keep_going == nullptr) keep_going = [] { return platform::is_running(); };
  RecordReader reader(bytes);
  FileRecord rec;
  while (true) {
    // A shutdown ends the load; what was read stays, but the file is never written back from it.
    if (reader.trailing() >= kRecordHeaderSize && !keep_going()) {
      db->load_complete = false;
      return false;
    }
    RecordReader::Result r = reader.next(rec);
    if (r == RecordReader::Result::kEnd) {
      // Fewer than 16 leftover bytes end the load normally, with a warning that gives their count
      // and position.
      if (reader.trailing() != 0) {
        log_msg(kLogWarn, kLogTag, msg::kTrailing, ull(reader.trailing()), ull(reader.position()),
                path, ull(reader.size()));
      }
      return true;
    }
    // A bad tag or a bad length ends the load with true: the items read so far stay and
    // load_complete is not cleared.
    if (r == RecordReader::Result::kBadTag) {
      log_msg(kLogError, kLogTag, msg::kBadTag, ull(rec.position), path, ull(reader.size()));
      return true;
    }
    if (r == RecordReader::Result::kBadLengths) {
      auto calc = static_cast<unsigned>(kRecordHeaderSize + rec.keylen + rec.datalen);
      log_msg(kLogError, kLogTag, msg::kBadLengths, ull(rec.position), path, ull(reader.size()),
              rec.keylen, rec.datalen, calc, rec.record_length);
      return true;
    }
    // A zero key length marks the Database Information record. Fewer than 32 data bytes stop the
    // load; more are accepted, but only the first 32 are decoded.
    if (rec.keylen == 0) {
      if (rec.datalen < kInfoDataSize) {
        log_msg(kLogError, kLogTag, msg::kInfoShort, rec.datalen, kInfoDataSize, ull(rec.position),
                path, ull(reader.size()), rec.keylen, rec.datalen);
        return true;
      }
      if (rec.datalen > kInfoDataSize) {
        log_msg(kLogWarn, kLogTag, msg::kInfoLong, rec.datalen, kInfoDataSize);
      }
      DbInfo info = decode_info(rec.data);
      // Item and unit types are adopted only within their tables, with changed_items() called
      // afterwards. The period fields, resolution and numentries are taken in every case.
      if (info.itemtype > kItemTypeMax || info.unittype > kUnitTypeMax) {
        // Out-of-table codes would index past the type tables: keep the creator's types.
        log_msg(kLogWarn, kLogTag, msg::kInfoTypes, path, info.itemtype, info.unittype,
                db->itemtype, db->unittype);
      } else {
        db->itemtype = static_cast<std::uint16_t>(info.itemtype);
        db->unittype = static_cast<std::uint16_t>(info.unittype);
        db->changed_items();
      }
      db->period_start = info.period_start;
      db->period_end = info.period_end;
      db->resolution = info.resolution;
      db->numentries = info.numentries;
      continue;
    }
    // An oversized key skips just that record, and loading continues with the next one.
    if (rec.keylen > kMaxKeyLen) {
      log_msg(kLogWarn, kLogTag, msg::kLongKey, rec.keylen, kMaxKeyLen, ull(rec.position), path);
      continue;
    }
    ldb_put(db, rec.key, rec.keylen, rec.data, rec.datalen);
  }
}

DbName ldb_getdbname(Identity identity, std::size_t size) {
  DbName out{kFailed, {}};
  const LdbEnv& env = ldb_env();
  std::uint16_t site_id = identity_site(identity);
  std::optional<LdbSiteInfo> site = env.site(site_id);
  if (!site) {
    log_msg(kLogError, kLogTag, msg::kNoSite, site_id, ull(identity));
    return out;
  }
  std::uint8_t period_id = identity_period(identity);
  std::optional<std::string> period = env.period_name(period_id);
  if (!period) {
    log_msg(kLogError, kLogTag, msg::kNoPeriod, period_id, ull(identity));
    return out;
  }
  std::string dir = platform::state().base_dir + "/var/sites/";
  if (site->snapshot) {
    std::string snap = site->name;
    // A snapshot name that begins with the parent's name loses that prefix and one more character.
    // For site "main-2" with parent "main", five characters are removed, leaving "2".
    if (snap.compare(0, site->parent_name.size(), site->parent_name) == 0) {
      snap.erase(0, std::min(snap.size(), site->parent_name.size() + 1));
    }
    dir += site->parent_name + "/snapshots/" + snap;
  } else {
    dir += site->name;
  }
  dir += "/db/" + *period + "/";
  // size counts the terminating byte, so the path must be strictly shorter than size.
  if (dir.size() >= size) {
    log_msg(kLogError, kLogTag, msg::kPathTooLong, ull(identity));
    return out;
  }
  // Create every missing directory, mode 0700.
  for (std::size_t pos = 1; pos != std::string::npos && pos < dir.size();
       pos = dir.find('/', pos + 1)) {
    if (dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      log_msg(kLogError, kLogTag, msg::kNoDir, dir.c_str(), ull(identity));
      return out;
    }
  }
  struct stat st {};
  // Confirms the result is a directory, since an existing plain file of that name would also have
  // given EEXIST.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    log_msg(kLogError, kLogTag, msg::kNoDir, dir.c_str(), ull(identity));
    return out;
  }
  char file[64];
  std::uint8_t aspect_id = identity_aspect(identity);
  std::uint8_t unit = identity_unit(identity);
  std::optional<std::string> aspect = env.aspect_name(site_id, aspect_id);
  std::string name;
  // With both names known, the file is "<aspect>@<unit type name>". Otherwise the ids are used:
  // aspect 3 and unit 1 give "00000003_00000001". The default environment never knows aspect
  // names, so it always uses the numeric form.
  if (aspect && unit_type_name(unit) != nullptr) {
    name = *aspect + "@" + unit_type_name(unit);
  } else {
    std::snprintf(file, sizeof file, "%08u_%08u", unsigned{aspect_id}, unsigned{unit});
    name = file;
  }
  if (identity_domain(identity) != 0) {
    // A nonzero domain is appended, so domain 7 adds "_7".
    std::snprintf(file, sizeof file, "_%u", unsigned{identity_domain(identity)});
    name += file;
  }
  if (dir.size() + name.size() >= size) {
    log_msg(kLogError, kLogTag, msg::kPathTooLong, ull(identity));
    return out;
  }
  out.status = kOk;
  out.path = dir + name;
  return out;
}

}  // namespace qarvo::store
