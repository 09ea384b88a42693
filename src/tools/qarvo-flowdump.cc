// qarvo-flowdump: prints the flows of flow files as the analysis sees them. Every stored packet is
// decoded with the daemon's decoders, each flow is finished by the analysis engine's per-flow
// normalisation and written as a per-flow CSV line (domains as for a site with only the domain
// "Other"); a summary of flows, packets and octets goes to standard error.
//
// usage: qarvo-flowdump [-q] [-v verbosity] FILE...
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "analysis/flow_csv.h"
#include "analysis/normalize.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "flow/flow_file.h"
#include "flow/netflow.h"
#include "flow/template_store.h"

namespace {

using qarvo::flow::FlowRecord;

// Both the source and the destination domain name passed to the CSV writer; it matches the domain
// index 0 that flow() gives every record, as for a site whose only domain is this one.
constexpr char kDomain[] = "Other";

class DumpSink : public qarvo::flow::FlowSink {
 public:
  explicit DumpSink(bool quiet) : quiet_(quiet) {}

  // Runs once per decoded flow record. A record that fails normalisation is reported through
  // message() with state 'D', is neither printed nor counted, and makes flow() return false. A
  // record that passes gets its domains, service and direction set, is formatted into one CSV line
  // and is added to the totals.
  bool flow(FlowRecord& rec, std::size_t) override {
    if (!qarvo::analysis::normalize_flow(rec)) {
      char text[160];
      std::snprintf(text, sizeof text, qarvo::analysis::kMsgPrefixOutOfBounds,
                    unsigned{rec.ip_src.prefix}, unsigned{rec.ip_dst.prefix});
      message(rec, 'D', 4, text);
      return false;
    }
    rec.domain_src = rec.domain_dst = rec.domain_lo = rec.domain_hi = 0;
    qarvo::analysis::assign_service(rec, 0, nullptr);
    qarvo::analysis::assign_direction(rec, false, false);
    char line[512];
    // A non-positive length writes nothing to stdout, but the flow is still counted below.
    const int n = csv_.format(rec, kDomain, kDomain, line, sizeof line);
    if (n > 0) std::fwrite(line, 1, static_cast<std::size_t>(n), stdout);
    ++flows;
    packets += rec.packets;
    octets += rec.octets;
    return true;
  }

  // Stores the state letter in the record and counts the message even under -q, which only
  // silences printing. Trailing newlines are cut so that each message prints as exactly one line
  // on stderr.
  void message(FlowRecord& rec, char state, int, const char* text) override {
    rec.flow_state = static_cast<std::uint8_t>(state);
    ++messages;
    if (quiet_) return;
    std::size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n') --n;
    std::fprintf(stderr, "%c: %.*s\n", state, static_cast<int>(n), text);
  }

  // Totals over every file, since main hands one sink to all of them; only flows, packets and
  // octets go into the summary.
  std::uint64_t flows = 0, packets = 0, octets = 0, messages = 0;

 private:
  bool quiet_;
  qarvo::analysis::FlowCsvWriter csv_;
};

// Returns false when the file could not be read or holds a bad entry length.
bool dump_file(const char* path, qarvo::flow::DecodeContext& ctx) {
  qarvo::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    std::fprintf(stderr, "Could not open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // An empty file is a success with nothing to read; it returns before mmap, which rejects a zero
  // length.
  if (size == 0) return true;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "Could not map %s: %s\n", path, std::strerror(errno));
    return false;
  }
  const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(map), size);
  bool ok = true;
  // A bad entry length anywhere refuses the whole file, as the analysis does.
  qarvo::flow::FlowEntry entry;
  // The first pass only checks entry lengths. It uses its own reader, so the decoding pass below
  // still starts at the first entry.
  qarvo::flow::FlowEntryReader check(data);
  qarvo::flow::EntryStatus s;
  while ((s = check.next(entry)) != qarvo::flow::EntryStatus::kEnd) {
    if (s == qarvo::flow::EntryStatus::kBadLength) {
      std::fputs(qarvo::flow::bad_length_text(check.bad_length(), size).data(), stderr);
      ok = false;
      break;
    }
  }
  qarvo::flow::FlowEntryReader reader(data);
  qarvo::flow::EntryText text;
  // Kept across loop turns and passed by reference, so next_packet can carry a version from one
  // packet to the next.
  std::uint16_t version = 0;
  while (ok) {
    const qarvo::flow::PacketStatus p = qarvo::flow::next_packet(reader, entry, version, text);
    if (p == qarvo::flow::PacketStatus::kSkipped) {
      std::fputs(text.data(), stderr);
      continue;
    }
    // Any other status (the end, or an error) stops the file without clearing ok.
    if (p != qarvo::flow::PacketStatus::kOk) break;
    // Each packet starts from the prototype plus its entry's 16-byte exporter address, its port
    // and the packet version, and is marked accepted.
    FlowRecord proto = qarvo::flow::kFlowRecordPrototype;
    std::memcpy(proto.exporter_ip.addr, entry.exporter.data(), 16);
    proto.exporter_port = entry.port;
    proto.flow_state = qarvo::flow::kStateAccepted;
    proto.flow_version = version;
    (void)qarvo::flow::decode_packet(ctx, proto, entry.packet);
  }
  ::munmap(map, size);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool quiet = false;
  std::uint64_t verbosity = 0;
  int opt;
  while ((opt = ::getopt(argc, argv, "qv:")) != -1) {
    switch (opt) {
      case 'q': quiet = true; break;
      case 'v': verbosity = qarvo::parse_decimal_lenient<std::uint64_t>(optarg).value; break;
      default:
        std::fprintf(stderr, "usage: %s [-q] [-v verbosity] FILE...\n", argv[0]);
        return 2;
    }
  }
  if (optind >= argc) {
    std::fprintf(stderr, "usage: %s [-q] [-v verbosity] FILE...\n", argv[0]);
    return 2;
  }
  // The aggregation templates must be built before any packet is decoded; if building fails, the
  // tool exits 1.
  if (!qarvo::flow::build_aggregation_templates().ok()) return 1;
  // Static so the 1 MiB buffer outlives main, as stdout may still use it when it is flushed at
  // exit.
  static char out_buffer[1 << 20];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

  // One template store and one context serve all files, so templates learned from an earlier file
  // also decode later ones.
  qarvo::flow::TemplateDb templates;
  DumpSink sink(quiet);
  qarvo::flow::DecodeContext ctx;
  ctx.templates = &templates;
  ctx.sink = &sink;
  ctx.verbosity = verbosity;
  bool ok = true;
  // dump_file comes first in the expression, so every file is still dumped after an earlier one
  // failed.
  for (int i = optind; i < argc; ++i) ok = dump_file(argv[i], ctx) && ok;
  // Flushed before the summary is printed, so all CSV output is written out ahead of it.
  std::fflush(stdout);
  std::fprintf(stderr, "%llu flows, %llu packets, %llu octets\n",
               static_cast<unsigned long long>(sink.flows),
               static_cast<unsigned long long>(sink.packets),
               static_cast<unsigned long long>(sink.octets));
  return ok ? 0 : 1;
}
