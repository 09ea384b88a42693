// The domains of a site through the interpreter, with the application's site parts on a temporary
// base directory: every command with its replies, the direction of flows between domains, domain
// filters naming the site's ACLs, and the domain section of site.conf read back.
#include "domain/domain.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/site_parts.h"
#include "cli/context.h"
#include "cli/interpreter.h"
#include "flow/flow_record.h"
#include "platform/address.h"
#include "platform/state.h"
#include "platform/util.h"
#include "site/site_cmd.h"
#include "site/site_conf.h"
#include "site/site_table.h"

namespace qarvo::domain {
namespace {

// The status code and the output text of one command line, as run() returns them.
struct Result {
  int code;
  std::string text;
};

// One command line with the status code and the exact output it must give; check() runs a list of
// these in order, so each case sees the state the earlier ones left.
struct Case {
  const char* line;
  int code;
  const char* text;  // the whole reply text
};

// Each test starts with a fresh site table under its own temporary base directory and one site,
// acme, made and selected through the interpreter, so acme_ and ctx_ describe the same site.
class DomainCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/qarvo-domain-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    base_ = tmpl;
    // The global base directory is saved here and put back in TearDown, so later tests in the same
    // process see the value they had before.
    saved_base_ = platform::state().base_dir;
    platform::state().base_dir = base_;
    ASSERT_TRUE(site::site_table_init(parts_).ok());
    ctx_ = cli::create_system_context();
    // Making the site through the command also selects it in the context; the assertion below
    // needs its domain table, which holds domain 0 in the tests that follow.
    ASSERT_EQ(run("site new acme").code, 200);
    acme_ = site::site_find_by_name("acme");
    ASSERT_TRUE(acme_ && acme_->domains);
  }
  void TearDown() override {
    // The context goes first, so its selected site and domain are released while the site table
    // still holds the site.
    ctx_.reset();
    site::site_table_clear();
    platform::state().base_dir = saved_base_;
    platform::remove_tree(base_.c_str());
  }

  // Output is cleared before the command so the reply holds only this command's text, and again
  // after so nothing carries over into the next call.
  Result run(const std::string& line) {
    ctx_->clear_output();
    const Status st = cli::run_command_line(*ctx_, line);
    Result r{st.code(), std::string(ctx_->output())};
    ctx_->clear_output();
    return r;
  }
  // A failing case is reported with its command line and reply, and the remaining cases still run
  // on whatever state it left.
  void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      const Result r = run(c.line);
      EXPECT_EQ(r.code, c.code) << c.line << "\n" << r.text;
      EXPECT_EQ(r.text, c.text) << c.line;
    }
  }
  // For set-up steps: the ASSERT ends the test at the first command that does not answer 200.
  void ok(const std::string& line) {
    const Result r = run(line);
    ASSERT_EQ(r.code, 200) << line << "\n" << r.text;
  }

  // Saves acme, closes it and loads its site.conf into a new site of the same name, as a
  // restart does; acme is selected again.
  void reload() {
    // The configuration must be on disk before the site is closed, because the new site reads it
    // back from the same base directory.
    ok("site saveconfig");
    // The context's domain and site are dropped before closing, so the context keeps nothing of
    // the closed site.
    ctx_->domain.reset();
    ctx_->site.reset();
    std::string message;
    ASSERT_TRUE(site::site_close(acme_, base_, message).ok()) << message;
    site::SitePtr again;
    ASSERT_TRUE(site::create_live_site("acme", base_, message, &again).ok()) << message;
    ASSERT_TRUE(site::site_load_config(again, base_, message).ok()) << message;
    // From here on, acme_ refers to the new site, so later checks look at the configuration as it
    // was read back.
    acme_ = again;
    // A reference is taken on the new site before the context holds it as the selected site, so
    // later commands act on it without a select.
    again->take_reference();
    site::ctx_hold_site(*ctx_, again);
  }

  app::AppSiteParts parts_;
  std::string base_, saved_base_;
  std::unique_ptr<cli::Context> ctx_;
  site::SitePtr acme_;
};

// Domain 0 ("Other", scope "All") exists from the start, and 'main' selects it. As ids for new,
// 4096 and 0 are refused. 'new id' takes the lowest free id: with 0 and 5 in use, mail gets 1 and
// dns gets 2. Names are compared without case, so WEB clashes with Web and other clashes with
// Other. A refused new or select leaves no domain selected, which the 414 replies show.
TEST_F(DomainCmd, NewSelectAndList) {
  check({
      {"site domain list", 200, "0 \"Other\" \"All\"\n"},
      {"site domain get id", 414, "This command requires a site and domain to be selected\n"},
      {"site domain select main", 200, "Selected domain 0 - Other (All)\n"},
      {"site domain get id", 200, "0\n"},
      {"site domain new 4096 big", 400, "ID 4096 for Domain big is out of range (1-4096)\n"},
      {"site domain get id", 414, "This command requires a site and domain to be selected\n"},
      {"site domain new 0 zero", 400, "Invalid ID given \"0\"\n"},
      {"site domain new x1 bad", 400, "Invalid ID given \"x1\"\n"},
      {"site domain new 5 \"\"", 400, "Domain name can't be empty\n"},
      {"site domain new 5 Web", 200, "Added domain \"Web\"/5\n"},
      {"site domain get id", 200, "5\n"},
      {"site domain new id mail", 200, "Added domain \"mail\"/1\n"},
      {"site domain new id dns", 200, "Added domain \"dns\"/2\n"},
      {"site domain new 7 WEB", 400, "Domain with name \"WEB\" already exists as ID 5\n"},
      {"site domain new 5 other5", 400, "Domain with ID \"5\" already exists as \"Web\"\n"},
      {"site domain new 9 other", 400, "Domain with name \"other\" already exists as ID 0\n"},
      {"site domain list", 200,
       "0 \"Other\" \"All\"\n5 \"Web\" \"Web\"\n1 \"mail\" \"mail\"\n2 \"dns\" \"dns\"\n"},
      {"site domain select 4096", 404, "Domains are in the range of 0-4096 or 'main'\n"},
      {"site domain select x", 404, "Domains are in the range of 0-4096 or 'main'\n"},
      {"site domain select 3", 404, "Domain 3 is not configured, no domain selected\n"},
      {"site domain get id", 414, "This command requires a site and domain to be selected\n"},
      {"site domain select 1", 200, "Selected domain 1 - mail (mail)\n"},
      {"site domain get name", 200, "mail\n"},
  });
}

// kMaxDomains minus one new domains fill ids 1 to 4095 beside domain 0. The next 'new id' finds no
// free id, and the last domain made, 4095, can still be selected.
TEST_F(DomainCmd, NewIdRunsOutAfter4095Domains) {
  for (unsigned i = 1; i < kMaxDomains; ++i) {
    const Result r = run("site domain new id d" + std::to_string(i));
    ASSERT_EQ(r.code, 200) << i << " " << r.text;
  }
  check({{"site domain new id last", 400, "No free domains available anymore (maximum of 4096)\n"},
         {"site domain select 4095", 200, "Selected domain 4095 - d4095 (d4095)\n"}});
}

// Walks each property from unset (304 replies) to set. Comments add one line per set. Subnet and
// asn take several values in one command. 1.10 is asdot notation and is listed as AS65546, since
// 1×65536+10 = 65546. For reporting, '-day' removes one period, 'none' clears all before week is
// added, and the unknown period name is dropped without an error. Setting the first main filter
// also adds the domain to the main-filter list; setting it again does not repeat that line.
TEST_F(DomainCmd, SetAndGetEveryProperty) {
  ok("site domain new 3 web");
  check({
      {"site domain get description", 304, "No description is configured for this domain\n"},
      {"site domain get comment", 304, "No comment is configured for this domain\n"},
      {"site domain get flag", 304, "Not configured\n"},
      {"site domain get subnet", 304, "No subnets are configured\n"},
      {"site domain get asn", 304, "No ASNs are configured\n"},
      {"site domain get reporting", 304, "No reporting periods have been selected\n"},
      {"site domain get filter main", 200, "none\n"},
      {"site domain get filter side", 404, "Unknown filter 'side' specified\n"},
      {"site domain set description \"the web\"", 200, "Description added\n"},
      {"site domain get description", 200, "the web\n"},
      {"site domain set comment first", 200, "Comment modified\n"},
      {"site domain set comment second", 200, "Comment modified\n"},
      {"site domain get comment", 200, "first\nsecond\n"},
      {"site domain set flag http://x/f.png", 200,
       "Setting domain 3/web's flag to http://x/f.png\n"},
      {"site domain get flag", 200, "http://x/f.png\n"},
      {"site domain set cir_sent 1000000", 200, "Setting domain 3/web's Sent CIR to 1000000\n"},
      {"site domain set cir_recv 2000000", 200, "Setting domain 3/web's Received CIR to 2000000\n"},
      {"site domain set cir_recv lots", 400, "Invalid CIR 'lots'\n"},
      {"site domain get cir_sent", 200, "1000000\n"},
      {"site domain get cir_recv", 200, "2000000\n"},
      {"site domain set local yes", 200, "Setting Domain web to local\n"},
      {"site domain get local", 200, "yes\n"},
      {"site domain set local no", 200, "Setting Domain web to remote\n"},
      {"site domain get local", 200, "no\n"},
      {"site domain set scopename \"\"", 400, "Domain scopename can't be empty\n"},
      {"site domain set scopename WWW", 200, "Domain scope name is now: WWW\n"},
      {"site domain get scopename", 200, "WWW\n"},
      {"site domain set subnet 192.0.2.0/24 2001:db8::/32", 200,
       "Prefix 192.0.2.0/24 has been modified\nPrefix 2001:db8::/32 has been modified\n"},
      {"site domain get subnet", 200, "192.0.2.0/24\n2001:db8::/32\n"},
      // Several AS numbers in one command, as the configuration writes them.
      {"site domain set asn 64500 AS64501 1.10", 200,
       "ASN 64500 has been modified\nASN AS64501 has been modified\nASN 1.10 has been modified\n"},
      {"site domain get asn", 200, "AS65546\nAS64500\nAS64501\n"},
      {"site domain set reporting day month", 200, "Reports reconfigured\n"},
      {"site domain get reporting", 200, "day\nmonth\n"},
      {"site domain set reporting -day", 200, "Reports reconfigured\n"},
      {"site domain get reporting", 200, "month\n"},
      {"site domain set reporting all", 200, "Reports reconfigured\n"},
      {"site domain set reporting none week nosuchperiod", 200, "Reports reconfigured\n"},
      {"site domain get reporting", 200, "week\n"},
      {"site domain set filter side proto 6", 404, "Unknown filter 'side' specified\n"},
      {"site domain set filter main proto 6 and port dst 80", 200,
       "Configured main-filter of domain web/3 to: \"proto 6 and port dst 80\"\n"
       "Added domain \"web\"/3 as a FilterDomain\n"},
      {"site domain set filter main proto 17", 200,
       "Configured main-filter of domain web/3 to: \"proto 17\"\n"},
      {"site domain get filter main", 200, "proto 17\n"},
      {"site domain set filter key none", 200, "key Filter has been removed\n"},
      {"site domain get info", 200,
       "Id              : 3\n"
       "Name            : web\n"
       "ScopeName       : WWW\n"
       "Pre-Filter      : none\n"
       "Main Filter     : proto 17\n"
       "Post Filter     : none\n"
       "Key Filter      : none\n"
       "Flag            : http://x/f.png\n"
       "Local           : no\n"
       "CIR Sent        : 1000000\n"
       "CIR Received    : 2000000\n"
       "Report          : week\n"},
      {"site domain get aspects", 304, "No aspects have been selected\n"},
  });
  // The domain is listed once, although its main filter was set twice.
  EXPECT_EQ(acme_->domains->filter_domains[kFilterMain], std::vector<std::uint32_t>{3});
}

// A filter that does not compile (a trailing 'and') or whose configuration line would be too long
// is refused with 400, and the earlier pre filter stays in force.
TEST_F(DomainCmd, FilterThatDoesNotCompileKeepsTheOldOne) {
  ok("site domain new 3 web");
  ok("site domain set filter pre proto 6");
  const Result bad = run("site domain set filter pre proto 6 and");
  EXPECT_EQ(bad.code, 400) << bad.text;
  EXPECT_FALSE(bad.text.empty());
  // A filter whose line in site.conf would be cut is refused as well.
  std::string longest = "proto 6";
  while (longest.size() < 8100) longest += " or port dst 8080";
  // Each round of the loop adds 17 characters, so the filter is past 8100 characters when sent;
  // the quotes keep it one argument.
  const Result too_long = run("site domain set filter pre \"" + longest + "\"");
  EXPECT_EQ(too_long.code, 400) << too_long.text;
  EXPECT_NE(too_long.text.find("does not fit a line of the configuration file"), std::string::npos)
      << too_long.text;
  check({{"site domain get filter pre", 200, "proto 6\n"},
         {"site domain set filter pre none", 200, "pre Filter has been removed\n"},
         {"site domain get filter pre", 200, "none\n"}});
  // Removing the filter leaves the domain in the list of pre-filter domains.
  EXPECT_EQ(acme_->domains->filter_domains[kFilterPre], std::vector<std::uint32_t>{3});
}

// A new name is checked case-insensitively against the other domains only. MAIL clashes with
// domain 1, 'web' on domain 2 changes nothing, and 'Web' is accepted as a change of case. A scope
// name set on its own (Internet) stays through a rename. Domain 1's scope name was equal to its
// name, so it follows the rename to 'post'.
TEST_F(DomainCmd, RenameFollowsScopeAndAcceptsACaseChange) {
  ok("site domain new 1 mail");
  ok("site domain new 2 web");
  ok("site domain set scopename Internet");
  check({
      {"site domain set name \"\"", 400, "Domain name can't be empty\n"},
      {"site domain set name MAIL", 400, "Domain with name \"MAIL\" already exists as ID 1\n"},
      {"site domain set name web", 200, "Domain ID 2 is already called \"web\"\n"},
      {"site domain set name Web", 200, "Domain name is now: Web\n"},
      {"site domain get scopename", 200, "Internet\n"},
      {"site domain select 1", 200, "Selected domain 1 - mail (mail)\n"},
      {"site domain set name post", 200, "Domain name is now: post\n"},
      // The scope name was the name: it follows.
      {"site domain get scopename", 200, "post\n"},
  });
}

// Domain 0 is written as 'select 0' with only its scope name. A new domain is written as 'new'
// with its name quoted. Its setting lines come in a fixed order, not the order they were set, with
// local quoted, the AS number prefixed with AS, and a blank line before the filters.
TEST_F(DomainCmd, ConfigOfDomainZeroAndOfADomain) {
  check({{"site domain select main", 200, "Selected domain 0 - Other (All)\n"},
         {"site domain get config", 200, "select 0\nset\n\tscopename \"All\"\nend\n\n"}});
  // The name given is big "one"; in the configuration its inner quotes come back escaped with
  // backslashes.
  ok("site domain new 4 \"big \\\"one\\\"\"");
  ok("site domain set comment \"line one\"");
  ok("site domain set local yes");
  ok("site domain set cir_sent 5");
  ok("site domain set reporting day");
  ok("site domain set subnet 10.0.0.0/8");
  ok("site domain set asn 65000");
  ok("site domain set filter post ip src 10.0.0.0/8");
  check({{"site domain get config", 200,
          "new 4 \"big \\\"one\\\"\"\n"
          "set\n"
          "\tcomment \"line one\"\n"
          "\tcir_sent 5\n"
          "\tlocal \"yes\"\n"
          "\treporting day\n"
          "\tsubnet 10.0.0.0/8\n"
          "\tasn AS65000\n"
          "\n"
          "\tfilter \"post\" \"ip src 10.0.0.0/8\"\n"
          "end\n\n"}});
}

// While the site's configuration is locked, a domain set answers 303; once it is unlocked, the
// same command succeeds.
TEST_F(DomainCmd, SetNeedsAnUnlockedConfiguration) {
  ok("site domain new 1 mail");
  ok("site set configlocked yes");
  const Result r = run("site domain set flag x");
  EXPECT_EQ(r.code, 303) << r.text;
  ok("site set configlocked no");
  ok("site domain set flag x");
}

// The domain filter names a site ACL and keeps using that ACL, so later 'acl set' commands change
// what the compiled filter accepts without the filter being set again.
TEST_F(DomainCmd, DomainFilterFindsTheSiteAclAndSeesItsChanges) {
  ok("site acl new office 10.0.0.0/8");
  ok("site domain new 1 mail");
  ok("site domain set filter main ip src acl office");
  // The compiled filter is kept so it can be compared with the current one after the refused set
  // at the end.
  const auto filter = ctx_->domain->filter(kFilterMain).current();
  ASSERT_TRUE(filter);
  flow::FlowRecord rec = flow::kFlowRecordPrototype;
  flow::slot_set_ipv4(rec.ip_src, 0xc0000201);  // 192.0.2.1
  EXPECT_FALSE(filter->evaluate(rec));
  ok("site acl set office 192.0.2.0/24");
  EXPECT_TRUE(filter->evaluate(rec));
  ok("site acl set office !192.0.2.0/25");
  EXPECT_FALSE(filter->evaluate(rec));
  // The filter holds the ACL: the list counts it.
  EXPECT_EQ(run("site acl list").text, "office                  1    3\n");
  // A filter naming an unknown ACL does not compile; the domain keeps the very same filter object.
  const Result unknown = run("site domain set filter main ip src acl nosuch");
  EXPECT_EQ(unknown.code, 400) << unknown.text;
  EXPECT_EQ(ctx_->domain->filter(kFilterMain).current(), filter);
}

// ---- the direction of flows ------------------------------------------------------------------

TEST_F(DomainCmd, FlowsBetweenDomainsGetTheirDomainsAndDirection) {
  // 1 "lan": 10/8 (but not 10.9/16), AS65001, local. 2 "dmz": 10.9/16 and 2001:db8::/32, local.
  // 3 "peer": 192.0.2.0/24 and AS65003, remote. Everything else is domain 0 (remote).
  ok("site domain new 1 lan");
  ok("site domain set subnet 10.0.0.0/8");
  ok("site domain set asn 65001");
  ok("site domain set local yes");
  ok("site domain new 2 dmz");
  ok("site domain set subnet 10.9.0.0/16 2001:db8::/32");
  ok("site domain set local yes");
  ok("site domain new 3 peer");
  ok("site domain set subnet 192.0.2.0/24");
  ok("site domain set asn 65003");

  // One flow: both addresses with their AS numbers (0 for none), whether the service is the
  // destination port, and the domains and direction expected.
  struct FlowCase {
    const char* src;
    std::uint32_t asn_src;
    const char* dst;
    std::uint32_t asn_dst;
    bool service_is_port_dst;
    std::uint32_t want_src, want_dst;
    bool received;
  };
  const FlowCase cases[] = {
      // Local to remote is sent, remote to local received, whatever the service.
      {"10.1.1.1", 0, "192.0.2.7", 0, false, 1, 3, false},
      {"192.0.2.7", 0, "10.1.1.1", 0, true, 3, 1, true},
      {"198.51.100.1", 0, "10.9.0.1", 0, true, 0, 2, true},
      {"2001:db8::1", 0, "2001:db9::1", 0, false, 2, 0, false},
      // Two local domains, or one domain on both ends: the service decides.
      {"10.1.1.1", 0, "10.9.1.1", 0, true, 1, 2, false},
      {"10.1.1.1", 0, "10.9.1.1", 0, false, 1, 2, true},
      {"10.1.1.1", 0, "10.2.2.2", 0, true, 1, 1, false},
      // Two remote domains as well.
      {"192.0.2.1", 0, "203.0.113.1", 0, true, 3, 0, false},
      // AS numbers come first; an unknown AS number falls back to the address.
      {"203.0.113.1", 65001, "10.1.1.1", 65003, false, 1, 3, false},
      {"203.0.113.1", 64999, "10.1.1.1", 0, false, 0, 1, true},
  };
  for (const FlowCase& c : cases) {
    platform::Address src{}, dst{};
    // address_parse gives 1 for both the IPv4 and the IPv6 text forms used here.
    ASSERT_EQ(platform::address_parse(c.src, src), 1) << c.src;
    ASSERT_EQ(platform::address_parse(c.dst, dst), 1) << c.dst;
    const FlowDomains got =
        flow_domains(*acme_->domains, src, c.asn_src, dst, c.asn_dst, c.service_is_port_dst);
    EXPECT_EQ(got.src, c.want_src) << c.src << " -> " << c.dst;
    EXPECT_EQ(got.dst, c.want_dst) << c.src << " -> " << c.dst;
    EXPECT_EQ(got.received, c.received) << c.src << " -> " << c.dst;
  }
  // The site's look-ups answer the same.
  EXPECT_EQ(run("site get byip 10.9.3.4").text, "2 dmz\n");
  EXPECT_EQ(run("site get byip 10.8.3.4").text, "1 lan\n");
  // An address that no domain holds falls to domain 0.
  EXPECT_EQ(run("site get byip 8.8.8.8").text, "0 Other\n");
  EXPECT_EQ(run("site get byasn 65003").text, "3 peer\n");
  // An AS number that no domain holds also gives domain 0.
  EXPECT_EQ(run("site get byasn 65004").text, "0 Other\n");
  // The trees print with the domain ids as values.
  const std::string tree = run("site get tree subnet").text;
  EXPECT_NE(tree.find("  10.0.0.0/8 : 1\n    10.9.0.0/16 : 2\n"), std::string::npos) << tree;
  const std::string asns = run("site get tree asn").text;
  EXPECT_NE(asns.find("AS65003 : 3\n"), std::string::npos) << asns;
  // No domain makes databases before aspects are selected.
  EXPECT_EQ(run("site get dbdomains").code, 304);
}

TEST_F(DomainCmd, WithoutAsnDomainsAnAsNumberIsIgnored) {
  ok("site domain new 1 lan");
  ok("site domain set subnet 10.0.0.0/8");
  platform::Address src{}, dst{};
  ASSERT_EQ(platform::address_parse("10.1.1.1", src), 1);
  ASSERT_EQ(platform::address_parse("192.0.2.1", dst), 1);
  const FlowDomains got = flow_domains(*acme_->domains, src, 65001, dst, 65002, true);
  EXPECT_EQ(got.src, 1u);
  EXPECT_EQ(got.dst, 0u);
}

// ---- site.conf -------------------------------------------------------------------------------

TEST_F(DomainCmd, EveryDomainSettingIsSavedAndReadBack) {
  // The pre filter set below names this ACL, so after the reload it must find the reloaded site's
  // ACL, including its exclusion of 10.1/16.
  ok("site acl new office 10.0.0.0/8 !10.1.0.0/16");
  ok("site domain select 0");
  ok("site domain set scopename Everything");
  ok("site domain new 1 lan");
  ok("site domain set comment \"first line\"");
  // A comment with escaped quotes, so the round trip must keep the quoting.
  ok("site domain set comment \"second \\\"quoted\\\"\"");
  ok("site domain set description \"the LAN\"");
  ok("site domain set flag http://flags/lan.png");
  ok("site domain set cir_sent 100000000");
  ok("site domain set cir_recv 250000000");
  ok("site domain set local yes");
  ok("site domain set reporting day week");
  // Two-byte, asdot and four-byte AS numbers all go through the file.
  ok("site domain set asn 65001 65002 1.7 4200000000");
  ok("site domain set filter pre ip src acl office");
  ok("site domain set filter main proto 6 or proto 17");
  ok("site domain set filter post port dst 53");
  ok("site domain set filter key proto 6");
  // Hundreds of IPv6 subnets: the lines stay below what the file reader takes.
  std::string line = "site domain set subnet";
  // 600 subnets are sent in six commands of 100. The fourth group runs from 1000 to 1599 and the
  // fifth from 0 to 599, so the last subnet is 2001:db8:1599:ffff:599::/80, which is looked for
  // after the reload.
  for (unsigned i = 0; i < 600; ++i) {
    line += " 2001:db8:" + std::to_string(1000 + i) + ":ffff:" + std::to_string(i) + "::/80";
    if (i % 100 == 99) {
      ok(line);
      line = "site domain set subnet";
    }
  }
  ok("site domain new 7 \"dmz zone\"");
  ok("site domain set subnet 10.1.0.0/16 192.0.2.0/24");

  // The whole site.conf text before the reload, compared byte for byte afterwards.
  const std::string before = site::site_config_text(*acme_);
  std::vector<std::string> configs;
  for (const char* id : {"0", "1", "7"}) {
    ok(std::string("site domain select ") + id);
    configs.push_back(run("site domain get config").text);
  }
  ASSERT_NE(configs[1].find("\tsubnet "), std::string::npos) << configs[1];
  // Each line of the saved text must stay under 8000 characters. The text is expected to end in a
  // newline, since an unterminated last line gives npos and fails the check.
  for (std::string_view rest = before; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    EXPECT_LT(end, 8000u);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  reload();
  // Saving the reloaded site must give the same text, so nothing was lost or reordered.
  EXPECT_EQ(site::site_config_text(*acme_), before);
  const char* ids[] = {"0", "1", "7"};
  for (unsigned i = 0; i < 3; ++i) {
    ok(std::string("site domain select ") + ids[i]);
    EXPECT_EQ(run("site domain get config").text, configs[i]) << ids[i];
  }
  ok("site domain select 1");
  EXPECT_EQ(run("site domain get description").text, "the LAN\n");
  const std::string subnets = run("site domain get subnet").text;
  EXPECT_NE(subnets.find("2001:db8:1599:ffff:599::/80\n"), std::string::npos);
  // All 600 subnets came back, one per line.
  EXPECT_EQ(std::count(subnets.begin(), subnets.end(), '\n'), 600);
  // The reloaded filter names the reloaded site's ACL.
  const auto pre = ctx_->domain->filter(kFilterPre).current();
  ASSERT_TRUE(pre);
  flow::FlowRecord rec = flow::kFlowRecordPrototype;
  flow::slot_set_ipv4(rec.ip_src, 0x0a020304);  // 10.2.3.4
  EXPECT_TRUE(pre->evaluate(rec));
  flow::slot_set_ipv4(rec.ip_src, 0x0a010304);  // 10.1.3.4: rejected by the ACL
  EXPECT_FALSE(pre->evaluate(rec));
  ok("site acl set office 10.1.0.0/16");
  EXPECT_TRUE(pre->evaluate(rec));
}

}  // namespace
}  // namespace qarvo::domain
