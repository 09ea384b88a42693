/*
 * Keeps compiled templates, options template layouts and exporter initialisation times in one LDB
 * under encoded 24-byte keys. The typed find_* and put_* methods only turn values into fixed-size
 * byte blocks and back. All access goes through get and set, which encode the key and take mu_
 * before the LDB's own lock, shared to read and exclusive to change. set skips writes of unchanged
 * bytes and counts the rest in writes_. Before a new key is stored, set calls make_room_locked,
 * which keeps the per-exporter and database limits by deleting one key.
 */
#include "flow/template_store.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "common/bytes.h"
#include "store/ldb.h"

namespace qarvo::flow {
namespace {

constexpr char kTag[] = "NetFlow Templates";
constexpr std::size_t kOptionsSize = 8;
constexpr std::size_t kInitTimeSize = 8;
constexpr std::size_t kExporterSize = 16;  // the exporter address at the front of a key

// Same item type and limits as the site database, but no backing file and identity 0.
store::LdbRef new_private() {
  const store::FixedDb* f = store::fixed_db(store::kIdNetflowTemplates);
  return store::ldb_open(kTag, nullptr, 0, f->itemtype, f->unittype, f->maxitems, f->limititems);
}

}  // namespace

TemplateDb::TemplateDb() : db_(new_private()) {}

TemplateDb::TemplateDb(store::LdbRef db) noexcept : db_(std::move(db)) {}

// The identity is derived from the fixed database entry and site_id, so each site opens its own
// database; a failed open yields nullptr.
std::unique_ptr<TemplateDb> TemplateDb::open_site(std::uint16_t site_id, const char* backing) {
  const store::FixedDb* f = store::fixed_db(store::kIdNetflowTemplates);
  store::LdbRef db = store::ldb_open(kTag, backing, store::fixed_identity(*f, site_id),
                                     f->itemtype, f->unittype, f->maxitems, f->limititems);
  if (!db) return nullptr;
  return std::make_unique<TemplateDb>(std::move(db));
}

std::unique_ptr<TemplateDb> TemplateDb::clone() const {
  std::shared_lock lock(mu_);
  // The shared lock keeps set from changing the LDB while it is copied; a TemplateDb without an
  // LDB clones to a fresh empty one.
  return std::make_unique<TemplateDb>(!db_ ? new_private() : store::ldb_clone(db_.get(), 0));
}

bool TemplateDb::get(const TemplateKey& key, std::uint8_t* out, std::size_t len) const {
  if (!db_) return false;
  const auto k = encode_key(key);
  std::shared_lock lock(mu_);
  store::LdbReadLock ldb_lock(db_.get());
  const store::Ldr* item = store::ldb_find(db_.get(), k.data(), kTemplateKeySize);
  // The stored length must equal the caller's exactly, so an 8-byte options item asked for as a
  // 392-byte template reads as absent.
  if (item == nullptr || item->datalen != len) return false;
  std::memcpy(out, item->data(), len);
  return true;
}

TemplateChange TemplateDb::set(const TemplateKey& key, const std::uint8_t* data, std::size_t len) {
  if (!db_) return TemplateChange::kNone;
  const auto k = encode_key(key);
  std::unique_lock lock(mu_);
  store::LdbWriteLock ldb_lock(db_.get());
  store::Ldr* item = store::ldb_find(db_.get(), k.data(), kTemplateKeySize);
  TemplateChange change;
  if (data == nullptr) {
    if (item == nullptr) return TemplateChange::kNone;
    store::ldb_delete(db_.get(), item);
    change = TemplateChange::kDeleted;
  } else {
    // Rewriting identical bytes returns kNone and leaves writes_ unchanged.
    if (item != nullptr && item->datalen == len && std::memcmp(item->data(), data, len) == 0) {
      return TemplateChange::kNone;
    }
    change = item == nullptr ? TemplateChange::kInserted : TemplateChange::kReplaced;
    // Only a new key grows the item count, so only an insert needs room.
    if (item == nullptr) make_room_locked(k.data());
    (void)store::ldb_put(db_.get(), k.data(), kTemplateKeySize, data,
                         static_cast<std::uint32_t>(len));
  }
  ++writes_;
  return change;
}

void TemplateDb::make_room_locked(const std::uint8_t* key) {
  // Keys are ordered by their bytes and all have the same length, so the keys of one exporter
  // come as one run.
  store::Ldr* own_first = nullptr;
  std::uint32_t own = 0;
  store::Ldr* big_first = nullptr;
  std::uint32_t big = 0;
  store::Ldr* run_first = nullptr;
  std::uint32_t run = 0;
  // Closes the current run: it becomes the new key's exporter run when the first 16 bytes match,
  // and the largest run only when strictly longer, so the earliest run wins a tie.
  auto end_run = [&] {
    if (run_first == nullptr) return;
    if (std::memcmp(run_first->key, key, kExporterSize) == 0) {
      own_first = run_first;
      own = run;
    }
    if (run > big) {
      big = run;
      big_first = run_first;
    }
  };
  for (store::Ldr* item = store::ldb_first(db_.get()); item != nullptr;
       item = store::ldb_next(db_.get(), item)) {
    if (item->keylen != kTemplateKeySize) continue;
    if (run_first != nullptr && std::memcmp(run_first->key, item->key, kExporterSize) == 0) {
      ++run;
      continue;
    }
    end_run();
    run_first = item;
    run = 1;
  }
  end_run();
  const std::uint32_t limit = store::ldb_limititems(db_.get());
  store::Ldr* victim = nullptr;
  // Example: an exporter already holding 256 keys loses its lowest key whatever the limit; with 10
  // own keys, limit 1000 and 1000 items, the first key of the exporter holding the most goes
  // instead. A limit of 0 skips the second check.
  if (own >= kTemplatesPerExporter) {
    victim = own_first;
  } else if (limit != 0 && store::ldb_items(db_.get()) + 1 > limit) {
    victim = big_first;
  }
  if (victim != nullptr) store::ldb_delete(db_.get(), victim);
}

bool TemplateDb::find(const TemplateKey& key, CompiledTemplate& out) const {
  TemplateBlock block;
  // A size mismatch and a block refused by decode_template both read as not found.
  return get(key, block.data(), block.size()) && decode_template(block, out);
}

TemplateChange TemplateDb::put(const TemplateKey& key, const CompiledTemplate* tpl) {
  if (tpl == nullptr) return set(key, nullptr, 0);
  const TemplateBlock block = encode_template(*tpl);
  return set(key, block.data(), block.size());
}

bool TemplateDb::find_options(const TemplateKey& key, OptionsLayout& out) const {
  std::uint8_t b[kOptionsSize];
  if (!get(key, b, sizeof b)) return false;
  // Fields are read little-endian in put_options' order. The bounds below keep the time within 8
  // bytes and, for a known record length, add in 32 bits: offset 16 with length 8 in a 20-byte
  // record (24 > 20) is refused.
  out.record_length = get_le32(b);
  out.init_offset = get_le16(b + 4);
  out.init_length = get_le16(b + 6);
  // The reader relies on these bounds.
  return out.init_length <= 8 &&
         (out.record_length == 0 ||
          std::uint32_t{out.init_offset} + out.init_length <= out.record_length);
}

TemplateChange TemplateDb::put_options(const TemplateKey& key, const OptionsLayout* layout) {
  if (layout == nullptr) return set(key, nullptr, 0);
  std::uint8_t b[kOptionsSize];
  put_le32(b, layout->record_length);
  put_le16(b + 4, layout->init_offset);
  put_le16(b + 6, layout->init_length);
  return set(key, b, sizeof b);
}

bool TemplateDb::find_init_time(const TemplateKey& key, std::uint64_t& ms) const {
  std::uint8_t b[kInitTimeSize];
  if (!get(key, b, sizeof b)) return false;
  ms = get_le64(b);
  return true;
}

TemplateChange TemplateDb::put_init_time(const TemplateKey& key, std::uint64_t ms) {
  std::uint8_t b[kInitTimeSize];
  put_le64(b, ms);
  return set(key, b, sizeof b);
}

std::size_t TemplateDb::size() const {
  if (!db_) return 0;
  std::shared_lock lock(mu_);
  store::LdbReadLock ldb_lock(db_.get());
  std::size_t n = 0;
  for (store::Ldr* item = store::ldb_first(db_.get()); item != nullptr;
       item = store::ldb_next(db_.get(), item)) {
    if (item->keylen != kTemplateKeySize) continue;
    // Bytes 22-23 of the key hold the version word, so options keys (0x800a) are left out; every
    // item is walked, so the cost grows with the database.
    const std::uint16_t version = get_le16(item->key + 22);
    if (version == 9 || version == 10) ++n;
  }
  return n;
}

std::uint64_t TemplateDb::writes() const {
  std::shared_lock lock(mu_);
  return writes_;
}

}  // namespace qarvo::flow
