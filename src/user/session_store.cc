// The sessions database: the daemon-wide in-memory LDB "db_sessions". Keys and values are kept
// with their terminating zero byte. Beside it, the table of sessions held by connected clients.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/ldb.h"
#include "user/session.h"

namespace qarvo::user {
namespace {

// Set and released under g_open_lock, at start-up and shutdown. Never destroyed: a release at
// process exit would run after the store's own statics.
std::mutex g_open_lock;
store::LdbRef& g_db = *new store::LdbRef;

std::string with_nul(std::string_view s) {
  std::string out(s);
  out.push_back('\0');
  return out;
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

store::Ldb* db() {
  std::lock_guard lock(g_open_lock);
  return g_db.get();
}

std::string_view session_id_part(std::string_view key) { return key.substr(0, kSessionIdLength); }

// A sub-session's key: the session id, "-" and a name.
bool is_sub_key(std::string_view key) { return key.size() > kSessionIdLength + 1; }

std::string_view key_text(const store::Ldr* item) {
  std::string_view k(reinterpret_cast<const char*>(item->key), item->keylen);
  if (!k.empty() && k.back() == '\0') k.remove_suffix(1);
  return k;
}

unsigned sub_sessions_locked(store::Ldb* d, std::string_view id) {
  unsigned n = 0;
  for (store::Ldr* item = store::ldb_first(d); item; item = store::ldb_next(d, item)) {
    std::string_view k = key_text(item);
    if (is_sub_key(k) && session_id_part(k) == id && k[kSessionIdLength] == '-') ++n;
  }
  return n;
}

// ---- Holds -------------------------------------------------------------------------------------

std::mutex g_hold_mu;
// Session id -> live handles; one entry per session a context holds, so no more entries than
// contexts.
std::unordered_map<std::string, unsigned> g_holds;  // guarded by g_hold_mu

class Hold {
 public:
  explicit Hold(std::string id) : id_(std::move(id)) {
    std::lock_guard lock(g_hold_mu);
    ++g_holds[id_];
  }
  ~Hold() {
    std::lock_guard lock(g_hold_mu);
    auto it = g_holds.find(id_);
    if (it != g_holds.end() && --it->second == 0) g_holds.erase(it);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  std::string id_;
};

// ---- Trimming ----------------------------------------------------------------------------------

// Trimming order of a stored session, lowest first.
struct Victim {
  int rank;  // 0 idle, 1 held by the storing user, 2 the storing session, 3 held by another user
  std::uint64_t written;
  store::Ldr* item;
};

// Before a new key goes in: when it would take the database past its item limit, removes
// sessions until it holds its maximum with the new one.
void make_room_locked(store::Ldb* d, std::string_view key, std::string_view data) {
  const std::uint32_t max = store::ldb_maxitems(d);
  const std::uint32_t items = store::ldb_items(d);
  if (max == 0 || items + 1 <= store::ldb_limititems(d)) return;
  SessionData mine;
  const bool parsed = session_parse(nullptr, data, &mine).ok();
  const std::string_view my_id = session_id_part(key);
  std::unordered_set<std::string> held;
  {
    std::lock_guard lock(g_hold_mu);
    for (const auto& entry : g_holds) held.insert(entry.first);
  }
  std::vector<Victim> all;
  all.reserve(items);
  for (store::Ldr* item = store::ldb_first(d); item; item = store::ldb_next(d, item)) {
    std::string_view id = session_id_part(key_text(item));
    SessionData s;
    const bool ok = session_parse(nullptr, text_of(item->data_span()), &s).ok();
    int rank = 0;
    if (held.contains(std::string(id))) {
      if (id == my_id) {
        rank = 2;
      } else {
        rank = parsed && ok && s.uid == mine.uid ? 1 : 3;
      }
    }
    all.push_back({rank, ok ? s.written : 0, item});
  }
  std::sort(all.begin(), all.end(), [](const Victim& a, const Victim& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.written < b.written;
  });
  std::uint32_t excess = items + 1 - max;
  for (const Victim& v : all) {
    if (excess == 0) break;
    store::ldb_delete(d, v.item);
    --excess;
  }
}

}  // namespace

bool sessions_open() {
  std::lock_guard lock(g_open_lock);
  if (g_db) return true;
  const store::FixedDb* f = store::fixed_db(store::kIdSessions);
  if (!f) return false;
  g_db = store::ldb_open(f->tag, "", store::fixed_identity(*f, 0), f->itemtype, f->unittype,
                         f->maxitems, f->limititems);
  return static_cast<bool>(g_db);
}

void sessions_close() {
  std::lock_guard lock(g_open_lock);
  g_db.reset();
}

StoreResult session_put(std::string_view key, std::string_view data, bool create) {
  store::Ldb* d = db();
  if (!d || key.empty() || key.size() + 1 > store::kMaxKeyLen) return StoreResult::kRefused;
  const std::string k = with_nul(key);
  const std::string v = with_nul(data);
  store::LdbWriteLock lock(d);
  if (!store::ldb_find(d, k.data(), static_cast<std::uint32_t>(k.size()))) {
    if (!create) return StoreResult::kMissing;
    if (is_sub_key(key) && sub_sessions_locked(d, session_id_part(key)) >= kMaxSubSessions)
      return StoreResult::kTooManySubSessions;
    make_room_locked(d, key, data);
  }
  if (store::ldb_put(d, k.data(), static_cast<std::uint32_t>(k.size()), v.data(),
                     static_cast<std::uint32_t>(v.size())) == nullptr) {
    return StoreResult::kRefused;
  }
  return StoreResult::kStored;
}

std::optional<std::string> session_fetch(std::string_view key) {
  store::Ldb* d = db();
  if (!d || key.empty() || key.size() + 1 > store::kMaxKeyLen) return std::nullopt;
  const std::string k = with_nul(key);
  store::LdbReadLock lock(d);
  store::Ldr* item = store::ldb_find(d, k.data(), static_cast<std::uint32_t>(k.size()));
  if (!item) return std::nullopt;
  return text_of(item->data_span());
}

bool session_delete(std::string_view key) {
  store::Ldb* d = db();
  if (!d || key.empty() || key.size() + 1 > store::kMaxKeyLen) return false;
  const std::string k = with_nul(key);
  store::LdbWriteLock lock(d);
  store::Ldr* item = store::ldb_find(d, k.data(), static_cast<std::uint32_t>(k.size()));
  if (!item) return false;
  store::ldb_delete(d, item);
  return true;
}

SessionHold session_hold(std::string_view key) {
  if (key.empty()) return nullptr;
  return std::make_shared<const Hold>(std::string(session_id_part(key)));
}

bool session_held(std::string_view key) {
  std::lock_guard lock(g_hold_mu);
  return g_holds.contains(std::string(session_id_part(key)));
}

std::vector<std::pair<std::string, std::string>> session_list() {
  std::vector<std::pair<std::string, std::string>> out;
  store::Ldb* d = db();
  if (!d) return out;
  store::LdbReadLock lock(d);
  for (store::Ldr* item = store::ldb_first(d); item; item = store::ldb_next(d, item))
    out.emplace_back(text_of(item->key_span()), text_of(item->data_span()));
  return out;
}

}  // namespace qarvo::user
