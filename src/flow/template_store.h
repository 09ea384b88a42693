// flow/template_store.h: a template database: the compiled templates of one site ("NetFlow
// Templates", an LDB of identity 101 with the site id), or an analyzer thread's in-memory clone of
// it. Items are keyed by the 24-byte template key (exporter, source id, template id, version) and
// hold the 392-byte compiled template. Beside the flow templates the database keeps what the IPFIX
// decoder learns from options templates, under keys whose version word is kOptionsKeyVersion: an
// options template's layout (8 bytes: u32 record length, u16 offset and u16 length of
// systemInitTimeMilliseconds) under its template id, and the exporter's initialisation time (u64
// milliseconds) under template id 0. Integers are host order.
// Room: one exporter (the 16-byte address of a key) holds at most kTemplatesPerExporter keys; a
// new key past that replaces one of the exporter's own. A new key that would take the database
// past its item limit replaces one of the exporter that holds the most keys. So an exporter only
// loses templates to another one while it holds the most, and the database's own trimming (which
// would not look at exporters) is never reached.
// Locks: mu_, then the LDB's own lock (a no-op for private databases). Finds take both shared,
// changes exclusive. A caller never holds two databases' locks at once: learning updates its own
// database, releases it, then each sibling in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "flow/template.h"
#include "store/ldb.h"

namespace qarvo::flow {

inline constexpr char kMsgTemplateDbFailed[] = "Failed to open/create NetFlow Templates DB\n";
inline constexpr std::uint32_t kTemplatesPerExporter = 256;

// Layout of an IPFIX options template: enough to skip its data records and read the exporter's
// initialisation time from them.
struct OptionsLayout {
  std::uint32_t record_length = 0;  // 0: unknown (a variable-length field); only the first record
  std::uint16_t init_offset = 0;
  std::uint16_t init_length = 0;  // 0: the template has no systemInitTimeMilliseconds field
  friend bool operator==(const OptionsLayout&, const OptionsLayout&) = default;
};

enum class TemplateChange { kNone, kInserted, kReplaced, kDeleted };

class TemplateDb {
 public:
  // A private in-memory database (tools, tests, clones).
  TemplateDb();
  // Holds an opened LDB; the use is released with this object.
  explicit TemplateDb(store::LdbRef db) noexcept;
  TemplateDb(const TemplateDb&) = delete;
  TemplateDb& operator=(const TemplateDb&) = delete;

  // The site's template database (shared with its other openers), read from `backing` when that
  // file exists. nullptr when it cannot be had; the caller reports kMsgTemplateDbFailed (400).
  static std::unique_ptr<TemplateDb> open_site(std::uint16_t site_id, const char* backing);

  // A private in-memory copy for another analyzer thread.
  std::unique_ptr<TemplateDb> clone() const;

  // A stored block that fails its checks counts as absent.
  bool find(const TemplateKey& key, CompiledTemplate& out) const;
  // Stores `tpl` under `key`, or deletes the key when `tpl` is null. An equal template changes
  // nothing; deleting an absent key stores nothing.
  TemplateChange put(const TemplateKey& key, const CompiledTemplate* tpl);

  bool find_options(const TemplateKey& key, OptionsLayout& out) const;
  TemplateChange put_options(const TemplateKey& key, const OptionsLayout* layout);

  bool find_init_time(const TemplateKey& key, std::uint64_t& ms) const;
  TemplateChange put_init_time(const TemplateKey& key, std::uint64_t ms);

  // Number of flow templates (versions 9 and 10) held.
  std::size_t size() const;
  // Number of changes made through this object (inserts, replacements, deletions).
  std::uint64_t writes() const;

  store::Ldb* ldb() const noexcept { return db_.get(); }

 private:
  bool get(const TemplateKey& key, std::uint8_t* out, std::size_t len) const;
  TemplateChange set(const TemplateKey& key, const std::uint8_t* data, std::size_t len);
  // Before the new key `key` (encoded) is stored; both locks held exclusively.
  void make_room_locked(const std::uint8_t* key);

  store::LdbRef db_;
  mutable std::shared_mutex mu_;
  std::uint64_t writes_ = 0;  // guarded by mu_
};

}  // namespace qarvo::flow
