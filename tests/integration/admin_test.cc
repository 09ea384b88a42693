// Administration over the real daemon's command line: the system menu's answers at their edges,
// label definitions and what start-up logs of them.
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

constexpr const char* kLabelFiles[] = {"etc/applications", "etc/services", "etc/icmp4",
                                       "etc/icmp6",        "etc/protocols", "etc/tos",
                                       "etc/interfaces",   "etc/asn"};

class Admin : public ::testing::Test {
 protected:
  // Starts the daemon, with the shipped label definition files when `labels` is set, and logs
  // the first client in as root.
  void start(bool labels = false) {
    if (labels) {
      for (const char* f : kLabelFiles)
        write_file(d_.path(f), read_file(std::string(QARVO_SOURCE_DIR) + "/dist/base/" + f));
    }
    ASSERT_FALSE(d_.make_root_user().empty());
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(d_.login_root()) << d_.log();
  }

  Reply cmd(const std::string& line) {
    auto r = d_.command(line);
    EXPECT_TRUE(r) << line;
    return r.value_or(Reply{});
  }

  Daemon d_;
};

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct Case {
  std::string line;
  int code;
  std::string text;
};

TEST_F(Admin, SystemMenuEdges) {
  start();
  const Case cases[] = {
      {"system show processes", 300, "No running processes found\n"},
      {"system get colors 31 32", 200, "#5c4874 #55454d #673600 #00e3ff\n"},
      {"system get colors 0 33", 400, "We only have 32 colors\n"},
      // A directory has no length to announce: refused before any binary header.
      {"system file get var", 400, "File var is not a regular file\n"},
      {"system get colors 0 0", 200, "#999999 #dedede #efefef #cccccc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Reply r = cmd(c.line);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.binary, "");
  }
  Reply all = cmd("system get colors 0 32");
  EXPECT_EQ(all.code, 200);
  ASSERT_EQ(all.lines.size(), 32u) << all.text;
  EXPECT_EQ(all.lines[31], "#5c4874 #55454d #673600 #00e3ff");
}

TEST_F(Admin, ManagementApplicationAndLabelKeyLimit) {
  start();
  Reply set = cmd("system misc application set NETMNG 9 \"Network management\"");
  EXPECT_EQ(set.code, 200);
  EXPECT_EQ(set.text, "Accepted Management Applications NETMNG (Network management) as 9\n");
  Reply info = cmd("system show info");
  EXPECT_EQ(info.code, 200);
  EXPECT_NE(info.text.find("\nManagement App. id      : 9\n"), std::string::npos) << info.text;

  // A name whose name-to-id key can't be stored is refused whole.
  const std::string name(300, 'x');
  Reply long_name = cmd("system misc application set " + name + " 200 x");
  EXPECT_EQ(long_name.code, 400);
  EXPECT_EQ(long_name.text,
            "Label key 'application-name-" + std::string(300, 'X') +
                "' is too long (at most 255 characters)\n");
  Reply list = cmd("system misc application list");
  EXPECT_EQ(list.code, 200);
  EXPECT_EQ(list.text, "9 NETMNG Network management\n");
  Reply tos = cmd("system misc tos set " + std::string(260, '1') + " x");
  EXPECT_EQ(tos.code, 400);
  EXPECT_EQ(cmd("system misc tos list").code, 304);
}

// The definition files answer every line; at the default verbosity those replies stay out of the
// log, around which start-up still says that it loads them and how that ended.
TEST_F(Admin, StartUpLogsNoPerLineDefinitionReplies) {
  start(true);
  const std::string log = d_.log();
  EXPECT_NE(log.find("Loading definition files...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Loading definition files (done, 200)...\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Accepted "), std::string::npos) << log;
  // They were loaded all the same.
  Reply services = cmd("system misc service list");
  EXPECT_EQ(services.code, 200);
  EXPECT_NE(services.text.find("443 https "), std::string::npos);
  Reply info = cmd("system show info");
  EXPECT_EQ(info.text.find("\nManagement App. id      : 0\n"), std::string::npos) << info.text;
}

// An administrator of one site (a tenant) gets neither a shell nor the daemon's file system: the
// file and process commands need root.
TEST_F(Admin, SiteAdministratorGetsNoShellOrFiles) {
  start();
  for (const char* line : {"site new acme", "site select acme", "user new tenant",
                           "user set permission admin", "user set password Secret.99"}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(cmd(line).code, 200) << cmd("user get permission").text;
  }
  auto tenant = d_.connect();
  ASSERT_TRUE(tenant);
  auto login = tenant->command("session login acme tenant Secret.99");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->code, 200) << login->text;
  auto level = tenant->command("user get permission");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->text, "admin\n");
  for (const char* line : {"cmd shell \"touch var/owned\"", "cmd exec /bin/true", "cmd mkdir var/x",
                           "cmd copy etc/qarvo.conf var/c", "cmd rename etc/qarvo.conf var/r",
                           "cmd remove etc/qarvo.conf", "cmd load v etc/qarvo.conf"}) {
    SCOPED_TRACE(line);
    auto r = tenant->command(line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 412);
    EXPECT_EQ(r->text, "Root permissions are required\n");
  }
  EXPECT_FALSE(file_exists(d_.path("var/owned")));
  EXPECT_FALSE(file_exists(d_.path("var/x")));
  EXPECT_TRUE(file_exists(d_.path("etc/qarvo.conf")));
}

}  // namespace
}  // namespace qarvo::test
