// engine/analyze.h: an analysis run over a stored flow file: the file is read through a
// read-only mapping, split at entry boundaries into one range per analyzer thread, each range
// analysed by its own pass (engine/pass.h); passes that stopped at an unknown template go on, in
// pass order, once every pass has ended; then the working sets are merged into the site's period
// databases, the site's analysis statistics are set and the summary line is written.
//
// Locks: none while the passes read flows; the merge takes the aspects lock and the domain-list
// lock (read); the statistics are written under the site's settings lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/message_sink.h"
#include "common/status.h"
#include "engine/flow_output.h"
#include "engine/pass.h"

namespace qarvo::site {
class Site;
}

namespace qarvo::engine {

// Entry boundaries splitting `data` into at most `parts` ranges of about equal size: the result
// starts with 0 and ends with the end of the last whole entry (a bad length ends the data).
std::vector<std::uint64_t> split_points(std::span<const std::uint8_t> data, unsigned parts);

// Analyses entries of `data` with `threads` passes and merges them into the plan's sets.
// The counters of all passes, added up, go to `total`. Flows are written to `output` (may be
// null) and logged with `tag`.
Status analyze_data(const Plan& plan, const analysis::AspectTable& aspects,
                    const domain::DomainTable& domains, std::span<const std::uint8_t> data,
                    unsigned threads, PassCounters& total, FlowOutput* output = nullptr,
                    std::string_view tag = {});

// `site analyze <file>`: `path` is the full path (the caller applied the name rule). Writes
// "Analysis of %s complete: ..." to `out` and sets the site's statistics. 300 for a name that is
// not a ".flow" file, 400 when the file or the site's XML or CSV output file can't be opened.
// The file's counters are also added to `run_total` when given (a run over several files).
Status analyze_file(MessageSink& out, site::Site& site, const std::string& path,
                    unsigned threads, PassCounters* run_total = nullptr);

}  // namespace qarvo::engine
