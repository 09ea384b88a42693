// analysis/flow_csv.h: the per-flow CSV line of accepted flows. One line per flow:
//   "%d,0,0,0,0,%s,%u,%s,%llu,%s,%llu,%llu,%llu,%llu,%s,%s,%u,%u,%u,%u,%u,%u,%u,0,0,%s,%u,%u,%s,%u,
//    %s,%u,%u,%u,%u,%u\n"
// with: flow_version; four zeros; exporter address and port; first as local time
// "%Y-%m-%d %H:%M:%S" and as a number; last likewise; last - first; packets; octets; source and
// destination address; source and destination port; TCP flags; protocol; tos; source and
// destination AS; two zeros; next hop; input and output interface; source domain name and id;
// destination domain name and id; application; service twice; direction.
// A writer keeps a small cache of formatted times; use one per thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flow/flow_record.h"

namespace qarvo::analysis {

class FlowCsvWriter {
 public:
  // Writes the line of `rec` (zero-terminated) and returns its length, or -1 when it does not fit
  // into `size` bytes (then nothing usable is in `out`). 512 bytes always suffice for domain names
  // of up to 128 characters.
  int format(const flow::FlowRecord& rec, const char* src_domain, const char* dst_domain, char* out,
             std::size_t size) noexcept;

 private:
  struct TimeText {
    std::uint64_t t = ~std::uint64_t{0};
    char text[32] = {};
    std::size_t len = 0;
  };
  const TimeText& local_time(TimeText& cache, std::uint64_t t) noexcept;
  TimeText first_;
  TimeText last_;
};

}  // namespace qarvo::analysis
