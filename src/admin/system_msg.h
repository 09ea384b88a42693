// admin/system_msg.h: the texts of the "system" menu's replies, shared by the files of the menu
// (system_cmd.cc, system_set.cc, system_get.cc, system_show.cc, system_file.cc, host_info.cc).
// Texts are part of the interface: copied exactly, trailing line feeds included.
#pragma once

namespace qarvo::admin::msg {
inline constexpr char kCliUrl[] = "CLI URL is now: %s\n";
inline constexpr char kFlowUrl[] = "Flow URL is now: %s\n";
// The caller must pass an unsigned long long for %llu; system_cmd_set_flow_rcvbuf passes the
// parsed value.
inline constexpr char kFlowRcvbuf[] = "Flow receive buffer size is now %llu bytes\n";
// Takes the raw argument text, then the accepted minimum and maximum as unsigned long long, filled
// from kFlowRcvbufMin and kFlowRcvbufMax.
inline constexpr char kFlowRcvbufInvalid[] =
    "Invalid flow receive buffer size '%s' (%llu to %llu bytes are accepted)\n";
// Inclusive lower bound: 65536 bytes is accepted, 65535 is refused.
inline constexpr unsigned long long kFlowRcvbufMin = 65536;
// Inclusive upper bound of 1073741824 bytes; the ull suffix makes the shift happen in unsigned
// long long.
inline constexpr unsigned long long kFlowRcvbufMax = 1ull << 30;
// Reply when the cycle source is set to "system" (cycle_source 0); kCycleFlow is the reply for
// "flow" (1).
inline constexpr char kCycleSystem[] = "Cycling based on time from System Clock\n";
inline constexpr char kCycleFlow[] = "Cycling based on time in Flow Files\n";
inline constexpr char kIdentity[] = "I am now known as: %s\n";
// Sent when the identity argument is empty, before any state changes.
inline constexpr char kIdentityEmpty[] = "Can't set an empty identity\n";
inline constexpr char kHostname[] = "My hostname is now: %s\n";
inline constexpr char kHostnameEmpty[] = "Can't set an empty hostname\n";
inline constexpr char kLanguageInvalid[] = "Language name '%s' is invalid\n";
inline constexpr char kModuleInvalid[] = "Language module '%s' is invalid\n";
inline constexpr char kLanguage[] = "Site Language is now %s\n";
inline constexpr char kSiteList[] = "Site list is now %s\n";
// The range 0 - 42 is only text here; system_cmd_set_verbosity tests v > 42 on its own, so the
// text and the test must change together.
inline constexpr char kVerbosityInvalid[] = "Invalid number (%s) given for verbosity (range: 0 - 42)\n";
inline constexpr char kVerbosity[] = "Verbosity is now %llu\n";
// Prints any string as one line, with no formatting applied to its content.
inline constexpr char kLine[] = "%s\n";
inline constexpr char kInvalidStart[] = "Invalid start specified\n";
inline constexpr char kInvalidEnd[] = "Invalid end specified\n";
inline constexpr char kOnlyColors[] = "We only have %llu colors\n";
inline constexpr char kStartAfterEnd[] = "Start is after end\n";
// Four colours as six hex digits each, zero-padded; every %06x needs an unsigned int argument.
inline constexpr char kColor[] = "#%06x #%06x #%06x #%06x\n";
inline constexpr char kNoLanguageDir[] = "Languages directory not found: %s\n";
inline constexpr char kNoLanguages[] = "No language files found!?\n";
inline constexpr char kInfoUnreadable[] = "Could not open language INFO file: %s (%s)\n";
// Used when an INFO file lacks both details; kInfoNoDescription and kInfoNoCountry cover one
// missing detail each.
inline constexpr char kInfoNoBoth[] =
    "Broken language INFO file (%s), it contains no 'description' and no 'country' details\n";
inline constexpr char kInfoNoDescription[] = "Broken language INFO file (%s), it contains no 'description' details\n";
inline constexpr char kInfoNoCountry[] = "Broken language INFO file (%s), it contains no 'country' details\n";
inline constexpr char kLanguageLine[] = "%s %s %s\n";
inline constexpr char kLanguageMissing[] = "Language %s does not exist\n";
inline constexpr char kLanguageBroken[] = "Language %s is broken\n";
inline constexpr char kModuleUnreadable[] = "Could not open language module file\n";
// The labels are padded so every colon falls in the same column; the report lines of
// system_cmd_show_info line up only while the padding is kept.
inline constexpr char kInfoRunning[] = "Running                 : %s\n";
inline constexpr char kInfoSyncing[] = "Syncing                 : %s\n";
inline constexpr char kInfoConfig[] = "Configuration File      : %s\n";
inline constexpr char kInfoBase[] = "Program Directory       : %s\n";
inline constexpr char kInfoCli[] = "URL CLI                 : %s\n";
inline constexpr char kInfoFlow[] = "URL NetFlow/IPFIX/sFlow : %s\n";
// %u takes an unsigned int, unlike the %llu lines, to which the callers cast their values.
inline constexpr char kInfoThreads[] = "Threads per Analyze     : %u\n";
inline constexpr char kInfoRelay[] = "Flow Relay              : %s\n";
inline constexpr char kInfoMgmt[] = "Management App. id      : %llu\n";
inline constexpr char kInfoVerbosity[] = "Verbosity Level         : %llu\n";
inline constexpr char kInfoThreshold[] = "Threshold Port All      : %u\n";
inline constexpr char kVersionDaemon[] = "%s Daemon\n";
inline constexpr char kVersionBased[] = "%s %s based on TORVIK\n";
inline constexpr char kVersionBuild[] = "Build Information: %s\n";
inline constexpr char kVersionOptions[] = "Build Options:: %s\n";
inline constexpr char kUnixTime[] = "%llu\n";
// " UTC" is added by the text, so the caller formats a time from gmtime_r.
inline constexpr char kStarted[] = "Started: %s UTC\n";
inline constexpr char kCurrent[] = "Current: %s UTC\n";
inline constexpr char kUtcOffset[] = "UTC Offset: %d\n";
inline constexpr char kLocalTime[] = "Local Time: %s\n";
inline constexpr char kPlatform[] = "Platform: %s\n";
inline constexpr char kRelease[] = "Release: %s\n";
// This is not a format string: uptime_line uses it as the prefix and adds the line feed itself.
inline constexpr char kUptimePrefix[] = "Uptime: ";
// Carries no line feed, so the text can sit inside a line that the caller ends.
inline constexpr char kBadUptime[] = "(bad details in /proc/version)";
inline constexpr char kNoUptime[] = "(/proc/version not available)";
inline constexpr char kCpuCount[] = "CPU Count: %u\n";
inline constexpr char kCpuModel[] = "CPU Model: %s\n";
// A label and its value, as in "MemTotal: 1024".
inline constexpr char kMemLine[] = "%s: %llu\n";
inline constexpr char kMemInvalid[] = "[/proc/meminfo contains invalid numbers]\n";
inline constexpr char kDotDot[] = "../ is not accepted in a filename\n";
inline constexpr char kOutside[] = "File %s is outside the program directory\n";
inline constexpr char kNotRegular[] = "File %s is not a regular file\n";
inline constexpr char kRehash[] = "Rehash complete\n";
inline constexpr char kShutdown[] = "Tschau, shutting down\n";
// Takes three strings, in the order the user's details are passed.
inline constexpr char kShutdownLog[] = "User %s/%s/%s ordered a shutdown\n";
}  // namespace qarvo::admin::msg
