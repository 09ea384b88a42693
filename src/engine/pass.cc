// engine/pass.cc: the per-flow pipeline of an analysis pass and the merge of its working sets.
#include "engine/pass.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>

#include "analysis/normalize.h"
#include "common/bytes.h"
#include "engine/flow_output.h"
#include "flow/flow_file.h"
#include "platform/log.h"
#include "platform/state.h"
#include "platform/threads.h"
#include "store/period.h"
#include "store/period_set.h"
#include "store/ldb_index.h"
#include "store/tva.h"

namespace qarvo::engine {
namespace {

// A flow whose first time is at or below this value is dropped as a past flow.
constexpr std::uint64_t kPastFlow = 631148399;
// A flow whose duration exceeds this value is dropped as a very long period.
constexpr std::uint64_t kVeryLong = 18000;
// Entries read between two looks at the daemon's running flag.
constexpr std::uint64_t kRunningCheck = 256;
// Flow messages written per pass below verbosity 7; the last of them is the limit line.
constexpr std::uint64_t kMessageLimit = 25;

namespace msg {
constexpr char kLastBeforeFirst[] = "Last before first";
constexpr char kPastFlowText[] = "Past Flow";
constexpr char kFutureFlow[] = "Future Flow (%llu > %llu)";
constexpr char kVeryLongPeriod[] = "Very Long Period";
constexpr char kBeforePeriod[] = "Flow is before the period bound";
constexpr char kAfterPeriod[] = "Flow is after the period bound";
constexpr char kPeriod[] = "Period: start: %s, end: %s\n";
constexpr char kFlow[] = "Flow: ";
constexpr char kNoMergeMemory[] = "Couldn't allocate memory to merge the analysis into the databases\n";
constexpr char kDroppedLimit[] =
    "%s : Dropped Flow Limit (%u) reached, halting logging for this router to avoid logging "
    "bottleneck, check the router for a possible misconfiguration\n";
}  // namespace msg

// Whether some instruction of the filter reads a byte of the record in [offset, offset + width).
bool reads(const analysis::Filter& f, std::size_t offset, std::size_t width) noexcept {
  for (const analysis::FilterInsn& in : f.program()) {
    for (std::size_t at : {std::size_t{in.off_a}, std::size_t{in.off_b}}) {
      if (at >= offset && at < offset + width) return true;
    }
  }
  return false;
}

// What a record rebuilt from a key implies: its domains from the site's trees, its application
// and service from its ports and protocol.
class KeyFiller : public analysis::KeyFlowFiller {
 public:
  using Lookup = std::function<domain::FlowDomains(const flow::FlowRecord&)>;
  KeyFiller(const Lookup* lookup, bool fill_domains, bool fill_application) noexcept
      : lookup_(lookup), domains_wanted_(fill_domains), application_wanted_(fill_application) {}
  void fill_domains(flow::FlowRecord& rec) const noexcept override {
    // Without a lookup or when not wanted, the domain fields keep the values from the rebuild.
    if (!domains_wanted_ || lookup_ == nullptr) return;
    const domain::FlowDomains fd = (*lookup_)(rec);
    rec.domain_src = fd.src;
    rec.domain_dst = fd.dst;
    // lo and hi are the sorted pair of the two ends' domains, as the pass sets them for live
    // flows.
    rec.domain_lo = std::min(fd.src, fd.dst);
    rec.domain_hi = std::max(fd.src, fd.dst);
  }
  void fill_application(flow::FlowRecord& rec) const noexcept override {
    if (application_wanted_) analysis::assign_service(rec, 0, nullptr);
  }

 private:
  const Lookup* lookup_;
  bool domains_wanted_;
  bool application_wanted_;
};

// Local time "%Y-%m-%d %H:%M:%S %Z" of t.
constexpr auto period_text = local_time_text;

}  // namespace

// Counts are summed; newest is the latest flow time over both, not a sum.
void PassCounters::add(const PassCounters& o) noexcept {
  flows += o.flows;
  filtered += o.filtered;
  ignored += o.ignored;
  dropped += o.dropped;
  bad_entries += o.bad_entries;
  newest = std::max(newest, o.newest);
}

// Builds the read-only plan shared by all passes of one run. It holds a window per period, one
// entry per (domain, aspect, unit, period) that has a database set, the aspects with their
// filters, domain names and kinds by id, the overall start and end, and the index of each entry's
// total entry.
Plan plan_for_site(std::uint16_t site, const analysis::AspectTable& aspects,
                   const domain::DomainTable& domains, std::uint64_t t) {
  Plan plan;
  plan.site = site;
  plan.domains = &domains;
  // A time of 0 means the plan is framed at the current time.
  if (t == 0) t = static_cast<std::uint64_t>(std::time(nullptr));
  // Each period's working items are framed as its databases are: the current window, the
  // resolution of the period table (a period without one has no bins and is not collected).
  {
    std::uint64_t starts[store::kPeriodCount] = {};
    std::uint64_t ends[store::kPeriodCount] = {};
    store::bounds(t, starts, ends);
    for (unsigned p = 0; p < store::kPeriodCount; ++p) {
      const std::optional<store::Period> period = store::period_by_id(p);
      // A skipped period keeps an end of 0 in its window, which later marks it as not collected.
      if (!period || period->resolution == 0 || ends[p] <= starts[p]) continue;
      PlanWindow& w = plan.windows[p];
      w.start = starts[p];
      w.end = ends[p];
      w.resolution = period->resolution;
      // The bin count is rounded up: a window of 0..3600 at resolution 300 has 12 bins, one of
      // 0..3700 has 13.
      w.numentries =
          static_cast<std::uint32_t>((w.end - w.start + w.resolution - 1) / w.resolution);
    }
  }
  std::uint16_t periods = 0;
  {
    // Aspect lock first, then domain lock: the same order merge_passes takes them in.
    std::shared_lock al(aspects.lock);
    std::shared_lock dl(domains.lock);
    for (std::uint32_t id : domains.db_domains) {
      const domain::DomainPtr d = domains.slots[id];
      if (!d) continue;
      PlanDomain pd;
      pd.id = id;
      // The domains' filters are guarded by the domain-list lock, held here.
      for (unsigned k = 0; k < 3; ++k) pd.filters[k] = d->filter(k).current_locked();
      // The index is taken before the push, so the entries below refer to this domain's place in
      // db_domains.
      const std::size_t domain_index = plan.db_domains.size();
      plan.db_domains.push_back(std::move(pd));
      // The domain's own lock guards its aspect periods and database slots while they are read.
      std::shared_lock l(d->mu);
      for (unsigned a = 0; a < domain::kAspectSlots; ++a) {
        const analysis::AspectPtr& asp = aspects.slots[a];
        if (!asp || !asp->layout.collectable()) continue;
        for (unsigned u = 0; u < domain::kUnitTypes; ++u) {
          std::uint16_t mask = d->aspect_periods[a][u];
          for (unsigned p = 0; p < store::kPeriodCount; ++p) {
            // Periods without a window are removed from the domain's mask, so no entry is made for
            // them.
            if (plan.windows[p].end == 0) mask = static_cast<std::uint16_t>(mask & ~(1u << p));
          }
          // A unit whose periods all lack a window, or which has no database set, produces no
          // entry.
          if (mask == 0 || d->slots[a][u].set == nullptr) continue;
          periods |= mask;
          std::size_t aspect_index = 0;
          // The aspect with id 0 gets no PlanAspect, so it has no filter and no key group.
          if (asp->id != 0) {
            // Aspects are matched by pointer, so an aspect used by several domains is listed once
            // and its filter is evaluated once per flow.
            auto at = std::find_if(plan.aspects.begin(), plan.aspects.end(),
                                   [&](const PlanAspect& pa) { return pa.aspect == asp; });
            if (at == plan.aspects.end()) {
              PlanAspect pa;
              pa.aspect = asp;
              pa.filter = asp->filter.current();
              // An empty filter is treated as no filter, so keys are never rebuilt for it.
              if (pa.filter && pa.filter->empty()) pa.filter.reset();
              if (pa.filter) {
                // The span runs from domain_src through the 4 bytes at domain_hi. If the filter
                // reads any of them, rebuilt records must get domains from the site's trees.
                pa.filter_domains =
                    reads(*pa.filter, offsetof(flow::FlowRecord, domain_src),
                          offsetof(flow::FlowRecord, domain_hi) + 4 -
                              offsetof(flow::FlowRecord, domain_src));
                // The application byte and the two service bytes are tested separately, since they
                // need not be adjacent.
                pa.filter_application =
                    reads(*pa.filter, offsetof(flow::FlowRecord, application), 1) ||
                    reads(*pa.filter, offsetof(flow::FlowRecord, service), 2);
              }
              plan.aspects.push_back(std::move(pa));
              at = plan.aspects.end() - 1;
            }
            aspect_index = static_cast<std::size_t>(at - plan.aspects.begin());
          }
          for (unsigned p = 0; p < store::kPeriodCount; ++p) {
            if ((mask & (1u << p)) == 0) continue;
            PlanEntry e;
            e.domain = id;
            e.period = static_cast<std::uint8_t>(p);
            e.domain_index = domain_index;
            e.aspect_index = aspect_index;
            e.aspect = asp;
            e.unit = static_cast<std::uint8_t>(u);
            plan.entries.push_back(std::move(e));
          }
        }
      }
    }
    // Names are indexed by domain id, up to the highest id in use and capped below kMaxDomains;
    // slots without a domain keep an empty name.
    plan.domain_names.resize(std::min<std::uint64_t>(domains.highest, domain::kMaxDomains - 1) + 1);
    for (std::size_t id = 0; id < plan.domain_names.size(); ++id) {
      if (domains.slots[id]) plan.domain_names[id] = domains.slots[id]->name_copy();
    }
    plan.domain_kind.resize(plan.domain_names.size());
    for (std::size_t id = 0; id < plan.domain_kind.size(); ++id) {
      const domain::DomainPtr& d = domains.slots[id];
      if (!d) continue;
      std::shared_lock l(d->mu);
      // Kind 0 means no domain, 1 a domain, 2 a local domain; domains_of reads these instead of
      // the domains themselves while decoding.
      plan.domain_kind[id] = d->local ? 2 : 1;
    }
  }
  // The overall window spans the earliest start and latest end of the periods some entry uses; a
  // start of 0 counts as not yet set.
  for (unsigned p = 0; p < store::kPeriodCount; ++p) {
    if ((periods & (1u << p)) == 0) continue;
    const PlanWindow& w = plan.windows[p];
    if (plan.start == 0 || w.start < plan.start) plan.start = w.start;
    plan.end = std::max(plan.end, w.end);
  }
  // Each entry of a real aspect is linked to the id-0 entry with the same domain, unit and period.
  // If several match, the last one wins; if none matches, total keeps its default. The search is
  // quadratic in the entry count.
  for (PlanEntry& e : plan.entries) {
    if (e.aspect->id == 0) continue;
    for (std::size_t j = 0; j < plan.entries.size(); ++j) {
      const PlanEntry& t0 = plan.entries[j];
      if (t0.aspect->id == 0 && t0.domain == e.domain && t0.unit == e.unit &&
          t0.period == e.period) {
        e.total = static_cast<int>(j);
      }
    }
  }
  // Flows whose last time lies beyond the plan time plus this margin are dropped as future flows.
  plan.now_bound = t + 900;
  return plan;
}

// Sets up a pass's scratch space and its working groups from the plan. Each working group collects
// the keys of one (domain, aspect) pair for all of that pair's units and periods. The users count
// of a group is the number of later done_with calls that empty it.
Pass::Pass(const Plan& plan, flow::TemplateDb& templates) : plan_(plan), templates_(templates) {
  takes_.resize(plan_.db_domains.size());
  sides_.resize(plan_.aspects.size());
  keys_.resize(plan_.aspects.size());
  hashes_.resize(plan_.aspects.size());
  counted_.reserve(4096);
  // Room for a whole batch, so that batching allocates nothing per flow.
  spreads_.resize(kBatchFlows);
  std::size_t key_bytes = 0;
  for (const PlanEntry& e : plan_.entries) {
    // Two keys per entry, one per side, bound the key bytes a batched flow can add.
    if (e.aspect->id != 0) key_bytes += 2 * e.aspect->layout.length();
  }
  // Up to two queued adds per entry for each flow of a batch.
  todo_.reserve(kBatchFlows * plan_.entries.size() * 2);
  batch_keys_.reserve(kBatchFlows * key_bytes);
  // One group per (domain, aspect) of the entries, in the order they first appear.
  std::vector<std::vector<WorkingGroup::Member>> members;
  member_of_.resize(plan_.entries.size());
  totals_of_.resize(plan_.entries.size());
  for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
    const PlanEntry& e = plan_.entries[i];
    if (e.aspect->id == 0) continue;
    std::size_t g = 0;
    // Groups are found by linear search, in order of their first entry.
    while (g < group_info_.size() && (group_info_[g].domain_index != e.domain_index ||
                                      group_info_[g].aspect_index != e.aspect_index)) {
      ++g;
    }
    if (g == group_info_.size()) {
      group_info_.push_back({e.domain_index, e.aspect_index, 0});
      members.emplace_back();
    }
    member_of_[i] = {g, members[g].size()};
    members[g].push_back({e.unit, e.period, i});
    // A group is used once by its own entry and once more by the total entry it feeds; an entry
    // with a total gives two users. pending_ counts these down in done_with.
    ++group_info_[g].users;
    if (e.total >= 0) {
      totals_of_[static_cast<std::size_t>(e.total)].push_back(member_of_[i]);
      ++group_info_[g].users;
    }
    // The masks let spread.prepare work out only the periods and units some entry collects.
    period_mask_ = static_cast<std::uint16_t>(period_mask_ | (1u << e.period));
    unit_mask_ = static_cast<std::uint8_t>(unit_mask_ | (1u << e.unit));
  }
  pending_ = std::make_unique<std::atomic<std::uint32_t>[]>(group_info_.size());
  for (std::size_t g = 0; g < group_info_.size(); ++g) pending_[g].store(group_info_[g].users);
  groups_.reserve(group_info_.size());
  for (std::size_t g = 0; g < group_info_.size(); ++g) {
    const analysis::Aspect& a = *plan_.aspects[group_info_[g].aspect_index].aspect;
    groups_.emplace_back(static_cast<std::uint32_t>(a.layout.length()), std::move(members[g]),
                         plan_.windows);
  }
}

// Builds the merged working database of entry i from all passes. These must have come from the
// same plan, since only the first pass's plan and indices are read. A total entry (aspect id 0)
// gets one item per member linked to it, keyed by that member's one-byte aspect id and summed over
// all passes. Any other entry gets one item per distinct key over all passes.
store::LdbRef Pass::working_of(std::span<Pass* const> passes, std::size_t i) {
  const Pass& first = *passes[0];
  const PlanEntry& e = first.plan_.entries[i];
  store::LdbRef w = store::ldb_open("work", "", 0, store::kItemTva, e.unit, 0, 0);
  auto put = [&](const std::uint8_t* key, std::uint32_t len, std::span<const std::uint8_t> data) {
    const store::Upserted u =
        store::ldb_upsert(w.get(), key, len, static_cast<std::uint32_t>(data.size()));
    // If the upsert yields no item, the data is not stored.
    if (u.item != nullptr) std::memcpy(u.item->data(), data.data(), data.size());
  };
  if (e.aspect->id == 0) {
    const PlanWindow& win = first.plan_.windows[e.period];
    std::vector<std::uint8_t> data(store::tva_size(1, 2, win.numentries));
    for (const MemberRef& r : first.totals_of_[i]) {
      // The same buffer is reused for each member, so it is reset before the passes add into it.
      store::tva_init(data, win.start, win.end, win.resolution, 1, 2, win.numentries);
      bool any = false;
      // The call comes before the ||, so every pass adds its part even after one has added
      // something.
      for (const Pass* p : passes) any = p->groups_[r.group].add_all(r.member, data) || any;
      // A member that no pass had flows for adds no item.
      if (!any) continue;
      const std::uint8_t key = static_cast<std::uint8_t>(
          first.plan_.aspects[first.group_info_[r.group].aspect_index].aspect->id);
      put(&key, 1, data);
    }
    return w;
  }
  const MemberRef r = first.member_of_[i];
  std::uint32_t most = 0;
  for (const Pass* p : passes) most = std::max(most, p->groups_[r.group].keys());
  // The largest single pass's key count is reserved as a lower bound for the union.
  store::ldb_reserve(w.get(), most);
  std::vector<WorkingGroup::Part> parts;
  for (std::size_t a = 0; a < passes.size(); ++a) {
    const WorkingGroup& g = passes[a]->groups_[r.group];
    for (std::uint32_t s = 0; s < g.keys(); ++s) {
      const std::uint8_t* key = g.key(s);
      const std::uint32_t hash = g.hash(s);
      // A key is built once, with the first pass that has it.
      bool seen = false;
      // A key found in an earlier pass was already built there with every later pass's slot. For
      // example, with a key held by passes 1 and 2 of three, it is built at pass 1 from both slots
      // and skipped at pass 2.
      for (std::size_t b = 0; b < a && !seen; ++b) {
        seen = passes[b]->groups_[r.group].find(key, hash) != WorkingGroup::kNoSlot;
      }
      if (seen) continue;
      parts.assign(1, {&g, r.member, s});
      for (std::size_t b = a + 1; b < passes.size(); ++b) {
        const WorkingGroup& other = passes[b]->groups_[r.group];
        const std::uint32_t slot = other.find(key, hash);
        if (slot != WorkingGroup::kNoSlot) parts.push_back({&other, r.member, slot});
      }
      const std::vector<std::uint8_t> data = WorkingGroup::item(parts);
      // An empty merged item is not stored.
      if (!data.empty()) put(key, g.key_len(), data);
    }
  }
  return w;
}

// Called by merge_passes once the working database of entry i is built, so a group can be freed as
// soon as its last user is folded. A total entry releases once for each member linked to it, which
// matches the extra user counted in the constructor.
void Pass::done_with(std::size_t i) {
  auto done = [&](std::size_t g) {
    // fetch_sub returns the previous value, so 1 means this call was the last user. acq_rel orders
    // the clear after the other threads' reads.
    if (pending_[g].fetch_sub(1, std::memory_order_acq_rel) == 1) groups_[g].clear();
  };
  if (plan_.entries[i].aspect->id == 0) {
    for (const MemberRef& r : totals_of_[i]) done(r.group);
  } else {
    done(member_of_[i].group);
  }
}

// Empties every group and resets its users, so the pass can run again; it also clears the
// out-of-memory mark.
void Pass::release_all() {
  out_of_memory_ = false;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    groups_[g].clear();
    pending_[g].store(group_info_[g].users, std::memory_order_relaxed);
  }
}

// Reads entries from begin up to end, which is clamped to the data size. Each packet is decoded
// with this pass as the sink, so the decoder calls flow and message for its records. The result is
// where reading ended, or, after a stop, the position of the entry to resume at.
std::uint64_t Pass::run(std::span<const std::uint8_t> data, std::uint64_t begin,
                        std::uint64_t end) {
  flow::FlowEntryReader reader(data.first(std::min<std::size_t>(end, data.size())), begin);
  flow::DecodeContext ctx;
  ctx.templates = &templates_;
  ctx.siblings = siblings_;
  ctx.sink = this;
  ctx.verbosity = platform::state().verbosity.load(std::memory_order_relaxed);
  verbose_ = ctx.verbosity >= 7;
  // A resume keeps the range begin of the first run, so log positions stay relative to it.
  if (!skipping_) range_begin_ = begin;  // a resume reports the range it was given first
  range_end_ = end;
  stopped_ = false;
  flow::FlowEntry entry;
  flow::EntryText text;
  for (std::uint64_t n = 1;; ++n) {
    // A stopping daemon ends the reading (checked every so many entries); what was read is
    // still merged.
    if (n % kRunningCheck == 0 && !platform::is_running()) break;
    std::uint16_t version = 0;
    const flow::PacketStatus st = flow::next_packet(reader, entry, version, text);
    // A bad length ends the pass like the data's end; the position returned is where the reader
    // stopped.
    if (st == flow::PacketStatus::kEnd || st == flow::PacketStatus::kBadLength) break;
    if (st == flow::PacketStatus::kSkipped) {
      // The entry is counted as bad and its text is written out; no flows are read from it.
      ++counters_.bad_entries;
      skipping_ = false;
      entry_lines_.write(text, tag_);
      continue;
    }
    position_ = entry.position;
    // Each packet's records start from the prototype that carries the exporter and version; the
    // decoder copies later records from it.
    flow::FlowRecord proto = flow::kFlowRecordPrototype;
    std::copy(entry.exporter.begin(), entry.exporter.end(), proto.exporter_ip.addr);
    proto.exporter_port = entry.port;
    proto.flow_version = version;
    proto.flow_state = flow::kStateAccepted;
    refused_ = false;
    // The offsets counted are per packet, so on a stop they name only the flows of the stopping
    // entry.
    counted_.clear();
    // The site's trees are read under one hold of their locks for the packet's flows.
    std::optional<domain::TreeReader> trees;
    if (plan_.domains != nullptr) trees.emplace(*plan_.domains);
    trees_ = trees ? &*trees : nullptr;
    const flow::DecodeResult r = flow::decode_packet(ctx, proto, entry.packet);
    // The pointer is cleared before the reader is released, so domains_of never uses a released
    // reader and takes the locked path instead.
    trees_ = nullptr;
    trees.reset();
    skipping_ = false;  // only the first entry of a resume is a re-run
    // A refusal of this pass's own ends only the packet: the next entry follows. A stop for an
    // unknown template ends the pass at this entry when it has the stop flag.
    if (r == flow::DecodeResult::kStop && !refused_ && stop_at_unknown_) {
      stopped_ = true;
      stop_position_ = entry.position;
      // The flows of this entry already counted are remembered, so resume passes over them and
      // counts each flow once.
      skip_ = counted_;
      // Flows batched so far are added before returning, so a stopped pass keeps what it read.
      flush();
      return entry.position;
    }
  }
  flush();
  return reader.position();
}

// Runs the pass again from the entry it stopped at, this time without stopping for unknown
// templates. The skip list is sorted because flow searches it with binary_search.
std::uint64_t Pass::resume(std::span<const std::uint8_t> data, std::uint64_t end) {
  stop_at_unknown_ = false;
  skipping_ = true;
  std::sort(skip_.begin(), skip_.end());
  return run(data, stop_position_, end);
}

// Called by the decoder for each record. The checks run in this order, and each refusal is counted
// through flow_message. Only prefix lengths out of bounds return false, which ends the packet;
// every other case returns true.
bool Pass::flow(flow::FlowRecord& rec, std::size_t offset) {
  // On the re-run entry, flows already counted by the stopped run return at once, uncounted.
  if (skipping_ && std::binary_search(skip_.begin(), skip_.end(), offset)) return true;
  if (stop_at_unknown_) counted_.push_back(offset);
  // Flows are counted before the checks, so the flows total also includes dropped, ignored and
  // filtered ones.
  counters_.flows += rec.flows;
  rec.flow_state = flow::kStateAccepted;
  if (!analysis::normalize_flow(rec)) {
    flow_message(rec, flow::kStateDropped, platform::kLogInfo, analysis::kMsgPrefixOutOfBounds,
                 unsigned{rec.ip_src.prefix}, unsigned{rec.ip_dst.prefix});
    refused_ = true;
    return false;  // prefix lengths out of bounds end the packet
  }
  if (rec.last < rec.first) {
    flow_message(rec, flow::kStateDropped, platform::kLogInfo, "%s", msg::kLastBeforeFirst);
    return true;
  }
  if (rec.first <= kPastFlow) {
    flow_message(rec, flow::kStateDropped, platform::kLogInfo, "%s", msg::kPastFlowText);
    return true;
  }
  // A plan with no bound (0) drops no flow as future.
  if (plan_.now_bound != 0 && rec.last > plan_.now_bound) {
    flow_message(rec, flow::kStateDropped, platform::kLogInfo, msg::kFutureFlow,
                 static_cast<unsigned long long>(rec.last),
                 static_cast<unsigned long long>(plan_.now_bound));
    return true;
  }
  if (rec.duration > kVeryLong) {
    flow_message(rec, flow::kStateDropped, platform::kLogInfo, "%s", msg::kVeryLongPeriod);
    return true;
  }
  // Ignored: outside every collected period's window (each entry below skips the flows outside
  // its own period's window).
  const bool windowed = plan_.end > plan_.start;
  if (!windowed || rec.last < plan_.start || rec.first >= plan_.end) {
    const bool before = windowed && rec.last < plan_.start;
    // The period line follows only a flow message actually written, and only when verbose.
    if (flow_message(rec, flow::kStateOutOfBounds, platform::kLogInfo,
                     "%s", before ? msg::kBeforePeriod : msg::kAfterPeriod) &&
        verbose_) {
      char start[64], end[64];
      period_text(plan_.start, start, sizeof start);
      period_text(plan_.end, end, sizeof end);
      platform::log_msg(platform::kLogInfo, kLogTag, msg::kPeriod, start, end);
    }
    return true;
  }
  // The newest time covers only flows inside the window; merge_passes uses it to move the site's
  // cycle forward.
  counters_.newest = std::max(counters_.newest, rec.last);
  flow::classify_destination(rec);
  analysis::assign_service(rec, 0, nullptr);
  const domain::FlowDomains fd =
      domains_of(flow::slot_address(rec.ip_src), rec.asn_src, flow::slot_address(rec.ip_dst),
                 rec.asn_dst, rec.service == rec.port_dst && rec.port_dst != 0);
  rec.domain_src = fd.src;
  rec.domain_dst = fd.dst;
  rec.domain_lo = std::min(fd.src, fd.dst);
  rec.domain_hi = std::max(fd.src, fd.dst);
  rec.direction = fd.received ? 1 : 0;
  // Filters: a domain whose filter rejects the flow does not take it; a rejection by domain 0
  // (the whole site) filters the flow out. A domain without filters takes only its own flows.
  for (std::size_t k = 0; k < plan_.db_domains.size(); ++k) {
    const PlanDomain& pd = plan_.db_domains[k];
    bool takes = true;
    if (pd.filtered()) {
      for (const auto& f : pd.filters) {
        if (f && !f->evaluate(rec)) {
          takes = false;
          break;
        }
      }
      if (!takes && pd.id == 0) {
        count(rec, flow::kStateFiltered);  // no message
        return true;
      }
    } else {
      // takes_ is indexed like db_domains and is reset for every flow that reaches this point.
      takes = pd.id == fd.src || pd.id == fd.dst;
    }
    takes_[k] = takes ? 1 : 0;
  }
  // Accepted flows are written only when verbose or an output file is open.
  if (verbose_ || output_ != nullptr) write_flow(rec, platform::kLogDebug, msg::kFlow);
  aggregate(rec);
  return true;
}

// Queues the flow's adds for the working groups. The flow's per-period spread goes into its batch
// slot. For each group whose domain takes the flow and whose windows the spread touches, each
// accepted side's key is copied into the batch with a queued add. A full batch is flushed.
void Pass::aggregate(const flow::FlowRecord& rec) {
  const std::array<std::uint64_t, kUnitSlots> values{0, rec.packets, rec.octets, rec.octperpkt,
                                                      rec.flows};
  FlowSpread& spread = spreads_[batched_];
  spread.prepare(plan_.windows, period_mask_, unit_mask_, rec.first, rec.last, values);
  // Marks every aspect's sides as not yet worked out, so each aspect builds its keys at most once
  // per flow, however many groups use it.
  std::fill(sides_.begin(), sides_.end(), kSidesUnknown);
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const Group& gi = group_info_[g];
    if (takes_[gi.domain_index] == 0) continue;
    const WorkingGroup& wg = groups_[g];
    if (!wg.touched_by(spread)) continue;
    const std::uint8_t ok = sides(gi.aspect_index, rec);
    if (ok == 0) continue;
    const analysis::Aspect& a = *plan_.aspects[gi.aspect_index].aspect;
    for (unsigned side = 0; side < 2; ++side) {
      if ((ok & (1u << side)) == 0) continue;
      // "flow": sent on side 0, received on side 1; "is_local": the flow's direction as seen
      // from the side's end.
      const unsigned direction =
          a.local_direction ? (side == 0 ? rec.direction : (rec.direction == 0 ? 1u : 0u)) : side;
      const std::uint32_t hash = hashes_[gi.aspect_index][side];
      wg.prefetch(hash);
      // The key is kept as an offset because later inserts may move the vector's storage.
      const std::uint32_t at = static_cast<std::uint32_t>(batch_keys_.size());
      batch_keys_.insert(batch_keys_.end(), keys_[gi.aspect_index][side].data(),
                         keys_[gi.aspect_index][side].data() + wg.key_len());
      todo_.push_back({static_cast<std::uint32_t>(g), hash, 0, at,
                       static_cast<std::uint8_t>(direction),
                       static_cast<std::uint8_t>(batched_)});
    }
  }
  if (++batched_ == kBatchFlows) flush();
}

// Adds all queued (flow, group, side) items to their groups.
void Pass::flush() {
  // In steps over every (flow, group, side) of the batch, so that the memory each step reads
  // has been asked for while the step before ran: the keys' table lines (when the flow was
  // batched), the records, the bins. The adds keep the flows' order.
  try {
    for (Todo& t : todo_) {
      t.slot = groups_[t.group].slot(batch_keys_.data() + t.key, t.hash);
      groups_[t.group].prefetch_record(t.slot, spreads_[t.spread], t.direction);
    }
    for (const Todo& t : todo_) {
      groups_[t.group].prefetch_bins(t.slot, spreads_[t.spread], t.direction);
    }
    for (const Todo& t : todo_) groups_[t.group].add(t.slot, spreads_[t.spread], t.direction);
  } catch (const std::bad_alloc&) {
    if (!out_of_memory_) {
      platform::log_msg(platform::kLogError, kLogTag,
                        "Couldn't allocate memory for the working set of an analysis, the run "
                        "stores nothing\n");
    }
    out_of_memory_ = true;
  }
  // The batch is emptied after success and after failure alike.
  todo_.clear();
  batch_keys_.clear();
  batched_ = 0;
}

// Finds the domain of each end of a flow, and whether the flow was received.
domain::FlowDomains Pass::domains_of(const platform::Address& src, std::uint32_t asn_src,
                                     const platform::Address& dst, std::uint32_t asn_dst,
                                     bool service_is_port_dst) const noexcept {
  if (trees_ == nullptr) {
    // Outside a packet decode, the lookup goes through the domain table itself, or yields no
    // domains without one.
    if (plan_.domains == nullptr) return {};
    return domain::flow_domains(*plan_.domains, src, asn_src, dst, asn_dst, service_is_port_dst);
  }
  const std::vector<std::uint8_t>& kind = plan_.domain_kind;
  const auto known = [&](std::uint64_t id) { return id < kind.size() && kind[id] != 0; };
  // An end by its AS number first (when the site has AS-number domains), then by its address;
  // an id without a domain counts as domain 0.
  const auto end = [&](const platform::Address& a, std::uint32_t asn) -> std::uint32_t {
    const std::uint64_t by_asn = trees_->asn(asn);
    // An AS number of 0, or one whose id has no domain, falls back to the address lookup.
    if (by_asn != 0 && known(by_asn)) return static_cast<std::uint32_t>(by_asn);
    const std::uint64_t id = trees_->address(a);
    return known(id) ? static_cast<std::uint32_t>(id) : 0;
  };
  domain::FlowDomains out;
  out.src = end(src, asn_src);
  out.dst = end(dst, asn_dst);
  const auto local = [&](std::uint32_t id) { return id < kind.size() && kind[id] == 2; };
  const bool src_local = local(out.src), dst_local = local(out.dst);
  // When the ends differ and exactly one is local, the flow was received if the destination is
  // local; for example, a local source and a non-local destination give sent. Otherwise the flow
  // counts as received unless its service is the destination port.
  if (out.src != out.dst && src_local != dst_local) {
    out.received = dst_local;
  } else {
    out.received = !service_is_port_dst;
  }
  return out;
}

// Returns a bit mask of the sides that give the aspect a key: bit 0 for side 0, bit 1 for side 1.
// It is cached per aspect in sides_ until aggregate resets it for the next flow. A side's key and
// hash are left in keys_ and hashes_ for aggregate to copy.
std::uint8_t Pass::sides(std::size_t index, const flow::FlowRecord& rec) noexcept {
  std::uint8_t& ok = sides_[index];
  if (ok != kSidesUnknown) return ok;
  ok = 0;
  const PlanAspect& pa = plan_.aspects[index];
  const analysis::Aspect& a = *pa.aspect;
  // An aspect that is not all_states takes only accepted flows.
  if (!a.all_states && rec.flow_state != flow::kStateAccepted) return ok;
  if (!a.layout.admits(rec)) return ok;  // the aspect is done with the flow
  const unsigned count = a.layout.has_side1() ? 2 : 1;
  for (unsigned side = 0; side < count; ++side) {
    std::uint8_t* key = keys_[index][side].data();
    a.layout.build(rec, static_cast<int>(side), key);
    // A side whose key the aspect's filter rejects gets no hash and no bit.
    if (pa.filter && !key_accepted(pa, key)) continue;
    hashes_[index][side] =
        store::ldb_key_hash(key, static_cast<std::uint32_t>(a.layout.length()));
    ok = static_cast<std::uint8_t>(ok | (1u << side));
  }
  return ok;
}

// Rebuilds a record from the key into scratch_ and runs the aspect's filter on it. Domains and
// application are filled in only when the plan found the filter reading them. A key that cannot be
// rebuilt is rejected.
bool Pass::key_accepted(const PlanAspect& pa, const std::uint8_t* key) noexcept {
  const KeyFiller::Lookup lookup = [this](const flow::FlowRecord& r) {
    return domains_of(flow::slot_address(r.ip_src), r.asn_src, flow::slot_address(r.ip_dst),
                      r.asn_dst, false);
  };
  const KeyFiller filler(&lookup, pa.filter_domains, pa.filter_application);
  const analysis::Aspect& a = *pa.aspect;
  if (!analysis::key_to_flow(nullptr, a.components, {key, a.layout.length()}, scratch_, &filler)
           .ok()) {
    return false;
  }
  return pa.filter->evaluate(scratch_);
}

// Sets the record's state and counts it: template messages count as dropped; any state not listed
// is set but not counted.
void Pass::count(flow::FlowRecord& rec, char state) noexcept {
  rec.flow_state = static_cast<std::uint8_t>(state);
  switch (state) {
    case flow::kStateDropped:
    case flow::kStateTemplate:
      ++counters_.dropped;
      break;
    case flow::kStateFiltered:
      ++counters_.filtered;
      break;
    case flow::kStateOutOfBounds:
      ++counters_.ignored;
      break;
    default:
      break;
  }
}

// Counts the record under state, then writes the formatted message if allowed, returning whether
// it was written. When not verbose, messages 1 to 24 go only to an open output file, the 25th is
// replaced by a single warning about the limit, and later ones are counted but not written.
bool Pass::flow_message(flow::FlowRecord& rec, char state, int level, const char* fmt, ...) {
  if (rec.first == 0) {
    // A record without a first time is given the current time, held to the plan's bound, so the
    // future-flow check would not refuse it.
    std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    if (plan_.now_bound != 0) now = std::min(now, plan_.now_bound);
    rec.first = rec.last = now;
  }
  count(rec, state);
  const std::uint64_t n = ++messages_;
  if (n >= kMessageLimit && !verbose_) {
    if (n == kMessageLimit) {
      char exporter[64];
      flow::slot_format_address(rec.exporter_ip, exporter, sizeof exporter);
      platform::log_msg(platform::kLogWarn, kLogTag, msg::kDroppedLimit, exporter,
                        static_cast<unsigned>(kMessageLimit));
    }
    return false;
  }
  if (!verbose_ && output_ == nullptr) return false;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer texts are cut to the buffer size.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Texts from the decoder end in a line feed; the log line adds its own.
  const std::size_t len = std::strlen(text);
  if (len != 0 && text[len - 1] == '\n') text[len - 1] = '\0';
  write_flow(rec, level, text);
  return true;
}

void Pass::write_flow(const flow::FlowRecord& rec, int level, const char* text) {
  if (verbose_) {
    // in_range is the entry's offset from the start of the range this pass was given.
    FlowLinePosition where{position_, range_end_, range_begin_, position_ - range_begin_};
    log_flow_line(level, tag_, where, rec, text);
  }
  if (output_ != nullptr) output_->write(rec, tag_, plan_.domain_names);
}

void Pass::message(flow::FlowRecord& rec, char state, int level, const char* text) {
  // Template messages of a pass that stops at an unknown template are not counted: the entry
  // is run again, and that run reports them.
  if (state == flow::kStateTemplate && stop_at_unknown_) return;
  // The record may be the packet's prototype, which later records are copied from: the time the
  // message gives a flow without one must not reach them.
  flow::FlowRecord reported = rec;
  flow_message(reported, state, level, "%s", text);
  // Only the state is copied back; the time set for the message stays in the copy.
  rec.flow_state = reported.flow_state;
}

// Merges the working sets of all passes of one run into the site's databases. All passes must
// share the plan. If any pass ran out of memory, nothing is stored. Otherwise each entry with a
// set is folded into it by up to min(passes, entries) threads. Every pass is released before
// return.
Status merge_passes(const Plan& plan, const analysis::AspectTable& aspects,
                    const domain::DomainTable& domains, std::span<Pass* const> passes) {
  // No passes means nothing to merge, and the merge succeeds.
  if (passes.empty()) return Status(200);
  // A pass that lost flows for want of memory fails the run rather than storing part of it.
  for (Pass* p : passes) {
    if (!p->out_of_memory()) continue;
    for (Pass* q : passes) q->release_all();
    return kFailed;
  }
  PassCounters total;
  for (const Pass* p : passes) total.add(p->counters());
  // The site's cycle is moved forward only when the cycle source is 1 and some flow fell inside a
  // window.
  if (platform::state().cycle_source.load() == 1 && total.newest != 0) {
    store::cycle_site_forward(plan.site, total.newest);
  }
  std::shared_lock al(aspects.lock);
  std::shared_lock dl(domains.lock);
  // The entries to fold and their sets (the locks held here keep the sets open). Each entry has
  // its own database, so the entries are folded by as many threads as the run had passes.
  struct Job {
    std::size_t entry;
    store::Bdb* set;
  };
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const PlanEntry& e = plan.entries[i];
    const domain::DomainPtr d = domains.slots[e.domain];
    if (!d) continue;  // removed while the run read its flows
    // Entries whose database slot has no set are not folded.
    store::Bdb* set = d->slots[e.aspect->id][e.unit].set;
    if (set != nullptr) jobs.push_back({i, set});
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mu;
  Status failure(200);
  auto fold = [&] {
    store::FoldScratch scratch;
    // The shared counter hands each job to one thread; no new job is taken once any has failed.
    for (std::size_t k = next++; k < jobs.size() && !failed.load(); k = next++) {
      const std::size_t i = jobs[k].entry;
      Status st(200);
      try {
        const store::LdbRef w = Pass::working_of(passes, i);
        // The passes' groups for this entry are released as soon as its working database exists,
        // which frees memory before the fold.
        for (Pass* p : passes) p->done_with(i);
        st = store::riredu_add_db_item(plan.site, w.get(), jobs[k].set,
                                       static_cast<std::uint16_t>(1u << plan.entries[i].period),
                                       &scratch);
      } catch (const std::bad_alloc&) {
        platform::log_msg(platform::kLogError, kLogTag, "%s", msg::kNoMergeMemory);
        st = kFailed;
      }
      if (!st.ok()) {
        std::lock_guard l(failure_mu);
        // Only the first failure's status is returned.
        if (!failed.exchange(true)) failure = st;
      }
    }
  };
  // With no jobs, no helpers start and the calling thread's fold finds nothing to do.
  const std::size_t threads = std::min(passes.size(), jobs.size());
  std::vector<platform::ThreadRef> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    char name[96];
    std::snprintf(name, sizeof name, "merge[%u](%u/%u)", unsigned{plan.site},
                  static_cast<unsigned>(t), static_cast<unsigned>(threads));
    // The calling thread is one of the folding threads, so only threads-1 helpers are started.
    helpers.push_back(platform::thread_register(nullptr, name, fold, true));
  }
  fold();
  for (const platform::ThreadRef& h : helpers) {
    // A helper that could not be registered is not joined; the shared job counter lets the other
    // threads take its jobs.
    if (h) platform::thread_join(h);
  }
  for (Pass* p : passes) p->release_all();
  return failure;
}

}  // namespace qarvo::engine
