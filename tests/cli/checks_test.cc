// The dispatcher's requirement and permission checks, against a menu of test commands.
#include <gtest/gtest.h>

#include <string>

#include "cli/interpreter.h"

namespace qarvo::cli {
namespace {

// Stands in for a site: each SiteView answer is read from a public flag, so a test flips one flag
// between batches of cases to put the dispatcher into that site state. The name is always "lab".
class FakeSite : public SiteView {
 public:
  std::string_view name() const override { return "lab"; }
  bool is_global() const override { return global; }
  bool is_snapshot() const override { return snapshot; }
  bool loading_snapshot() const override { return loading; }
  bool config_locked() const override { return config_lock; }
  bool config_loading() const override { return config_load; }
  bool data_locked() const override { return data_lock; }

  // With every flag false the site is not global and not a snapshot, has no locks and is loading
  // nothing.
  bool global = false, snapshot = false, loading = false, config_lock = false, config_load = false,
       data_lock = false;
};

// Shared handler for most test commands. It prints how many arguments it got, so "ran with N"
// shows that every check passed and that the handler was called with N arguments.
Status ok_handler(Context& ctx, Args args) {
  ctx.data("ran with %u\n", static_cast<unsigned>(args.size()));
  return kOk;
}

constexpr Command kTestCommands[] = {
    {"anyone", ok_handler, 0, 2, 0, "[a] [b]", perm::kAnyone, "Anyone"},
    {"nosnap", ok_handler, 0, -1, require::kNoSnapshot, {}, perm::kLoggedIn, "No snapshots"},
    {"realsite", ok_handler, 0, -1, 0x21, {}, perm::kLoggedIn, "Real site"},
    {"snaponly", ok_handler, 0, -1, require::kOnlySnapshot, {}, perm::kLoggedIn, "Snapshots only"},
    {"unlocked", ok_handler, 0, -1, 0x41, {}, perm::kLoggedIn, "Not config locked"},
    {"datafree", ok_handler, 0, -1, require::kNoDataLocked, {}, perm::kLoggedIn, "Not data locked"},
    {"domain", ok_handler, 0, -1, require::kDomain, {}, perm::kLoggedIn, "Needs a domain"},
    {"aspect", ok_handler, 0, -1, require::kAspect, {}, perm::kLoggedIn, "Needs an aspect"},
    {"comment", ok_handler, 1, 1, require::kSite, "<text>", perm::kAdmin, "Comment"},
    {"admin", ok_handler, 0, -1, 0, {}, perm::kAdmin, "Admins"},
    {"waived", ok_handler, 0, -1, 0, {}, perm::kAdmin | perm::kSnapshotWaiver, "Admins or snapshot"},
    {"root", ok_handler, 0, -1, 0, {}, perm::kRoot, "Root"},
    {"hidden", ok_handler, 0, -1, 0, {}, perm::kAnyone, {}},
    {"nohandler", nullptr, 0, -1, 0, {}, perm::kAnyone, "Not there yet"},
    {"placeholder", nullptr, 0, -1, 0, kSubmenuHelp, perm::kAnyone, "Menu not linked in"},
};
const Menu kTestMenu{"test", 0, kTestCommands};

// One expectation: the command word, the status code and the exact output text.
struct Case {
  const char* word;
  int code;
  const char* text;
};

// Dispatches a single word with no arguments against kTestMenu and stores the status code through
// code. It returns the output and then clears it. menu_depth is reset so that each case starts at
// the top of the menu, whatever the previous dispatch did.
std::string run(Context& ctx, const char* word, int* code) {
  std::string_view words[] = {word};
  Status st = dispatch(ctx, words, &kTestMenu);
  *code = st.code();
  std::string out(ctx.output());
  ctx.clear_output();
  ctx.menu_depth = 0;
  return out;
}

// SCOPED_TRACE labels any failure with its word. EXPECT rather than ASSERT lets one wrong case
// report without hiding the cases after it.
void run_cases(Context& ctx, std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    int code = 0;
    EXPECT_EQ(run(ctx, c.word, &code), c.text);
    EXPECT_EQ(code, c.code);
  }
}

// Raises the rights step by step: none, logged in, admin, root. Without rights only perm::kAnyone
// commands run. Logged-in commands answer 410, and admin and root commands answer 411.
TEST(Checks, PermissionBits) {
  auto ctx = create_plain_context();
  const Case anonymous[] = {
      {"anyone", 200, "ran with 0\n"},
      {"nosnap", 410, "You have to be logged in\n"},
      {"admin", 411, "Administrative permissions are required\n"},
      {"root", 411, "Administrative permissions are required\n"},
      {"hidden", 200, "ran with 0\n"},
      {"nohandler", 500, "Function is actually not implemented\n"},
      {"placeholder", 500, "Function is actually not implemented\n"},
  };
  // "hidden" runs although it has no help text. "nohandler" and "placeholder" pass the permission
  // check and answer 500 because they have no handler.
  run_cases(*ctx, anonymous);

  ctx->rights = kRightLoggedIn;
  // A site is attached from here on, because the waiver bit depends on whether the site is a
  // snapshot.
  auto site = std::make_shared<FakeSite>();
  ctx->site = site;
  const Case user[] = {
      {"admin", 411, "Administrative permissions are required\n"},
      {"waived", 411, "Administrative permissions are required\n"},
      {"root", 411, "Administrative permissions are required\n"},
  };
  run_cases(*ctx, user);
  // On a snapshot site perm::kSnapshotWaiver lets a plain logged-in user run "waived". "admin" has
  // no waiver and still needs admin rights.
  site->snapshot = true;
  const Case user_on_snapshot[] = {
      {"waived", 200, "ran with 0\n"},
      {"admin", 411, "Administrative permissions are required\n"},
  };
  run_cases(*ctx, user_on_snapshot);

  // Admin rights alone give 412 for root commands, which differs from the 411 for missing admin
  // rights. Root rights also satisfy admin-only commands.
  ctx->rights = kRightLoggedIn | kRightAdmin;
  const Case admin[] = {{"root", 412, "Root permissions are required\n"}, {"admin", 200, "ran with 0\n"}};
  run_cases(*ctx, admin);
  ctx->rights = kRightLoggedIn | kRightRoot;
  const Case root[] = {{"root", 200, "ran with 0\n"}, {"admin", 200, "ran with 0\n"}};
  run_cases(*ctx, root);
}

// The user is logged in throughout, so only the requirement bits decide. With no site, "nosnap"
// runs. Commands that need a site answer 414 and name what is missing. "snaponly" answers 303.
TEST(Checks, SiteStateAndSelections) {
  auto ctx = create_plain_context();
  ctx->rights = kRightLoggedIn;
  const Case no_site[] = {
      {"nosnap", 200, "ran with 0\n"},
      {"realsite", 414, "This command requires a site to be selected\n"},
      {"snaponly", 303, "This function is only available for Snapshot sites, please select a snapshot\n"},
      {"domain", 414, "This command requires a site and domain to be selected\n"},
      {"aspect", 414, "This command requires a site, domain and aspect to be selected\n"},
  };
  run_cases(*ctx, no_site);

  auto site = std::make_shared<FakeSite>();
  ctx->site = site;
  // On the Administrative site, "realsite" is refused with 303.
  site->global = true;
  const Case global[] = {
      {"realsite", 303,
       "This function is not available for the Administrative site, please select a real site\n"},
  };
  run_cases(*ctx, global);
  site->global = false;
  site->snapshot = true;
  const Case snapshot[] = {
      {"nosnap", 303, "This function is not available for Snapshot sites, please select a real site\n"},
      {"snaponly", 200, "ran with 0\n"},
  };
  run_cases(*ctx, snapshot);
  // While a snapshot loads, "nosnap" returns 200 but prints an ignore notice instead of calling
  // the handler.
  site->loading = true;
  const Case loading[] = {{"nosnap", 200, "Ignoring command as we are loading a snapshot\n"}};
  run_cases(*ctx, loading);
  site->snapshot = site->loading = false;
  // Both locks are set together. Each lock-requiring command refuses with 303, while "realsite"
  // still runs, so neither lock rule is among its requirement bits.
  site->config_lock = true;
  site->data_lock = true;
  const Case locked[] = {
      {"unlocked", 303,
       "This function is not available for configuration locked sites, please unlock the site configuration "
       "first\n"},
      {"datafree", 303,
       "This function is not available for data locked sites, please unlock the site configuration first\n"},
      {"realsite", 200, "ran with 0\n"},
  };
  run_cases(*ctx, locked);
  // While the configuration is loading, the configuration lock is not enforced: "unlocked" runs
  // although config_lock is still set.
  site->config_load = true;
  const Case loading_config[] = {{"unlocked", 200, "ran with 0\n"}};
  run_cases(*ctx, loading_config);
}

// Anonymous user on the Administrative site: "realsite" reports the missing login (410), not the
// site state.
TEST(Checks, PermissionComesBeforeSiteState) {
  auto ctx = create_plain_context();
  auto site = std::make_shared<FakeSite>();
  site->global = true;
  ctx->site = site;
  int code = 0;
  EXPECT_EQ(run(*ctx, "realsite", &code), "You have to be logged in\n");
  EXPECT_EQ(code, 410);
  // The snapshot rule is the one check before the permissions.
  site->global = false;
  site->snapshot = true;
  EXPECT_EQ(run(*ctx, "nosnap", &code),
            "This function is not available for Snapshot sites, please select a real site\n");
  EXPECT_EQ(code, 303);
}

// "comment" needs a site, but with system rights and no site the text is cached instead. Trace:
// "first line" becomes "first line"; "second" is appended after a newline; "none" empties the
// cache; "after none" starts it afresh. Each step replies "Cached comment".
TEST(Checks, CommentWithoutSelectionIsCached) {
  auto ctx = create_plain_context();
  ctx->rights = kSystemRights;
  const char* lines[] = {"first line", "second", "none", "after none"};
  const char* cached[] = {"first line", "first line\nsecond", "", "after none"};
  for (int i = 0; i < 4; ++i) {
    std::string_view words[] = {"comment", lines[i]};
    Status st = dispatch(*ctx, words, &kTestMenu);
    EXPECT_EQ(st.code(), 200);
    EXPECT_EQ(ctx->output(), "Cached comment\n");
    EXPECT_EQ(ctx->cached_comment, cached[i]);
    ctx->clear_output();
  }
}

// Three arguments against a maximum of 2 give 404 and a usage line built from the name, the
// argument help and min/max/given. Two arguments reach the handler.
TEST(Checks, ArgumentCounts) {
  auto ctx = create_plain_context();
  std::string_view words[] = {"anyone", "1", "2", "3"};
  Status st = dispatch(*ctx, words, &kTestMenu);
  EXPECT_EQ(st.code(), 404);
  EXPECT_EQ(ctx->output(), "Command 'anyone' requires arguments: anyone [a] [b] (min=0, max=2, given=3)\n");
  ctx->clear_output();
  std::string_view two[] = {"anyone", "1", "2"};
  EXPECT_EQ(dispatch(*ctx, two, &kTestMenu).code(), 200);
  EXPECT_EQ(ctx->output(), "ran with 2\n");
}

// Help lists the menu pushed by push_menu. A newline is put in front of the output so each shown
// name can be found as "\nname " at the start of a line.
TEST(Checks, HelpHidesByPermissionAndSiteState) {
  auto ctx = create_plain_context();
  ctx->rights = kRightLoggedIn;
  auto site = std::make_shared<FakeSite>();
  site->global = true;
  ctx->site = site;
  ASSERT_TRUE(ctx->push_menu(&kTestMenu));
  EXPECT_EQ(help(*ctx).code(), 200);
  const std::string out = "\n" + std::string(ctx->output());
  for (const char* shown : {"anyone", "nosnap", "unlocked", "datafree", "domain", "aspect"}) {
    EXPECT_NE(out.find(std::string("\n") + shown + " "), std::string::npos) << shown;
  }
  // realsite: not for the Administrative site; snaponly: no snapshot; the rest: rights.
  for (const char* hidden : {"realsite", "snaponly", "comment", "admin", "waived", "root", "hidden"}) {
    // Hidden names are searched without the newline, so they must not appear anywhere in the help
    // followed by a space.
    EXPECT_EQ(out.find(std::string(hidden) + " "), std::string::npos) << hidden;
  }
}

// An object menu (class 2) with its settings menu (class 1), as sites, domains and aspects have.
std::string g_comments;

// Wraps each comment it receives in brackets in g_comments, so the test sees how the lines were
// grouped and in what order they arrived.
Status comment_handler(Context& ctx, Args args) {
  g_comments += "[" + std::string(args[0]) + "]";
  ctx.msg("Comment set\n");
  return kOk;
}

constexpr Command kObjectSetCommands[] = {
    {"comment", comment_handler, 1, 1, 0, "<text>", perm::kLoggedIn, "Set the comment"},
};
const Menu kObjectSetMenu{"set", 1, kObjectSetCommands};
// "set" has no handler and links kObjectSetMenu, so running "set" enters that menu.
constexpr Command kObjectCommands[] = {
    {"set", nullptr, 0, -1, 0, kSubmenuHelp, perm::kLoggedIn, "Settings", &kObjectSetMenu},
    {"show", ok_handler, 0, -1, 0, {}, perm::kLoggedIn, "Show"},
};
const Menu kObjectMenu{"object", 2, kObjectCommands};

// In a system context, comment lines outside any object are cached. The first line run inside the
// object menu delivers them through the settings menu's comment command.
TEST(Checks, CommentLinesReachTheObjectTheyStandBefore) {
  g_comments.clear();
  auto ctx = create_system_context();
  EXPECT_EQ(run_line(*ctx, "// first").code(), 200);
  EXPECT_EQ(run_line(*ctx, "# second").code(), 200);
  EXPECT_EQ(ctx->output(), "Cached comment\nCached comment\n");
  ctx->clear_output();
  // Dispatching no words into kObjectMenu enters the menu and answers 204.
  EXPECT_EQ(dispatch(*ctx, {}, &kObjectMenu).code(), 204);
  ctx->clear_output();
  // The first line used in the object menu hands the cached comment over, in clean-output mode.
  EXPECT_EQ(run_line(*ctx, "show").code(), 200);
  EXPECT_EQ(ctx->output(), "ran with 0\n");
  // The text after the comment marker keeps its leading space: "// first" and "# second" give "
  // first" and " second", joined by a newline.
  EXPECT_EQ(g_comments, "[ first\n second]");
  EXPECT_EQ(ctx->cached_comment, "");
  ctx->clear_output();
  // Comment lines inside the object menus go straight to the object.
  EXPECT_EQ(run_line(*ctx, "#direct").code(), 200);
  EXPECT_EQ(run_line(*ctx, "set").code(), 200);
  EXPECT_EQ(run_line(*ctx, "//in set").code(), 200);
  EXPECT_EQ(g_comments, "[ first\n second][direct][in set]");
  EXPECT_EQ(menu_path(*ctx), "main > object > set");
  // Users without administrator rights can't comment.
  ctx->rights = kRightLoggedIn;
  ctx->clear_output();
  // With only login rights a comment line still returns 200, but it is ignored.
  EXPECT_EQ(run_line(*ctx, "# no").code(), 200);
  EXPECT_EQ(ctx->output(), "Commentline ignored\n");
}

}  // namespace
}  // namespace qarvo::cli
