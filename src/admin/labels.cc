/*
 * Keeps the one process-wide label database behind a shared_mutex that guards only the pointer:
 * every reader and writer holds it shared, and recreate() takes it exclusively to swap in a new
 * store, clearing the port application table and the management id at the same moment. Inside, the
 * database's own read or write lock is taken as a second step. Keys and values are passed with
 * their terminating zero byte, and text_of strips it on the way out. LabelAccess holds both locks
 * for its lifetime so a test followed by a store acts as one step. Writers (label_put and
 * write-mode LabelAccess) create an empty store when none exists.
 */
#include "admin/labels.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "cli/context.h"
#include "cli/interpreter.h"
#include "platform/log.h"
#include "platform/state.h"
#include "store/ldb.h"

namespace qarvo::admin {
namespace msg {
constexpr char kCreateFailed[] = "Failed to create Labels DB\n";
constexpr char kLoading[] = "Loading %s from %s\n";
}  // namespace msg

namespace {

constexpr char kLogTag[] = "system";

// The current store; replaced only under the exclusive lock. Never destroyed: labels_close()
// releases it at shutdown, and a release at process exit would run after the store's own statics.
std::shared_mutex g_store_mu;
store::LdbRef& g_store = *new store::LdbRef;  // guarded by g_store_mu

// One byte per possible port, so any uint16_t indexes it directly; entries are independent, hence
// relaxed loads and stores.
std::array<std::atomic<std::uint8_t>, 65536> g_port_application{};
std::atomic<std::uint64_t> g_management_application{0};

// Key text plus its zero byte in a fixed buffer; false when the key cannot be a label key.
struct KeyBytes {
  // kMaxLabelKey + 1 = 256 bytes: the longest key plus its zero byte.
  char bytes[kMaxLabelKey + 1];
  std::uint32_t len = 0;
  bool set(std::string_view key) noexcept {
    if (key.empty() || key.size() > kMaxLabelKey) return false;
    std::memcpy(bytes, key.data(), key.size());
    bytes[key.size()] = '\0';
    // The length counts the zero byte, e.g. "tos-0" gives len 6; look-ups must use this same form
    // or they would miss the stored keys.
    len = static_cast<std::uint32_t>(key.size() + 1);
    return true;
  }
};

// Removes one trailing zero byte when present; data stored without one is returned unchanged.
std::string_view text_of(const std::uint8_t* p, std::uint32_t len) noexcept {
  std::string_view s(reinterpret_cast<const char*>(p), len);
  if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

bool put_locked(store::Ldb* db, std::string_view key, std::string_view text) {
  KeyBytes k;
  if (!k.set(key)) return false;
  // The copy provides a zero-terminated buffer; size + 1 stores the terminator, so empty text is
  // stored as a single zero byte.
  std::string value(text);
  // The caller must already hold the database write lock; false when the key is refused or ldb_put
  // returns null.
  return store::ldb_put(db, k.bytes, k.len, value.c_str(),
                        static_cast<std::uint32_t>(value.size() + 1)) != nullptr;
}

// Replaces the store; with_types writes the address type names. Caller holds nothing.
bool recreate(cli::Context* ctx, bool with_types) {
  static constexpr const char* kTypeNames[] = {"None",     "Broadcast", "Multicast", "Unicast",
                                               "Reserved", "Loopback",  "Anycast"};
  // The exclusive lock waits until every LabelAccess and label_find holding the shared lock has
  // finished, so no one is still using the old store when it is released.
  std::unique_lock lock(g_store_mu);
  g_store.reset();
  // Cleared under the same lock so port mappings and the management id never outlive the
  // definitions they came from.
  for (auto& a : g_port_application) a.store(0, std::memory_order_relaxed);
  g_management_application.store(0);
  const store::FixedDb* fixed = store::fixed_db(store::kIdLabels);
  g_store = store::ldb_open(fixed->tag, nullptr, store::kIdLabels, fixed->itemtype,
                            fixed->unittype, fixed->maxitems, fixed->limititems);
  // On failure g_store stays empty: readers then get -1 or nullopt, and the next writer tries to
  // create it again.
  if (!g_store) {
    if (ctx != nullptr) {
      ctx->msg(msg::kCreateFailed);
    } else {
      platform::log_msg(platform::kLogError, kLogTag, msg::kCreateFailed);
    }
    return false;
  }
  if (with_types) {
    // The pointer lock is still held exclusively; the database write lock is taken as well because
    // put_locked expects it.
    store::LdbWriteLock write(g_store.get());
    char key[16];
    for (unsigned i = 0; i < std::size(kTypeNames); ++i) {
      std::snprintf(key, sizeof key, "type-%u", i);
      // Keys are written as "type-0" through "type-6" in table order; the put results are not
      // checked.
      put_locked(g_store.get(), key, kTypeNames[i]);
    }
  }
  return true;
}

}  // namespace

int label_find(std::string_view key, char* out, std::size_t size) noexcept {
  KeyBytes k;
  // A key that is empty or too long is refused before any lock is taken.
  if (!k.set(key)) return -1;
  std::shared_lock lock(g_store_mu);
  if (!g_store) return -1;
  store::LdbReadLock read(g_store.get());
  const store::Ldr* item = store::ldb_find(g_store.get(), k.bytes, k.len);
  if (item == nullptr) return -1;
  // With size 0 nothing is written to out, and 0 only signals that the key exists.
  if (size == 0) return 0;
  const std::string_view text = text_of(item->data(), item->datalen);
  // The result is truncated to fit: stored "Unicast" (7 characters) with size 4 copies "Uni" and
  // returns 3, the copied length rather than the stored one.
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

namespace {

class StoreLookup final : public flow::LabelLookup {
 public:
  int find(std::string_view key, char* out, std::size_t size) const noexcept override {
    return label_find(key, out, size);
  }
};

// A single stateless instance; label_store() hands out a reference to it.
const StoreLookup kStoreLookup;

}  // namespace

const flow::LabelLookup& label_store() noexcept { return kStoreLookup; }

bool label_exists(std::string_view key) {
  LabelAccess access(LabelAccess::Mode::kRead);
  return access.exists(key);
}

bool label_put(std::string_view key, std::string_view text) {
  {
    std::shared_lock lock(g_store_mu);
    if (g_store) {
      store::LdbWriteLock write(g_store.get());
      return put_locked(g_store.get(), key, text);
    }
  }
  if (!recreate(nullptr, false)) return false;
  // Retries on the new store; if another thread closed or replaced it meanwhile, the retry creates
  // another, and the recursion ends when creation fails.
  return label_put(key, text);
}

void labels_clear() { recreate(nullptr, false); }

// Afterwards label_find returns -1 and read accesses are invalid, but a later write-mode access or
// label_put creates a fresh store.
void labels_close() {
  std::unique_lock lock(g_store_mu);
  g_store.reset();
}

bool labels_create(cli::Context* ctx) { return recreate(ctx, true); }

Status labels_load(cli::Context& ctx, const std::string& base_dir) {
  struct DefinitionFile {
    const char* name;         // below the base directory
    const char* prefix;       // command the file's lines are the arguments of
    const char* loading;      // what "Loading %s from %s" names, or null
    const char* path_failed;  // the path does not fit
  };
  static constexpr DefinitionFile kFiles[] = {
      {"etc/applications", "/ system misc application set", "applications",
       "Couldn't construct applications filename\n"},
      {"etc/services", "/ system misc service set", "services",
       "Couldn't construct services filename\n"},
      {"etc/icmp4", "/ system misc icmp set ipv4", "ICMPv4",
       "Couldn't construct icmp4 filename\n"},
      {"etc/icmp6", "/ system misc icmp set ipv6", "ICMPv6",
       "Couldn't construct icmp6 filename\n"},
      {"etc/protocols", "/ system misc protocol set", "Protocols",
       "Couldn't construct protocols filename\n"},
      {"etc/tos", "/ system misc tos set", nullptr, "Couldn't construct tos filename\n"},
      {"etc/interfaces", "/ system misc interface set", nullptr,
       "Couldn't construct interfaces filename\n"},
      {"etc/asn", "/ system misc asn set", nullptr, "Couldn't construct asn filename\n"},
  };
  // The type names are written first; if the database can't be created nothing is loaded.
  if (!labels_create(&ctx)) return kFailed;
  // An empty base directory means the current directory.
  const std::string base = base_dir.empty() ? std::string(".") : base_dir;
  // Every definition line answers "Accepted ...": hundreds of lines that would end up in the log
  // (start-up) or in the reply (rehash). At the default verbosity only the replies of a failing
  // line are kept, after whatever the context held before.
  const bool quiet = platform::state().verbosity.load(std::memory_order_relaxed) == 0;
  std::string before;
  if (quiet) {
    // Output from before the load is set aside so that at the end it is put back ahead of the
    // replies kept from the load.
    before.assign(ctx.output());
    ctx.clear_output();
  }
  // The flag is restored after the loop in every case, since a failure leaves the loop with break,
  // not return.
  const bool saved_discard = ctx.discard_per_line;
  ctx.discard_per_line = quiet;
  Status st = kOk;
  for (const DefinitionFile& f : kFiles) {
    char path[1024];
    // snprintf returns the length it needed, so n >= 1024 means the path was cut short and is
    // refused.
    const int n = std::snprintf(path, sizeof path, "%s/%s", base.c_str(), f.name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
      ctx.msg("%s", f.path_failed);
      st = kFailed;
      break;
    }
    if (f.loading != nullptr) platform::log_msg(platform::kLogInfo, kLogTag, msg::kLoading, f.loading, path);
    // Each line of the file runs as the file's command prefix followed by that line.
    const cli::FileRun run = cli::run_file(ctx, path, true, f.prefix);
    // Loading stops at the first failing file: later files are skipped, while definitions from
    // earlier files stay in the store.
    if (!run.status.ok()) {
      st = run.status;
      break;
    }
  }
  ctx.discard_per_line = saved_discard;
  // The final output is the saved text followed by whatever the load kept, which at default
  // verbosity is only the replies of a failing line.
  if (quiet) {
    const std::string kept(ctx.output());
    ctx.clear_output();
    ctx.raw(before);
    ctx.raw(kept);
  }
  return st;
}

std::uint8_t port_application(std::uint16_t port) noexcept {
  return g_port_application[port].load(std::memory_order_relaxed);
}

void set_port_application(std::uint16_t port, std::uint8_t application) noexcept {
  g_port_application[port].store(application, std::memory_order_relaxed);
}

// Default (sequentially consistent) ordering, unlike the relaxed port table.
std::uint64_t management_application_id() noexcept { return g_management_application.load(); }

void set_management_application_id(std::uint64_t id) noexcept {
  g_management_application.store(id);
}

// ---- LabelAccess ----------------------------------------------------------------------------

struct LabelAccess::Impl {
  // The shared pointer lock is acquired in the initializer list, before the body reads g_store, so
  // the pointer cannot change while this access lives.
  explicit Impl(Mode m) : store_lock(g_store_mu), mode(m) {
    db = g_store.get();
    if (db == nullptr) return;
    if (mode == Mode::kWrite) {
      write.emplace(db);
    } else {
      read.emplace(db);
    }
  }
  // Declared before read and write, so destruction releases the database lock first and the
  // pointer lock last.
  std::shared_lock<std::shared_mutex> store_lock;
  Mode mode;
  store::Ldb* db = nullptr;
  std::optional<store::LdbReadLock> read;
  std::optional<store::LdbWriteLock> write;
};

LabelAccess::LabelAccess(Mode mode) {
  {
    std::shared_lock lock(g_store_mu);
    // The lock is dropped before Impl takes its own; in that gap the store may be closed or
    // replaced, which Impl sees when it reads the pointer again (valid() then reports false).
    if (g_store) {
      lock.unlock();
      impl_ = std::make_unique<Impl>(mode);
      return;
    }
  }
  // Writers get a store when there is none yet.
  if (mode == Mode::kWrite) recreate(nullptr, false);
  impl_ = std::make_unique<Impl>(mode);
}

LabelAccess::~LabelAccess() = default;

bool LabelAccess::valid() const noexcept { return impl_->db != nullptr; }

std::optional<std::string_view> LabelAccess::get(std::string_view key) const {
  KeyBytes k;
  if (impl_->db == nullptr || !k.set(key)) return std::nullopt;
  const store::Ldr* item = store::ldb_find(impl_->db, k.bytes, k.len);
  if (item == nullptr) return std::nullopt;
  return text_of(item->data(), item->datalen);
}

bool LabelAccess::put(std::string_view key, std::string_view text) {
  // A read-mode access never writes, even when the store exists.
  if (impl_->db == nullptr || impl_->mode != Mode::kWrite) return false;
  return put_locked(impl_->db, key, text);
}

const void* LabelAccess::first() const {
  return impl_->db == nullptr ? nullptr : store::ldb_first(impl_->db);
}

const void* LabelAccess::next(const void* it) const {
  // ldb_next takes a non-const item, hence the cast on an iterator that came from first() or
  // next().
  return store::ldb_next(impl_->db, static_cast<store::Ldr*>(const_cast<void*>(it)));
}

LabelAccess::Entry LabelAccess::entry(const void* it) const {
  const auto* item = static_cast<const store::Ldr*>(it);
  // Keys are stored with their zero byte too, so text_of strips it from both parts.
  return {text_of(item->key, item->keylen), text_of(item->data(), item->datalen)};
}

}  // namespace qarvo::admin
