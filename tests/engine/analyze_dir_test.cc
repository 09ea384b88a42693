/*
 * Checks the file side of the engine. FileRun walks a path and decides for each file, from its
 * name, whether it is a flow file, a compressed file or neither. It compares the stamp at the
 * front of the base name with an optional time range. It unpacks compressed files with the
 * discovered system decompressors into a temporary directory under /tmp, then passes each flow
 * file to a PerFile callback that adds to the run's totals. Here the callback reads a number from
 * the file instead of real flows. The fixture gives each test its own base and flow directories,
 * and file_stamp, check_time_range and run_summary are also checked on their own.
 */
#include "engine/analyze_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "admin/compressor.h"
#include "cli/context.h"
#include "platform/argv_run.h"
#include "platform/state.h"

namespace qarvo::engine {
namespace {

namespace fs = std::filesystem;

// Collects everything a run prints. Each message is formatted into a 4096-byte buffer, so a longer
// one is cut short, and the bool argument is not used.
class Capture : public MessageSink {
 public:
  void vprint(bool, const char* fmt, va_list ap) override {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    text += buf;
  }
  bool has(const std::string& s) const { return text.find(s) != std::string::npos; }
  std::string text;
};

// Reads the whole file as bytes; a file that can't be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Runs a program of the system (gzip, bzip2, tar, zip) the way the daemon runs decompressors;
// with `output` its standard output goes to that new file.
void run_program(std::vector<std::string> argv, const std::string& output = "") {
  platform::ArgvCommand cmd;
  cmd.argv = std::move(argv);
  UniqueFd out;
  if (!output.empty()) {
    const fs::path p(output);
    // create_output_file takes the directory and the file name separately, so the path is split
    // here.
    out = platform::create_output_file(p.parent_path().string(), p.filename().string());
    ASSERT_TRUE(out.valid()) << output;
    cmd.stdout_fd = out.get();
  }
  // No context is passed. The program must end with status 200, or the test stops here.
  ASSERT_EQ(platform::run_argv(nullptr, cmd).status.code(), 200) << cmd.argv[0];
}

// The per-file analysis stands in for the engine's: a "flow file" here holds the decimal number
// of its flows ("bad" fails with 400). Records what it saw, with the content it read.
struct Seen {
  std::string path;
  std::string content;
};

// Each test gets a fresh temporary tree with base/var/log and a flow directory. base_dir and
// verbosity are process-wide, so both are saved and put back in TearDown.
class FileRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/base/var/log");
    saved_base_ = platform::state().base_dir;
    saved_verbosity_ = platform::state().verbosity.load();
    platform::state().base_dir = dir_ + "/base";
    // At verbosity 0 skipped files are not named, unless a test raises the level.
    platform::state().verbosity = 0;
    fs::create_directories(flows());
    // Decompressors are found on the usual system path, so gzip, bzip2, tar and zip files can be
    // unpacked.
    discover("/usr/bin:/bin");
  }
  // Finds the (de)compressors as start-up does, on `search_path`.
  static void discover(const char* search_path) {
    // compressor_discover needs a context; its status is thrown away, and later runs use what it
    // found.
    auto ctx = cli::Context::create_system();
    (void)admin::compressor_discover(*ctx, search_path);
  }
  void TearDown() override {
    platform::state().base_dir = saved_base_;
    platform::state().verbosity = saved_verbosity_;
    fs::remove_all(dir_);
  }
  std::string flows() const { return dir_ + "/flow"; }
  std::string at(const std::string& name) const { return flows() + "/" + name; }

  // A file holding "bad" is refused. Any other file adds its number to flows and 1 to dropped, so
  // dropped counts the files read: "7" and "5" give 12 flows and 2 dropped.
  FileRun::PerFile per_file() {
    return [this](const std::string& path, PassCounters& counters) {
      const std::string content = read_file(path);
      seen_.push_back({path, content});
      if (content == "bad") return kRefused;
      counters.flows += std::strtoull(content.c_str(), nullptr, 10);
      counters.dropped += 1;
      return kOk;
    };
  }
  // The contents the per-file analysis saw, by base name.
  std::map<std::string, std::string> seen_by_name() const {
    // A later entry with the same base name replaces an earlier one, so the map keeps one content
    // per name.
    std::map<std::string, std::string> m;
    for (const Seen& s : seen_) m[fs::path(s.path).filename().string()] = s.content;
    return m;
  }
  // Compresses `name` (inside the flow directory) with gzip or bzip2 into name + extension.
  void compress(const std::string& name, const std::string& program, const std::string& ext) {
    // With -c the compressor writes to standard output, which goes into name plus extension. The
    // original is then removed, so only the compressed file is left.
    run_program({program, "-c", at(name)}, at(name + ext));
    fs::remove(at(name));
  }

  std::string dir_;
  std::string saved_base_;
  std::uint64_t saved_verbosity_ = 0;
  std::vector<Seen> seen_;
  Capture out_;
};

// A stamp is the run of decimal digits at the very start of the base name, ended by an underscore.
// Directory parts don't count ("5_sub"). A sign, a space, a letter, no digits, no underscore, or a
// number too large for 64 bits each give no stamp.
TEST(FileStamp, LeadingDecimalFollowedByUnderscore) {
  const struct {
    const char* path;
    std::optional<std::uint64_t> stamp;
  } cases[] = {
      {"1700000000_abc.flow", 1700000000}, {"/var/sites/a/flow/12_x.flow.gz", 12},
      {"/dir/5_sub/77_y.flow", 77},        {"0_x.flow", 0},
      {"/dir/1_sub/x.flow", std::nullopt}, {"123.flow", std::nullopt},
      {"_1.flow", std::nullopt},           {"12a_x.flow", std::nullopt},
      {"-12_x.flow", std::nullopt},        {" 12_x.flow", std::nullopt},
      {"x_1.flow", std::nullopt},          {"99999999999999999999_x.flow", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stamp(c.path), c.stamp) << c.path;
}

// A start before 631148400 is refused, as is a start equal to or after the end. A start up to 900
// seconds past now is still accepted. Each refusal answers 300 with one message.
TEST(TimeRange, ChecksAndMessages) {
  const std::uint64_t now = 1800000000;
  const struct {
    std::uint64_t start, end;
    int code;
    const char* message;
  } cases[] = {
      {631148399, 700000000, 300,
       "Start (631148399) is before 1990, please provide a more current timestamp\n"},
      {631148400, 700000000, 200, ""},
      {700000000, 700000000, 300, "Start (700000000) should be before End (700000000)\n"},
      {700000001, 700000000, 300, "Start (700000001) should be before End (700000000)\n"},
      {now + 900, now + 5000, 200, ""},
      {now + 901, now + 5000, 300,
       "Start (1800000901) is after the current time (1800000000) and we can't look into the "
       "future, please provide proper timestamps\n"},
  };
  for (const auto& c : cases) {
    Capture out;
    EXPECT_EQ(check_time_range(out, c.start, c.end, now).code(), c.code) << c.start;
    EXPECT_EQ(out.text, c.message) << c.start;
  }
}

// Parts that are zero are left out. 10 flows over 2 analyzer seconds make 5.00 flows/s, and over 4
// total seconds 2.50; with zero seconds both rates print as 0.00.
TEST(RunSummary, NonZeroPartsOnly) {
  RunTotals t;
  t.files = 3;
  t.compressed = 1;
  t.skipped = 2;
  t.flows.flows = 10;
  t.flows.dropped = 4;
  t.analyzer_seconds = 2;
  EXPECT_EQ(run_summary(t, 4),
            "Analysis of 3 files (1 compressed) (2 skipped) complete, analyzed flows: 10 flows, "
            "dropped flows: 4 flows, analyzer: 2.00 seconds, 5.00 flows/s, total: 4.00 seconds, "
            "thus effective: 2.50 flows/s\n");
  t = RunTotals{};
  t.files = 1;
  t.failed = 1;
  t.flows.filtered = 2;
  t.flows.ignored = 3;
  EXPECT_EQ(run_summary(t, 0),
            "Analysis of 1 files (1 failed) complete, filtered flows: 2 flows, ignored flows: 3 "
            "flows, analyzer: 0.00 seconds, 0.00 flows/s, total: 0.00 seconds, thus effective: "
            "0.00 flows/s\n");
}

// notes.txt counts as a file and as failed, not as skipped. The two flow files give 7+5 = 12 flows
// and 2 dropped.
TEST_F(FileRunTest, DirectoryWithCompressedFlowFileAndTextFile) {
  write_file(at("1700000000_a.flow"), "7");
  write_file(at("1700000300_b.flow"), "5");
  compress("1700000300_b.flow", "gzip", ".gz");
  write_file(at("notes.txt"), "hello");

  FileRun run(out_, per_file());
  ASSERT_EQ(run.analyze(flows()).code(), 200) << out_.text;

  const auto seen = seen_by_name();
  ASSERT_EQ(seen.size(), 2u) << out_.text;
  EXPECT_EQ(seen.at("1700000000_a.flow"), "7");
  // Unpacked into a fresh directory below /tmp, named by the compressed file's stamp.
  EXPECT_EQ(seen.at("1700000300_uncompressed.flow"), "5");
  for (const Seen& s : seen_) {
    if (s.path.find("uncompressed") == std::string::npos) continue;
    EXPECT_TRUE(s.path.starts_with("/tmp/qarvo_")) << s.path;
    // The directory the file was unpacked into is gone once the run has ended.
    EXPECT_FALSE(fs::exists(fs::path(s.path).parent_path())) << "left behind: " << s.path;
  }
  EXPECT_TRUE(out_.has("Can't analyze file " + at("notes.txt") +
                       " as it is not a .flow file or compressed with a known compressor\n"))
      << out_.text;
  EXPECT_TRUE(out_.text.starts_with("Directory " + flows() + "\n")) << out_.text;
  EXPECT_TRUE(out_.text.ends_with("Directory " + flows() + " [done]\n")) << out_.text;

  const RunTotals& t = run.totals();
  EXPECT_EQ(t.files, 3u);
  EXPECT_EQ(t.compressed, 1u);
  EXPECT_EQ(t.failed, 1u);
  EXPECT_EQ(t.skipped, 0u);
  EXPECT_EQ(t.flows.flows, 12u);
  EXPECT_EQ(t.flows.dropped, 2u);
}

// Four archives hold five flow files: the tar has m1 and m2, the zip has m1, and .ZIP in capitals
// is recognised. The flows add up to 1+2+4+8+4 = 19.
TEST_F(FileRunTest, EveryDecompressorUnpacksItsFormat) {
  write_file(at("10_g.flow"), "1");
  compress("10_g.flow", "gzip", ".gz");
  write_file(at("20_b.flow"), "2");
  compress("20_b.flow", "bzip2", ".bz2");
  fs::create_directories(dir_ + "/members");
  write_file(dir_ + "/members/m1.flow", "4");
  write_file(dir_ + "/members/m2.flow", "8");
  // -C makes tar store the bare member names.
  run_program({"tar", "-cf", at("30_t.tar"), "-C", dir_ + "/members", "m1.flow", "m2.flow"});
  // -j stores the file without its directory, and -q keeps zip quiet.
  run_program({"zip", "-qj", at("40_z.ZIP"), dir_ + "/members/m1.flow"});

  platform::state().verbosity = 4;  // names each decompression
  FileRun run(out_, per_file());
  ASSERT_EQ(run.analyze(flows()).code(), 200) << out_.text;
  EXPECT_EQ(run.totals().compressed, 4u);
  EXPECT_EQ(run.totals().failed, 0u) << out_.text;
  EXPECT_EQ(run.totals().files, 5u);
  EXPECT_EQ(run.totals().flows.flows, 1u + 2 + 4 + 8 + 4) << out_.text;
  const auto seen = seen_by_name();
  EXPECT_EQ(seen.at("10_uncompressed.flow"), "1");
  EXPECT_EQ(seen.at("20_uncompressed.flow"), "2");
  // m1.flow comes from both the tar and the zip, so the map keeps only one; m2 comes only from the
  // tar.
  EXPECT_EQ(seen.at("m2.flow"), "8");
  EXPECT_TRUE(
      out_.has("Decompression file " + at("10_g.flow.gz") + " with /usr/bin/gunzip to /tmp/qarvo_"))
      << out_.text;
  EXPECT_TRUE(out_.has("/10_uncompressed.flow\n")) << out_.text;
  EXPECT_TRUE(
      out_.has("Decompression file " + at("30_t.tar") + " with /usr/bin/tar to /tmp/qarvo_"))
      << out_.text;
  // The compressed files themselves are left as they were.
  for (const char* name : {"10_g.flow.gz", "20_b.flow.bz2", "30_t.tar", "40_z.ZIP"})
    EXPECT_TRUE(fs::exists(at(name))) << name;
}

TEST_F(FileRunTest, FileNamesReachNoShell) {
  // Each name would run a command in the old shell line; the marker directory is the parent of
  // the unpacking directory (/tmp), reached with "cd .." since a name holds no "/".
  const std::string marker = "qarvo-injected-" + std::to_string(::getpid());
  // Each name joins a separator, a command substitution, backticks or quotes with "cd ..;touch",
  // so a shell reading it would create /tmp/marker-N.
  const std::vector<std::string> names = {
      "1_a b;cd ..;touch " + marker + "-1;.flow.gz",
      "2_$(cd ..;touch " + marker + "-2).flow.gz",
      "3_`cd ..;touch " + marker + "-3`.flow.gz",
      "4_x' \"y && cd .. && touch " + marker + "-4 |.flow.gz",
  };
  for (const std::string& name : names) {
    // Drops the three characters ".gz" to get the plain name that is written and then compressed.
    const std::string plain = name.substr(0, name.size() - 3);
    write_file(at(plain), "3");
    compress(plain, "gzip", ".gz");
  }
  FileRun run(out_, per_file());
  ASSERT_EQ(run.analyze(flows()).code(), 200) << out_.text;
  EXPECT_EQ(run.totals().failed, 0u) << out_.text;
  EXPECT_EQ(run.totals().flows.flows, 3u * names.size()) << out_.text;
  for (int i = 1; i <= 4; ++i) {
    const std::string path = "/tmp/" + marker + "-" + std::to_string(i);
    EXPECT_FALSE(fs::exists(path)) << path;
    // Removes any marker that was made, so it can't affect a later run.
    fs::remove(path);
  }
}

TEST_F(FileRunTest, AMissingDecompressorIsNamed) {
  write_file(at("7_x.flow"), "1");
  compress("7_x.flow", "gzip", ".gz");
  // Discovering on a path with no decompressors leaves gunzip unavailable. The system path is
  // found again right after analyze, before any check, so nothing after it runs without
  // decompressors.
  discover("/nonexistent-qarvo-path");
  FileRun run(out_, per_file());
  const Status st = run.analyze(at("7_x.flow.gz"));
  discover("/usr/bin:/bin");
  EXPECT_EQ(st.code(), 400);
  EXPECT_EQ(out_.text, "Could not decompress " + at("7_x.flow.gz") +
                           " which seems to be compressed with GZip as gunzip is unavailable\n");
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(run.totals().failed, 1u);
}

TEST_F(FileRunTest, FailedDecompressionIsReportedAndCleanedUp) {
  // A .gz name on data that isn't gzip, so decompression itself fails.
  write_file(at("5_broken.flow.gz"), "this is no gzip data");
  FileRun run(out_, per_file());
  EXPECT_EQ(run.analyze(at("5_broken.flow.gz")).code(), 400);
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(out_.has("Decompression of " + at("5_broken.flow.gz") + " with ")) << out_.text;
  const std::size_t to = out_.text.find(" to /tmp/qarvo_");
  ASSERT_NE(to, std::string::npos) << out_.text;
  EXPECT_TRUE(out_.has("/5_uncompressed.flow failed\n")) << out_.text;
  // to+4 skips " to ". The text up to " failed" is the unpacking target, whose directory must have
  // been removed.
  const std::string target = out_.text.substr(to + 4, out_.text.find(" failed\n") - to - 4);
  EXPECT_FALSE(fs::exists(fs::path(target).parent_path())) << target;
  EXPECT_EQ(run.totals().files, 1u);
  EXPECT_EQ(run.totals().failed, 1u);
}

// The range is 1500 to 2600. Files 1000 and 3000 are skipped, and 3000 is never unpacked.
// nostamp.flow fails because a range needs a stamp. 2500 in a subdirectory is read, so the flows
// are 2+16 = 18.
TEST_F(FileRunTest, TimeRangeSelectsByStamp) {
  write_file(at("1000_a.flow"), "1");
  write_file(at("2000_b.flow"), "2");
  write_file(at("3000_c.flow"), "4");
  compress("3000_c.flow", "gzip", ".gz");
  write_file(at("nostamp.flow"), "8");
  fs::create_directories(at("2026-01-01"));
  write_file(at("2026-01-01/2500_d.flow"), "16");

  FileRun run(out_, per_file(), 1500, 2600);
  ASSERT_EQ(run.analyze(flows()).code(), 200) << out_.text;
  const auto seen = seen_by_name();
  EXPECT_EQ(seen.size(), 2u) << out_.text;
  EXPECT_EQ(seen.count("2000_b.flow"), 1u);
  EXPECT_EQ(seen.count("2500_d.flow"), 1u);
  EXPECT_EQ(run.totals().flows.flows, 18u);
  EXPECT_EQ(run.totals().skipped, 2u);
  EXPECT_EQ(run.totals().compressed, 0u);  // out of range: never unpacked
  EXPECT_EQ(run.totals().failed, 1u);
  EXPECT_TRUE(out_.has("Can't analyze file " + at("nostamp.flow") +
                       " as a time range is given and the file doesn't have an epoch in it's "
                       "filename\n"))
      << out_.text;
  // At verbosity 0 skipping is silent.
  EXPECT_FALSE(out_.has("is outside of range")) << out_.text;
}

// 1000 lies 500 seconds before 1500, and 100000 lies 97400 seconds after 2600. In these cases the
// near file is named from verbosity 4 on, and the far file only at 8.
TEST_F(FileRunTest, SkippedFilesAreNamedByVerbosityAndDistance) {
  write_file(at("1000_near.flow"), "1");   // 500 seconds before the range
  write_file(at("100000_far.flow"), "1");  // 97400 seconds after it
  const std::string near = "File " + at("1000_near.flow") +
                           " with stamp 1000 is outside of range 1500 - 2600 by 500 seconds\n";
  const std::string far = "File " + at("100000_far.flow") +
                          " with stamp 100000 is outside of range 1500 - 2600 by 97400 seconds\n";
  const struct {
    std::uint64_t verbosity;
    bool near, far;
  } cases[] = {{3, false, false}, {4, true, false}, {7, true, false}, {8, true, true}};
  for (const auto& c : cases) {
    platform::state().verbosity = c.verbosity;
    Capture out;
    FileRun run(out, per_file(), 1500, 2600);
    ASSERT_EQ(run.analyze(flows()).code(), 200) << out.text;
    EXPECT_EQ(run.totals().skipped, 2u);
    EXPECT_EQ(out.text.find(near) != std::string::npos, c.near) << c.verbosity << out.text;
    EXPECT_EQ(out.text.find(far) != std::string::npos, c.far) << c.verbosity << out.text;
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(FileRunTest, OnlyRegularFilesAreOpened) {
  // A FIFO would block the reader and a link could point anywhere: both are refused unopened.
  ASSERT_EQ(::mkfifo(at("1_pipe.flow").c_str(), 0600), 0);
  write_file(dir_ + "/outside.flow", "9");
  fs::create_symlink(dir_ + "/outside.flow", at("2_link.flow"));
  FileRun run(out_, per_file());
  ASSERT_EQ(run.analyze(flows()).code(), 200) << out_.text;
  // gtest builds the message only when the check fails, so front() runs only on a non-empty
  // vector.
  EXPECT_TRUE(seen_.empty()) << seen_.front().path;
  EXPECT_EQ(run.totals().failed, 2u);
  EXPECT_TRUE(out_.has("Can't analyze " + at("1_pipe.flow") +
                       " as it is not a regular file or directory\n"))
      << out_.text;
  EXPECT_TRUE(out_.has("Can't analyze " + at("2_link.flow") +
                       " as it is not a regular file or directory\n"))
      << out_.text;
}

// There are 20 nested directories. The descent stops past 16 levels with a message; the file near
// the top is still read, and the status stays 200.
TEST_F(FileRunTest, DeepNestingEndsTheDescent) {
  std::string deep = flows();
  for (int i = 0; i < 20; ++i) deep += "/d";
  fs::create_directories(deep);
  write_file(deep + "/1_x.flow", "1");
  write_file(at("2_top.flow"), "2");
  FileRun run(out_, per_file());
  ASSERT_EQ(run.analyze(flows()).code(), 200);
  EXPECT_EQ(seen_by_name().count("2_top.flow"), 1u);
  EXPECT_EQ(seen_by_name().count("1_x.flow"), 0u);
  EXPECT_TRUE(out_.has("(nested more than 16 deep)\n")) << out_.text;
}

// For a single path, the status is that file's own: 400 when per_file refuses it, 300 for a name
// that isn't a flow file, and 400 with a message for a missing file. Only 1_bad.flow is read, so
// seen_ has one entry.
TEST_F(FileRunTest, ASingleFileGivesItsOwnStatus) {
  write_file(at("1_bad.flow"), "bad");
  FileRun run(out_, per_file());
  EXPECT_EQ(run.analyze(at("1_bad.flow")).code(), 400);
  EXPECT_EQ(run.totals().failed, 1u);
  FileRun text(out_, per_file());
  write_file(at("1_x.txt"), "1");
  EXPECT_EQ(text.analyze(at("1_x.txt")).code(), 300);
  FileRun missing(out_, per_file());
  EXPECT_EQ(missing.analyze(at("1_missing.flow")).code(), 400);
  EXPECT_TRUE(out_.has("Could not analyze file: " + at("1_missing.flow") + "\n")) << out_.text;
  EXPECT_EQ(missing.totals().failed, 1u);
  EXPECT_EQ(seen_.size(), 1u);
}

}  // namespace
}  // namespace qarvo::engine
