#include "admin/system_cmd.h"

#include <dirent.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/compressor.h"
#include "admin/labels.h"
#include "admin/labels_cmd.h"
#include "admin/settings.h"
#include "cli/context.h"
#include "cli/interpreter.h"
#include "platform/child.h"
#include "platform/version.h"
#include "platform/log.h"
#include "platform/state.h"
#include "platform/threads.h"
#include "platform/timefmt.h"
#include "site/site_table.h"
#include "store/stop.h"

namespace qarvo::admin {
namespace msg {
constexpr char kCliUrl[] = "CLI URL is now: %s\n";
constexpr char kFlowUrl[] = "Flow URL is now: %s\n";
constexpr char kCycleSystem[] = "Cycling based on time from System Clock\n";
constexpr char kCycleFlow[] = "Cycling based on time in Flow Files\n";
constexpr char kIdentity[] = "I am now known as: %s\n";
constexpr char kIdentityEmpty[] = "Can't set an empty identity\n";
constexpr char kHostname[] = "My hostname is now: %s\n";
constexpr char kHostnameEmpty[] = "Can't set an empty hostname\n";
constexpr char kLanguageInvalid[] = "Language name '%s' is invalid\n";
constexpr char kModuleInvalid[] = "Language module '%s' is invalid\n";
constexpr char kLanguage[] = "Site Language is now %s\n";
constexpr char kSiteList[] = "Site list is now %s\n";
constexpr char kVerbosityInvalid[] = "Invalid number (%s) given for verbosity (range: 0 - 42)\n";
constexpr char kVerbosity[] = "Verbosity is now %llu\n";
constexpr char kLine[] = "%s\n";
constexpr char kInvalidStart[] = "Invalid start specified\n";
constexpr char kInvalidEnd[] = "Invalid end specified\n";
constexpr char kOnlyColors[] = "We only have %llu colors\n";
constexpr char kStartAfterEnd[] = "Start is after end\n";
constexpr char kColor[] = "#%06x #%06x #%06x #%06x\n";
constexpr char kNoLanguageDir[] = "Languages directory not found: %s\n";
constexpr char kNoLanguages[] = "No language files found!?\n";
constexpr char kInfoUnreadable[] = "Could not open language INFO file: %s (%s)\n";
constexpr char kInfoNoBoth[] =
    "Broken language INFO file (%s), it contains no 'description' and no 'country' details\n";
constexpr char kInfoNoDescription[] = "Broken language INFO file (%s), it contains no 'description' details\n";
constexpr char kInfoNoCountry[] = "Broken language INFO file (%s), it contains no 'country' details\n";
constexpr char kLanguageLine[] = "%s %s %s\n";
constexpr char kLanguageMissing[] = "Language %s does not exist\n";
constexpr char kLanguageBroken[] = "Language %s is broken\n";
constexpr char kModuleUnreadable[] = "Could not open language module file\n";
constexpr char kInfoRunning[] = "Running                 : %s\n";
constexpr char kInfoSyncing[] = "Syncing                 : %s\n";
constexpr char kInfoConfig[] = "Configuration File      : %s\n";
constexpr char kInfoBase[] = "Program Directory       : %s\n";
constexpr char kInfoCli[] = "URL CLI                 : %s\n";
constexpr char kInfoFlow[] = "URL NetFlow/IPFIX/sFlow : %s\n";
constexpr char kInfoThreads[] = "Threads per Analyze     : %u\n";
constexpr char kInfoRelay[] = "Flow Relay              : %s\n";
constexpr char kInfoMgmt[] = "Management App. id      : %llu\n";
constexpr char kInfoVerbosity[] = "Verbosity Level         : %llu\n";
constexpr char kInfoThreshold[] = "Threshold Port All      : %u\n";
constexpr char kVersionDaemon[] = "%s Daemon\n";
constexpr char kVersionBased[] = "%s %s based on TORVIK\n";
constexpr char kVersionBuild[] = "Build Information: %s\n";
constexpr char kVersionOptions[] = "Build Options:: %s\n";
constexpr char kUnixTime[] = "%llu\n";
constexpr char kStarted[] = "Started: %s UTC\n";
constexpr char kCurrent[] = "Current: %s UTC\n";
constexpr char kUtcOffset[] = "UTC Offset: %d\n";
constexpr char kLocalTime[] = "Local Time: %s\n";
constexpr char kPlatform[] = "Platform: %s\n";
constexpr char kRelease[] = "Release: %s\n";
constexpr char kUptimePrefix[] = "Uptime: ";
constexpr char kBadUptime[] = "(bad details in /proc/version)";
constexpr char kNoUptime[] = "(/proc/version not available)";
constexpr char kCpuCount[] = "CPU Count: %u\n";
constexpr char kCpuModel[] = "CPU Model: %s\n";
constexpr char kMemLine[] = "%s: %llu\n";
constexpr char kMemInvalid[] = "[/proc/meminfo contains invalid numbers]\n";
constexpr char kDotDot[] = "../ is not accepted in a filename\n";
constexpr char kOutside[] = "File %s is outside the program directory\n";
constexpr char kNotRegular[] = "File %s is not a regular file\n";
constexpr char kRehash[] = "Rehash complete\n";
constexpr char kShutdown[] = "Tschau, shutting down\n";
constexpr char kShutdownLog[] = "User %s/%s/%s ordered a shutdown\n";
}  // namespace msg

const unsigned kColors[32][4] = {
    {0x999999, 0xdedede, 0xefefef, 0xcccccc}, {0xdc0005, 0xff292e, 0xff8d90, 0xffcfd0},
    {0x39ec00, 0x8dff69, 0xacff91, 0xdbffcf}, {0x0039d0, 0x4b7cff, 0x85a7ff, 0xcfdcff},
    {0xd31dff, 0xeea5ff, 0xf2b9ff, 0xf8d9ff}, {0xd0cd00, 0xfffd43, 0xfffd6f, 0xffffc7},
    {0x048014, 0x06b01c, 0x72e280, 0xc0f2c7}, {0x00e2e2, 0x73fcff, 0xa9ffff, 0xd9ffff},
    {0xc68200, 0xffb82f, 0xffce71, 0xffe9bd}, {0x008040, 0x4ca679, 0x96cbb0, 0xc6e3d4},
    {0xa080ff, 0xbca6ff, 0xd8cbff, 0xeae3ff}, {0x804000, 0xa6794c, 0xcbb096, 0xe3d4c6},
    {0xff80ff, 0xffa6ff, 0xffcbff, 0xffe3ff}, {0x00c060, 0x4cd38f, 0x96e5be, 0xc6f1db},
    {0x00c0c0, 0x4cd3d3, 0x96e5e5, 0xc6f1f1}, {0x006080, 0x4c8fa6, 0x96becb, 0xc6dbe3},
    {0x008000, 0x4ca64c, 0x96cb96, 0xc6e3c6}, {0x306080, 0x6e8fa6, 0xaabecb, 0xd1dbe3},
    {0x73d5b7, 0x9de2cc, 0xc5eee1, 0xe0f6ef}, {0x1d3065, 0x606e93, 0xa2aac0, 0xccd1dd},
    {0x327054, 0x6f9b87, 0xabc4b9, 0xd1dfd9}, {0x8143fb, 0xa77bfc, 0xcbb2fd, 0xe3d5fe},
    {0xc05420, 0xd38762, 0xe5b9a3, 0xf1d9cd}, {0xe8e925, 0xeff066, 0xf6f6a5, 0xfaface},
    {0x8a1275, 0xad599e, 0xcf9dc6, 0xe5cae0}, {0x38701c, 0x739b60, 0xadc4a2, 0xd3dfcc},
    {0x36654c, 0x347128, 0x59522c, 0x355333}, {0x235038, 0x3a5e3f, 0x264a26, 0x25332d},
    {0x4b6938, 0x77622c, 0x64374d, 0x775f2f}, {0x274425, 0x2e596c, 0x395376, 0x57655c},
    {0x5c3c4d, 0x4e4839, 0x4e3b35, 0x587037}, {0x5c4874, 0x55454d, 0x673600, 0x00e3ff},
};

std::string uptime_line(const char* prefix, unsigned long long seconds) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s%u days %02u:%02u:%02u\n", prefix, static_cast<unsigned>(seconds / 86400),
                static_cast<unsigned>(seconds / 3600 % 24), static_cast<unsigned>(seconds / 60 % 60),
                static_cast<unsigned>(seconds % 60));
  return buf;
}

#ifndef QARVO_GIT_REV
#define QARVO_GIT_REV "unknown"
#endif
#ifndef QARVO_BUILD_TYPE
#define QARVO_BUILD_TYPE "unknown"
#endif

std::string build_information() {
  return std::string("g++ ") + __VERSION__ + ", C++" + std::to_string(__cplusplus / 100 % 100) + ", " +
         QARVO_BUILD_TYPE + " build, git " + QARVO_GIT_REV + ", built " + __DATE__ + " " + __TIME__;
}

namespace {

using cli::Args;
using cli::Command;
using cli::Context;
using cli::Menu;
using namespace cli::perm;
constexpr auto kSub = cli::kSubmenuHelp;

std::string joined(Args args) {
  std::string out;
  for (std::string_view a : args) {
    if (!out.empty()) out += ' ';
    out.append(a);
  }
  return out;
}

bool parse_u64(std::string_view text, unsigned long long* out) {
  if (text.empty() || text.size() > 20) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned long long next = v * 10 + static_cast<unsigned>(c - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  *out = v;
  return true;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string locked_copy(const std::string& field) {
  std::lock_guard lock(platform::state_mutex());
  return field;
}

// ------------------------------------------------------------------------------------------------
// system set

Status system_cmd_set_cli_url(Context& ctx, Args args) {
  std::string url = joined(args);
  {
    std::lock_guard lock(platform::state_mutex());
    platform::state().cli_url = url;
  }
  ctx.msg(msg::kCliUrl, url.c_str());
  return kOk;
}

Status system_cmd_set_flow_url(Context& ctx, Args args) {
  std::string url = joined(args);
  {
    std::lock_guard lock(platform::state_mutex());
    platform::state().flow_url = url;
  }
  ctx.msg(msg::kFlowUrl, url.c_str());
  return kOk;
}

Status system_cmd_set_cycletime(Context& ctx, Args args) {
  if (equal_nocase(args[0], "system")) {
    platform::state().cycle_source = 0;
    ctx.msg(msg::kCycleSystem);
    return kOk;
  }
  if (equal_nocase(args[0], "flow")) {
    platform::state().cycle_source = 1;
    ctx.msg(msg::kCycleFlow);
    return kOk;
  }
  return kRefused;
}

Status system_cmd_set_flowrelay(Context& ctx, Args args) { return relay_configure(ctx, args[0]); }

Status system_cmd_set_identity(Context& ctx, Args args) {
  if (args[0].empty()) {
    ctx.msg(msg::kIdentityEmpty);
    return kRefused;
  }
  std::string value(args[0]);
  {
    std::lock_guard lock(platform::state_mutex());
    platform::state().identity = value;
  }
  ctx.msg(msg::kIdentity, value.c_str());
  return kOk;
}

Status system_cmd_set_hostname(Context& ctx, Args args) {
  if (args[0].empty()) {
    ctx.msg(msg::kHostnameEmpty);
    return kRefused;
  }
  std::string value(args[0]);
  {
    std::lock_guard lock(platform::state_mutex());
    platform::state().hostname = value;
  }
  ctx.msg(msg::kHostname, value.c_str());
  return kOk;
}

Status system_cmd_set_language(Context& ctx, Args args) {
  std::string value(args[0]);
  if (value.find('/') != std::string::npos) {
    ctx.msg(msg::kLanguageInvalid, value.c_str());
    return kRefused;
  }
  {
    // The global language is the Administrative site's language.
    std::lock_guard lock(platform::state_mutex());
    platform::state().language = value;
    if (site::SitePtr global = site::site_global()) global->language = value;
  }
  ctx.msg(msg::kLanguage, value.c_str());
  return kOk;
}

Status system_cmd_set_sitelist(Context& ctx, Args args) {
  std::string value(args[0]);
  bool on = false;
  for (const char* word : {"yes", "true", "on", "enabled", "female", "1"})
    if (strcasecmp(value.c_str(), word) == 0) on = true;
  platform::state().site_list = on;
  ctx.msg(msg::kSiteList, on ? "on" : "off");
  return kOk;
}

Status system_cmd_set_threads_per_analyze(Context& ctx, Args args) { return set_analysis_threads(ctx, args[0]); }

Status system_cmd_set_verbosity(Context& ctx, Args args) {
  unsigned long long v = 0;
  if (!parse_u64(args[0], &v) || v > 42) {
    std::string shown(args[0]);
    ctx.msg(msg::kVerbosityInvalid, shown.c_str());
    return kRefused;
  }
  platform::state().verbosity = v;
  ctx.msg(msg::kVerbosity, v);
  return kOk;
}

constexpr Command kSetCommands[] = {
    {"cli_url", system_cmd_set_cli_url, 1, -1, 0, "<url> [<url> ...]", kRoot, "Set the CLI endpoints"},
    {"flow_url", system_cmd_set_flow_url, 1, -1, 0, "<url> [<url> ...]", kRoot,
     "Set the flow export endpoints"},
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
const Menu kSetMenu{"set", 0, kSetCommands};

// ------------------------------------------------------------------------------------------------
// system get

Status system_cmd_get_cli_url(Context& ctx, Args) {
  ctx.data(msg::kLine, locked_copy(platform::state().cli_url).c_str());
  return kOk;
}

Status system_cmd_get_flow_url(Context& ctx, Args) {
  ctx.data(msg::kLine, locked_copy(platform::state().flow_url).c_str());
  return kOk;
}

// The range is inclusive. An end of 32 (one past the table, as "all 32 colours" reads) is taken
// as the last entry; only an end above 32 is refused.
Status system_cmd_get_colors(Context& ctx, Args args) {
  constexpr unsigned long long kCount = std::size(kColors);
  unsigned long long start = 0, end = kCount - 1;
  if (args.size() >= 1 && !parse_u64(args[0], &start)) {
    ctx.msg(msg::kInvalidStart);
    return kRefused;
  }
  if (args.size() >= 2) {
    if (!parse_u64(args[1], &end)) {
      ctx.msg(msg::kInvalidEnd);
      return kRefused;
    }
    if (end > kCount) {
      ctx.msg(msg::kOnlyColors, kCount);
      return kRefused;
    }
    end = std::min(end, kCount - 1);
  }
  if (start > end) {
    ctx.msg(msg::kStartAfterEnd);
    return kRefused;
  }
  for (unsigned long long i = start; i <= end; ++i)
    ctx.data(msg::kColor, kColors[i][0], kColors[i][1], kColors[i][2], kColors[i][3]);
  return kOk;
}

Status system_cmd_get_identity(Context& ctx, Args) {
  ctx.data(msg::kLine, locked_copy(platform::state().identity).c_str());
  return kOk;
}

Status system_cmd_get_hostname(Context& ctx, Args) {
  ctx.data(msg::kLine, locked_copy(platform::state().hostname).c_str());
  return kOk;
}

Status system_cmd_get_language(Context& ctx, Args) {
  ctx.data(msg::kLine, locked_copy(platform::state().language).c_str());
  return kOk;
}

struct LanguageInfo {
  bool readable = false;
  int err = 0;
  std::optional<std::string> description;
  std::optional<std::string> country;
};

std::string trimmed(std::string s) {
  std::size_t b = s.find_first_not_of(" \t");
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

LanguageInfo read_language_info(const std::string& info_path) {
  LanguageInfo info;
  std::FILE* f = std::fopen(info_path.c_str(), "re");
  if (f == nullptr) {
    info.err = errno;
    return info;
  }
  info.readable = true;
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (strncasecmp(line, "description:", 12) == 0 && !info.description) info.description = trimmed(line + 12);
    if (strncasecmp(line, "country:", 8) == 0 && !info.country) info.country = trimmed(line + 8);
  }
  std::fclose(f);
  return info;
}

std::string languages_dir() { return locked_copy(platform::state().base_dir) + "/languages"; }

Status system_cmd_get_languages(Context& ctx, Args) {
  const std::string dir = languages_dir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ctx.msg(msg::kNoLanguageDir, dir.c_str());
    return kFailed;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  unsigned listed = 0;
  for (const std::string& name : names) {
    const std::string info_path = dir + "/" + name + "/INFO";
    LanguageInfo info = read_language_info(info_path);
    if (!info.readable) {
      ctx.msg(msg::kInfoUnreadable, info_path.c_str(), std::strerror(info.err));
    } else if (!info.description && !info.country) {
      ctx.msg(msg::kInfoNoBoth, info_path.c_str());
    } else if (!info.description) {
      ctx.msg(msg::kInfoNoDescription, info_path.c_str());
    } else if (!info.country) {
      ctx.msg(msg::kInfoNoCountry, info_path.c_str());
    } else {
      ctx.data(msg::kLanguageLine, name.c_str(), info.description->c_str(), info.country->c_str());
      ++listed;
    }
  }
  if (listed == 0 && names.empty()) {
    ctx.msg(msg::kNoLanguages);
    return Status{304};
  }
  return kOk;
}

Status system_cmd_get_locale(Context& ctx, Args args) {
  const std::string language(args[0]), module(args[1]);
  if (language.find('/') != std::string::npos) {
    ctx.msg(msg::kLanguageInvalid, language.c_str());
    return kRefused;
  }
  if (module.find('/') != std::string::npos) {
    ctx.msg(msg::kModuleInvalid, module.c_str());
    return kRefused;
  }
  const std::string dir = languages_dir() + "/" + language;
  struct stat st {};
  if (language.empty() || language == "." || language == ".." || ::stat(dir.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    ctx.msg(msg::kLanguageMissing, language.c_str());
    return kNotFound;
  }
  LanguageInfo info = read_language_info(dir + "/INFO");
  if (!info.readable || !info.description || !info.country) {
    ctx.msg(msg::kLanguageBroken, language.c_str());
    return kFailed;
  }
  std::FILE* f = std::fopen((dir + "/" + module + ".txt").c_str(), "re");
  if (f == nullptr) {
    ctx.msg(msg::kModuleUnreadable);
    return kNotFound;
  }
  char buf[4096];
  std::size_t n;
  std::string text;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  ctx.data("%s", text.c_str());
  return kOk;
}

Status system_cmd_get_sitelist(Context& ctx, Args) {
  ctx.data(msg::kLine, platform::state().site_list ? "yes" : "no");
  return kOk;
}

constexpr Command kGetCommands[] = {
    {"cli_url", system_cmd_get_cli_url, 0, 0, 0, {}, kRoot, "Show the CLI endpoints"},
    {"flow_url", system_cmd_get_flow_url, 0, 0, 0, {}, kRoot, "Show the flow export endpoints"},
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

// ------------------------------------------------------------------------------------------------
// system show

Status system_cmd_show_info(Context& ctx, Args) {
  const auto& s = platform::state();
  std::string config, base, cli, flow;
  {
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

unsigned long long daemon_uptime() {
  long long now = static_cast<long long>(std::time(nullptr));
  long long up = now - platform::state().start_time;
  return up < 0 ? 0 : static_cast<unsigned long long>(up);
}

Status system_cmd_show_uptime(Context& ctx, Args) {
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

Status system_cmd_show_hostinfo(Context& ctx, Args) {
  struct utsname u {};
  if (::uname(&u) == 0) {
    ctx.data(msg::kPlatform, u.sysname);
    ctx.data(msg::kRelease, u.release);
  }
  if (std::FILE* f = std::fopen("/proc/uptime", "re")) {
    double up = 0;
    if (std::fscanf(f, "%lf", &up) == 1 && up >= 0)
      ctx.data("%s", uptime_line(msg::kUptimePrefix, static_cast<unsigned long long>(up)).c_str());
    else
      ctx.data("%s%s\n", msg::kUptimePrefix, msg::kBadUptime);
    std::fclose(f);
  } else {
    ctx.data("%s%s\n", msg::kUptimePrefix, msg::kNoUptime);
  }
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  ctx.data(msg::kCpuCount, static_cast<unsigned>(cpus > 0 ? cpus : 0));
  if (std::FILE* f = std::fopen("/proc/cpuinfo", "re")) {
    char line[2048];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (strncasecmp(line, "model name", 10) != 0) continue;
      const char* colon = std::strchr(line, ':');
      if (colon) ctx.data(msg::kCpuModel, trimmed(colon + 1).c_str());
      break;
    }
    std::fclose(f);
  }
  if (std::FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[1024];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "Mem", 3) != 0) continue;
      const char* colon = std::strchr(line, ':');
      if (colon == nullptr) continue;
      std::string name(line, static_cast<std::size_t>(colon - line));
      char* end = nullptr;
      errno = 0;
      unsigned long long value = std::strtoull(colon + 1, &end, 10);
      if (end == colon + 1 || errno != 0) {
        ctx.data(msg::kMemInvalid);
        continue;
      }
      ctx.data(msg::kMemLine, name.c_str(), value);
    }
    std::fclose(f);
  }
  if (platform::CommandReader lsb; lsb.open("lsb_release -a 2>/dev/null")) {
    char line[1024];
    while (std::fgets(line, sizeof line, lsb.stream()) != nullptr) ctx.data("%s", line);
  }
  return kOk;
}

constexpr Command kShowCommands[] = {
    {"buffers", nullptr, 0, 0, 0, {}, kAdmin, "Show the flow buffers"},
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
Status system_cmd_compressor_check(Context& ctx, Args) { return compressor_discover(ctx); }

constexpr Command kCompressorCommands[] = {
    {"list", system_cmd_compressor_list, 0, 0, 0, {}, kAnyone, "List the compressors"},
    {"check", system_cmd_compressor_check, 0, 0, 0, {}, kRoot, "Look for the compressor programs again"},
};
const Menu kCompressorMenu{"compressor", 0, kCompressorCommands};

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
const Menu kMiscMenu{"misc", 0, kMiscCommands};

// ------------------------------------------------------------------------------------------------
// system file

Status system_cmd_file_get(Context& ctx, Args args) {
  const std::string name(args[0]);
  if (name.find("../") != std::string::npos) {
    ctx.msg(msg::kDotDot);
    return kRefused;
  }
  // The file must lie below the program directory once every symbolic link is resolved.
  const std::string base = locked_copy(platform::state().base_dir);
  char real_base[PATH_MAX], real_file[PATH_MAX];
  std::string path = base + "/" + name;
  if (::realpath(base.c_str(), real_base) == nullptr) {
    ctx.msg(msg::kOutside, name.c_str());
    return kRefused;
  }
  if (::realpath(path.c_str(), real_file) != nullptr) {
    std::string root = real_base;
    if (root.back() != '/') root += '/';
    if (std::strncmp(real_file, root.c_str(), root.size()) != 0) {
      ctx.msg(msg::kOutside, name.c_str());
      return kRefused;
    }
    path = real_file;
    // Only a regular file has a length to announce in the reply header; a directory, device or
    // FIFO is refused here, before any header goes out.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      ctx.msg(msg::kNotRegular, name.c_str());
      return kRefused;
    }
  }
  // A missing file is reported by the reply ("Could not stat requested file").
  ctx.binary_file = path;
  return kOk;
}

constexpr Command kFileCommands[] = {
    {"get", system_cmd_file_get, 1, 1, 0, "<filename>", kRoot, "Retrieve a file from the program directory"},
};
const Menu kFileMenu{"file", 0, kFileCommands};

// ------------------------------------------------------------------------------------------------
// system

Status system_cmd_rehash(Context& ctx, Args) {
  const Status st = labels_load(ctx, locked_copy(platform::state().base_dir));
  ctx.msg(msg::kRehash);
  return st;
}

Status system_cmd_shutdown(Context& ctx, Args) {
  ctx.msg(msg::kShutdown);
  std::string site = ctx.site ? std::string(ctx.site->name()) : std::string("-");
  std::string user = ctx.user ? std::string(ctx.user->name()) : std::string("-");
  std::string full = ctx.user ? std::string(ctx.user->full_name()) : std::string("-");
  platform::log_msg(platform::kLogInfo, kLogTag, msg::kShutdownLog, site.c_str(), user.c_str(), full.c_str());
  store::request_stop();
  return kCloseConnection;
}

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

const Menu kSystemMenu{"system", 0, kSystemCommands};

}  // namespace qarvo::admin
