// The `site domain` menu over TCP: what root, a site administrator, a domain administrator and a
// plain user may do, and every domain setting saved, read back after a restart and written the
// same again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

// Reads a whole file into a string; the tests use it for site.conf and for the user files they
// edit.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test starts with a root user, a running daemon and root logged in on the fixture's
// connection; d_.client() is that root connection, and the users made later log in on connections
// of their own.
class Domains : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root user has to exist before the daemon starts, or the root login that follows has no
    // account to use.
    ASSERT_FALSE(d_.make_root_user().empty());
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(d_.login_root()) << d_.log();
  }

  // Returns an empty Reply when no reply came, so the caller's checks fail on the code and text
  // instead of dereferencing an empty result.
  Reply cmd(Client& c, const std::string& line) {
    auto r = c.command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }
  Reply cmd(const std::string& line) { return cmd(*d_.client(), line); }
  // ASSERT_EQ in a void helper leaves only this helper on failure; the test goes on and reports
  // the failure.
  void ok(const std::string& line) {
    const Reply r = cmd(line);
    ASSERT_EQ(r.code, 200) << line << "\n" << r.text;
  }
  // The restart must reload everything from disk; root is logged in again but has no site
  // selected, so acme is selected again before any domain command.
  void restart() {
    EXPECT_EQ(d_.stop(), 0);
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(d_.login_root()) << d_.log();
    ok("site select acme");
  }
  std::string conf() { return read_text(d_.path("var/sites/acme/etc/site.conf")); }

  // Makes a user of the selected site with the password Secret.99, then gives it the sites list
  // `sites` through its user file (no command writes per-domain entries) and reloads the users.
  void make_user(const std::string& name, const std::string& sites) {
    // The user gets user permission on the selected site, which must be acme, since login() signs
    // in to acme.
    const std::string lines[] = {"user new " + name, "user set permission user",
                                 "user set password Secret.99"};
    for (const std::string& line : lines) ok(line);
    const std::string path = d_.path("users/" + name);
    std::string file = read_text(path);
    // The search starts at a newline, so it finds a `sites "` line only after the first line; at +
    // 1 skips that newline and end stops before the next one. For example, `sites "x"` becomes
    // `sites "acme "` with both newlines kept.
    const std::size_t at = file.find("\nsites \"");
    ASSERT_NE(at, std::string::npos) << file;
    const std::size_t end = file.find('\n', at + 1);
    file.replace(at + 1, end - at - 1, "sites \"" + sites + "\"");
    std::ofstream(path, std::ios::trunc) << file;
    // Without the reload the daemon would keep the sites list it read before the file was edited.
    ok("user reload");
  }
  // Logs in with the password that make_user set; on a refused login it still returns the
  // connection, so only a failed connect makes the caller's ASSERT_TRUE stop the test.
  std::unique_ptr<Client> login(const std::string& name) {
    auto c = d_.connect();
    EXPECT_TRUE(c);
    if (!c) return c;
    const Reply r = cmd(*c, "session login acme " + name + " Secret.99");
    EXPECT_EQ(r.code, 200) << name << "\n" << r.text;
    return c;
  }

  Daemon d_;
};

TEST_F(Domains, RightsOfRootSiteAdministratorDomainAdministratorAndPlainUser) {
  ok("site new acme");
  ok("site domain new 1 alpha");
  ok("site domain new 2 beta");
  // The users and their sites lists: a site administrator without rights on beta, an
  // administrator of alpha alone, and a plain user of the site.
  const std::map<std::string, std::string> sites = {
      {"siteadm", "@acme #acme/beta "}, {"domadm", "acme @acme/alpha "}, {"plain", "acme "}};
  for (const auto& [name, list] : sites) make_user(name, list);

  // Who doubles as the index into Row::code, so the enum's order must match the columns: root,
  // site administrator, domain administrator, plain user.
  enum Who { kRoot, kSiteAdmin, kDomainAdmin, kPlain };
  struct Row {
    std::string line;
    int code[4];
  };
  // Run in this order by each user on a connection of its own; the site administrator goes last,
  // so its save is the one left on disk.
  const Row rows[] = {
      {"site domain select 2", {200, 403, 200, 200}},
      // After a refused select no domain is selected.
      {"site domain set description b", {200, 414, 411, 411}},
      {"site domain select 1", {200, 200, 200, 200}},
      {"site domain set description a", {200, 200, 200, 411}},
      {"site domain set subnet 10.1.0.0/16", {200, 200, 200, 411}},
      {"site domain get config", {200, 200, 200, 411}},
      {"site domain get comment", {304, 304, 304, 411}},
      {"site domain get description", {200, 200, 200, 200}},
      {"site domain get subnet", {200, 200, 200, 200}},
      {"site domain select main", {200, 200, 200, 200}},
      {"site domain set flag x", {200, 200, 411, 411}},
      {"site domain new id gamma", {200, 400, 411, 411}},
      {"site saveconfig", {200, 200, 411, 411}},
  };
  const std::pair<Who, std::string> order[] = {
      {kRoot, ""}, {kDomainAdmin, "domadm"}, {kPlain, "plain"}, {kSiteAdmin, "siteadm"}};
  for (const auto& [who, name] : order) {
    // Only the other users get their own connection; root reuses the fixture's and must select
    // acme first, while the others are placed in acme by their login.
    std::unique_ptr<Client> own;
    Client* c = d_.client();
    if (who != kRoot) {
      own = login(name);
      ASSERT_TRUE(own);
      c = own.get();
    } else {
      ok("site select acme");
    }
    // Root runs first, so its `site domain new id gamma` makes domain 3 before the others run the
    // same row, and every later list shows gamma.
    for (const Row& row : rows) {
      const Reply r = cmd(*c, row.line);
      EXPECT_EQ(r.code, row.code[who]) << (name.empty() ? "root" : name) << ": " << row.line << "\n"
                                       << r.text;
    }
    const Reply list = cmd(*c, "site domain list");
    // The site administrator's sites list has `#acme/beta`, so beta is left out of its list; the
    // other three users see all four domains, including 0 "Other".
    EXPECT_EQ(list.text, who == kSiteAdmin
                             ? "0 \"Other\" \"All\"\n1 \"alpha\" \"alpha\"\n3 \"gamma\" \"gamma\"\n"
                             : "0 \"Other\" \"All\"\n1 \"alpha\" \"alpha\"\n2 \"beta\" \"beta\"\n"
                               "3 \"gamma\" \"gamma\"\n")
        << name;
    if (who == kSiteAdmin) {
      // The refusal names the domain by id, name and description, here both beta.
      const Reply refused = cmd(*c, "site domain select 2");
      EXPECT_EQ(refused.text, "User has no permission for domain 2 - beta (beta)\n");
    }
  }
  // The site administrator's save kept beta, which it may not administer, and its subnet.
  EXPECT_NE(conf().find("\tnew 2 \"beta\"\n\tset\n\t\tdescription \"b\"\n"), std::string::npos)
      << conf();
  // Root set beta's description before the others ran, and the later saves kept it, so after the
  // restart it must still read "b".
  restart();
  ok("site domain select 2");
  EXPECT_EQ(cmd("site domain get description").text, "b\n");
  ok("site domain select 1");
  EXPECT_EQ(cmd("site domain get subnet").text, "10.1.0.0/16\n");
}

TEST_F(Domains, LoginAndSiteSelectionPickTheFirstDomainTheUserMaySee) {
  ok("site new acme");
  ok("site domain new 1 alpha");
  ok("site domain new 2 beta");
  // With Other and alpha marked by `#`, beta is the only domain this user may see.
  make_user("betaonly", "acme #acme/Other #acme/alpha ");
  make_user("nodomain", "acme #acme/Other #acme/alpha #acme/beta ");
  // Selecting another site and then acme again leaves root on domain 0, which the next line
  // checks.
  ok("site select -qarvo-");
  ok("site select acme");
  EXPECT_EQ(cmd("site domain get id").text, "0\n");
  auto beta = login("betaonly");
  ASSERT_TRUE(beta);
  // The login picks the first domain the user may see, here beta (id 2), and the list holds only
  // beta.
  EXPECT_EQ(cmd(*beta, "site domain get name").text, "beta\n");
  EXPECT_EQ(cmd(*beta, "site domain list").text, "2 \"beta\" \"beta\"\n");
  auto none = login("nodomain");
  ASSERT_TRUE(none);
  // With every domain marked, no domain is selected, so domain commands get 414 and the list
  // answers 304 with its own text.
  EXPECT_EQ(cmd(*none, "site domain get id").code, 414);
  const Reply empty = cmd(*none, "site domain list");
  EXPECT_EQ(empty.code, 304);
  EXPECT_EQ(empty.text, "No domains have been defined\n");
}

TEST_F(Domains, ASessionResumesInTheDomainMenuWithItsDomain) {
  ok("site new acme");
  ok("site domain new 1 alpha");
  ok("site domain new 2 beta");
  make_user("plain", "acme ");
  std::string id;
  {
    auto c = login("plain");
    ASSERT_TRUE(c);
    const Reply r = cmd(*c, "session get sessionid");
    ASSERT_FALSE(r.lines.empty());
    id = r.lines[0];
    ASSERT_EQ(cmd(*c, "site domain select 2").code, 200);
    ASSERT_EQ(cmd(*c, "site domain get").code, 200);
    ASSERT_EQ(cmd(*c, "pwd").text, "main > site > domain > get\n");
  }  // the connection closes: the session is saved
  auto again = d_.connect();
  ASSERT_TRUE(again);
  bool resumed = false;
  // At most 50 tries 100 ms apart, so about five seconds, for the closed session to be saved; each
  // resume must still answer 200.
  for (int attempt = 0; attempt < 50 && !resumed; ++attempt) {
    const Reply r = cmd(*again, "session resume " + id);
    ASSERT_EQ(r.code, 200) << r.text;
    resumed = cmd(*again, "pwd").text == "main > site > domain > get\n";
    if (!resumed) ::usleep(100000);  // the first client's thread may not have saved yet
  }
  ASSERT_TRUE(resumed);
  // After the resume the session is back in the get menu, so `name` alone reads the selected
  // domain, beta.
  EXPECT_EQ(cmd(*again, "name").text, "beta\n");
}

TEST_F(Domains, EverySettingComesBackAfterARestart) {
  ok("site new acme");
  ok("site acl new office 10.0.0.0/8 !10.1.0.0/16");
  ok("site domain select main");
  ok("site domain set scopename Everything");
  ok("site domain set reporting month");
  ok("site domain new 1 lan");
  ok("site domain set comment \"first line\"");
  // A second comment adds a line instead of replacing the first; the restart check expects both
  // lines, with the escaped quotes undone.
  ok("site domain set comment \"a \\\"quoted\\\" line\"");
  ok("site domain set description \"the LAN\"");
  ok("site domain set flag http://flags/lan.png");
  ok("site domain set cir_sent 100000000");
  ok("site domain set cir_recv 250000000");
  ok("site domain set local yes");
  // `all -year` turns on every reporting period but year, which the list read back after the
  // restart shows.
  ok("site domain set reporting all -year");
  ok("site domain set asn 65001 65002 1.7 4200000000");
  ok("site domain set filter pre ip src acl office");
  ok("site domain set filter main proto 6 or proto 17");
  ok("site domain set filter post port dst 53");
  ok("site domain set filter key proto 6");
  // 400 IPv6 subnets in four commands of 100. For block 3, i = 399 gives
  // 2001:db8:1399:ffff:399::/80, the subnet the byip lookup below must match to lan.
  for (unsigned block = 0; block < 4; ++block) {
    std::string line = "site domain set subnet";
    for (unsigned i = block * 100; i < block * 100 + 100; ++i)
      line += " 2001:db8:" + std::to_string(1000 + i) + ":ffff:" + std::to_string(i) + "::/80";
    ok(line);
  }
  ok("site domain new 7 \"dmz zone\"");
  ok("site domain set subnet 10.1.0.0/16 192.0.2.0/24");
  ok("site domain set asn 64512");
  ok("site domain set filter main ip dst acl office and proto 6");

  // Domain 0 is the main domain that got scopename and reporting above; 1 and 7 are the two new
  // domains.
  const char* ids[] = {"0", "1", "7"};
  std::vector<std::string> configs, infos;
  for (const char* id : ids) {
    ok(std::string("site domain select ") + id);
    const Reply config = cmd("site domain get config");
    ASSERT_EQ(config.code, 200) << config.text;
    configs.push_back(config.text);
    infos.push_back(cmd("site domain get info").text);
  }
  EXPECT_NE(configs[1].find("\tasn AS"), std::string::npos) << configs[1];
  EXPECT_NE(configs[1].find("\tfilter \"pre\" \"ip src acl office\"\n"), std::string::npos);
  const std::string byip = cmd("site get byip 2001:db8:1399:ffff:399::1").text;
  EXPECT_EQ(byip, "1 lan\n");
  ok("site saveconfig");
  // Kept for the end, where a second save after the restart must write the same bytes.
  const std::string saved = conf();

  restart();
  for (unsigned i = 0; i < 3; ++i) {
    ok(std::string("site domain select ") + ids[i]);
    EXPECT_EQ(cmd("site domain get config").text, configs[i]) << ids[i];
    EXPECT_EQ(cmd("site domain get info").text, infos[i]) << ids[i];
  }
  EXPECT_EQ(cmd("site get byip 2001:db8:1399:ffff:399::1").text, byip);
  EXPECT_EQ(cmd("site get byasn 4200000000").text, "1 lan\n");
  EXPECT_EQ(cmd("site get byasn 64512").text, "7 dmz zone\n");
  EXPECT_EQ(cmd("site get byip 192.0.2.9").text, "7 dmz zone\n");
  // An address that no subnet covers falls to domain 0, Other.
  EXPECT_EQ(cmd("site get byip 198.51.100.1").text, "0 Other\n");
  ok("site domain select 1");
  EXPECT_EQ(cmd("site domain get comment").text, "first line\na \"quoted\" line\n");
  EXPECT_EQ(cmd("site domain get reporting").text,
            "fixed\nhour\nday\nweek\nmonth\nquarter\nmonthhires\n");
  // The filter read back names the ACL: the ACL's list shows two filters holding it.
  EXPECT_NE(cmd("site acl list").text.find("office                  2"), std::string::npos)
      << cmd("site acl list").text;
  ok("site saveconfig");
  // The second save must match the first byte for byte, so whatever loads back writes out the same
  // again.
  EXPECT_EQ(conf(), saved);
}

}  // namespace
}  // namespace qarvo::test
