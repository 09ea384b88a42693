// qarvo-flowdump end to end: stored flow files in, per-flow CSV lines and the summary out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The tool is looked for in the directory of the daemon binary.
std::string tool() {
  return (std::filesystem::path(QARVOD_BINARY).parent_path() / "qarvo-flowdump").string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct DumpRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the tool through the shell with stdout and stderr sent to files in a fresh temporary
// directory. TZ=UTC fixes the printed times, and a run that did not exit normally gets status -1.
DumpRun run(const std::string& args) {
  char dir[] = "/tmp/qarvo_dump_XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  const std::string cmd = "TZ=UTC " + tool() + " " + args + " >" + out + " 2>" + err;
  const int rc = std::system(cmd.c_str());
  DumpRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
  std::filesystem::remove_all(dir);
  return r;
}

// Counts newlines, so a last line without one is not counted.
std::size_t lines(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

const std::string kData = std::string(QARVO_SOURCE_DIR) + "/tests/flow/testdata/softflowd/";

TEST(FlowDump, PrintsEveryFlowAndTheTotals) {
  ASSERT_TRUE(std::filesystem::exists(tool())) << tool() << " is missing";
  struct Case {
    const char* file;
    std::size_t flows;
    const char* summary;
    const char* first_line;
  };
  // Each case gives the flow count, the summary and the first CSV line, whose times must match in
  // UTC.
  const Case cases[] = {
      {"softflowd-v5.flow", 496, "496 flows, 5963 packets, 4948489 octets\n",
       "5,0,0,0,0,127.0.0.1,54256,2024-03-01 10:00:00,1709287200,2024-03-01 10:00:01,1709287201,"
       "1,10,1095,198.18.0.63,198.19.0.12,41629,443,27,6,0,0,0,0,0,0.0.0.0,0,0,Other,0,Other,0,0,"
       "443,443,0\n"},
      {"softflowd-v10.flow", 598, "598 flows, 7296 packets, 6089260 octets\n",
       "10,0,0,0,0,127.0.0.1,44975,2024-03-01 10:00:00,1709287200,2024-03-01 10:00:01,1709287201,"
       "1,10,1095,198.18.0.63,198.19.0.12,41629,443,27,6,0,0,0,0,0,::,0,0,Other,0,Other,0,0,443,"
       "443,0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // With -q stderr holds only the summary, so it is compared whole; without -q it also gets
    // other messages and is searched instead.
    const DumpRun r = run("-q " + kData + c.file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.out), c.flows);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.first_line);
    EXPECT_EQ(r.err, c.summary);
  }
  // Both files in one run share the totals; the v9 file's options data is reported.
  const DumpRun r = run(kData + "softflowd-v5.flow " + kData + "softflowd-v9.flow");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines(r.out), 496u + 598u);
  EXPECT_NE(r.err.find("T: Received Data FlowSet for unknown NetFlow 9 template 256, exporter "
                       "127.0.0.1\n"),
            std::string::npos);
  // The totals add up over both files: 496 + 598 = 1094 flows, 5963 + 7296 = 13259 packets,
  // 4948489 + 6089260 = 11037749 octets.
  EXPECT_NE(r.err.find("1094 flows, 13259 packets, 11037749 octets\n"), std::string::npos);
}

TEST(FlowDump, BadEntryLengthRefusesTheFile) {
  ASSERT_TRUE(std::filesystem::exists(tool())) << tool() << " is missing";
  char dir[] = "/tmp/qarvo_dumpbad_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/bad.flow";
  {
    std::ofstream f(path, std::ios::binary);
    const std::string good = slurp(kData + "softflowd-v5.flow").substr(0, 1487);  // the first entry
    // Seven bytes after the good entry, so the file is 1487 + 7 = 1494 bytes, the size the message
    // reports, with the bad header at position 1487.
    const unsigned char bad[] = {0, 0, 0, 5, 6, 0, 0};  // entry length 5
    f.write(good.data(), static_cast<std::streamsize>(good.size()));
    f.write(reinterpret_cast<const char*>(bad), sizeof bad);
  }
  const DumpRun r = run(path);
  // The whole file is refused, the good first entry included: exit status 1, no CSV lines and zero
  // totals.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("Received a bad-length (5) QARVO header in 1494 bytes flow file at position "
                       "1487\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("0 flows, 0 packets, 0 octets\n"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(FlowDump, SkippedEntriesAreReportedAndTheOthersDumped) {
  ASSERT_TRUE(std::filesystem::exists(tool())) << tool() << " is missing";
  char dir[] = "/tmp/qarvo_dumpskip_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/skip.flow";
  {
    std::ofstream f(path, std::ios::binary);
    const std::string good = slurp(kData + "softflowd-v5.flow").substr(0, 1487);  // the first entry
    const unsigned char family[] = {0, 0, 0, 13, 9, 0, 0, 0, 0, 0, 0, 0, 5};
    const unsigned char version[] = {0, 0, 0, 13, 4, 0, 0, 0, 0, 0, 0, 0, 11};
    // The 13-byte entry goes first, so the good entry spans positions 13 to 1500 (13 + 1487) and
    // the last entry starts at 1500, the positions the messages report.
    f.write(reinterpret_cast<const char*>(family), sizeof family);
    f.write(good.data(), static_cast<std::streamsize>(good.size()));
    f.write(reinterpret_cast<const char*>(version), sizeof version);
  }
  const DumpRun r = run("-q " + path);
  // Skipped entries are reported but do not fail the run; the 30 flows of the good entry are still
  // dumped and counted.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Peer IP Version 9 is not supported, packet length 13 at position 0\n"
            "Flow version 11 (0xb) is not supported at position 1500\n"
            "30 flows, 343 packets, 275043 octets\n");
  EXPECT_EQ(lines(r.out), 30u);
  std::filesystem::remove_all(dir);
}

}  // namespace
