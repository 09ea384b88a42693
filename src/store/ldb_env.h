// store/ldb_env.h: what the keyed store needs to know from the modules above it (sites, rights,
// periods, aspects, time value arrays, ACLs), behind one interface that the store owns and
// whoever wires the daemon supplies, so that the store builds and runs without those modules.
// The defaults (ldb_env.cc) know only the Administrative site (id 0, directory "-qarvo-"), no
// user rights, no period or aspect names; they rank and show TVA items themselves (the "last"
// block follows the system clock), and show nothing more for ACL items. set_ldb_env() installs a full set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/status.h"

namespace qarvo {
class MessageSink;
}
namespace qarvo::cli {
class Context;
}

namespace qarvo::store {

struct LdbSiteInfo {
  std::string name;          // directory name ("-qarvo-" for the Administrative site)
  std::string visible_name;  // shown to users ("Administrative Site")
  bool snapshot = false;
  std::string parent_name;  // snapshot: the parent site's name
};

class LdbEnv {
 public:
  virtual ~LdbEnv() = default;

  // Sites and permissions.
  virtual std::optional<LdbSiteInfo> site(std::uint16_t site_id) const;
  // The id of the site with that name; nullopt when there is none.
  virtual std::optional<std::uint16_t> site_id(std::string_view name) const;
  // True when that user holds the logged-in right on that site.
  virtual bool user_may_view_site(std::string_view user, std::uint16_t site_id) const;
  virtual std::optional<std::string> aspect_name(std::uint16_t site_id,
                                                 std::uint8_t aspect_id) const;
  // The name of a period id (its database directory level); the default answers from the
  // store's own period table (store/period.h).
  virtual std::optional<std::string> period_name(std::uint8_t period_id) const;
  // After a period's resolution changed: brings the period database sets of every site, domain
  // and aspect in line, stopping at the first failure (its code). The default has none to align.
  virtual Status period_sets_realign(MessageSink& out, unsigned period_id) const;
  // The period database of a context's selection (site, domain, aspect and unit belong to the
  // modules above the store): its Identity for that period and the aspect's item type; nullopt
  // when the selection is incomplete (the default).
  struct PeriodDb {
    std::uint64_t identity;
    std::uint32_t itemtype;
    std::uint32_t unittype;
  };
  virtual std::optional<PeriodDb> period_db(const cli::Context& ctx, std::uint8_t period_id) const;

  // Time value arrays (item types tva_single, tva, tva_counter). nullopt: not a valid TVA; when
  // any item has none, the store sorts that database's items by storage order. Axis 0-2 with direction 0 or 1 is that total;
  // axis 42 / direction 42 mean all.
  virtual std::optional<long double> tva_total(std::span<const std::uint8_t> data,
                                               std::uint32_t axis, std::uint32_t direction) const;
  virtual std::optional<std::uint64_t> tva_total_inserts(std::span<const std::uint8_t> data) const;
  // Newest "last" timestamp over the directions of logical axis 0.
  virtual std::optional<std::uint64_t> tva_newest_last(std::span<const std::uint8_t> data) const;
  // Brings the "last" block up to the current time (the newest data's when the daemon cycles on
  // the time in flow files).
  virtual void tva_sync_last(std::span<std::uint8_t> data) const;
  // x0 and xn of a TVA item's logical axis (0 current, 1 previous, 2 last), direction 0.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> tva_axis_span(
      std::span<const std::uint8_t> data, std::uint32_t axis) const;
  // `db showitem` body for the TVA types and for ACL items.
  virtual void show_tva(MessageSink& out, std::span<const std::uint8_t> data,
                        std::uint32_t unittype, bool with_series) const;
  virtual void show_acl(MessageSink& out, std::span<const std::uint8_t> data) const;

  // A snapshot site's time range (start, end); nullopt for a live or unknown site (the default).
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> snapshot_span(
      std::uint16_t site_id) const;
  // The item type of a site's aspect; nullopt when unknown (the default). The built-in aspect
  // "total" keys its items by aspect id and gives each the item type of that aspect.
  virtual std::optional<std::uint16_t> aspect_itemtype(std::uint16_t site_id,
                                                       std::uint8_t aspect_id) const;
};

// The installed environment (never null; the defaults until set). The object must outlive every
// database operation; pass nullptr to restore the defaults. It is process-wide because the `db`
// command handlers (reached through the static menu tables with only their context) and every
// database's file paths and sorted views read it; the application installs its own for as long
// as it runs (LdbEnvScope).
const LdbEnv& ldb_env() noexcept;
void set_ldb_env(const LdbEnv* env) noexcept;

// Installs `env` for the scope's life, then puts back the one installed before.
class LdbEnvScope {
 public:
  explicit LdbEnvScope(const LdbEnv& env) noexcept;
  ~LdbEnvScope();
  LdbEnvScope(const LdbEnvScope&) = delete;
  LdbEnvScope& operator=(const LdbEnvScope&) = delete;

 private:
  const LdbEnv* previous_;
};

}  // namespace qarvo::store
