// The `site` menu over TCP: creating, listing, selecting and destroying sites,
// with the name rules, the references of clients that hold a site, and the
// directories under var/sites.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

// The domain section every site has: domain 0 "Other" with its scope name "All".
const std::string kOtherDomain =
    "\ndomain\n\tselect 0\n\tset\n\t\tscopename \"All\"\n\tend\n\nend\n\n";

// True only when stat succeeds and the path is a directory, so a missing path and a plain file
// both give false.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Before each test, a root user is created, the daemon is started, and the harness's own client is
// logged in as root.
class SiteMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.make_root_user().empty());
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(d_.login_root()) << d_.log();
  }

  Reply cmd(Client& c, const std::string& line) {
    auto r = c.command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }
  // The one-argument form sends on the harness's default client, the one logged in by SetUp.
  Reply cmd(const std::string& line) { return cmd(*d_.client(), line); }

  // A second root connection lets two clients hold a site at once. A failed connect is recorded
  // and the null pointer is returned.
  std::unique_ptr<Client> second_root() {
    auto c = d_.connect();
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_TRUE(d_.login_root(c.get()));
    }
    return c;
  }

  Daemon d_;
};

TEST_F(SiteMenu, NamesAreCheckedBeforeAnythingIsMade) {
  struct Case {
    std::string line;
    const char* message;
  };
  // Each name fails with 400 and, where a message is given, the reply must contain it. The first
  // bad character is the one named, such as 'A' in Acme and '.' in ../x. For the 300-character
  // name only the code is checked.
  const Case cases[] = {
      {"site new live", "'live' is a reserved site name"},
      {"site new Acme", "Illegal character 'A' in site name 'Acme' (allowed: a-z0-9._)"},
      {"site new a.b", "Illegal character '.' in site name 'a.b' (allowed: a-z0-9._)"},
      {"site new \"a b\"", "Illegal character ' ' in site name 'a b' (allowed: a-z0-9._)"},
      {"site new ../x", "Illegal character '.' in site name '../x' (allowed: a-z0-9._)"},
      {"site new x/y", "Illegal character '/' in site name 'x/y' (allowed: a-z0-9._)"},
      {"site new \"\"", "A site name can't be empty"},
      {"site new " + std::string(300, 'a'), nullptr},
  };
  for (const Case& c : cases) {
    Reply r = cmd(c.line);
    EXPECT_EQ(r.code, 400) << c.line << "\n" << r.text;
    if (c.message) {
      EXPECT_NE(r.text.find(c.message), std::string::npos) << r.text;
    }
  }
  // Nothing was created, and the sites directory itself is not a site.
  Reply list = cmd("site list");
  EXPECT_EQ(list.code, 200) << list.text;
  EXPECT_EQ(list.text.find("\"\""), std::string::npos) << list.text;
  // A single line means only the Administrative site exists: no bad name made a site. The absence
  // of a "" entry shows the sites directory is not listed as a site.
  EXPECT_EQ(list.lines.size(), 1u) << list.text;  // the Administrative site only
}

TEST_F(SiteMenu, NewSelectListAndDuplicate) {
  Reply r = cmd("site new acme");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_NE(r.text.find("Site acme created"), std::string::npos);
  // Creating a site makes its directory under var/sites with five subdirectories: etc, db, flow,
  // reports and snapshots.
  for (const char* sub : {"", "/etc", "/db", "/flow", "/reports", "/snapshots"})
    EXPECT_TRUE(is_dir(d_.path("var/sites/acme") + sub)) << sub;

  // The new site stays selected and answers with its defaults.
  struct Get {
    const char* line;
    const char* value;
  };
  // Each value is matched as a substring of the reply; flowflushperiod defaults to 86400.
  const Get gets[] = {
      {"site get selectname", "acme"},         {"site get name", "acme"},
      {"site get collectonly", "no"},          {"site get storeflows", "yes"},
      {"site get dnsresolving", "yes"},        {"site get flowflushperiod", "86400"},
      {"site get flowflushcommand", "remove"}, {"site get configlocked", "no"}};
  for (const Get& g : gets) {
    Reply v = cmd(g.line);
    EXPECT_EQ(v.code, 200) << g.line << "\n" << v.text;
    EXPECT_NE(v.text.find(g.value), std::string::npos) << g.line << "\n" << v.text;
  }
  // A fresh site has no description, and getting it answers 300 rather than 200.
  EXPECT_EQ(cmd("site get description").code, 300);

  // A second site of one name: refused, and no site is left selected.
  r = cmd("site new ACME");
  // ACME fails the character check with 400 before the duplicate check could give 401. A failed
  // new leaves no site selected, so selectname no longer answers 200.
  EXPECT_EQ(r.code, 400) << r.text;  // upper case is refused first
  r = cmd("site new acme");
  EXPECT_EQ(r.code, 401) << r.text;
  EXPECT_NE(cmd("site get selectname").code, 200);

  r = cmd("site select acme");
  EXPECT_EQ(r.code, 200) << r.text;
  EXPECT_NE(r.text.find("Site acme (acme) selected directly"), std::string::npos) << r.text;
  EXPECT_NE(cmd("site select acme").text.find("You already had selected site acme"),
            std::string::npos);
  // A failed select also drops the previous selection.
  r = cmd("site select nosuch");
  EXPECT_EQ(r.code, 404) << r.text;
  EXPECT_NE(cmd("site get selectname").code, 200);

  r = cmd("site select acme");
  ASSERT_EQ(r.code, 200) << r.text;
  r = cmd("site list");
  EXPECT_EQ(r.code, 200) << r.text;
  // A list line holds two quoted names and the count of references; the 1 is this client holding
  // acme.
  EXPECT_NE(r.text.find("\"acme\" \"acme\" 1"), std::string::npos) << r.text;

  // With site listing turned off, even root gets 403 from site list.
  EXPECT_EQ(cmd("system set sitelist off").code, 200);
  r = cmd("site list");
  EXPECT_EQ(r.code, 403) << r.text;
  EXPECT_NE(r.text.find("Site listing has been disabled"), std::string::npos) << r.text;
}

TEST_F(SiteMenu, DestroyWaitsForTheLastHolderAndKeepsTheNameUntilThen) {
  ASSERT_EQ(cmd("site new acme").code, 200);
  auto other = second_root();
  ASSERT_TRUE(other);
  ASSERT_EQ(cmd(*other, "site select acme").code, 200);
  Reply r = cmd("site list");
  // Both clients hold acme, so the count is 2.
  EXPECT_NE(r.text.find("\"acme\" \"acme\" 2"), std::string::npos) << r.text;

  // Destroy drops this client's own reference and answers 300, reporting the one reference the
  // other client still holds. The site is marked for destruction, not yet removed.
  r = cmd("site destroy");
  EXPECT_EQ(r.code, 300) << r.text;
  EXPECT_NE(r.text.find("Site acme still has 1 references left [site is marked "
                        "for destruction]"),
            std::string::npos)
      << r.text;
  // Root moves on to the Administrative site; the marked site is hidden from
  // look-ups but its name and directory stay until the other client lets go.
  EXPECT_NE(cmd("site get selectname").text.find("-qarvo-"), std::string::npos);
  EXPECT_EQ(cmd("site select acme").code, 404);
  r = cmd("site list");
  EXPECT_NE(r.text.find("\"acme\" \"Marked For Destruction\" 1"), std::string::npos) << r.text;
  // The marked name still blocks a new acme with 401, and its etc directory stays in place.
  EXPECT_EQ(cmd("site new acme").code, 401);
  EXPECT_TRUE(is_dir(d_.path("var/sites/acme/etc")));

  // The last holder selects another site: the marked one is closed and its
  // files removed.
  ASSERT_EQ(cmd(*other, "site select -qarvo-").code, 200);
  // The files are already gone by the time the last holder's select returns, so no waiting is
  // needed here.
  EXPECT_FALSE(is_dir(d_.path("var/sites/acme")));
  r = cmd("site list");
  EXPECT_EQ(r.text.find("acme"), std::string::npos) << r.text;

  // A site left by a client that disconnects goes the same way.
  ASSERT_EQ(cmd("site new acme").code, 200);
  ASSERT_EQ(cmd(*other, "site select acme").code, 200);
  EXPECT_EQ(cmd("site destroy").code, 300);
  // Dropping the other client closes its connection. Removal need not be finished when reset
  // returns, so the directory is polled 400 times, 25 ms apart, for about 10 seconds.
  other.reset();
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = !is_dir(d_.path("var/sites/acme"));
    if (!gone) ::usleep(25000);
  }
  EXPECT_TRUE(gone);
  // Once the site is removed, its name is free again.
  EXPECT_EQ(cmd("site new acme").code, 200);
}

}  // namespace
}  // namespace qarvo::test

namespace qarvo::test {
namespace {

class SiteConfig : public SiteMenu {
 protected:
  // Reads the saved configuration file of the named site from its etc directory.
  std::string conf(const std::string& site) {
    return read_file(d_.path("var/sites/" + site + "/etc/site.conf"));
  }
};

TEST_F(SiteConfig, FlowBufferSizeOnlyGrowsUpTo128MiB) {
  ASSERT_EQ(cmd("site new acme").code, 200);
  struct Case {
    const char* value;
    int code;
  };
  // Read in order: 8 is accepted, 129 is over 128, and -1 and x are not sizes. 128 is accepted;
  // then 64 is lower than the current 128 and refused, while 128 again is accepted because it does
  // not lower the size.
  const Case cases[] = {{"8", 200},   {"129", 400}, {"-1", 400}, {"x", 400},
                        {"128", 200}, {"64", 400},  {"128", 200}};
  for (const Case& c : cases)
    EXPECT_EQ(cmd(std::string("site set flowbuffersize ") + c.value).code, c.code) << c.value;
}

TEST_F(SiteConfig, FailedSaveReportsAndKeepsTheOldFile) {
  ASSERT_EQ(cmd("site new acme").code, 200);
  const std::string path = d_.path("var/sites/acme/etc/site.conf");
  // The file written by site new is the baseline that the failed save must leave untouched.
  const std::string before = read_file(path);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(cmd("site set name changed").code, 200);
  // The new file can't be written: a directory is in its way.
  ASSERT_EQ(::mkdir((path + ".new").c_str(), 0750), 0);
  // The directory named site.conf.new makes the save fail with 500, while site.conf keeps its old
  // bytes.
  Reply r = cmd("site saveconfig");
  EXPECT_EQ(r.code, 500) << r.text;
  EXPECT_NE(r.text.find("Configuration saving failed"), std::string::npos) << r.text;
  EXPECT_EQ(read_file(path), before);
  ::rmdir((path + ".new").c_str());
  // With the directory gone, the save succeeds: the new name is in site.conf and the previous
  // content is in site.conf.bak.
  EXPECT_EQ(cmd("site saveconfig").code, 200);
  EXPECT_NE(read_file(path).find("changed"), std::string::npos);
  EXPECT_EQ(read_file(path + ".bak"), before);
}

TEST_F(SiteConfig, SaveRestartAndReadBack) {
  ASSERT_EQ(cmd("site new beta").code, 200);
  // Creation saved the defaults; a save now keeps that file as the backup.
  EXPECT_EQ(conf("beta"), "set\n\tname \"beta\"\nend\n\n" + kOtherDomain);
  const std::string path = d_.path("var/sites/beta/etc/site.conf");
  // With the file removed there is nothing to back up, so the reply names only the path, without
  // the backup part checked for acme below.
  std::remove(path.c_str());
  Reply r = cmd("site saveconfig");
  EXPECT_EQ(r.code, 200) << r.text;
  EXPECT_NE(r.text.find("Configuration file succesfully updated to " + path + "\n"),
            std::string::npos)
      << r.text;

  ASSERT_EQ(cmd("site new acme").code, 200);
  // Inner quotes in the name are escaped with backslashes on the command line.
  const char* sets[] = {"name \"Acme \\\"Corp\\\"\"",
                        "description \"two words\"",
                        "language nl_NL",
                        "dnsresolving no",
                        "collectonly yes",
                        "storeflows no",
                        "flowflushperiod 3600",
                        "passwordexpiration 30",
                        "flowbuffersize 16"};
  for (const char* s : sets) EXPECT_EQ(cmd(std::string("site set ") + s).code, 200) << s;
  r = cmd("site saveconfig");
  EXPECT_EQ(r.code, 200) << r.text;
  const std::string acme = d_.path("var/sites/acme/etc/site.conf");
  EXPECT_NE(r.text.find("Configuration file succesfully updated to " + acme +
                        " (backup stored in " + acme + ".bak)"),
            std::string::npos)
      << r.text;
  EXPECT_EQ(read_file(acme + ".bak"), "set\n\tname \"acme\"\nend\n\n" + kOtherDomain);
  // The file holds the settings in a fixed order that differs from the order in which they were
  // set. Text settings and yes/no flags are quoted, numbers are not, and the inner quotes stay
  // escaped.
  EXPECT_EQ(conf("acme"),
            "set\n"
            "\tname \"Acme \\\"Corp\\\"\"\n"
            "\tdescription \"two words\"\n"
            "\tlanguage \"nl_NL\"\n"
            "\tflowflushperiod 3600\n"
            "\tflowbuffersize 16\n"
            "\tdnsresolving \"no\"\n"
            "\tcollectonly \"yes\"\n"
            "\tstoreflows \"no\"\n"
            "\tpasswordexpiration 30\n"
            "end\n\n" + kOtherDomain);

  // A site whose file fails is unloaded at start-up; its directory stays and
  // the others load.
  for (const char* sub : {"", "/etc", "/db", "/flow", "/reports", "/snapshots"})
    ASSERT_EQ(::mkdir((d_.path("var/sites/broken") + sub).c_str(), 0750), 0) << sub;
  write_file(d_.path("var/sites/broken/etc/site.conf"), "set\n\tname ok\n\tnosuchsetting 1\nend\n");

  // stop returns 0 for a clean exit, and the restart loads the sites under var/sites again.
  EXPECT_EQ(d_.stop(), 0);
  ASSERT_TRUE(d_.start()) << d_.log();
  ASSERT_TRUE(d_.login_root()) << d_.log();
  // The log names the failing line twice: once in a summary, and once with the file path and the
  // line's own text after the tab.
  EXPECT_NE(d_.log().find("Loading site broken configuration file failed at line 3\n"),
            std::string::npos)
      << d_.log();
  EXPECT_NE(d_.log().find("etc/site.conf failed at line 3: \tnosuchsetting 1"), std::string::npos)
      << d_.log();
  // The broken site is unloaded, so select gives 404, yet its directory stays; beta and acme still
  // load.
  EXPECT_EQ(cmd("site select broken").code, 404);
  EXPECT_TRUE(is_dir(d_.path("var/sites/broken/etc")));
  ASSERT_EQ(cmd("site select beta").code, 200);
  ASSERT_EQ(cmd("site select acme").code, 200);
  struct Get {
    const char* line;
    const char* value;
  };
  const Get gets[] = {{"name", "Acme \"Corp\""},   {"description", "two words"},
                      {"language", "nl_NL"},       {"dnsresolving", "no"},
                      {"collectonly", "yes"},      {"storeflows", "no"},
                      {"flowflushperiod", "3600"}, {"passwordexpiration", "30"}};
  for (const Get& g : gets) {
    Reply v = cmd(std::string("site get ") + g.line);
    EXPECT_EQ(v.code, 200) << g.line << "\n" << v.text;
    // The first reply line is the stored value with its escapes removed, for example Acme "Corp".
    EXPECT_EQ(v.lines.empty() ? "" : v.lines[0], g.value) << g.line << "\n" << v.text;
  }
  // The buffer size came back too: it can't be lowered below 16 MiB now.
  EXPECT_EQ(cmd("site set flowbuffersize 15").code, 400);
  // 16 equals the reloaded size, so it is accepted.
  EXPECT_EQ(cmd("site set flowbuffersize 16").code, 200);
}

TEST_F(SiteConfig, RoutersAreSetSavedAndReadBack) {
  ASSERT_EQ(cmd("site new acme").code, 200);
  // A site without routers answers 304.
  EXPECT_EQ(cmd("site get routers").code, 304);
  Reply r = cmd("site set routers everything");
  EXPECT_EQ(r.code, 200) << r.text;
  // "everything" puts the site on a list of its own, and a second add reports that it is already
  // there. It is saved unquoted.
  EXPECT_NE(r.text.find("Added site acme to everything list"), std::string::npos) << r.text;
  r = cmd("site set routers everything");
  EXPECT_EQ(r.code, 200) << r.text;
  EXPECT_NE(r.text.find("already on it"), std::string::npos) << r.text;
  ASSERT_EQ(cmd("site saveconfig").code, 200);
  EXPECT_EQ(conf("acme"), "set\n\tname \"acme\"\n\trouters everything\nend\n\n" + kOtherDomain);
  // Setting addresses takes the site off the everything list. A /99 prefix is not valid and gets
  // 400.
  r = cmd("site set routers 10.0.0.0/8 192.0.2.1");
  EXPECT_EQ(r.code, 200) << r.text;
  EXPECT_NE(r.text.find("Removed site acme from everything list"), std::string::npos) << r.text;
  EXPECT_EQ(cmd("site set routers 10.0.0.0/99").code, 400);
  ASSERT_EQ(cmd("site saveconfig").code, 200);
  EXPECT_EQ(conf("acme"),
            "set\n\tname \"acme\"\n\trouters 10.0.0.0/8 192.0.2.1\nend\n\n" + kOtherDomain);
  // Without routers no line is written (an empty one would not load).
  ASSERT_EQ(cmd("site new beta").code, 200);
  ASSERT_EQ(cmd("site set routers none").code, 200);
  ASSERT_EQ(cmd("site saveconfig").code, 200);
  EXPECT_EQ(conf("beta"), "set\n\tname \"beta\"\nend\n\n" + kOtherDomain);

  EXPECT_EQ(d_.stop(), 0);
  ASSERT_TRUE(d_.start()) << d_.log();
  ASSERT_TRUE(d_.login_root()) << d_.log();
  // After the restart, acme's routers come back as one line, and beta, saved with none, still
  // answers 304.
  ASSERT_EQ(cmd("site select acme").code, 200);
  r = cmd("site get routers");
  EXPECT_EQ(r.code, 200) << r.text;
  EXPECT_EQ(r.lines.empty() ? "" : r.lines[0], "10.0.0.0/8 192.0.2.1") << r.text;
  ASSERT_EQ(cmd("site select beta").code, 200);
  EXPECT_EQ(cmd("site get routers").code, 304);
}

TEST_F(SiteConfig, CommentOutputsAndLocksAreSavedAndReadBack) {
  ASSERT_EQ(cmd("site new acme").code, 200);
  struct Set {
    const char* line;
    const char* answer;
  };
  // The two comment commands add two lines rather than the second replacing the first, as the
  // saved "#first" and "#second line" show. Setting datalocked twice answers "already" the second
  // time.
  const Set sets[] = {
      {"comment first", "Comment modified\n"},
      {"comment \"second line\"", "Comment modified\n"},
      {"csvoutput /tmp/a.csv", "CSV Output for acme will go to /tmp/a.csv\n"},
      {"xmloutput none", "XML Output disabled\n"},
      {"xmloutput \"/tmp/x \\\"q\\\".xml\"", "XML Output for acme will go to /tmp/x \"q\".xml\n"},
      {"datalocked yes", "Data is now locked\n"},
      {"datalocked yes", "Data already was locked\n"},
      {"configlocked yes", "Configuration is now locked\n"},
  };
  for (const Set& s : sets) {
    Reply r = cmd(std::string("site set ") + s.line);
    EXPECT_EQ(r.code, 200) << s.line << "\n" << r.text;
    EXPECT_NE(r.text.find(s.answer), std::string::npos) << s.line << "\n" << r.text;
  }
  // Compressors are matched without regard to case and stored by name; the
  // daemon's search path normally holds gzip.
  EXPECT_EQ(cmd("site set flowflushcommand nosuch").code, 404);
  // The expected code for gzip depends on whether either usual path holds an executable gzip.
  // Without one, 400 is expected and the rest of the test is skipped.
  const bool have_gzip = ::access("/usr/bin/gzip", X_OK) == 0 || ::access("/bin/gzip", X_OK) == 0;
  Reply z = cmd("site set flowflushcommand gzip");
  EXPECT_EQ(z.code, have_gzip ? 200 : 400) << z.text;
  if (!have_gzip) GTEST_SKIP() << "no gzip program";
  EXPECT_NE(z.text.find("Flow Flush Compressor is now GZip"), std::string::npos) << z.text;
  ASSERT_EQ(cmd("site saveconfig").code, 200);
  // Comment lines come before the set section. The compressor is saved by its name GZip, the lock
  // flags are unquoted, and the output paths are quoted with their inner quotes escaped.
  EXPECT_EQ(conf("acme"),
            "#first\n"
            "#second line\n"
            "set\n"
            "\tname \"acme\"\n"
            "\tflowflushcommand \"GZip\"\n"
            "\tconfiglocked yes\n"
            "\tdatalocked yes\n"
            "\tcsvoutput \"/tmp/a.csv\"\n"
            "\txmloutput \"/tmp/x \\\"q\\\".xml\"\n"
            "end\n\n" + kOtherDomain);

  EXPECT_EQ(d_.stop(), 0);
  ASSERT_TRUE(d_.start()) << d_.log();
  ASSERT_TRUE(d_.login_root()) << d_.log();
  ASSERT_EQ(cmd("site select acme").code, 200);
  struct Get {
    const char* line;
    const char* value;
  };
  const Get gets[] = {{"flowflushcommand", "GZip"},
                      {"configlocked", "yes"},
                      {"datalocked", "yes"},
                      {"csvoutput", "/tmp/a.csv"},
                      {"xmloutput", "/tmp/x \"q\".xml"}};
  for (const Get& g : gets) {
    Reply v = cmd(std::string("site get ") + g.line);
    EXPECT_EQ(v.code, 200) << g.line << "\n" << v.text;
    EXPECT_EQ(v.lines.empty() ? "" : v.lines[0], g.value) << g.line << "\n" << v.text;
  }
  // The comment is written as "#" lines, which a run of the file skips.
  EXPECT_EQ(cmd("site get comment").code, 300);
  // Root unlocks; "none" clears an output file.
  EXPECT_NE(cmd("site set configlocked no").text.find("Configuration is now unlocked"),
            std::string::npos);
  // Here "disabled" is the value passed to clear the CSV output; afterwards the get answers 300,
  // as for an unset value.
  EXPECT_EQ(cmd("site set csvoutput disabled").code, 200);
  EXPECT_EQ(cmd("site get csvoutput").code, 300);
}

}  // namespace
}  // namespace qarvo::test

namespace qarvo::test {
namespace {

TEST_F(SiteConfig, AclsAreSavedBeforeTheDomainSectionAndReadBack) {
  ASSERT_EQ(cmd("site new acme").code, 200);
  // A site without ACLs answers 304 to acl list.
  EXPECT_EQ(cmd("site acl list").code, 304);
  const char* sets[] = {"site acl new Office 10.0.0.0/8 !10.1.0.0/16",
                        "site acl set office 192.0.2.0/24", "site acl new lab 2001:db8::/32"};
  for (const char* s : sets) EXPECT_EQ(cmd(s).code, 200) << s;
  const Reply office = cmd("site acl show office");
  ASSERT_EQ(office.code, 200) << office.text;
  const Reply list = cmd("site acl list");
  ASSERT_EQ(list.code, 200) << list.text;
  ASSERT_EQ(cmd("site saveconfig").code, 200);
  // The acl section sits between the set section and the domain section, with the names quoted.
  // lab is written before office even though it was made later.
  EXPECT_EQ(conf("acme"),
            "set\n\tname \"acme\"\nend\n\n"
            "acl\n"
            "\tset \"lab\" 2001:db8::/32\n"
            "\tset \"office\" 10.0.0.0/8 !10.1.0.0/16 192.0.2.0/24\n"
            "end\n\n" + kOtherDomain);

  EXPECT_EQ(d_.stop(), 0);
  ASSERT_TRUE(d_.start()) << d_.log();
  ASSERT_TRUE(d_.login_root()) << d_.log();
  ASSERT_EQ(cmd("site select acme").code, 200);
  // The replies captured before the restart must match byte for byte after it.
  const Reply again = cmd("site acl show office");
  EXPECT_EQ(again.code, 200);
  EXPECT_EQ(again.text, office.text);
  EXPECT_EQ(cmd("site acl list").text, list.text);
}

TEST_F(SiteConfig, PeriodTableIsSavedInLiveSitesAndReadBack) {
  ASSERT_EQ(cmd("site new acme").code, 200);
  ASSERT_EQ(cmd("site period select day").code, 200);
  const Reply before = cmd("site period get resolution");
  ASSERT_EQ(before.code, 200) << before.text;
  // Picks a resolution that differs from the current one, 900 if the current one is 600 and 600
  // otherwise, so the saved file must show a change.
  const unsigned resolution = before.text == "600\n" ? 900 : 600;
  const std::string value = std::to_string(resolution);
  ASSERT_EQ(cmd("site period set resolution " + value).code, 200);
  ASSERT_EQ(cmd("site saveconfig").code, 200);
  // Only the day period is written, with its one changed field, in a period section ahead of the
  // domain section.
  EXPECT_EQ(conf("acme"), "set\n\tname \"acme\"\nend\n\n"
                          "period\n\tselect day\n\tset resolution " + value + "\nend\n" +
                              kOtherDomain);

  EXPECT_EQ(d_.stop(), 0);
  ASSERT_TRUE(d_.start()) << d_.log();
  ASSERT_TRUE(d_.login_root()) << d_.log();
  ASSERT_EQ(cmd("site select acme").code, 200);
  ASSERT_EQ(cmd("site period select day").code, 200);
  EXPECT_EQ(cmd("site period get resolution").text, value + "\n");
}

TEST_F(SiteMenu, SubnetAndAsnTreesNeedASelectedSite) {
  ASSERT_EQ(cmd("site new acme").code, 200);
  EXPECT_EQ(cmd("site get tree subnet").code, 200);
  // The failed select clears the selection, so the subnet and asn trees give 404. The router tree
  // still answers 200 without a site.
  EXPECT_EQ(cmd("site select nosuch").code, 404);  // leaves no site selected
  for (const char* line : {"site get tree subnet", "site get tree asn"}) {
    const Reply r = cmd(line);
    EXPECT_EQ(r.code, 404) << line;
    EXPECT_EQ(r.text, "No site selected\n") << line;
  }
  EXPECT_EQ(cmd("site get tree router").code, 200);
}

// Every context that has a site selected holds a reference, however it came to select it.
class SiteHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    password_ = d_.make_root_user();
    ASSERT_FALSE(password_.empty());
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(d_.login_root()) << d_.log();
  }
  Reply cmd(Client& c, const std::string& line) {
    auto r = c.command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }
  // The references of acme as `site list` shows them; "" when it is not listed.
  std::string references() {
    // Takes the text after the last space of the line that starts with the quoted name, for
    // example 2 from "acme" "acme" 2.
    const Reply r = cmd(*d_.client(), "site list");
    for (const std::string& line : r.lines) {
      if (line.rfind("\"acme\" ", 0) == 0) return line.substr(line.rfind(' ') + 1);
    }
    return "";
  }
  // Polls up to 400 times, 25 ms apart, for about 10 seconds, because a reference dropped by a
  // disconnect need not be released yet when the client closes.
  bool references_become(const std::string& want) {
    for (int i = 0; i < 400; ++i) {
      if (references() == want) return true;
      ::usleep(25000);
    }
    return false;
  }

  Daemon d_;
  std::string password_;
};

TEST_F(SiteHolders, SessionLoginAndResumeHoldTheirSite) {
  ASSERT_EQ(cmd(*d_.client(), "site new acme").code, 200);
  ASSERT_EQ(references(), "1");
  std::string id;
  {
    auto c = d_.connect();
    ASSERT_TRUE(c);
    // Logging in with the site name acme selects that site, raising the count from 1 to 2.
    const Reply r = cmd(*c, "session login acme root " + password_);
    ASSERT_EQ(r.code, 200) << r.text;
    EXPECT_EQ(references(), "2");
    const Reply sid = cmd(*c, "session get sessionid");
    ASSERT_FALSE(sid.lines.empty()) << sid.text;
    id = sid.lines[0];
  }
  // Closing that connection brings the count back to 1, while the session itself can still be
  // resumed.
  EXPECT_TRUE(references_become("1"));

  auto resumed = d_.connect();
  ASSERT_TRUE(resumed);
  const Reply r = cmd(*resumed, "session resume " + id);
  ASSERT_EQ(r.code, 200) << r.text;
  // Resume selects the session's site again, so acme is held twice.
  EXPECT_EQ(references(), "2");
  // destroy counts the resumed client and waits for it.
  const Reply destroy = cmd(*d_.client(), "site destroy");
  EXPECT_EQ(destroy.code, 300) << destroy.text;
  EXPECT_NE(destroy.text.find("Site acme still has 1 references left"), std::string::npos)
      << destroy.text;
  // The directory stays until the resumed client closes, and then it is expected to go within the
  // polling window.
  EXPECT_TRUE(is_dir(d_.path("var/sites/acme")));
  resumed.reset();
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = !is_dir(d_.path("var/sites/acme"));
    if (!gone) ::usleep(25000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace qarvo::test
