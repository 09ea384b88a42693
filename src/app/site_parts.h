// app/site_parts.h: the parts of a site the application builds from the other
// modules. Today a site has no domains, aspects, ACLs, analysis or collector
// state yet, so creating and closing build and free nothing; the rights come
// from the user module.
#pragma once

#include "site/site_parts.h"

namespace qarvo::app {

class AppSiteParts : public site::SiteParts {
 public:
  Status create(site::Site& site, std::string& message) override;
  void close(site::Site& site) override;
  Status write_config(const site::Site& site, cli::Context& out) override;
  std::uint8_t rights(const cli::Context& ctx, const site::Site& site) override;
  bool flush_compressor(std::string_view key, std::string& name, std::string& program,
                        bool& available) override;
  std::vector<std::string> flush_compressor_names() override;
};

}  // namespace qarvo::app
