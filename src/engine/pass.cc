// engine/pass.cc: the per-flow pipeline of an analysis pass and the merge of its working sets.
#include "engine/pass.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "analysis/normalize.h"
#include "common/bytes.h"
#include "flow/flow_file.h"
#include "platform/state.h"
#include "store/period.h"
#include "store/period_set.h"
#include "store/tva.h"

namespace qarvo::engine {
namespace {

constexpr std::uint64_t kPastFlow = 631148399;
constexpr std::uint64_t kVeryLong = 18000;
// Working items: one rotating axis (kind 1), both directions.
constexpr unsigned kWorkingKind = 1;
constexpr unsigned kDirections = 2;

std::uint64_t unit_value(const flow::FlowRecord& rec, std::uint8_t unit) noexcept {
  switch (unit) {
    case store::kUnitPackets: return rec.packets;
    case store::kUnitOctets: return rec.octets;
    case store::kUnitOctPerPkt: return rec.octperpkt;
    case store::kUnitFlows: return rec.flows;
    default: return 0;
  }
}

}  // namespace

void PassCounters::add(const PassCounters& o) noexcept {
  flows += o.flows;
  filtered += o.filtered;
  ignored += o.ignored;
  dropped += o.dropped;
  bad_entries += o.bad_entries;
  newest = std::max(newest, o.newest);
}

Plan plan_for_site(std::uint16_t site, const analysis::AspectTable& aspects,
                   const domain::DomainTable& domains, std::uint64_t t) {
  Plan plan;
  plan.site = site;
  plan.domains = &domains;
  if (t == 0) t = static_cast<std::uint64_t>(std::time(nullptr));
  std::uint16_t periods = 0;
  {
    std::shared_lock al(aspects.lock);
    std::shared_lock dl(domains.lock);
    for (std::uint32_t id : domains.db_domains) {
      const domain::DomainPtr d = domains.slots[id];
      if (!d) continue;
      PlanDomain pd;
      pd.id = id;
      // The domains' filters are guarded by the domain-list lock, held here.
      for (unsigned k = 0; k < 3; ++k) pd.filters[k] = d->filter(k).current_locked();
      const std::size_t domain_index = plan.db_domains.size();
      plan.db_domains.push_back(std::move(pd));
      std::shared_lock l(d->mu);
      for (unsigned a = 0; a < domain::kAspectSlots; ++a) {
        const analysis::AspectPtr& asp = aspects.slots[a];
        if (!asp || !asp->layout.collectable()) continue;
        for (unsigned u = 0; u < domain::kUnitTypes; ++u) {
          const std::uint16_t mask = d->aspect_periods[a][u];
          if (mask == 0 || d->slots[a][u].set == nullptr) continue;
          periods |= mask;
          plan.entries.push_back({id, domain_index, asp, static_cast<std::uint8_t>(u)});
        }
      }
    }
  }
  std::uint64_t starts[store::kPeriodCount] = {};
  std::uint64_t ends[store::kPeriodCount] = {};
  store::bounds(t, starts, ends);
  for (unsigned p = 0; p < store::kPeriodCount; ++p) {
    if ((periods & (1u << p)) == 0 || ends[p] == 0) continue;
    if (plan.start == 0 || starts[p] < plan.start) plan.start = starts[p];
    plan.end = std::max(plan.end, ends[p]);
    const std::uint32_t r = store::period_default(p).resolution;
    if (r != 0) plan.resolution = std::min(plan.resolution, r);
  }
  for (PlanEntry& e : plan.entries) {
    if (e.aspect->id == 0) continue;
    for (std::size_t j = 0; j < plan.entries.size(); ++j) {
      const PlanEntry& t0 = plan.entries[j];
      if (t0.aspect->id == 0 && t0.domain == e.domain && t0.unit == e.unit) {
        e.total = static_cast<int>(j);
      }
    }
  }
  plan.now_bound = t + 900;
  return plan;
}

Pass::Pass(const Plan& plan, flow::TemplateDb& templates) : plan_(plan), templates_(templates) {
  if (plan_.end > plan_.start && plan_.resolution != 0) {
    numentries_ = static_cast<std::uint32_t>((plan_.end - plan_.start + plan_.resolution - 1) /
                                             plan_.resolution);
  }
  item_size_ = store::tva_size(kWorkingKind, kDirections, numentries_);
  takes_.resize(plan_.db_domains.size());
  counted_.reserve(4096);
  working_.reserve(plan_.entries.size());
  for (const PlanEntry& e : plan_.entries) {
    working_.push_back(store::ldb_open("work", "", 0, store::kItemTva, e.unit, 0, 0));
  }
}

std::uint64_t Pass::run(std::span<const std::uint8_t> data, std::uint64_t begin,
                        std::uint64_t end) {
  flow::FlowEntryReader reader(data.first(std::min<std::size_t>(end, data.size())), begin);
  flow::DecodeContext ctx;
  ctx.templates = &templates_;
  ctx.siblings = siblings_;
  ctx.sink = this;
  stopped_ = false;
  flow::FlowEntry entry;
  for (;;) {
    const flow::EntryStatus st = reader.next(entry);
    if (st == flow::EntryStatus::kEnd || st == flow::EntryStatus::kBadLength) break;
    if (st == flow::EntryStatus::kBadFamily || entry.packet.size() < 2) {
      ++counters_.bad_entries;
      skipping_ = false;
      continue;
    }
    flow::FlowRecord proto = flow::kFlowRecordPrototype;
    std::copy(entry.exporter.begin(), entry.exporter.end(), proto.exporter_ip.addr);
    proto.exporter_port = entry.port;
    proto.flow_version = get_be16(entry.packet.data());
    proto.flow_state = flow::kStateAccepted;
    if (!flow::version_supported(proto.flow_version)) {
      ++counters_.bad_entries;
      skipping_ = false;
      continue;
    }
    refused_ = false;
    counted_.clear();
    const flow::DecodeResult r = flow::decode_packet(ctx, proto, entry.packet);
    skipping_ = false;  // only the first entry of a resume is a re-run
    // A refusal of this pass's own ends only the packet: the next entry follows. A stop for an
    // unknown template ends the pass at this entry when it has the stop flag.
    if (r == flow::DecodeResult::kStop && !refused_ && stop_at_unknown_) {
      stopped_ = true;
      stop_position_ = entry.position;
      skip_ = counted_;
      return entry.position;
    }
  }
  return reader.position();
}

std::uint64_t Pass::resume(std::span<const std::uint8_t> data, std::uint64_t end) {
  stop_at_unknown_ = false;
  skipping_ = true;
  std::sort(skip_.begin(), skip_.end());
  return run(data, stop_position_, end);
}

bool Pass::flow(flow::FlowRecord& rec, std::size_t offset) {
  if (skipping_ && std::binary_search(skip_.begin(), skip_.end(), offset)) return true;
  if (stop_at_unknown_) counted_.push_back(offset);
  counters_.flows += rec.flows;
  rec.flow_state = flow::kStateAccepted;
  if (!analysis::normalize_flow(rec)) {
    ++counters_.dropped;
    refused_ = true;
    return false;  // prefix lengths out of bounds end the packet
  }
  if (rec.last < rec.first || rec.first <= kPastFlow || rec.duration > kVeryLong ||
      (plan_.now_bound != 0 && rec.last > plan_.now_bound)) {
    ++counters_.dropped;
    return true;
  }
  if (numentries_ == 0 || rec.last < plan_.start || rec.first >= plan_.end) {
    ++counters_.ignored;
    return true;
  }
  counters_.newest = std::max(counters_.newest, rec.last);
  flow::classify_destination(rec);
  analysis::assign_service(rec, 0, nullptr);
  const domain::FlowDomains fd = domain::flow_domains(
      *plan_.domains, flow::slot_address(rec.ip_src), rec.asn_src, flow::slot_address(rec.ip_dst),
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
        rec.flow_state = flow::kStateFiltered;
        ++counters_.filtered;
        return true;
      }
    } else {
      takes = pd.id == fd.src || pd.id == fd.dst;
    }
    takes_[k] = takes ? 1 : 0;
  }
  for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
    const PlanEntry& e = plan_.entries[i];
    if (e.aspect->id == 0) continue;  // counted with the other aspects
    if (takes_[e.domain_index] == 0) continue;
    if (!e.aspect->all_states && rec.flow_state != flow::kStateAccepted) continue;
    if (!e.aspect->layout.admits(rec)) continue;
    const std::uint64_t v = unit_value(rec, e.unit);
    if (v == 0) continue;
    add(i, e.aspect->id, rec, v);
    if (e.total >= 0) add(static_cast<std::size_t>(e.total), e.aspect->id, rec, v);
  }
  return true;
}

void Pass::add(std::size_t i, std::uint32_t aspect_id, flow::FlowRecord& rec,
               std::uint64_t value) {
  const PlanEntry& e = plan_.entries[i];
  rec.aspect = static_cast<std::uint8_t>(aspect_id);
  std::uint8_t key[analysis::kKeyBufferSize];
  const std::size_t len = e.aspect->layout.build(rec, 0, key);
  store::Ldb* w = working_[i].get();
  const store::Upserted u =
      store::ldb_upsert(w, key, static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(item_size_));
  if (u.item == nullptr) return;
  store::TvaBytes data = u.item->data_span();
  if (u.created) {
    store::tva_init(data, plan_.start, plan_.end, plan_.resolution, kWorkingKind, kDirections,
                    numentries_);
  }
  store::tva_insert(data, rec.first, rec.last, static_cast<long double>(value), rec.direction);
}

void Pass::message(flow::FlowRecord&, char state, int, const char*) {
  // Template messages count as dropped flows, except in a pass that stops at an unknown
  // template: the entry is run again, and that run counts them.
  if (state == flow::kStateTemplate && !stop_at_unknown_) ++counters_.dropped;
}

Status merge_passes(const Plan& plan, const analysis::AspectTable& aspects,
                    const domain::DomainTable& domains, std::span<Pass* const> passes) {
  PassCounters total;
  for (const Pass* p : passes) total.add(p->counters());
  if (platform::state().cycle_source.load() == 1 && total.newest != 0) {
    store::cycle_site_forward(plan.site, total.newest);
  }
  std::shared_lock al(aspects.lock);
  std::shared_lock dl(domains.lock);
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const PlanEntry& e = plan.entries[i];
    const domain::DomainPtr d = domains.slots[e.domain];
    if (!d) continue;  // removed while the run read its flows
    store::Bdb* set = d->slots[e.aspect->id][e.unit].set;
    if (set == nullptr) continue;
    for (Pass* p : passes) {
      Status st = store::riredu_add_db_item(plan.site, p->working(i), set);
      if (!st.ok()) return st;
      store::ldb_clear(p->working(i));
    }
  }
  return Status(200);
}

}  // namespace qarvo::engine
