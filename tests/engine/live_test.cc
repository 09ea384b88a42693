// The ranges of a live buffer: the range ends the collector recorded, checked against the
// buffer's entries.
#include "engine/live.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flow/flow_file.h"

namespace qarvo::engine {
namespace {

// Entries of 100, 200, ... bytes of packet (123, 223, ... stored): their ends.
std::vector<std::uint8_t> buffer(unsigned entries, std::vector<std::uint64_t>& ends) {
  // Each entry's stored size is its packet plus 23 bytes, going by the 100/123 sizes above.
  std::vector<std::uint8_t> data;
  const std::uint8_t exporter[4] = {192, 0, 2, 1};
  for (unsigned i = 1; i <= entries; ++i) {
    std::vector<std::uint8_t> packet(100 * i, 0);
    packet[1] = 5;
    flow::append_flow_entry(data, flow::ipv4_mapped(exporter), 2055, packet);
    // An end is the buffer's size after its entry, so ends[0] is 123 and ends[1] is 123 + 223 =
    // 346.
    ends.push_back(data.size());
  }
  return data;
}

// Every listed case but the last wants points that begin at 0 and end at the data's size.
TEST(BufferPoints, RecordedEndsSplitTheBufferOrTheEntriesDo) {
  std::vector<std::uint64_t> ends;
  const std::vector<std::uint8_t> data = buffer(6, ends);
  const std::uint64_t all = data.size();
  struct Case {
    const char* what;
    std::vector<std::uint64_t> split;
    unsigned threads;
    std::vector<std::uint64_t> want;
  };
  // With N threads at most N-1 recorded ends are taken, so two threads keep ends[0] alone; zeros,
  // repeats and ends past the data are dropped, not turned into empty or overlong ranges.
  const std::vector<Case> cases = {
      {"one thread ignores the split points", {ends[1], ends[3]}, 1, {0, all}},
      {"recorded ends are used", {ends[1], ends[3], all}, 3, {0, ends[1], ends[3], all}},
      {"only N-1 of them", {ends[0], ends[1], ends[2]}, 2, {0, ends[0], all}},
      {"unset (0) and repeated ends give no empty range",
       {ends[2], ends[2], 0},
       4,
       {0, ends[2], all}},
      {"an end past the data is dropped", {ends[4], all + 500}, 3, {0, ends[4], all}},
      {"nothing recorded: one range", {0, 0, 0}, 4, {0, all}},
      {"an end inside an entry: split as a file", {ends[1] + 3}, 2, split_points(data, 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buffer_points(data, c.split, c.threads), c.want) << c.what;
  }
  // An empty buffer with one zero end still gives the two points 0 and 0: one empty range, not
  // none.
  EXPECT_EQ(buffer_points({}, std::vector<std::uint64_t>{0}, 2),
            (std::vector<std::uint64_t>{0, 0}));
}

}  // namespace
}  // namespace qarvo::engine
