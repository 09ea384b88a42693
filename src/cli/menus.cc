// The interpreter's own menus: `set` (session options), `cmd` (utility commands reachable from
// every menu) and `function`. The root menu "main" is the program's (app/root_menu.cc).
#include "cli/body.h"
#include "cli/cmd_menu.h"
#include "cli/interpreter.h"
#include "cli/text.h"

namespace qarvo::cli {
namespace {

using namespace perm;

// Options of the set menu. jsonmode is open to kAnyone, so JSON mode can be switched on before
// login, and it takes only "on". The other options require kLoggedIn.
constexpr Command kSetCommands[] = {
    {"output", set_cmd_output, 1, 1, 0, "<filename>|session", kLoggedIn, "Store output in a file or to the session"},
    {"cleanoutput", set_cmd_cleanoutput, 1, 1, 0, "on|off", kLoggedIn, "Hide everything but actual data"},
    {"jsonmode", set_cmd_jsonmode, 1, 1, 0, "on", kAnyone,
     "Enable JSON mode, parses input as JSON, outputs in JSON format"},
    {"onfail", set_cmd_onfail, 1, 1, 0, "abort|ignore", kLoggedIn,
     "What to do with non 200 results (available inside a loop and a sub"},
};

// All five function subcommands are open to kAnyone. They are reached only through the cmd entry
// "function", which itself requires kLoggedIn.
constexpr Command kFunctionCommands[] = {
    {"define", function_cmd_define, 1, 1, 0, "<name>", kAnyone, "Define a new function"},
    {"call", function_cmd_call, 0, -1, 0, "<name> <args>", kAnyone, "Call a previously defined function"},
    {"list", function_cmd_list, 0, 0, 0, {}, kAnyone, "List functions"},
    {"remove", function_cmd_remove, 1, 1, 0, "<name>", kAnyone, "Remove a previously defined function"},
    {"show", function_cmd_show, 1, 1, 0, "<name>", kAnyone, "Show a function"},
};

}  // namespace

// Defined outside the anonymous namespace and ahead of kCmdCommands, so that the cmd table's
// "function" entry can point at it.
const Menu kFunctionMenu{"function", 0, kFunctionCommands};

namespace {

// Utility commands reachable from every menu. The commands that touch files or start programs
// (copy, exec, load, mkdir, rename, remove, shell) require kRoot. argtest has no help text. The
// "function" entry has a null handler and points at kFunctionMenu instead of running a command
// itself.
constexpr Command kCmdCommands[] = {
    {"argtest", cmd_cmd_argtest, 0, -1, 0, "<anything>", kAnyone, {}},
    {"calculate", cmd_cmd_calculate, 3, 3, 0, "<a> <op> <b>", kLoggedIn, "Do Math (64bit signed integer)"},
    {"calculatef", cmd_cmd_calculatef, 3, 3, 0, "<a> <op> <b>", kLoggedIn, "Do Math (double floating value)"},
    {"copy", cmd_cmd_copy, 2, 2, 0, "<oldname> <newname>", kRoot, "Copy a file"},
    {"exec", cmd_cmd_exec, 1, 1, 0, "</path/filename>", kRoot, "Commands to be executed"},
    {"function", nullptr, 0, -1, 0, kSubmenuHelp, kLoggedIn, "Function definition/calls", &kFunctionMenu},
    {"listvars", cmd_cmd_listvars, 0, 0, 0, {}, kLoggedIn, "List Variables names"},
    {"load", cmd_cmd_load, 2, 2, 0, "<var> <filename>", kRoot, "Commands to be evaluated"},
    {"loop", cmd_cmd_loop, 4, 4, 0, "<var> <begin> <inc> <end>", kLoggedIn, "Start a Loop"},
    {"mkdir", cmd_cmd_mkdir, 1, 1, 0, "<directoryname>", kRoot, "Create a directory"},
    {"printf", cmd_cmd_printf, 0, -1, 0, "<format> [...]", kLoggedIn, "Formatted Print"},
    {"rename", cmd_cmd_rename, 2, 2, 0, "<oldname> <newname>", kRoot, "Rename a file"},
    {"remove", cmd_cmd_remove, 1, 1, 0, "<filename>", kRoot, "Remove a file (Deletes the file)"},
    {"shell", cmd_cmd_shell, 1, 1, 0, "<command> [<args>]", kRoot, "Commands to be executed inside a shell"},
    {"strftime", cmd_cmd_strftime, 1, -1, 0, "<fmt> [<epoch>]", kLoggedIn, "Format a date/time with strftime()"},
    {"exit", cmd_cmd_exit, 0, -1, 0, {}, kAnyone, "Exit this session"},
};

}  // namespace

// The two menus name their command tables; kSetMenu holds the session options and kCmdMenu the
// utility commands above.
const Menu kCmdMenu{"cmd", 0, kCmdCommands};
const Menu kSetMenu{"set", 0, kSetCommands};

}  // namespace qarvo::cli
