// engine/pass.h: one analysis pass over stored flow entries (a flow file or a flow buffer). The
// pass decodes each entry's export packet with its own template database, finishes each flow
// (normalisation, checks, period bounds, domains, direction) and adds it, for every domain that
// takes it and every aspect collected there, to PRIVATE working groups (engine/working.h): one per
// (domain, aspect), holding per key every unit and period the aspect collects there, filled
// without any lock and without an allocation per flow once a key has been seen (one key look-up
// per side, the flow's place in each period's window worked out once for all aspects). A flow is
// counted in the periods whose windows it overlaps. The built-in "total" is not counted per flow:
// its item for an aspect is the sum of the aspect's items, made at the merge. merge_passes() then
// builds each plan entry's working set from the groups of all passes (each key summed over them)
// and folds it into its own period's database, once per run: one fold and one trim per database,
// so that one and several threads keep the same keys.
//
// Sides: every flow is counted for an aspect on side 0 (source-side fields) and, when the aspect
// has a pair component, on side 1 (destination-side fields). A flow the aspect's IP version or
// protocol restrictions exclude is not counted for it at all; a side whose key the aspect's key
// filter rejects is skipped (the filter runs on a scratch record rebuilt from the key). The
// direction of an insert is the side for aspects of direction type "flow", the flow's direction
// (from the domains' locality) for "is_local" ones.
//
// Flow messages: every dropped, ignored or filtered flow is counted through one routine
// (flow_message), which writes the first ones of a pass to the log (verbosity 7 and more) and to
// the run's XML and CSV outputs (engine/flow_output.h).
//
// Locks: a pass takes none while it runs but the site's domain-tree locks (read), held for the
// flows of one packet (the plan holds copies and shared pointers); the merge
// takes the site's aspects lock, then the domain-list lock (read), then the sets' own locks
// (riredu_add_db_item), in the daemon-wide order; its helper threads (one per pass beyond the
// first, each folding whole entries) take only the sets' locks, under the caller's holds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/aspect.h"
#include "analysis/key_to_flow.h"
#include "common/status.h"
#include "domain/domain.h"
#include "engine/pass_log.h"
#include "engine/working.h"
#include "flow/netflow.h"
#include "flow/template_store.h"
#include "store/ldb.h"
#include "store/period.h"

namespace qarvo::engine {

class FlowOutput;

// An aspect the run collects (other than "total"), with its key filter taken when the plan is
// made. The filter sees a record rebuilt from the key; the rebuilt record gets the domains and
// the application of its addresses and ports only when the filter reads them.
struct PlanAspect {
  analysis::AspectPtr aspect;
  std::shared_ptr<const analysis::Filter> filter;  // null: every key
  bool filter_domains = false;
  bool filter_application = false;
};

// One (domain, aspect, unit type, period) the run collects.
struct PlanEntry {
  std::uint32_t domain = 0;
  std::uint8_t period = 0;  // into Plan::windows; the period database the entry is merged into
  std::size_t domain_index = 0;  // into Plan::db_domains
  std::size_t aspect_index = 0;  // into Plan::aspects; unused for "total"
  analysis::AspectPtr aspect;
  std::uint8_t unit = 0;
  // The entry of the built-in aspect "total" in the same domain, unit and period, or -1: every
  // flow this entry counts is also counted there under the key of this aspect's id.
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
  std::vector<PlanAspect> aspects;
  std::vector<PlanEntry> entries;
  // Domain names by id (the CSV output names both ends' domains); empty for unused ids.
  std::vector<std::string> domain_names;
  // Per domain id: 0 no such domain, 1 a remote one, 2 a local one (copied with the plan, as
  // the filters are: a change applies from the next run).
  std::vector<std::uint8_t> domain_kind;
  // Per period id, the frame of the working items of its entries.
  std::array<PlanWindow, store::kPeriodCount> windows{};
  // The span of every collected period's window: flows ending before `start` or starting at or
  // after `end` are ignored (outside every window).
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t now_bound = 0;  // flows ending after it are dropped ("Future Flow"); 0: none
};

// The plan of a site: every collected (domain, aspect, unit, period) with the current window of
// each period collected at time `t` (0: now) and its resolution from the period table. Takes the
// aspects lock and the domain-list lock (read) for the copy only.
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
  // Entries with an exporter family other than 4 or 6 or a flow version no decoder takes are
  // skipped (bad_entries); the first of them are logged (engine/pass_log.h).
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
  // The run's per-flow outputs (may be null) and the tag its flows are written with (the file or
  // buffer name); both outlive the pass.
  void set_output(FlowOutput* output, std::string_view tag) noexcept {
    output_ = output;
    tag_ = tag;
  }

  // Reports a flow: sets its state letter and counts it (D and T dropped, F filtered, O ignored);
  // a flow without a first time gets the current time. The first messages of the pass (24 of
  // them, all at verbosity 7 and more) are written: the per-flow log line (verbosity 7 and more)
  // and the XML and CSV records of the run's outputs; the 25th writes the "Dropped Flow Limit"
  // line instead and later ones are silent. Answers whether the flow was written.
  bool flow_message(flow::FlowRecord& rec, char state, int level, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));

  bool flow(flow::FlowRecord& rec, std::size_t offset) override;
  void message(flow::FlowRecord& rec, char state, int level, const char* text) override;

  const PassCounters& counters() const noexcept { return counters_; }
  // Whether a working group could not grow: flows of the pass are missing from its groups.
  bool out_of_memory() const noexcept { return out_of_memory_; }
  // The working set of plan entry i, built from the groups of every pass of a run (passes of
  // one plan), each key summed over them, so that the fold into the database (and its trim)
  // happens once: Identity 0, item type TVA, the entry's unit type; items of kind 1, both
  // directions, with the resolution and bin boundaries of the entry period's window, framed by
  // the bins their keys reached.
  static store::LdbRef working_of(std::span<Pass* const> passes, std::size_t i);
  store::LdbRef working(std::size_t i) {
    Pass* self[] = {this};
    return working_of(self, i);
  }
  // The merge is done with entry i: once every entry a group feeds is done, the group's memory is
  // given back, so that the run's peak is not its working sets plus the grown databases. Safe
  // from several threads at once, each with entries of its own.
  void done_with(std::size_t i);
  // Empties every group (the next run starts from nothing).
  void release_all();
  const Plan& plan() const noexcept { return plan_; }

 private:
  // Per aspect of the plan, for the current flow: which sides count (bit 0 side 0, bit 1 side 1)
  // once known; their keys are then in keys_.
  static constexpr std::uint8_t kSidesUnknown = 0x80;
  std::uint8_t sides(std::size_t aspect_index, const flow::FlowRecord& rec) noexcept;
  bool key_accepted(const PlanAspect& pa, const std::uint8_t* key) noexcept;
  // The domains of a flow's two ends and its direction, looked up in the trees held for the
  // current packet.
  domain::FlowDomains domains_of(const platform::Address& src, std::uint32_t asn_src,
                                 const platform::Address& dst, std::uint32_t asn_dst,
                                 bool service_is_port_dst) const noexcept;
  // Adds the flow to the working groups of the domains that take it.
  void aggregate(const flow::FlowRecord& rec);
  void count(flow::FlowRecord& rec, char state) noexcept;
  // Writes the flow: the log line at verbosity 7 and more, the records of the run's outputs.
  void write_flow(const flow::FlowRecord& rec, int level, const char* text);

  const Plan& plan_;
  flow::TemplateDb& templates_;
  PassCounters counters_;
  // The working groups, one per (plan domain, plan aspect) with the entries they feed.
  struct Group {
    std::size_t domain_index = 0;
    std::size_t aspect_index = 0;
    std::uint32_t users = 0;  // entries (and "total" entries) it feeds
  };
  std::vector<WorkingGroup> groups_;
  std::vector<Group> group_info_;
  // Per group, the entries the merge has not yet taken (the merge's threads count down).
  std::unique_ptr<std::atomic<std::uint32_t>[]> pending_;
  // Per plan entry: its group and member, or for a "total" entry the (group, member) pairs whose
  // sums it holds.
  struct MemberRef {
    std::size_t group = 0, member = 0;
  };
  std::vector<MemberRef> member_of_;
  std::vector<std::vector<MemberRef>> totals_of_;
  std::uint16_t period_mask_ = 0;  // periods and units some group collects
  std::uint8_t unit_mask_ = 0;
  // Flows are added to the groups in batches (see aggregate()): per flow of the batch its
  // spread, per (flow, group, side) what it adds to, the keys copied side by side.
  static constexpr std::size_t kBatchFlows = 8;
  std::vector<FlowSpread> spreads_;
  std::size_t batched_ = 0;
  struct Todo {
    std::uint32_t group;
    std::uint32_t hash;
    std::uint32_t slot;
    std::uint32_t key;  // offset in batch_keys_
    std::uint8_t direction;
    std::uint8_t spread;
  };
  std::vector<Todo> todo_;
  std::vector<std::uint8_t> batch_keys_;
  void flush();
  bool out_of_memory_ = false;
  std::vector<std::uint8_t> takes_;  // per plan domain: takes the current flow
  std::vector<std::uint8_t> sides_;  // per plan aspect, see sides()
  using KeyBuffer = std::array<std::uint8_t, analysis::kKeyBufferSize>;
  std::vector<std::array<KeyBuffer, 2>> keys_;        // per plan aspect and side
  std::vector<std::array<std::uint32_t, 2>> hashes_;  // their ldb_key_hash
  flow::FlowRecord scratch_{};                  // a key rebuilt for the key filter
  const domain::TreeReader* trees_ = nullptr;  // held while a packet is decoded
  FlowOutput* output_ = nullptr;
  std::string_view tag_;
  bool verbose_ = false;  // verbosity 7 or more
  std::uint64_t messages_ = 0;
  EntryLines entry_lines_;  // entries skipped: bad family or unsupported flow version
  // The entry being read: its position and the range.
  std::uint64_t position_ = 0;
  std::uint64_t range_begin_ = 0;
  std::uint64_t range_end_ = 0;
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

// Folds the passes' working sets, summed per entry, into the period databases of the plan's
// domains, each into its entry's period only, and empties the passes' groups. Under `cycletime
// flow` the site's sets are first moved forward to the newest flow time of the run.
Status merge_passes(const Plan& plan, const analysis::AspectTable& aspects,
                    const domain::DomainTable& domains, std::span<Pass* const> passes);

}  // namespace qarvo::engine
