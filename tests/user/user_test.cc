/*
 * Tests the user module: the password hash and how it is verified, the rights coded in a user's
 * sites string, username rules, password expiry, and user files under a base directory's users
 * folder. The loading, adding, writing and lookup functions act on the user list of the live Users
 * object. The UserFiles fixture makes a temporary base directory with a users folder for each test
 * and removes it afterwards. Results carry numeric codes such as 200, 400, 404 and 500, and
 * messages go to a cli::Context when one is passed.
 */
#include "user/user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cli/context.h"
#include "platform/record.h"
#include "platform/state.h"
#include "test_util.h"
#include "user/password.h"

namespace qarvo::user {
namespace {

// Reads a whole file as text; a file that can't be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Expected values come from a separate reference computation of the hash description.
TEST(PasswordHash, MatchesReferenceValues) {
  struct Case {
    std::string password;
    const char* hash;
  } cases[] = {
      {"a", "$a$b7fe459ead3e8ede8a7e401e4fbe595efcfeda9e"},
      {"ab", "$a$8613f50553369458e7b9710b8f9c971e16df9291"},
      {"secret", "$a$32a36cba46a0c0c5dd19bcec99ae447399e7487a"},
      {"Correct horse battery", "$a$4722c8de66b9e26316ec8b644f9b5721d9667ffa"},
      {"p\xc3\xa4ss", "$a$87690dfffdf4ecd8b45bf02d02ff42f581ea9a8e"},
      {"0123456789abcdefXYZ", "$a$6b742b4ce8c37dc9682ef902973518b7b278e868"},
  };
  // The multibyte input covers bytes above 0x7f.
  for (const auto& c : cases) EXPECT_EQ(password_hash_a(c.password), c.hash) << c.password;
}

// Entries in a sites string end in a blank. A plain entry gives 0x02, an @ entry 0x12, and
// @-qarvo- gives 0x92 on any site or none. A later entry for the same name wins, so a following !x
// or #x gives 0x00, and names compare without regard to case.
TEST(Rights, SitesListWalk) {
  struct Case {
    const char* sites;
    const char* site;
    std::uint8_t rights;
  } cases[] = {
      {"@x ", "x", 0x12},
      {"@x ", "y", 0x00},
      {"x !x ", "x", 0x00},
      {"x #x ", "x", 0x00},
      {"#x x ", "x", 0x02},
      {"x ", "X", 0x02},          // case-insensitive
      {"@-qarvo- ", "x", 0x92},   // root on every site
      {"@-qarvo- ", "", 0x92},
      {"@-QARVO- ", "", 0x92},
      {"@x ", "", 0x00},          // no site named: only root counts
      {"x @y ", "y", 0x12},
      {"x", "x", 0x00},           // an entry without its blank is not considered
      {"y x", "x", 0x00},
      {"x/dom ", "x", 0x00},      // a domain entry applies to its domain only
      {"-qarvo- ", "-qarvo-", 0x02},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sites_rights(c.sites, c.site), c.rights) << '"' << c.sites << "\" on " << c.site;
  // With a domain argument an x/dom entry applies, and a plain site entry still counts.
  EXPECT_EQ(sites_rights("@x/dom ", "x", "dom"), 0x12);
  EXPECT_EQ(sites_rights("x ", "x", "dom"), 0x02);
  // A walk stops at an over-long entry.
  EXPECT_EQ(sites_rights(std::string(2048, 'z') + " x ", "x"), 0x00);
}

// Rewrites the x entry in place: 0x10 makes it @x, 0x02 plain x, and 0x00 removes it. A missing
// entry is appended at the end, and !x becomes x.
TEST(Rights, SetLevel) {
  struct Case {
    const char* sites;
    std::uint8_t level;
    const char* expected;
  } cases[] = {
      {"a x b ", 0x10, "a @x b "},
      {"a @x ", 0x02, "a x "},
      {"a x ", 0x00, "a "},
      {"x ", 0x00, ""},
      {"a ", 0x10, "a @x "},
      {"a ", 0x00, "a "},
      {"!x a ", 0x02, "x a "},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    ASSERT_TRUE(sites_set_level(c.sites, "x", c.level, &out)) << c.sites;
    EXPECT_EQ(out, c.expected) << c.sites;
  }
  std::string out = "unchanged";
  // When the result would be too long the call returns false and leaves the output as it was.
  EXPECT_FALSE(sites_set_level(std::string(2040, 'a') + " ", "xxxxxxx", 0x10, &out));
  EXPECT_EQ(out, "unchanged");
}

// Names must be under 128 characters and use letters, digits and _@.=+- only, and they can't start
// with a dash. A name ending in .new, or in .new. plus exactly six characters of any kind, is
// refused, with the match in lowercase only. The reported position is the first refused character
// or where .new starts, as in "ab.new" at 2.
TEST(UserName, Rules) {
  auto ctx = cli::Context::create_plain();
  struct Case {
    std::string name;
    int code;
    const char* text;
  } cases[] = {
      {std::string(127, 'a'), 200, ""},
      {"a_b@c.d=e+f-g9", 200, ""},
      {std::string(128, 'a'), 400,
       "too long for username-buffer\n"},
      {"-admin", 400,
       "Usernames can't start with a dash, names with a dash are for QARVO internal accounts\n"},
      {"abc def", 400, "Illegal characters at 3 found in username \"abc def\"\n"},
      {"ab/c", 400, "Illegal characters at 2 found in username \"ab/c\"\n"},
      {"", 400, "A user really has to have a name\n"},
      // The temporary files a user file is written through end in ".new" (older daemons) or
      // ".new." and six characters.
      {"x.new", 400, "Illegal characters at 1 found in username \"x.new\"\n"},
      {"x.new.Ab3dE9", 400, "Illegal characters at 1 found in username \"x.new.Ab3dE9\"\n"},
      {"x.new.......", 400, "Illegal characters at 1 found in username \"x.new.......\"\n"},
      {"x.new.Ab3dE", 200, ""},
      {"x.new.Ab3dE9a", 200, ""},
      {"ab.new", 400, "Illegal characters at 2 found in username \"ab.new\"\n"},
      {".new", 400, "Illegal characters at 0 found in username \".new\"\n"},
      {"x.newer", 200, ""},
      {"x.NEW", 200, ""},
      {"x_new", 200, ""},
  };
  for (const auto& c : cases) {
    ctx->clear_output();
    EXPECT_EQ(check_user_name(ctx.get(), c.name).code(), c.code) << c.name;
    std::string out(ctx->output());
    // A success writes nothing; for a refusal the message only has to appear somewhere in the
    // output.
    if (c.code == 200) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
  }
}

// Uppercasing the whole stored hash turns the method letter into A as well, so it is set back to
// lowercase and only the hex digits differ in case.
TEST(Password, Verify) {
  User u;
  u.password = password_hash_a("secret");
  EXPECT_TRUE(password_verify(nullptr, u, "secret").ok());
  EXPECT_FALSE(password_verify(nullptr, u, "Secret").ok());
  EXPECT_FALSE(password_verify(nullptr, u, "").ok());
  // Stored hashes compare without regard to case.
  for (char& c : u.password) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  u.password[1] = 'a';
  EXPECT_TRUE(password_verify(nullptr, u, "secret").ok());

  auto ctx = cli::Context::create_plain();
  // Each case gives 400 with its message as the whole output: an authmethod other than qarvo, a
  // stored value without a $x$ prefix (empty included), and an unknown method letter.
  struct Case {
    const char* method;
    const char* stored;
    const char* text;
  } cases[] = {
      {"ldap", "$a$x", "User is configured for an unsupported Authentication Method (ldap)\n"},
      {"qarvo", "plain", "User's password is not properly hashed (not starting with $x$)\n"},
      {"qarvo", "", "User's password is not properly hashed (not starting with $x$)\n"},
      {"qarvo", "$b$0000", "User's password contains an unsupported Hash Method ($b$0000)\n"},
  };
  for (const auto& c : cases) {
    User v;
    v.authmethod = c.method;
    v.password = c.stored;
    ctx->clear_output();
    EXPECT_EQ(password_verify(ctx.get(), v, "x").code(), 400);
    EXPECT_EQ(ctx->output(), c.text);
  }
  // An empty stored password and an empty candidate never match.
  User empty;
  EXPECT_FALSE(password_verify(nullptr, empty, "").ok());
}

std::int64_t g_fake_now = 0;

// Days are counted from password_changed: 30 right after a change, and 0 at 30 days less one
// second. It is still 0 at 31 days less one second, because the overrun is not a full day, and -1
// at 31 days plus 3700 seconds. A site expiry of 0, a user with canexpirepassword 0 and an ldap
// user each get 3660.
TEST(Password, ExpiryDays) {
  User u;
  u.password_changed = 1'000'000'000;
  g_fake_now = 1'000'000'000;
  EXPECT_EQ(password_days_left(u, 0, g_fake_now), 3660);  // site without expiry
  EXPECT_EQ(password_days_left(u, 30, g_fake_now), 30);
  EXPECT_EQ(password_days_left(u, 30, g_fake_now + 30 * 86400 - 1), 0);
  EXPECT_EQ(password_days_left(u, 30, g_fake_now + 31 * 86400 - 1), 0);  // not yet a full day
  EXPECT_EQ(password_days_left(u, 30, g_fake_now + 31 * 86400 + 3700), -1);
  u.canexpirepassword = 0;
  EXPECT_EQ(password_days_left(u, 30, g_fake_now + 90 * 86400), 3660);
  u.canexpirepassword = 1;
  u.authmethod = "ldap";
  EXPECT_EQ(password_days_left(u, 30, g_fake_now + 90 * 86400), 3660);
}

class UserFiles : public ::testing::Test {
 protected:
  // Makes base_/users, readable by the owner only, for the user files; users_ was constructed
  // before SetUp and must report ok.
  void SetUp() override {
    base_ = testutil::make_temp_dir("qarvo-users");
    ::mkdir((base_ + "/users").c_str(), 0700);
    ASSERT_TRUE(users_.status().ok());
  }
  void TearDown() override { testutil::remove_tree(base_); }
  Users users_;
  std::string base_;
};

// The name is looked up without regard to case, a blank is appended to sites, and a nonzero uid is
// given although the file has none. Loading also creates a functions file in the users folder.
TEST_F(UserFiles, RootFileFromStartupOptionLoads) {
  testutil::write_file(base_ + "/users/root",
                   "name \"root\"\npassword \"$a$32a36cba46a0c0c5dd19bcec99ae447399e7487a\"\n"
                   "fullname \"root\"\nsites \"@-qarvo-\"\nlogin_created \"1234\"\n"
                   "canexpirepassword no\n");
  auto ctx = cli::Context::create_plain();
  ASSERT_TRUE(users_load(ctx.get(), base_).ok());
  UserPtr root = user_find_by_name("ROOT");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->sites, "@-qarvo- ");  // the trailing blank was added
  EXPECT_TRUE(user_is_root(*root));
  EXPECT_EQ(root->login_created, 1234u);
  EXPECT_EQ(root->canexpirepassword, 0u);
  EXPECT_NE(root->uid, 0u);
  EXPECT_EQ(root->file, base_ + "/users/root");
  EXPECT_TRUE(password_verify(nullptr, *root, "secret").ok());
  std::string out(ctx->output());
  EXPECT_NE(out.find("Added User File " + base_ + "/users/root for "), std::string::npos) << out;
  // The count in this message leaves out the System User, as the later user_count checks show.
  EXPECT_NE(out.find("Running with 1 known user\n"), std::string::npos) << out;
  struct stat st {};
  EXPECT_EQ(::stat((base_ + "/users/functions").c_str(), &st), 0);
}

// Writing gives one quoted line per field in a fixed order. Unset language, timezone,
// canexpirepassword and authmethod get defaults, flags are written as yes or no, and the file mode
// is 0600.
TEST_F(UserFiles, WriteThenReadKeepsEveryField) {
  User u;
  u.uid = 77;
  u.username = "alice";
  u.fullname = "Alice Liddell";
  u.password = password_hash_a("pw");
  u.email = "a@example.org";
  u.sites = "@x y ";
  u.sex = 1;
  u.canchangepassword = 0;
  u.login_created = 5;
  u.login_first = 6;
  u.login_last = 7;
  u.password_changed = 8;
  u.file = base_ + "/users/alice";
  auto ctx = cli::Context::create_plain();
  ASSERT_TRUE(user_write_file(ctx.get(), u).ok());
  EXPECT_EQ(ctx->output(), "File written succesfully\n");
  struct stat st {};
  ASSERT_EQ(::stat(u.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(u.file),
            "uid \"77\"\nname \"alice\"\nfullname \"Alice Liddell\"\n"
            "password \"$a$f1731845ad168e188019914bb67c2dde1c3fefd1\"\n"
            "email \"a@example.org\"\nlanguage \"en_US\"\ntimezone \"server\"\nsites \"@x y \"\n"
            "sex \"yes\"\ncanchangepassword \"no\"\ncanexpirepassword \"yes\"\n"
            "authmethod \"qarvo\"\nlogin_created \"5\"\nlogin_first \"6\"\nlogin_last \"7\"\n"
            "password_changed \"8\"\n");
  User back;
  ASSERT_TRUE(user_read_file(nullptr, u.file, back).ok());
  EXPECT_EQ(back.uid, 77u);
  EXPECT_EQ(back.fullname, "Alice Liddell");
  EXPECT_EQ(back.sites, "@x y ");
  EXPECT_EQ(back.sex, 1u);
  EXPECT_EQ(back.canchangepassword, 0u);
  EXPECT_EQ(back.password_changed, 8u);
}

// A missing or empty file gives 404, and a bad or missing name gives 400. Unknown or unparsable
// lines are reported with their line number and a code but still give 200.
TEST_F(UserFiles, ReadFailures) {
  auto ctx = cli::Context::create_plain();
  struct Case {
    const char* content;  // null: no file
    int code;
    const char* text;
  } cases[] = {
      {nullptr, 404, "Couldn't open user file "},
      {"", 404, "Empty user file\n"},
      {"name \"-bad\"\n", 400, "Usernames can't start with a dash"},
      {"fullname \"x\"\n", 400, "A user really has to have a name\n"},
      {"name \"ok\"\nbogus \"1\"\n", 200, "contains unknown line 2: bogus \"1\" (404)\n"},
      {"name \"ok\"\nuid \"notanumber\"\n", 200, "contains unknown line 2: uid \"notanumber\" (400)\n"},
  };
  for (const auto& c : cases) {
    std::string path = base_ + "/users/case";
    ::unlink(path.c_str());
    if (c.content) testutil::write_file(path, c.content);
    User u;
    ctx->clear_output();
    EXPECT_EQ(user_read_file(ctx.get(), path, u).code(), c.code) << (c.content ? c.content : "-");
    EXPECT_NE(std::string(ctx->output()).find(c.text), std::string::npos) << ctx->output();
  }
  std::string path = base_ + "/users/long";
  testutil::write_file(path, "name \"ok\"\nfullname \"" + std::string(2100, 'x') + "\"\n");
  User u;
  ctx->clear_output();
  // The reported length 2111 is the whole line: 10 characters of fullname and its opening quote,
  // 2100 x's and the closing quote.
  EXPECT_EQ(user_read_file(ctx.get(), path, u).code(), 400);
  EXPECT_EQ(ctx->output(), "Line 2 of " + path + " is too long (2111>2000)\n");
}

// Loading again rereads a known user's file into the same record, so a UserPtr taken earlier sees
// the new fields. A user whose file no longer reads is removed.
TEST_F(UserFiles, ReloadRereadsKnownUsersAndDropsBrokenOnes) {
  testutil::write_file(base_ + "/users/bob", "uid \"9\"\nname \"bob\"\nfullname \"Bob\"\nsites \"x \"\n");
  testutil::write_file(base_ + "/users/carol", "uid \"10\"\nname \"carol\"\nsites \"x \"\n");
  ASSERT_TRUE(users_load(nullptr, base_).ok());
  UserPtr bob = user_find_by_uid(9);
  ASSERT_TRUE(bob);
  EXPECT_EQ(user_count(), 3u);  // with the System User
  testutil::write_file(base_ + "/users/bob", "uid \"9\"\nname \"bob\"\nfullname \"Robert\"\nsites \"@x \"\n");
  testutil::write_file(base_ + "/users/carol", "");
  auto ctx = cli::Context::create_plain();
  ASSERT_TRUE(users_load(ctx.get(), base_).ok());
  EXPECT_EQ(user_find_by_uid(9), bob);  // the same record, read again
  EXPECT_EQ(bob->fullname, "Robert");
  // The rewritten @x entry now gives 0x12 on x.
  EXPECT_EQ(user_rights(*bob, "x"), 0x12);
  EXPECT_FALSE(user_find_by_uid(10));
  EXPECT_NE(std::string(ctx->output()).find("Reloading of User File " + base_ + "/users/carol failed, removing user\n"),
            std::string::npos);
  EXPECT_NE(std::string(ctx->output()).find("Running with 1 known user\n"), std::string::npos);
}

TEST_F(UserFiles, LeftoverTemporaryFilesAreNotLoaded) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  // The warning goes to the state's log_file, which is a temporary file here with daemonized set
  // for the load.
  platform::state().log_file = log;
  platform::state().daemonized = true;
  // dave's file and the leftover of a write to it that never got renamed.
  testutil::write_file(base_ + "/users/dave", "uid \"11\"\nname \"dave\"\nfullname \"Dave\"\n");
  testutil::write_file(base_ + "/users/dave.new", "uid \"11\"\nname \"dave\"\nfullname \"Half\"\n");
  testutil::write_file(base_ + "/users/dave.new.q1W2e3",
                       "uid \"12\"\nname \"dave2\"\nfullname \"Half\"\n");
  auto ctx = cli::Context::create_plain();
  const Status st = users_load(ctx.get(), base_);
  // Both are reset right after the load, before the log file is read and closed.
  platform::state().log_file = nullptr;
  platform::state().daemonized = false;
  ASSERT_TRUE(st.ok());
  UserPtr dave = user_find_by_uid(11);
  ASSERT_TRUE(dave);
  EXPECT_EQ(dave->fullname, "Dave");
  EXPECT_EQ(dave->file, base_ + "/users/dave");
  EXPECT_EQ(user_count(), 2u);  // with the System User
  EXPECT_FALSE(user_find_by_file(base_ + "/users/dave.new"));
  EXPECT_FALSE(user_find_by_uid(12));
  EXPECT_NE(std::string(ctx->output()).find("Running with 1 known user\n"), std::string::npos) << ctx->output();
  std::rewind(log);
  char buf[1024] = {};
  // Reads at most 1023 bytes, and the string length is what fread returned.
  const std::string logged(buf, std::fread(buf, 1, sizeof buf - 1, log));
  std::fclose(log);
  EXPECT_NE(logged.find("warn user: Ignoring " + base_ +
                        "/users/dave.new, a leftover of an unfinished user file write\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("warn user: Ignoring " + base_ +
                        "/users/dave.new.q1W2e3, a leftover of an unfinished user file write\n"),
            std::string::npos)
      << logged;
  // The leftover is left where it is.
  struct stat sb {};
  EXPECT_EQ(::stat((base_ + "/users/dave.new").c_str(), &sb), 0);
}

// user_new writes a file with mode 0600 and appends the blank to sites. A name already used on the
// same site is refused, compared without regard to case. On another site the name is accepted, and
// because the users/dave file is taken, the new file gets _ and the uid appended.
TEST_F(UserFiles, AddChecksNamesUidsAndFiles) {
  auto ctx = cli::Context::create_plain();
  UserPtr dave;
  ASSERT_TRUE(user_new(ctx.get(), "dave", "x", base_, &dave).ok());
  EXPECT_EQ(dave->sites, "x ");
  EXPECT_EQ(dave->file, base_ + "/users/dave");
  EXPECT_NE(dave->uid, 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dave->file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Same name on the same site: refused; on another site the name is free.
  ctx->clear_output();
  EXPECT_EQ(user_new(ctx.get(), "DAVE", "x", base_, nullptr).code(), 400);
  char expected[200];
  // The message shows the uid padded with zeros to 16 digits.
  std::snprintf(expected, sizeof expected, "User 'DAVE' (ID %016llu) already exists for site x\n",
                static_cast<unsigned long long>(dave->uid));
  EXPECT_EQ(ctx->output(), expected);
  UserPtr dave2;
  ASSERT_TRUE(user_new(nullptr, "dave", "y", base_, &dave2).ok());
  EXPECT_EQ(dave2->file, base_ + "/users/dave_" + std::to_string(dave2->uid));

  // A name that would make dave's temporary file is refused and no file is made.
  ctx->clear_output();
  EXPECT_EQ(user_new(ctx.get(), "dave.new", "z", base_, nullptr).code(), 400);
  EXPECT_EQ(ctx->output(), "Illegal characters at 4 found in username \"dave.new\"\n");
  EXPECT_NE(::stat((base_ + "/users/dave.new").c_str(), &st), 0);

  // Without the default user nothing can be added.
  users_clear();
  ctx->clear_output();
  EXPECT_EQ(user_new(ctx.get(), "erin", "x", base_, nullptr).code(), 500);
  EXPECT_EQ(ctx->output(), "No default user!?\n");
}

TEST_F(UserFiles, AWriteCopiesTheRecordOnlyOnceItHoldsTheFile) {
  // A write that had to wait for another writer of the file writes the record as it is when its
  // turn comes, so a change made meanwhile (a new password) is not replaced by an older copy.
  UserPtr gina;
  ASSERT_TRUE(user_new(nullptr, "gina", "x", base_, &gina).ok());
  const std::string old_hash = password_hash_a("old");
  const std::string new_hash = password_hash_a("new");
  gina->set(&User::password, old_hash);
  std::thread writer;
  {
    // Holding the record file lock makes the writer thread wait; the password changes while it
    // waits, and the lock is released at the end of the block.
    platform::RecordFileLock busy(gina->file);
    writer = std::thread([&] { EXPECT_TRUE(user_write_file(nullptr, *gina).ok()); });
    gina->set(&User::password, new_hash);
  }
  // Joined after the lock is released, so the write has finished before the file is read.
  writer.join();
  const std::string text = slurp(gina->file);
  EXPECT_NE(text.find("password \"" + new_hash + "\"\n"), std::string::npos) << text;
}

// user_remove takes the user out of the list and deletes its file.
TEST_F(UserFiles, RemoveDeletesTheFile) {
  UserPtr frank;
  ASSERT_TRUE(user_new(nullptr, "frank", "x", base_, &frank).ok());
  user_remove(nullptr, frank);
  EXPECT_FALSE(user_find_by_name("frank"));
  struct stat st {};
  EXPECT_NE(::stat((base_ + "/users/frank").c_str(), &st), 0);
}

// Login times, password ages and session ages follow the clock of the live user list, and the
// system clock once that list is gone.
TEST(UserClock, IsTheLiveListsClockWhileItLives) {
  struct Fixed : Clock {
    std::int64_t now() const override { return 1234; }
  } fixed;
  {
    Users users(&fixed);
    EXPECT_EQ(now(), 1234);
  }
  // Once the Users is gone, now() must lie between two readings of the system clock.
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t t = now();
  EXPECT_GE(t, before);
  EXPECT_LE(t, static_cast<std::int64_t>(std::time(nullptr)));
}

// The System User exists as soon as a Users is built, without loading any file, and its empty file
// path shows it has no file.
TEST(SystemUser, IsRootWithoutFile) {
  Users users;
  ASSERT_TRUE(users.status().ok());
  UserPtr sys = system_user();
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->uid, 0u);
  EXPECT_EQ(sys->username, "-qarvo-");
  EXPECT_EQ(sys->fullname, "The Daemon of QARVO");
  EXPECT_EQ(sys->sex, 1u);
  EXPECT_TRUE(user_is_root(*sys));
  EXPECT_TRUE(sys->file.empty());
}

}  // namespace
}  // namespace qarvo::user
