// analysis/filter_cmd.h: the `filter` menu (keyword listings of the filter language). The domain
// and aspect menus mount it as their "filter" sub-menu.
#pragma once

#include "cli/command.h"

namespace qarvo::analysis {

extern const cli::Menu kFilterMenu;

}  // namespace qarvo::analysis
