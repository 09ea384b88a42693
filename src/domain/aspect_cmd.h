// domain/aspect_cmd.h: the `aspect` menu of the selected site and domain (new, select, makekey,
// list, get, set) and the aspect lines of site.conf. The aspect records live in the site's aspect
// table (analysis/aspect.h); what an aspect collects in a domain (its period masks and period
// database sets) lives in the domain record, so the commands that change it sit with the domains.
//
// Rights: the menu needs a logged-in user; `new`, `get comment`, `get config` and the `set` menu
// need an administrator of the site (waived on snapshot sites) and `set` a site whose
// configuration is not locked.
//
// Locks: the site's aspects lock, then the domain-list lock, then a domain's own lock, then the
// period database sets' locks (set periods, set itemsmax/itemslim). Host names of `makekey` are
// resolved without any lock held.
#pragma once

#include <string>
#include <string_view>

#include "analysis/aspect.h"
#include "cli/command.h"
#include "common/status.h"

namespace qarvo::domain {

class Domain;

extern const cli::Menu kAspectMenu;

// `domain get aspects`: per collected aspect and unit type "%s %s %s" and " %s" per period.
Status domain_get_aspects(cli::Context& ctx, cli::Args args);

// The configuration lines of one aspect, each started by `prefix` (`aspect get config`).
std::string aspect_config_text(const analysis::Aspect& a, std::string_view prefix);
// The aspect section of site.conf (empty when the site has only the built-in aspect).
std::string aspect_section_text(const analysis::AspectTable& table);
// The lines that select a domain's collected aspects again ("aspect", "select", "set periods",
// "end"), with the indent of the domain's block; empty when it collects none.
std::string domain_aspect_lines(const analysis::AspectTable& table, const Domain& d,
                                std::string_view indent);

}  // namespace qarvo::domain
