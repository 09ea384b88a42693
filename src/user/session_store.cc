// The sessions database: the daemon-wide in-memory LDB "db_sessions". Keys and values are kept
// with their terminating zero byte.
#include <cstring>
#include <mutex>

#include "store/ldb.h"
#include "user/session.h"

namespace qarvo::user {
namespace {

std::mutex g_open_lock;
store::Ldb* g_db = nullptr;  // set and cleared under g_open_lock, at start-up and shutdown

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
  return g_db;
}

}  // namespace

bool sessions_open() {
  std::lock_guard lock(g_open_lock);
  if (g_db) return true;
  const store::FixedDb* f = store::fixed_db(store::kIdSessions);
  if (!f) return false;
  g_db = store::ldb_newA(f->tag, "", store::fixed_identity(*f, 0), f->itemtype, f->unittype,
                         f->maxitems, f->limititems);
  return g_db != nullptr;
}

void sessions_close() {
  std::lock_guard lock(g_open_lock);
  store::ldb_close(g_db);
  g_db = nullptr;
}

bool session_store(std::string_view key, std::string_view data, bool create) {
  store::Ldb* d = db();
  if (!d || key.empty() || key.size() + 1 > store::kMaxKeyLen) return false;
  const std::string k = with_nul(key);
  const std::string v = with_nul(data);
  store::LdbWriteLock lock(d);
  if (!create && !store::ldb_find(d, k.data(), static_cast<std::uint32_t>(k.size()))) return false;
  return store::ldb_put(d, k.data(), static_cast<std::uint32_t>(k.size()), v.data(),
                        static_cast<std::uint32_t>(v.size())) != nullptr;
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
