// The "system set" commands: the daemon settings kept in the process state.

#include <mutex>
#include <string>

#include "admin/settings.h"
#include "admin/system_handlers.h"
#include "admin/system_msg.h"
#include "cli/context.h"
#include "common/text.h"
#include "platform/state.h"
#include "platform/util.h"
#include "site/site_table.h"

namespace qarvo::admin {

using cli::Args;
using cli::Context;

namespace {

// Puts the arguments back together with one space between each, so a value that was split into
// words comes back whole, e.g. {"a", "b"} gives "a b"; no arguments give an empty string.
std::string joined(Args args) {
  std::string out;
  for (std::string_view a : args) {
    if (!out.empty()) out += ' ';
    out.append(a);
  }
  return out;
}


}  // namespace

Status system_cmd_set_cli_url(Context& ctx, Args args) {
  std::string url = joined(args);
  {
    // system_cmd_show_info reads the URLs under the same mutex; the reply is sent from the local
    // copy after the lock is released.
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

Status system_cmd_set_flow_rcvbuf(Context& ctx, Args args) {
  // The value is refused when it does not parse or falls outside 65536..1073741824; e.g. "4096"
  // gets kFlowRcvbufInvalid, while "65536" is stored.
  const auto bytes = parse_decimal<unsigned long long>(args[0]);
  if (!bytes || *bytes < msg::kFlowRcvbufMin || *bytes > msg::kFlowRcvbufMax) {
    // args are string_views, so a copy supplies the NUL-terminated text that %s needs.
    ctx.msg(msg::kFlowRcvbufInvalid, std::string(args[0]).c_str(), msg::kFlowRcvbufMin,
            msg::kFlowRcvbufMax);
    return kRefused;
  }
  platform::state().flow_rcvbuf = *bytes;
  ctx.msg(msg::kFlowRcvbuf, *bytes);
  return kOk;
}

Status system_cmd_set_cycletime(Context& ctx, Args args) {
  // iequals ignores case, so "System" and "FLOW" both match; any other word returns kRefused
  // without a message.
  if (iequals(args[0], "system")) {
    platform::state().cycle_source = 0;
    ctx.msg(msg::kCycleSystem);
    return kOk;
  }
  if (iequals(args[0], "flow")) {
    platform::state().cycle_source = 1;
    ctx.msg(msg::kCycleFlow);
    return kOk;
  }
  return kRefused;
}

Status system_cmd_set_flowrelay(Context& ctx, Args args) { return relay_configure(ctx, args[0]); }

Status system_cmd_set_identity(Context& ctx, Args args) {
  // An empty identity is refused before the lock is taken, so the stored identity stays as it was.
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
  // A name containing '/' is refused before any state changes.
  if (value.find('/') != std::string::npos) {
    ctx.msg(msg::kLanguageInvalid, value.c_str());
    return kRefused;
  }
  {
    // The global language is the Administrative site's language.
    std::lock_guard lock(platform::state_mutex());
    platform::state().language = value;
    // Process state and the global site are updated in the same locked section; when site_global()
    // returns null, only the process state changes.
    if (site::SitePtr global = site::site_global()) global->language = value;
  }
  ctx.msg(msg::kLanguage, value.c_str());
  return kOk;
}

Status system_cmd_set_sitelist(Context& ctx, Args args) {
  // bool_word decides on/off from the word, and the reply shows the value that was stored.
  const bool on = platform::bool_word(args[0]);
  platform::state().site_list = on;
  ctx.msg(msg::kSiteList, on ? "on" : "off");
  return kOk;
}

Status system_cmd_set_threads_per_analyze(Context& ctx, Args args) { return set_analysis_threads(ctx, args[0]); }

Status system_cmd_set_verbosity(Context& ctx, Args args) {
  unsigned long long v = 0;
  // A parse failure or a value above 42 is refused, e.g. "43" or "x"; "0" and "42" are accepted.
  if (!parse_u64(args[0], &v) || v > 42) {
    std::string shown(args[0]);
    ctx.msg(msg::kVerbosityInvalid, shown.c_str());
    return kRefused;
  }
  platform::state().verbosity = v;
  ctx.msg(msg::kVerbosity, v);
  return kOk;
}

}  // namespace qarvo::admin
