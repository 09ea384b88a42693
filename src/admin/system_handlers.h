// admin/system_handlers.h: the command handlers of the "system" menu and the few helpers they
// share, for the files of the menu only. system_cmd.cc holds the menu tables (with rehash,
// shutdown and the compressor commands); system_set.cc, system_get.cc, system_show.cc and
// system_file.cc hold the handlers of the sub-menus of those names.
// Locks: the settings live in the process state (platform/state.h); its string fields are read
// and written under the state mutex, held only while a field is copied or replaced.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "common/status.h"
#include "common/text.h"
#include "platform/state.h"

namespace qarvo::admin {

// What is kept of a line of a language's info file or of a /proc file; only a line's start is
// looked at.
inline constexpr std::size_t kInfoLine = 2047;

// A decimal number that fits 64 bits; nothing else is accepted.
inline bool parse_u64(std::string_view text, unsigned long long* out) {
  const auto v = parse_decimal<unsigned long long>(text);
  if (v) *out = *v;
  return v.has_value();
}

// A copy of a string field of the process state, taken under the state mutex.
inline std::string locked_copy(const std::string& field) {
  std::lock_guard lock(platform::state_mutex());
  return field;
}

// The text without leading blanks and tabs and without trailing blanks, tabs and line ends.
inline std::string trimmed(std::string s) {
  std::size_t b = s.find_first_not_of(" \t");
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// system set (system_set.cc)
Status system_cmd_set_cli_url(cli::Context& ctx, cli::Args args);
Status system_cmd_set_flow_url(cli::Context& ctx, cli::Args args);
Status system_cmd_set_flow_rcvbuf(cli::Context& ctx, cli::Args args);
Status system_cmd_set_cycletime(cli::Context& ctx, cli::Args args);
Status system_cmd_set_flowrelay(cli::Context& ctx, cli::Args args);
Status system_cmd_set_identity(cli::Context& ctx, cli::Args args);
Status system_cmd_set_hostname(cli::Context& ctx, cli::Args args);
Status system_cmd_set_language(cli::Context& ctx, cli::Args args);
Status system_cmd_set_sitelist(cli::Context& ctx, cli::Args args);
Status system_cmd_set_threads_per_analyze(cli::Context& ctx, cli::Args args);
Status system_cmd_set_verbosity(cli::Context& ctx, cli::Args args);

// system get (system_get.cc)
Status system_cmd_get_cli_url(cli::Context& ctx, cli::Args args);
Status system_cmd_get_flow_url(cli::Context& ctx, cli::Args args);
Status system_cmd_get_flow_rcvbuf(cli::Context& ctx, cli::Args args);
Status system_cmd_get_colors(cli::Context& ctx, cli::Args args);
Status system_cmd_get_identity(cli::Context& ctx, cli::Args args);
Status system_cmd_get_hostname(cli::Context& ctx, cli::Args args);
Status system_cmd_get_language(cli::Context& ctx, cli::Args args);
Status system_cmd_get_languages(cli::Context& ctx, cli::Args args);
Status system_cmd_get_locale(cli::Context& ctx, cli::Args args);
Status system_cmd_get_sitelist(cli::Context& ctx, cli::Args args);

// system show (system_show.cc; `buffers` is the collector's, in collect/collect_cmd.cc, which
// builds on this module)
Status system_cmd_show_buffers(cli::Context& ctx, cli::Args args);
Status system_cmd_show_info(cli::Context& ctx, cli::Args args);
Status system_cmd_show_version(cli::Context& ctx, cli::Args args);
Status system_cmd_show_uptime(cli::Context& ctx, cli::Args args);
Status system_cmd_show_unixtime(cli::Context& ctx, cli::Args args);
Status system_cmd_show_timeinfo(cli::Context& ctx, cli::Args args);
Status system_cmd_show_processes(cli::Context& ctx, cli::Args args);
Status system_cmd_show_threads(cli::Context& ctx, cli::Args args);
Status system_cmd_show_hostinfo(cli::Context& ctx, cli::Args args);

// system file (system_file.cc)
Status system_cmd_file_get(cli::Context& ctx, cli::Args args);

}  // namespace qarvo::admin
