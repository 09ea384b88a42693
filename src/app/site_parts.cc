/*
 * Connects a site to the domain, aspect, template, collector, compressor, user and analysis
 * modules by implementing the SiteParts hooks and the session-selection hooks. Each hook with no
 * domain table for a site either falls back to the base class or does nothing. Domain lists are
 * copied under the table's shared lock, and the rights checks then run on the copies with the lock
 * released. A site's templates are replaced and freed only under its analysis mutex, so they never
 * change during an analysis run.
 */
#include "app/site_parts.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "admin/compressor.h"
#include "analysis/aspect.h"
#include "cli/context.h"
#include "collect/site_flow.h"
#include "domain/aspect_cmd.h"
#include "domain/domain.h"
#include "domain/domain_cmd.h"
#include "engine/analyze.h"
#include "engine/analyze_dir.h"
#include "flow/template_store.h"
#include "platform/log.h"
#include "platform/state.h"
#include "site/site_cmd.h"
#include "site/site_table.h"
#include "user/user.h"
#include "user/user_menu.h"

namespace qarvo::app {

Status AppSiteParts::create(site::Site& site, std::string& message) {
  // The aspect table may come back empty without failing the site; only a missing domain table
  // stops creation.
  site.domains = domain::domain_table_create();
  site.aspects = analysis::aspect_table_create();
  if (!site.domains) {
    message = "Domain Adding of 'Other' failed\n";
    return kFailed;
  }
  {
    // The template database is opened before the lock is taken, so the analysis mutex is held only
    // for the move.
    std::unique_ptr<flow::TemplateDb> templates =
        flow::TemplateDb::open_site(static_cast<std::uint16_t>(site.id), nullptr);
    if (!templates) {
      message = flow::kMsgTemplateDbFailed;
      return Status(400);
    }
    std::lock_guard lock(site.analysis_mu);
    site.templates = std::move(templates);
  }
  site::SitePtr held = site::site_find_by_id(site.id, true);
  // Flow buffers are built only for a site the site table already returns as this very object;
  // otherwise creation still succeeds, without collector state.
  if (!held || held.get() != &site) return kOk;
  std::string base;
  {
    // The base directory is copied under the state mutex and used after the lock is released.
    std::lock_guard lock(platform::state_mutex());
    base = platform::state().base_dir;
  }
  return collect::site_flow_create(held, base, message);
}

void AppSiteParts::close(site::Site& site) {
  // Flows stop first, then the templates go, and the domains are closed last.
  collect::site_flow_close(site);
  {
    // After a run of the site still going (it holds the analysis mutex).
    std::lock_guard lock(site.analysis_mu);
    site.templates.reset();
  }
  if (site.domains) domain::domain_table_close(*site.domains);
}

Status AppSiteParts::resize_flow_buffers(site::Site& site, std::uint64_t bytes,
                                         std::string& message) {
  return collect::site_flow_resize(site, bytes, message);
}

Status AppSiteParts::write_config(const site::Site& site, cli::Context& out) {
  // Every domain is written, whoever saves: the file must keep the domains the saving user may
  // not administer as well.
  if (const domain::DomainTable* table = domain::site_domains(site)) {
    // The aspects first: the domains select theirs after them.
    if (site.aspects) {
      const std::string aspects = domain::aspect_section_text(*site.aspects);
      out.data("%s", aspects.c_str());
    }
    const std::string text =
        domain::domain_section_text(*table, !site.is_snapshot(), site.aspects.get());
    out.data("%s", text.c_str());
  }
  return kOk;
}

site::SiteParts::DomainEntry AppSiteParts::domain_of(const site::Site& site,
                                                     const analysis::Prefix& key) {
  const domain::DomainTable* table = domain::site_domains(site);
  // Without a domain table, or when no domain matches the key, the base class answers.
  if (!table) return SiteParts::domain_of(site, key);
  const domain::DomainPtr d = domain::domain_lookup(*table, key);
  if (!d) return SiteParts::domain_of(site, key);
  // The name and scope are copies, so the entry stays valid if the domain changes or goes away.
  return {d->id, d->name_copy(), d->scope_copy()};
}

bool AppSiteParts::has_data(const site::Site& site) {
  const domain::DomainTable* table = domain::site_domains(site);
  if (!table) return false;
  std::shared_lock lock(table->lock);
  // The table's shared lock is held for the whole scan, which stops at the first domain that has
  // data.
  for (const domain::DomainPtr& d : table->list)
    if (d->has_data()) return true;
  return false;
}

std::vector<site::SiteParts::DomainEntry> AppSiteParts::data_domains(const cli::Context& ctx,
                                                                     const site::Site& site,
                                                                     bool reporting) {
  std::vector<DomainEntry> out;
  const domain::DomainTable* table = domain::site_domains(site);
  if (!table) return out;
  std::vector<domain::DomainPtr> list;
  {
    std::shared_lock lock(table->lock);
    // Ids from db_domains at or above kMaxDomains, or whose slot is now empty, are skipped.
    for (std::uint32_t id : table->db_domains)
      if (id < domain::kMaxDomains && table->slots[id]) list.push_back(table->slots[id]);
  }
  for (const domain::DomainPtr& d : list) {
    // With reporting set, only domains that report anything are kept. Each kept domain also needs
    // the admin or root right for the context.
    if (reporting && !d->any_reporting()) continue;
    const std::string name = d->name_copy();
    if ((domain::domain_rights(ctx, site, name) & (cli::kRightAdmin | cli::kRightRoot)) == 0)
      continue;
    out.push_back({d->id, name, d->scope_copy()});
  }
  return out;
}

void AppSiteParts::print_domain_tree(const site::Site& site, bool asn, MessageSink& out) {
  const domain::DomainTable* table = domain::site_domains(site);
  if (!table) return SiteParts::print_domain_tree(site, asn, out);
  // asn chooses the ASN tree with its lock; otherwise the subnet tree with its lock.
  std::shared_lock lock(asn ? table->asn_lock : table->subnet_lock);
  (asn ? table->asns : table->subnets).print(out);
}

void AppSiteParts::select_default_domain(cli::Context& ctx, const site::Site& site) {
  // The context is left with no domain unless a usable one is found below.
  ctx.domain.reset();
  const domain::DomainTable* table = domain::site_domains(site);
  if (!table) return;
  std::vector<domain::DomainPtr> slots;
  {
    std::shared_lock lock(table->lock);
    for (const domain::DomainPtr& d : table->slots)
      if (d) slots.push_back(d);
  }
  // The first filled slot, in slot order, on which the user has the logged-in right becomes the
  // default.
  for (const domain::DomainPtr& d : slots) {
    if ((domain::domain_rights(ctx, site, d->name_copy()) & cli::kRightLoggedIn) != 0) {
      ctx.domain = d;
      return;
    }
  }
  // An error is logged only when the site has domains but none are usable; a site with none stays
  // silent.
  if (!slots.empty()) {
    const std::string user(ctx.user ? ctx.user->name() : std::string_view{});
    platform::log_msg(platform::kLogError, "site",
                      "No usable domain found for user %s in site %s\n", user.c_str(),
                      site.select_name.c_str());
  }
}

void AppSessionSelections::save(const cli::Context& ctx, user::SessionData& data) const {
  // Only ids are stored; 0 stands for no domain.
  data.domain = ctx.domain ? ctx.domain->id : 0;
  // 0 stands for no aspect, so the built-in total (id 0) is not kept.
  data.aspect = ctx.aspect ? ctx.aspect->id : 0;
}

void AppSessionSelections::restore(cli::Context& ctx, const user::SessionData& data) const {
  // Both selections are cleared first, so a session whose site is gone resumes with neither.
  ctx.domain.reset();
  ctx.aspect.reset();
  const site::SitePtr site = site::ctx_selected_site(ctx);
  if (!site) return;
  // The aspect in the stored id's slot now (none when the slot was emptied since).
  if (const analysis::AspectTable* aspects = site->aspects.get();
      aspects && data.aspect != 0 && data.aspect < analysis::kAspectSlotCount) {
    std::shared_lock lock(aspects->lock);
    ctx.aspect = aspects->slots[data.aspect];
  }
  const domain::DomainTable* table = domain::site_domains(*site);
  if (!table) return;
  // The domain is looked up again by id and kept only if the user still holds the logged-in right
  // on it.
  domain::DomainPtr d = domain::domain_by_id(*table, data.domain);
  if (d && (domain::domain_rights(ctx, *site, d->name_copy()) & cli::kRightLoggedIn) != 0)
    ctx.domain = std::move(d);
}

const cli::Menu* AppSiteParts::domain_menu() { return &domain::kDomainMenu; }

const cli::Menu* AppSiteParts::aspect_menu() { return &domain::kAspectMenu; }

std::uint8_t AppSiteParts::rights(const cli::Context& ctx, const site::Site& site) {
  user::UserPtr u = user::ctx_user(ctx);
  // A context without a user has no rights; otherwise the rights come from the user's entry for
  // the site's live name.
  if (!u) return 0;
  return user::user_rights(*u, site.live_name());
}

bool AppSiteParts::flush_compressor(std::string_view key, std::string& name, std::string& program,
                                    bool& available) {
  const auto c = admin::find_compressor(key);
  // An unknown key returns false and leaves the outputs untouched.
  if (!c) return false;
  name = std::string(c->name);
  program = std::string(c->program);
  // A compressor counts as available when it needs no program or its program's path was found.
  available = c->program.empty() || !c->path.empty();
  return true;
}

std::vector<std::string> AppSiteParts::flush_compressor_names() {
  std::vector<std::string> names;
  for (const admin::Compressor& c : admin::compressors()) names.emplace_back(c.name);
  return names;
}

Status AppSiteParts::analyze_file(cli::Context& ctx, site::Site& site, const std::string& path) {
  // The thread count is read at each call, so a changed setting applies to the next analysis.
  return engine::analyze_path(ctx, site, path, platform::state().analysis_threads.load());
}

Status AppSiteParts::analyze_range(cli::Context& ctx, site::Site& site, const std::string& dir,
                                   std::uint64_t start, std::uint64_t end) {
  return engine::analyze_time_range(ctx, site, dir, start, end,
                                    platform::state().analysis_threads.load());
}

}  // namespace qarvo::app
