// The global list of registered databases: open, shared use, last close, sync-all and close-all.
// The list lock is held only to find, count and link records; every file is read or written
// outside it (a new database is loaded under its own lock after the list lock is released, a
// closing one is written after it left the list).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/message_sink.h"
#include "platform/log.h"
#include "platform/state.h"
#include "store/ldb.h"
#include "store/ldb_impl.h"

namespace qarvo::store {

using platform::kLogError;
using platform::kLogInfo;
using platform::kLogWarn;
using platform::log_msg;

namespace {
namespace msg {
constexpr char kNoTag[] = "No Tag passed to ldb_newA(%s,%s,%016llx,%u,%u,%s)\n";
constexpr char kBadItemtype[] = "Invalid Itemtype %u passed to ldb_newA(%s,%s,%016llx,%u,%u,%s)\n";
constexpr char kBadUnittype[] = "Invalid Unittype %u passed to ldb_newA(%s,%s,%016llx,%u,%u,%s)\n";
constexpr char kTypesDiffer[] = "LDB ItemTypes do not match; have: %u, requested: %u\n";
constexpr char kSyncAll[] = "Synchronizing all the LDB's\n";
constexpr char kSyncAllDone[] = "Synchronizing all the LDB's - done\n";
constexpr char kClosingAll[] = "Closing all the LDB's\n";
constexpr char kDelaying[] = "Delaying for %u seconds to allow routines to stop using LDB's\n";
constexpr char kForceClose[] =
    "Force closing %016llx (%s) [%s] which was not closed at exit time (usage=%u)\n";
constexpr char kClosedAll[] = "Closed all the LDB's, please no LDB access after this ;)\n";
}  // namespace msg

// How long close-all waits at most for closes that others are finishing.
constexpr std::chrono::seconds kCloseAllGrace{60};

struct LdbList {
  std::shared_mutex mu;
  std::condition_variable_any closed;  // a last close finished writing its file
  Ldb* head = nullptr;                 // guarded by mu
  Ldb* tail = nullptr;                 // guarded by mu
  std::vector<Identity> closing;       // guarded by mu: left the list, file still being written
};
// Never destroyed: databases held by other static objects (a site's template database in a table
// that lives to the end of the process) are closed from their destructors at exit, whichever
// order the exit handlers run in.
LdbList& list() {
  static LdbList& l = *new LdbList;
  return l;
}

void list_append(Ldb* db) {
  LdbList& l = list();
  db->list_prev = l.tail;
  db->list_next = nullptr;
  if (l.tail != nullptr) {
    l.tail->list_next = db;
  } else {
    l.head = db;
  }
  l.tail = db;
}

void list_unlink(Ldb* db) {
  LdbList& l = list();
  if (db->list_prev != nullptr) {
    db->list_prev->list_next = db->list_next;
  } else if (l.head == db) {
    l.head = db->list_next;
  }
  if (db->list_next != nullptr) {
    db->list_next->list_prev = db->list_prev;
  } else if (l.tail == db) {
    l.tail = db->list_prev;
  }
  db->list_next = nullptr;
  db->list_prev = nullptr;
}

bool is_closing(Identity identity) {
  const std::vector<Identity>& c = list().closing;
  return std::find(c.begin(), c.end(), identity) != c.end();
}

// List lock held exclusively: takes a database that nobody uses any more off the list. The caller
// then runs finish_close() without the lock.
void retire_locked(Ldb* db) {
  list_unlink(db);
  list().closing.push_back(db->identity);
}

// Writes and frees a retired database, then lets waiting opens of its Identity go on.
void finish_close(Ldb* db) {
  const Identity identity = db->identity;
  (void)ldb_sync(nullptr, db);
  ldb_destroy(db);
  {
    std::unique_lock lock(list().mu);
    std::vector<Identity>& c = list().closing;
    if (auto it = std::find(c.begin(), c.end(), identity); it != c.end()) c.erase(it);
  }
  list().closed.notify_all();
}

void unpin(Ldb* db) {
  std::unique_lock lock(list().mu);
  db->pins -= 1;
  if (db->pins != 0 || db->usage != 0) return;
  retire_locked(db);
  lock.unlock();
  finish_close(db);
}

bool backing_exists(const char* backing) {
  struct stat st {};
  return backing != nullptr && ::stat(backing, &st) == 0;
}

}  // namespace

std::shared_mutex& ldb_list_mutex() noexcept { return list().mu; }
Ldb* ldb_list_head() noexcept { return list().head; }
Ldb* ldb_list_find(Identity identity) noexcept {
  for (Ldb* db = list().head; db != nullptr; db = db->list_next) {
    if (db->identity == identity) return db;
  }
  return nullptr;
}

void LdbRef::reset(Ldb* db) noexcept { ldb_close(std::exchange(db_, db)); }

LdbRef ldb_open(const char* tag, const char* backing, Identity identity, std::uint32_t itemtype,
                std::uint32_t unittype, std::uint32_t maxitems, std::uint32_t limititems,
                bool failmode) {
  if (!platform::is_running()) return {};
  const char* mode = failmode ? "fail" : "nofail";
  const char* tag_text = tag != nullptr ? tag : "(null)";
  const char* backing_text = backing != nullptr ? backing : "(null)";
  if (tag == nullptr) {
    log_msg(kLogError, kLogTag, msg::kNoTag, tag_text, backing_text, ull(identity), itemtype,
            unittype, mode);
    platform::Terminate("ldb_newA(1)");
  }
  if (itemtype > kItemTypeMax) {
    log_msg(kLogError, kLogTag, msg::kBadItemtype, itemtype, tag_text, backing_text, ull(identity),
            itemtype, unittype, mode);
    platform::Terminate("ldb_newA(2)");
  }
  if (unittype > kUnitTypeMax) {
    log_msg(kLogError, kLogTag, msg::kBadUnittype, unittype, tag_text, backing_text, ull(identity),
            itemtype, unittype, mode);
    platform::Terminate("ldb_newA(3)");
  }
  // Looked at before the list lock is taken: no file system call under it.
  const bool file_exists = failmode && backing_exists(backing);
  if (identity == 0) {
    if (failmode && !file_exists) return {};
    return LdbRef(ldb_create(tag, backing, identity, itemtype, unittype, maxitems, limititems));
  }

  LdbList& l = list();
  std::unique_lock list_lock(l.mu);
  // A last close of this Identity that is still writing the file must end before it is read.
  l.closed.wait(list_lock, [&] { return !is_closing(identity); });
  if (Ldb* found = ldb_list_find(identity)) {
    found->usage += 1;  // kept alive from here on
    list_lock.unlock();
    // The first opener may still be loading the file, which sets the types under the table's
    // own lock: read them once that is done.
    std::uint32_t found_type;
    {
      std::shared_lock db_lock(found->mu);
      found_type = found->itemtype;
    }
    if (itemtype != 0 && itemtype != found_type) {
      log_msg(kLogWarn, kLogTag, msg::kTypesDiffer, found_type, itemtype);
    }
    return LdbRef(found);
  }
  if (failmode && !file_exists) return {};
  Ldb* db = ldb_create(tag, backing, identity, itemtype, unittype, maxitems, limititems);
  if (db == nullptr) return {};
  list_append(db);
  // Other openers find it at once but wait on its lock until the file is loaded.
  std::unique_lock db_lock(db->mu);
  list_lock.unlock();
  if (!db->backing.empty()) ldb_load_file(db);
  return LdbRef(db);
}

Ldb* ldb_newA(const char* tag, const char* backing, Identity identity, std::uint32_t itemtype,
              std::uint32_t unittype, std::uint32_t maxitems, std::uint32_t limititems,
              bool failmode) {
  return ldb_open(tag, backing, identity, itemtype, unittype, maxitems, limititems, failmode)
      .release();
}

void ldb_close(Ldb* db) {
  if (db == nullptr) return;
  if (db->identity == 0) {
    ldb_destroy(db);
    return;
  }
  std::unique_lock lock(list().mu);
  if (db->usage > 1) {
    db->usage -= 1;
    return;
  }
  db->usage = 0;
  if (db->pins != 0) return;  // the sync-all pass holding it finishes the close
  retire_locked(db);
  lock.unlock();
  finish_close(db);
}

Status ldb_list_init() {
  // The list is a static object: nothing can fail here.
  std::unique_lock lock(list().mu);
  return kOk;
}

Status ldb_sync_all(MessageSink* sink) {
  if (sink != nullptr) sink->msg(msg::kSyncAll);
  std::vector<Ldb*> all;
  {
    std::unique_lock lock(list().mu);
    for (Ldb* db = list().head; db != nullptr; db = db->list_next) {
      db->pins += 1;
      all.push_back(db);
    }
  }
  Status result = kOk;
  for (Ldb* db : all) {
    Status s = ldb_sync(sink, db);
    if (s.code() != 200 && result.code() == 200) result = s;
    unpin(db);
  }
  if (sink != nullptr) sink->msg(msg::kSyncAllDone);
  return result;
}

void ldb_close_all_with_delays(std::span<const unsigned> delays) {
  LdbList& l = list();
  log_msg(kLogInfo, kLogTag, msg::kClosingAll);
  for (unsigned delay : delays) {
    {
      std::shared_lock lock(l.mu);
      if (l.head == nullptr) break;
    }
    log_msg(kLogInfo, kLogTag, msg::kDelaying, delay);
    for (unsigned i = 0; i < delay * 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::shared_lock lock(l.mu);
      if (l.head == nullptr) break;
    }
  }
  std::unique_lock lock(l.mu);
  while (true) {
    // Databases with usage 0 are already handed to the sync-all pass that pins them.
    Ldb* db = l.head;
    while (db != nullptr && db->usage == 0) db = db->list_next;
    if (db == nullptr) break;
    log_msg(kLogWarn, kLogTag, msg::kForceClose, ull(db->identity),
            db->backing.empty() ? "No backingfile" : db->backing.c_str(),
            db->tag.empty() ? "No tag" : db->tag.c_str(), db->usage);
    db->usage = 0;
    if (db->pins != 0) continue;
    retire_locked(db);
    lock.unlock();
    finish_close(db);
    lock.lock();
  }
  l.closed.wait_for(lock, kCloseAllGrace, [&] { return l.head == nullptr && l.closing.empty(); });
  log_msg(kLogInfo, kLogTag, msg::kClosedAll);
}

void ldb_close_all() {
  static constexpr unsigned kDelays[] = {5, 10, 15};
  ldb_close_all_with_delays(kDelays);
}

}  // namespace qarvo::store
