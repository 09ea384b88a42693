/*
 * Builds the constant command tree under "system": submenus for set, get, show, misc and file,
 * plus the rehash and shutdown commands. Each Command row gives a name, a handler (nullptr for a
 * submenu row), the argument count range (-1 for no upper limit), usage text, the permission
 * needed, help text and, for submenu rows, the Menu it opens. Each table and Menu is in an
 * anonymous namespace except kSystemMenu, the single entry point that reaches every other table
 * through its rows. Permissions are set per row, so a submenu open to anyone can still hold rows
 * that need root.
 */
#include "admin/system_cmd.h"

#include <string>

#include "admin/compressor.h"
#include "admin/labels.h"
#include "admin/labels_cmd.h"
#include "admin/settings.h"
#include "admin/system_handlers.h"
#include "admin/system_msg.h"
#include "cli/context.h"
#include "platform/log.h"
#include "platform/state.h"
#include "store/stop.h"

namespace qarvo::admin {
namespace {

using cli::Args;
using cli::Command;
using cli::Context;
using cli::Menu;
using namespace cli::perm;
// Submenu rows carry this as their usage text instead of an argument pattern.
constexpr auto kSub = cli::kSubmenuHelp;

// The menu tables, in the order help lists them; the handlers of set, get, show and file are in
// the files of those names (system_handlers.h).

constexpr Command kSetCommands[] = {
    {"cli_url", system_cmd_set_cli_url, 1, -1, 0, "<url> [<url> ...]", kRoot, "Set the CLI endpoints"},
    {"flow_url", system_cmd_set_flow_url, 1, -1, 0, "<url> [<url> ...]", kRoot,
     "Set the flow export endpoints"},
    {"flow_rcvbuf", system_cmd_set_flow_rcvbuf, 1, 1, 0, "<bytes>", kRoot,
     "Set the receive buffer size of the flow sockets"},
    {"cycletime", system_cmd_set_cycletime, 1, 1, 0, "system|flow", kRoot,
     "Cycle databases on the system clock or on flow time"},
    {"flowrelay", system_cmd_set_flowrelay, 1, 1, 0, "<url>", kRoot, "Forward received flows to a collector"},
    {"identity", system_cmd_set_identity, 1, 1, 0, "<identity>", kRoot, "Set the identity of this daemon"},
    {"hostname", system_cmd_set_hostname, 1, 1, 0, "<hostname>", kRoot, "Set the hostname"},
    {"language", system_cmd_set_language, 1, 1, 0, "<language>", kRoot, "Set the global language"},
    {"sitelist", system_cmd_set_sitelist, 1, 1, 0, "on|off", kRoot, "Allow listing of sites"},
    {"threads_per_analyze", system_cmd_set_threads_per_analyze, 1, 1, 0, "<number>", kRoot,
     "Set the number of analysis threads"},
    {"verbosity", system_cmd_set_verbosity, 1, 1, 0, "<level>", kRoot, "Set the log verbosity"},
};
// Each Menu pairs a name with its table; the tables are constexpr, so the whole tree is fixed at
// compile time.
const Menu kSetMenu{"set", 0, kSetCommands};

// Reading the endpoints and the buffer size needs root, even though the get submenu itself is open
// to anyone.
constexpr Command kGetCommands[] = {
    {"cli_url", system_cmd_get_cli_url, 0, 0, 0, {}, kRoot, "Show the CLI endpoints"},
    {"flow_url", system_cmd_get_flow_url, 0, 0, 0, {}, kRoot, "Show the flow export endpoints"},
    {"flow_rcvbuf", system_cmd_get_flow_rcvbuf, 0, 0, 0, {}, kRoot,
     "Show the receive buffer size of the flow sockets"},
    {"colors", system_cmd_get_colors, 0, 2, 0, "[start] [end]", kAnyone, "Show the colour palette"},
    {"identity", system_cmd_get_identity, 0, 0, 0, {}, kAnyone, "Show the identity of this daemon"},
    {"hostname", system_cmd_get_hostname, 0, 0, 0, {}, kAnyone, "Show the hostname"},
    {"language", system_cmd_get_language, 0, 0, 0, {}, kAnyone, "Show the global language"},
    {"languages", system_cmd_get_languages, 0, 0, 0, {}, kAnyone, "List the available languages"},
    {"locale", system_cmd_get_locale, 2, 2, 0, "<language> <section>", kAnyone,
     "Get the texts of a language section"},
    {"sitelist", system_cmd_get_sitelist, 0, 0, 0, {}, kAnyone, "Show whether sites can be listed"},
};
const Menu kGetMenu{"get", 0, kGetCommands};

// "buffers" belongs to the collector and is the one row here open to admins; the rest need root or
// only a login.
constexpr Command kShowCommands[] = {
    {"buffers", system_cmd_show_buffers, 0, 0, 0, {}, kAdmin, "Show the flow buffers"},
    {"info", system_cmd_show_info, 0, 0, 0, {}, kRoot, "Show daemon information"},
    {"processes", system_cmd_show_processes, 0, 0, 0, {}, kRoot, "Show running external processes"},
    {"hostinfo", system_cmd_show_hostinfo, 0, 0, 0, {}, kRoot, "Show host information"},
    {"threads", system_cmd_show_threads, 0, 0, 0, {}, kRoot, "Show the threads"},
    {"timeinfo", system_cmd_show_timeinfo, 0, 0, 0, {}, kLoggedIn, "Show time information"},
    {"unixtime", system_cmd_show_unixtime, 0, 0, 0, {}, kLoggedIn, "Show the current Unix time"},
    {"uptime", system_cmd_show_uptime, 0, 0, 0, {}, kLoggedIn, "Show the uptime of the daemon"},
    {"version", system_cmd_show_version, 0, 0, 0, {}, kLoggedIn, "Show version information"},
};
const Menu kShowMenu{"show", 0, kShowCommands};

// ------------------------------------------------------------------------------------------------
// system misc

Status system_cmd_compressor_list(Context& ctx, Args) { return compressor_list(ctx); }
// "check" searches for the compressor programs again, which is why it needs root while "list" does
// not.
Status system_cmd_compressor_check(Context& ctx, Args) { return compressor_discover(ctx); }

constexpr Command kCompressorCommands[] = {
    {"list", system_cmd_compressor_list, 0, 0, 0, {}, kAnyone, "List the compressors"},
    {"check", system_cmd_compressor_check, 0, 0, 0, {}, kRoot, "Look for the compressor programs again"},
};
const Menu kCompressorMenu{"compressor", 0, kCompressorCommands};

// Each label kind opens its own submenu from labels_cmd.h, so this table only links them.
constexpr Command kMiscCommands[] = {
    {"application", nullptr, 0, -1, 0, kSub, kAnyone, "Application definitions",
     &kLabelApplicationMenu},
    {"service", nullptr, 0, -1, 0, kSub, kAnyone, "Service definitions", &kLabelServiceMenu},
    {"icmp", nullptr, 0, -1, 0, kSub, kAnyone, "ICMP definitions", &kLabelIcmpMenu},
    {"protocol", nullptr, 0, -1, 0, kSub, kAnyone, "Protocol definitions", &kLabelProtocolMenu},
    {"tos", nullptr, 0, -1, 0, kSub, kAnyone, "TOS definitions", &kLabelTosMenu},
    {"flowlabel", nullptr, 0, -1, 0, kSub, kAnyone, "IPv6 FlowLabel definitions",
     &kLabelFlowlabelMenu},
    {"interface", nullptr, 0, -1, 0, kSub, kAnyone, "Interface definitions",
     &kLabelInterfaceMenu},
    {"asn", nullptr, 0, -1, 0, kSub, kAnyone, "ASN definitions", &kLabelAsnMenu},
    {"flag", nullptr, 0, -1, 0, kSub, kAnyone, "Flags", &kLabelFlagMenu},
    {"compressor", nullptr, 0, -1, 0, kSub, kAnyone, "Compressor management", &kCompressorMenu},
};
// The compressor submenu is linked after the label kinds and is the only misc entry defined in
// this file.
const Menu kMiscMenu{"misc", 0, kMiscCommands};

constexpr Command kFileCommands[] = {
    {"get", system_cmd_file_get, 1, 1, 0, "<filename>", kRoot, "Retrieve a file from the program directory"},
};
const Menu kFileMenu{"file", 0, kFileCommands};

// ------------------------------------------------------------------------------------------------
// system

Status system_cmd_rehash(Context& ctx, Args) {
  // The base directory is copied under the state mutex. The rehash message goes out whatever
  // labels_load returns, and that result becomes the command's status.
  const Status st = labels_load(ctx, locked_copy(platform::state().base_dir));
  ctx.msg(msg::kRehash);
  return st;
}

Status system_cmd_shutdown(Context& ctx, Args) {
  ctx.msg(msg::kShutdown);
  // Without a site or a user, "-" is logged in its place, so the log line always has all three
  // fields.
  std::string site = ctx.site ? std::string(ctx.site->name()) : std::string("-");
  std::string user = ctx.user ? std::string(ctx.user->name()) : std::string("-");
  std::string full = ctx.user ? std::string(ctx.user->full_name()) : std::string("-");
  platform::log_msg(platform::kLogInfo, kLogTag, msg::kShutdownLog, site.c_str(), user.c_str(), full.c_str());
  // The reply is queued before the stop is requested; kCloseConnection then ends this client's
  // connection.
  store::request_stop();
  return kCloseConnection;
}

// Only root can set options or fetch files, and those submenus are refused at this level.
constexpr Command kSystemCommands[] = {
    {"set", nullptr, 0, -1, 0, kSub, kRoot, "Set system options", &kSetMenu},
    {"get", nullptr, 0, -1, 0, kSub, kAnyone, "Get system options", &kGetMenu},
    {"show", nullptr, 0, -1, 0, kSub, kAnyone, "Show system information", &kShowMenu},
    {"misc", nullptr, 0, -1, 0, kSub, kAnyone, "Miscellaneous", &kMiscMenu},
    {"file", nullptr, 0, -1, 0, kSub, kRoot, "File retrieval", &kFileMenu},
    {"rehash", system_cmd_rehash, 0, 0, 0, {}, kRoot, "Reload the label definition files"},
    {"shutdown", system_cmd_shutdown, 0, 0, 0, {}, kRoot, "Shut the daemon down"},
};

}  // namespace

// The one table visible outside this file; every other menu is reached from its rows.
const Menu kSystemMenu{"system", 0, kSystemCommands};

}  // namespace qarvo::admin
