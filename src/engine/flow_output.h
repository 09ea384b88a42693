// engine/flow_output.h: what an analysis run writes per flow: the per-flow log line, and the
// site's optional XML and CSV output files.
//
// The output files are named by the site settings `xmloutput` and `csvoutput`. A name is a plain
// file name (no "/", not "." or "..") in the site's directory; anything else is refused like a
// file that can't be opened. A missing file is created (the XML file with its header lines); an
// existing one must be a regular file and is appended to. Each run opens the files once and
// closes them at its end; the XML flow set open at the end of a run is closed then, so every run
// appends whole elements.
//
// Locks: one output lock per run (a leaf) around each flow's records, so the records of the
// run's analyzer threads never interleave.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "analysis/flow_csv.h"
#include "common/message_sink.h"
#include "common/status.h"
#include "flow/flow_record.h"

namespace qarvo::engine {

// The log component of the analysis engine.
inline constexpr char kLogTag[] = "vevovuzu";

// Where the flow of a per-flow log line was read: the entry's position, the range's end and
// start, and the position within the range.
struct FlowLinePosition {
  std::uint64_t position = 0;
  std::uint64_t range_end = 0;
  std::uint64_t range_start = 0;
  std::uint64_t in_range = 0;
};

// The per-flow log line (with its line feed) of `rec` with `text`, tagged with the file or
// buffer name.
std::string flow_line(std::string_view tag, const FlowLinePosition& where,
                      const flow::FlowRecord& rec, const char* text);
// Writes it to the log at `level`.
void log_flow_line(int level, std::string_view tag, const FlowLinePosition& where,
                   const flow::FlowRecord& rec, const char* text);

class FlowOutput {
 public:
  FlowOutput() = default;
  ~FlowOutput();
  FlowOutput(const FlowOutput&) = delete;
  FlowOutput& operator=(const FlowOutput&) = delete;

  // Opens the outputs named `xml_name` and `csv_name` (empty: none) in `dir`. On failure writes
  // one of the messages of the output files to `out`, opens nothing and answers 400.
  Status open(MessageSink& out, const std::string& dir, std::string_view xml_name,
              std::string_view csv_name);
  bool active() const noexcept { return xml_.file != nullptr || csv_.file != nullptr; }

  // Writes the flow's XML and CSV records under the output lock. `domain_names` holds the
  // domain names by id (the CSV record names both ends' domains).
  void write(const flow::FlowRecord& rec, std::string_view tag,
             std::span<const std::string> domain_names);

  // Closes the open XML flow set and the files (also done by the destructor).
  void close();

 private:
  struct Stream {
    std::FILE* file = nullptr;
    bool set_open = false;  // XML: a <flowset> is open
    bool any = false;       // a flow was written
    std::uint16_t version = 0;
    std::uint8_t exporter[16] = {};
    std::string tag;
  };
  void write_xml(const flow::FlowRecord& rec, std::string_view tag);
  void write_csv(const flow::FlowRecord& rec, std::span<const std::string> domain_names);

  std::mutex mu_;  // the run's output lock
  Stream xml_;
  Stream csv_;
  analysis::FlowCsvWriter csv_writer_;
};

}  // namespace qarvo::engine
