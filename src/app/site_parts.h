// app/site_parts.h: the parts of a site the application builds from the other
// modules. Today a site's collector state (its flow buffers) is built, resized
// and freed here; domains, aspects, ACLs and analysis come later. The rights come
// from the user module.
#pragma once

#include "site/site_parts.h"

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
};

}  // namespace qarvo::app
