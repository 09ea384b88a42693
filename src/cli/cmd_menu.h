// cli/cmd_menu.h: handlers of the interpreter's own menus (`set`, `cmd`, `function`); the tables
// are in menus.cc.
#pragma once

#include "cli/command.h"

namespace qarvo::cli {

// Handlers of the set menu. Each takes the words after the command word, so the dispatcher has
// already checked their count against the table entry.
Status set_cmd_output(Context& ctx, Args args);
Status set_cmd_cleanoutput(Context& ctx, Args args);
Status set_cmd_jsonmode(Context& ctx, Args args);
Status set_cmd_onfail(Context& ctx, Args args);

// Handlers of the cmd menu. They share the Handler signature, so each can sit in a Command table
// and be reached through the dispatcher.
Status cmd_cmd_argtest(Context& ctx, Args args);
Status cmd_cmd_calculate(Context& ctx, Args args);
Status cmd_cmd_calculatef(Context& ctx, Args args);
Status cmd_cmd_copy(Context& ctx, Args args);
Status cmd_cmd_exec(Context& ctx, Args args);
Status cmd_cmd_listvars(Context& ctx, Args args);
Status cmd_cmd_load(Context& ctx, Args args);
Status cmd_cmd_loop(Context& ctx, Args args);
Status cmd_cmd_mkdir(Context& ctx, Args args);
Status cmd_cmd_printf(Context& ctx, Args args);
Status cmd_cmd_rename(Context& ctx, Args args);
Status cmd_cmd_remove(Context& ctx, Args args);
Status cmd_cmd_shell(Context& ctx, Args args);
Status cmd_cmd_strftime(Context& ctx, Args args);
Status cmd_cmd_exit(Context& ctx, Args args);

// Handlers of the function menu, which define, call, list, show and remove functions.
Status function_cmd_define(Context& ctx, Args args);
Status function_cmd_call(Context& ctx, Args args);
Status function_cmd_list(Context& ctx, Args args);
Status function_cmd_remove(Context& ctx, Args args);
Status function_cmd_show(Context& ctx, Args args);

}  // namespace qarvo::cli
