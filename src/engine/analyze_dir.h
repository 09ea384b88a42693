// engine/analyze_dir.h: analysis runs over more than one flow file: a directory walked entry by
// entry, a compressed flow file unpacked into a fresh directory below /tmp (the decompressor runs
// with an argument vector, never through a shell), and a time range over a site's flow directory
// (files chosen by the UNIX time at the start of their name, "<stamp>_..."). Each flow file goes
// to the per-file analysis (engine/analyze.h), which takes the site's analysis mutex for that
// file only: a walk holds no lock between files, so live buffers are analysed meanwhile.
//
// Locks: none of its own; the compressor table's lock is taken (leaf) to copy a decompressor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/message_sink.h"
#include "common/status.h"
#include "engine/pass.h"

namespace qarvo::admin {
struct Compressor;
}
namespace qarvo::site {
class Site;
}

namespace qarvo::engine {

// What a run over files has done so far. A compressed file counts as compressed; the files
// unpacked from it count as files (a compressed file that could not be unpacked counts as a
// file, failed). A file refused or failed counts as a file and as failed; a file outside the
// time range only as skipped.
struct RunTotals {
  std::uint64_t files = 0;
  std::uint64_t compressed = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  PassCounters flows;
  double analyzer_seconds = 0;  // time spent in the per-file analysis
};

// The stamp of a flow file: the decimal number that starts its base name and is followed by "_"
// ("1700000000_abc.flow" has 1700000000); nullopt without one.
std::optional<std::uint64_t> file_stamp(std::string_view path);

// The checks of a bounded time range against the current time `now`, with their messages; 300
// when refused.
Status check_time_range(MessageSink& out, std::uint64_t start, std::uint64_t end,
                        std::uint64_t now);

// The one-line summary of a run that took `total_seconds` in all.
std::string run_summary(const RunTotals& totals, double total_seconds);

// A run over files and directories. The per-file analysis is given as a function (the engine's
// analyze_file in the daemon) that analyses one flow file and adds its counters.
class FileRun {
 public:
  using PerFile = std::function<Status(const std::string& path, PassCounters& counters)>;

  // `start` 0: no time range; otherwise files are limited to stamps in start..end.
  FileRun(MessageSink& out, PerFile per_file, std::uint64_t start = 0, std::uint64_t end = 0);

  // Analyses `path`: a directory is walked, a flow file analysed, a compressed file unpacked and
  // its directory analysed. The status is that of the path itself: for a directory 200 once it
  // was walked (its entries' failures are counted, not returned).
  Status analyze(const std::string& path);

  const RunTotals& totals() const noexcept { return totals_; }

 private:
  // `ranged`: the time range applies (not to what was unpacked from a file already in range).
  Status analyze_entry(const std::string& path, bool top, unsigned depth, bool ranged);
  Status analyze_directory(const std::string& path, unsigned depth, bool ranged);
  Status analyze_flow_file(const std::string& path);
  Status decompress_and_analyze(const std::string& path, const admin::Compressor& c,
                                unsigned depth);

  MessageSink& out_;
  PerFile per_file_;
  std::uint64_t start_;
  std::uint64_t end_;
  RunTotals totals_;
};

// `site analyze <file>|<directory>` (the path already formed by the caller): the path is
// analysed as a run without time range, then the run summary is written.
Status analyze_path(MessageSink& out, site::Site& site, const std::string& path, unsigned threads);

// `site analyze <start> <end>`: the range is checked, the site's flow directory `dir` walked for
// files with stamps in the range, and the run summary written.
Status analyze_time_range(MessageSink& out, site::Site& site, const std::string& dir,
                          std::uint64_t start, std::uint64_t end, unsigned threads);

}  // namespace qarvo::engine
