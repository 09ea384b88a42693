// engine/analyze_dir.cc: directories, compressed files and time ranges.
#include "engine/analyze_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "admin/compressor.h"
#include "common/text.h"
#include "engine/analyze.h"
#include "platform/argv_run.h"
#include "platform/state.h"
#include "platform/util.h"

namespace qarvo::engine {
namespace msg {
// User-facing printf formats written through the MessageSink; kNotFlowFile matches the text
// analyze_file writes for the same case.
constexpr char kNotFlowFile[] =
    "Can't analyze file %s as it is not a .flow file or compressed with a known compressor\n";
constexpr char kNoFile[] = "Could not analyze file: %s\n";
constexpr char kNotRegular[] = "Can't analyze %s as it is not a regular file or directory\n";
constexpr char kNoStamp[] =
    "Can't analyze file %s as a time range is given and the file doesn't have an epoch in it's "
    "filename\n";
constexpr char kOutside[] =
    "File %s with stamp %llu is outside of range %llu - %llu by %llu seconds\n";
constexpr char kNoDecompressor[] =
    "Could not decompress %s which seems to be compressed with %s as %s is unavailable\n";
constexpr char kNoTempDir[] = "Could not create directory for decompressing (%s) %s\n";
constexpr char kNoTarget[] = "Could not form decompressed flow filename\n";
constexpr char kDecompressing[] = "Decompression file %s with %s to %s\n";
constexpr char kDecompressFailed[] = "Decompression of %s with %s to %s failed\n";
constexpr char kDirectory[] = "Directory %s\n";
constexpr char kDirectoryDone[] = "Directory %s [done]\n";
constexpr char kNoDirectory[] = "Could not analyze directory: %s\n";
constexpr char kTooDeep[] = "Could not analyze directory: %s (nested more than %u deep)\n";
constexpr char kTooMany[] = "Could not analyze directory: %s (more than %zu entries)\n";
constexpr char kNoFilename[] = "Could not form filename under %s\n";
constexpr char kNotRunning[] = "Not Running!?\n";
constexpr char kBefore1990[] =
    "Start (%llu) is before 1990, please provide a more current timestamp\n";
constexpr char kOrder[] = "Start (%llu) should be before End (%llu)\n";
constexpr char kFuture[] =
    "Start (%llu) is after the current time (%llu) and we can't look into the future, please "
    "provide proper timestamps\n";
constexpr char kNoFiles[] = "No flow files in the specified time range where found\n";
}  // namespace msg

namespace {

using ull = unsigned long long;

constexpr std::uint64_t kFirstStart = 631148400;  // 1990-01-01 00:00:00 UTC
// A start up to 900 seconds past the current time is still accepted.
constexpr std::uint64_t kFutureSlack = 900;
// An out-of-range file within 7200 seconds of the range is reported from verbosity 4; farther ones
// only from verbosity 8.
constexpr std::uint64_t kNearRange = 7200;
// Limits of one walk: directory nesting (each unpacked file adds a level), entries of one
// directory, the length of a path formed, and, for each decompressor run, its time and the size
// of any file it writes.
constexpr unsigned kMaxDepth = 16;
constexpr std::size_t kMaxEntries = 1000000;
constexpr std::size_t kMaxPath = 4095;
constexpr unsigned kDecompressSeconds = 3600;
// 16 << 30 bytes is 16 GiB.
constexpr std::uint64_t kMaxDecompressedBytes = 16ULL << 30;

// Text after the last '/'; a path without one is its own base name.
std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ends_with_icase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Splits on spaces only: runs of spaces collapse and tabs stay inside words, so "-d  -c" gives
// "-d" and "-c".
std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

std::uint64_t verbosity() { return platform::state().verbosity.load(); }

// Removes a directory made for unpacking with everything in it (links are removed, never
// followed).
void remove_tree(const std::string& dir) {
  // The error_code overload is used, so a failed removal is ignored without throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// The stamp is the decimal text before the first underscore of the base name: "/x/123_a.flow"
// gives 123; no underscore, or one in first place, gives no stamp.
std::optional<std::uint64_t> file_stamp(std::string_view path) {
  const std::string_view name = base_name(path);
  const std::size_t underscore = name.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
  return parse_decimal<std::uint64_t>(name.substr(0, underscore));
}

// Checks run in order and the first that fails writes its message and returns kNotDone.
Status check_time_range(MessageSink& out, std::uint64_t start, std::uint64_t end,
                        std::uint64_t now) {
  if (start < kFirstStart) {
    out.msg(msg::kBefore1990, static_cast<ull>(start));
    return kNotDone;
  }
  // A start equal to the end is refused as well.
  if (start >= end) {
    out.msg(msg::kOrder, static_cast<ull>(start), static_cast<ull>(end));
    return kNotDone;
  }
  if (start > now + kFutureSlack) {
    out.msg(msg::kFuture, static_cast<ull>(start), static_cast<ull>(now));
    return kNotDone;
  }
  return kOk;
}

// Zero counts are left out of the line; both rates are shown as 0 when their time is zero.
std::string run_summary(const RunTotals& t, double total_seconds) {
  using platform::string_printf;
  std::string s = string_printf("Analysis of %llu files ", static_cast<ull>(t.files));
  if (t.compressed) s += string_printf("(%llu compressed) ", static_cast<ull>(t.compressed));
  if (t.failed) s += string_printf("(%llu failed) ", static_cast<ull>(t.failed));
  if (t.skipped) s += string_printf("(%llu skipped) ", static_cast<ull>(t.skipped));
  s += "complete, ";
  const PassCounters& f = t.flows;
  if (f.flows) s += string_printf("analyzed flows: %llu flows, ", static_cast<ull>(f.flows));
  if (f.filtered) s += string_printf("filtered flows: %llu flows, ", static_cast<ull>(f.filtered));
  if (f.ignored) s += string_printf("ignored flows: %llu flows, ", static_cast<ull>(f.ignored));
  if (f.dropped) s += string_printf("dropped flows: %llu flows, ", static_cast<ull>(f.dropped));
  const long double analyzer = t.analyzer_seconds;
  const long double total = total_seconds;
  const long double flows = static_cast<long double>(f.flows);
  s += string_printf("analyzer: %2.2Lf seconds, ", analyzer);
  s += string_printf("%2.2Lf flows/s, ", analyzer > 0 ? flows / analyzer : 0.0L);
  s += string_printf("total: %2.2Lf seconds", total);
  s += string_printf(", thus effective: %2.2Lf flows/s", total > 0 ? flows / total : 0.0L);
  s += "\n";
  return s;
}

// A start of 0 means no time range.
FileRun::FileRun(MessageSink& out, PerFile per_file, std::uint64_t start, std::uint64_t end)
    : out_(out), per_file_(std::move(per_file)), start_(start), end_(end) {}

Status FileRun::analyze(const std::string& path) {
  // The top-level path is followed if it is a link, starts at depth 0 and is ranged only when a
  // start was given.
  return analyze_entry(path, true, 0, start_ != 0);
}

Status FileRun::analyze_entry(const std::string& path, bool top, unsigned depth, bool ranged) {
  // kFailed on shutdown is what makes analyze_directory end its walk early.
  if (!platform::is_running()) {
    out_.msg(msg::kNotRunning);
    return kFailed;
  }
  // The path the user named may be a link; entries met on a walk are taken as they are.
  struct stat st {};
  const int rc = top ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // A directory is walked whatever its name.
  if (rc == 0 && S_ISDIR(st.st_mode)) return analyze_directory(path, depth, ranged);

  const std::string_view name = base_name(path);
  std::optional<admin::Compressor> decompressor;
  if (!ends_with_icase(name, ".flow")) {
    // The first decompressor with a non-empty extension matching the name is used.
    for (admin::Compressor& c : admin::decompressors()) {
      if (!c.extension.empty() && ends_with_icase(name, c.extension)) {
        decompressor = std::move(c);
        break;
      }
    }
    if (!decompressor) {
      ++totals_.files;
      ++totals_.failed;
      out_.msg(msg::kNotFlowFile, path.c_str());
      return kNotDone;
    }
  }
  if (ranged) {
    const std::optional<std::uint64_t> stamp = file_stamp(path);
    if (!stamp) {
      ++totals_.files;
      ++totals_.failed;
      out_.msg(msg::kNoStamp, path.c_str());
      return kNotDone;
    }
    // The range is inclusive at both ends.
    if (*stamp < start_ || *stamp > end_) {
      ++totals_.skipped;
      // Distance outside the range: stamp 100 with range 200–300 gives 100.
      const std::uint64_t by = *stamp < start_ ? start_ - *stamp : *stamp - end_;
      const std::uint64_t v = verbosity();
      if (v > 7 || (v > 3 && by <= kNearRange)) {
        out_.msg(msg::kOutside, path.c_str(), static_cast<ull>(*stamp), static_cast<ull>(start_),
                 static_cast<ull>(end_), static_cast<ull>(by));
      }
      // An out-of-range file counts only as skipped, not among files, and is no failure.
      return kOk;
    }
  }
  // The stat failure is reported only after the range check, so a missing file whose stamp is out
  // of range is merely skipped.
  if (rc != 0) {
    ++totals_.files;
    ++totals_.failed;
    out_.msg(msg::kNoFile, path.c_str());
    return kRefused;
  }
  // Only regular files are opened: a FIFO or device would block or never end.
  if (!S_ISREG(st.st_mode)) {
    ++totals_.files;
    ++totals_.failed;
    out_.msg(msg::kNotRegular, path.c_str());
    return kNotDone;
  }
  // A compressed file counts as compressed; the files unpacked from it are counted as files when
  // analysed.
  if (!decompressor) return analyze_flow_file(path);
  ++totals_.compressed;
  return decompress_and_analyze(path, *decompressor, depth);
}

Status FileRun::analyze_flow_file(const std::string& path) {
  ++totals_.files;
  PassCounters counters;
  const auto t0 = std::chrono::steady_clock::now();
  // per_file_ does the analysis; only the time around this call goes into analyzer_seconds.
  const Status st = per_file_(path, counters);
  totals_.analyzer_seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  totals_.flows.add(counters);
  if (!st.ok()) ++totals_.failed;
  return st;
}

Status FileRun::analyze_directory(const std::string& path, unsigned depth, bool ranged) {
  // Nesting of 16 levels is refused; the directory counts as failed but not among files.
  if (depth >= kMaxDepth) {
    out_.msg(msg::kTooDeep, path.c_str(), kMaxDepth);
    ++totals_.failed;
    return kRefused;
  }
  std::vector<std::string> names;
  {
    // The directory handle is closed on every return from this block.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) {
      out_.msg(msg::kNoDirectory, path.c_str());
      ++totals_.failed;
      return kRefused;
    }
    while (const dirent* e = ::readdir(dir.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      // The limit is checked before adding, so one entry too many refuses the whole directory
      // before anything in it is analysed.
      if (names.size() >= kMaxEntries) {
        out_.msg(msg::kTooMany, path.c_str(), kMaxEntries);
        ++totals_.failed;
        return kRefused;
      }
      names.emplace_back(e->d_name);
    }
  }
  // Stamps lead the names: sorted, the files are analysed oldest first.
  std::sort(names.begin(), names.end());
  out_.msg(msg::kDirectory, path.c_str());
  for (const std::string& name : names) {
    const std::string entry = path + "/" + name;
    // An over-long path fails just this entry; the walk continues.
    if (entry.size() > kMaxPath) {
      out_.msg(msg::kNoFilename, path.c_str());
      ++totals_.files;
      ++totals_.failed;
      continue;
    }
    const Status st = analyze_entry(entry, false, depth + 1, ranged);
    // Only a shutdown stops the walk; other failures go on to the next entry, and the directory
    // still returns kOk.
    if (st.code() == kFailed.code() && !platform::is_running()) return st;
  }
  out_.msg(msg::kDirectoryDone, path.c_str());
  return kOk;
}

Status FileRun::decompress_and_analyze(const std::string& path, const admin::Compressor& c,
                                       unsigned depth) {
  const std::string display_name(c.name), program_text(c.program);
  // Available is what start-up (or `compressor check`) found on the search path; a path found
  // through a relative PATH entry is looked up again among the system's programs.
  std::optional<std::string> found;
  // An empty path means the program was not found, and the file is refused.
  if (!c.path.empty()) {
    // An absolute path is used as found; a relative one is looked up again.
    found = c.path.front() == '/' ? std::optional<std::string>(c.path)
                                  : platform::find_system_program(c.program);
  }
  if (!found) {
    ++totals_.files;
    ++totals_.failed;
    out_.msg(msg::kNoDecompressor, path.c_str(), display_name.c_str(), program_text.c_str());
    return kRefused;
  }
  // The decompressor runs inside the fresh directory: the file must be named absolutely (which
  // also keeps a name starting with "-" from being taken as an option).
  std::string source = path;
  if (source.front() != '/') {
    std::error_code ec;
    // Made absolute against the current working directory, before the program's working directory
    // changes.
    source = std::filesystem::absolute(path, ec).string();
    if (ec || source.size() > kMaxPath) {
      ++totals_.files;
      ++totals_.failed;
      out_.msg(msg::kNoTarget);
      return kRefused;
    }
  }
  // mkdtemp rewrites the X's in place, so tmpl then holds the directory's name.
  char tmpl[] = "/tmp/qarvo_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    const int err = errno;
    ++totals_.files;
    ++totals_.failed;
    // On failure there is no directory name, so the template is shown.
    out_.msg(msg::kNoTempDir, "/tmp/qarvo_XXXXXX", std::strerror(err));
    return kRefused;
  }
  const std::string dir = tmpl;

  platform::ArgvCommand cmd;
  cmd.argv.push_back(*found);
  // Arguments are program, configured words, source file; they are passed as an argument vector,
  // not through a shell.
  for (std::string& w : split_blanks(c.arguments)) cmd.argv.push_back(std::move(w));
  cmd.argv.push_back(source);
  cmd.workdir = dir;
  cmd.limit_seconds = kDecompressSeconds;
  cmd.max_file_bytes = kMaxDecompressedBytes;
  std::string target = dir;
  UniqueFd out;
  // A single-file decompressor writes to its standard output, which goes to a file in the fresh
  // directory; an archive tool writes its own files there.
  if (!c.archive) {
    const std::string file = platform::string_printf(
        "%llu_uncompressed.flow", static_cast<ull>(file_stamp(path).value_or(0)));
    target += "/" + file;
    out = platform::create_output_file(dir, file);
    if (!out) {
      ++totals_.files;
      ++totals_.failed;
      out_.msg(msg::kNoTarget);
      remove_tree(dir);
      return kRefused;
    }
    cmd.stdout_fd = out.get();
  }
  if (verbosity() >= 4) out_.msg(msg::kDecompressing, path.c_str(), found->c_str(), target.c_str());
  const platform::ArgvResult r = platform::run_argv(&out_, cmd);
  // The output file is closed before its contents are analysed.
  out.reset();
  if (!r.status.ok()) {
    ++totals_.files;
    ++totals_.failed;
    out_.msg(msg::kDecompressFailed, path.c_str(), found->c_str(), target.c_str());
    remove_tree(dir);
    return kRefused;
  }
  // What was unpacked is analysed whole: the range was settled by the compressed file's name.
  const Status st = analyze_directory(dir, depth + 1, false);
  // The directory is removed whatever the analysis returned.
  remove_tree(dir);
  return st;
}

namespace {

// Runs `run` over `path` and writes its summary (or that no file was found).
Status run_and_summarise(MessageSink& out, FileRun& run, const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const Status st = run.analyze(path);
  // When no file was analysed or unpacked (skipped ones don't count), only the no-files line is
  // written, with kNotFound unless the walk had failed.
  if (run.totals().files == 0 && run.totals().compressed == 0) {
    out.msg(msg::kNoFiles);
    return st.ok() ? kNotFound : st;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.msg("%s", run_summary(run.totals(), seconds).c_str());
  return st;
}

FileRun::PerFile site_file_analysis(MessageSink& out, site::Site& site, unsigned threads) {
  // `out` and `site` are captured by reference, so the function must not outlive them; it is used
  // only within the run made next to it.
  return [&out, &site, threads](const std::string& file, PassCounters& counters) {
    // The file's counters come back through run_total and are added to the run's totals by
    // analyze_flow_file.
    return analyze_file(out, site, file, threads, &counters);
  };
}

}  // namespace

Status analyze_path(MessageSink& out, site::Site& site, const std::string& path, unsigned threads) {
  // No start and end: every file is analysed regardless of its stamp.
  FileRun run(out, site_file_analysis(out, site, threads));
  return run_and_summarise(out, run, path);
}

Status analyze_time_range(MessageSink& out, site::Site& site, const std::string& dir,
                          std::uint64_t start, std::uint64_t end, unsigned threads) {
  // The range is checked against the current time before anything is walked.
  const Status checked =
      check_time_range(out, start, end, static_cast<std::uint64_t>(std::time(nullptr)));
  if (!checked.ok()) return checked;
  FileRun run(out, site_file_analysis(out, site, threads), start, end);
  return run_and_summarise(out, run, dir);
}

}  // namespace qarvo::engine
