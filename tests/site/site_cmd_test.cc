// The `site` menu run through the interpreter on a temporary base directory: the time range of a
// snapshot, the ACLs, the `get` commands of a site without domains or analysis, the routers lines
// of site.conf and the names `analyze` accepts.
#include "site/site_cmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/interpreter.h"
#include "platform/state.h"
#include "platform/util.h"
#include "site/site_conf.h"
#include "site/site_routers.h"
#include "site/site_table.h"

namespace qarvo::site {
namespace {

// The status code of one command and the text it wrote to its context.
struct Result {
  int code;
  std::string text;
};

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh base directory under /tmp, installed as the process-wide base_dir, an
// initialised site table, a system context and a site "acme" made through the site new command.
// TearDown undoes these steps: the context is released first so it no longer refers to a site,
// then the table is cleared, base_dir is restored and the directory is removed.
class SiteCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo-sitecmd-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    base_ = tmpl;
    // base_dir is global state shared with other tests, so the previous value is kept for
    // TearDown.
    saved_base_ = platform::state().base_dir;
    platform::state().base_dir = base_;
    ASSERT_TRUE(site_table_init().ok());
    ctx_ = cli::create_system_context();
    // The site is created by the command itself, then looked up in the table so tests can read and
    // set its fields directly.
    ASSERT_EQ(run("site new acme").code, 200);
    acme_ = site_find_by_name("acme");
    ASSERT_TRUE(acme_);
  }
  void TearDown() override {
    ctx_.reset();
    site_table_clear();
    platform::state().base_dir = saved_base_;
    platform::remove_tree(base_.c_str());
  }

  // Runs one line on the given context, or on the fixture's system context when none is given. The
  // output is cleared before the run, so the text belongs to this command alone, and cleared again
  // after, so a later command starts empty.
  Result run(const std::string& line, cli::Context* ctx = nullptr) {
    cli::Context& c = ctx ? *ctx : *ctx_;
    c.clear_output();
    const Status st = cli::run_command_line(c, line);
    Result r{st.code(), std::string(c.output())};
    c.clear_output();
    return r;
  }

  // A snapshot "acme.monday" of acme with its directories, in the table (not selected).
  SitePtr add_snapshot() {
    // The dotted name marks a snapshot of acme_. It is added to the table before its directories
    // are made, and any complaint from create_site_directories arrives in message and is shown if
    // the call fails.
    auto snap = std::make_shared<Site>();
    snap->select_name = snap->visual_name = "acme.monday";
    snap->parent = acme_;
    snap->set_defaults(false);
    std::string message;
    EXPECT_TRUE(site_table_add(snap).ok());
    EXPECT_TRUE(create_site_directories(base_, *snap, true, message).ok()) << message;
    return snap;
  }

  // Closes the site and loads its site.conf into a fresh record of the same name, as a restart
  // does.
  SitePtr reload(const SitePtr& site) {
    // The context's hold on the selected site is dropped before the close.
    ctx_->site.reset();
    std::string message;
    EXPECT_TRUE(site_close(site, base_, message).ok()) << message;
    // The new record copies only the names and the parent from the old one. Every other field must
    // come from site.conf, which is what the tests check.
    auto again = std::make_shared<Site>();
    again->select_name = again->visual_name = site->select_name;
    again->parent = site->parent;
    again->set_defaults(false);
    EXPECT_TRUE(site_table_add(again).ok());
    const Status st = site_load_config(again, base_, message);
    EXPECT_TRUE(st.ok()) << message;
    return again;
  }

  std::string base_, saved_base_;
  std::unique_ptr<cli::Context> ctx_;
  SitePtr acme_;
};

TEST_F(SiteCmd, TimerangeIsCheckedRoundedSavedAndReadBack) {
  // Only a snapshot has a time range.
  EXPECT_NE(run("site set timerange 1700000000 1700003600").code, 200);
  EXPECT_NE(run("site get timerange").code, 200);
  EXPECT_EQ(acme_->timerange_start, 0u);

  SitePtr snap = add_snapshot();
  ASSERT_EQ(run("site select acme.monday").code, 200);
  // The future check is relative to this clock reading. An end 1200 s ahead is refused while 600 s
  // ahead is accepted below, so the allowed margin lies between those two.
  const unsigned long long now = static_cast<unsigned long long>(std::time(nullptr));
  struct Case {
    std::string args;
    const char* answer;
  };
  const Case refused[] = {
      {"x 5", "Timerange Start (x) is not a valid number\n"},
      {"1700000000 5y", "Timerange End (5y) is not a valid number\n"},
      {"0 1700000000", "Timerange Start (0) nor End (1700000000) can be 0\n"},
      {"1700003600 1700000000", "Timerange Start (1700003600) should be before End (1700000000)\n"},
      {"1700003600 1700003600", "Timerange Start (1700003600) should be before End (1700003600)\n"},
      {"600000000 600003600", "is before 1990, please provide a more current timestamp\n"},
      {std::to_string(now - 3600) + " " + std::to_string(now + 1200),
       "and we can't look into the future"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args);
    const Result r = run("site set timerange " + c.args);
    // Every refusal returns 300 and leaves the snapshot's range at 0. Matching is by substring
    // because some messages begin with the timestamps.
    EXPECT_EQ(r.code, 300);
    EXPECT_NE(r.text.find(c.answer), std::string::npos) << r.text;
  }
  EXPECT_EQ(snap->timerange_start, 0u);
  EXPECT_EQ(snap->timerange_end, 0u);
  // Ten minutes ahead is still accepted.
  EXPECT_EQ(
      run("site set timerange " + std::to_string(now - 3600) + " " + std::to_string(now + 600))
          .code,
      200);

  // The range is rounded down to the resolution of the period that suits it.
  const unsigned long long start = 1700000123, end = 1700086399;
  // Neither bound lies on a period boundary, so the reply shows the rounded range. The four fields
  // are read back with sscanf, and the checks hold for whatever resolution is chosen: each bound
  // is a multiple of it and is the largest such multiple not above the input.
  const Result r = run("site set timerange " + std::to_string(start) + " " + std::to_string(end));
  ASSERT_EQ(r.code, 200) << r.text;
  unsigned long long s = 0, e = 0;
  unsigned resolution = 0;
  char period[32] = "";
  ASSERT_EQ(std::sscanf(r.text.c_str(), "Timerange is now %llu - %llu, resolution: %u (%31[^)])",
                        &s, &e, &resolution, period),
            4)
      << r.text;
  ASSERT_GT(resolution, 0u);
  EXPECT_EQ(s % resolution, 0u);
  EXPECT_EQ(e % resolution, 0u);
  EXPECT_TRUE(s <= start && start < s + resolution) << s;
  EXPECT_TRUE(e <= end && end < e + resolution) << e;
  const std::string range = std::to_string(s) + " " + std::to_string(e);
  EXPECT_EQ(run("site get timerange").text, range + "\n");

  // For a snapshot, saveconfig writes only the name and the rounded range, into the snapshot's own
  // etc directory under its parent's snapshots directory.
  ASSERT_EQ(run("site saveconfig").code, 200);
  EXPECT_EQ(read_file(base_ + "/var/sites/acme/snapshots/monday/etc/site.conf"),
            "set\n\tname \"acme.monday\"\n\ttimerange " + range + "\nend\n\n");
  // The reloaded record gets exactly the rounded values from the file.
  SitePtr again = reload(snap);
  EXPECT_EQ(again->timerange_start, s);
  EXPECT_EQ(again->timerange_end, e);
  ASSERT_EQ(run("site select acme.monday").code, 200);
  EXPECT_EQ(run("site get timerange").text, range + "\n");
}

TEST_F(SiteCmd, AclsAreMadeListedShownSavedAndReadBack) {
  const std::string long_name(64, 'a');
  struct Case {
    std::string line;
    int code;
    std::string text;
  };
  // ACL names are folded to lower case, so "Office" and "OFFICE" are the same ACL. set adds to an
  // existing ACL, and a leading "-" removes a prefix given earlier, so "empty" ends with 0
  // prefixes. list prints one line per ACL in name order, with the prefix count last.
  const Case cases[] = {
      {"site acl list", 304, "No ACLs have been added\n"},
      {"site acl new office", 400,
       "Invalid parameters, the format is: \"acl <name> <prefix>[... ]\" where prefix is "
       "([+]|!|-|@|%(ipv4|ipv6)[/x]|file:/path/file)\n"},
      {"site acl new " + long_name + " 10.0.0.0/8", 400,
       "An ACL name is limitted to 64 characters, '" + long_name + "' contains 65 characters\n"},
      {"site acl new Office 10.0.0.0/8 !10.1.0.0/16", 200,
       "ACL office of site acme now holds 2 prefixes\n"},
      {"site acl set OFFICE 192.0.2.0/24", 200, "ACL office of site acme now holds 3 prefixes\n"},
      {"site acl set empty 10.0.0.0/8 -10.0.0.0/8", 200,
       "ACL empty of site acme now holds 0 prefixes\n"},
      {"site acl show nosuch", 404, "ACL 'nosuch' is not known for site 'acme'\n"},
      {"site acl list", 200,
       "empty                   0    0\n"
       "office                  0    3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Result r = run(c.line);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
  }
  // A failing item stops the command; an ACL it would have created is not kept.
  Result r = run("site acl set bad 10.0.0.0/8 10.0.0.0/99");
  // The message names the prefix that failed. The valid prefix before it stays in "bad", which is
  // later saved and listed with one prefix.
  EXPECT_EQ(r.code, 400);
  EXPECT_NE(r.text.find("Could not create ACL bad for site \"acme\"/1 from: 10.0.0.0/99\n"),
            std::string::npos)
      << r.text;
  // When the only prefix fails, "fresh" is not created, so show answers 404.
  r = run("site acl set fresh 10.0.0.0/99");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(run("site acl show fresh").code, 404);

  // show lists each prefix with accept or reject; the "!" prefix comes out as reject.
  const Result office = run("site acl show office");
  ASSERT_EQ(office.code, 200);
  EXPECT_NE(office.text.find("10.1.0.0/16 : reject"), std::string::npos) << office.text;
  EXPECT_NE(office.text.find("192.0.2.0/24 : accept"), std::string::npos) << office.text;

  // An ACL too big for one line of the file is written on several.
  for (unsigned part = 0; part < 3; ++part) {
    // Three commands of 100 addresses each give "big" 300 prefixes.
    std::string line = "site acl set big";
    for (unsigned i = 0; i < 100; ++i)
      line += " 172.16." + std::to_string(part) + "." + std::to_string(i);
    ASSERT_EQ(run(line).code, 200);
  }
  const Result big = run("site acl show big");

  // A locked configuration keeps its ACLs as they are, and still loads them.
  ASSERT_EQ(run("site set configlocked yes").code, 200);
  // With configlocked set, changing an ACL is refused, but saveconfig still writes the ACLs.
  EXPECT_NE(run("site acl set office 198.51.100.0/24").code, 200);
  ASSERT_EQ(run("site saveconfig").code, 200);
  // The file holds a site block followed by an acl block with one set line per ACL in name order.
  // An ACL with no prefixes is written as "none".
  const std::string text = read_file(base_ + "/var/sites/acme/etc/site.conf");
  const std::size_t acl = text.find("acl\n");
  ASSERT_NE(acl, std::string::npos) << text;
  const std::size_t big_end = text.find("\tset \"empty\"");
  ASSERT_NE(big_end, std::string::npos);
  const std::string big_lines =
      text.substr(text.find("\tset \"big\""), big_end - text.find("\tset \"big\""));
  // "big" spans three lines of 100 addresses each. Every line has one space after "set" and one
  // before each address, 101 in all, so 3 × 101 = 303 spaces.
  EXPECT_EQ(std::count(big_lines.begin(), big_lines.end(), '\n'), 3) << big_lines;
  EXPECT_EQ(std::count(big_lines.begin(), big_lines.end(), ' '), 300 + 3) << big_lines;
  EXPECT_EQ(text.substr(0, acl), "set\n\tname \"acme\"\n\tconfiglocked yes\nend\n\n");
  EXPECT_EQ(text.substr(acl, text.find("\tset \"big\"") - acl) + text.substr(big_end),
            "acl\n"
            "\tset \"bad\" 10.0.0.0/8\n"
            "\tset \"empty\" none\n"
            "\tset \"office\" 10.0.0.0/8 !10.1.0.0/16 192.0.2.0/24\n"
            "end\n\n")
      << text;

  // After the reload, show and list give the same text, so the three lines were joined back into
  // one ACL of 300 prefixes.
  SitePtr again = reload(acme_);
  ASSERT_EQ(run("site select acme").code, 200);
  EXPECT_EQ(run("site acl show office").text, office.text);
  EXPECT_EQ(run("site acl show big").text, big.text);
  EXPECT_EQ(run("site acl list").text,
            "bad                     0    1\n"
            "big                     0  300\n"
            "empty                   0    0\n"
            "office                  0    3\n");
}

TEST_F(SiteCmd, ClosingASiteLogsAclsStillInUse) {
  ASSERT_EQ(run("site acl new used 10.0.0.0/8").code, 200);
  ASSERT_EQ(run("site acl new idle 10.0.0.0/8").code, 200);
  // Two filters naming the ACL.
  auto first_filter = acme_->acl_table.find_acl("used");
  auto second_filter = first_filter;
  // Log output is sent to a temporary file by setting log_file and daemonized for the duration of
  // the close. Both are reset before the file is read and closed.
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  platform::state().log_file = log;
  platform::state().daemonized = true;
  ctx_->site.reset();
  std::string message;
  EXPECT_TRUE(site_close(acme_, base_, message).ok());
  platform::state().log_file = nullptr;
  platform::state().daemonized = false;
  std::rewind(log);
  std::string logged;
  for (int c; (c = std::fgetc(log)) != EOF;) logged += static_cast<char>(c);
  std::fclose(log);
  EXPECT_NE(logged.find("1/acme's ACL used's refcount is still 2, closing anyway"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("ACL idle"), std::string::npos) << logged;
  EXPECT_TRUE(acme_->acl_table.empty());
}

TEST_F(SiteCmd, ManyRoutersAreSavedOnLinesBelowTheLimitAndAllComeBack) {
  // "none" clears the list before 1500 /24 prefixes are appended in batches of 100.
  ASSERT_EQ(run("site set routers none").code, 200);
  std::vector<std::string> all;
  for (unsigned i = 0; i < 1500; ++i) {
    all.push_back("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24");
  }
  for (std::size_t i = 0; i < all.size(); i += 100) {
    std::string line = "site set routers";
    for (std::size_t j = i; j < i + 100 && j < all.size(); ++j) line += " " + all[j];
    ASSERT_EQ(run(line).code, 200) << line;
  }
  const std::string before = site_routers_text(*acme_);
  // The full list is longer than 8000 characters, so it cannot fit on one configuration line.
  ASSERT_GT(before.size(), 8000u);

  const std::string text = site_config_text(*acme_);
  unsigned lines = 0;
  std::string joined;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only lines starting with "\trouters " count. substr(9) drops that prefix (tab, seven
    // letters, space), and the pieces are joined with single spaces to rebuild the full list.
    if (line.rfind("\trouters ", 0) != 0) continue;
    ++lines;
    // Each line, with its newline, stays below 8000 characters.
    EXPECT_LT(line.size() + 1, 8000u);
    joined += (joined.empty() ? "" : " ") + line.substr(9);
  }
  EXPECT_GE(lines, 2u);
  EXPECT_EQ(joined, before);

  ASSERT_EQ(run("site saveconfig").code, 200);
  SitePtr again = reload(acme_);
  EXPECT_EQ(site_routers_text(*again), before);
}

// On a site without domains or analysis, address and ASN lookups fall to "0 Other", the domain
// lists, stats and flows answer 304, and a bad argument gives 400 with its reason. info and config
// show the defaults; the flow buffer size of 8 is reported by info as 8388608 bytes, 8 × 1048576.
TEST_F(SiteCmd, GetsOfASiteWithoutDomainsOrAnalysis) {
  const struct {
    const char* line;
    int code;
    const char* text;
  } cases[] = {
      {"site get byip 10.1.2.3", 200, "0 Other\n"},
      {"site get byip 2001:db8::1", 200, "0 Other\n"},
      {"site get byip ten", 400, "Address ten is not an IP prefix\n"},
      {"site get byasn as1.10", 200, "0 Other\n"},
      {"site get byasn as", 400, "Could not convert 'as' into a 16bit or 32bit ASN\n"},
      {"site get dbdomains", 304, "No domains that create Database entries have been configured\n"},
      {"site get reportdomains", 304, "No domains that create Reports have been configured\n"},
      {"site get hasdata", 200, "no\n"},
      {"site get stats", 304, "Statistics not available, no analysis has been done yet\n"},
      {"site get flows", 304, "No flows were found\n"},
      {"site get flowbuffersize", 200, "8\n"},
      {"site get flowflushcommands", 200, "remove\n"},
      {"site get tree subnet", 200, "Prefix List - start\nPrefix List - end\n"},
      {"site get tree ASN", 200, "Prefix List - start\nPrefix List - end\n"},
      {"site get tree leaves", 400, "Unknown tree 'leaves' (subnet, router or asn)\n"},
      {"site get info", 200,
       "Id                     : 1\n"
       "Name                   : acme\n"
       "Select Name            : acme\n"
       "Site Type              : Site\n"
       "Parent Site            : acme\n"
       "Flow Flush Period      : 86400\n"
       "Flow Flush Command     : remove\n"
       "DNS Resolving          : yes\n"
       "XML Output             : <not configured>\n"
       "CSV Output             : <not configured>\n"
       "\n"
       "Subnets                : see 'tree subnet'\n"
       "ASN -> Domain          : not shown\n"
       "Events                 : not shown\n"
       "\n"
       "FlowBuffer Size        : 8388608 bytes\n"
       "\n"
       "Collect Only           : No\n"
       "Store Flows            : Yes\n"},
      {"site get config", 200, "set\n\tname \"acme\"\nend\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Result r = run(c.line);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
  }

  // After one router prefix is set, the router tree shows it, followed by its count.
  ASSERT_EQ(run("site set routers 192.0.2.0/24").code, 200);
  Result r = run("site get tree router");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.text.find("192.0.2.0/24 : 1"), std::string::npos) << r.text;

  // The subnet and ASN trees belong to a site; the router tree to the daemon.
  auto plain = cli::create_plain_context();
  // A logged-in plain context has no site selected, so the site's subnet and ASN trees answer 404
  // while the router tree still answers 200.
  plain->rights = cli::kRightLoggedIn;
  EXPECT_EQ(run("site get tree subnet", plain.get()).code, 404);
  EXPECT_EQ(run("site get tree asn", plain.get()).code, 404);
  EXPECT_EQ(run("site get tree router", plain.get()).code, 200);

  // Flow files: the known endings in any case, names longer than four characters, sorted.
  const std::string flow = base_ + "/var/sites/acme/flow/";
  // Only names with a known flow ending, in any case, are listed, sorted by name with their sizes
  // in bytes. notes.txt and the .bz3 file are left out.
  std::ofstream(flow + "b.flow") << "abc";
  std::ofstream(flow + "a.FLOW.GZ") << "";
  std::ofstream(flow + "c.flow.missed") << "12345";
  std::ofstream(flow + "notes.txt") << "x";
  std::ofstream(flow + "d.flow.bz3") << "x";
  r = run("site get flows");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "a.FLOW.GZ 0\nb.flow 3\nc.flow.missed 5\n");

  // Statistics of an analysis, in both forms.
  acme_->last_analysis = 1700000000;  // 2023-11-14 22:13:20 UTC
  // With analysis_duration still 0, the report stops after the dropped count.
  acme_->flows_analysed = 5000;
  acme_->flows_filtered = 7;
  acme_->flows_ignored = 8;
  acme_->flows_dropped = 9;
  EXPECT_EQ(run("site get stats").text,
            "Last Analysis Time       : 2023-11-14 22:13:20 UTC\n"
            "Number of flows analyzed : 5000\n"
            "Number of flows filtered : 7\n"
            "Number of flows ignored  : 8\n"
            "Number of flows dropped  : 9\n");
  // A nonzero duration adds the duration and speed lines: 25000 is shown as 2.500 seconds, and
  // 5000 flows over 2.5 s gives 2000.000 flows per second.
  acme_->analysis_duration = 25000;  // 2.5 s
  EXPECT_EQ(run("site get stats").text,
            "Last Analysis Time       : 2023-11-14 22:13:20 UTC\n"
            "Number of flows analyzed : 5000\n"
            "Number of flows filtered : 7\n"
            "Number of flows ignored  : 8\n"
            "Number of flows dropped  : 9\n"
            "Last Analysis Duration   : 2.500 seconds \n"
            "Analysis speed           : 2000.000 flows/sec\n");
  // The numeric form prints the time, the analysed count, the duration and the speed, one per
  // line.
  EXPECT_EQ(run("site get stats numeric").text, "2023-11-14 22:13:20 UTC\n5000\n2.500\n2000.000\n");
}

// Without root, an absolute name and any path with ".." as a whole component are refused, while
// ".." inside a component, as in "a..b" or "..x", is allowed. The empty name is also allowed. With
// root, every name passes.
TEST(AnalyzeNames, OnlyRootLeavesTheFlowDirectory) {
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"x.flow", true},
      {"2024/01/x.flow", true},
      {"a..b.flow", true},
      {"..x/y.flow", true},
      {"", true},
      {"/etc/passwd", false},
      {"../other/flow", false},
      {"..", false},
      {"a/../../b", false},
      {"a/..", false},
      {"a//../b", false},
      {"/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analyze_name_allowed(c.name, false), c.allowed) << c.name;
    EXPECT_TRUE(analyze_name_allowed(c.name, true)) << c.name;
  }
}

// The admin context has no root rights, so names outside the flow directory get 403. An allowed
// name, or a valid pair of timestamps, reaches the missing engine and gets 500 with the full path.
// Bad or zero timestamps get 300.
TEST_F(SiteCmd, AnalyzeChecksItsArgumentsAndSaysTheEngineIsMissing) {
  auto admin = cli::create_plain_context();
  admin->rights = cli::kRightLoggedIn | cli::kRightAdmin;
  ASSERT_EQ(run("site select acme", admin.get()).code, 200);
  const std::string flow = base_ + "/var/sites/acme/flow";
  const struct {
    const char* line;
    int code;
    std::string text;
  } cases[] = {
      {"site analyze /etc/passwd", 403,
       "Only flow files inside the site's flow directory can be analyzed (/etc/passwd)\n"},
      {"site analyze ../beta/flow", 403,
       "Only flow files inside the site's flow directory can be analyzed (../beta/flow)\n"},
      {"site analyze 2024/x.flow", 500,
       "Can't analyze " + flow + "/2024/x.flow: the analysis engine is not built yet\n"},
      {"site analyze x 5", 300, "'x' is not a valid start timestamp\n"},
      {"site analyze 5 y", 300, "'y' is not a valid end timestamp\n"},
      {"site analyze 0 5", 300, "Start (0) nor End (5) can be 0\n"},
      {"site analyze 1700000000 1700003600", 500,
       "Can't analyze " + flow + ": the analysis engine is not built yet\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Result r = run(c.line, admin.get());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
  }
  // Root may name any file.
  const Result r = run("site analyze /var/tmp/x.flow");
  // The fixture's system context counts as root here: an absolute path outside the site is
  // accepted and used as given, without the flow directory in front.
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.text, "Can't analyze /var/tmp/x.flow: the analysis engine is not built yet\n");
}

}  // namespace
}  // namespace qarvo::site
