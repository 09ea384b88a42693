// engine/live.cc: a collector buffer analysed in memory.
#include "engine/live.h"

#include <algorithm>

#include "flow/flow_file.h"
#include "platform/log.h"
#include "site/site_table.h"

namespace qarvo::engine {
namespace {

// Upper bound for the thread count; a larger request is clamped to it, so at most this many ranges
// come back.
constexpr unsigned kMaxThreads = 32;

}  // namespace

// The recorded fill levels are used as range bounds only if each lands exactly on an entry end.
// For example, with threads 3, split {100, 250} and entries ending at 100, 250 and 400 in 400
// bytes, the result is {0, 100, 250, 400}. If one of them falls inside an entry, the whole buffer
// is split by split_points instead.
std::vector<std::uint64_t> buffer_points(std::span<const std::uint8_t> data,
                                         std::span<const std::uint64_t> split, unsigned threads) {
  // A request for 0 threads becomes 1, which gives a single range.
  threads = std::clamp(threads, 1u, kMaxThreads);
  std::vector<std::uint64_t> want{0};
  // Only the first threads-1 recorded ends are considered; one that does not grow past the last
  // kept point, or lies at or past the data's end, is silently dropped.
  for (std::size_t k = 0; k + 1 < threads && k < split.size(); ++k) {
    if (split[k] > want.back() && split[k] < data.size()) want.push_back(split[k]);
  }
  // The walk over the entries: each wanted point must be where an entry ends.
  std::vector<std::uint64_t> points{0};
  flow::FlowEntryReader reader(data);
  flow::FlowEntry entry;
  std::size_t next = 1;
  for (;;) {
    const flow::EntryStatus st = reader.next(entry);
    // A bad length ends the walk as the end does, so the last range stops at the last whole entry
    // read.
    if (st == flow::EntryStatus::kEnd || st == flow::EntryStatus::kBadLength) break;
    const std::uint64_t at = reader.position();
    // The reader has moved past a wanted point without stopping on it, so that point lies inside
    // an entry.
    if (next < want.size() && want[next] < at) return split_points(data, threads);  // inside
    if (next < want.size() && want[next] == at) {
      points.push_back(at);
      ++next;
    }
  }
  if (next < want.size()) return split_points(data, threads);
  // The final point is the end of the last whole entry; empty data still yields the two points {0,
  // 0}.
  if (points.size() < 2 || reader.position() > points.back()) points.push_back(reader.position());
  return points;
}

Status analyze_buffer(site::Site& site, const char* tag, std::span<const std::uint8_t> data,
                      std::span<const std::uint64_t> split, unsigned threads) {
  const std::vector<std::uint64_t> points = buffer_points(data, split, threads);
  PassCounters total;
  double seconds = 0;
  const Status st = analyze_site_data(site, data, points, total, seconds);
  // On failure the status is returned as is and no summary is logged.
  if (!st.ok()) return st;
  const long double secs = seconds;
  // With no measured time the rate is reported as 0 rather than dividing by zero.
  const long double rate = secs > 0 ? static_cast<long double>(total.flows) / secs : 0;
  platform::log_msg(platform::kLogInfo, kLogTag,
                    "Analysis of %s complete: %llu flows, %llu filtered, %llu ignored, %llu "
                    "dropped in %2.2Lf seconds: %2.2Lf flows/s\n",
                    tag, static_cast<unsigned long long>(total.flows),
                    static_cast<unsigned long long>(total.filtered),
                    static_cast<unsigned long long>(total.ignored),
                    static_cast<unsigned long long>(total.dropped), secs, rate);
  return st;
}

}  // namespace qarvo::engine
