// The "system show" commands: reports on the daemon (settings, version, uptime, time, threads,
// external processes) and its host (admin/host_info.h).
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "admin/host_info.h"
#include "admin/labels.h"
#include "admin/settings.h"
#include "admin/system_cmd.h"
#include "admin/system_handlers.h"
#include "admin/system_msg.h"
#include "cli/context.h"
#include "platform/state.h"
#include "platform/threads.h"
#include "platform/timefmt.h"
#include "platform/version.h"

namespace qarvo::admin {

using cli::Args;
using cli::Context;

// Splits the seconds into days, hours, minutes and seconds, e.g. 90061 gives "1 days 01:01:01\n";
// snprintf cuts the text to fit the 128-byte buffer.
std::string uptime_line(const char* prefix, unsigned long long seconds) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s%u days %02u:%02u:%02u\n", prefix, static_cast<unsigned>(seconds / 86400),
                static_cast<unsigned>(seconds / 3600 % 24), static_cast<unsigned>(seconds / 60 % 60),
                static_cast<unsigned>(seconds % 60));
  return buf;
}

#ifndef QARVO_GIT_REV
// Default when the build defines no QARVO_GIT_REV; QARVO_BUILD_TYPE below gets the same treatment.
#define QARVO_GIT_REV "unknown"
#endif
#ifndef QARVO_BUILD_TYPE
#define QARVO_BUILD_TYPE "unknown"
#endif

std::string build_information() {
  // __cplusplus / 100 % 100 turns 202002 into 2020 and then 20, which prints "C++20"; __DATE__ and
  // __TIME__ give the compile time.
  return std::string("g++ ") + __VERSION__ + ", C++" + std::to_string(__cplusplus / 100 % 100) + ", " +
         QARVO_BUILD_TYPE + " build, git " + QARVO_GIT_REV + ", built " + __DATE__ + " " + __TIME__;
}

namespace {

unsigned long long daemon_uptime() {
  long long now = static_cast<long long>(std::time(nullptr));
  long long up = now - platform::state().start_time;
  // up is negative when the clock is now earlier than start_time; such a value is shown as 0
  // rather than wrapping to a huge unsigned number.
  return up < 0 ? 0 : static_cast<unsigned long long>(up);
}

}  // namespace

Status system_cmd_show_info(Context& ctx, Args) {
  const auto& s = platform::state();
  std::string config, base, cli, flow;
  {
    // The strings are copied under the lock and printed afterwards, so ctx.data never runs while
    // state_mutex is held; the numeric fields are read with load() instead.
    std::lock_guard lock(platform::state_mutex());
    config = s.config_file;
    base = s.base_dir;
    cli = s.cli_url;
    flow = s.flow_url;
  }
  ctx.data(msg::kInfoRunning, platform::is_running() ? "yes" : "no");
  ctx.data(msg::kInfoSyncing, s.syncing ? "yes" : "no");
  ctx.data(msg::kInfoConfig, config.c_str());
  ctx.data(msg::kInfoBase, base.c_str());
  ctx.data(msg::kInfoCli, cli.c_str());
  ctx.data(msg::kInfoFlow, flow.c_str());
  ctx.data(msg::kInfoThreads, s.analysis_threads.load());
  ctx.data(msg::kInfoRelay, relay_active() ? "active" : "disabled");
  // Cast so the argument matches the %llu in kInfoMgmt.
  ctx.data(msg::kInfoMgmt, static_cast<unsigned long long>(management_application_id()));
  ctx.data(msg::kInfoVerbosity, static_cast<unsigned long long>(s.verbosity.load()));
  ctx.data(msg::kInfoThreshold, s.threshold_port_all.load());
  return kOk;
}

Status system_cmd_show_version(Context& ctx, Args) {
  ctx.data(msg::kVersionDaemon, platform::kProduct);
  ctx.data(msg::kVersionBased, platform::kDaemonName, platform::kRelease);
  ctx.data(msg::kVersionBuild, build_information().c_str());
  ctx.data(msg::kVersionOptions, "-march=i686");
  return kOk;
}

Status system_cmd_show_uptime(Context& ctx, Args) {
  // The text goes through "%s" so that its content is never read as a format string.
  ctx.data("%s", uptime_line("", daemon_uptime()).c_str());
  return kOk;
}

Status system_cmd_show_unixtime(Context& ctx, Args) {
  ctx.data(msg::kUnixTime, static_cast<unsigned long long>(std::time(nullptr)));
  return kOk;
}

Status system_cmd_show_timeinfo(Context& ctx, Args) {
  std::time_t started = static_cast<std::time_t>(platform::state().start_time);
  std::time_t now = std::time(nullptr);
  // One tm is reused: gmtime_r fills it for the two UTC lines, and localtime_r then refills it for
  // the local line, whose %Z adds the zone name.
  std::tm tm{};
  gmtime_r(&started, &tm);
  ctx.data(msg::kStarted, platform::format_time("%Y-%m-%d %H:%M:%S", tm).c_str());
  gmtime_r(&now, &tm);
  ctx.data(msg::kCurrent, platform::format_time("%Y-%m-%d %H:%M:%S", tm).c_str());
  ctx.data(msg::kUtcOffset, static_cast<int>(platform::utc_offset_now()));
  localtime_r(&now, &tm);
  ctx.data(msg::kLocalTime, platform::format_time("%Y-%m-%d %H:%M:%S %Z", tm).c_str());
  ctx.data("%s", uptime_line(msg::kUptimePrefix, daemon_uptime()).c_str());
  return kOk;
}

Status system_cmd_show_processes(Context& ctx, Args) { return platform::process_list(ctx); }
Status system_cmd_show_threads(Context& ctx, Args) { return platform::thread_list(ctx); }

Status system_cmd_show_hostinfo(Context& ctx, Args) { return host_info_report(ctx); }

}  // namespace qarvo::admin
