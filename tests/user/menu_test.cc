// The `user` and `session` menus driven through the interpreter, one context per client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "cli/context.h"
#include "cli/interpreter.h"
#include "platform/state.h"
#include "site/site_table.h"
#include "store/period.h"
#include "test_util.h"
#include "user/login_throttle.h"
#include "user/password.h"
#include "user/session.h"
#include "user/session_menu.h"
#include "user/user.h"
#include "user/user_menu.h"

namespace qarvo::user {
namespace {

// Result of one command line: the status code taken from the returned Status and the text the
// context printed, so each test can check both together.
struct Answer {
  int code;
  std::string text;
};

// The single time every TestClock reports. SetUp resets it to 1'700'000'000, and tests move it
// forward to age sessions and passwords, so login and change times come out as exact numbers.
std::int64_t g_now = 0;
class TestClock : public Clock {
 public:
  // Reads g_now at each call rather than copying it, so a change to g_now is seen at once by the
  // Users table that holds this clock.
  std::int64_t now() const override { return g_now; }
};

// True when stat succeeds on the path. Used to check that removing a user also deletes its file.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Returns the whole file as one string. A file that can't be opened yields an empty string, so a
// later find reports npos instead of failing.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a new temp base directory with a users subdirectory, a Users table on the test
// clock, the site table, and a Sessions store wired to this fixture's selections. It also gets a
// root user whose password is rootpw. TearDown undoes these steps in reverse.
class Menus : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testutil::make_temp_dir("qarvo-menus");
    ::mkdir((base_ + "/users").c_str(), 0700);
    // The process-wide base dir must point at the temp dir before Users is built or files are
    // loaded, so that every user file is read and written there.
    platform::state().base_dir = base_;
    g_now = 1'700'000'000;
    // As the throttle tests show, scale 0 makes every delay zero while failures still count. The
    // wrong-password cases below therefore return at once.
    login_throttle().set_scale(0);  // failures are counted, but nobody waits here
    // Built only after base_dir and g_now are set. Its status is asserted before any later step
    // relies on it.
    users_.emplace(&clock_);
    ASSERT_TRUE(users_->status().ok());
    ASSERT_TRUE(site::site_table_init().ok());
    // Sessions gets the fixture's DomainSelection, so its save and restore run on every login,
    // save and resume.
    sessions_.emplace(&selections_);
    ASSERT_TRUE(sessions_->ok());
    // Root's file gives it sites "@-qarvo- " and canexpirepassword no. The expired-password test
    // depends on the second field.
    testutil::write_file(base_ + "/users/root",
                         "name \"root\"\npassword \"" + password_hash_a("rootpw") +
                             "\"\nfullname \"root\"\nsites \"@-qarvo- \"\nlogin_created \"1\"\n"
                             "canexpirepassword no\n");
    // users_load reads the files already in the directory, so root exists only because its file
    // was written just above.
    ASSERT_TRUE(users_load(nullptr, base_).ok());
  }
  void TearDown() override {
    // Sessions are dropped before users and the site table, the reverse of SetUp. The temp tree is
    // deleted last.
    sessions_.reset();
    users_.reset();
    site::site_table_clear();
    testutil::remove_tree(base_);
  }

  // Output is cleared before the command so only its own text is captured, and again afterwards so
  // the context starts empty. The code is taken even when the Status is a failure.
  static Answer run(cli::Context& ctx, std::string_view line) {
    ctx.clear_output();
    Status st = cli::run_command_line(ctx, line);
    Answer a{st.code(), std::string(ctx.output())};
    ctx.clear_output();
    return a;
  }

  // A new plain context logged in as root on -qarvo-. It uses EXPECT rather than ASSERT so the
  // caller still gets the context if login fails.
  std::unique_ptr<cli::Context> login_root() {
    auto ctx = cli::Context::create_plain();
    Answer a = run(*ctx, "session login -qarvo- root rootpw");
    EXPECT_EQ(a.code, 200) << a.text;
    return ctx;
  }

  // A user with user rights on the Administrative site and the given password.
  UserPtr make_user(const std::string& name, const std::string& password) {
    UserPtr u;
    // Creates the user on -qarvo- under base_; the comment above says it gets user rights there.
    EXPECT_TRUE(user_new(nullptr, name, "-qarvo-", base_, &u).ok());
    // Stores the hash, not the plain password. The file is then written so a later login reads the
    // same value.
    u->password = password_hash_a(password);
    EXPECT_TRUE(user_write_file(nullptr, *u).ok());
    // Tests keep this pointer and change its fields directly, such as password_changed or sites,
    // to set up states that the menus then see.
    return u;
  }

  // A module that keeps a selection of its own in the session (the domain here).
  struct DomainSelection : SessionSelections {
    // Copies domain_to_save into the session data on each save.
    void save(const cli::Context&, SessionData& d) const override { d.domain = domain_to_save; }
    // restore is const, so the restored value goes into a mutable field the test can read back.
    void restore(cli::Context&, const SessionData& d) const override { restored_domain = d.domain; }
    std::uint32_t domain_to_save = 0;
    mutable std::uint32_t restored_domain = 0;
  };

  std::string base_;
  TestClock clock_;
  DomainSelection selections_;
  // Held in optionals so they are built in SetUp after the global state is ready, and destroyed in
  // a chosen order in TearDown.
  std::optional<Users> users_;
  std::optional<Sessions> sessions_;
};

TEST_F(Menus, LoginAnswersAndRefusals) {
  auto ctx = cli::Context::create_plain();
  Answer a = run(*ctx, "session login -qarvo- root rootpw");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.text, "Greetings root\n");
  EXPECT_EQ(ctx->rights, 0x92);
  // Session keys are 128 characters long. ResumeRefusals shows that 127 and 129 are rejected
  // before any lookup.
  EXPECT_EQ(ctx->session_key.size(), 128u);
  EXPECT_TRUE(session_fetch(ctx->session_key));
  UserPtr root = user_find_by_name("root");
  // The login time comes from the test clock and is kept both in the record and in root's file.
  EXPECT_EQ(root->login_first, 1'700'000'000u);
  EXPECT_NE(slurp(root->file).find("login_last \"1700000000\""), std::string::npos);

  struct Case {
    const char* line;
    int code;
    const char* text;
  } cases[] = {
      {"session login -qarvo- root wrong", 400, "No such site/user/pass combination\n"},
      {"session login -qarvo- nobody rootpw", 400, "No such site/user/pass combination\n"},
      {"session login -qarvo- root \"\"", 400, "No such site/user/pass combination\n"},
      {"session login -qarvo- -qarvo- x", 400, "No such site/user/pass combination\n"},
      {"session login nosuch root rootpw", 404, "No such site 'nosuch'\n"},
      {"session login -admin- ROOT rootpw", 200, "Greetings root\n"},
  };
  // Every case uses a new context, so each refusal is checked from a clean start. A refused login
  // must leave no rights, no key and no user.
  for (const auto& c : cases) {
    auto other = cli::Context::create_plain();
    Answer b = run(*other, c.line);
    EXPECT_EQ(b.code, c.code) << c.line;
    EXPECT_EQ(b.text, c.text) << c.line;
    if (c.code != 200) {
      EXPECT_EQ(other->rights, 0) << c.line;
      EXPECT_TRUE(other->session_key.empty()) << c.line;
      EXPECT_FALSE(other->user) << c.line;
    }
  }
  // A failed login on a logged-in context logs it out and drops its session.
  std::string key = ctx->session_key;
  // A failed login on a context that is already logged in removes its stored session and clears
  // its rights.
  a = run(*ctx, "session login -qarvo- root wrong");
  EXPECT_EQ(a.code, 400);
  EXPECT_FALSE(session_fetch(key));
  EXPECT_EQ(ctx->rights, 0);
}

TEST_F(Menus, ResumeRestoresMenuAndSelections) {
  auto ctx = login_root();
  EXPECT_EQ(run(*ctx, "user new bob").code, 200);
  // "user" with no arguments enters the user menu, and the resume below must bring that position
  // back.
  EXPECT_EQ(run(*ctx, "user").code, 200);  // enters the menu
  ASSERT_EQ(ctx->current_menu(), &kUserMenu);
  std::string id = ctx->session_key;
  // The client leaves but its session stays stored, so a new context can resume it by id.
  session_client_left(*ctx);

  auto later = cli::Context::create_plain();
  Answer a = run(*later, "session resume " + id);
  EXPECT_EQ(a.code, 200) << a.text;  // 204 from the handler: the menu position changed
  EXPECT_EQ(a.text, "Welcome back Sir!\n");
  EXPECT_EQ(later->current_menu(), &kUserMenu);
  EXPECT_EQ(later->session_key, id);
  EXPECT_EQ(later->rights, 0x92);
  ASSERT_TRUE(ctx_selected_user(*later));
  EXPECT_EQ(ctx_selected_user(*later)->username, "bob");
  EXPECT_EQ(ctx_user(*later)->username, "root");
  a = run(*later, "get selected");
  EXPECT_EQ(a.code, 200);
  EXPECT_NE(a.text.find(" bob\n"), std::string::npos) << a.text;

  // A female active user is greeted as Madam.
  ctx_user(*later)->sex = 1;
  // Saved so the next resume sees the changed sex. Without the save, the stored session would
  // still give Sir.
  session_save(*later);
  auto third = cli::Context::create_plain();
  EXPECT_EQ(run(*third, "session resume " + id).text, "Welcome back Madam!\n");

  // The period selection and unit travel with the session; a stored id out of the table does not.
  later->period = store::kPeriodWeek;
  // Together with period and unit, this is written into the session by the save below, and
  // restored by the resume that follows.
  later->when = store::kWhenPrevious;
  later->unit = 2;
  session_save(*later);
  auto fourth = cli::Context::create_plain();
  EXPECT_EQ(run(*fourth, "session resume " + id).code, 200);
  EXPECT_EQ(fourth->period, store::kPeriodWeek);
  EXPECT_EQ(fourth->unit, 2u);
  SessionData d;
  ASSERT_TRUE(session_parse(nullptr, *session_fetch(id), &d).ok());
  // Checks the raw stored numbers for period_table and period, not just the restored context
  // fields.
  EXPECT_EQ(d.period_table, 1u);
  EXPECT_EQ(d.period, 3u);
  // Writes back a period of 99, which is outside the table. Resume then restores period as -1
  // while still answering 200.
  d.period = 99;
  ASSERT_TRUE(session_store(id, session_format(d)));
  auto fifth = cli::Context::create_plain();
  EXPECT_EQ(run(*fifth, "session resume " + id).code, 200);
  EXPECT_EQ(fifth->period, -1);
  // A silent logout also resets the unit to 0.
  session_logout_silently(*fifth);
  EXPECT_EQ(fifth->unit, 0u);
}

TEST_F(Menus, ResumeRefusals) {
  auto ctx = cli::Context::create_plain();
  // Length is checked before lookup. 127 and 129 characters give 403 Invalid, while 128 unknown
  // characters give 404.
  for (std::size_t len : {127u, 129u}) {
    std::string id(len, 'a');
    Answer a = run(*ctx, "session resume " + id);
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.text, "Invalid Session-ID '" + id + "'\n");
  }
  std::string unknown(128, 'b');
  Answer a = run(*ctx, "session resume " + unknown);
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.text, "Session '" + unknown + "' is not known\n");
}

TEST_F(Menus, SessionExpiresAfterThreeHours) {
  auto ctx = login_root();
  std::string id = ctx->session_key;
  // 10800 seconds is exactly three hours and is still accepted, so the limit is inclusive.
  g_now += 10800;
  auto later = cli::Context::create_plain();
  EXPECT_EQ(run(*later, "session resume " + id).code, 200);  // exactly three hours: still good
  // Adds 10801 more. That is past three hours from both the login and the first resume, so the
  // result does not depend on whether a resume refreshes the session time.
  g_now += 10801;
  auto last = cli::Context::create_plain();
  Answer a = run(*last, "session resume " + id);
  EXPECT_NE(a.code / 100, 2);
  EXPECT_EQ(a.text, "Session expired\n");
  EXPECT_FALSE(last->user);
  EXPECT_FALSE(last->site);
  // A failed restore leaves the context without user or site, and deletes the stored session.
  EXPECT_FALSE(session_fetch(id));  // a failed restore drops the stored session
}

TEST_F(Menus, ResumeAfterUserRemovedAndRightsRecomputed) {
  UserPtr eve = make_user("eve", "evepw");
  auto ctx = cli::Context::create_plain();
  ASSERT_EQ(run(*ctx, "session login -qarvo- eve evepw").code, 200);
  EXPECT_EQ(ctx->rights, 0x02);
  std::string id = ctx->session_key;
  // Rights taken away since the save stay taken away.
  eve->sites = "#-qarvo- -qarvo- #-qarvo- ";
  auto later = cli::Context::create_plain();
  EXPECT_EQ(run(*later, "session resume " + id).code, 200);
  EXPECT_EQ(later->rights, 0);
  EXPECT_FALSE(later->site);
  // After removal, resume finds the session but not its user and answers with the "don't exist"
  // text.
  user_remove(nullptr, eve);
  auto gone = cli::Context::create_plain();
  Answer a = run(*gone, "session resume " + id);
  EXPECT_EQ(a.text, "We unfortunately have to notify that you don't exist anymore\n");
}

TEST_F(Menus, LogoutKillListAndGet) {
  auto anon = cli::Context::create_plain();
  // Logging out when not logged in is not an error; it answers 200 with its own text.
  Answer a = run(*anon, "session logout");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.text, "You were not logged in\n");

  auto ctx = login_root();
  auto other = login_root();
  // Killing one's own session is refused with 497. Killing another client's session succeeds.
  a = run(*ctx, "session kill " + ctx->session_key);
  EXPECT_EQ(a.code, 497);
  EXPECT_EQ(a.text, "Can't kill your own session\n");
  a = run(*ctx, "session get sessionid");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.text, ctx->session_key + "\n");
  // 304 means no sub-session is selected yet.
  a = run(*ctx, "session get subsessionid");
  EXPECT_EQ(a.code, 304);
  EXPECT_EQ(a.text, "No sub-session selected\n");
  a = run(*ctx, "session list");
  EXPECT_EQ(a.code, 200);
  EXPECT_NE(a.text.find(other->session_key + " "), std::string::npos);
  std::string victim = other->session_key;
  a = run(*ctx, "session kill " + victim);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.text, "Session " + victim + " removed\n");
  session_client_left(*other);  // the killed client leaves: its session stays gone
  EXPECT_FALSE(session_fetch(victim));
  // A second kill of the same key finds nothing and gives 404.
  a = run(*ctx, "session kill " + victim);
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.text, "Session '" + victim + "' not known\n");
  a = run(*ctx, "session logout");
  EXPECT_EQ(a.text, "You have logged out\n");
  EXPECT_EQ(ctx->rights, 0);
  EXPECT_FALSE(ctx->user);
  a = run(*anon, "session get sessionid");
  EXPECT_EQ(a.code, 410);  // not logged in
}

TEST_F(Menus, SubSessions) {
  auto ctx = login_root();
  std::string id = ctx->session_key;
  // A sub-session changes the context's key to the main id plus "-reports". "get sessionid" still
  // gives the main id.
  Answer a = run(*ctx, "session subsession reports");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.text, "Sub-session 'reports' created\n");
  EXPECT_EQ(ctx->session_key, id + "-reports");
  EXPECT_EQ(run(*ctx, "session get subsessionid").text, "reports\n");
  EXPECT_EQ(run(*ctx, "session get sessionid").text, id + "\n");
  EXPECT_EQ(run(*ctx, "user").code, 200);
  // Saved while in the user menu inside the sub-session, so that menu position is stored under the
  // sub-session's key.
  session_save(*ctx);

  auto later = cli::Context::create_plain();
  ASSERT_EQ(run(*later, "session resume " + id).code, 200);
  // Resuming the main id starts at the top. Switching to the sub-session then restores the user
  // menu saved under it.
  EXPECT_EQ(later->menu_depth, 0u);
  a = run(*later, "session subsession reports");
  EXPECT_EQ(a.text, "Welcome back Sir to your sub-session\n");
  EXPECT_EQ(later->current_menu(), &kUserMenu);
  // A 127-character sub-session name is refused with 400.
  a = run(*later, "/ session subsession " + std::string(127, 'x'));
  EXPECT_EQ(a.code, 400);
}

TEST_F(Menus, PermissionNoneOnOnlySiteRemovesUserAndFile) {
  auto ctx = login_root();
  Answer a = run(*ctx, "user new carol");
  EXPECT_EQ(a.code, 200) << a.text;
  std::string file = base_ + "/users/carol";
  ASSERT_TRUE(file_exists(file));
  EXPECT_EQ(ctx_selected_user(*ctx)->username, "carol");
  // "user new" selected carol, so the set commands act on her. Setting admin writes "@-qarvo- "
  // into her file.
  a = run(*ctx, "user set permission admin");
  EXPECT_EQ(a.text, "Site permission for carol is now admin\n");
  EXPECT_NE(slurp(file).find("sites \"@-qarvo- \""), std::string::npos);
  // Setting none on the only site removes the record and the file, and the selection falls back to
  // root.
  a = run(*ctx, "user set permission none");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.text, "You have sucessfully removed the user\n");
  EXPECT_FALSE(file_exists(file));
  EXPECT_FALSE(user_find_by_name("carol"));
  EXPECT_EQ(ctx_selected_user(*ctx)->username, "root");
  // Per-site or per-domain permission arguments are refused with 500. Unknown names are refused
  // with their own text.
  a = run(*ctx, "user set permission user dom");
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.text, "Does not handle per site/domain permissions yet\n");
  a = run(*ctx, "user set permission boss");
  EXPECT_EQ(a.text, "Unknown permission 'boss'\n");
}

TEST_F(Menus, PasswordChangeNeedsTheOldPassword) {
  UserPtr dave = make_user("dave", "old");
  const std::string before = dave->password;
  auto ctx = cli::Context::create_plain();
  ASSERT_EQ(run(*ctx, "session login -qarvo- dave old").code, 200);
  struct Case {
    const char* line;
    int code;
    const char* text;
  } cases[] = {
      {"user set password new wrong", 400, "Old password did not match currently set password\n"},
      {"user set password new", 400,
       "non-admin/root users needs to provide the old password for verification\n"},
      {"user set password \"\" old", 400, "An empty password can't be hashed\n"},
  };
  for (const auto& c : cases) {
    Answer a = run(*ctx, c.line);
    EXPECT_EQ(a.code, c.code) << c.line;
    EXPECT_EQ(a.text, c.text) << c.line;
    // Every refused change leaves both the in-memory hash and the file untouched.
    EXPECT_EQ(dave->password, before) << c.line;
    EXPECT_NE(slurp(dave->file).find(before), std::string::npos) << c.line;
  }
  // Moves time forward 50 seconds, so password_changed becomes exactly 1'700'000'050.
  g_now += 50;
  Answer a = run(*ctx, "user set password new old");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.text, "Password has been changed succesfully\n");
  EXPECT_EQ(dave->password, password_hash_a("new"));
  EXPECT_EQ(dave->password_changed, 1'700'000'050u);
  EXPECT_NE(slurp(dave->file).find(password_hash_a("new")), std::string::npos);
  // Changed directly on the record. The next change is refused even though it gives the right old
  // password.
  dave->canchangepassword = 0;
  EXPECT_EQ(run(*ctx, "user set password newer new").text, "Password changing is disabled for this user\n");
  // A plain user can't select others and can't use admin commands.
  EXPECT_EQ(run(*ctx, "user select root").code, 403);
  EXPECT_EQ(run(*ctx, "user set fullname Dave").code, 411);
}

TEST_F(Menus, GetAndSetFields) {
  auto ctx = login_root();
  ASSERT_EQ(run(*ctx, "user new fred").code, 200);
  struct Case {
    std::string line;
    int code;
    std::string text;
  } cases[] = {
      {"user set fullname \"Fred Bloggs\"", 200, "Full name is now Fred Bloggs\n"},
      {"user get fullname", 200, "Fred Bloggs\n"},
      {"user set fullname " + std::string(128, 'f'), 400, "Full Names are limited to 128 bytes\n"},
      {"user set fullname \"x\\nsites \\\"@-qarvo- \\\"\"", 400,
       "Values can't hold double quotes or line ends\n"},
      {"user set email f@example.org", 200, "E-mail is now f@example.org\n"},
      {"user set sex female", 200, "Sex is now female\n"},
      {"user get sex", 200, "female\n"},
      {"user set changepassword no", 200, "User can now not change passwords\n"},
      {"user get changepassword", 200, "no\n"},
      {"user set expirepassword yes", 200, "User is now subject to expiration of passwords\n"},
      {"user get expiration", 300, "Site is not subject to password expiration\n"},
      {"user get expired", 200, "no\n"},
      {"user get permission", 200, "user\n"},
      {"user get sitelist", 200, "-qarvo- user\n"},
      {"user set authmethod LDAP", 200, "Authentication method is now LDAP\n"},
      {"user set email x@y", 400,
       "Authentication is not managed by QARVO but by LDAP and this settings thus can't be changed here\n"},
      {"user set authmethod kerberos", 400, "Authentication Method must be either 'qarvo' or 'ldap'\n"},
      {"user set authmethod qarvo", 200, "Authentication method is now qarvo\n"},
      {"user set name root", 400, "User 'root' already exists in site -qarvo-\n"},
      {"user set name -x", 400,
       "Usernames can't start with a dash, names with a dash are for QARVO internal accounts\n"},
      {"user set name freddy", 200, "User is now named 'freddy'\n"},
      {"user verify nothing", 400, "You have chosen poorly\n"},
      {"user select", 200, "Selected self\n"},
      {"user get sitelist", 200, "-qarvo- admin\n"},
      {"user get sitelist configured", 200, "-qarvo- admin\n"},
      {"user get permission", 200, "root\n"},
      {"user verify rootpw", 200, "You have chosen wisely...\n"},
      {"user select nobody", 404, "No such user 'nobody' in this site\n"},
      {"user select FREDDY", 200, "User 'freddy' is now selected\n"},
      {"user list", 200, "-qarvo- root The Daemon of QARVO\nroot root root\nfreddy user Fred Bloggs\n"},
  };
  for (const auto& c : cases) {
    Answer a = run(*ctx, c.line);
    EXPECT_EQ(a.code, c.code) << c.line;
    EXPECT_EQ(a.text, c.text) << c.line;
  }
  // Found under the new name, but the file path keeps the name fred it had at creation.
  UserPtr fred = user_find_by_name("freddy");
  ASSERT_TRUE(fred);
  EXPECT_EQ(fred->fullname, "Fred Bloggs");
  // The rename keeps the file; the other changes were written to it.
  EXPECT_EQ(fred->file, base_ + "/users/fred");
  EXPECT_NE(slurp(fred->file).find("email \"f@example.org\""), std::string::npos);
  // Freddy is still selected, so this removes him.
  EXPECT_EQ(run(*ctx, "user set permission none").code, 200);

  // The System User's permissions can't be changed.
  auto sys = cli::Context::create_system();
  // A system context logged in as the system user is refused with 403 when changing its own
  // permission.
  ctx_login_system(*sys);
  Answer a = run(*sys, "user set permission none");
  EXPECT_EQ(a.code, 403);
  EXPECT_EQ(a.text, "Please don't try to annoy the QARVO Daemon, it will only get mad at you\n");
}

TEST_F(Menus, BecomeAndRemoveSelf) {
  make_user("gina", "g");
  auto ctx = login_root();
  // After become, the context has gina's user and rights, not root's.
  Answer a = run(*ctx, "user become gina");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.text, "Metamorphosis complete, you are now the amazing Somebody\n");
  EXPECT_EQ(ctx->rights, 0x02);
  EXPECT_EQ(ctx_user(*ctx)->username, "gina");

  auto root = login_root();
  ASSERT_EQ(run(*root, "user become gina").code, 200);
  // Rights are set by hand so the removal below is allowed. Removing the user the context is
  // logged in as also logs it out.
  root->rights = 0x12;  // as an administrator of the site
  a = run(*root, "user set permission none");
  EXPECT_EQ(a.text, "You have sucessfully removed your own user, logging you out\n");
  EXPECT_FALSE(root->user);
  EXPECT_TRUE(root->session_key.empty());
  EXPECT_EQ(root->rights, 0);
}

}  // namespace
}  // namespace qarvo::user

namespace qarvo::user {
namespace {

TEST_F(Menus, ExpiredPasswordRefusesLogin) {
  UserPtr hank = make_user("hank", "h");
  // Changed 40 days ago against a 30-day site limit, so login is refused with 409 and no session
  // is made.
  hank->password_changed = static_cast<std::uint64_t>(g_now - 40 * 86400);
  site::site_global()->passwordexpiration = 30;
  auto ctx = cli::Context::create_plain();
  Answer a = run(*ctx, "session login -qarvo- hank h");
  EXPECT_EQ(a.code, 409);
  EXPECT_EQ(a.text, "Your password is expired\n");
  EXPECT_TRUE(ctx->session_key.empty());
  EXPECT_EQ(ctx->rights, 0);

  // Root's file says canexpirepassword no.
  auto root = login_root();
  EXPECT_EQ(run(*root, "user get expiration").text, "User is not subject to password expiration\n");
  ASSERT_EQ(run(*root, "user select hank").code, 200);
  a = run(*root, "user get expiration");
  EXPECT_EQ(a.code, 200);
  // 30 days allowed minus 40 days passed gives -10. After a reset to now, it shows the full 30.
  EXPECT_EQ(a.text, "-10\n");
  EXPECT_EQ(run(*root, "user get expired").text, "yes\n");
  hank->password_changed = static_cast<std::uint64_t>(g_now);
  EXPECT_EQ(run(*root, "user get expiration").text, "30\n");
  EXPECT_EQ(run(*ctx, "session login -qarvo- hank h").code, 200);
  // Sets the global back to 0, so later tests do not see password expiry.
  site::site_global()->passwordexpiration = 0;
}

TEST_F(Menus, AddUserToAnotherSiteAndReload) {
  auto beta = std::make_shared<site::Site>();
  beta->select_name = "beta";
  beta->visual_name = "beta";
  ASSERT_TRUE(site::site_table_add(beta).ok());
  UserPtr ivy = make_user("ivy", "i");
  auto ctx = login_root();
  Answer a = run(*ctx, "user adduser beta ivy admin");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.text, "Site permission for ivy is now admin\n");
  // adduser appends "@beta " to ivy's sites string and leaves "-qarvo- " as it was.
  EXPECT_EQ(ivy->get(&User::sites), "-qarvo- @beta ");
  EXPECT_EQ(run(*ctx, "user adduser nosuch ivy admin").text, "Site 'nosuch' doesn't exist\n");
  EXPECT_EQ(run(*ctx, "user adduser beta nobody user").text, "Unknown user nobody in site -qarvo-\n");
  EXPECT_EQ(run(*ctx, "user adduser beta ivy boss").text, "Unknown permission 'boss'\n");

  // Ivy logs in on beta as its administrator; the default site alias finds beta too.
  auto ivy_ctx = cli::Context::create_plain();
  ASSERT_EQ(run(*ivy_ctx, "session login -default- ivy i").code, 200);
  EXPECT_EQ(ivy_ctx->rights, 0x12);
  EXPECT_EQ(run(*ivy_ctx, "user get permission").text, "admin\n");
  EXPECT_EQ(run(*ivy_ctx, "user get sitelist").text, "-qarvo- user\nbeta admin\n");
  // An administrator can't select root (and so can't change root's password).
  a = run(*ivy_ctx, "user select root");
  EXPECT_EQ(a.code, 403);
  EXPECT_EQ(a.text, "You need root privileges to be able to select a root user\n");
  // Ivy is admin only on beta, so adding to -qarvo- is refused with 403.
  EXPECT_EQ(run(*ivy_ctx, "user adduser -qarvo- ivy admin").code, 403);

  // Reload picks up an edited file into the same record.
  testutil::write_file(ivy->get(&User::file),
                       "uid \"" + std::to_string(ivy->get(&User::uid)) +
                           "\"\nname \"ivy\"\nfullname \"Ivy Green\"\nsites \"beta\"\n");
  // Reload rereads the edited file into the same record object, so the pointer held here sees the
  // new name and sites.
  a = run(*ctx, "user reload");
  EXPECT_EQ(a.code, 200);
  EXPECT_NE(a.text.find("Reloaded User File " + ivy->get(&User::file)), std::string::npos) << a.text;
  EXPECT_EQ(ivy->get(&User::fullname), "Ivy Green");
  EXPECT_EQ(ivy->get(&User::sites), "beta ");
  // With sites now just "beta ", ivy's uid no longer shows in root's list.
  EXPECT_EQ(run(*ctx, "user list showuid").text.find(std::to_string(ivy->get(&User::uid))),
            std::string::npos);  // no longer a user of the Administrative site
}

TEST_F(Menus, SelectionsTravelWithTheSession) {
  // Set before login, because the login's save stores it. The later resume's restore records 7.
  selections_.domain_to_save = 7;
  auto ctx = login_root();
  auto later = cli::Context::create_plain();
  EXPECT_EQ(run(*later, "session resume " + ctx->session_key).code, 200);
  EXPECT_EQ(selections_.restored_domain, 7u);
}

TEST_F(Menus, SubSessionsPastTheLimitAreRefused) {
  auto ctx = login_root();
  const std::string id = ctx->session_key;
  // Exactly kMaxSubSessions sub-sessions are allowed. The next one is refused, the key stays the
  // same, and nothing is stored under "-more".
  for (unsigned i = 0; i < kMaxSubSessions; ++i)
    ASSERT_EQ(run(*ctx, "session subsession s" + std::to_string(i)).code, 200) << i;
  const std::string before = ctx->session_key;
  Answer a = run(*ctx, "session subsession more");
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.text, "Too many sub-sessions for this session (limit 32)\n");
  EXPECT_EQ(ctx->session_key, before);
  EXPECT_FALSE(session_fetch(id + "-more"));
}

TEST_F(Menus, ALoginWhoseFileCantBeWrittenStillLogsIn) {
  UserPtr ivy = make_user("ivy", "ivypw");
  ivy->set(&User::fullname, "Ivy");
  // The file is under a directory that does not exist, so recording the login fails.
  ivy->set(&User::file, base_ + "/no-such-dir/ivy");
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  // With a log file set and daemonized on, the warning goes to the temp file.
  platform::state().log_file = log;
  platform::state().daemonized = true;
  auto ctx = cli::Context::create_plain();
  Answer a = run(*ctx, "session login -qarvo- ivy ivypw");
  // Global state is reset right after the command, before the checks and before the file is
  // closed.
  platform::state().log_file = nullptr;
  platform::state().daemonized = false;
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.text, "Greetings Ivy\n");
  EXPECT_EQ(ctx_user(*ctx), ivy);
  EXPECT_EQ(ivy->get(&User::login_last), 1'700'000'000u);
  std::rewind(log);
  // The buffer starts zeroed and at most 2047 bytes are read. The string is built from the count
  // actually read.
  char buf[2048] = {};
  const std::string logged(buf, std::fread(buf, 1, sizeof buf - 1, log));
  std::fclose(log);
  EXPECT_NE(logged.find("warn session: Login of user 'ivy' not recorded: Couldn't open user file " +
                        base_ + "/no-such-dir/ivy: No such file or directory (errno 2)\n"),
            std::string::npos)
      << logged;
}

TEST_F(Menus, ASessionIsHeldWhileAContextHasIt) {
  auto ctx = login_root();
  const std::string id = ctx->session_key;
  // The session is held while this context has it, including after switching to a sub-session.
  // Logout releases it.
  EXPECT_TRUE(session_held(id));
  ASSERT_EQ(run(*ctx, "session subsession s").code, 200);
  EXPECT_TRUE(session_held(id));
  ASSERT_EQ(run(*ctx, "session logout").code, 200);
  EXPECT_FALSE(session_held(id));
  auto other = login_root();
  const std::string other_id = other->session_key;
  // Destroying the context releases the session just as a logout does.
  other.reset();  // the client went away
  EXPECT_FALSE(session_held(other_id));
}

}  // namespace
}  // namespace qarvo::user
