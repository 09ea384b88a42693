// engine/pass.h: one analysis pass over stored flow entries (a flow file or a flow buffer). The
// pass decodes each entry's export packet with its own template database, finishes each flow
// (normalisation, checks, period bounds, domains, direction) and adds it, for every domain that
// takes it and every aspect collected there, to PRIVATE working sets: one in-memory LDB per
// (domain, aspect, unit type) of the plan, filled without any lock and without an allocation per
// flow once a key has been seen. merge_pass() then folds the working sets into the domains'
// period database sets, once per run.
//
// Locks: a pass takes none while it runs (the plan holds copies and shared pointers); the merge
// takes the site's aspects lock, then the domain-list lock (read), then the sets' own locks
// (riredu_add_db_item), in the daemon-wide order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "analysis/aspect.h"
#include "common/status.h"
#include "domain/domain.h"
#include "flow/netflow.h"
#include "flow/template_store.h"
#include "store/ldb.h"

namespace qarvo::engine {

// One (domain, aspect, unit type) the run collects.
struct PlanEntry {
  std::uint32_t domain = 0;
  std::size_t domain_index = 0;  // into Plan::db_domains
  analysis::AspectPtr aspect;
  std::uint8_t unit = 0;
  // The entry of the built-in aspect "total" in the same domain and unit, or -1: every flow this
  // entry counts is also counted there under the key of this aspect's id.
  int total = -1;
};

// A database domain of the run and its pre, main and post filters (references taken when the
// plan is made; evaluated without a lock).
struct PlanDomain {
  std::uint32_t id = 0;
  std::array<std::shared_ptr<const analysis::Filter>, 3> filters;
  bool filtered() const noexcept { return filters[0] || filters[1] || filters[2]; }
};

// What a run needs to know before it reads a flow; built once per run (plan_for_site).
struct Plan {
  std::uint16_t site = 0;
  const domain::DomainTable* domains = nullptr;  // flow_domains takes the tree locks itself
  std::vector<PlanDomain> db_domains;
  std::vector<PlanEntry> entries;
  // The working window: flows ending before `start` or starting at or after `end` are ignored.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t resolution = 60;  // bin width of the working sets
  std::uint64_t now_bound = 0;    // flows ending after it are dropped ("Future Flow"); 0: none
};

// The plan of a site: every collected (domain, aspect, unit), the window spanning the current
// windows of every period collected at time `t` (0: now). Takes the aspects lock and the
// domain-list lock (read) for the copy only.
Plan plan_for_site(std::uint16_t site, const analysis::AspectTable& aspects,
                   const domain::DomainTable& domains, std::uint64_t t = 0);

struct PassCounters {
  std::uint64_t flows = 0;
  std::uint64_t filtered = 0;
  std::uint64_t ignored = 0;
  std::uint64_t dropped = 0;
  std::uint64_t bad_entries = 0;  // entries skipped: bad family or unsupported version
  std::uint64_t newest = 0;       // the newest `last` among counted flows
  void add(const PassCounters& o) noexcept;
};

class Pass : public flow::FlowSink {
 public:
  Pass(const Plan& plan, flow::TemplateDb& templates);
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // Runs over the entries in [begin, end) of `data` (begin at an entry boundary). Returns the
  // position where reading stopped: end, the first entry with a bad length, or (with the stop
  // flag) the entry holding a data set of an unknown template (stopped() then says so).
  std::uint64_t run(std::span<const std::uint8_t> data, std::uint64_t begin, std::uint64_t end);
  // Every pass of a run but the first stops at an unknown template, so that the run can go on
  // from there once the other passes have learnt their templates.
  void set_stop_at_unknown(bool on) noexcept { stop_at_unknown_ = on; }
  bool stopped() const noexcept { return stopped_; }
  std::uint64_t stop_position() const noexcept { return stop_position_; }
  // Goes on after a stop, with the stop flag cleared: the flows of the stopped entry that were
  // counted before the stop are not counted again.
  std::uint64_t resume(std::span<const std::uint8_t> data, std::uint64_t end);
  // The template databases of the other passes of the run (learnt templates go to them too).
  void set_siblings(std::span<flow::TemplateDb* const> siblings) noexcept { siblings_ = siblings; }

  bool flow(flow::FlowRecord& rec, std::size_t offset) override;
  void message(flow::FlowRecord& rec, char state, int level, const char* text) override;

  const PassCounters& counters() const noexcept { return counters_; }
  // The working set of plan entry i (Identity 0, item type TVA, the entry's unit type).
  store::Ldb* working(std::size_t i) const noexcept { return working_[i].get(); }
  const Plan& plan() const noexcept { return plan_; }

 private:
  void add(std::size_t entry, std::uint32_t aspect_id, flow::FlowRecord& rec, std::uint64_t value);

  const Plan& plan_;
  flow::TemplateDb& templates_;
  std::vector<store::LdbRef> working_;
  PassCounters counters_;
  std::uint32_t numentries_ = 0;
  std::uint64_t item_size_ = 0;
  std::vector<std::uint8_t> takes_;  // per plan domain: takes the current flow
  std::span<flow::TemplateDb* const> siblings_;
  bool stop_at_unknown_ = false;
  bool stopped_ = false;
  bool refused_ = false;  // the pass itself ended the current packet
  std::uint64_t stop_position_ = 0;
  // Offsets (within the packet) of the flows of the current entry counted so far, and, while a
  // stopped entry is run again, those to skip.
  std::vector<std::size_t> counted_;
  std::vector<std::size_t> skip_;
  bool skipping_ = false;
};

// Folds every pass's working sets into the period database sets of the plan's domains. Under
// `cycletime flow` the site's sets are first moved forward to the newest flow time of the run.
Status merge_passes(const Plan& plan, const analysis::AspectTable& aspects,
                    const domain::DomainTable& domains, std::span<Pass* const> passes);

}  // namespace qarvo::engine
