// `site analyze` of compressed flow files, directories and time ranges over TCP: the files are
// written into the site's flow directory, compressed with the system's gzip and bzip2, and the
// totals read back from the aspect's hour database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "integration/harness.h"
#include "integration/netflow5_file.h"
#include "platform/argv_run.h"

namespace qarvo::test {
namespace {

namespace fs = std::filesystem;

// Fixture for both daemon setups below: the options go to the daemon, and SetUp logs in as root
// and builds site acme with an aspect src on ip_src that counts octets per hour and day, selecting
// the hour period that octets_of reads.
class AnalyzeFilesBase : public ::testing::Test {
 protected:
  explicit AnalyzeFilesBase(DaemonOptions options) : d_(std::move(options)) {}
  void SetUp() override {
    ASSERT_FALSE(d_.make_root_user().empty());
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(d_.login_root()) << d_.log();
    // The site, domain, aspect and period selected here are the ones every later command of the
    // test works on, so site analyze and octets_of name none of them.
    ok("site new acme");
    ok("site select acme");
    ok("site domain select 0");
    ok("site domain aspect new src tva ip_src");
    ok("site domain aspect select src octets");
    ok("site domain aspect set periods hour day");
    ok("site period select hour");
    now_ = static_cast<std::uint64_t>(std::time(nullptr));
    // Within the current hour (the first second of it at the latest).
    age_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(20, now_ % 3600));
  }
  // After recording a failure, an unanswered command yields an empty Reply, so callers can still
  // read its code and text.
  Reply cmd(const std::string& line) {
    auto r = d_.client()->command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }
  void ok(const std::string& line) {
    const Reply r = cmd(line);
    ASSERT_EQ(r.code, 200) << line << "\n" << r.text;
  }
  std::string flow_path(const std::string& name) { return d_.path("var/sites/acme/flow/" + name); }
  // A flow file of one entry with flows of the current hour.
  void write_flows(const std::string& name, const std::vector<Flow>& flows) {
    // add_entry builds the file's single entry from now_ and age_, so all of a file's flows belong
    // to the hour SetUp saw.
    std::vector<std::uint8_t> file;
    add_entry(file, now_, age_, flows);
    // Creates sub-directories named in the file, such as sub/ in the directory test.
    fs::create_directories(fs::path(flow_path(name)).parent_path());
    std::ofstream out(flow_path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }
  // Compresses a file of the flow directory with `program` ("gzip", "bzip2") into name + ext.
  void compress(const std::string& name, const std::string& program, const std::string& ext) {
    const fs::path target(flow_path(name + ext));
    UniqueFd out =
        platform::create_output_file(target.parent_path().string(), target.filename().string());
    ASSERT_TRUE(out.valid()) << target;
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    platform::ArgvCommand c;
    // With -c the program writes the compressed bytes to stdout, which is the file just created
    // beside the target; its stderr is discarded.
    c.argv = {program, "-c", flow_path(name)};
    c.stdout_fd = out.get();
    c.stderr_fd = null.get();
    ASSERT_EQ(platform::run_argv(nullptr, c).status.code(), 200) << program;
    // Removing the plain file leaves only the compressed one for site analyze to find.
    fs::remove(flow_path(name));
  }
  // Sent plus received octets of a source address in the hour period.
  double octets_of(const std::string& address) {
    // makekey turns the address text into the aspect's key; get then sums that key over the time
    // range 1 to 4000000000.
    const Reply key = cmd("site domain aspect makekey " + address);
    EXPECT_EQ(key.code, 200) << key.text;
    // -1 marks a failed lookup: no expected total is negative, so EXPECT_DOUBLE_EQ fails on it,
    // while the EXPECT_NE checks for a refused file pass.
    if (key.lines.empty()) return -1;
    const Reply r = cmd("site domain aspect get tva sum 1 4000000000 " + key.lines[0]);
    if (r.code != 200 || r.lines.empty()) return -1;
    double sent = 0, recv = 0;
    // The sum line holds sent then received octets; anything sscanf can't read stays 0.
    std::sscanf(r.lines[0].c_str(), "%lf %lf", &sent, &recv);
    return sent + recv;
  }
  bool has(const Reply& r, const std::string& s) { return r.text.find(s) != std::string::npos; }

  Daemon d_;
  std::uint64_t now_ = 0;
  std::uint32_t age_ = 0;
};

class AnalyzeFiles : public AnalyzeFilesBase {
 protected:
  AnalyzeFiles() : AnalyzeFilesBase({}) {}
};

// A daemon whose search path holds none of the decompressors.
class AnalyzeWithoutDecompressors : public AnalyzeFilesBase {
 protected:
  static DaemonOptions options() {
    DaemonOptions o;
    // The daemon's PATH names a directory that doesn't exist, so no decompressor can be found
    // through it.
    o.environment = {"PATH=/nonexistent-qarvo-path"};
    return o;
  }
  AnalyzeWithoutDecompressors() : AnalyzeFilesBase(options()) {}
};

TEST_F(AnalyzeFiles, GzipAndBzip2FilesAreAnalysed) {
  const std::string stamp = std::to_string(now_);
  write_flows(stamp + "_a.flow", {{0x0a000001, 1000}, {0x0a000002, 250}});
  compress(stamp + "_a.flow", "gzip", ".gz");
  Reply r = cmd("site analyze " + stamp + "_a.flow.gz");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_TRUE(has(r, "Analysis of 1 files (1 compressed) complete, analyzed flows: 2 flows, "))
      << r.text;
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.1"), 1000);
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.2"), 250);

  write_flows(stamp + "_b.flow", {{0x0a000001, 24}, {0x0a000001, 1}, {0x0a000003, 7}});
  compress(stamp + "_b.flow", "bzip2", ".bz2");
  r = cmd("site analyze " + stamp + "_b.flow.bz2");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_TRUE(has(r, "analyzed flows: 3 flows, ")) << r.text;
  // The hour database adds the second file's 24 + 1 to the 1000 already held, giving 1025.
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.1"), 1025);
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.3"), 7);
  // The compressed files stay where they were.
  EXPECT_TRUE(fs::exists(flow_path(stamp + "_a.flow.gz")));
  EXPECT_TRUE(fs::exists(flow_path(stamp + "_b.flow.bz2")));
}

TEST_F(AnalyzeFiles, ANameWithBlanksAndSemicolonsRunsNothing) {
  // Under a shell this name would leave a marker file in /tmp (the parent of the directory the
  // decompressor runs in).
  const std::string marker = "qarvo-analyze-marker-" + std::to_string(::getpid());
  // The name is quoted on the command line below, so the daemon takes it, blanks and semicolons
  // included, as one argument.
  const std::string name = "1_a b; cd ..; touch " + marker + "; x.flow";
  // Removed before and after, so a marker left behind by an earlier run can't decide the check.
  fs::remove("/tmp/" + marker);
  write_flows(name, {{0x0a000009, 99}});
  compress(name, "gzip", ".gz");
  const Reply r = cmd("site analyze \"" + name + ".gz\"");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_TRUE(has(r, "analyzed flows: 1 flows, ")) << r.text;
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.9"), 99);
  EXPECT_FALSE(fs::exists("/tmp/" + marker));
  fs::remove("/tmp/" + marker);
}

TEST_F(AnalyzeFiles, ADirectoryAnalysesItsFlowFilesAndRefusesOthers) {
  write_flows("sub/1_a.flow", {{0x0a000001, 300}, {0x0a000001, 3}});
  compress("sub/1_a.flow", "gzip", ".gz");
  // The non-flow file is reported and counted as failed, but the .gz file beside it is still
  // analysed.
  std::ofstream(flow_path("sub/readme.txt")) << "not flows\n";
  const Reply r = cmd("site analyze sub");
  ASSERT_EQ(r.code, 200) << r.text;
  const std::string dir = flow_path("sub");
  EXPECT_TRUE(has(r, "Directory " + dir + "\n")) << r.text;
  EXPECT_TRUE(has(r, "Directory " + dir + " [done]\n")) << r.text;
  EXPECT_TRUE(has(r, "Can't analyze file " + dir +
                         "/readme.txt as it is not a .flow file or compressed with a known "
                         "compressor\n"))
      << r.text;
  EXPECT_TRUE(has(r,
                  "Analysis of 2 files (1 compressed) (1 failed) complete, analyzed flows: 2 "
                  "flows, "))
      << r.text;
  // 300 + 3 from the one analysed file.
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.1"), 303);
}

TEST_F(AnalyzeFiles, TimeRangesAreCheckedAndSelectFilesByStamp) {
  const std::string future = std::to_string(now_ + 2000);
  const struct {
    std::string args;
    std::string message;
  } refused[] = {
      {"631148399 700000000",
       "Start (631148399) is before 1990, please provide a more current timestamp\n"},
      {"700000000 700000000", "Start (700000000) should be before End (700000000)\n"},
      {future + " " + std::to_string(now_ + 5000),
       "Start (" + future + ") is after the current time ("},
      {"12x 700000000", "'12x' is not a valid start timestamp\n"},
      {"700000000 -1", "'-1' is not a valid end timestamp\n"},
      {"0 700000000", "Start (0) nor End (700000000) can be 0\n"},
  };
  // Every refusal answers 300; the future-start message is matched only up to the current time,
  // which differs from run to run.
  for (const auto& c : refused) {
    const Reply r = cmd("site analyze " + c.args);
    EXPECT_EQ(r.code, 300) << c.args << "\n" << r.text;
    EXPECT_TRUE(has(r, c.message)) << c.args << "\n" << r.text;
  }

  // Both files hold flows of this hour; only the stamp in the name decides.
  write_flows(std::to_string(now_) + "_new.flow", {{0x0a000001, 40}});
  // Three days back lies far outside the 600-second window on either side of now, so this file is
  // skipped by its name's stamp although its flows are of this hour.
  write_flows(std::to_string(now_ - 3 * 86400) + "_old.flow", {{0x0a000001, 2}});
  const Reply r =
      cmd("site analyze " + std::to_string(now_ - 600) + " " + std::to_string(now_ + 600));
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_TRUE(has(r, "Analysis of 1 files (1 skipped) complete, analyzed flows: 1 flows, "))
      << r.text;
  // Only the new file's 40; with the old file's 2 it would be 42.
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.1"), 40);

  // A window that holds neither file's stamp yields 404 and no analysis.
  const Reply none = cmd("site analyze 946684800 946688400");
  EXPECT_EQ(none.code, 404) << none.text;
  EXPECT_TRUE(has(none, "No flow files in the specified time range where found\n")) << none.text;
}

// Entries between two good ones that can't be used: a bad family or an unsupported flow version
// is skipped with its log line, the flows around it counted; a bad entry length refuses the
// whole file (400) and counts nothing, with one and with two analyzer threads.
TEST_F(AnalyzeFiles, UnusableEntriesAreSkippedOrRefuseTheFile) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bad;
    int code;
    std::string line;  // "%N": the file's size, "%P": the bad entry's position
  };
  const Case cases[] = {
      {"family9", {0, 0, 0, 13, 9, 192, 0, 2, 1, 8, 7, 0, 5}, 200,
       "Peer IP Version 9 is not supported, packet length 13 at position %P\n"},
      {"version3", {0, 0, 0, 13, 4, 192, 0, 2, 1, 8, 7, 0, 3}, 200,
       "Flow version 3 (0x3) is not supported at position %P\n"},
      {"version300", {0, 0, 0, 15, 4, 192, 0, 2, 1, 8, 7, 1, 44, 0, 0}, 200,
       "Flow version 300 (0x12c) is not supported at position %P\n"},
      {"length7", {0, 0, 0, 7, 4, 192, 0, 2}, 400,
       "Received a bad-length (7) QARVO header in %N bytes flow file at position %P\n"},
      {"lengthpastend", {0, 0, 2, 0, 4, 192, 0, 2, 1, 8, 7, 0, 5}, 400,
       "Received a bad-length (512) QARVO header in %N bytes flow file at position %P\n"},
  };
  // The two-thread round runs only with at least two hardware threads; the setting then holds for
  // all of its cases.
  const bool two = std::thread::hardware_concurrency() >= 2;
  unsigned host = 0;
  for (unsigned threads : {1u, 2u}) {
    if (threads == 2) {
      if (!two) break;
      ok("system set threads_per_analyze 2");
    }
    for (const Case& c : cases) {
      const std::string name = std::to_string(threads) + "_" + c.name + ".flow";
      SCOPED_TRACE(name);
      ++host;
      // A new host number per case gives fresh addresses, so no earlier case's totals add in; host
      // 3 gives 0x0a010301, 10.1.3.1.
      const std::uint32_t a = 0x0a010000u | (host << 8) | 1, b = a + 1;
      const std::string a_text = "10.1." + std::to_string(host) + ".1";
      const std::string b_text = "10.1." + std::to_string(host) + ".2";
      std::vector<std::uint8_t> file;
      add_entry(file, now_, age_, {{a, 700}});
      // The bad entry starts where the first good entry ends, and that offset is the position its
      // line names.
      const std::size_t position = file.size();
      file.insert(file.end(), c.bad.begin(), c.bad.end());
      add_entry(file, now_, age_, {{b, 30}, {b, 3}});
      std::ofstream(flow_path(name), std::ios::binary)
          .write(reinterpret_cast<const char*>(file.data()),
                 static_cast<std::streamsize>(file.size()));
      std::string line = c.line;
      line.replace(line.find("%P"), 2, std::to_string(position));
      // Only the bad-length lines carry %N, the file's size.
      if (const std::size_t n = line.find("%N"); n != std::string::npos) {
        line.replace(n, 2, std::to_string(file.size()));
      }

      const Reply r = cmd("site analyze " + name);
      EXPECT_EQ(r.code, c.code) << r.text;
      // The good entries around a skipped one are counted: 1 + 2 flows, and 30 + 3 = 33 octets for
      // b.
      if (c.code == 200) {
        EXPECT_TRUE(has(r, "analyzed flows: 3 flows, ")) << r.text;
        EXPECT_DOUBLE_EQ(octets_of(a_text), 700);
        EXPECT_DOUBLE_EQ(octets_of(b_text), 33);
      } else {
        EXPECT_TRUE(has(r, "Analysis of 1 files (1 failed) complete, analyzer: ")) << r.text;
        EXPECT_TRUE(has(r, line)) << r.text;
        // A refused file counts none of its flows, so neither address reaches these totals.
        EXPECT_NE(octets_of(a_text), 700);
        EXPECT_NE(octets_of(b_text), 33);
      }
      const std::string log = d_.log();
      // Whether the entry was skipped or the file refused, the same line also reaches the daemon's
      // log.
      EXPECT_NE(log.find(line), std::string::npos) << log;
    }
  }
}

TEST_F(AnalyzeWithoutDecompressors, ACompressedFileNamesTheMissingProgram) {
  write_flows("1_a.flow", {{0x0a000001, 5}});
  compress("1_a.flow", "bzip2", ".bz2");
  const Reply r = cmd("site analyze 1_a.flow.bz2");
  // The reply names bunzip2 as the missing program and counts the file as both compressed and
  // failed.
  EXPECT_EQ(r.code, 400) << r.text;
  EXPECT_TRUE(has(r, "Could not decompress " + flow_path("1_a.flow.bz2") +
                         " which seems to be compressed with BZip2 as bunzip2 is unavailable\n"))
      << r.text;
  EXPECT_TRUE(has(r, "Analysis of 1 files (1 compressed) (1 failed) complete, analyzer: "))
      << r.text;
}

}  // namespace
}  // namespace qarvo::test
