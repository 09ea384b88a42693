// The `site domain aspect` menu over TCP: replies and rights of every command, the aspect lines of
// site.conf read back after a restart, and `set periods` making and removing the period databases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

// An unreadable file gives an empty string, so checks on the content then fail rather than throw.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the site is made here; each test selects acme and a domain itself.
class Aspects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.make_root_user().empty());
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(d_.login_root()) << d_.log();
    ok("site new acme");
  }

  Reply cmd(Client& c, const std::string& line) {
    auto r = c.command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }
  Reply cmd(const std::string& line) { return cmd(*d_.client(), line); }
  void ok(const std::string& line) {
    const Reply r = cmd(line);
    ASSERT_EQ(r.code, 200) << line << "\n" << r.text;
  }
  // The daemon is stopped and started again; root logs in anew and selects acme, so the following
  // commands run against what was read back from disk.
  void restart() {
    EXPECT_EQ(d_.stop(), 0);
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(d_.login_root()) << d_.log();
    ok("site select acme");
  }
  std::string conf() { return read_text(d_.path("var/sites/acme/etc/site.conf")); }

  // The backing files of the open databases (`db list`) whose name holds `part`.
  std::vector<std::string> open_files(const std::string& part) {
    std::vector<std::string> out;
    const Reply r = cmd("db list");
    for (const std::string& line : r.lines) {
      // The path is the word before the last " / "; a path containing a blank would be cut at that
      // blank.
      const std::size_t sep = line.rfind(" / ");
      if (sep == std::string::npos) continue;
      const std::size_t start = line.rfind(' ', sep - 1);
      const std::string path = line.substr(start + 1, sep - start - 1);
      if (path.find(part) != std::string::npos) out.push_back(path);
    }
    return out;
  }

  // A user of acme with the password Secret.99 and the sites list `sites` (written to its file).
  void make_user(const std::string& name, const std::string& sites) {
    for (const std::string& line : {"user new " + name, std::string("user set permission user"),
                                   std::string("user set password Secret.99")})
      ok(line);
    const std::string path = d_.path("users/" + name);
    std::string file = read_text(path);
    // The search includes the line feed, so only a line that begins with `sites "` is matched.
    const std::size_t at = file.find("\nsites \"");
    ASSERT_NE(at, std::string::npos) << file;
    const std::size_t end = file.find('\n', at + 1);
    // Only the text of that one line is replaced: the line feed before it is kept, and so is the
    // one after it.
    file.replace(at + 1, end - at - 1, "sites \"" + sites + "\"");
    std::ofstream(path, std::ios::trunc) << file;
    ok("user reload");
  }

  Daemon d_;
};

TEST_F(Aspects, RightsOfRootSiteAdministratorAndPlainUser) {
  ok("site domain new 1 alpha");
  // "@acme " makes siteadm the site administrator of acme; "acme " makes plain an ordinary user of
  // acme.
  make_user("siteadm", "@acme ");
  make_user("plain", "acme ");
  struct Row {
    std::string line;
    int code[3];  // root, site administrator, plain user
  };
  // The rows run in order and change one shared site: root's final `set periods none` leaves web
  // unused, so the site administrator's `new web` can replace it again. Only the administrators
  // reach `set periods hour`, so their second `new web` finds the aspect in use and gets 400,
  // while the plain user's attempt fails first for lack of rights.
  const Row rows[] = {
      {"site domain select 1", {200, 200, 200}},
      {"site domain aspect new web tva ip_src port_dst", {200, 200, 411}},
      {"site domain aspect select web octets", {200, 200, 200}},
      {"site domain aspect get directiontype", {200, 200, 200}},
      {"site domain aspect get components", {200, 200, 200}},
      {"site domain aspect get comment", {304, 304, 411}},
      {"site domain aspect get config", {200, 200, 411}},
      {"site domain aspect set description hello", {200, 200, 411}},
      {"site domain aspect get description", {200, 200, 200}},
      {"site domain aspect set periods hour", {200, 200, 411}},
      {"site domain aspect get usecount", {200, 200, 200}},
      // Only the administrators got the aspect in use: the plain user's attempt is refused first.
      {"site domain aspect new web tva protocol", {400, 400, 411}},
      {"site domain aspect set periods none", {200, 200, 411}},
      {"site domain aspect makekey 10.0.0.1 443", {200, 200, 200}},
      {"site domain aspect list definedaspects", {200, 200, 200}},
      {"site domain get aspects", {304, 304, 304}},
  };
  // The two extra connections are kept in this array so that they stay open until the test ends.
  std::unique_ptr<Client> own[2];
  ok("site select acme");
  // who selects the column: 0 is root on the daemon's own client, 1 the site administrator and 2
  // the plain user, each on its own connection.
  for (int who = 0; who < 3; ++who) {
    Client* c = d_.client();
    if (who > 0) {
      own[who - 1] = d_.connect();
      ASSERT_TRUE(own[who - 1]);
      c = own[who - 1].get();
      const Reply r =
          cmd(*c, std::string("session login acme ") + (who == 1 ? "siteadm" : "plain") +
                      " Secret.99");
      ASSERT_EQ(r.code, 200) << r.text;
    }
    for (const Row& row : rows) {
      const Reply r = cmd(*c, row.line);
      EXPECT_EQ(r.code, row.code[who]) << who << ": " << row.line << "\n" << r.text;
    }
  }
}

TEST_F(Aspects, CommandReplies) {
  struct Row {
    std::string line;
    int code;
    std::string text;  // the whole reply text; "~x" when it only has to contain x
  };
  // Rows run in order against one aspect state, and each `new` selects the aspect it adds.
  // itemslim reads 4000 while itemsmax is 2000, then 5000 once itemsmax is set to 5000. In host
  // byte order 70000 = 0x00011170 is written 70110100. Once web is collected in the periods, the
  // built-in total follows and the Other domain appears; removing the periods drops both, and only
  // then may web be replaced.
  const Row rows[] = {
      {"site domain aspect new web tva 32 ip_src", 400, "Aspect ID can only be upto 32\n"},
      {"site domain aspect new web nosuch ip_src", 404,
       "No such itemtype 'nosuch' for aspect 'web'\n"},
      {"site domain aspect new total tva aspect", 400, "~Can't replace built-in aspects 'total'"},
      {"site domain aspect new !!! tva ip_src", 400, "~has no letters"},
      {"site domain aspect new web tva", 400, "Not enough arguments where provided\n"},
      {"site domain aspect new web tva ip_src nosuch", 400, "~No such component nosuch (component 2)"},
      {"site domain aspect new web tva ip_src ip_src", 400, "~Can't reuse components"},
      {"site domain aspect list definedaspects", 200, "total Total tva \"aspect\"\n"},
      {"site domain aspect new Web tva ip_src port_dst", 200,
       "~Added aspect web (Web/tva/tva/2,1/32) to site acme\n"},
      {"site domain aspect get name", 200, "Web\n"},
      {"site domain aspect get components", 200, "ip_src\nport_dst\n"},
      {"site domain aspect get directiontype", 200, "flow\n"},
      {"site domain aspect get captionformat", 200,
       "~%flow:ip_src"},
      {"site domain aspect get itemsmax", 200, "2000\n"},
      {"site domain aspect get itemslim", 200, "4000\n"},
      {"site domain aspect get filter", 200, "none\n"},
      {"site domain aspect get description", 304, "No description is configured for this aspect\n"},
      // Keys hold integers in host byte order: port 443 is bb01.
      {"site domain aspect makekey 10.0.0.1 443", 200,
       "00000000000000000000ffff0a00000180bb01\n"},
      {"site domain aspect makekey 10.0.0.0/24 *", 200,
       "00000000000000000000ffff0a00000078" "0000\n"},
      {"site domain aspect makekey 10.0.0.1", 404, "~has 2 components"},
      {"site domain aspect select web things", 304, "~unit type 'things'"},
      {"site domain aspect select web bogus", 404, "Unknown unittype bogus\n"},
      {"site domain aspect select nosuch", 404, "Aspect 'nosuch' not found for site acme\n"},
      {"site domain aspect select WEB octets", 200, "The aspect is now: web, unittype: octets\n"},
      {"site domain aspect set itemsmax 5", 400, "~minimum of 10"},
      {"site domain aspect set itemsmax 5000", 200, "Set Items Maximum to 5000\n"},
      {"site domain aspect get itemslim", 200, "5000\n"},
      {"site domain aspect set itemslim 0", 400, "Can't set itemslim to 0 (unlimited)\n"},
      {"site domain aspect set itemslim x", 400, "Invalid number (x) for itemslim\n"},
      {"site domain aspect set filter proto 6", 200, "Filter configured\n"},
      {"site domain aspect set filter proto (", 400, "~"},
      // A filter that does not compile keeps the one before.
      {"site domain aspect get filter", 200, "~6"},
      {"site domain aspect set filter none", 200, "Filter has been removed\n"},
      {"site domain aspect set filter none", 200, "Filter was already removed\n"},
      {"site domain aspect set name " + std::string(64, 'n'), 400, "~Name too long"},
      {"site domain aspect set name Web", 200, "Aspect web now has a visible name of: Web\n"},
      {"site domain aspect new proto tva protocol", 200, "~Added aspect proto"},
      {"site domain aspect get directiontype", 200, "is_local\n"},
      {"site domain aspect new other tva 31 ip_dst interface_in", 200, "~,31/32) to site acme"},
      {"site domain aspect makekey 10.0.0.1 70000", 200,
       "00000000000000000000ffff0a00000180" "70110100\n"},
      {"site domain aspect new third tva 31 protocol", 400, "Aspect ID 31 is already defined\n"},
      {"site domain aspect select web", 200, "The aspect is now: web, unittype: octets\n"},
      {"site domain aspect get matching", 200, "other ip_src\n"},
      {"site domain aspect list itemtypes", 200, "tva_single\ntva\ntva_counter\n"},
      {"site domain aspect list unittypes", 200, "packets\noctets\noctperpkt\nflows\nitems\n"},
      {"site domain aspect get collectingdomains", 304, "Not in use\n"},
      {"site domain aspect set periods fixed", 200, "~Can't accept period 'fixed'"},
      {"site domain aspect set periods nosuch", 404, "No such period 'nosuch'\n"},
      {"site domain aspect set periods all", 200,
       "~Added \"Other\"/0 to the Database Domain list\n"},
      {"site domain aspect set periods hour day week month quarter year monthhires", 200,
       "Aspects period configuration remains the same\n"},
      {"site domain get aspects", 200,
       "total tva octets hour day week month quarter year monthhires\n"
       "web tva octets hour day week month quarter year monthhires\n"},
      {"site domain aspect get usecount", 200, "1\n"},
      {"site domain aspect get collectingdomains", 200, "Other\n"},
      {"site get dbdomains", 200, "0 \"Other\" \"All\"\n"},
      // No period is selected: there is no database to read.
      {"site domain aspect get numkeys", 404, "No data is being collected\n"},
      {"site domain aspect get tva avg 10 5 00", 400,
       "Invalid start/end epochtime provided, start should be before end "
       "(s=\"10\"/10, e=\"5\"/5)\n"},
      {"site domain aspect get tva avg x 5 00", 400,
       "Please provide valid start/end epochtimes (s=\"x\"/0, e=\"5\"/5)\n"},
      {"site domain aspect get tva median 1 5 00", 400, "Unknown how 'median'\n"},
      {"site domain aspect get tva avg 1 5 00ff", 404,
       "'get tva' couldn't open the required database\n"},
      {"site domain aspect get tva_percentile mean 95 00", 400,
       "First argument must specify the type of Percentile calculation: oku or standard\n"},
      {"site domain aspect get tva_percentile oku 100 00", 400,
       "Please provide a valid percentile\n"},
      {"site domain aspect get tva_percentile OKU 95 00ff", 404,
       "'get tva' couldn't open the required database\n"},
      {"site domain aspect new web tva protocol", 400, "Aspect web is in use, can't replace it\n"},
      {"site domain aspect set periods none", 200,
       "~Removed \"Other\"/0 from the Database Domain list\n"},
      {"site domain aspect get usecount", 200, "0\n"},
      {"site domain get aspects", 304, "No aspects have been selected\n"},
      {"site get dbdomains", 304, "~No domains"},
      {"site domain aspect new web tva protocol", 200, "~Aspect 'web' already exists, replacing"},
      {"site domain aspect get components", 200, "protocol\n"},
  };
  // CommandReplies works in domain 0 of acme.
  ok("site select acme");
  ok("site domain select 0");
  for (const Row& row : rows) {
    const Reply r = cmd(row.line);
    EXPECT_EQ(r.code, row.code) << row.line << "\n" << r.text;
    // A leading "~" means the reply only has to contain the rest of the text; otherwise the whole
    // text must match.
    if (row.text.rfind("~", 0) == 0)
      EXPECT_NE(r.text.find(row.text.substr(1)), std::string::npos) << row.line << "\n" << r.text;
    else
      EXPECT_EQ(r.text, row.text) << row.line;
  }
}

TEST_F(Aspects, AReplacedAspectIsNoLongerTheSelectedOnesRecord) {
  ok("site select acme");
  ok("site domain select 0");
  ok("site domain aspect new web tva ip_src");
  // A second root connection selects web, so that its selection goes stale when the first
  // connection replaces the aspect.
  auto other = d_.connect();
  ASSERT_TRUE(other);
  ASSERT_TRUE(d_.login_root(other.get()));
  for (const char* line : {"site select acme", "site domain select 0", "site domain aspect select web"})
    ASSERT_EQ(cmd(*other, line).code, 200) << line;
  ok("site domain aspect new web tva protocol");
  // The stale selection no longer names a web aspect, so a write through it answers 404 instead of
  // changing the new aspect.
  const Reply r = cmd(*other, "site domain aspect set description x");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.text, "Aspect 'web' not found for site acme\n");
  // The replacing connection goes on with the new aspect, which has no description yet, hence 304.
  EXPECT_EQ(cmd("site domain aspect get description").code, 304);
  // After selecting web again, the second connection sees the new aspect's single protocol
  // component.
  ASSERT_EQ(cmd(*other, "site domain aspect select web").code, 200);
  EXPECT_EQ(cmd(*other, "site domain aspect get components").text, "protocol\n");
}

// Both menu paths work on the same aspect: what is set through one is read back through the other.
TEST_F(Aspects, TheSiteMenuReachesTheSameAspects) {
  ok("site select acme");
  ok("site domain select 0");
  ok("site aspect new web tva ip_src port_dst");
  ok("site aspect select web");
  EXPECT_EQ(cmd("site domain aspect get components").text, "ip_src\nport_dst\n");
  ok("site domain aspect set description Web servers");
  EXPECT_EQ(cmd("site aspect get description").text, "Web servers\n");
}

TEST_F(Aspects, TheUserAspectsEndAtThirtyOne) {
  ok("site select acme");
  // Aspects a1 to a31 take every user aspect id, so the 32nd one is refused with 400.
  for (int i = 1; i <= 31; ++i) ok("site domain aspect new a" + std::to_string(i) + " tva protocol");
  const Reply r = cmd("site domain aspect new a32 tva protocol");
  EXPECT_EQ(r.code, 400);
  EXPECT_NE(r.text.find("Only 31 user aspects can be defined\n"), std::string::npos) << r.text;
}

TEST_F(Aspects, ConfigurationReadsBackAfterRestart) {
  ok("site select acme");
  ok("site domain new 1 alpha");
  ok("site domain select 0");
  ok("site domain aspect new web tva ip_src/24 port_dst");
  // Blanks, quotes, backslashes and line feeds in every text; none may start a line of its own.
  ok(R"(site domain aspect set name "My \"web\" view")");
  // The description holds line feeds and text shaped like a configuration command; the saved file
  // must keep it inside one quoted line, so it is never read back as a command.
  ok(R"(site domain aspect set description "two\nlines\nend\nset itemsmax 11 \"q\"")");
  ok(R"(site domain aspect set comment "first comment")");
  ok(R"(site domain aspect set captionformat "%flow:ip_src% \"at\" %flow:port_dst%\nend")");
  // A filter that compiles is stored and must read back as it was set after the restart.
  ok("site domain aspect set filter proto 6 and port dst 443");
  ok("site domain aspect set itemsmax 3000");
  ok("site domain aspect select total");
  ok(R"(site domain aspect set name "Grand \"total\"")");
  ok("site domain select 1");
  ok("site domain aspect select web flows");
  ok("site domain aspect set periods hour day");
  // Each query is answered once before the restart and once after, and the two replies must be the
  // same.
  const std::string queries[] = {
      "site domain aspect get name",          "site domain aspect get description",
      "site domain aspect get comment",       "site domain aspect get captionformat",
      "site domain aspect get filter",        "site domain aspect get itemsmax",
      "site domain aspect get itemslim",      "site domain aspect get components",
      "site domain aspect get config",        "site domain get aspects",
      "site domain aspect get collectingdomains", "site get dbdomains",
  };
  std::map<std::string, std::string> before;
  for (const std::string& q : queries) {
    const Reply r = cmd(q);
    ASSERT_EQ(r.code, 200) << q << "\n" << r.text;
    before[q] = r.text;
  }
  EXPECT_EQ(before["site domain aspect get description"],
            "two\nlines\nend\nset itemsmax 11 \"q\"\n");
  // saveconfig writes site.conf, which the file checks below and the restart read.
  ok("site saveconfig");
  const std::string first = conf();
  // Every text is one quoted line: no line of the file is a text's own line.
  EXPECT_EQ(first.find("\nlines"), std::string::npos) << first;
  EXPECT_EQ(first.find("\nset itemsmax 11"), std::string::npos) << first;
  // The expected text fixes the layout: tab indents, quoted names with escaped quotes, and an
  // aspect block per domain ending with "end".
  EXPECT_NE(first.find("\taspect\n\t\tselect \"total\"\n\t\tset name \"Grand \\\"total\\\"\"\n\n"
                       "\t\tnew \"web\" tva 1 ip_src/24 port_dst\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("\tnew 1 \"alpha\"\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\taspect\n\t\tselect \"web\" \"flows\"\n\t\tset periods hour day\n\tend\n"),
            std::string::npos)
      << first;

  // Every query must answer as before the restart, so each setting has to survive the trip through
  // site.conf.
  restart();
  ok("site domain select 1");
  ok("site domain aspect select web flows");
  for (const std::string& q : queries) {
    const Reply r = cmd(q);
    EXPECT_EQ(r.code, 200) << q << "\n" << r.text;
    EXPECT_EQ(r.text, before[q]) << q;
  }
  ok("site domain aspect select total");
  EXPECT_EQ(cmd("site domain aspect get name").text, "Grand \"total\"\n");
  // A second save must give the same file byte for byte, so writing what was read back changes
  // nothing.
  ok("site saveconfig");
  EXPECT_EQ(conf(), first);
}

TEST_F(Aspects, SetPeriodsOpensAndRemovesThePeriodDatabases) {
  ok("site select acme");
  ok("site domain select 0");
  ok("site domain aspect new web tva ip_src port_dst");
  ok("site domain aspect select web octets");
  // Without periods, the web aspect has no open database.
  EXPECT_TRUE(open_files("web@octets").empty());
  ok("site domain aspect set periods hour day");
  std::vector<std::string> open = open_files("web@octets");
  ASSERT_EQ(open.size(), 2u) << ::testing::PrintToString(open);
  // Setting periods on web also opens the hour and day databases of the built-in total aspect.
  EXPECT_EQ(open_files("total@octets").size(), 2u);
  EXPECT_NE(cmd("db listb").text.find("web"), std::string::npos);
  // Empty databases are not written: stand-ins mark the files a closed period must take along.
  for (const std::string& f : open) std::ofstream(f) << "x";
  // The two paths are told apart by their /day/ directory, since `db list` may give them in either
  // order.
  const std::string day = open[0].find("/day/") != std::string::npos ? open[0] : open[1];
  const std::string hour = day == open[0] ? open[1] : open[0];
  // Dropping the day period closes its database and deletes its file; the hour database stays open
  // and its file stays on disk.
  ok("site domain aspect set periods hour");
  EXPECT_EQ(open_files("web@octets"), std::vector<std::string>{hour});
  EXPECT_FALSE(std::filesystem::exists(day)) << day;
  EXPECT_TRUE(std::filesystem::exists(hour)) << hour;
  // The built-in aspect follows the union of the others.
  EXPECT_EQ(cmd("site domain get aspects").text, "total tva octets hour\nweb tva octets hour\n");
  // With no periods left, the databases of web and of total are closed, and the hour file is
  // deleted.
  ok("site domain aspect set periods none");
  EXPECT_TRUE(open_files("web@octets").empty());
  EXPECT_TRUE(open_files("total@octets").empty());
  EXPECT_FALSE(std::filesystem::exists(hour)) << hour;
  EXPECT_EQ(cmd("site domain get aspects").code, 304);
}

TEST_F(Aspects, ASessionResumesWithItsAspectAndUnit) {
  ok("site domain aspect new web tva ip_src port_dst");
  ok("site domain aspect new mail tva ip_dst");
  // A client selects an aspect and a unit, then leaves (the session is saved); a new connection
  // resumes the session and has them back (the aspect by its id: web is 1, mail 2).
  struct Case {
    std::string select;
    std::string name;  // of the aspect expected after the resume
    std::string unit;
  };
  const Case cases[] = {
      {"mail packets", "mail", "packets"},
      {"web flows", "web", "flows"},
  };
  for (const Case& c : cases) {
    std::string id;
    {
      // The inner block ends the first connection, which makes the daemon save its session with
      // the selected aspect and unit.
      auto first = d_.connect();
      ASSERT_TRUE(first);
      ASSERT_TRUE(d_.login_root(first.get()));
      const Reply r = cmd(*first, "session get sessionid");
      ASSERT_FALSE(r.lines.empty());
      id = r.lines[0];
      ASSERT_EQ(cmd(*first, "site select acme").code, 200);
      ASSERT_EQ(cmd(*first, "site domain aspect select " + c.select).code, 200) << c.select;
    }  // the connection closes: the session is saved
    auto again = d_.connect();
    ASSERT_TRUE(again);
    // The first client's thread may not have saved yet: until it has, the session holds the
    // state of the login (the Administrative site).
    bool resumed = false;
    // Up to 50 tries 100 ms apart, 5 s in all, waiting until the saved session holds site acme.
    for (int attempt = 0; attempt < 50 && !resumed; ++attempt) {
      const Reply r = cmd(*again, "session resume " + id);
      ASSERT_EQ(r.code, 200) << r.text;
      // The site name tells whether the save has happened yet: before it, the session still holds
      // the site of the login.
      resumed = cmd(*again, "site get name").text.find("acme") != std::string::npos;
      if (!resumed) ::usleep(100000);
    }
    ASSERT_TRUE(resumed) << c.select;
    const Reply name = cmd(*again, "site domain aspect get name");
    EXPECT_EQ(name.code, 200) << c.select << "\n" << name.text;
    EXPECT_EQ(name.text, c.name + "\n") << c.select;
    // Selecting without a unit keeps the context's unit: the one saved with the session.
    EXPECT_EQ(cmd(*again, "site domain aspect select " + c.name).text,
              "The aspect is now: " + c.name + ", unittype: " + c.unit + "\n");
  }
}

}  // namespace
}  // namespace qarvo::test
