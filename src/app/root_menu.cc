// app/root_menu.cc: the root menu "main" of the program, where each subsystem's menu is plugged
// in. The interpreter declares it (cli/interpreter.h) and every context starts there.
//
// Plugging in a module's menu: include its header and put `&k<Name>Menu` as the last field of its
// record in kRootCommands (and drop kSubmenuHelp from that record).
#include "admin/system_cmd.h"
#include "cli/cmd_menu.h"
#include "cli/interpreter.h"
#include "cli/text.h"
#include "site/site_cmd.h"
#include "store/ldb_cmd.h"
#include "user/session_menu.h"
#include "user/user_menu.h"

namespace qarvo::cli {

using namespace perm;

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
    {"site", nullptr, 0, -1, 0, {}, kAnyone, "Site management", &site::kSiteMenu},
    {"system", nullptr, 0, -1, 0, kSubmenuHelp, kAnyone, "System commands", &admin::kSystemMenu},
};

}  // namespace

const Menu kRootMenu{"main", 0, kRootCommands};

}  // namespace qarvo::cli
