// cli/interpreter.h: running command lines. One line is expanded for variables, split into words
// and dispatched through the menu tree (permission, requirement and argument-count checks in one
// fixed order); the handler writes into the context's output buffer and returns the reply code;
// reply() frames that output for the socket, the output file or the log.
//
// A module plugs its menu in by exporting `extern const qarvo::cli::Menu k<Name>Menu;` and naming it
// in the root table (src/cli/menus.cc).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/context.h"
#include "common/status.h"

namespace qarvo::cli {

extern const Menu kRootMenu;  // "main": defined by the program (app/root_menu.cc)
extern const Menu kCmdMenu;   // reachable from every menu
extern const Menu kSetMenu;
extern const Menu kFunctionMenu;

// Runs one line of a client: a context in JSON mode reads it as a JSON request, otherwise as a
// command line (run_command_line). Returns the reply code; the output is in the context. A reply
// cut by the context's output limit comes back as the limit's error with 500.
Status run_line(Context& ctx, std::string_view line);

// Runs one command line (never a JSON request): configuration and command files, cron, jobs, loop
// and function bodies. A 204 (menu position changed) becomes 200 and the new position stays; any
// other code restores the menu position from before the line.
Status run_command_line(Context& ctx, std::string_view line);

// Dispatches the words (command word first) in menu, or in the current menu when menu is null.
// With a menu and no words the menu is entered (204). Sub-menu handlers call it with their table
// and the words after their own command word.
Status dispatch(Context& ctx, Args words, const Menu* menu = nullptr);

// Sends the context's output with code on its socket, or appends it to the output file, or logs
// it under tag (no socket); then empties the output. False when sending on the socket failed.
bool reply(Context& ctx, const char* tag, Status code);

// "main" followed by " > <name>" per entered menu.
std::string menu_path(const Context& ctx);
// The same into buf, NUL-terminated. A path that does not fit leaves buf empty, tells ctx so and
// returns false.
bool menu_path(Context& ctx, std::span<char> buf);

Status help(Context& ctx);
Status fullhelp(Context& ctx);

// Runs a file of command lines (from the root menu when from_root; each line after prefix and a
// blank when prefix is not empty). The state from before the file is restored afterwards.
// failed_line is the number of the line that stopped the file (0 when none did).
struct FileRun {
  Status status;
  unsigned failed_line = 0;
};
FileRun run_file(Context& ctx, const std::string& path, bool from_root, std::string_view prefix = {});

// Fresh contexts: a client's (not logged in) and a system context (rights 0x92).
inline std::unique_ptr<Context> create_plain_context() { return Context::create_plain(); }
inline std::unique_ptr<Context> create_system_context() { return Context::create_system(); }

}  // namespace qarvo::cli
