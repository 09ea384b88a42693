// store/period_cmd.h: what the period table answers a context: the `period` menu (mounted under
// `site`), the period block of a site's configuration and the epoch of the selected period.
// Locks: none of its own (the period table's, see store/period.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/context.h"
#include "common/status.h"
#include "store/period.h"

namespace qarvo::store {

// The period block of a site's configuration: nothing when the table equals the defaults;
// otherwise "%speriod\n", per differing period "%s\tselect %s\n" and "%s\tset resolution %u\n"
// when the resolution differs, and "%send\n". The table is daemon-wide: the configuration
// writer writes the block only for live sites (a snapshot's file must not carry a block it would
// refuse); `live` false prints nothing.
void period_config(cli::Context& ctx, std::string_view prefix, bool live = true);


// The bounds of the selected period's data (`period get epoch`): the database of the context's
// selection is opened and sorted by the context's "when" (either direction); of its top item's
// "when" axis, part "first" gives x0, "half" x0 + (xn - x0) / 2, "last" xn, "both" x0 and xn.
// Without a format the values are numbers; with one, local times ("both" joined by " - " for
// "%Y-%m-%d %H:%M %z"). Failures carry their message in ctx: 462 no database, 461 empty, 466
// volume 0, 404 another part, 463 longer than size - 1 characters.
struct EpochText {
  Status status;
  std::string text;
};
EpochText period_epoch(cli::Context& ctx, std::string_view part, const char* format = nullptr,
                       std::size_t size = 256);

// The `period` menu (mounted under `site`).
extern const cli::Menu kPeriodMenu;

}  // namespace qarvo::store
