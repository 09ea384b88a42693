// app/site_parts.h: the parts of a site the application builds from the other
// modules: a site's collector state (its flow buffers, collect/site_flow.h) is built, resized
// and freed here; the domains (domain/domain.h) with their menu, section of site.conf and
// look-ups; the rights come from the user module. Aspects and analysis are not built here yet.
#pragma once

#include "site/site_parts.h"
#include "user/session.h"

namespace qarvo::app {

class AppSiteParts : public site::SiteParts {
 public:
  Status create(site::Site& site, std::string& message) override;
  void close(site::Site& site) override;
  Status resize_flow_buffers(site::Site& site, std::uint64_t bytes, std::string& message) override;
  Status write_config(const site::Site& site, cli::Context& out) override;
  std::uint8_t rights(const cli::Context& ctx, const site::Site& site) override;
  bool flush_compressor(std::string_view key, std::string& name, std::string& program,
                        bool& available) override;
  std::vector<std::string> flush_compressor_names() override;
  DomainEntry domain_of(const site::Site& site, const analysis::Prefix& key) override;
  bool has_data(const site::Site& site) override;
  std::vector<DomainEntry> data_domains(const cli::Context& ctx, const site::Site& site,
                                        bool reporting) override;
  void print_domain_tree(const site::Site& site, bool asn, MessageSink& out) override;
  void select_default_domain(cli::Context& ctx, const site::Site& site) override;
  const cli::Menu* domain_menu() override;
  const cli::Menu* aspect_menu() override;
  Status analyze_file(cli::Context& ctx, site::Site& site, const std::string& path) override;
  Status analyze_range(cli::Context& ctx, site::Site& site, const std::string& dir,
                       std::uint64_t start, std::uint64_t end) override;
};

// The selections of the domain module kept in a session: the selected domain by id, put back
// when the session resumes if the domain still exists and the user still has the domain right,
// and the selected aspect by id, put back when the site still has an aspect in that slot.
class AppSessionSelections : public user::SessionSelections {
 public:
  void save(const cli::Context& ctx, user::SessionData& data) const override;
  void restore(cli::Context& ctx, const user::SessionData& data) const override;
};

}  // namespace qarvo::app
