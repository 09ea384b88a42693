/*
 * Drives Pass, merge_passes and analyze_data over generated flow files, then checks what lands in
 * the period databases, the counters and the log. Each fixture test gets a fresh base directory
 * and an aspect table with ip_src. Domain 0 collects ip_src in octets and flows, and "total"
 * (aspect 0) in octets, each for hour and day at kNow. Flow files are built by wrapping big-endian
 * NetFlow 5 or 9 packets as entries, and the generators record the totals they wrote. A test plans
 * with plan_for_site, runs passes or analyze_data, merges, and reads the databases back through
 * items. LogCapture and FlowOutput redirect the log and the CSV or XML flow output for the text
 * checks.
 */
#include "engine/pass.h"

#include "engine/analyze.h"
#include "engine/flow_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cli/context.h"
#include "common/bytes.h"
#include "flow/component.h"
#include "flow/flow_file.h"
#include "platform/state.h"
#include "analysis/filter.h"
#include "store/ldb_env.h"
#include "store/ldb_impl.h"
#include "store/period.h"
#include "store/period_set.h"
#include "store/tva.h"

namespace qarvo::engine {
namespace {

// A run that writes its flows to `output`, logged with `tag`.
RunSetup output_setup(FlowOutput* output, std::string tag) {
  // Fields not set here keep their defaults; tests that need a shared template database set
  // setup.templates themselves.
  RunSetup setup;
  setup.output = output;
  setup.tag = std::move(tag);
  return setup;
}

constexpr std::uint16_t kSite = 5;
constexpr std::uint32_t kIpSrc = 1;
constexpr std::uint32_t kIp = 2;   // "ip": a pair, both ends of every flow
constexpr std::uint32_t kWeb = 3;  // source, protocol and destination port, key filter "port dst 80"
// One bit per period index, so slots given this mask keep both an hour and a day database.
constexpr std::uint16_t kHourDay = (1u << store::kPeriodHour) | (1u << store::kPeriodDay);

// timegm reads the fields as UTC whatever TZ says; utc(2026, 3, 14, 15, 10) is the kNow every
// fixture test plans with.
std::uint64_t utc(int y, int mon, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<std::uint64_t>(::timegm(&tm));
}

// Knows only site kSite and the aspect ids this file uses; any other site or aspect gives nullopt
// while the fixture's scope holds this environment.
class Env : public store::LdbEnv {
 public:
  std::optional<store::LdbSiteInfo> site(std::uint16_t id) const override {
    if (id == kSite) return store::LdbSiteInfo{"acme", "ACME", false, ""};
    return std::nullopt;
  }
  std::optional<std::string> aspect_name(std::uint16_t, std::uint8_t aspect) const override {
    switch (aspect) {
      case 0: return "total";
      case kIpSrc: return "ip_src";
      case kIp: return "ip";
      case kWeb: return "web";
      default: return std::nullopt;
    }
  }
};

// Big-endian, the byte order of NetFlow headers and records: put16(b, 0x0102) appends 0x01 then
// 0x02.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// High half first, so put32 is big-endian too.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// What the generator put into the file, per source address (host order) and in all.
struct Expected {
  // Octets per source, only of flows from packets that are not old.
  std::map<std::uint32_t, std::uint64_t> octets;
  std::map<std::uint32_t, std::uint64_t> flows_by_src;
  std::uint64_t flows = 0;
  // Flows of old packets, which the pass counts but ignores; they go into no other field.
  std::uint64_t old_flows = 0;
  std::uint64_t octets_total = 0;
};

// A flow file of NetFlow 5 packets from two exporters, a fixed seed: flows inside the hour
// before `t` (uptime 1 h at `t`), and every `old_every`-th packet two days old.
std::vector<std::uint8_t> generate(std::uint64_t t, unsigned packets, unsigned old_every,
                                   Expected& want) {
  // The fixed seed makes the file and its totals the same on every run, so tests may assert on
  // counts such as want.flows > 30.
  std::mt19937 rng(20261213);
  std::vector<std::uint8_t> file;
  // The exporter's uptime at export time t, in milliseconds; flow times are offsets back from it.
  const std::uint32_t uptime = 3600 * 1000;
  for (unsigned p = 0; p < packets; ++p) {
    // With old_every 7 the packets 6, 13, 20, ... are old; 0 makes none old.
    const bool old = old_every != 0 && p % old_every == old_every - 1;
    const unsigned count = 1 + rng() % 30;
    std::vector<std::uint8_t> pkt;
    // NetFlow 5 header: version, record count, uptime, export seconds, nanoseconds, sequence
    // number p, two engine bytes and the sampling field.
    put16(pkt, 5);
    put16(pkt, static_cast<std::uint16_t>(count));
    put32(pkt, uptime);
    // Old packets are stamped two days before t, outside even the day frame, so their flows are
    // ignored.
    put32(pkt, static_cast<std::uint32_t>(old ? t - 2 * 86400 : t));
    put32(pkt, 0);
    put32(pkt, p);
    pkt.push_back(0);
    pkt.push_back(0);
    put16(pkt, 0);
    for (unsigned r = 0; r < count; ++r) {
      const std::uint32_t src = 0x0a000000u | (rng() % 50);
      const std::uint32_t octets = 40 + rng() % 100000;
      // Starts 60 to 539 s before the export; at kNow 15:10 that is between 15:01 and 15:09,
      // inside the hour from 15:00. Last adds 0 to 49 s.
      const std::uint32_t first = uptime - (60 + rng() % 480) * 1000;
      const std::uint32_t last = first + (rng() % 50) * 1000;
      // Record fields in NetFlow 5 order: addresses and next hop, interfaces, packets, octets,
      // first, last, ports, pad, TCP flags, protocol 6 (TCP), ToS, AS numbers, masks and pad.
      put32(pkt, src);
      put32(pkt, 0xc0a80000u | (rng() % 200));
      put32(pkt, 0);
      put16(pkt, 1);
      put16(pkt, 2);
      put32(pkt, 1 + rng() % 40);
      put32(pkt, octets);
      put32(pkt, first);
      put32(pkt, last);
      put16(pkt, static_cast<std::uint16_t>(1024 + rng() % 4000));
      put16(pkt, 80);
      pkt.push_back(0);
      pkt.push_back(0x10);
      pkt.push_back(6);
      pkt.push_back(0);
      put16(pkt, 0);
      put16(pkt, 0);
      pkt.push_back(0);
      pkt.push_back(0);
      put16(pkt, 0);
      // Only flows of current packets go into the totals the databases are compared with.
      if (old) {
        ++want.old_flows;
      } else {
        ++want.flows;
        want.octets[src] += octets;
        ++want.flows_by_src[src];
        want.octets_total += octets;
      }
    }
    const std::uint8_t exporter[4] = {192, 0, 2, static_cast<std::uint8_t>(1 + p % 2)};
    flow::append_flow_entry(file, flow::ipv4_mapped(exporter), 2055, pkt);
  }
  return file;
}

// Flows between the hosts 10.0.0.1-10.0.0.12 (never to themselves), TCP to port 80 or 443,
// inside the hour before `t`: per address the octets it sent and received, per source the octets
// it sent to port 80.
struct Mixed {
  // Per address, octets it sent and received; per source, octets sent to port 80.
  std::map<std::uint32_t, std::uint64_t> sent, received, web;
  std::uint64_t octets = 0, web_octets = 0, flows = 0;
};
std::vector<std::uint8_t> generate_mixed(std::uint64_t t, unsigned packets, Mixed& want) {
  std::mt19937 rng(4711);
  std::vector<std::uint8_t> file;
  const std::uint32_t uptime = 3600 * 1000;
  for (unsigned p = 0; p < packets; ++p) {
    const unsigned count = 1 + rng() % 30;
    std::vector<std::uint8_t> pkt;
    put16(pkt, 5);
    put16(pkt, static_cast<std::uint16_t>(count));
    put32(pkt, uptime);
    put32(pkt, static_cast<std::uint32_t>(t));
    // Nanoseconds and sequence p, then one zero word for the engine and sampling fields.
    put32(pkt, 0);
    put32(pkt, p);
    put32(pkt, 0);
    for (unsigned r = 0; r < count; ++r) {
      const std::uint32_t src = 0x0a000001u + rng() % 12;
      std::uint32_t dst = 0x0a000001u + rng() % 11;
      if (dst >= src) ++dst;
      const std::uint32_t octets = 40 + rng() % 100000;
      // Roughly half the flows go to port 80, so the web aspect's octets stay below all octets,
      // which the key filter test asserts.
      const std::uint16_t port = rng() % 2 == 0 ? 80 : 443;
      const std::uint32_t first = uptime - (60 + rng() % 480) * 1000;
      put32(pkt, src);
      put32(pkt, dst);
      put32(pkt, 0);
      put16(pkt, 1);
      put16(pkt, 2);
      put32(pkt, 1 + rng() % 40);
      put32(pkt, octets);
      put32(pkt, first);
      put32(pkt, first + (rng() % 50) * 1000);
      put16(pkt, static_cast<std::uint16_t>(1024 + rng() % 4000));
      put16(pkt, port);
      pkt.push_back(0);
      pkt.push_back(0x10);
      pkt.push_back(6);
      pkt.push_back(0);
      // AS numbers, then masks and pad, all zero.
      put32(pkt, 0);
      put32(pkt, 0);
      // Every flow adds to its source's sent and its destination's received.
      want.sent[src] += octets;
      want.received[dst] += octets;
      if (port == 80) {
        want.web[src] += octets;
        want.web_octets += octets;
      }
      want.octets += octets;
      ++want.flows;
    }
    const std::uint8_t exporter[4] = {192, 0, 2, 1};
    flow::append_flow_entry(file, flow::ipv4_mapped(exporter), 2055, pkt);
  }
  return file;
}

// NetFlow 9 pieces: templates of (source address, octets, packets, first, last) records.
std::vector<std::uint8_t> v9_header(std::uint64_t t, std::uint16_t count) {
  // NetFlow 9 header: version, record count, one hour of uptime in milliseconds, export time t,
  // sequence 1 and source id 0.
  std::vector<std::uint8_t> p;
  put16(p, 9);
  put16(p, count);
  put32(p, 3600 * 1000);
  put32(p, static_cast<std::uint32_t>(t));
  put32(p, 1);
  put32(p, 0);
  return p;
}
// A template set (set id 0) of length 4 + 4 + 5 × 4 = 28: the set header, the template id and its
// field count, and five pairs of (type, length 4).
void v9_template(std::vector<std::uint8_t>& p, std::uint16_t id) {
  put16(p, 0);
  put16(p, 4 + 4 + 5 * 4);
  put16(p, id);
  put16(p, 5);
  for (std::uint16_t type : {8, 1, 2, 22, 21}) {
    put16(p, type);
    put16(p, 4);
  }
}
struct V9Flow {
  std::uint32_t src, octets;
};
// A data set under template id: 4 header bytes plus 20 per record, each record being the source,
// its octets, 3 packets, first and last.
void v9_data(std::vector<std::uint8_t>& p, std::uint16_t id, std::initializer_list<V9Flow> flows) {
  put16(p, id);
  put16(p, static_cast<std::uint16_t>(4 + 20 * flows.size()));
  for (const V9Flow& f : flows) {
    put32(p, f.src);
    put32(p, f.octets);
    put32(p, 3);
    // First and last lie 120 and 100 s before the export, so a flow in a packet stamped kNow falls
    // at 15:08.
    put32(p, 3600 * 1000 - 120 * 1000);
    put32(p, 3600 * 1000 - 100 * 1000);
  }
}
std::vector<std::uint8_t> entry(const std::vector<std::uint8_t>& packet) {
  std::vector<std::uint8_t> file;
  const std::uint8_t exporter[4] = {192, 0, 2, 9};
  flow::append_flow_entry(file, flow::ipv4_mapped(exporter), 2055, packet);
  return file;
}
void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

class PassTest : public ::testing::Test {
 protected:
  // TZ is UTC for the process, so times written as local text (log frames, CSV columns) read as
  // UTC.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Store defaults and cached bounds are process-wide; clearing them here and in TearDown keeps
    // tests from seeing one another's.
    store::reset_defaults();
    store::bounds_cache_clear();
    // mkdtemp fills in the X's in place; dir_ copies the result before tmpl goes out of scope.
    char tmpl[] = "/tmp/engine_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Databases go under base_dir, so it points at the fresh directory until TearDown restores it.
    saved_base_ = platform::state().base_dir;
    platform::state().base_dir = dir_;
    // The scope makes env_ the store's source of site and aspect names while the fixture lives.
    scope_.emplace(env_);
    ASSERT_TRUE(store::bdb_list_init(nullptr).ok());
    aspects_ = analysis::aspect_table_create();
    domains_ = domain::domain_table_create();
    // Aspect kIpSrc, keyed by the ip_src component only.
    auto a = std::make_shared<analysis::Aspect>();
    a->id = kIpSrc;
    a->name = "ip_src";
    a->itemtype = store::kItemTva;
    a->set_components({{flow::find_component("ip_src"), 0}});
    aspects_->place(kIpSrc, a);
    // Three (aspect, unit) slots: ip_src in octets and in flows, and "total" (id 0) in octets.
    collect(kIpSrc, store::kUnitOctets);
    collect(kIpSrc, store::kUnitFlows);
    collect(0, store::kUnitOctets);
    domains_->db_domains.push_back(0);
  }
  // Undoes SetUp in reverse: the domain table and databases close before the environment scope
  // ends and the directory is removed.
  void TearDown() override {
    domain::domain_table_close(*domains_);
    store::bdb_close_all_with_delays({});
    scope_.reset();
    platform::state().base_dir = saved_base_;
    std::filesystem::remove_all(dir_);
    store::reset_defaults();
    store::bounds_cache_clear();
  }
  // Domain 0 collects the aspect in `unit` for hour and day, its sets cycled to kNow.
  void collect(std::uint32_t aspect, std::uint8_t unit) {
    // The aspect must already be placed in the table; add_aspect does that for the extra aspects.
    const analysis::Aspect& a = *aspects_->slots[aspect];
    // Created at kNow, so the database's frames are the hour and the day that contain 15:10.
    store::BdbAspect ba{static_cast<std::uint8_t>(a.id), a.name, a.itemtype, 0, 0};
    store::BdbTarget target{kSite, 0, &ba, unit};
    domain::Domain& d = *domains_->slots[0];
    store::BdbSlot& slot = d.slots[aspect][unit];
    slot.periods = kHourDay;
    auto ctx = cli::Context::create_system();
    ASSERT_EQ(store::bdb_new(*ctx, target, slot, kNow).code(), 200) << ctx->output();
    // The domain keeps the same hour-and-day mask per (aspect, unit) as the slot.
    d.aspect_periods[aspect][unit] = kHourDay;
  }
  // Every item of one period database: key -> current-axis total (of one direction: 0 sent,
  // 1 received).
  std::map<std::string, long double> items(std::uint32_t aspect, std::uint8_t unit,
                                           unsigned period, unsigned direction = store::kTvaAll) {
    // Keys are the raw key bytes, so distinct items never collapse into one map entry; the read
    // lock is held for the whole walk.
    std::map<std::string, long double> out;
    store::Ldb* db = domains_->slots[0]->slots[aspect][unit].set->dbs[period].get();
    store::LdbReadLock lock(db);
    for (store::Ldr* it = store::ldb_first(db); it; it = store::ldb_next(db, it)) {
      out[std::string(reinterpret_cast<const char*>(it->key), it->keylen)] =
          store::tva_total(it->data_span(), 0, direction);
    }
    return out;
  }
  // Adds an aspect of the given components to the table.
  std::shared_ptr<analysis::Aspect> add_aspect(std::uint32_t id, const char* name,
                                               std::initializer_list<const char*> components) {
    // Like the fixture's ip_src aspect but of any components; the caller still calls collect to
    // give it databases.
    auto a = std::make_shared<analysis::Aspect>();
    a->id = id;
    a->name = name;
    a->itemtype = store::kItemTva;
    std::vector<analysis::KeyComponent> list;
    for (const char* c : components) list.push_back({flow::find_component(c), 0});
    a->set_components(std::move(list));
    aspects_->place(id, a);
    return a;
  }
  // Reads key bytes 12 to 15 as a big-endian IPv4 address, giving back the generator's host-order
  // address such as 0x0a000001.
  static std::uint32_t ipv4_of(const std::string& key) {
    return get_be32(reinterpret_cast<const std::uint8_t*>(key.data()) + 12);
  }

  // 15:10 UTC: ten minutes into the hour frame and fifteen hours ten minutes into the day frame.
  static inline const std::uint64_t kNow = utc(2026, 3, 14, 15, 10);
  std::string dir_, saved_base_;
  Env env_;
  std::optional<store::LdbEnvScope> scope_;
  std::shared_ptr<analysis::AspectTable> aspects_;
  std::shared_ptr<domain::DomainTable> domains_;
};

// With every seventh of 200 packets old, the pass reads all flows but ignores the old, and after
// the merge both periods hold exactly the generator's sources and totals.
TEST_F(PassTest, GeneratedFileGivesTheGeneratorsTotals) {
  Expected want;
  const std::vector<std::uint8_t> file = generate(kNow, 200, 7, want);
  // Without an old packet the ignored count would go unchecked.
  ASSERT_GT(want.old_flows, 0u);
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  // Three (aspect, unit) pairs, each in hour and day.
  ASSERT_EQ(plan.entries.size(), 6u);
  flow::TemplateDb templates;
  Pass pass(plan, templates);
  // run returns the offset it reached; the file's size means it read to the end.
  EXPECT_EQ(pass.run(file, 0, file.size()), file.size());
  EXPECT_EQ(pass.counters().flows, want.flows + want.old_flows);
  EXPECT_EQ(pass.counters().ignored, want.old_flows);
  EXPECT_EQ(pass.counters().dropped, 0u);
  Pass* passes[] = {&pass};
  ASSERT_TRUE(merge_passes(plan, *aspects_, *domains_, passes).ok());

  for (unsigned period : {store::kPeriodHour, store::kPeriodDay}) {
    SCOPED_TRACE(period);
    const auto octets = items(kIpSrc, store::kUnitOctets, period);
    ASSERT_EQ(octets.size(), want.octets.size());
    for (const auto& [key, total] : octets) {
      // Each ip_src key is 17 bytes, with the address at bytes 12 to 15.
      ASSERT_EQ(key.size(), 17u);
      const auto at = want.octets.find(ipv4_of(key));
      ASSERT_NE(at, want.octets.end());
      EXPECT_NEAR(static_cast<double>(total), static_cast<double>(at->second), 0.5);
    }
    long double flows = 0;
    // Flows are checked as a sum over sources, since the generator keeps their count per source
    // only for this total.
    for (const auto& [key, total] : items(kIpSrc, store::kUnitFlows, period)) flows += total;
    EXPECT_NEAR(static_cast<double>(flows), static_cast<double>(want.flows), 0.01);
    // "total" counts the aspect's traffic under the aspect's id.
    const auto total = items(0, store::kUnitOctets, period);
    ASSERT_EQ(total.size(), 1u);
    EXPECT_EQ(static_cast<std::uint8_t>(total.begin()->first[0]), kIpSrc);
    EXPECT_NEAR(static_cast<double>(total.begin()->second),
                static_cast<double>(want.octets_total), 0.5);
  }
}

// Each merge empties the working databases, so the second run starts from nothing and the hour
// totals come to twice the generator's octets.
TEST_F(PassTest, ARunTwiceCountsTwiceAndTheWorkingSetsStartEmptyAgain) {
  Expected want;
  const std::vector<std::uint8_t> file = generate(kNow, 40, 0, want);
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  flow::TemplateDb templates;
  Pass pass(plan, templates);
  Pass* passes[] = {&pass};
  for (int run = 0; run < 2; ++run) {
    pass.run(file, 0, file.size());
    ASSERT_TRUE(merge_passes(plan, *aspects_, *domains_, passes).ok());
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
      EXPECT_EQ(store::ldb_items(pass.working(i).get()), 0u);
    }
  }
  long double sum = 0;
  for (const auto& [key, total] : items(kIpSrc, store::kUnitOctets, store::kPeriodHour)) {
    sum += total;
  }
  EXPECT_NEAR(static_cast<double>(sum), 2.0 * static_cast<double>(want.octets_total), 1.0);
}

TEST_F(PassTest, AStoppingDaemonEndsThePassesReading) {
  Expected want;
  const std::vector<std::uint8_t> file = generate(kNow, 2000, 0, want);
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  flow::TemplateDb templates;
  Pass pass(plan, templates);
  // running is process-wide state, so it is false only around this run and set back at once.
  platform::state().running.store(false);
  const std::uint64_t at = pass.run(file, 0, file.size());
  platform::state().running.store(true);
  // The pass returns a position short of the end, having counted some but not all flows.
  EXPECT_LT(at, file.size());
  EXPECT_GT(pass.counters().flows, 0u);
  EXPECT_LT(pass.counters().flows, want.flows);
}

TEST_F(PassTest, DomainZerosFilterFiltersTheFlowOut) {
  // Only sources 10.0.0.0/28 pass the site-wide domain's main filter.
  auto ctx = cli::Context::create_system();
  analysis::FilterEnv fenv;
  fenv.out = ctx.get();
  // The filter is in place before plan_for_site runs below.
  ASSERT_TRUE(domains_->slots[0]->filter(domain::kFilterMain).replace(fenv, "ip src 10.0.0.0/28").ok())
      << ctx->output();
  Expected want;
  const std::vector<std::uint8_t> file = generate(kNow, 120, 0, want);
  std::uint64_t kept_flows = 0, filtered = 0;
  std::map<std::uint32_t, std::uint64_t> kept;
  for (const auto& [src, n] : want.flows_by_src) {
    if ((src & 0xff) < 16) {
      kept_flows += n;
      kept[src] = want.octets[src];
    } else {
      filtered += n;
    }
  }
  // The test needs flows on both sides of the filter.
  ASSERT_GT(filtered, 0u);
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  flow::TemplateDb templates;
  Pass pass(plan, templates);
  pass.run(file, 0, file.size());
  EXPECT_EQ(pass.counters().filtered, filtered);
  // Filtered flows still count among the flows read.
  EXPECT_EQ(pass.counters().flows, kept_flows + filtered);
  Pass* passes[] = {&pass};
  ASSERT_TRUE(merge_passes(plan, *aspects_, *domains_, passes).ok());
  const auto octets = items(kIpSrc, store::kUnitOctets, store::kPeriodHour);
  // Only the kept sources appear in the database.
  ASSERT_EQ(octets.size(), kept.size());
  for (const auto& [key, total] : octets) {
    EXPECT_NEAR(static_cast<double>(total), static_cast<double>(kept[ipv4_of(key)]), 0.5);
  }
}

TEST_F(PassTest, ARunAfterAnUnknownTemplateCountsNothingTwice) {
  // Entry 1 holds a data set of a known template, one of an unknown template, and another of the
  // known one. The pass stops there; once the template is known it goes on from that entry and
  // counts only what it had not counted.
  std::vector<std::uint8_t> learn = v9_header(kNow, 1);
  // Entry 0 teaches template 256.
  v9_template(learn, 256);
  // Five records: two of template 256, one of 257, which a does not know yet, and two more of 256.
  std::vector<std::uint8_t> mixed = v9_header(kNow, 5);
  v9_data(mixed, 256, {{0x0a000001, 100}, {0x0a000002, 200}});
  v9_data(mixed, 257, {{0x0a000003, 4000}});
  v9_data(mixed, 256, {{0x0a000001, 10000}, {0x0a000002, 20000}});
  std::vector<std::uint8_t> file = entry(learn);
  // Where entry 1 starts, the offset a's run is expected to stop at.
  const std::uint64_t mixed_at = file.size();
  append(file, entry(mixed));
  std::vector<std::uint8_t> later = v9_header(kNow, 1);
  v9_template(later, 257);
  const std::vector<std::uint8_t> other = entry(later);

  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  // Each pass has its own template database and lists the other as a sibling, which is how b's
  // learning reaches a.
  flow::TemplateDb db_a, db_b;
  Pass a(plan, db_a), b(plan, db_b);
  flow::TemplateDb* a_siblings[] = {&db_b};
  flow::TemplateDb* b_siblings[] = {&db_a};
  a.set_siblings(a_siblings);
  b.set_siblings(b_siblings);
  // Only a stops at unknown templates; b reads its file to the end.
  a.set_stop_at_unknown(true);
  EXPECT_EQ(a.run(file, 0, file.size()), mixed_at);
  ASSERT_TRUE(a.stopped());
  b.run(other, 0, other.size());  // learns 257 into a's database too
  // resume goes on from the stopped entry to the given end; flows 5 = 2 + 1 + 2, so the two 256
  // flows counted before the stop are not counted again.
  EXPECT_EQ(a.resume(file, file.size()), file.size());
  EXPECT_FALSE(a.stopped());
  EXPECT_EQ(a.counters().flows, 5u);
  EXPECT_EQ(a.counters().dropped, 0u);
  Pass* passes[] = {&a, &b};
  ASSERT_TRUE(merge_passes(plan, *aspects_, *domains_, passes).ok());
  const auto octets = items(kIpSrc, store::kUnitOctets, store::kPeriodHour);
  std::map<std::uint32_t, double> got;
  for (const auto& [key, total] : octets) got[ipv4_of(key)] = static_cast<double>(total);
  const std::map<std::uint32_t, double> want = {
      {0x0a000001, 10100}, {0x0a000002, 20200}, {0x0a000003, 4000}};
  EXPECT_EQ(got, want);
}

TEST_F(PassTest, TheSitesTemplatesDecodeTheDataOfALaterRun) {
  // Run 1 learns a NetFlow 9 template from its last entry (the last thread's range with two
  // threads); run 2 holds only data sets of it. Both runs are given the same (site) database.
  Expected v5;
  // Forty NetFlow 5 packets, then the template 300 entry last.
  std::vector<std::uint8_t> first = generate(kNow, 40, 0, v5);
  std::vector<std::uint8_t> tpl = v9_header(kNow, 1);
  v9_template(tpl, 300);
  append(first, entry(tpl));
  std::vector<std::uint8_t> second;
  std::uint64_t want_octets = 0;
  for (std::uint32_t i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> data = v9_header(kNow, 1);
    // Two flows per entry, of 1000 + i and 3 octets, so want_octets grows by 1003 + i.
    v9_data(data, 300, {{0x0a000000u + i % 5, 1000 + i}, {0x0a000001u, 3}});
    want_octets += 1000 + i + 3;
    append(second, entry(data));
  }
  // Both thread counts use the same databases, so each round checks its increase over `before`.
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    // With two threads the file must really split in two, leaving the template entry in the last
    // range.
    ASSERT_EQ(split_points(first, threads).size(), threads + 1u);
    const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
    flow::TemplateDb site_db;
    RunSetup setup;
    // The site database outlives both analyze_data calls; the second file decodes only because the
    // first left template 300 in it.
    setup.templates = &site_db;
    PassCounters one, two;
    const auto before = items(kIpSrc, store::kUnitOctets, store::kPeriodHour);
    ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, first, threads, one, setup).ok());
    EXPECT_EQ(site_db.size(), 1u);
    ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, second, threads, two, setup).ok());
    // 20 entries × 2 flows = 40, none dropped for an unknown template.
    EXPECT_EQ(two.flows, 40u);
    EXPECT_EQ(two.dropped, 0u);
    long double added = 0;
    for (const auto& [key, total] : items(kIpSrc, store::kUnitOctets, store::kPeriodHour)) {
      added += total - (before.count(key) ? before.at(key) : 0);
    }
    EXPECT_NEAR(static_cast<double>(added), static_cast<double>(v5.octets_total + want_octets),
                0.5);
  }
}

TEST_F(PassTest, ARefusedFlowEndsItsPacketButNeverStopsThePass) {
  // A prefix length above 128 (mask 33 on IPv4) refuses the flow and ends its packet; a pass
  // that stops at unknown templates must take that as "next entry", not as a stop.
  std::vector<std::uint8_t> pkt;
  put16(pkt, 5);
  // Three records announced per packet.
  put16(pkt, 3);
  put32(pkt, 3600 * 1000);
  put32(pkt, static_cast<std::uint32_t>(kNow));
  put32(pkt, 0);
  put32(pkt, 0);
  put32(pkt, 0);
  // Only the middle record's source mask is 33.
  for (std::uint8_t mask : {24, 33, 24}) {
    put32(pkt, 0x0a000005);
    put32(pkt, 0xc0a80001);
    put32(pkt, 0);
    put32(pkt, 0);
    // 2 packets and 1000 octets, from 200 to 190 s before the export.
    put32(pkt, 2);
    put32(pkt, 1000);
    put32(pkt, 3600 * 1000 - 200 * 1000);
    put32(pkt, 3600 * 1000 - 190 * 1000);
    put32(pkt, 0);
    pkt.push_back(0);
    pkt.push_back(0);
    // Protocol 17 (UDP).
    pkt.push_back(17);
    pkt.push_back(0);
    put32(pkt, 0);
    pkt.push_back(mask);
    pkt.push_back(0);
    put16(pkt, 0);
  }
  // The same packet as two entries, so every count below is twice one packet's.
  std::vector<std::uint8_t> file = entry(pkt);
  append(file, entry(pkt));
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  flow::TemplateDb db;
  Pass pass(plan, db);
  pass.set_stop_at_unknown(true);
  EXPECT_EQ(pass.run(file, 0, file.size()), file.size());
  EXPECT_FALSE(pass.stopped());
  EXPECT_EQ(pass.counters().flows, 4u);  // per packet: the first, and the refused one
  // The refused flow of each packet counts as dropped; the third record is counted neither way.
  EXPECT_EQ(pass.counters().dropped, 2u);
}

TEST_F(PassTest, OneAndTwoThreadsGiveTheSameTotals) {
  // NetFlow 9 templates at the start of the file, their data throughout: the second thread's
  // range only knows them after the first has learnt them.
  std::vector<std::uint8_t> tpl = v9_header(kNow, 1);
  v9_template(tpl, 300);
  std::vector<std::uint8_t> file = entry(tpl);
  std::uint64_t want_octets = 0;
  for (std::uint32_t i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> data = v9_header(kNow, 2);
    // Two flows per entry; want_octets adds (100 + i) + (7i + 1), 101 for i = 0.
    const std::uint32_t o1 = 100 + i, o2 = 7 * i + 1;
    v9_data(data, 300, {{0x0a000000u + i % 13, o1}, {0x0a000000u + i % 7, o2}});
    want_octets += o1 + o2;
    append(file, entry(data));
  }
  Expected v5;
  // NetFlow 5 packets at the end, with their own totals added.
  append(file, generate(kNow, 60, 0, v5));
  want_octets += v5.octets_total;
  // The file must split into two ranges; the template entry lies in the first.
  ASSERT_EQ(split_points(file, 2).size(), 3u);

  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  PassCounters one, two;
  constexpr unsigned kPeriods[] = {store::kPeriodHour, store::kPeriodDay};
  ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, file, 1, one).ok());
  std::map<unsigned, std::map<std::string, long double>> after_one, after_two;
  for (unsigned p : kPeriods) after_one[p] = items(kIpSrc, store::kUnitOctets, p);
  // The second run adds to the same databases, so each key must then hold twice its value after
  // the first.
  ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, file, 2, two).ok());
  for (unsigned p : kPeriods) after_two[p] = items(kIpSrc, store::kUnitOctets, p);
  // 200 entries × 2 flows plus the NetFlow 5 flows.
  EXPECT_EQ(one.flows, 400u + v5.flows);
  EXPECT_EQ(two.flows, one.flows);
  EXPECT_EQ(two.dropped, 0u);
  for (unsigned p : kPeriods) {
    SCOPED_TRACE(p);
    long double sum = 0;
    ASSERT_EQ(after_two[p].size(), after_one[p].size());
    for (const auto& [key, total] : after_one[p]) {
      sum += total;
      EXPECT_NEAR(static_cast<double>(after_two[p].at(key)), 2.0 * static_cast<double>(total),
                  0.01);
    }
    EXPECT_NEAR(static_cast<double>(sum), static_cast<double>(want_octets), 0.5);
  }
}

TEST_F(PassTest, ADatabaseAtItsLimitKeepsTheSameKeysWithOneAndTwoThreads) {
  // Two halves of equal size, one thread each: the first sees four sources, the last of them
  // light; the second sees that source again, heavy. Folded per thread with a trim after each,
  // the light part would be trimmed before the heavy one arrives.
  constexpr std::uint32_t k1 = 0x0a000001, k2 = 0x0a000002, k3 = 0x0a000003, k4 = 0x0a000004;
  std::vector<std::uint8_t> file;
  // Each half is a template entry and four one-flow entries of equal size, so the halves are the
  // same length.
  for (const auto& half : {std::vector<V9Flow>{{k1, 100}, {k2, 90}, {k3, 80}, {k4, 5}},
                           std::vector<V9Flow>{{k4, 250}, {k4, 250}, {k4, 250}, {k4, 250}}}) {
    std::vector<std::uint8_t> tpl = v9_header(kNow, 1);
    v9_template(tpl, 300);
    append(file, entry(tpl));
    for (const V9Flow& f : half) {
      std::vector<std::uint8_t> data = v9_header(kNow, 1);
      v9_data(data, 300, {f});
      append(file, entry(data));
    }
  }
  // The two-thread split must fall exactly between the halves for the test to mean anything.
  ASSERT_EQ(split_points(file, 2)[1], file.size() / 2);
  store::Ldb* db = domains_->slots[0]->slots[kIpSrc][store::kUnitOctets].set->dbs[store::kPeriodHour].get();
  // With these limits the expected hour database holds three keys.
  store::ldb_set_limits(db, 3, 3);
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    {
      // Cleared under a write lock before each round, so the rounds don't add up.
      store::LdbWriteLock lock(db);
      store::ldb_clear(db);
    }
    PassCounters counters;
    ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, file, threads, counters).ok());
    std::map<std::uint32_t, long double> got;
    for (const auto& [key, total] : items(kIpSrc, store::kUnitOctets, store::kPeriodHour)) {
      got[ipv4_of(key)] = total;
    }
    // k4 gathers 5 + 4 × 250 = 1005, and k3, at 80 the lightest, is the one left out, with one
    // thread or two.
    EXPECT_EQ(got, (std::map<std::uint32_t, long double>{{k1, 100}, {k2, 90}, {k4, 1005}}));
  }
}

TEST_F(PassTest, EachPeriodCountsTheFlowsOfItsOwnWindowInItemsOfItsOwnFrame) {
  // kNow is 15:10: one flow at 15:08 (hour and day), one at 14:08 (day only), one two days old
  // (neither: ignored).
  constexpr std::uint32_t kInHour = 0x0a000001u, kEarlier = 0x0a000002u, kOld = 0x0a000003u;
  constexpr std::uint32_t kInHourOctets = 1000, kEarlierOctets = 20000;
  std::vector<std::uint8_t> tpl = v9_header(kNow, 1);
  v9_template(tpl, 300);
  std::vector<std::uint8_t> file = entry(tpl);
  // Packets at kNow, an hour back and two days back; v9_data puts each flow 120 to 100 s before
  // its packet, so at 15:08, 14:08 and two days earlier.
  for (const auto& [t, src, octets] :
       {std::tuple{kNow, kInHour, kInHourOctets}, std::tuple{kNow - 3600, kEarlier, kEarlierOctets},
        std::tuple{kNow - 2 * 86400, kOld, std::uint32_t{7}}}) {
    std::vector<std::uint8_t> data = v9_header(t, 1);
    v9_data(data, 300, {{src, octets}});
    append(file, entry(data));
  }
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  flow::TemplateDb templates;
  Pass pass(plan, templates);
  ASSERT_EQ(pass.run(file, 0, file.size()), file.size());
  // Three flows read, one outside every frame.
  EXPECT_EQ(pass.counters().flows, 3u);
  EXPECT_EQ(pass.counters().ignored, 1u);

  // Before the merge: every working item has its period database's resolution and no more bins
  // than its items.
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    // Plan entry i names its aspect, unit and period; pass.working(i) is its working database.
    const PlanEntry& e = plan.entries[i];
    SCOPED_TRACE(testing::Message() << "entry " << i << " period " << unsigned{e.period});
    store::Ldb* db = domains_->slots[0]->slots[e.aspect->id][e.unit].set->dbs[e.period].get();
    ASSERT_NE(db, nullptr);
    // The target database's frame: working items must match its resolution and start no earlier
    // than it.
    const store::LdbPeriod frame = store::ldb_get_period(db);
    const store::LdbRef working = pass.working(i);
    store::Ldb* w = working.get();
    store::LdbReadLock lock(w);
    // Every entry has items, since the 15:08 flow falls in both hour and day.
    ASSERT_GT(store::ldb_items(w), 0u);
    for (store::Ldr* it = store::ldb_first(w); it; it = store::ldb_next(w, it)) {
      EXPECT_EQ(store::tva_resolution(it->data_span()), frame.resolution);
      EXPECT_LE(store::tva_numentries(it->data_span()), frame.numentries);
      EXPECT_GE(store::tva_x0(it->data_span(), 0, 0), frame.start);
    }
  }
  Pass* passes[] = {&pass};
  ASSERT_TRUE(merge_passes(plan, *aspects_, *domains_, passes).ok());

  // Per period, the octets of each source (on every axis, so that a flow put on the hour's
  // previous axis counts too) and the "total" of the aspect.
  struct Case {
    unsigned period;
    std::map<std::uint32_t, std::uint64_t> octets;
  };
  const Case cases[] = {
      {store::kPeriodHour, {{kInHour, kInHourOctets}}},
      {store::kPeriodDay, {{kInHour, kInHourOctets}, {kEarlier, kEarlierOctets}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    std::map<std::uint32_t, long double> got;
    std::uint64_t sum = 0;
    {
      store::Ldb* db =
          domains_->slots[0]->slots[kIpSrc][store::kUnitOctets].set->dbs[c.period].get();
      store::LdbReadLock lock(db);
      for (store::Ldr* it = store::ldb_first(db); it; it = store::ldb_next(db, it)) {
        // Axis 0 plus axis 1, each in both directions.
        got[ipv4_of(std::string(reinterpret_cast<const char*>(it->key), it->keylen))] =
            store::tva_total(it->data_span(), 0, store::kTvaAll) +
            store::tva_total(it->data_span(), 1, store::kTvaAll);
      }
    }
    ASSERT_EQ(got.size(), c.octets.size());
    for (const auto& [src, octets] : c.octets) {
      ASSERT_EQ(got.count(src), 1u) << src;
      EXPECT_NEAR(static_cast<double>(got[src]), static_cast<double>(octets), 0.5);
      sum += octets;
    }
    const auto total = items(0, store::kUnitOctets, c.period);
    ASSERT_EQ(total.size(), 1u);
    // The single "total" item must equal the period's sum: 1000 for the hour, 1000 + 20000 = 21000
    // for the day.
    EXPECT_NEAR(static_cast<double>(total.begin()->second), static_cast<double>(sum), 0.5);
  }
}

TEST_F(PassTest, APairAspectCountsBothEndsAsSentAndReceived) {
  // A second aspect keyed by the ip component, collected in octets.
  add_aspect(kIp, "ip", {"ip"});
  collect(kIp, store::kUnitOctets);
  Mixed want;
  const std::vector<std::uint8_t> file = generate_mixed(kNow, 80, want);
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  PassCounters counters;
  ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, file, 1, counters).ok());
  EXPECT_EQ(counters.flows, want.flows);

  for (unsigned period : {store::kPeriodHour, store::kPeriodDay}) {
    SCOPED_TRACE(period);
    // Direction 0 is sent and 1 received.
    const auto sent = items(kIp, store::kUnitOctets, period, 0);
    const auto received = items(kIp, store::kUnitOctets, period, 1);
    // The pair key gives one item per host, all twelve.
    ASSERT_EQ(sent.size(), 12u);
    for (const auto& [key, total] : sent) {
      const std::uint32_t address = ipv4_of(key);
      SCOPED_TRACE(address);
      EXPECT_NEAR(static_cast<double>(total), static_cast<double>(want.sent[address]), 0.5);
      EXPECT_NEAR(static_cast<double>(received.at(key)),
                  static_cast<double>(want.received[address]), 0.5);
    }
    // Every flow went in twice, once per side, and so into "total" under the aspect's id.
    const auto total = items(0, store::kUnitOctets, period);
    // A one-byte key holding the aspect id.
    const std::string ip_key(1, static_cast<char>(kIp));
    ASSERT_EQ(total.count(ip_key), 1u);
    EXPECT_NEAR(static_cast<double>(total.at(ip_key)), 2.0 * static_cast<double>(want.octets),
                1.0);
    // A single-field aspect has one side: sources only, in the flow's own direction (sent).
    const auto src = items(kIpSrc, store::kUnitOctets, period, 0);
    ASSERT_EQ(src.size(), want.sent.size());
    for (const auto& [key, octets] : src) {
      EXPECT_NEAR(static_cast<double>(octets), static_cast<double>(want.sent[ipv4_of(key)]), 0.5);
    }
  }
}

TEST_F(PassTest, AKeyFilterCountsOnlyTheKeysItAccepts) {
  // Keys of three components: 17 bytes of address, one of protocol, two of port, as checked below.
  auto web = add_aspect(kWeb, "web", {"ip_src", "protocol", "port_dst"});
  auto ctx = cli::Context::create_system();
  analysis::FilterEnv fenv;
  fenv.out = ctx.get();
  // The aspect's own key filter, unlike the domain filter of the earlier test.
  ASSERT_TRUE(web->filter.replace(fenv, "port dst 80").ok()) << ctx->output();
  collect(kWeb, store::kUnitOctets);
  Mixed want;
  const std::vector<std::uint8_t> file = generate_mixed(kNow, 80, want);
  ASSERT_LT(want.web_octets, want.octets);
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  PassCounters counters;
  ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, file, 2, counters).ok());

  const auto octets = items(kWeb, store::kUnitOctets, store::kPeriodHour);
  ASSERT_EQ(octets.size(), want.web.size());
  for (const auto& [key, total] : octets) {
    ASSERT_EQ(key.size(), 17u + 1 + 2);
    // Protocol 6 (TCP).
    EXPECT_EQ(static_cast<std::uint8_t>(key[17]), 6);
    // The port's two bytes are read low byte first: 80 is 0x50 then 0x00.
    EXPECT_EQ(static_cast<std::uint8_t>(key[18]) | static_cast<std::uint8_t>(key[19]) << 8, 80);
    EXPECT_NEAR(static_cast<double>(total), static_cast<double>(want.web[ipv4_of(key)]), 0.5);
  }
  const auto total = items(0, store::kUnitOctets, store::kPeriodHour);
  // Only port-80 octets count under kWeb.
  EXPECT_NEAR(static_cast<double>(total.at(std::string(1, static_cast<char>(kWeb)))),
              static_cast<double>(want.web_octets), 0.5);
  // The other aspect sees every flow.
  EXPECT_NEAR(static_cast<double>(total.at(std::string(1, static_cast<char>(kIpSrc)))),
              static_cast<double>(want.octets), 0.5);
}

// The text of a file.
std::string contents(const std::string& path) {
  // A file that can't be opened gives an empty string, which lines_of turns into no lines.
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}
// Splits at each newline; a final newline adds no empty line, so "a\nb\n" and "a\nb" both give two
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// The log written while it lives (the console off), and the verbosity it is made with.
class LogCapture {
 public:
  // Sets the process-wide verbosity, log file and daemon flag; the destructor restores the old
  // verbosity and flag but sets the log file to none, not to its earlier value.
  explicit LogCapture(std::uint64_t verbosity) {
    file_ = std::tmpfile();
    saved_verbosity_ = platform::state().verbosity.load();
    saved_daemonized_ = platform::state().daemonized;
    platform::state().verbosity = verbosity;
    platform::state().log_file = file_;
    platform::state().daemonized = true;
  }
  ~LogCapture() {
    platform::state().log_file = nullptr;
    platform::state().daemonized = saved_daemonized_;
    platform::state().verbosity = saved_verbosity_;
    std::fclose(file_);
  }
  // Flushes first so lines still buffered are read too.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }
  // Counts overlapping matches as well, since the search resumes one past each hit.
  std::size_t count(const std::string& what) {
    const std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t saved_verbosity_ = 0;
  bool saved_daemonized_ = false;
};

TEST_F(PassTest, FlowMessagesAreWrittenUpToTheLimitThenSilent) {
  // Every flow of a file made in 1989 is a "Past Flow".
  Expected want;
  // Export time 600000000 lies long before kNow, so every flow is dropped.
  const std::vector<std::uint8_t> file = generate(600000000, 3, 0, want);
  // There must be more flows than the limit of 25 for the silencing to show.
  ASSERT_GT(want.flows, 30u);
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  struct Case {
    std::uint64_t verbosity;
    std::size_t csv_lines, log_lines, limit_lines;
  };
  const std::size_t all = want.flows;
  // At verbosity 0 the CSV stops at 24 lines and the limit message appears once; at 7 every
  // dropped flow reaches CSV and log and no limit applies.
  for (const Case& c : {Case{0, 24, 0, 1}, Case{7, all, all, 0}}) {
    SCOPED_TRACE(c.verbosity);
    // One CSV per verbosity, so the second case never reads the first's lines.
    const std::string csv = dir_ + "/flows" + std::to_string(c.verbosity) + ".csv";
    LogCapture log(c.verbosity);
    {
      // The block ends output before the CSV is read.
      FlowOutput output;
      auto ctx = cli::Context::create_system();
      // The CSV name is given relative to dir_, which is the directory argument.
      ASSERT_TRUE(output.open(*ctx, dir_, "", csv.substr(dir_.size() + 1)).ok()) << ctx->output();
      PassCounters counters;
      ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, file, 1, counters,
                             output_setup(&output, "old.flow"))
                      .ok());
      EXPECT_EQ(counters.dropped, want.flows);
    }
    EXPECT_EQ(lines_of(contents(csv)).size(), c.csv_lines);
    EXPECT_EQ(log.count(": Past Flow\n"), c.log_lines);
    EXPECT_EQ(log.count(" : Dropped Flow Limit (25) reached, halting logging for this router to "
                        "avoid logging bottleneck, check the router for a possible "
                        "misconfiguration\n"),
              c.limit_lines);
  }
}

// One NetFlow 5 packet from 192.0.2.9:2055 with one TCP flow of known fields.
std::vector<std::uint8_t> one_flow_file(std::uint64_t t) {
  std::vector<std::uint8_t> pkt;
  put16(pkt, 5);
  put16(pkt, 1);
  put32(pkt, 3600 * 1000);
  put32(pkt, static_cast<std::uint32_t>(t));
  put32(pkt, 0);
  put32(pkt, 0);
  put32(pkt, 0);
  put32(pkt, 0x0a010203);  // 10.1.2.3
  put32(pkt, 0xc0a80708);  // 192.168.7.8
  put32(pkt, 0x0a090909);  // next hop 10.9.9.9
  put16(pkt, 3);
  put16(pkt, 4);
  put32(pkt, 7);
  put32(pkt, 7000);
  // First and last 300 and 240 s before the export: 15:05:00 and 15:06:00 at kNow, 60 s apart.
  put32(pkt, 3600 * 1000 - 300 * 1000);
  put32(pkt, 3600 * 1000 - 240 * 1000);
  put16(pkt, 1234);
  put16(pkt, 80);
  pkt.push_back(0);
  // TCP flags 0x12, which the CSV shows as 18.
  pkt.push_back(0x12);
  pkt.push_back(6);
  // ToS 4, then AS numbers 64512 and 64513 and masks 24 and 16.
  pkt.push_back(4);
  put16(pkt, 64512);
  put16(pkt, 64513);
  pkt.push_back(24);
  pkt.push_back(16);
  put16(pkt, 0);
  return entry(pkt);
}

TEST_F(PassTest, CsvOutputHasTheColumnsOfEachFlow) {
  const std::vector<std::uint8_t> file = one_flow_file(kNow);
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  {
    FlowOutput output;
    auto ctx = cli::Context::create_system();
    ASSERT_TRUE(output.open(*ctx, dir_, "", "flows.csv").ok()) << ctx->output();
    PassCounters counters;
    ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, file, 1, counters,
                             output_setup(&output, "one.flow")).ok());
    EXPECT_EQ(counters.flows, 1u);
  }
  // Seconds of first and last, which the CSV repeats next to the formatted times.
  const std::uint64_t first = kNow - 300, last = kNow - 240;
  const std::string want = "5,0,0,0,0,192.0.2.9,2055,2026-03-14 15:05:00," + std::to_string(first) +
                           ",2026-03-14 15:06:00," + std::to_string(last) +
                           ",60,7,7000,10.1.2.3,192.168.7.8,1234,80,18,6,4,64512,64513,0,0,"
                           "10.9.9.9,3,4,Other,0,Other,0,0,80,80,0\n";
  EXPECT_EQ(contents(dir_ + "/flows.csv"), want);
}

// Entries the passes can't use, between two good entries of one flow each: a bad family or an
// unsupported flow version skips only that entry, with its line; a bad entry length refuses the
// whole file before anything is counted.
TEST_F(PassTest, UnusableEntriesAreLoggedAndSkippedOrRefuseTheFile) {
  const std::vector<std::uint8_t> good = one_flow_file(kNow);
  // Each bad entry starts right after the first good one, at this offset.
  const std::string at = std::to_string(good.size());
  const std::uint8_t exporter[4] = {192, 0, 2, 9};
  // Wraps any packet bytes as an entry from the good file's exporter.
  auto with_packet = [&](std::vector<std::uint8_t> packet) {
    std::vector<std::uint8_t> e;
    flow::append_flow_entry(e, flow::ipv4_mapped(exporter), 2055, packet);
    return e;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bad;
    int code;
    std::uint64_t flows, bad_entries;
    std::string line;  // with the file's size in place of "%N"
  };
  // The skipped cases give code 200 with two flows and one bad entry; the refused ones give 400
  // with nothing counted.
  const Case cases[] = {
      {"family 5", {0, 0, 0, 13, 5, 0, 0, 0, 0, 0, 0, 0, 5}, 200, 2, 1,
       "Peer IP Version 5 is not supported, packet length 13 at position " + at + "\n"},
      {"version 3", with_packet({0, 3, 0, 0}), 200, 2, 1,
       "Flow version 3 (0x3) is not supported at position " + at + "\n"},
      {"version 11", with_packet({0, 11, 0, 0}), 200, 2, 1,
       "Flow version 11 (0xb) is not supported at position " + at + "\n"},
      {"a packet of one byte", with_packet({5}), 200, 2, 1,
       "Flow version 0 (0x0) is not supported at position " + at + "\n"},
      {"length 5", {0, 0, 0, 5, 4, 0, 0}, 400, 0, 0,
       "Received a bad-length (5) QARVO header in %N bytes flow file at position " + at + "\n"},
      {"length past the end", {0, 0, 1, 0, 4, 192, 0, 2, 9, 8, 7, 0, 5}, 400, 0, 0,
       "Received a bad-length (256) QARVO header in %N bytes flow file at position " + at + "\n"},
  };
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      // good + bad + good, so a skipped entry still leaves 2 flows.
      std::vector<std::uint8_t> file = good;
      append(file, c.bad);
      append(file, good);
      std::string line = c.line;
      // %N becomes this case's file size, which differs with the bad entry's length.
      if (const std::size_t n = line.find("%N"); n != std::string::npos) {
        line.replace(n, 2, std::to_string(file.size()));
      }
      // The octets stored so far: each good entry adds 7000.
      auto stored = [&] {
        long double sum = 0;
        for (const auto& [key, octets] : items(kIpSrc, store::kUnitOctets, store::kPeriodHour)) {
          sum += octets;
        }
        return static_cast<double>(sum);
      };
      // Databases carry over between cases and thread counts, so the check is on the increase.
      const double before = stored();
      LogCapture log(0);
      PassCounters counters;
      // A refused file counts no flow and stores nothing, not even the good entry before the bad
      // one.
      EXPECT_EQ(analyze_data(plan, *aspects_, *domains_, file, threads, counters).code(), c.code);
      EXPECT_EQ(counters.flows, c.flows);
      EXPECT_EQ(counters.bad_entries, c.bad_entries);
      EXPECT_NEAR(stored() - before, 7000.0 * static_cast<double>(c.flows), 0.5);
      // Exactly one such line, with either thread count.
      EXPECT_EQ(log.count(line), 1u) << log.text();
    }
  }
}

TEST_F(PassTest, AFileFullOfBadEntriesLogsOnlyUpToTheLimit) {
  std::vector<std::uint8_t> file;
  // Thirteen bytes forming one unusable entry; the 100 copies sit at offsets 0, 13, 26, and so on.
  const std::vector<std::uint8_t> bad_family = {0, 0, 0, 13, 7, 0, 0, 0, 0, 0, 0, 0, 5};
  for (int i = 0; i < 100; ++i) append(file, bad_family);
  append(file, one_flow_file(kNow));
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  LogCapture log(7);
  PassCounters counters;
  ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, file, 1, counters,
                           output_setup(nullptr, "bad.flow"))
                  .ok());
  EXPECT_EQ(counters.bad_entries, 100u);
  EXPECT_EQ(counters.flows, 1u);
  // 24 skip lines, the first at position 0, then one limit message, while all 100 are still
  // counted.
  EXPECT_EQ(log.count("Peer IP Version 7 is not supported, packet length 13 at position "), 24u);
  EXPECT_EQ(log.count("Peer IP Version 7 is not supported, packet length 13 at position 0\n"), 1u);
  EXPECT_EQ(log.count("bad.flow : Bad Entry Limit (25) reached, halting logging of unusable "
                      "entries of this pass\n"),
            1u);
}

// Each pass logs the frames of the collected periods (hour and day) as it starts reading, from
// verbosity 5.
TEST_F(PassTest, EachPassLogsItsPeriodFrames) {
  Expected want;
  const std::vector<std::uint8_t> file = generate(kNow, 40, 0, want);
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  // Hour frame 15:00 to 16:00 in 360 entries of 10 s (3600 s); day frame in 288 entries of 300 s
  // (86400 s).
  const std::string hour =
      "New Periods: start: 2026-03-14 15:00:00 UTC, end: 2026-03-14 16:00:00 UTC, length: 3600 "
      "(60 minutes), resolution: 10, numentries: 360\n";
  const std::string day =
      "New Periods: start: 2026-03-14 00:00:00 UTC, end: 2026-03-15 00:00:00 UTC, length: 86400 "
      "(1440 minutes), resolution: 300, numentries: 288\n";
  struct Case {
    std::uint64_t verbosity;
    unsigned threads;
    std::size_t per_pass;  // lines of each frame per pass
  };
  // Verbosity 4 logs no frame; 5 logs each frame once per pass, one pass per thread.
  for (const Case& c : {Case{4, 1, 0}, Case{5, 1, 1}, Case{5, 2, 1}}) {
    SCOPED_TRACE(std::to_string(c.verbosity) + "/" + std::to_string(c.threads));
    LogCapture log(c.verbosity);
    PassCounters counters;
    ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, file, c.threads, counters).ok());
    // Two frames per pass.
    EXPECT_EQ(log.count("New Periods: "), 2 * c.threads * c.per_pass) << log.text();
    for (unsigned pass = 0; pass < c.threads; ++pass) {
      char index[16];
      // Each pass's lines start with its index, [00] and [01] with two threads.
      std::snprintf(index, sizeof index, "[%02u] ", pass);
      EXPECT_EQ(log.count(index + hour), c.per_pass) << log.text();
      EXPECT_EQ(log.count(index + day), c.per_pass) << log.text();
    }
  }
}

TEST_F(PassTest, XmlOutputParsesAndHoldsEveryFlow) {
  // Two exporters taking turns: a flow set per change; two runs append to the same file.
  Expected want;
  const std::vector<std::uint8_t> file = generate(kNow, 30, 0, want);
  const Plan plan = plan_for_site(kSite, *aspects_, *domains_, kNow);
  // The first tag holds &, <, > and "--", so the parse below succeeds only if the tag is written
  // in a form XML accepts.
  for (const char* tag : {"a&b--<c>.flow", "second.flow"}) {
    FlowOutput output;
    auto ctx = cli::Context::create_system();
    ASSERT_TRUE(output.open(*ctx, dir_, "flows.xml", "").ok()) << ctx->output();
    PassCounters counters;
    ASSERT_TRUE(analyze_data(plan, *aspects_, *domains_, file, 2, counters,
                             output_setup(&output, std::string(tag))).ok());
  }
  const std::string xml = contents(dir_ + "/flows.xml");
  // The file starts with the XML declaration, then a generator comment.
  ASSERT_EQ(xml.rfind("<?xml version=\"1.0\" ?>\n<!-- Generated by QARVO Qarvo ", 0), 0u) << xml;
  // A real parser, on the flow sets wrapped in one root element: it prints the flows, their
  // octets and the next-hop elements that carry an address.
  const std::string script =
      "import sys, xml.etree.ElementTree as E\n"
      "t = open(sys.argv[1]).read()\n"
      "r = E.fromstring('<root>' + t[t.index('?>') + 2:] + '</root>')\n"
      "f = r.findall('flowset/flow')\n"
      "print(len(r.findall('flowset')) > 2, len(f), sum(int(x.find('counters/octets').text) for x in f),"
      " len([x for x in f if x.find('nexthop').get('address') and x.find('bgpnexthop').get('address')]))\n";
  // The script wraps everything after the declaration in one root, as the flow sets follow one
  // another with none, and prints whether there are more than two sets, the flows, their octet sum
  // and the flows with both next-hop addresses.
  const std::string py = dir_ + "/parse.py";
  std::FILE* pf = std::fopen(py.c_str(), "w");
  ASSERT_NE(pf, nullptr);
  std::fputs(script.c_str(), pf);
  std::fclose(pf);
  // stderr is joined to the output, so a parse error shows as a mismatch.
  std::FILE* p = ::popen(("python3 " + py + " " + dir_ + "/flows.xml 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Zeroed, and at most 511 bytes read.
  char out[512] = {};
  const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
  ::pclose(p);
  // Two runs write each flow once per run: twice the generator's flows and octets, each flow with
  // both next-hop addresses.
  EXPECT_EQ(std::string(out, n), "True " + std::to_string(2 * want.flows) + " " +
                                     std::to_string(2 * want.octets_total) + " " +
                                     std::to_string(2 * want.flows) + "\n");
}

}  // namespace
}  // namespace qarvo::engine
