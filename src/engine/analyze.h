// engine/analyze.h: an analysis run over a stored flow file: the file is read through a
// read-only mapping, split at entry boundaries into one range per analyzer thread, each range
// analysed by its own pass (engine/pass.h); passes that stopped at an unknown template go on, in
// pass order, once every pass has ended; then the working sets are merged into the site's period
// databases, the site's analysis statistics are set and the summary line is written.
//
// Locks: the site's analysis mutex around a run of the site (the caller's for a buffer); none
// while the passes read flows; the merge takes the aspects lock and the domain-list
// lock (read); the statistics are written under the site's settings lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/message_sink.h"
#include "common/status.h"
#include "engine/flow_output.h"
#include "engine/pass.h"
#include "flow/flow_file.h"
#include "flow/template_store.h"

namespace qarvo::site {
class Site;
}

namespace qarvo::engine {

// Entry boundaries splitting `data` into at most `parts` ranges of about equal size: the result
// starts with 0 and ends with the end of the last whole entry (a bad length ends the data). The
// split of a collector buffer whose recorded split points can't be used.
std::vector<std::uint64_t> split_points(std::span<const std::uint8_t> data, unsigned parts);

// The split of a flow file: as split_points(), but a bad entry length (below 11, or running past
// the end of the data) refuses the whole file: `bad` tells which, and the bad-length line has
// been logged.
struct FileSplit {
  std::vector<std::uint64_t> points;
  std::optional<flow::BadLength> bad;
};
FileSplit split_file(std::span<const std::uint8_t> data, unsigned parts);

// What a run is given besides its data and plan.
struct RunSetup {
  // Pass 0's template database (the site's): passes 1..N-1 decode with clones of it made when the
  // run starts, and templates any pass learns go to all of them, so after the run it holds what
  // the run learnt. Null: a private database for the run.
  flow::TemplateDb* templates = nullptr;
  // The analyzer threads are named "analyzer[%u/%s](%u/%u)" (site id, site name, pass, N).
  std::uint32_t site_id = 0;
  std::string site_name;
  // Where the passes write every flow (the site's XML and CSV outputs; null: nowhere), and the
  // tag (buffer or file name) they log it with.
  FlowOutput* output = nullptr;
  std::string tag;
};

// Analyses the ranges [points[k], points[k+1]) of `data` (entry boundaries, ascending), one pass
// each: pass 0 in the calling thread, the others in registered threads; passes that stopped at
// an unknown template go on in pass order once all have ended; then the working sets are merged
// into the plan's sets. The counters of all passes, added up, go to `total`.
Status analyze_ranges(const Plan& plan, const analysis::AspectTable& aspects,
                      const domain::DomainTable& domains, std::span<const std::uint8_t> data,
                      std::span<const std::uint64_t> points, const RunSetup& setup,
                      PassCounters& total);

// The same over `data` split by split_file() into `threads` ranges; 400 for data with a bad entry
// length (nothing is analysed).
Status analyze_data(const Plan& plan, const analysis::AspectTable& aspects,
                    const domain::DomainTable& domains, std::span<const std::uint8_t> data,
                    unsigned threads, PassCounters& total, const RunSetup& setup = {});

// One run of the site over `data` with the site's template database: the plan made now, the
// statistics of the site set afterwards (under its settings lock). The caller holds the site's
// analysis mutex. `seconds` gets the time taken.
Status analyze_site_data(site::Site& site, std::span<const std::uint8_t> data,
                         std::span<const std::uint64_t> points, PassCounters& total,
                         double& seconds, FlowOutput* output = nullptr,
                         std::string_view tag = {});

// `site analyze <file>`, and each file of a directory or time range: `path` is the full path (the
// caller applied the name rule). The site's analysis mutex is held for this one file. Writes
// "Analysis of %s complete: ..." to `out` and sets the site's statistics. 300 for a name that is
// not a ".flow" file, 400 when the file or the site's XML or CSV output file can't be opened.
// The file's counters are also added to `run_total` when given (a run over several files).
Status analyze_file(MessageSink& out, site::Site& site, const std::string& path,
                    unsigned threads, PassCounters* run_total = nullptr);

}  // namespace qarvo::engine
