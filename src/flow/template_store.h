// flow/template_store.h: a template database ("NetFlow Templates"): the compiled templates of one
// site (or of one analyzer thread's clone of it), keyed by exporter, source id, template id and
// version. Beside the flow templates it keeps what the IPFIX decoder learns from options templates:
// their layouts and each exporter's initialisation time (systemInitTimeMilliseconds).
// Locks: mu_ guards the maps; finds take it shared, changes exclusive. A caller never holds two
// databases' locks at once (learning updates its own database, releases it, then each sibling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "flow/template.h"

namespace qarvo::flow {

// Layout of an IPFIX options template: enough to skip its data records and read the exporter's
// initialisation time from them.
struct OptionsLayout {
  std::uint32_t record_length = 0;
  std::uint16_t init_offset = 0;
  std::uint16_t init_length = 0;  // 0: the template has no systemInitTimeMilliseconds field
  friend bool operator==(const OptionsLayout&, const OptionsLayout&) = default;
};

enum class TemplateChange { kNone, kInserted, kReplaced, kDeleted };

class TemplateDb {
 public:
  TemplateDb() = default;
  TemplateDb(const TemplateDb&) = delete;
  TemplateDb& operator=(const TemplateDb&) = delete;

  // A copy for another analyzer thread.
  std::unique_ptr<TemplateDb> clone() const;

  bool find(const TemplateKey& key, CompiledTemplate& out) const;
  // Stores `tpl` under `key`, or deletes the key when `tpl` is null. An equal template changes
  // nothing; deleting an absent key stores nothing.
  TemplateChange put(const TemplateKey& key, const CompiledTemplate* tpl);

  bool find_options(const TemplateKey& key, OptionsLayout& out) const;
  TemplateChange put_options(const TemplateKey& key, const OptionsLayout* layout);

  bool find_init_time(const TemplateKey& key, std::uint64_t& ms) const;
  TemplateChange put_init_time(const TemplateKey& key, std::uint64_t ms);

  std::size_t size() const;
  // Number of changes ever made (inserts, replacements, deletions).
  std::uint64_t writes() const;

 private:
  struct KeyHash {
    std::size_t operator()(const TemplateKey& k) const noexcept;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<TemplateKey, CompiledTemplate, KeyHash> templates_;  // guarded by mu_
  std::unordered_map<TemplateKey, OptionsLayout, KeyHash> options_;       // guarded by mu_
  std::unordered_map<TemplateKey, std::uint64_t, KeyHash> init_times_;    // guarded by mu_
  std::uint64_t writes_ = 0;                                              // guarded by mu_
};

}  // namespace qarvo::flow
