// `site analyze` over TCP: a flow file written into the site's flow directory is analysed into
// the period databases of an aspect, read back with `aspect get tva`, and the statistics follow.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "integration/harness.h"
#include "integration/netflow5_file.h"

namespace qarvo::test {
namespace {

// Views the flow file's bytes as characters for write_file without copying them, so the view is
// valid only while the vector lives and stays unchanged.
std::string_view bytes_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each test gets its own daemon, logged in as root, with site acme, domain 0 and a tva aspect src
// keyed on ip_src, selected with the octets unit and kept in hour and day databases.
class Analyze : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.make_root_user().empty());
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(d_.login_root()) << d_.log();
    ok("site new acme");
    ok("site select acme");
    ok("site domain select 0");
    ok("site domain aspect new src tva ip_src");
    ok("site domain aspect select src octets");
    ok("site domain aspect set periods hour day");
  }
  // Gives an empty Reply when the command got no reply at all, so a later check on its code fails
  // instead of reading a missing value.
  Reply cmd(const std::string& line) {
    auto r = d_.client()->command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }
  // An ASSERT in a helper returns from the helper only: the failure is recorded, but the calling
  // test goes on.
  void ok(const std::string& line) {
    const Reply r = cmd(line);
    ASSERT_EQ(r.code, 200) << line << "\n" << r.text;
  }
  // Sent plus received octets of a source address in the selected period (-1 without an item).
  double octets_of(const std::string& address) {
    // The key from makekey names the item; the range from 1 to 4000000000 spans every epoch second
    // the analysed flows can carry, so the sum covers the whole selected period.
    const Reply key = cmd("site domain aspect makekey " + address);
    EXPECT_EQ(key.code, 200) << key.text;
    if (key.lines.empty()) return -1;
    const Reply r = cmd("site domain aspect get tva sum 1 4000000000 " + key.lines[0]);
    if (r.code != 200 || r.lines.empty()) return -1;
    double sent = 0, recv = 0;
    // sscanf leaves a value it cannot read at 0, so a line holding one number counts as sent
    // octets only.
    std::sscanf(r.lines[0].c_str(), "%lf %lf", &sent, &recv);
    return sent + recv;
  }
  Daemon d_;
};

TEST_F(Analyze, AFlowFileInTheFlowDirectoryGivesItsTotals) {
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  // Within the current hour (the first second of it at the latest).
  const std::uint32_t age = static_cast<std::uint32_t>(std::min<std::uint64_t>(20, now % 3600));
  std::vector<std::uint8_t> file;
  add_entry(file, now, age, {{0x0a000001, 1000}, {0x0a000002, 250}, {0x0a000001, 500}});
  add_entry(file, now, age, {{0x0a000002, 4}});
  // Two days old: outside every window, reported as ignored.
  add_entry(file, now - 2 * 86400, age, {{0x0a000001, 77777}});
  // The file goes into the site's flow directory with a .flow suffix, which is what lets `site
  // analyze` take the bare file name below.
  write_file(d_.path("var/sites/acme/flow/1_test.flow"), bytes_text(file));
  const Reply r = cmd("site analyze 1_test.flow");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_NE(r.text.find("complete: 5 flows, 0 filtered, 1 ignored, 0 dropped"), std::string::npos)
      << r.text;
  // octets_of reads the database of the selected period, so the hour period has to be selected
  // first.
  ok("site period select hour");
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.1"), 1500);
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.2"), 254);

  const Reply stats = cmd("site get stats");
  ASSERT_EQ(stats.code, 200) << stats.text;
  EXPECT_NE(stats.text.find("Number of flows analyzed : 5\n"), std::string::npos) << stats.text;
  EXPECT_NE(stats.text.find("Number of flows ignored  : 1\n"), std::string::npos) << stats.text;

  // Outside the flow directory only root may name a file; other names must be flow files.
  const Reply bad = cmd("site analyze 1_test.txt");
  EXPECT_EQ(bad.code, 300) << bad.text;
}

// The flow of the previous hour must land in the day database but not in the hour database, while
// the flow of the current hour lands in both.
TEST_F(Analyze, AFlowBeforeTheCurrentHourCountsInTheDayOnly) {
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  const std::time_t tt = static_cast<std::time_t>(now);
  std::tm local{};
  // localtime_r fills the local calendar time, which decides whether the previous hour still
  // belongs to today.
  ASSERT_NE(localtime_r(&tt, &local), nullptr);
  // The hour before the current one must lie in the same day.
  if (local.tm_hour == 0) GTEST_SKIP() << "the previous hour belongs to yesterday";
  const std::uint32_t age = static_cast<std::uint32_t>(std::min<std::uint64_t>(20, now % 3600));
  std::vector<std::uint8_t> file;
  add_entry(file, now, age, {{0x0a000001, 1000}});
  // now - 3600 falls in the previous hour, and because tm_hour is not 0 it is still the same day
  // as now.
  add_entry(file, now - 3600, age, {{0x0a000003, 300}});
  write_file(d_.path("var/sites/acme/flow/2_test.flow"), bytes_text(file));
  const Reply r = cmd("site analyze 2_test.flow");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_NE(r.text.find("complete: 2 flows, 0 filtered, 0 ignored, 0 dropped"), std::string::npos)
      << r.text;
  ok("site period select hour");
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.1"), 1000);
  // -1 here means makekey gave a key but `get tva` found no item for it in the hour database.
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.3"), -1);  // no item for it
  ok("site period select day");
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.1"), 1000);
  EXPECT_DOUBLE_EQ(octets_of("10.0.0.3"), 300);
}

// Both output files get a line or record for every flow, the ignored one included: two current
// flows plus one ignored.
TEST_F(Analyze, TheSitesXmlAndCsvOutputsGetEveryFlow) {
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  const std::uint32_t age = static_cast<std::uint32_t>(std::min<std::uint64_t>(20, now % 3600));
  std::vector<std::uint8_t> file;
  add_entry(file, now, age, {{0x0a000001, 1000}, {0x0a000002, 250}});
  add_entry(file, now - 2 * 86400, age, {{0x0a000003, 77777}});  // ignored, and written too
  write_file(d_.path("var/sites/acme/flow/2_test.flow"), bytes_text(file));
  // Output files are plain names in the site's directory.
  ok("site set csvoutput /tmp/qarvo_outside.csv");
  // With the CSV output set to an absolute path outside the site directory, the analysis fails
  // with 400 and the reply starts with the open error.
  const Reply outside = cmd("site analyze 2_test.flow");
  EXPECT_EQ(outside.code, 400);
  EXPECT_EQ(outside.text.rfind("Could not open CSV output file '/tmp/qarvo_outside.csv'\n", 0), 0u)
      << outside.text;

  ok("site set csvoutput flows.csv");
  ok("site set xmloutput flows.xml");
  const Reply r = cmd("site analyze 2_test.flow");
  ASSERT_EQ(r.code, 200) << r.text;
  std::ifstream csv(d_.path("var/sites/acme/flows.csv"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(csv, line);) lines.push_back(line);
  // Three lines: the two flows of the current entry and the ignored two-day-old flow.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("5,0,0,0,0,192.0.2.1,2055,", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(",1000,10.0.0.1,192.168.0.1,40000,80,16,6,0,0,0,0,0,"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[2].find(",77777,10.0.0.3,"), std::string::npos) << lines[2];

  const std::string xml = d_.path("var/sites/acme/flows.xml");
  // The script drops the XML declaration up to '?>' and wraps the rest in an <r> element, so that
  // several top-level records parse as one document, then prints the sum of every octets element.
  const std::string check =
      "python3 -c \"import sys, xml.etree.ElementTree as E; t = open(sys.argv[1]).read(); "
      "r = E.fromstring('<r>' + t[t.index('?>') + 2:] + '</r>'); "
      "print(sum(int(o.text) for o in r.iter('octets')))\" '" + xml + "'";
  std::FILE* p = ::popen(check.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[128] = {};
  const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
  ::pclose(p);
  // 1000 + 250 + 77777 = 79027: the ignored flow's octets are written to the XML as well.
  EXPECT_EQ(std::string(out, n), "79027\n");
}

}  // namespace
}  // namespace qarvo::test
