// domain/domain_cmd.h: the `domain` menu (new, select, list, set, get, filter) of the selected
// site. The application mounts it under `site`.
//
// Rights: creating a domain needs an administrator of the site; selecting a domain and reading
// its settings need the domain right of the user (the rights with the domain's name), changing
// them and reading its comment and configuration need administrator rights on the domain (a
// logged-in user on a snapshot).
#pragma once

#include "cli/command.h"

namespace qarvo::domain {

extern const cli::Menu kDomainMenu;

}  // namespace qarvo::domain
