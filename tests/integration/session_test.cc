// Logging in, sessions and user management over the command-line endpoint of the real daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "integration/harness.h"
#include "user/password.h"

namespace qarvo::test {
namespace {

// A daemon with a root user made by -R; password() is the one it printed.
class Sessions : public ::testing::Test {
 protected:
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

  // Opens a new connection and logs in as root on -qarvo-. EXPECT is used rather than ASSERT
  // because gtest's ASSERT macros only compile in functions that return void.
  std::unique_ptr<Client> login() {
    auto c = d_.connect();
    EXPECT_TRUE(c);
    Reply r = cmd(*c, "session login -qarvo- root " + password_);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.text, "Greetings root\n");
    return c;
  }

  // The ID is the first line of the reply; an empty string is returned when the reply has no
  // lines.
  std::string session_id(Client& c) {
    Reply r = cmd(c, "session get sessionid");
    EXPECT_EQ(r.code, 200);
    return r.lines.empty() ? std::string() : r.lines[0];
  }

  Daemon d_;
  std::string password_;
};

TEST_F(Sessions, LoginWithTheRootUserFromTheStartupOption) {
  auto other_root = d_.connect();
  ASSERT_TRUE(other_root);
  // A root login on a second connection comes first, showing that the same password is accepted on
  // more than one connection.
  EXPECT_TRUE(d_.login_root(other_root.get()));
  Client& c = *d_.client();
  Reply r = cmd(c, "session login -qarvo- root " + password_);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "Greetings root\n");
  EXPECT_EQ(cmd(c, "user get permission").text, "root\n");

  // A wrong password and an unknown user get the same answer.
  for (const std::string& line : {"session login -qarvo- root " + password_ + "x",
                                  "session login -qarvo- nobody " + password_}) {
    // Each bad login uses a fresh connection, and the 410 on "user get name" shows that the failed
    // attempt left the connection logged out.
    auto other = d_.connect();
    ASSERT_TRUE(other);
    Reply bad = cmd(*other, line);
    EXPECT_EQ(bad.code, 400) << line;
    EXPECT_EQ(bad.text, "No such site/user/pass combination\n") << line;
    EXPECT_EQ(cmd(*other, "user get name").code, 410) << line;
  }
}

TEST_F(Sessions, ResumeTakesUpMenuAndSelectionsAfterDisconnect) {
  std::string id;
  {
    auto c = login();
    id = session_id(*c);
    // A session ID is 128 characters. The scope below closes this connection while the session
    // sits in the user menu with bob selected.
    ASSERT_EQ(id.size(), 128u);
    EXPECT_EQ(cmd(*c, "user new bob").code, 200);
    EXPECT_EQ(cmd(*c, "user").code, 200);
    EXPECT_EQ(cmd(*c, "pwd").text, "main > user\n");
  }  // the connection closes: the session is saved
  auto c2 = d_.connect();
  ASSERT_TRUE(c2);
  bool resumed = false;
  // Resume answers 200 even before the saved state is there, so success is judged by pwd. Fifty
  // tries 100 ms apart allow about 5 seconds.
  for (int attempt = 0; attempt < 50 && !resumed; ++attempt) {
    Reply r = cmd(*c2, "session resume " + id);
    ASSERT_EQ(r.code, 200) << r.text;
    EXPECT_EQ(r.text, "Welcome back Sir!\n");
    resumed = cmd(*c2, "pwd").text == "main > user\n";
    if (!resumed) ::usleep(100000);  // the first client's thread may not have saved yet
  }
  ASSERT_TRUE(resumed);
  Reply r = cmd(*c2, "get selected");
  EXPECT_EQ(r.code, 200);
  ASSERT_EQ(r.lines.size(), 1u);
  // The selection comes back as digits, a space and the user name.
  EXPECT_TRUE(std::regex_match(r.lines[0], std::regex("[0-9]+ bob"))) << r.lines[0];
}

TEST_F(Sessions, ResumeWithWrongLengthAndLogoutAndKill) {
  auto anon = d_.connect();
  ASSERT_TRUE(anon);
  // IDs one character shorter or longer than 128 are refused with 403 and quoted back in the
  // reply.
  for (std::size_t n : {127u, 129u}) {
    std::string id(n, 'a');
    Reply r = cmd(*anon, "session resume " + id);
    EXPECT_EQ(r.code, 403);
    EXPECT_EQ(r.text, "Invalid Session-ID '" + id + "'\n");
  }
  Reply r = cmd(*anon, "session logout");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "You were not logged in\n");

  auto c = login();
  // Killing one's own session is refused with 497. Logout then ends the session, and the next user
  // command gets 410.
  r = cmd(*c, "session kill " + session_id(*c));
  EXPECT_EQ(r.code, 497);
  EXPECT_EQ(r.text, "Can't kill your own session\n");
  r = cmd(*c, "session logout");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "You have logged out\n");
  EXPECT_EQ(cmd(*c, "user get name").code, 410);
}

TEST_F(Sessions, PermissionNoneRemovesTheUserAndItsFile) {
  auto c = login();
  ASSERT_EQ(cmd(*c, "user new carol").code, 200);
  // New user files are created with mode 0600. Setting permission none on the selected user
  // deletes both the file and the user, so a later select gets 404.
  const std::string file = d_.path("users/carol");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Reply r = cmd(*c, "user set permission none");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "You have sucessfully removed the user\n");
  EXPECT_NE(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(cmd(*c, "user select carol").code, 404);
}

TEST_F(Sessions, WrongOldPasswordLeavesTheHash) {
  auto c = login();
  ASSERT_EQ(cmd(*c, "user new dave").code, 200);
  // The user file is read as text, and password_hash_a of the same password must appear in it.
  ASSERT_EQ(cmd(*c, "user set password first").code, 200);  // an administrator needs no old one
  auto dave = d_.connect();
  ASSERT_TRUE(dave);
  ASSERT_EQ(cmd(*dave, "session login -qarvo- dave first").code, 200);
  const std::string before = read_file(d_.path("users/dave"));
  ASSERT_NE(before.find(user::password_hash_a("first")), std::string::npos) << before;
  // The new password comes first and the old one second. A wrong old password gets 400, and the
  // file stays byte for byte the same.
  Reply r = cmd(*dave, "user set password second wrong");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.text, "Old password did not match currently set password\n");
  EXPECT_EQ(read_file(d_.path("users/dave")), before);
  r = cmd(*dave, "user set password second first");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(read_file(d_.path("users/dave")).find(user::password_hash_a("second")),
            std::string::npos);
}

}  // namespace
}  // namespace qarvo::test
