// site/site_conf.h: a site's etc/site.conf, a command script run in the `site`
// menu with the site selected: writing it, saving it safely and loading it, and
// loading every site at start-up.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"
#include "site/site_table.h"

namespace qarvo::cli {
class Context;
}

namespace qarvo::site {

// One line of site.conf printed with the configuration print: %s arguments are quoted so the
// line reads back as a command.
std::string conf_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The whole text of site.conf: the comment lines, the "set" block and what the
// site's parts add.
std::string site_config_text(const Site& site);

// Writes site.conf.new, syncs it, keeps the old file as site.conf.bak and
// renames the new file into place. On success `message` is the success line; on
// failure it names the failed step and the old file is untouched.
Status site_save_config(const Site& site, std::string_view base_dir, std::string& message);

// Runs the site's site.conf with the site selected in a private context. On
// failure `message` names the file, the line number and the line.
Status site_load_config(const SitePtr& site, std::string_view base_dir, std::string& message);

// Loads every site under <base>/var/sites (start-up). A site whose file fails
// is unloaded (its directory kept) and the others go on. Messages go to `ctx`;
// `loaded` counts the sites loaded.
Status sites_load_all(cli::Context& ctx, std::string_view base_dir, unsigned& loaded);

// Closes every site but the Administrative one (shutdown); nothing is removed
// from disk.
void sites_close_all(std::string_view base_dir);

}  // namespace qarvo::site
