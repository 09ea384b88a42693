/*
 * Turns one command line into a call through the menu tree. run_command_line marks the line as the
 * thread's activity, then run_one_line strips leading blanks and handles comment lines. It then
 * expands variables or collects body lines, splits the text into words and calls dispatch.
 * dispatch handles the navigation words and help, looks the word up in the current menu and then
 * in kCmdMenu, runs check_command, and calls the handler or recurses into a sub-menu. The menu
 * depth and stack, the cached comment and clean_output live in the Context and are shared by all
 * of these. A line's menu position is kept only when it ends in 204.
 */
#include "cli/interpreter.h"

#include <algorithm>
#include <new>
#include <optional>

#include "cli/body.h"
#include "cli/json_request.h"
#include "cli/text.h"
#include "cli/variables.h"
#include "platform/args.h"
#include "platform/log.h"
#include "platform/threads.h"

namespace qarvo::cli {
namespace msg {
constexpr char kEmptyLine[] = "Thank you for your empty line!\n";
constexpr char kCommentIgnored[] = "Commentline ignored\n";
constexpr char kCachedComment[] = "Cached comment\n";
constexpr char kNoCommand[] = "No command given!?\n";
constexpr char kCommandTooLong[] = "Command too long for processing\n";
constexpr char kPathNoRoom[] = "No buffer space available for determining menu location\n";
constexpr char kEnter[] = ">> %s (use '..' or 'end' to go up one level)\n";
constexpr char kLeave[] = "<< %s\n";
constexpr char kPath[] = "%s\n";
constexpr char kMenuTooDeep[] = "Menus are nested too deeply\n";
constexpr char kUnknownLog[] = "Unknown command by %s/%s/\"%s\": %s >> %s\n";
constexpr char kUnknown[] = "Unknown command: %s >> %s\n";
constexpr char kNoSnapshot[] =
    "This function is not available for Snapshot sites, please select a real site\n";
constexpr char kLoadingSnapshot[] = "Ignoring command as we are loading a snapshot\n";
constexpr char kNoAdminSite[] =
    "This function is not available for the Administrative site, please select a real site\n";
constexpr char kOnlySnapshot[] =
    "This function is only available for Snapshot sites, please select a snapshot\n";
constexpr char kConfigLocked[] =
    "This function is not available for configuration locked sites, please unlock the site "
    "configuration first\n";
constexpr char kDataLocked[] =
    "This function is not available for data locked sites, please unlock the site configuration "
    "first\n";
constexpr char kNeedSelection[] = "This command requires a %s to be selected\n";
constexpr char kNotLoggedIn[] = "You have to be logged in\n";
constexpr char kNeedAdmin[] = "Administrative permissions are required\n";
constexpr char kNeedRoot[] = "Root permissions are required\n";
constexpr char kArgCount[] = "Command '%s' requires arguments: %s %s (min=%d, max=%d, given=%u)\n";
constexpr char kNotImplemented[] = "Function is actually not implemented\n";
constexpr char kNothingForYou[] = "No commands in this menu are available for you\n";
constexpr char kHelpLine[] = "%-24s%-22s%4s %s\n";
constexpr char kFullHelpLine[] = "%-14s%-22s%4s %s\n";
constexpr char kFullHelpStart[] = "===============> %s\n";
constexpr char kFullHelpEnd[] = "<=============== %s\n\n";
}  // namespace msg

namespace {

// A copy of the whole menu stack and its depth, so that a line that does not end in 204 can put
// the user back where the line started.
struct Position {
  std::uint16_t depth;
  const Menu* stack[kMaxMenuDepth];
};

Position save_position(const Context& ctx) {
  Position p{ctx.menu_depth, {}};
  std::copy(std::begin(ctx.menu_stack), std::end(ctx.menu_stack), p.stack);
  return p;
}

void restore_position(Context& ctx, const Position& p) {
  ctx.menu_depth = p.depth;
  std::copy(std::begin(p.stack), std::end(p.stack), ctx.menu_stack);
}

const Menu& current(const Context& ctx) {
  const Menu* m = ctx.current_menu();
  return m ? *m : kRootMenu;
}

// Root rights count as administrative rights too.
bool is_admin(const Context& ctx) { return (ctx.rights & (kRightAdmin | kRightRoot)) != 0; }

// The permission bits of a command against the rights byte; quiet for help listings.
Status check_permission(Context& ctx, std::uint32_t bits, bool quiet) {
  // The order of the checks fixes the code: login first (410), then admin (411), then root. A user
  // without admin rights gets 411 even for root commands, and an admin without root gets 412.
  // quiet only suppresses the messages, for help listings.
  const bool logged_in = (ctx.rights & kRightLoggedIn) != 0;
  if ((bits & perm::kLoggedIn) && !logged_in) {
    if (!quiet) ctx.msg(msg::kNotLoggedIn);
    return Status{410};
  }
  if (bits & perm::kAdmin) {
    // The snapshot waiver lets a logged-in user pass the admin check, without admin rights, while
    // a snapshot site is selected.
    bool waived = (bits & perm::kSnapshotWaiver) && logged_in && ctx.site && ctx.site->is_snapshot();
    if (!is_admin(ctx) && !waived) {
      if (!quiet) ctx.msg(msg::kNeedAdmin);
      return Status{411};
    }
  }
  if (bits & perm::kRoot) {
    if (!is_admin(ctx)) {
      if (!quiet) ctx.msg(msg::kNeedAdmin);
      return Status{411};
    }
    if (!(ctx.rights & kRightRoot)) {
      if (!quiet) ctx.msg(msg::kNeedRoot);
      return Status{412};
    }
  }
  return kOk;
}

// Whether the selected site's state hides a command from help.
bool site_hides(const Context& ctx, std::uint32_t req) {
  // These are the same requirement tests as in check_command, without messages. kOnlySnapshot also
  // hides a command when no site is selected at all.
  const SiteView* s = ctx.site.get();
  if ((req & require::kNoAdminSite) && s && s->is_global()) return true;
  if ((req & require::kNoSnapshot) && s && s->is_snapshot()) return true;
  if ((req & require::kOnlySnapshot) && (!s || !s->is_snapshot())) return true;
  if ((req & require::kNoConfigLocked) && s && s->config_locked() && !s->config_loading()) return true;
  if ((req & require::kNoDataLocked) && s && s->data_locked()) return true;
  return false;
}

// Words are joined with single blanks, so {"a", "b"} gives "a b" and the original spacing is lost.
std::string join(Args words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out.append(words[i]);
  }
  return out;
}

// The checks of one command in their fixed order; nullopt when the handler may run.
std::optional<Status> check_command(Context& ctx, const Command& c, Args rest) {
  const SiteView* s = ctx.site.get();
  const std::uint32_t req = c.require;
  // kNoSnapshot is tested before permissions. While a snapshot loads, the command is skipped but
  // answered with kOk, so the caller sees success and the handler never runs.
  if ((req & require::kNoSnapshot) && s && s->is_snapshot()) {
    if (s->loading_snapshot()) {
      ctx.msg(msg::kLoadingSnapshot);
      return kOk;
    }
    ctx.msg(msg::kNoSnapshot);
    return Status{303};
  }
  if (Status st = check_permission(ctx, c.perm, false); st.code() != 200) return st;
  if ((req & require::kNoAdminSite) && s && s->is_global()) {
    ctx.msg(msg::kNoAdminSite);
    return Status{303};
  }
  if ((req & require::kOnlySnapshot) && (!s || !s->is_snapshot())) {
    ctx.msg(msg::kOnlySnapshot);
    return Status{303};
  }
  if ((req & require::kNoConfigLocked) && s && s->config_locked() && !s->config_loading()) {
    ctx.msg(msg::kConfigLocked);
    return Status{303};
  }
  if ((req & require::kNoDataLocked) && s && s->data_locked()) {
    ctx.msg(msg::kDataLocked);
    return Status{303};
  }
  // Only the widest requirement is tested: kAspect also demands a domain and a site, and kDomain
  // also demands a site.
  const char* selection = nullptr;
  bool missing = false;
  if (req & require::kAspect) {
    selection = "site, domain and aspect";
    missing = !s || !ctx.domain || !ctx.aspect;
  } else if (req & require::kDomain) {
    selection = "site and domain";
    missing = !s || !ctx.domain;
  } else if (req & require::kSite) {
    selection = "site";
    missing = !s;
  }
  if (missing) {
    // A comment given without the needed selection is cached rather than refused. dispatch later
    // hands it to the first class-2 menu used by an admin.
    if (iequals(c.name, "comment")) {
      Status st = comment_add(ctx, ctx.cached_comment, join(rest));
      if (st.code() != 200) return st;
      ctx.msg(msg::kCachedComment);
      return kOk;
    }
    ctx.msg(msg::kNeedSelection, selection);
    return Status{414};
  }
  const int given = static_cast<int>(rest.size());
  // A negative min_args or max_args means no bound on that side. With min 1, max 2 and three words
  // given, the usage message is printed and kNotFound is returned.
  if ((c.min_args >= 0 && given < c.min_args) || (c.max_args >= 0 && given > c.max_args)) {
    std::string name(c.name);
    std::string arg_help = is_submenu(c) ? std::string("[submenu, see 'help']") : std::string(c.arg_help);
    ctx.msg(msg::kArgCount, name.c_str(), name.c_str(), arg_help.c_str(), c.min_args, c.max_args,
            static_cast<unsigned>(given));
    return kNotFound;
  }
  return std::nullopt;
}

// The search is case-insensitive and linear, and the first matching entry wins.
const Command* lookup(const Menu& menu, std::string_view word) {
  for (const Command& c : menu.commands) {
    if (iequals(c.name, word)) return &c;
  }
  return nullptr;
}

Status navigate_rest(Context& ctx, Args rest) {
  // After '/' or '..', an empty rest reports the new position and returns kMenuChanged, so
  // run_one_line keeps it. Otherwise the rest runs in the new menu: "/ set x" runs set from the
  // root menu.
  if (rest.empty()) {
    ctx.msg(msg::kLeave, menu_path(ctx).c_str());
    return kMenuChanged;
  }
  return dispatch(ctx, rest, nullptr);
}

enum class HelpKind { kMenu, kFull };

void help_line(Context& ctx, HelpKind kind, std::string_view name, std::string_view arg_help, bool submenu,
               std::string_view description) {
  // Sub-menu entries show "[>>]" instead of their argument help.
  std::string n(name), a(submenu ? std::string_view{} : arg_help), d(description);
  if (kind == HelpKind::kMenu) {
    ctx.data(msg::kHelpLine, n.c_str(), a.c_str(), submenu ? "[>>]" : "", d.c_str());
  } else {
    ctx.data(msg::kFullHelpLine, n.c_str(), a.c_str(), submenu ? "[>>]" : "", d.c_str());
  }
}

}  // namespace

std::string menu_path(const Context& ctx) {
  // With two entered menus named "site" and "user", the result is "main > site > user".
  std::string path = "main";
  for (unsigned i = 0; i < ctx.menu_depth; ++i) {
    path += " > ";
    path.append(ctx.menu_stack[i]->name);
  }
  return path;
}

bool menu_path(Context& ctx, std::span<char> buf) {
  if (buf.empty()) {
    ctx.msg(msg::kPathNoRoom);
    return false;
  }
  buf[0] = '\0';
  std::size_t used = 0;
  auto add = [&](std::string_view piece) {
    // The test uses >= so that the NUL always fits. With a buf of 5, "main" uses 4 bytes and the
    // terminator goes into buf[4].
    if (piece.size() >= buf.size() - used) return false;
    piece.copy(buf.data() + used, piece.size());
    used += piece.size();
    buf[used] = '\0';
    return true;
  };
  bool fits = add("main");
  for (unsigned i = 0; fits && i < ctx.menu_depth; ++i) fits = add(" > ") && add(ctx.menu_stack[i]->name);
  if (!fits) {
    buf[0] = '\0';
    ctx.msg(msg::kPathNoRoom);
  }
  return fits;
}

Status dispatch(Context& ctx, Args words, const Menu* menu) {
  if (menu) {
    // push_menu refuses once the depth limit is reached, and the line then fails with
    // kMenuTooDeep.
    if (!ctx.push_menu(menu)) {
      ctx.msg(msg::kMenuTooDeep);
      return kFailed;
    }
    if (words.empty()) {
      ctx.msg(msg::kEnter, menu_path(ctx).c_str());
      return kMenuChanged;
    }
  }
  if (words.empty()) {
    ctx.msg(msg::kNoCommand);
    return Status{425};
  }
  const std::string_view word = words[0];
  const Args rest = words.subspan(1);
  // Navigation words are tested before lookup, so no menu table can shadow them. ".." or "end" at
  // depth 0 falls through to lookup.
  if (word == "." || iequals(word, "pwd")) {
    ctx.data(msg::kPath, menu_path(ctx).c_str());
    return kOk;
  }
  if (word == "/") {
    ctx.menu_depth = 0;
    return navigate_rest(ctx, rest);
  }
  if ((word == ".." || iequals(word, "end")) && ctx.menu_depth > 0) {
    ctx.pop_menu();
    return navigate_rest(ctx, rest);
  }
  if (iequals(word, "help") || iequals(word, "ls")) return help(ctx);
  if (iequals(word, "fullhelp")) return fullhelp(ctx);

  const Menu& here = current(ctx);
  // Comment lines cached before this point are applied here as "set comment" with clean output,
  // and the result is ignored. The string is cleared after the move because a moved-from string's
  // contents are unspecified; without the clear, the comment could be applied again.
  if (here.menu_class == 2 && is_admin(ctx) && !ctx.cached_comment.empty()) {
    // Comment lines that came before the object's menu was used belong to that object.
    std::string text = std::move(ctx.cached_comment);
    ctx.cached_comment.clear();
    const bool clean = ctx.clean_output;
    ctx.clean_output = true;
    const std::string_view set_comment[] = {"set", "comment", text};
    (void)dispatch(ctx, set_comment, nullptr);
    ctx.clean_output = clean;
  }

  const Command* c = lookup(here, word);
  // kCmdMenu is searched second, so a same-named command in the current menu takes precedence.
  if (!c && &here != &kCmdMenu) c = lookup(kCmdMenu, word);
  if (!c) {
    std::string path = menu_path(ctx);
    std::string w(word);
    std::string site(ctx.site ? ctx.site->name() : std::string_view{});
    std::string user(ctx.user ? ctx.user->name() : std::string_view{});
    std::string full(ctx.user ? ctx.user->full_name() : std::string_view{});
    // Unknown commands are logged with site, user name and full name; these are empty strings when
    // none is selected.
    platform::log_msg(platform::kLogInfo, kLogTag, msg::kUnknownLog, site.c_str(), user.c_str(), full.c_str(),
                    path.c_str(), w.c_str());
    ctx.msg(msg::kUnknown, path.c_str(), w.c_str());
    return kNotFound;
  }
  if (std::optional<Status> refused = check_command(ctx, *c, rest)) return *refused;
  // A handler takes precedence over a sub-menu link. An entry with neither answers "not
  // implemented".
  if (c->handler) return c->handler(ctx, rest);
  if (c->submenu) return dispatch(ctx, rest, c->submenu);
  ctx.msg(msg::kNotImplemented);
  return kFailed;
}

Status help(Context& ctx) {
  const Menu& here = current(ctx);
  unsigned shown = 0;
  // Entries with an empty description never appear. Those the user may not run, or that the
  // selected site hides, are skipped without messages.
  for (const Command& c : here.commands) {
    if (c.description.empty()) continue;
    if (check_permission(ctx, c.perm, true).code() != 200) continue;
    if (site_hides(ctx, c.require)) continue;
    help_line(ctx, HelpKind::kMenu, c.name, c.arg_help, is_submenu(c), c.description);
    ++shown;
  }
  if (shown == 0) {
    ctx.msg(msg::kNothingForYou);
    return Status{304};
  }
  help_line(ctx, HelpKind::kMenu, "help", "", false, "Help topics");
  return kOk;
}

// Unlike help, this ignores the site's state, answers 401 when nothing is shown, and afterwards
// walks into every linked sub-menu recursively.
Status fullhelp(Context& ctx) {
  const Menu& here = current(ctx);
  std::vector<const Command*> entries;
  for (const Command& c : here.commands) {
    if (c.description.empty()) continue;
    if (check_permission(ctx, c.perm, true).code() != 200) continue;
    entries.push_back(&c);
  }
  if (entries.empty()) {
    ctx.msg(msg::kNothingForYou);
    return Status{401};
  }
  const std::string path = menu_path(ctx);
  ctx.data(msg::kFullHelpStart, path.c_str());
  help_line(ctx, HelpKind::kFull, "help", "", false, "Help topics");
  for (const Command* c : entries) {
    help_line(ctx, HelpKind::kFull, c->name, c->arg_help, is_submenu(*c), c->description);
  }
  help_line(ctx, HelpKind::kFull, "help", "", false, "Help topics");
  ctx.data("\n");
  for (const Command* c : entries) {
    // Only linked menus: a placeholder entry would answer "not implemented" and never enter.
    if (!c->submenu) continue;
    const unsigned depth = ctx.menu_depth;
    (void)run_command_line(ctx, std::string(c->name));
    if (ctx.menu_depth <= depth) continue;
    (void)run_command_line(ctx, "fullhelp");
    (void)run_command_line(ctx, "..");
  }
  ctx.data(msg::kFullHelpEnd, path.c_str());
  return kOk;
}

namespace {

// The line is the thread's activity while it runs; a nested line (a file run by a command, a
// substituted command) gives the outer line back afterwards.
class ActivityScope {
 public:
  // If copying the line throws bad_alloc, registered_ stays false and the destructor leaves the
  // activity alone.
  explicit ActivityScope(std::string_view line) {
    if (platform::ThreadRef self = platform::thread_self()) {
      try {
        previous_ = self->activity();
        platform::thread_set_activity(line);
        registered_ = true;
      } catch (const std::bad_alloc&) {
        // A line too large to copy runs without being shown as the activity.
      }
    }
  }
  // Gives back the outer line's activity, or clears the activity when there was no outer line.
  ~ActivityScope() {
    if (!registered_) return;
    if (previous_) {
      platform::thread_set_activity(std::string_view(*previous_));
    } else {
      platform::thread_set_activity(std::nullopt);
    }
  }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  std::optional<std::string> previous_;
  bool registered_ = false;
};

Status run_one_line(Context& ctx, std::string_view line);

}  // namespace

Status run_command_line(Context& ctx, std::string_view line) {
  ActivityScope activity(line);
  return run_one_line(ctx, line);
}

namespace {

Status run_one_line(Context& ctx, std::string_view line) {
  std::size_t skip = 0;
  while (skip < line.size() && (line[skip] == ' ' || line[skip] == '\t')) ++skip;
  line.remove_prefix(skip);
  if (line.empty()) {
    ctx.msg(msg::kEmptyLine);
    return kOk;
  }
  // Saved before anything can move the menu position, because both the comment path and dispatch
  // can change it.
  const Position saved = save_position(ctx);

  // Lines starting with '#' or "//" are comments. For non-admins they are acknowledged and
  // dropped.
  if (line[0] == '#' || line.starts_with("//")) {
    if (!is_admin(ctx)) {
      ctx.msg(msg::kCommentIgnored);
      return kOk;
    }
    const std::string text(line.substr(line[0] == '#' ? 1 : 2));
    const int menu_class = current(ctx).menu_class;
    // A class-2 menu receives "set comment <text>" and a class-1 menu receives "comment <text>".
    // The position is restored whatever the result. In any other menu the text is cached for a
    // later object.
    if (menu_class == 2 || menu_class == 1) {
      const std::string_view object_comment[] = {"set", "comment", text};
      Args words = menu_class == 2 ? Args(object_comment) : Args(object_comment).subspan(1);
      Status st = dispatch(ctx, words, nullptr);
      restore_position(ctx, saved);
      return st;
    }
    Status st = comment_add(ctx, ctx.cached_comment, text);
    if (st.code() != 200) return st;
    ctx.msg(msg::kCachedComment);
    return kOk;
  }

  std::string work;
  // For a logged-in user, an open body swallows every line, and a leading '$' means an assignment.
  // Other users' lines are copied without variable expansion.
  if (ctx.rights & kRightLoggedIn) {
    if (ctx.body) return collect_body_line(ctx, line);
    if (line[0] == '$') return run_assignment(ctx, line);
    if (Status st = expand_variables(ctx, line, work); st.code() != 200) return st;
  } else {
    try {
      work.assign(line);
    } catch (const std::bad_alloc&) {
      ctx.msg(msg::kCommandTooLong);
      return kFailed;
    }
  }

  char* slots[platform::kMaxArgs];
  // split_args cuts work in place and slots point into it, so work must outlive words. A negative
  // count is an error code with its sign flipped.
  int n = platform::split_args(&ctx, work.data(), slots);
  if (n < 0) return Status{-n};
  if (n == 0) {
    ctx.msg(msg::kNoCommand);
    return Status{425};
  }
  std::string_view word_views[platform::kMaxArgs];
  std::copy(slots, slots + n, word_views);
  const Args words(word_views, static_cast<std::size_t>(n));
  Status st = dispatch(ctx, words, nullptr);
  // 204 becomes kOk and the new position stays; every other code returns to the saved position.
  if (st.code() == 204) return kOk;
  restore_position(ctx, saved);
  return st;
}

}  // namespace

Status run_line(Context& ctx, std::string_view line) {
  const Status st = ctx.json_mode ? run_json_request(ctx, line) : run_command_line(ctx, line);
  // A reply cut by the output limit is turned into the limit's error here, for both JSON and
  // command lines.
  return ctx.finish_overflow(st);
}

}  // namespace qarvo::cli
