// site/site_parts.h: what a site is made of beyond its record (domains,
// aspects, ACLs, analysis and collector state, snapshots). The site module owns
// this interface; the application object implements it over the modules that
// build those parts and hands it to the site table when it opens it, so each of
// those modules plugs in here without editing the site code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/prefix.h"
#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::cli {
class Context;
struct Menu;
}

namespace qarvo::site {

class Site;

class SiteParts {
 public:
  virtual ~SiteParts() = default;
  // Builds the parts of a new site other than the Administrative one, after its
  // directories: 200, or a failure code with `message` set (the half-made site
  // is then closed).
  virtual Status create(Site& site, std::string& message) = 0;
  // Stops and frees the parts when the site closes (its slot is already empty).
  virtual void close(Site& site) = 0;
  // The site's flow buffer size was raised to `bytes` (called without the site's settings
  // lock): 200, or a failure code with `message` set (the buffers then keep their old size).
  virtual Status resize_flow_buffers(Site& site, std::uint64_t bytes, std::string& message) = 0;
  // Writes the sections of site.conf that follow the "set" block (periods,
  // aspects, domains).
  virtual Status write_config(const Site& site, cli::Context& out) = 0;
  // The rights byte of the context's user on the site (the logged-in, admin and
  // root bits).
  virtual std::uint8_t rights(const cli::Context& ctx, const Site& site) = 0;
  // Looks up a flow-flush compressor by name (any case): false when there is
  // none; else `name` gets its display name, `program` the program it runs
  // and `available` whether that program was found (or none is needed).
  virtual bool flush_compressor(std::string_view key, std::string& name, std::string& program,
                                bool& available) = 0;
  // Every flow-flush compressor name in table order.
  virtual std::vector<std::string> flush_compressor_names() = 0;

  // Domains. Until a site has domains of its own it has only domain 0 "Other", which takes
  // every address and AS number, holds no data, makes no databases and no reports; these
  // defaults answer for such a site.
  struct DomainEntry {
    std::uint32_t id = 0;
    std::string name;
    std::string scope;
  };
  // The domain holding an address (prefix of size 16) or an AS number (size 4).
  virtual DomainEntry domain_of(const Site& site, const analysis::Prefix& key);
  // True when any domain of the site holds data.
  virtual bool has_data(const Site& site);
  // The domains that make databases (with `reporting`, only those with a reporting period)
  // that the context's user may administer, in list order.
  virtual std::vector<DomainEntry> data_domains(const cli::Context& ctx, const Site& site,
                                                bool reporting);
  // Prints the site's subnet tree (or, with `asn`, its ASN tree) with the tree print.
  virtual void print_domain_tree(const Site& site, bool asn, MessageSink& out);
  // Selects the first domain (in slot order) of the site on which the context's user has the
  // domain right, or none (after a login or a site selection).
  virtual void select_default_domain(cli::Context& ctx, const Site& site);
  // The `domain` menu mounted under `site`; null while no domain module is wired in.
  virtual const cli::Menu* domain_menu() { return nullptr; }
  // The `aspect` menu mounted under `site` (it works on the selected domain); null without one.
  virtual const cli::Menu* aspect_menu() { return nullptr; }
  // Analyses a flow file or a directory of the site (`path` already checked against the name
  // rule) and writes the summary; without an analysis engine a 500 saying so.
  virtual Status analyze_file(cli::Context& ctx, Site& site, const std::string& path);
  // Analyses the files of the site's flow directory `dir` whose names start with a UNIX time in
  // start..end (both non-zero) and writes the summary; without an analysis engine a 500.
  virtual Status analyze_range(cli::Context& ctx, Site& site, const std::string& dir,
                               std::uint64_t start, std::uint64_t end);
};

// Parts that build nothing and write nothing; a context's own rights stand for
// the user's.
class NoSiteParts : public SiteParts {
 public:
  Status create(Site&, std::string&) override;
  void close(Site&) override {}
  Status resize_flow_buffers(Site&, std::uint64_t, std::string&) override;
  Status write_config(const Site&, cli::Context&) override;
  std::uint8_t rights(const cli::Context& ctx, const Site& site) override;
  // Knows only "remove", which runs nothing.
  bool flush_compressor(std::string_view key, std::string& name, std::string& program,
                        bool& available) override;
  std::vector<std::string> flush_compressor_names() override;
};

}  // namespace qarvo::site
