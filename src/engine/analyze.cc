// engine/analyze.cc: a run over stored flow entries with its analyzer threads, and a flow file.
#include "engine/analyze.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "common/text.h"
#include "engine/pass_log.h"
#include "flow/flow_file.h"
#include "flow/template_store.h"
#include "platform/log.h"
#include "platform/state.h"
#include "platform/threads.h"
#include "site/site_table.h"

namespace qarvo::engine {
namespace {

// Upper bound on ranges, and so on passes and threads, in one run; analyze_ranges takes at most
// this many ranges from `points`, and analyze_data and analyze_file clamp their thread count to
// it.
constexpr unsigned kMaxThreads = 32;

// A read-only mapping of a whole file (empty for an empty file).
class Mapping {
 public:
  // Unmaps only when open() actually mapped something, so a failed open or an empty file leaves
  // nothing to undo.
  ~Mapping() {
    if (addr_ != nullptr) ::munmap(addr_, size_);
  }
  // Returns false when the file can't be opened, isn't a regular file or can't be mapped; a
  // zero-length regular file returns true with nothing mapped.
  bool open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      // MAP_PRIVATE with PROT_READ, so the passes see the file's bytes read-only.
      void* a = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (a == MAP_FAILED) {
        ok = false;
        // Size goes back to zero so bytes() and the destructor both treat the mapping as absent.
        size_ = 0;
      } else {
        addr_ = a;
      }
    }
    ::close(fd);
    return ok;
  }
  std::span<const std::uint8_t> bytes() const noexcept {
    // With nothing mapped this is an empty span, so an empty file yields no entries at all.
    return {static_cast<const std::uint8_t*>(addr_), addr_ ? size_ : 0};
  }

 private:
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

// Test hook: with QARVO_TEST_ANALYZE_HOLD naming a file, a file's analysis that holds the
// site's analysis mutex creates "<name>.held" and then waits (60 seconds at most) while <name>
// exists, so that a test can rotate a live buffer during a long analysis.
void test_hold() {
  // Unset or empty variable: the hook does nothing.
  const char* path = std::getenv("QARVO_TEST_ANALYZE_HOLD");
  if (path == nullptr || *path == '\0') return;
  const std::string held = std::string(path) + ".held";
  const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // 6000 rounds of 10 ms give the 60-second ceiling, after which the analysis goes on even if the
  // file still exists.
  for (int i = 0; i < 6000 && ::access(path, F_OK) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

namespace {

// The walk of split_points() and split_file(): stops at the end of the data or at the first bad
// entry length, whose length and position go to `bad`.
std::vector<std::uint64_t> walk_entries(std::span<const std::uint8_t> data, unsigned parts,
                                        std::optional<flow::BadLength>& bad) {
  // Zero parts is treated as one, giving the single range [0, end).
  if (parts == 0) parts = 1;
  std::vector<std::uint64_t> points{0};
  flow::FlowEntryReader reader(data);
  flow::FlowEntry entry;
  unsigned next = 1;
  for (;;) {
    const flow::EntryStatus st = reader.next(entry);
    if (st == flow::EntryStatus::kEnd) break;
    if (st == flow::EntryStatus::kBadLength) {
      bad = reader.bad_length();
      break;
    }
    // Position just after the entry read, so every recorded point is an entry boundary.
    const std::uint64_t at = reader.position();
    // Boundary k is the first one at or past k/parts of the data; the data's end is never taken
    // here, so no empty range is made. Example: 1000 bytes, 4 parts, boundaries 300, 620, 640,
    // 1000 give points 0, 300, 620 and then 1000: three ranges, not four.
    if (next < parts && at >= data.size() * next / parts && at < data.size()) {
      points.push_back(at);
      ++next;
    }
  }
  // Closing point: the reader's position at the stop, the end of the last whole entry read.
  points.push_back(reader.position());
  return points;
}

}  // namespace

std::vector<std::uint64_t> split_points(std::span<const std::uint8_t> data, unsigned parts) {
  std::optional<flow::BadLength> bad;
  // The bad length is dropped here; the split simply ends where the walk stopped.
  return walk_entries(data, parts, bad);
}

FileSplit split_file(std::span<const std::uint8_t> data, unsigned parts) {
  FileSplit split;
  split.points = walk_entries(data, parts, split.bad);
  if (split.bad) {
    platform::log_msg(platform::kLogError, kLogTag, "%s",
                      flow::bad_length_text(*split.bad, data.size()).data());
  }
  return split;
}

Status analyze_ranges(const Plan& plan, const analysis::AspectTable& aspects,
                      const domain::DomainTable& domains, std::span<const std::uint8_t> data,
                      std::span<const std::uint64_t> points, const RunSetup& setup,
                      PassCounters& total) {
  // Ranges are consecutive pairs of points; fewer than two points means nothing to analyse, and
  // 200 is returned at once.
  const std::size_t n =
      points.size() < 2 ? 0 : std::min<std::size_t>(points.size() - 1, kMaxThreads);
  if (n == 0) return Status(200);
  // Pass 0 decodes with the site's database, the others with clones of it.
  std::unique_ptr<flow::TemplateDb> own;
  // Without a site database the run owns a fresh one through `own`, freed when the run returns.
  flow::TemplateDb* first = setup.templates;
  if (first == nullptr) {
    own = std::make_unique<flow::TemplateDb>();
    first = own.get();
  }
  std::vector<std::unique_ptr<flow::TemplateDb>> clones;
  std::vector<flow::TemplateDb*> dbs{first};
  for (std::size_t i = 1; i < n; ++i) {
    // All clones are taken before any pass starts, so every pass begins with the same templates.
    clones.push_back(first->clone());
    dbs.push_back(clones.back().get());
  }
  std::vector<std::unique_ptr<Pass>> passes;
  // siblings[i] lists the databases of all passes but i; the vectors live in this function for the
  // whole run and resume phase.
  std::vector<std::vector<flow::TemplateDb*>> siblings(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i) siblings[i].push_back(dbs[j]);
    }
    passes.push_back(std::make_unique<Pass>(plan, *dbs[i]));
    passes[i]->set_siblings(siblings[i]);
    // Only pass 0 decodes past an unknown template; later passes stop there, to be resumed once
    // the others have run.
    passes[i]->set_stop_at_unknown(i != 0);
    passes[i]->set_output(
        setup.output != nullptr && setup.output->active() ? setup.output : nullptr, setup.tag);
  }
  // Passes 1..N-1 in threads of their own; one that can't be started runs here afterwards.
  std::vector<platform::ThreadRef> workers(n);
  for (std::size_t i = 1; i < n; ++i) {
    // The site name is cut at 40 characters so the name fits the buffer; snprintf truncates
    // whatever remains.
    char name[96];
    std::snprintf(name, sizeof name, "analyzer[%u/%.40s](%u/%u)", setup.site_id,
                  setup.site_name.c_str(), static_cast<unsigned>(i), static_cast<unsigned>(n));
    Pass* p = passes[i].get();
    // Range bounds and pointers are captured by value, so the thread refers to no loop variable.
    const std::uint64_t begin = points[i], end = points[i + 1];
    const Plan* frames = &plan;
    workers[i] = platform::thread_register(
        nullptr, name,
        [p, data, begin, end, frames, i] {
          log_new_periods(*frames, i);
          p->run(data, begin, end);
        },
        true);
  }
  log_new_periods(plan, 0);
  // Pass 0 runs in the calling thread while the workers run theirs.
  passes[0]->run(data, points[0], points[1]);
  for (std::size_t i = 1; i < n; ++i) {
    if (workers[i]) {
      // Every worker is joined before any resume, so no pass still runs when stopped ones go on.
      platform::thread_join(workers[i]);
    } else {
      log_new_periods(plan, i);
      passes[i]->run(data, points[i], points[i + 1]);
    }
  }
  // Stopped passes go on in pass order, now that the others' templates are known.
  for (std::size_t i = 0; i < n; ++i) {
    // A stopped pass carries on from where it stopped up to the end of its own range.
    if (passes[i]->stopped()) passes[i]->resume(data, points[i + 1]);
  }
  std::vector<Pass*> list;
  for (auto& p : passes) {
    list.push_back(p.get());
    // Counters are taken after the resumes, so they include what the resumed parts read.
    total.add(p->counters());
  }
  // The run's status is the merge's.
  return merge_passes(plan, aspects, domains, list);
}

Status analyze_data(const Plan& plan, const analysis::AspectTable& aspects,
                    const domain::DomainTable& domains, std::span<const std::uint8_t> data,
                    unsigned threads, PassCounters& total, const RunSetup& setup) {
  // 0 threads becomes 1 and anything above 32 becomes 32.
  threads = std::clamp(threads, 1u, kMaxThreads);
  const FileSplit split = split_file(data, threads);
  // A bad entry length refuses the data before any pass is made.
  if (split.bad) return Status(400);
  return analyze_ranges(plan, aspects, domains, data, split.points, setup, total);
}

Status analyze_site_data(site::Site& site, std::span<const std::uint8_t> data,
                         std::span<const std::uint64_t> points, PassCounters& total,
                         double& seconds, FlowOutput* output, std::string_view tag) {
  // The time taken includes making the plan and the merge.
  const auto t0 = std::chrono::steady_clock::now();
  // 404 when the site has no aspect table or no domain list.
  if (!site.aspects || !site.domains) return Status(404);
  const Plan plan =
      plan_for_site(static_cast<std::uint16_t>(site.id), *site.aspects, *site.domains);
  RunSetup setup;
  setup.templates = site.templates.get();
  setup.site_id = site.id;
  setup.site_name = site.select_name;
  setup.output = output;
  setup.tag = std::string(tag);
  const Status st = analyze_ranges(plan, *site.aspects, *site.domains, data, points, setup, total);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Statistics are written under the exclusive settings lock; the duration is kept in tenths of
  // milliseconds, so 1.25 seconds is stored as 12500.
  std::unique_lock lock(site.settings_lock());
  site.analysis_duration = static_cast<std::uint64_t>(seconds * 10000.0);
  site.flows_analysed = total.flows;
  site.flows_filtered = total.filtered;
  site.flows_ignored = total.ignored;
  site.flows_dropped = total.dropped;
  // Wall-clock seconds, narrowed to 32 bits.
  site.last_analysis = static_cast<std::uint32_t>(std::time(nullptr));
  return st;
}

Status analyze_file(MessageSink& out, site::Site& site, const std::string& path,
                    unsigned threads, PassCounters* run_total) {
  // Case-insensitive suffix test: "a.FLOW" passes, and any name shorter than five characters
  // fails.
  if (path.size() < 5 || !iequals(std::string_view(path).substr(path.size() - 5), ".flow")) {
    out.msg("Can't analyze file %s as it is not a .flow file or compressed with a known "
            "compressor\n",
            path.c_str());
    return Status(300);
  }
  if (!site.aspects || !site.domains) return Status(404);
  std::string xml_name, csv_name;
  {
    // Output names are copied under the shared lock so the lock is not held while files are
    // opened.
    std::shared_lock lock(site.settings_lock());
    xml_name = site.xmloutput;
    csv_name = site.csvoutput;
  }
  Mapping map;
  if (!map.open(path)) {
    out.msg("Could not analyze file: %s\n", path.c_str());
    return Status(400);
  }
  // Every entry length is checked before anything is read: after a bad one nothing can be
  // trusted, and the file is not analysed at all.
  const FileSplit split = split_file(map.bytes(), std::clamp(threads, 1u, kMaxThreads));
  if (split.bad) {
    out.msg("%s", flow::bad_length_text(*split.bad, map.bytes().size()).data());
    return Status(400);
  }
  PassCounters total;
  double seconds = 0;
  Status st;
  {
    // Held across opening, analysing and closing the outputs, so runs of one site never interleave
    // in them.
    std::lock_guard lock(site.analysis_mu);
    test_hold();
    // Opened under the analysis mutex: runs of one site append to the outputs one after another.
    FlowOutput output;
    if (st = output.open(out, site::site_directory(platform::state().base_dir, site), xml_name,
                         csv_name);
        !st.ok()) {
      return st;
    }
    st = analyze_site_data(site, map.bytes(), split.points, total, seconds, &output, path);
    output.close();
  }
  // The file's counters reach the run total even when the analysis failed.
  if (run_total != nullptr) run_total->add(total);
  if (!st.ok()) return st;
  const long double secs = seconds;
  // With zero seconds the rate shows as 0 instead of dividing by zero.
  const long double rate = secs > 0 ? static_cast<long double>(total.flows) / secs : 0;
  out.msg("Analysis of %s complete: %llu flows, %llu filtered, %llu ignored, %llu dropped in "
          "%2.2Lf seconds: %2.2Lf flows/s\n",
          path.c_str(), static_cast<unsigned long long>(total.flows),
          static_cast<unsigned long long>(total.filtered),
          static_cast<unsigned long long>(total.ignored),
          static_cast<unsigned long long>(total.dropped), secs, rate);
  return Status(200);
}

}  // namespace qarvo::engine
