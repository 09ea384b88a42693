/*
 * Tests the time value array item: a 96-byte header, one 60-byte cell per axis and direction, then
 * rows of doubles holding binned values. Golden builds the expected bytes field by field, and make
 * creates fresh items. Tests fill items with tva_insert, combine them with tva_merge or
 * TvaMergeSources, shift them with tva_rotate, and copy into the "last" block with tva_sync_last.
 * Later tests read statistics and percentiles back from the bins, capture text output through a
 * string-collecting MessageSink, and rank stored items through the database's sorted view. Some
 * tests change TZ and the platform cycle source, which are process-wide.
 */
#include "store/tva.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/message_sink.h"
#include "platform/state.h"
#include "store/ldb.h"
#include "store/ldb_env.h"
#include "store/ldb_impl.h"
#include "store/tva_format.h"
#include "store/tva_show.h"

namespace qarvo::store {
namespace {

// ---- The layout written out by hand, field by field
// ----------------------------------------------
class Golden {
 public:
  // All bytes start at zero, so any field a test does not set stays zero, as it does in a fresh or
  // untouched item.
  explicit Golden(std::size_t size) : b_(size, 0) {}
  // Keeps only the low 8 bits of v.
  void u8(std::size_t off, unsigned v) { b_[off] = static_cast<std::uint8_t>(v); }
  // Little-endian: byte i takes bits 8i to 8i+7, so 300 is written as 2c 01 00 00.
  void u32(std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u64(std::size_t off, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b_[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Copies the IEEE bit pattern unchanged, then stores it little-endian like any u64.
  void f64(std::size_t off, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    u64(off, bits);
  }
  // x87 extended: 64-bit mantissa with explicit integer bit, then sign and 15-bit exponent
  // (bias 16383); two zero bytes pad the 12-byte slot. Only positive values here.
  void ld(std::size_t off, double v) {
    // Returns early on zero, leaving all twelve bytes zero, which is the extended encoding of +0.
    if (v == 0) return;
    int e = 0;
    const double m = std::frexp(v, &e);  // v = m x 2^e, 0.5 <= m < 1
    // Worked example for 300: frexp gives m = 0.5859375 and e = 9, and m x 2^64 sets the top
    // (integer) bit of the mantissa. Since 300 = 1.171875 x 2^8, the stored exponent is 9 - 1 +
    // 16383 = 16391.
    u64(off, static_cast<std::uint64_t>(std::ldexp(m, 64)));
    const unsigned exp = static_cast<unsigned>(e - 1 + 16383);
    b_[off + 8] = static_cast<std::uint8_t>(exp);
    b_[off + 9] = static_cast<std::uint8_t>(exp >> 8);
  }
  // One cell at its index: x0, xn, xf, xl, caches, total.
  void cell(unsigned index, std::uint64_t x0, std::uint64_t xn, std::uint64_t xf, std::uint64_t xl,
            double min, double max, double tot) {
    // Cells follow the 96-byte header at 60 bytes each: four u64 times, then min and max doubles,
    // then a 12-byte total. The golden tests use index = axis x directions + direction, so cell 1
    // is axis 0, direction 1.
    const std::size_t c = 96 + 60 * index;
    u64(c, x0);
    u64(c + 8, xn);
    u64(c + 16, xf);
    u64(c + 24, xl);
    f64(c + 32, min);
    f64(c + 40, max);
    ld(c + 48, tot);
  }
  const std::vector<std::uint8_t>& bytes() const { return b_; }

 private:
  std::vector<std::uint8_t> b_;
};

// Sizes the buffer with tva_size and lets tva_init write the header and the empty cells.
std::vector<std::uint8_t> make(std::uint64_t start, std::uint64_t end, std::uint32_t dx,
                               unsigned kind, unsigned dirs, std::uint32_t n) {
  std::vector<std::uint8_t> t(tva_size(kind, dirs, n));
  tva_init(t, start, end, dx, kind, dirs, n);
  return t;
}

// Two hex digits per byte with a newline after every 12 bytes, so a failing EXPECT_EQ shows both
// items in rows that line up.
std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    s += buf;
    if (i % 12 == 11) s += '\n';
  }
  return s;
}

// The offset of the first byte that differs (or the shorter length); -1 when equal.
long first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Compares only the common prefix. Equal prefixes with different lengths report the shorter
  // length.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// Cells number kind x directions. Rows exist only for the rotating axes, min(kind, 2) x
// directions, each with numentries doubles. An unsupported kind or direction count gives 0. For
// example, kind 3 with 2 directions has 6 cells but only 4 rows.
TEST(TvaFormat, SizeByKindAndDirections) {
  EXPECT_EQ(tva_size(1, 1, 10), 96u + 60 + 80);
  EXPECT_EQ(tva_size(2, 2, 4), 96u + 240 + 128);
  EXPECT_EQ(tva_size(3, 2, 4), 96u + 360 + 128);  // no detail rows for the "last" block
  EXPECT_EQ(tva_size(3, 2, 0), 96u + 360);
  EXPECT_EQ(tva_size(0, 1, 4), 0u);
  EXPECT_EQ(tva_size(4, 1, 4), 0u);
  EXPECT_EQ(tva_size(1, 3, 4), 0u);
}

TEST(TvaFormat, GoldenTvaKind3AfterOneInsert) {
  // Two directions, axes of 1200 s in 300 s bins; one flow of 300 over [1300, 1600] received.
  auto t = make(1200, 2400, 300, 3, 2, 4);
  tva_insert(t, 1300, 1600, 300, 1);

  // 96 header bytes, 6 cells of 60, and 4 rows of 4 doubles.
  Golden g(96 + 6 * 60 + 4 * 4 * 8);
  // Header bytes: 2 is the cell count, 3 the kind, 4 the directions, 5 the rotating axes. Byte 0,
  // the current physical axis, stays 0. dx is a u32 at 8 and numentries a u32 at 12.
  g.u8(2, 6);
  g.u8(3, 3);
  g.u8(4, 2);
  g.u8(5, 2);
  g.u32(8, 300);
  g.u32(12, 4);
  // Totals are 12-byte long doubles at 16 + 12 x axis, with slot 3 (offset 52) holding all axes
  // together. Insert counts are u64 at 64 + 8 x axis, with offset 88 holding the overall count.
  g.ld(16, 300);  // axis 0 total
  g.ld(52, 300);  // grand total
  g.u64(64, 1);   // axis 0 inserts
  g.u64(88, 1);
  // An empty cell has xf at the axis end and xl at its start, so first comes after last. Its min
  // cache is -1 and its max is 0.
  g.cell(0, 1200, 2400, 2400, 1200, -1, 0, 0);
  g.cell(1, 1200, 2400, 1300, 1600, -1, 0, 300);
  // The previous axis is the window of the same length that ends where the current one starts: [0,
  // 1200).
  g.cell(2, 0, 1200, 1200, 0, -1, 0, 0);
  g.cell(3, 0, 1200, 1200, 0, -1, 0, 0);
  // Cells 4 and 5 ("last") stay zero. Rows: cell 0, 1, 2, 3 of 4 doubles each.
  const std::size_t row1 = 96 + 360 + 1 * 32;
  // The flow runs at 1 per second: 200 of its 300 s fall in bin [1200, 1500) and 100 in [1500,
  // 1800).
  g.f64(row1, 200);      // [1300, 1500) at rate 1
  g.f64(row1 + 8, 100);  // [1500, 1600)
  EXPECT_EQ(hex(t), hex(g.bytes()));
}

TEST(TvaFormat, GoldenSingleAndCounter) {
  auto single = make(600, 1200, 60, 1, 1, 10);
  tva_insert(single, 630, 630, 2.5, 7);  // an unknown direction counts as direction 0
  Golden gs(96 + 60 + 80);
  gs.u8(2, 1);
  gs.u8(3, 1);
  gs.u8(4, 1);
  gs.u8(5, 1);
  gs.u32(8, 60);
  gs.u32(12, 10);
  gs.ld(16, 2.5);
  gs.ld(52, 2.5);
  gs.u64(64, 1);
  gs.u64(88, 1);
  // An instant has xf equal to xl. Its value lands in the first bin, [600, 660).
  gs.cell(0, 600, 1200, 630, 630, -1, 0, 2.5);
  gs.f64(96 + 60, 2.5);
  EXPECT_EQ(hex(single), hex(gs.bytes()));

  auto counter = make(3600, 7200, 0, 2, 2, 0);
  tva_insert(counter, 3000, 4000, 1000, 0);  // 600 s before the current axis, 400 s inside
  Golden gc(96 + 240);
  gc.u8(2, 4);
  gc.u8(3, 2);
  gc.u8(4, 2);
  gc.u8(5, 2);
  // The current axis total (offset 16) gets the 400 s inside [3600, 7200); the previous axis total
  // (offset 28) gets the 600 s before it. Each axis touched counts one insert, so the overall
  // count is 2.
  gc.ld(16, 400);
  gc.ld(28, 600);
  gc.ld(52, 1000);
  gc.u64(64, 1);
  gc.u64(72, 1);
  gc.u64(88, 2);
  // The current cell's xf is clipped to the axis start, 3600, rather than the flow's 3000.
  gc.cell(0, 3600, 7200, 3600, 4000, -1, 0, 400);
  gc.cell(1, 3600, 7200, 7200, 3600, -1, 0, 0);
  // The previous cell's span is [3000, 3600], clipped at the boundary.
  gc.cell(2, 0, 3600, 3000, 3600, -1, 0, 600);
  gc.cell(3, 0, 3600, 3600, 0, -1, 0, 0);
  EXPECT_EQ(hex(counter), hex(gc.bytes()));
}

TEST(TvaFormat, ValidChecksShapeAgainstLength) {
  const auto good = make(0, 1200, 300, 3, 2, 4);
  EXPECT_TRUE(tva_valid(good));
  // The quick check against an expected shape accepts the item of that shape only.
  const TvaShape shape = tva_shape(3, 2, 4, 300, 0);
  EXPECT_TRUE(tva_has_shape(good, shape));
  // Setting byte 0 to 1 makes physical axis 1 the current one, and the shape still matches. Which
  // axis is current is not part of the shape.
  auto previous_current = good;
  previous_current[0] = 1;
  EXPECT_TRUE(tva_has_shape(previous_current, shape));
  // Each other shape differs from the item in exactly one of kind, directions or numentries.
  for (const TvaShape& other : {tva_shape(2, 2, 4, 300, 0), tva_shape(3, 1, 4, 300, 0),
                                tva_shape(3, 2, 5, 300, 0), tva_shape(0, 2, 4, 300, 0)}) {
    EXPECT_FALSE(tva_has_shape(good, other)) << other.kind << " " << other.dirs << " " << other.n;
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  // Each spoil breaks one header field or the length. Both the full validity check and the shape
  // check must refuse every case. "numentries huge" sets the top byte of the u32, so the required
  // length far exceeds the buffer.
  const Case cases[] = {
      {"short", [](auto& b) { b.pop_back(); }},
      {"long", [](auto& b) { b.push_back(0); }},
      {"header only", [](auto& b) { b.resize(50); }},
      {"numentries", [](auto& b) { b[12] = 5; }},
      {"numentries huge", [](auto& b) { b[15] = 0xff; }},
      {"kind 0", [](auto& b) { b[3] = 0; }},
      {"kind 4", [](auto& b) { b[3] = 4; }},
      {"directions 3", [](auto& b) { b[4] = 3; }},
      {"cell count", [](auto& b) { b[2] = 4; }},
      {"rotating", [](auto& b) { b[5] = 3; }},
      {"current axis", [](auto& b) { b[0] = 2; }},
  };
  for (const Case& c : cases) {
    auto b = good;
    c.spoil(b);
    EXPECT_FALSE(tva_valid(b)) << c.name;
    EXPECT_FALSE(tva_has_shape(b, shape)) << c.name;
  }
}

// ---- Insert, merge, rotate
// -------------------------------------------------------------------------

std::vector<double> row(const std::vector<std::uint8_t>& t, unsigned axis, unsigned d) {
  // Reads all numentries bins of one axis and direction through the pointers tva_bin returns.
  std::vector<double> r;
  for (std::uint64_t i = 0; i < tva_numentries(t); ++i) r.push_back(*tva_bin(t, axis, d, i));
  return r;
}

TEST(Tva, InsertSpreadsByTimeFromTheAxisStart) {
  // The axis starts at 1000, not a multiple of the 300 s resolution: bins are [1000, 1300), ...
  struct Case {
    const char* name;
    std::uint64_t s, e;
    double v;
    std::vector<double> bins;  // current axis
    double total;
  };
  const Case cases[] = {
      {"inside one bin", 1010, 1100, 90, {90, 0, 0, 0}, 90},
      {"one instant", 1300, 1300, 5, {0, 5, 0, 0}, 5},
      {"three bins", 1200, 1900, 700, {100, 300, 300, 0}, 700},
      {"ends on a boundary", 1150, 1600, 450, {150, 300, 0, 0}, 450},
      {"starts before the axis", 900, 1100, 200, {100, 0, 0, 0}, 100},
      {"ends after the axis", 2100, 2300, 200, {0, 0, 0, 100}, 100},
      {"wholly before", 100, 999, 50, {0, 0, 0, 0}, 0},
      {"at the axis end", 2200, 2300, 50, {0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bins are [1000, 1300), [1300, 1600), [1600, 1900), [1900, 2200). Kind 1 has no previous
    // axis, so any part of a flow outside [1000, 2200) is dropped. "three bins": 1200 to 1900 at
    // 1/s gives 100, 300, 300. "starts before": only 100 s of 200 remain. "at the axis end": 2200
    // lies outside the half-open axis.
    auto t = make(1000, 2200, 300, 1, 1, 4);
    tva_insert(t, c.s, c.e, c.v, 0);
    EXPECT_EQ(row(t, 0, 0), c.bins);
    // Only one cell is in use, so the cell total and the grand total (kTvaAll, kTvaAll) must
    // agree.
    EXPECT_DOUBLE_EQ(static_cast<double>(tva_total(t, 0, 0)), c.total);
    EXPECT_DOUBLE_EQ(static_cast<double>(tva_total(t, kTvaAll, kTvaAll)), c.total);
  }
}

TEST(Tva, InsertCoversBothAxesAndTracksSpan) {
  auto t = make(1200, 2400, 300, 2, 2, 4);  // previous [0, 1200)
  // 200 over [1100, 1300] at 1/s puts 100 in each axis, and each axis counts one insert.
  tva_insert(t, 1100, 1300, 200, 0);
  EXPECT_DOUBLE_EQ(static_cast<double>(tva_total(t, 0, 0)), 100);
  EXPECT_DOUBLE_EQ(static_cast<double>(tva_total(t, 1, 0)), 100);
  EXPECT_EQ(tva_inserts(t, kTvaAll), 2u);
  // Each axis records the flow's span clipped to its own bounds: [1200, 1300] here, and [1100,
  // 1200] on the previous axis.
  EXPECT_EQ(tva_xf(t, 0, 0), 1200u);
  EXPECT_EQ(tva_xl(t, 0, 0), 1300u);
  EXPECT_EQ(tva_xf(t, 1, 0), 1100u);
  EXPECT_EQ(tva_xl(t, 1, 0), 1200u);
  // The previous axis bins run from [0, 300) to [900, 1200), so its 100 sits in the last bin.
  EXPECT_EQ(row(t, 1, 0), (std::vector<double>{0, 0, 0, 100}));
  // A fresh direction: first after last, and no statistics.
  EXPECT_GT(tva_xf(t, 0, 1), tva_xl(t, 0, 1));
  EXPECT_EQ(tva_average(t, 0, 1), 0);
  EXPECT_EQ(tva_minimum(t, 0, 1), 0);
  EXPECT_EQ(tva_maximum(t, 0, 1), 0);
}

TEST(Tva, CorruptResolutionStaysInsideTheItem) {
  // A file whose axis is far longer than its rows (dx changed under it): writes land in the row.
  auto t = make(0, 1'000'000, 300, 1, 1, 4);
  std::vector<std::uint8_t> guarded = t;
  guarded.resize(t.size() + 64, 0xee);
  // The view is limited to the item's length. The 64 0xee bytes after it catch any write past the
  // end.
  TvaBytes inside(guarded.data(), t.size());
  tva_insert(inside, 500'000, 600'000, 1000, 0);
  tva_insert(inside, 200, 900'000, 1000, 0);
  for (std::size_t i = t.size(); i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0xee);
  double sum = 0;
  for (double b : row(std::vector<std::uint8_t>(guarded.begin(), guarded.begin() + t.size()), 0, 0))
    sum += b;
  // Both inserted values of 1000 must end up somewhere inside the four bins.
  EXPECT_NEAR(sum, 2000, 1e-6);
}

TEST(Tva, MergeTable) {
  struct Case {
    const char* name;
    unsigned src_kind;
    std::uint32_t dx;  // both sides
    std::uint64_t s, e;
    double v;
    double added;
    std::vector<double> bins;  // destination current axis, direction 0 (with detail)
  };
  // Source: one axis [0, 3600); destination: current [1200, 2400), previous [0, 1200); 300 s bins
  // when detailed.
  const Case cases[] = {
      {"detail, inside", 1, 300, 1300, 1600, 300, 300, {200, 100, 0, 0}},
      {"detail, one instant", 1, 300, 1500, 1500, 7, 7, {0, 7, 0, 0}},
      {"detail, across both axes", 1, 300, 1000, 1400, 400, 400, {200, 0, 0, 0}},
      {"counter, spans", 1, 0, 1000, 1400, 400, 400, {}},
      {"counter, partly after", 1, 0, 2000, 2800, 800, 400, {}},
      {"counter, one instant", 1, 0, 1500, 1500, 9, 9, {}},
      {"counter, instant at the end", 1, 0, 2400, 2400, 9, 0, {}},
  };
  // The destination is kind 2 with a previous axis [0, 1200). "across both axes": 1000 to 1400 at
  // 1/s sends 200 to the previous axis and 200 into current bin 0. "partly after": only [2000,
  // 2400) overlaps, so 400 is added. "instant at the end": 2400 lies outside the half-open axis,
  // so nothing is added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t n = c.dx ? 4 : 0;
    // A detailed source has 12 bins of 300 s; a counter (dx 0) has none.
    auto src = make(0, 3600, c.dx, c.src_kind, 1, c.dx ? 12 : 0);
    tva_insert(src, c.s, c.e, c.v, 0);
    auto dst = make(1200, 2400, c.dx, 2, 1, n);
    // tva_merge returns the amount it added; the grand total must equal it.
    const long double added = tva_merge(dst, src, 1);
    EXPECT_NEAR(static_cast<double>(added), c.added, 1e-9);
    EXPECT_NEAR(static_cast<double>(tva_total(dst, kTvaAll, kTvaAll)), c.added, 1e-9);
    if (!c.bins.empty()) {
      EXPECT_EQ(row(dst, 0, 0), c.bins);
    }
  }
}

TEST(Tva, MergeUsesMultiplierAndSkipsEmptySources) {
  auto src = make(0, 1200, 300, 2, 2, 4);
  auto dst = make(0, 1200, 300, 2, 2, 4);
  // An empty source adds 0 and leaves the insert count unchanged.
  EXPECT_EQ(tva_merge(dst, src, 2), 0);
  EXPECT_EQ(tva_inserts(dst, kTvaAll), 0u);
  tva_insert(src, 100, 700, 600, 1);
  EXPECT_NEAR(static_cast<double>(tva_merge(dst, src, 2)), 1200, 1e-9);
  // 600 over [100, 700) at 1/s gives 200, 300, 100 per 300 s bin, and the multiplier of 2 doubles
  // each.
  EXPECT_EQ(row(dst, 0, 1), (std::vector<double>{400, 600, 200, 0}));
  // The destination cell takes the source's xf and xl.
  EXPECT_EQ(tva_xf(dst, 0, 1), 100u);
  EXPECT_EQ(tva_xl(dst, 0, 1), 700u);

  // A source without bins fills the destination's bins by time, keeping them equal to the total.
  auto counter = make(0, 3600, 0, 1, 1, 0);
  tva_insert(counter, 1300, 1600, 300, 0);
  auto detailed = make(1200, 2400, 300, 2, 1, 4);
  EXPECT_NEAR(static_cast<double>(tva_merge(detailed, counter, 1)), 300, 1e-9);
  // The counter has no bins, so its 300 is spread by time like an insert: 200 in [1200, 1500), 100
  // in [1500, 1800).
  EXPECT_EQ(row(detailed, 0, 0), (std::vector<double>{200, 100, 0, 0}));
}

TEST(Tva, MergeAcrossResolutionsPutsEachSourceBinWhereItsDataStarts) {
  // Source bins of one resolution land in destination bins of another, the destination axis
  // starting anywhere: each source bin's value goes to the destination bin holding the start of
  // its data. The reference divides per bin.
  struct Case {
    const char* name;
    std::uint32_t sdx, tdx;
    std::uint64_t tx0;          // destination axis start; the axis runs 3600 s
    std::uint64_t s, e;         // the source's one insert
  };
  const Case cases[] = {
      {"fine into coarse, aligned", 10, 60, 0, 100, 1500},
      {"fine into coarse, axis off the grid", 10, 60, 25, 100, 1500},
      {"odd source step", 7, 60, 3, 40, 2000},
      {"coarse into fine", 300, 60, 0, 350, 2900},
      {"coarse into fine, off the grid", 300, 60, 30, 350, 2900},
      {"equal steps, shifted", 60, 60, 30, 70, 3000},
      {"coarse source, far coarser still", 900, 60, 17, 100, 3500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // sn is truncated: a 7 s step gives 514 bins, with the axis ending at 3598.
    const std::uint32_t sn = 3600 / c.sdx;
    auto src = make(0, std::uint64_t{sn} * c.sdx, c.sdx, 1, 1, sn);
    tva_insert(src, c.s, c.e, 1000, 0);
    const std::uint32_t tn = 3600 / c.tdx;
    auto dst = make(c.tx0, c.tx0 + 3600, c.tdx, 2, 1, tn);
    std::vector<double> want(tn, 0.0);
    const std::uint64_t sxf = tva_xf(src, 0, 0), sx0 = tva_x0(src, 0, 0);
    // os is the later of the source's first data time and the destination start. Data before it is
    // not counted.
    const std::uint64_t os = std::max(sxf, c.tx0);
    long double want_added = 0;
    for (std::uint32_t i = 0; i < sn; ++i) {
      const double v = *tva_bin(src, 0, 0, i);
      const std::uint64_t bs = sx0 + std::uint64_t{i} * c.sdx;
      // Empty bins, and bins that end at or before os, contribute nothing.
      if (v == 0 || bs + c.sdx <= os) continue;
      // Worked example, "odd source step": the insert starts at 40, so bin [35, 42) gives os = 40
      // and j = (40 - 3) / 60 = 0.
      const std::uint64_t j = (std::max(bs, os) - c.tx0) / c.tdx;
      // Source bins reaching past the destination's last bin all add into that last bin.
      want[std::min<std::uint64_t>(j, tn - 1)] += v;
      want_added += v;
    }
    const long double added = tva_merge(dst, src, 1);
    EXPECT_NEAR(static_cast<double>(added), static_cast<double>(want_added), 1e-6);
    const std::vector<double> got = row(dst, 0, 0);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t j = 0; j < want.size(); ++j) {
      // The tolerance scales with the expected value so large bins can differ by rounding only.
      EXPECT_NEAR(got[j], want[j], 1e-9 * (1 + want[j])) << "bin " << j;
    }
  }
}

TEST(Tva, MergeSourcesGiveTheBytesOfMergingEachSourceAlone) {
  // Sources of every shape the fold meets, merged into destinations of other shapes: the decoded
  // sources must leave the destination byte for byte as tva_merge does.
  std::vector<std::vector<std::uint8_t>> sources;
  // Two directions with one flow each, at 10 s bins.
  auto two_dirs = make(600, 1200, 10, 1, 2, 60);
  tva_insert(two_dirs, 610, 745, 300, 0);
  tva_insert(two_dirs, 900, 1190, 77, 1);
  sources.push_back(two_dirs);
  auto instant = make(600, 1200, 10, 1, 2, 60);
  tva_insert(instant, 700, 700, 5, 1);
  sources.push_back(instant);
  sources.push_back(make(600, 1200, 10, 1, 2, 60));  // nothing in it
  auto counter = make(0, 3600, 0, 1, 1, 0);
  tva_insert(counter, 650, 1250, 120, 0);
  sources.push_back(counter);
  // This source's flow, 100 to 2300, crosses its own previous axis [0, 1200) and its current axis.
  auto both_axes = make(1200, 2400, 60, 2, 2, 20);
  tva_insert(both_axes, 100, 2300, 900, 1);
  sources.push_back(both_axes);
  auto late = make(3600, 4200, 10, 1, 2, 60);
  tva_insert(late, 3700, 3905, 40, 0);
  sources.push_back(late);

  struct Dest {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Dest> dests;
  dests.push_back({"hour, kind 3", make(0, 3600, 300, 3, 2, 12)});
  dests.push_back({"off-grid, one direction", make(605, 2405, 120, 2, 1, 15)});
  dests.push_back({"counter", make(0, 3600, 0, 2, 2, 0)});
  auto used = make(0, 3600, 300, 3, 2, 12);
  tva_insert(used, 100, 1000, 50, 1);
  dests.push_back({"with data", used});
  // Physical axis 1 current ([3600, 7200)), axis 0 previous and holding data.
  auto rotated = used;
  // used covered [0, 3600), so this rotation is contiguous and keeps the data in the previous
  // axis.
  tva_rotate(rotated, 3600, 7200, 3600);
  dests.push_back({"rotated once", rotated});

  TvaMergeSources prepared;
  // Each source is added once and then reused for every destination and multiplier. The result of
  // add is not used.
  for (const auto& src : sources) (void)prepared.add(src);
  for (const Dest& d : dests) {
    for (std::uint32_t i = 0; i < sources.size(); ++i) {
      for (const long double m : {1.0L, 2.5L}) {
        SCOPED_TRACE(std::string(d.name) + ", source " + std::to_string(i));
        // Both merges start from identical copies of the destination bytes.
        std::vector<std::uint8_t> alone = d.bytes, batched = d.bytes;
        const long double a = tva_merge(alone, sources[i], m);
        const long double b = prepared.merge_into(batched, i, m);
        EXPECT_EQ(a, b);
        // adds(i) is true exactly when the source holds any data, as its grand total shows.
        EXPECT_EQ(prepared.adds(i), tva_total(sources[i], kTvaAll, kTvaAll) != 0);
        EXPECT_EQ(hex(batched), hex(alone));
      }
    }
  }
}

TEST(Tva, ShapedMergeGivesTheBytesOfTheGeneralMerge) {
  // merge_shaped (the fold's path for a destination of its database's shape) against tva_merge,
  // byte for byte: sources aligned to the destination's bins or not, inside the current or the
  // previous axis or partly outside both, in either direction, at destination resolutions that
  // are multiples of the source's or not.
  struct Source {
    const char* name;
    std::uint64_t start, end;  // the source's axis
    std::uint32_t dx;
    std::uint64_t s, e;  // inserted span
    double v;
    unsigned dir;
  };
  const Source sources[] = {
      {"aligned, inside the current axis", 3600, 3900, 10, 3600, 3619, 100.3, 0},
      {"off the bins, direction 1", 3605, 3905, 10, 3607, 3688, 77.7, 1},
      {"across destination bins", 3600, 4800, 60, 3850, 4590, 1234.5, 0},
      {"inside the previous axis", 1200, 2400, 10, 1333, 1777, 1.0 / 3, 1},
      {"from the previous axis into the current", 3000, 4200, 10, 3300, 3900, 999.9, 0},
      {"past the axis end", 7000, 7600, 10, 7100, 7500, 50.25, 1},
      {"one instant", 3600, 3900, 10, 3700, 3700, 9, 0},
      {"at the last second of the axis", 7100, 7200, 10, 7150, 7199, 12.5, 0},
  };
  struct Dest {
    std::string name;
    std::vector<std::uint8_t> bytes;
    TvaShape shape;
  };
  std::vector<Dest> dests;
  for (const std::uint32_t dx : {10u, 30u, 300u, 7u, 450u}) {
    // n rounds up so the rows cover the whole hour: dx 7 gives 515 bins, dx 450 gives 8.
    const std::uint32_t n = (3600 + dx - 1) / dx;
    for (const unsigned dirs : {1u, 2u}) {
      const std::string name = "dx " + std::to_string(dx) + ", " + std::to_string(dirs) + " dirs";
      auto t = make(3600, 7200, dx, 3, dirs, n);
      // The last argument is the current axis start: 3600 before rotation, 7200 after.
      dests.push_back({name, t, tva_shape(3, dirs, n, dx, 3600)});
      // Data already in it (the sums round), and the same after a rotation, when physical
      // axis 1 is the current one.
      tva_insert(t, 100, 5000, 1e7 / 3, 0);
      // dirs - 1 is the last direction: 0 with one direction, 1 with two.
      tva_insert(t, 4000, 7100, 2.0 / 3, dirs - 1);
      dests.push_back({name + ", with data", t, tva_shape(3, dirs, n, dx, 3600)});
      tva_rotate(t, 7200, 10800, 3600);
      tva_insert(t, 7300, 7900, 1e-3, 0);
      dests.push_back({name + ", rotated", t, tva_shape(3, dirs, n, dx, 7200)});
    }
  }
  // A database re-framed at another resolution than its item has.
  dests.push_back({"shape at another resolution", make(3600, 7200, 60, 3, 2, 60),
                   tva_shape(3, 2, 60, 30, 3600)});
  for (const Source& src : sources) {
    for (const Dest& d : dests) {
      // The rotated destinations are also merged at their later window.
      for (const std::uint64_t shift : {std::uint64_t{0}, std::uint64_t{3600}}) {
        SCOPED_TRACE(std::string(src.name) + " into " + d.name + ", shifted " +
                     std::to_string(shift));
        // A kind-1, two-direction source with one bin per dx of its axis, shifted in time along
        // with its data.
        auto moved = make(src.start + shift, src.end + shift, src.dx, 1, 2,
                          (src.end - src.start) / src.dx);
        tva_insert(moved, src.s + shift, src.e + shift, src.v, src.dir);
        TvaMergeSources prepared;
        (void)prepared.add(moved);
        ASSERT_TRUE(tva_has_shape(d.bytes, d.shape));
        std::vector<std::uint8_t> general = d.bytes, shaped = d.bytes;
        const long double a = tva_merge(general, moved, 1);
        // merge_shaped takes the shape as given, not one read from the destination.
        const long double b = prepared.merge_shaped(shaped, 0, d.shape);
        // Long doubles are compared exactly: both paths must round alike, not just come close.
        EXPECT_EQ(a, b);
        EXPECT_EQ(first_difference(shaped, general), -1);
      }
    }
  }
  // A source of two cells (both directions) takes the general path through the same call.
  auto two = make(3600, 3900, 10, 1, 2, 30);
  tva_insert(two, 3610, 3700, 40, 0);
  tva_insert(two, 3650, 3890, 60, 1);
  TvaMergeSources prepared;
  (void)prepared.add(two);
  for (const Dest& d : dests) {
    SCOPED_TRACE(d.name);
    std::vector<std::uint8_t> general = d.bytes, shaped = d.bytes;
    EXPECT_EQ(tva_merge(general, two, 1), prepared.merge_shaped(shaped, 0, d.shape));
    EXPECT_EQ(first_difference(shaped, general), -1);
  }
}

TEST(Tva, MergeKeepsAnInstantAtTheSourcesLastBinStart) {
  // The source's last data is an instant on a bin boundary after other data: its bin must reach
  // the destination (by both merge paths), unless the instant lies at the end of the axis.
  struct Case {
    const char* name;
    std::uint64_t start, end;             // the source's axis
    std::uint64_t flow_s, flow_e, instant;  // a flow, then the instant
    long double want;                     // what the merge adds to [3600, 7200)
    std::uint64_t bin;                    // the destination bin holding the instant
  };
  const Case cases[] = {
      {"instant after a flow", 3600, 3900, 3603, 3617, 3630, 107, 3},
      {"instant after a flow across bins", 3600, 3900, 3605, 3655, 3680, 107, 8},
      {"instant at the axis end is not the axis's", 7100, 7300, 7185, 7189, 7200, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 10 s bins spanning the source axis.
    auto src = make(c.start, c.end, 10, 1, 2, static_cast<std::uint32_t>((c.end - c.start) / 10));
    tva_insert(src, c.flow_s, c.flow_e, 100, 0);
    tva_insert(src, c.instant, c.instant, 7, 0);
    auto general = make(3600, 7200, 10, 3, 2, 360);
    auto shaped = general;
    // Case 1: flow 100 plus instant 7 gives 107, with the instant at 3630 in bin (3630 - 3600) /
    // 10 = 3. Case 3: 7200 is the destination's end, outside its half-open axis, so only the
    // flow's 100 counts.
    EXPECT_EQ(tva_merge(general, src, 1), c.want);
    EXPECT_EQ(tva_total(general, 0, 0), c.want);
    if (c.want == 107) {
      EXPECT_EQ(tva_bin(general, 0, 0, c.bin), 7.0);
    }
    TvaMergeSources prepared;
    (void)prepared.add(src);
    EXPECT_EQ(prepared.merge_shaped(shaped, 0, tva_shape(3, 2, 360, 10, 3600)), c.want);
    EXPECT_EQ(first_difference(shaped, general), -1);
  }
}

TEST(Tva, RotateTable) {
  auto t = make(1200, 2400, 300, 2, 1, 4);
  tva_insert(t, 1300, 1400, 100, 0);
  tva_insert(t, 1500, 1600, 50, 0);
  // Contiguous: the current axis becomes "previous" and keeps its data.
  EXPECT_EQ(tva_rotate(t, 2400, 3600, 1200), 150);
  // The current physical axis flips to 1, yet axis 0 in tva_x0, tva_total and row still names the
  // current axis, as the checks below show.
  EXPECT_EQ(tva_current_axis(t), 1u);
  EXPECT_EQ(tva_x0(t, 0, 0), 2400u);
  EXPECT_EQ(tva_xn(t, 0, 0), 3600u);
  EXPECT_EQ(tva_total(t, 0, 0), 0);
  EXPECT_EQ(tva_total(t, 1, 0), 150);
  EXPECT_EQ(tva_total(t, kTvaAll, kTvaAll), 150);
  // Rotation keeps the insert count.
  EXPECT_EQ(tva_inserts(t, kTvaAll), 2u);
  EXPECT_EQ(row(t, 0, 0), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(row(t, 1, 0), (std::vector<double>{100, 50, 0, 0}));
  tva_insert(t, 2500, 2500, 1, 0);
  EXPECT_EQ(row(t, 0, 0), (std::vector<double>{1, 0, 0, 0}));
  // A gap: everything starts again.
  EXPECT_EQ(tva_rotate(t, 7200, 8400, 1200), 0);
  EXPECT_EQ(tva_x0(t, 1, 0), 6000u);
  EXPECT_EQ(tva_xn(t, 1, 0), 7200u);
  EXPECT_EQ(tva_total(t, 0, 0) + tva_total(t, 1, 0) + tva_total(t, kTvaAll, kTvaAll), 0);
  EXPECT_EQ(row(t, 1, 0), (std::vector<double>{0, 0, 0, 0}));
}

TEST(Tva, LastBlockFollowsTheWindow) {
  auto t = make(1200, 2400, 300, 3, 1, 4);
  tva_insert(t, 900, 1000, 10, 0);   // previous axis, bin [900, 1200)
  tva_insert(t, 1300, 1310, 20, 0);  // current, bin [1200, 1500)
  tva_insert(t, 1800, 1810, 40, 0);  // current, bin [1800, 2100)
  // For time 1700 the end is rounded up to the next bin boundary, 1800, and the start is one axis
  // length (1200) earlier.
  const TvaWindow w = tva_last_window(t, 1700);
  EXPECT_EQ(w.end, 1800u);  // rounded up to the next bin boundary
  EXPECT_EQ(w.start, 600u);
  tva_sync_last(t, w.start, w.end);
  EXPECT_TRUE(tva_synced(t));
  // 10 at 900 and 20 at 1300 fall in [600, 1800). The 40 at 1800 lies at the end, outside the
  // window.
  EXPECT_EQ(tva_total(t, 2, 0), 30);
  EXPECT_EQ(tva_total(t, 2, kTvaAll), 30);
  EXPECT_EQ(tva_inserts(t, 2), 3u);  // one per bin taken: [900, 1200), [1200, 1500), [1500, 1800)
  // xf is the start of the first bin holding data; xl is the window end.
  EXPECT_EQ(tva_xf(t, 2, 0), 900u);
  EXPECT_EQ(tva_xl(t, 2, 0), 1800u);
  tva_insert(t, 1900, 1900, 1, 0);
  // Any later insert clears the synchronised state.
  EXPECT_FALSE(tva_synced(t));

  // Kinds without a "last" block answer 0 for it and ignore a synchronisation.
  auto two = make(1200, 2400, 300, 2, 1, 4);
  tva_insert(two, 1300, 1310, 20, 0);
  const auto before = two;
  tva_sync_last(two, 0, 2400);
  EXPECT_EQ(two, before);
  EXPECT_EQ(tva_total(two, 2, 0), 0);
  EXPECT_EQ(tva_total(two, 2, kTvaAll), 0);
  EXPECT_EQ(tva_inserts(two, 2), 0u);
  EXPECT_EQ(tva_xl(two, 2, 0), 0u);
  EXPECT_FALSE(tva_phys_axis(two, 2).has_value());
}

TEST(Tva, MonthAxisAtLocalMidnightKeepsBinsEqualToTotals) {
  ::setenv("TZ", "Europe/Amsterdam", 1);
  ::tzset();
  // tm_isdst -1 lets mktime decide whether summer time applies. tm_mon 2 and 3 are consecutive
  // zero-based months.
  struct tm a {};
  a.tm_year = 124;
  a.tm_mon = 2;
  a.tm_mday = 1;
  a.tm_isdst = -1;
  struct tm b = a;
  b.tm_mon = 3;
  const std::uint64_t x0 = static_cast<std::uint64_t>(mktime(&a));
  const std::uint64_t xn = static_cast<std::uint64_t>(mktime(&b));
  ASSERT_EQ(x0 % 86400, 23u * 3600);  // 00:00 CET
  ASSERT_EQ(xn - x0, 743u * 3600);    // one hour lost on 31 March
  const std::uint32_t dx = 7200;      // x0 is not a multiple of it
  // Rounds up: 743 h / 2 h = 371.5, so 372 bins.
  const std::uint32_t n = static_cast<std::uint32_t>((xn - x0 + dx - 1) / dx);
  auto t = make(x0, xn, dx, 2, 2, n);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    // Starts range from an hour before x0 to an hour after xn, and lengths reach three bins, so
    // some flows stick out of either end. Directions alternate with i.
    const std::uint64_t s = x0 - 3600 + rng() % (xn - x0 + 7200);
    const std::uint64_t e = s + rng() % (3 * dx);
    tva_insert(t, s, e, static_cast<long double>(1 + rng() % 100000), static_cast<unsigned>(i & 1));
  }
  for (unsigned d = 0; d < 2; ++d) {
    double sum = 0;
    for (double v : row(t, 0, d)) sum += v;
    // Relative tolerance: the row sum must equal the axis total even though bins start at x0, not
    // at multiples of dx.
    EXPECT_NEAR(sum, static_cast<double>(tva_total(t, 0, d)), 1e-6 * sum);
  }
  // A flow from 01:00 to 03:00 local on 1 March lies half in each of the first two bins.
  auto one = make(x0, xn, dx, 1, 1, n);
  // Bins are [x0, x0 + 7200) and [x0 + 7200, x0 + 14400). The flow runs from 3600 to 10800 s after
  // x0 at 1/s, giving 3600 to each bin.
  tva_insert(one, x0 + 3600, x0 + 3 * 3600, 7200, 0);
  EXPECT_EQ(*tva_bin(one, 0, 0, 0), 3600);
  EXPECT_EQ(*tva_bin(one, 0, 0, 1), 3600);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// ---- Statistics
// ------------------------------------------------------------------------------------

// Writes chosen bin values straight into the current axis rows and counts them in the totals.
void fill(std::vector<std::uint8_t>& t, unsigned d, const std::vector<double>& bins,
          std::uint32_t dx) {
  // An instant at each bin start puts the whole value in that bin. Zeros are skipped, so xf and xl
  // cover only nonzero bins.
  const std::uint64_t x0 = tva_x0(t, 0, d);
  for (std::size_t i = 0; i < bins.size(); ++i) {
    if (bins[i] != 0) tva_insert(t, x0 + i * dx, x0 + i * dx, bins[i], d);
  }
}

double reference_percentile(std::vector<double> bins, unsigned p, std::uint32_t dx) {
  // Sorted largest first. k is a 1-based rank: k = floor(n(100 - p)/100) + 1, so n = 100, p = 95
  // gives the 6th largest and n = 4, p = 75 the 2nd. The result is divided by dx to give a
  // per-second rate.
  std::sort(bins.begin(), bins.end(), std::greater<double>());
  const std::size_t k = static_cast<std::size_t>(bins.size() * (100 - p) / 100 + 1);
  return (k <= bins.size() ? bins[k - 1] : bins.back()) / dx;
}

TEST(Tva, PercentilesMatchSortedReference) {
  const std::uint32_t dx = 60;
  for (std::size_t nbins : {1u, 7u, 100u, 1440u}) {
    // Seeded with nbins so each size is reproducible.
    std::mt19937_64 rng(nbins);
    std::vector<double> d0(nbins), d1(nbins), top(nbins);
    for (std::size_t i = 0; i < nbins; ++i) {
      // Values from 1 to 1000, never zero, so fill writes every bin.
      d0[i] = static_cast<double>(1 + rng() % 1000);
      d1[i] = static_cast<double>(1 + rng() % 1000);
      // The oku percentile ranks the larger of the two directions in each bin.
      top[i] = std::max(d0[i], d1[i]);
    }
    auto t = make(6000, 6000 + nbins * dx, dx, 2, 2, static_cast<std::uint32_t>(nbins));
    fill(t, 0, d0, dx);
    fill(t, 1, d1, dx);
    for (unsigned p : {1u, 50u, 75u, 80u, 95u, 99u}) {
      SCOPED_TRACE(testing::Message() << nbins << " bins, p " << p);
      EXPECT_DOUBLE_EQ(tva_percentile_direction(t, 0, 0, p), reference_percentile(d0, p, dx));
      // The standard percentile is the larger of the two per-direction percentiles.
      EXPECT_DOUBLE_EQ(tva_percentile_standard(t, 0, p),
                       std::max(reference_percentile(d0, p, dx), reference_percentile(d1, p, dx)));
      EXPECT_DOUBLE_EQ(tva_percentile_oku(t, 0, p), reference_percentile(top, p, dx));
    }
  }
}

TEST(Tva, PercentileEdges) {
  std::vector<double> bins(100);
  for (int i = 0; i < 100; ++i) bins[i] = 10.0 * (i + 1);
  auto t = make(0, 100 * 60, 60, 3, 1, 100);
  fill(t, 0, bins, 60);
  EXPECT_DOUBLE_EQ(tva_percentile_standard(t, 0, 95), 950.0 / 60);  // the sixth largest
  // p = 100 and p = 0 both give 0.
  EXPECT_EQ(tva_percentile_standard(t, 0, 100), 0);
  EXPECT_EQ(tva_percentile_standard(t, 0, 0), 0);
  // Axis 2, the "last" block, was never synchronised.
  EXPECT_EQ(tva_percentile_standard(t, 2, 95), 0);
  EXPECT_EQ(tva_percentile_standard(t, 1, 95), 0);  // previous axis: total 0
  auto counter = make(0, 6000, 0, 2, 2, 0);
  tva_insert(counter, 10, 20, 5, 0);
  // Without bins there is nothing to rank, so both percentile kinds give 0.
  EXPECT_EQ(tva_percentile_standard(counter, 0, 95), 0);
  EXPECT_EQ(tva_percentile_oku(counter, 0, 95), 0);
}

TEST(Tva, RangeAverageMinimumMaximum) {
  auto t = make(0, 1200, 300, 2, 2, 4);
  // Values land at times 0, 300 and 900; bin [600, 900) stays empty, so direction 0 has xf 0 and
  // xl 900.
  fill(t, 0, {300, 600, 0, 150}, 300);
  tva_insert(t, 100, 200, 50, 1);  // one short flow: its rate is over its 100 s span
  // Argument 1 picks direction 0 alone: 1050 leaves out direction 1's 50.
  EXPECT_DOUBLE_EQ(static_cast<double>(tva_range(t, TvaRange::kSum, 1, 0, 1200)), 1050);
  EXPECT_DOUBLE_EQ(static_cast<double>(tva_range(t, TvaRange::kAverage, 1, 0, 1200)),
                   1050.0 / 1200);
  // The maximum rate is 600 / 300 = 2; the minimum is 0, from the empty bin [600, 900).
  EXPECT_DOUBLE_EQ(static_cast<double>(tva_range(t, TvaRange::kMax, 1, 0, 1200)), 2);
  EXPECT_DOUBLE_EQ(static_cast<double>(tva_range(t, TvaRange::kMin, 1, 0, 1200)), 0);
  // [300, 600) holds direction 0's 600. Direction 1's flow lies in [0, 300).
  EXPECT_DOUBLE_EQ(static_cast<double>(tva_range(t, TvaRange::kSum, 3, 300, 600)), 600);
  EXPECT_EQ(tva_range(t, TvaRange::kSum, 3, 600, 300), 0);
  // Direction 1's rate is taken over its flow's 100 s span: 50 / 100 = 0.5.
  EXPECT_DOUBLE_EQ(tva_maximum(t, 0, 1), 0.5);
  EXPECT_DOUBLE_EQ(tva_maximum(t, 0, 0), 2);
  EXPECT_DOUBLE_EQ(tva_minimum(t, 0, 0), 0);
  EXPECT_DOUBLE_EQ(static_cast<double>(tva_average(t, 0, 1)), 0.5);
  // The average divides by the xf-to-xl span, 0 to 900, not by the axis length.
  EXPECT_DOUBLE_EQ(static_cast<double>(tva_average(t, 0, 0)), 1050.0 / 900);
}

// ---- Display
// ---------------------------------------------------------------------------------------

class StringSink : public MessageSink {
 public:
  // Formats into a 4096-byte buffer, so longer messages are cut short. The bool is ignored.
  void vprint(bool, const char* fmt, va_list ap) override {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    text += buf;
  }
  std::string text;
};

TEST(TvaShow, UnitTable) {
  struct Case {
    std::uint32_t unit;
    const char* name;
    const char* rate;
    unsigned mult;
  };
  const Case cases[] = {{1, "packets", "pkts/s", 1},
                        {2, "bytes", "bit/s", 8},
                        {3, "octperpkt", "octperpkt/s", 1},
                        {4, "flows", "flows/s", 1}};
  for (const Case& c : cases) {
    const auto u = tva_unit(c.unit);
    ASSERT_TRUE(u.has_value());
    EXPECT_STREQ(u->name, c.name);
    EXPECT_STREQ(u->rate_name, c.rate);
    EXPECT_EQ(u->rate_multiplier, c.mult);
  }
  EXPECT_FALSE(tva_unit(0).has_value());
  EXPECT_FALSE(tva_unit(5).has_value());
  StringSink out;
  // An unknown unit prints only this one line.
  tva_show(out, make(0, 1200, 300, 2, 2, 4), 5, false);
  EXPECT_EQ(out.text, "Unknown Unit Type 5\n");
}

TEST(TvaShow, SeriesRows) {
  auto a = make(1200, 2400, 300, 2, 2, 4);
  auto b = make(1200, 2400, 300, 2, 1, 4);
  tva_insert(a, 1300, 1600, 300, 1);
  tva_insert(b, 0, 600, 60, 0);  // previous axis
  // Each row prints one bracket per item and one number per direction, so b shows a single value.
  const TvaConstBytes both[] = {a, b};
  StringSink out;
  // The range [900, 1800) starts in the previous axis's bin [900, 1200). a's 300 in direction 1
  // splits into 200 and 100.
  EXPECT_EQ(tva_series(out, both, 0, TvaTimeRange{900, 1800}, "  ", false, 1).code(), 200);
  EXPECT_EQ(out.text,
            "  \"900\": [ [ 0.00, 0.00 ], [ 0.00 ] ],\n"
            "  \"1200\": [ [ 0.00, 200.00 ], [ 0.00 ] ],\n"
            "  \"1500\": [ [ 0.00, 100.00 ], [ 0.00 ] ]\n");
  out.text.clear();
  EXPECT_EQ(tva_series(out, both, 0, std::nullopt, "", true, 8).code(), 200);
  // With rates on and a multiplier of 8: 200 x 8 / 300 s = 5.33.
  EXPECT_TRUE(out.text.starts_with("\"1200\": [ [ 0.00, 5.33 ], [ 0.00 ] ],\n")) << out.text;
  // An axis wholly after the range end prints nothing rather than running off the row.
  out.text.clear();
  EXPECT_EQ(tva_series(out, both, 0, TvaTimeRange{0, 300}, "", false, 1).code(), 200);
  // b's previous-axis insert of 60 over [0, 600) puts 30 in [0, 300).
  EXPECT_EQ(out.text, "\"0\": [ [ 0.00, 0.00 ], [ 30.00 ] ]\n");
  out.text.clear();
  // No items returns code 500; an item with no bins returns 403.
  EXPECT_EQ(tva_series(out, {}, 0, std::nullopt, "", false, 1).code(), 500);
  EXPECT_EQ(out.text, "No items, no data\n");
  out.text.clear();
  const auto counter = make(0, 1200, 0, 2, 2, 0);
  const TvaConstBytes one[] = {counter};
  EXPECT_EQ(tva_series(out, one, 0, std::nullopt, "", false, 1).code(), 403);
  EXPECT_EQ(out.text, "TVA doesn't contain any detailed data\n");
}

TEST(TvaShow, ShowItemText) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto t = make(1200, 2400, 300, 3, 2, 4);
  tva_insert(t, 1300, 1600, 300, 1);
  StringSink out;
  tva_show(out, t, 2, true);
  // The average of 8 is 300 x 8 over the 300 s span. The maximum of 5.333333 is 200 x 8 / 300, and
  // 2.666667 is 100 x 8 / 300.
  const char* expected_lines[] = {
      "Real Item Type    : tva\n"
      "Resolution   (dx) : 300\n"
      "Axises            : 6\n"
      "Current Axis      : 0\n"
      "Max Axis X        : 3\n"
      "Max Axis Y        : 2\n"
      "Numentries        : 4\n"
      "Unit Type         : bytes\n"
      "Rate Multiplier   : 8\n"
      "Last Synchronized : no\n"
      "Total[ 0]         : 300.000000 (current)\n"
      "Total[ 1]         : 0.000000 (previous)\n"
      "Total[ 2]         : 0.000000 (last)\n"
      "Total[ 3]         : 300.000000 (both)\n"
      "Inserts[ 0]       : 1 (current)\n",
      "AverageInsert[ 0] : 300.000000 (current)\n",
      "\nAxis              : 0 (current negative)\n"
      "Start        (x0) :         1200 (     0) 1970-01-01 00:20:00 UTC\n"
      "End          (xn) :         2400 (     4) 1970-01-01 00:40:00 UTC (1200)\n"
      "Used Numentries   : 4\n"
      "First        (xf) :         1300 (     0) 1970-01-01 00:21:40 UTC\n"
      "Last         (xl) :         1600 (     1) 1970-01-01 00:26:40 UTC (400)\n"
      "Total       (tot) : 300.000000 bytes\n"
      "Average     (avg) : 8.000000 bit/s\n"
      "Minimum     (min) : 0.000000 bit/s\n"
      "Maximum     (max) : 5.333333 bit/s\n"
      "95 percentile     : 5.333333 bit/s\n"
      "80 percentile     : 5.333333 bit/s\n"
      "75 percentile     : 2.666667 bit/s\n",  // 4 bins: the second largest
      "\nAxis              : 2 (last positive)\n",
      "Percentile's (current)\n"
      "95 percentile     : 5.333333 bit/s\n",
      "75o percentile    : 2.666667 bit/s\n"
      "Percentile's (previous)\n",
      "Datablock 0 (current)\n"
      "\"1200\": [ [ 0.00, 200.00 ] ],\n",
      "Datablock 1 (previous)\n"
      "\"0\": [ [ 0.00, 0.00 ] ],\n",
  };
  // Each part is searched from where the previous part was found, so the parts must appear in this
  // order.
  std::size_t at = 0;
  for (const char* part : expected_lines) {
    const std::size_t found = out.text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing after " << at << ":\n"
                                        << part << "\nin\n"
                                        << out.text;
    at = found;
  }
}

TEST(TvaShow, EnvironmentRanksAndShowsValidItemsOnly) {
  auto t = make(1200, 2400, 300, 3, 2, 4);
  tva_insert(t, 1300, 1600, 300, 1);
  // The environment's wrappers check validity first and return nullopt for an invalid item.
  const LdbEnv& env = ldb_env();
  EXPECT_EQ(env.tva_total(t, kTvaAll, kTvaAll), 300);
  EXPECT_EQ(env.tva_total(t, 0, 1), 300);
  EXPECT_EQ(env.tva_total_inserts(t), 1u);
  EXPECT_EQ(env.tva_newest_last(t), 1600u);
  auto bad = t;
  // One byte short of the 584 that 96 + 360 + 128 requires.
  bad.pop_back();
  EXPECT_FALSE(env.tva_total(bad, 0, 0).has_value());
  EXPECT_FALSE(env.tva_newest_last(bad).has_value());
  env.tva_sync_last(bad);  // left alone
  // Byte 1 stays 0: the invalid item was not touched.
  EXPECT_EQ(bad[1], 0);
  StringSink out;
  env.show_tva(out, bad, 2, true);
  EXPECT_EQ(out.text, "Item data is not a valid time value array (583 bytes)\n");
  // Cycling on the time in flows: the window ends at the bin boundary after the newest data.
  platform::state().cycle_source = 1;
  env.tva_sync_last(t);
  platform::state().cycle_source = 0;
  EXPECT_TRUE(tva_synced(t));
  EXPECT_EQ(tva_xn(t, 2, 0), 1800u);
  EXPECT_EQ(tva_total(t, 2, kTvaAll), 300);
  tva_insert(t, 1300, 1300, 1, 0);
  // On the system clock the window lies far past this data, so the synchronised block totals 0.
  env.tva_sync_last(t);  // system clock: the window is far past this data
  EXPECT_TRUE(tva_synced(t));
  EXPECT_EQ(tva_total(t, 2, kTvaAll), 0);
}

TEST(TvaShow, SortedViewRanksByTheSelectedTotal) {
  Ldb* db = ldb_newA("tva", nullptr, 0x900c, kItemTva, kUnitOctets, 0, 0);
  ASSERT_NE(db, nullptr);
  struct Item {
    const char* key;
    double sent, received;
  };
  // Sent goes to direction 0 and received to direction 1, both within bin [1200, 1500).
  const Item items[] = {{"a", 5, 70}, {"b", 50, 1}, {"c", 20, 60}};
  for (const Item& it : items) {
    auto t = make(1200, 2400, 300, 2, 2, 4);
    tva_insert(t, 1300, 1400, it.sent, 0);
    tva_insert(t, 1300, 1400, it.received, 1);
    // The write lock is held for each put and released at the end of each loop pass.
    LdbWriteLock lock(db);
    ASSERT_NE(ldb_put(db, it.key, 1, t.data(), static_cast<std::uint32_t>(t.size())), nullptr);
  }
  struct Case {
    std::uint32_t axis, direction;
    const char* order;
  };
  // Direction 2 ranks by direction 0 (b 50, c 20, a 5) and 3 by direction 1 (a 70, c 60, b 1).
  // Direction 0 ranks by both summed (c 80, a 75, b 51). Axis and direction 42 give the same order
  // as 0/0. Highest comes first in every case.
  const Case cases[] = {{0, 2, "bca"}, {0, 3, "acb"}, {0, 0, "cab"}, {42, 42, "cab"}};
  for (const Case& c : cases) {
    SortedView view = ldb_sorted(db, c.axis, c.direction);
    std::string order;
    while (const Ldr* it = view.next()) order += static_cast<char>(it->key[0]);
    EXPECT_EQ(order, c.order) << c.axis << "/" << c.direction;
  }
  ldb_close(db);
}

}  // namespace
}  // namespace qarvo::store
