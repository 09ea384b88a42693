/*
 * Supplies the keyed store's default environment and the process-wide pointer that decides which
 * environment is in effect. The defaults know only site 0 and name periods from the store's own
 * period table. They handle TVA items with the store's own TVA functions after a validity check,
 * and answer nothing for every other question. ldb_env() reads an atomic pointer and falls back to
 * kDefaultEnv when it is null. set_ldb_env() and LdbEnvScope replace that pointer, and the scope
 * puts back the previous one when it ends.
 */
#include "store/ldb_env.h"

#include <atomic>
#include <ctime>

#include "platform/state.h"
#include "store/tva.h"
#include "store/tva_show.h"

#include "store/period.h"

namespace qarvo::store {

// For site 0, snapshot is false and the parent name is empty, so ldb_getdbname places its
// databases directly under var/sites/-qarvo-/.
std::optional<LdbSiteInfo> LdbEnv::site(std::uint16_t site_id) const {
  // The Administrative site exists for the daemon's whole life.
  if (site_id != 0) return std::nullopt;
  return LdbSiteInfo{"-qarvo-", "Administrative Site", false, ""};
}

std::optional<std::uint16_t> LdbEnv::site_id(std::string_view) const { return std::nullopt; }

bool LdbEnv::user_may_view_site(std::string_view, std::uint16_t) const { return false; }

std::optional<std::string> LdbEnv::aspect_name(std::uint16_t, std::uint8_t) const {
  return std::nullopt;
}

std::optional<std::string> LdbEnv::period_name(std::uint8_t period_id) const {
  // An unknown id gives nullopt, and ldb_getdbname then fails with its "Period ID ... doesn't
  // exist" message.
  std::optional<Period> p = period_by_id(period_id);
  if (!p) return std::nullopt;
  return std::string(p->name);
}

Status LdbEnv::period_sets_realign(MessageSink&, unsigned) const { return kOk; }

std::optional<LdbEnv::PeriodDb> LdbEnv::period_db(const cli::Context&, std::uint8_t) const {
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> LdbEnv::tva_axis_span(
    std::span<const std::uint8_t>, std::uint32_t) const {
  return std::nullopt;
}

// Time value arrays live in this layer, so the defaults already know them. Item data comes from
// files: anything that is not a well-formed TVA has no totals and is shown as damaged.
std::optional<long double> LdbEnv::tva_total(std::span<const std::uint8_t> data,
                                             std::uint32_t axis, std::uint32_t direction) const {
  if (!tva_valid(data)) return std::nullopt;
  return store::tva_total(data, axis, direction);
}

std::optional<std::uint64_t> LdbEnv::tva_total_inserts(std::span<const std::uint8_t> data) const {
  if (!tva_valid(data)) return std::nullopt;
  return tva_inserts(data, kTvaAll);
}

std::optional<std::uint64_t> LdbEnv::tva_newest_last(std::span<const std::uint8_t> data) const {
  if (!tva_valid(data)) return std::nullopt;
  return tva_newest_xl(data, 0);
}

void LdbEnv::tva_sync_last(std::span<std::uint8_t> data) const {
  // Acts only on a valid TVA of kind 3 that is not already synced; any other data is left
  // untouched.
  if (!tva_valid(data) || tva_kind(data) != 3 || tva_synced(data)) return;
  // "Now" is the system clock, or the newest data when the daemon cycles on the time in flows.
  const platform::DaemonState* st = platform::state_if_alive();
  // Without a live daemon state, or when cycle_source is not 1, the system clock gives "now". A
  // relaxed load is enough because only this one value is read.
  const std::uint64_t now = st != nullptr && st->cycle_source.load(std::memory_order_relaxed) == 1
                                ? tva_newest_xl(data, 0)
                                : static_cast<std::uint64_t>(std::time(nullptr));
  // The window computed from "now" supplies the start and end that the store's own tva_sync_last
  // writes into the data.
  const TvaWindow w = tva_last_window(data, now);
  store::tva_sync_last(data, w.start, w.end);
}

void LdbEnv::show_tva(MessageSink& out, std::span<const std::uint8_t> data,
                      std::uint32_t unittype, bool with_series) const {
  store::tva_show(out, data, unittype, with_series);
}

void LdbEnv::show_acl(MessageSink&, std::span<const std::uint8_t>) const {}

std::optional<std::pair<std::uint64_t, std::uint64_t>> LdbEnv::snapshot_span(
    std::uint16_t) const {
  return std::nullopt;
}

std::optional<std::uint16_t> LdbEnv::aspect_itemtype(std::uint16_t, std::uint8_t) const {
  return std::nullopt;
}

namespace {
const LdbEnv kDefaultEnv;
// Null means "use kDefaultEnv", so ldb_env() can always return a reference.
std::atomic<const LdbEnv*> g_env{nullptr};
}  // namespace

const LdbEnv& ldb_env() noexcept {
  // The acquire pairs with the release stores in set_ldb_env and the scope, so the installed
  // object's construction is visible to the readers.
  const LdbEnv* e = g_env.load(std::memory_order_acquire);
  return e != nullptr ? *e : kDefaultEnv;
}

void set_ldb_env(const LdbEnv* env) noexcept { g_env.store(env, std::memory_order_release); }

// exchange returns whatever was installed before, which may be nullptr for the defaults, and the
// destructor restores it. Nested scopes must therefore end in reverse order, and a set_ldb_env
// made during a scope is overwritten when that scope ends.
LdbEnvScope::LdbEnvScope(const LdbEnv& env) noexcept
    : previous_(g_env.exchange(&env, std::memory_order_acq_rel)) {}

LdbEnvScope::~LdbEnvScope() { g_env.store(previous_, std::memory_order_release); }

}  // namespace qarvo::store
