// The interpreter's own menus: the root menu "main", `set` (session options), `cmd` (utility
// commands reachable from every menu) and `function`.
//
// Plugging in a module's menu: include its header and put `&k<Name>Menu` as the last field of its
// record in kRootCommands (and drop kSubmenuHelp from that record).
#include <cerrno>
#include <cstdio>

#include "admin/system_cmd.h"
#include "cli/body.h"
#include "cli/interpreter.h"
#include "cli/text.h"
#include "daemon/util.h"
#include "store/ldb_cmd.h"
#include "user/session_menu.h"
#include "user/user_menu.h"

namespace qarvo::cli {
namespace msg {
inline constexpr char kOutputToSession[] = "Outputting to session\n";
inline constexpr char kOutputOpenFailed[] = "Couldn't open file %s\n";
inline constexpr char kOutputToFile[] = "Outputting to file %s\n";
inline constexpr char kCleanOutput[] = "Cleanoutput is now %s\n";
inline constexpr char kJsonOnlyOn[] = "Can only enable JSON mode\n";
inline constexpr char kJsonAlready[] = "JSONmode was already active, you silly";
inline constexpr char kJsonOn[] = "JSONmode is now activated!\n";
inline constexpr char kOnFailSet[] = "On Fail for this section is now %s\n";
inline constexpr char kOnFailWord[] = "On Fail can only be 'abort' or 'ignore', not '%s'\n";
inline constexpr char kOnFailNoBody[] = "On Fail Abort can only be used inside a loop or a function\n";
inline constexpr char kArg[] = "%02u: %s\n";
inline constexpr char kBye[] = "Tschau\n";
}  // namespace msg

// --- set ---

Status set_cmd_output(Context& ctx, Args args) {
  if (ctx.output_file) {
    // What the file has not seen yet goes there first.
    reply(ctx, kLogTag, kOk);
    ctx.output_file.reset();
  }
  if (iequals(args[0], "session")) {
    ctx.msg(msg::kOutputToSession);
    return kOk;
  }
  const std::string path(args[0]);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    ctx.msg_errno(errno, msg::kOutputOpenFailed, path.c_str());
    return kRefused;
  }
  ctx.msg(msg::kOutputToFile, path.c_str());
  reply(ctx, kLogTag, kOk);
  ctx.output_file.reset(f, [](std::FILE* p) { std::fclose(p); });
  return kOk;
}

Status set_cmd_cleanoutput(Context& ctx, Args args) {
  ctx.clean_output = daemon::bool_word(args[0]);
  ctx.msg(msg::kCleanOutput, ctx.clean_output ? "yes" : "no");
  return kOk;
}

Status set_cmd_jsonmode(Context& ctx, Args args) {
  if (!iequals(args[0], "on")) {
    ctx.msg(msg::kJsonOnlyOn);
    return Status{308};
  }
  if (ctx.json_mode) {
    ctx.msg(msg::kJsonAlready);
    return kOk;
  }
  ctx.json_mode = true;
  ctx.msg(msg::kJsonOn);
  return kOk;
}

Status set_cmd_onfail(Context& ctx, Args args) {
  if (!ctx.body) {
    ctx.msg(msg::kOnFailNoBody);
    return Status{408};
  }
  const bool abort = iequals(args[0], "abort");
  if (!abort && !iequals(args[0], "ignore")) {
    const std::string word(args[0]);
    ctx.msg(msg::kOnFailWord, word.c_str());
    return Status{408};
  }
  ctx.body->abort_on_fail = abort;
  ctx.msg(msg::kOnFailSet, abort ? "ABORT" : "IGNORE");
  return kOk;
}

// --- cmd ---

Status cmd_cmd_argtest(Context& ctx, Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string a(args[i]);
    ctx.data(msg::kArg, static_cast<unsigned>(i), a.c_str());
  }
  return kOk;
}

Status cmd_cmd_exit(Context& ctx, Args) {
  ctx.msg(msg::kBye);
  return kCloseConnection;
}

namespace {

using namespace perm;

constexpr Command kSetCommands[] = {
    {"output", set_cmd_output, 1, 1, 0, "<filename>|session", kLoggedIn, "Store output in a file or to the session"},
    {"cleanoutput", set_cmd_cleanoutput, 1, 1, 0, "on|off", kLoggedIn, "Hide everything but actual data"},
    {"jsonmode", set_cmd_jsonmode, 1, 1, 0, "on", kAnyone,
     "Enable JSON mode, parses input as JSON, outputs in JSON format"},
    {"onfail", set_cmd_onfail, 1, 1, 0, "abort|ignore", kLoggedIn,
     "What to do with non 200 results (available inside a loop and a sub"},
};

constexpr Command kFunctionCommands[] = {
    {"define", nullptr, 1, 1, 0, "<name>", kAnyone, "Define a new function"},
    {"call", nullptr, 0, -1, 0, "<name> <args>", kAnyone, "Call a previously defined function"},
    {"list", nullptr, 0, 0, 0, {}, kAnyone, "List functions"},
    {"remove", nullptr, 1, 1, 0, "<name>", kAnyone, "Remove a previously defined function"},
    {"show", nullptr, 1, 1, 0, "<name>", kAnyone, "Show a function"},
};

}  // namespace

const Menu kFunctionMenu{"function", 0, kFunctionCommands};

namespace {

constexpr Command kCmdCommands[] = {
    {"argtest", cmd_cmd_argtest, 0, -1, 0, "<anything>", kAnyone, {}},
    {"calculate", nullptr, 3, 3, 0, "<a> <op> <b>", kLoggedIn, "Do Math (64bit signed integer)"},
    {"calculatef", nullptr, 3, 3, 0, "<a> <op> <b>", kLoggedIn, "Do Math (double floating value)"},
    {"copy", nullptr, 2, 2, 0, "<oldname> <newname>", kAdmin, "Copy a file"},
    {"exec", nullptr, 1, 1, 0, "</path/filename>", kAdmin, "Commands to be executed"},
    {"function", nullptr, 0, -1, 0, kSubmenuHelp, kLoggedIn, "Function definition/calls", &kFunctionMenu},
    {"listvars", nullptr, 0, 0, 0, {}, kLoggedIn, "List Variables names"},
    {"load", nullptr, 2, 2, 0, "<var> <filename>", kAdmin, "Commands to be evaluated"},
    {"loop", nullptr, 4, 4, 0, "<var> <begin> <inc> <end>", kLoggedIn, "Start a Loop"},
    {"mkdir", nullptr, 1, 1, 0, "<directoryname>", kAdmin, "Create a directory"},
    {"printf", nullptr, 0, -1, 0, "<format> [...]", kLoggedIn, "Formatted Print"},
    {"rename", nullptr, 2, 2, 0, "<oldname> <newname>", kAdmin, "Rename a file"},
    {"remove", nullptr, 1, 1, 0, "<filename>", kAdmin, "Remove a file (Deletes the file)"},
    {"shell", nullptr, 1, 1, 0, "<command> [<args>]", kAdmin, "Commands to be executed inside a shell"},
    {"strftime", nullptr, 1, -1, 0, "<fmt> [<epoch>]", kLoggedIn, "Format a date/time with strftime()"},
    {"exit", cmd_cmd_exit, 0, -1, 0, {}, kAnyone, "Exit this session"},
};

}  // namespace

const Menu kCmdMenu{"cmd", 0, kCmdCommands};
const Menu kSetMenu{"set", 0, kSetCommands};

namespace {

constexpr Command kRootCommands[] = {
    {"cmd", nullptr, 0, -1, 0, kSubmenuHelp, kAnyone, "Various Commands", &kCmdMenu},
    {"cron", nullptr, 0, -1, 0, kSubmenuHelp, kRoot, "Cron management"},
    {"db", nullptr, 0, -1, 0, kSubmenuHelp, kRoot, "Database management", &kDbMenu},
    {"job", nullptr, 0, -1, 0, kSubmenuHelp, kLoggedIn, "Job management"},
    {"user", nullptr, 0, -1, 0, {}, kLoggedIn, "User management", &user::kUserMenu},
    {"report", nullptr, 0, -1, 0, kSubmenuHelp, kLoggedIn, "Reporting"},
    {"session", nullptr, 0, -1, 0, {}, kAnyone, "Session management", &user::kSessionMenu},
    {"set", nullptr, 0, -1, 0, kSubmenuHelp, kAnyone, "Session options", &kSetMenu},
    {"site", nullptr, 0, -1, 0, kSubmenuHelp, kAnyone, "Site management"},
    {"system", nullptr, 0, -1, 0, kSubmenuHelp, kAnyone, "System commands", &admin::kSystemMenu},
};

}  // namespace

const Menu kRootMenu{"main", 0, kRootCommands};

Status collect_body_line(Context& ctx, std::string_view) {
  ctx.msg("Function is actually not implemented\n");
  ctx.body.reset();
  return kFailed;
}

}  // namespace qarvo::cli
