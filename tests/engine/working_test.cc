// A pass's working groups against the plain way of counting: one tva_insert per flow into an
// item framed by the whole window.
#include "engine/working.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <vector>

#include "store/ldb_index.h"
#include "store/tva.h"

namespace qarvo::engine {
namespace {

constexpr std::uint64_t kHour = 1'700'000'000 - 1'700'000'000 % 3600;
constexpr std::uint64_t kDay = kHour - 7200;

const std::array<PlanWindow, store::kPeriodCount>& windows() {
  static const std::array<PlanWindow, store::kPeriodCount> w = [] {
    std::array<PlanWindow, store::kPeriodCount> out{};
    out[store::kPeriodHour] = {kHour, kHour + 3600, 10, 360};
    out[store::kPeriodDay] = {kDay, kDay + 90000, 300, 300};
    return out;
  }();
  return w;
}

struct Flow {
  std::uint64_t first, last;
  std::uint64_t octets, packets;
  unsigned direction;
  std::uint8_t key;
};

// Flows chosen for the edges of the arithmetic: one bin, many bins, a bin boundary at either
// end, starting before a window, ending after it or exactly at its end, outside it, a unit of
// value 0, both directions, several flows per key.
const Flow kFlows[] = {
    {kHour + 5, kHour + 5, 1000, 2, 0, 1},            // an instant
    {kHour + 12, kHour + 18, 700, 1, 0, 1},           // inside one bin
    {kHour + 15, kHour + 47, 3333, 7, 1, 1},          // three bins, ends inside the last
    {kHour + 20, kHour + 60, 4000, 4, 0, 2},          // ends on a bin boundary
    {kHour - 25, kHour + 35, 6000, 3, 0, 2},          // starts before the hour
    {kHour + 3590, kHour + 3650, 900, 9, 1, 3},       // ends after the hour, inside the day
    {kHour + 3550, kHour + 3600, 500, 5, 0, 3},       // ends exactly at the hour's end
    {kHour + 1000, kHour + 1299, 12345, 0, 0, 4},     // packets 0: not counted in packets
    {kDay - 400, kDay + 100, 800, 8, 1, 4},           // starts before the day
    {kDay + 89990, kDay + 90100, 1100, 11, 0, 5},     // ends after the day
    {kDay - 500, kDay - 100, 50, 1, 0, 5},            // before every window
    {kHour + 100, kHour + 1900, 99991, 101, 1, 2},    // 180 bins of the hour, 7 of the day
    {kHour + 3, kHour + 3, 1, 1, 1, 1},               // direction 1 of key 1
};

struct MemberCase {
  std::uint8_t unit, period;
};
const MemberCase kMembers[] = {{store::kUnitOctets, store::kPeriodHour},
                               {store::kUnitPackets, store::kPeriodHour},
                               {store::kUnitOctets, store::kPeriodDay},
                               {store::kUnitPackets, store::kPeriodDay}};

std::uint64_t value(const Flow& f, std::uint8_t unit) {
  return unit == store::kUnitOctets ? f.octets : f.packets;
}

std::vector<std::uint8_t> full_item(const PlanWindow& w) {
  std::vector<std::uint8_t> data(store::tva_size(1, 2, w.numentries));
  store::tva_init(data, w.start, w.end, w.resolution, 1, 2, w.numentries);
  return data;
}

class WorkingGroupTest : public testing::Test {
 protected:
  WorkingGroupTest() : group_(kKeyLen, members(), windows()) { fill(group_, kFlows, slots_); }

  static void fill(WorkingGroup& group, std::span<const Flow> flows,
                   std::map<std::uint8_t, std::uint32_t>& slots) {
    for (const Flow& f : flows) {
      std::array<std::uint64_t, kUnitSlots> values{};
      values[store::kUnitOctets] = f.octets;
      values[store::kUnitPackets] = f.packets;
      FlowSpread spread;
      spread.prepare(windows(), group.period_mask(),
                     (1u << store::kUnitOctets) | (1u << store::kUnitPackets), f.first, f.last,
                     values);
      if (!group.touched_by(spread)) continue;
      const std::vector<std::uint8_t> k = key(f.key);
      const std::uint32_t slot = group.slot(k.data(), store::ldb_key_hash(k.data(), kKeyLen));
      slots[f.key] = slot;
      group.add(slot, spread, f.direction);
    }
  }

  static constexpr std::uint32_t kKeyLen = 17;
  static std::vector<std::uint8_t> key(std::uint8_t k) {
    std::vector<std::uint8_t> bytes(kKeyLen, 0xA5);
    bytes[kKeyLen - 1] = k;
    return bytes;
  }
  static std::vector<WorkingGroup::Member> members() {
    std::vector<WorkingGroup::Member> out;
    for (std::size_t m = 0; m < std::size(kMembers); ++m) {
      out.push_back({kMembers[m].unit, kMembers[m].period, m});
    }
    return out;
  }
  // The plain way: every flow of the key inserted into an item framed by the whole window.
  static std::vector<std::uint8_t> reference(const MemberCase& mc, std::uint8_t k,
                                             bool all_keys = false,
                                             std::span<const Flow> flows = kFlows) {
    const PlanWindow& w = windows()[mc.period];
    std::vector<std::uint8_t> data = full_item(w);
    for (const Flow& f : flows) {
      if ((!all_keys && f.key != k) || value(f, mc.unit) == 0) continue;
      if (f.last < w.start || f.first >= w.end) continue;
      store::tva_insert(data, f.first, f.last, static_cast<long double>(value(f, mc.unit)),
                        f.direction);
    }
    return data;
  }

  // Every member's item of every key against the plain way.
  static void expect_items_as_reference(const WorkingGroup& group,
                                        const std::map<std::uint8_t, std::uint32_t>& slots,
                                        std::span<const Flow> flows) {
    for (std::size_t m = 0; m < std::size(kMembers); ++m) {
      const MemberCase& mc = kMembers[m];
      const PlanWindow& w = windows()[mc.period];
      for (const auto& [k, slot] : slots) {
        SCOPED_TRACE(testing::Message() << "member " << m << " key " << unsigned{k});
        const std::vector<std::uint8_t> want = reference(mc, k, false, flows);
        const std::vector<std::uint8_t> item = group.item(m, slot);
        if (store::tva_inserts(want, 0) == 0) {
          EXPECT_TRUE(item.empty());
          continue;
        }
        ASSERT_FALSE(item.empty());
        ASSERT_TRUE(store::tva_valid(item));
        // Framed by the bins the key reached, on the window's bin boundaries.
        EXPECT_EQ(store::tva_resolution(item), w.resolution);
        EXPECT_LE(store::tva_numentries(item), w.numentries);
        EXPECT_EQ((store::tva_x0(item, 0, 0) - w.start) % w.resolution, 0u);
        EXPECT_LE(store::tva_xn(item, 0, 0), w.end);
        EXPECT_EQ(store::tva_inserts(item, 0), store::tva_inserts(want, 0));
        std::vector<std::uint8_t> got = full_item(w);
        store::tva_merge(got, item, 1);
        for (unsigned d = 0; d < 2; ++d) {
          EXPECT_EQ(store::tva_total(item, 0, d), store::tva_total(want, 0, d)) << "direction " << d;
          if (store::tva_total(want, 0, d) == 0) continue;
          EXPECT_EQ(store::tva_xf(got, 0, d), store::tva_xf(want, 0, d));
          EXPECT_EQ(store::tva_xl(got, 0, d), store::tva_xl(want, 0, d));
          for (std::uint64_t b = 0; b < w.numentries; ++b) {
            ASSERT_EQ(store::tva_bin(got, 0, d, b), store::tva_bin(want, 0, d, b))
                << "direction " << d << " bin " << b;
          }
        }
      }
    }
  }

  WorkingGroup group_;
  std::map<std::uint8_t, std::uint32_t> slots_;
};

TEST_F(WorkingGroupTest, ItemsEqualOneInsertPerFlowIntoTheWholeWindow) {
  ASSERT_EQ(group_.keys(), 5u);
  expect_items_as_reference(group_, slots_, kFlows);
}

TEST_F(WorkingGroupTest, ManyKeysReachingFurtherAndFurtherStillEqualThePlainWay) {
  // Keys whose flows land all over both windows, so that their bins are moved to larger blocks
  // again and again, and the blocks they give up serve other keys.
  std::mt19937 rng(7);
  std::vector<Flow> flows;
  for (unsigned i = 0; i < 4000; ++i) {
    const std::uint64_t first = kDay - 600 + rng() % 91000;
    const std::uint64_t last = first + (rng() % 4 == 0 ? rng() % 2000 : rng() % 40);
    flows.push_back({first, last, 1 + rng() % 100000, rng() % 50, static_cast<unsigned>(rng() % 2),
                     static_cast<std::uint8_t>(rng() % 200)});
  }
  WorkingGroup group(kKeyLen, members(), windows());
  std::map<std::uint8_t, std::uint32_t> slots;
  fill(group, flows, slots);
  ASSERT_GT(slots.size(), 150u);
  expect_items_as_reference(group, slots, flows);
}

TEST_F(WorkingGroupTest, AddAllSumsEveryKeyAsTheAspectTotal) {
  for (std::size_t m = 0; m < std::size(kMembers); ++m) {
    SCOPED_TRACE(m);
    const PlanWindow& w = windows()[kMembers[m].period];
    std::vector<std::uint8_t> got = full_item(w);
    ASSERT_TRUE(group_.add_all(m, got));
    const std::vector<std::uint8_t> want = reference(kMembers[m], 0, true);
    EXPECT_EQ(store::tva_inserts(got, 0), store::tva_inserts(want, 0));
    for (unsigned d = 0; d < 2; ++d) {
      EXPECT_EQ(store::tva_total(got, 0, d), store::tva_total(want, 0, d));
      EXPECT_EQ(store::tva_xf(got, 0, d), store::tva_xf(want, 0, d));
      EXPECT_EQ(store::tva_xl(got, 0, d), store::tva_xl(want, 0, d));
      for (std::uint64_t b = 0; b < w.numentries; ++b) {
        ASSERT_NEAR(*store::tva_bin(got, 0, d, b), *store::tva_bin(want, 0, d, b), 1e-6)
            << "direction " << d << " bin " << b;
      }
    }
  }
}

TEST_F(WorkingGroupTest, ClearForgetsEveryKey) {
  group_.clear();
  EXPECT_EQ(group_.keys(), 0u);
  std::vector<std::uint8_t> total = full_item(windows()[store::kPeriodHour]);
  EXPECT_FALSE(group_.add_all(0, total));
}

}  // namespace
}  // namespace qarvo::engine
