// app/store_env.h: the keyed store's questions about sites and users, answered from the site
// table and the user list. The application owns one and installs it at start-up
// (store::LdbEnvScope) so that the store itself needs neither module.
#pragma once

#include "store/ldb_env.h"

namespace qarvo::app {

class SiteUserLdbEnv : public store::LdbEnv {
 public:
  std::optional<store::LdbSiteInfo> site(std::uint16_t site_id) const override;
  std::optional<std::uint16_t> site_id(std::string_view name) const override;
  bool user_may_view_site(std::string_view user, std::uint16_t site_id) const override;
  void show_acl(MessageSink& out, std::span<const std::uint8_t> data) const override;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> snapshot_span(
      std::uint16_t site_id) const override;
  // The period database of the context's site, domain, aspect and unit.
  std::optional<PeriodDb> period_db(const cli::Context& ctx,
                                    std::uint8_t period_id) const override;
  // A site's aspects: the key name and the item type of an aspect id.
  std::optional<std::string> aspect_name(std::uint16_t site_id,
                                         std::uint8_t aspect_id) const override;
  std::optional<std::uint16_t> aspect_itemtype(std::uint16_t site_id,
                                               std::uint8_t aspect_id) const override;
};

}  // namespace qarvo::app
