// Logins under load and abuse, over TCP against the real daemon: many simultaneous logins of one
// user, a users/ directory that can't be written, password guessing, and sub-session floods.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

// A daemon with a root user made by -R. Failed logins are counted and logged as always, but the
// wait they cause is scaled down to nothing so the tests don't sleep.
class Logins : public ::testing::Test {
 protected:
  Logins() : d_(options()) {}

  static DaemonOptions options() {
    DaemonOptions o;
    o.environment.push_back("QARVO_TEST_LOGIN_DELAY=0");
    return o;
  }

  void SetUp() override {
    password_ = d_.make_root_user();
    ASSERT_FALSE(password_.empty());
    ASSERT_TRUE(d_.start()) << d_.log();
  }

  Reply cmd(Client& c, const std::string& line) {
    auto r = c.command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }

  std::string login_line() const { return "session login -qarvo- root " + password_; }

  std::vector<std::string> users_dir() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(d_.path("users").c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "functions") out.push_back(name);
      }
      ::closedir(d);
    }
    return out;
  }

  Daemon d_;
  std::string password_;
};

TEST_F(Logins, ManySimultaneousLoginsOfOneUserAllSucceed) {
  // Every login rewrites the user's file; none may fail because another one writes it too.
  constexpr int kClients = 8;
  constexpr int kLoginsEach = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(d_.connect());
    ASSERT_TRUE(clients.back()) << i;
  }
  std::vector<std::vector<std::string>> answers(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kLoginsEach; ++n) {
        auto r = clients[static_cast<std::size_t>(i)]->command(login_line());
        answers[static_cast<std::size_t>(i)].push_back(r ? std::to_string(r->code) + " " + r->text
                                                         : std::string("no reply"));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    for (const std::string& a : answers[static_cast<std::size_t>(i)])
      EXPECT_EQ(a, "200 Greetings root\n") << "client " << i;
    EXPECT_EQ(cmd(*clients[static_cast<std::size_t>(i)], "user get name").text, "root\n");
  }
  // The file is whole and no temporary file is left.
  EXPECT_EQ(users_dir(), std::vector<std::string>{"root"});
  const std::string file = read_file(d_.path("users/root"));
  EXPECT_NE(file.find("name \"root\"\n"), std::string::npos) << file;
  EXPECT_NE(file.find("password \"$a$"), std::string::npos) << file;
  auto later = d_.connect();
  ASSERT_TRUE(later);
  EXPECT_EQ(cmd(*later, login_line()).code, 200);
}

TEST_F(Logins, AUserFileThatCantBeWrittenIsLoggedAndDoesNotFailTheLogin) {
  // Without users/ the last-login data has nowhere to go.
  ASSERT_EQ(::rename(d_.path("users").c_str(), d_.path("users-away").c_str()), 0);
  auto c = d_.connect();
  ASSERT_TRUE(c);
  Reply r = cmd(*c, login_line());
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "Greetings root\n");
  EXPECT_EQ(cmd(*c, "user get name").text, "root\n");
  ASSERT_EQ(::rename(d_.path("users-away").c_str(), d_.path("users").c_str()), 0);
  const std::string log = d_.log();
  EXPECT_NE(log.find("Login of user 'root' not recorded: Couldn't open user file " +
                     d_.path("users/root") + ": No such file or directory (errno 2)"),
            std::string::npos)
      << log;
}

TEST_F(Logins, FailedLoginsAreLoggedWithAGrowingWaitAndTheRightPasswordStillWorks) {
  auto c = d_.connect();
  ASSERT_TRUE(c);
  const char* const kWaits[] = {"250", "500", "1000", "2000", "4000", "4000"};
  for (const char* wait : kWaits) {
    Reply r = cmd(*c, "session login -qarvo- root wrong" + std::string(wait));
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.text, "No such site/user/pass combination\n");
  }
  const std::string log = d_.log();
  for (unsigned i = 0; i < std::size(kWaits); ++i) {
    const std::string line = "Failed login for user 'root' from 127.0.0.1, failure " +
                             std::to_string(i + 1) + "; the next login waits " + kWaits[i] + " ms";
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Client texts reach the log only as printable characters.
  EXPECT_EQ(cmd(*c, "session login -qarvo- \"ro\\not\" x").code, 400);
  EXPECT_NE(d_.log().find("Failed login for user 'ro?ot' from 127.0.0.1, failure 7;"),
            std::string::npos)
      << d_.log();
  Reply r = cmd(*c, login_line());
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "Greetings root\n");
}

TEST_F(Logins, SubSessionsPerSessionAreLimitedAndOtherSessionsSurvive) {
  auto root = d_.connect();
  ASSERT_TRUE(root);
  ASSERT_EQ(cmd(*root, login_line()).code, 200);
  const std::string root_id = cmd(*root, "session get sessionid").lines.at(0);

  auto other = d_.connect();
  ASSERT_TRUE(other);
  ASSERT_EQ(cmd(*other, login_line()).code, 200);
  std::string last;
  int created = 0;
  Reply r;
  for (int i = 0; i < 40; ++i) {
    r = cmd(*other, "session subsession flood" + std::to_string(i));
    if (r.code != 200) break;
    last = "flood" + std::to_string(i);
    ++created;
  }
  EXPECT_EQ(created, 32);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.text, "Too many sub-sessions for this session (limit 32)\n");
  // The refused one left the client in the sub-session it was in.
  EXPECT_EQ(cmd(*other, "session get subsessionid").text, last + "\n");
  // Taking up an existing sub-session is still fine.
  EXPECT_EQ(cmd(*other, "session subsession flood0").text,
            "Welcome back Sir to your sub-session\n");

  auto again = d_.connect();
  ASSERT_TRUE(again);
  EXPECT_EQ(cmd(*again, "session resume " + root_id).text, "Welcome back Sir!\n");
}

TEST(RootUserOption, RefusesNamesOfTemporaryUserFiles) {
  // -R checks names with the same rules as the daemon: a user file by such a name would be taken
  // for the leftover of a write and never loaded.
  const std::string dir = make_temp_dir();
  ASSERT_EQ(::mkdir((dir + "/users").c_str(), 0700), 0);
  for (const char* name : {"bob.new", "bob.new.Ab3dE9"}) {
    RunResult r = run_qarvod({"-R", name}, dir);
    EXPECT_EQ(r.status, 255) << name;
    EXPECT_EQ(r.err, "Illegal characters at 3 found in username \"" + std::string(name) + "\"\n");
    EXPECT_NE(::access((dir + "/users/" + name).c_str(), F_OK), 0) << name;
  }
  RunResult ok = run_qarvod({"-R", "bob.new.Ab3dE"}, dir);
  EXPECT_EQ(ok.status, 0) << ok.err;
  remove_tree(dir);
}

}  // namespace
}  // namespace qarvo::test
