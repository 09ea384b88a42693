// The `system misc` label commands: every `set` stores a new definition (a second definition of
// the same key is refused), every `list` walks the store for the kind's keys.
#include "admin/labels_cmd.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "admin/labels.h"
#include "cli/context.h"
#include "common/text.h"
#include "platform/mapfile.h"
#include "platform/state.h"

namespace qarvo::admin {
namespace msg {
constexpr char kBadApplicationId[] = "Invalid number ('%s') given as an application id\n";
constexpr char kTooManyApplications[] =
    "Given number is too large, can only have 255 applications\n";
constexpr char kApplicationDefined[] = "Application %s was already defined\n";
constexpr char kAcceptedManagement[] = "Accepted Management Applications %s (%s) as %u\n";
constexpr char kAcceptedApplication[] = "Accepted %s (%s) as %u\n";
constexpr char kServiceDefined[] = "Service number %u was already defined\n";
constexpr char kAcceptedService[] = "Accepted service on port %u as %s (%s)\n";
constexpr char kServiceUnmapped[] =
    "services: port %s/%u, application %s is not mapped, ignoring\n";
constexpr char kBadIpVersion[] = "Please provide a proper IP version (ipv4|ipv6)\n";
constexpr char kIcmpDefined[] = "ICMPv%u %s was already defined\n";
constexpr char kAcceptedIcmp[] = "Accepted ICMPv%u %s as %s\n";
constexpr char kProtocolDefined[] = "Protocol %s was already defined\n";
constexpr char kAcceptedProtocol[] = "Accepted Protocol %s as %s\n";
constexpr char kAlreadyDefined[] = "%s was already defined\n";
constexpr char kAcceptedSimple[] = "Accepted %s %s as %s\n";
constexpr char kBadAsn[] =
    "Invalid ASN given (%s) (format: 16bit ASN: <num>,  32bit ASN: <num>.<num>\n";
constexpr char kAsnDefined[] = "ASN %s was already defined\n";
constexpr char kAcceptedAsn[] = "Accepted ASN %s as %s\n";
constexpr char kKeyTooLong[] = "Label key '%s' is too long (at most %u characters)\n";
constexpr char kNoneDefined[] = "None have been defined\n";
constexpr char kListWithDescription[] = "%s %s %s\n";
constexpr char kListPlain[] = "%s %s\n";
constexpr char kNoFlagsFile[] = "Could not find flags.txt in the flags directory\n";
constexpr char kNoFlags[] = "No flags found in flags.txt\n";
constexpr char kFlagLine[] = "%s\n";
}  // namespace msg

namespace {

using cli::Args;
using cli::Context;

// 400 answers a duplicate key; 304 answers a list with nothing in it.
constexpr Status kDefined{400};
constexpr Status kNothing{304};

// A decimal number of digits only that fits `max`.
std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
  // Values above max are refused, e.g. "256" with max 255 gives nullopt.
  const auto v = parse_decimal<std::uint64_t>(s);
  if (!v || *v > max) return std::nullopt;
  return v;
}

std::string upper(std::string_view s) {
  std::string u(s);
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values,
  // which the standard leaves undefined.
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

// 4 or 6 from "ipv4", "ip4", "v4" / "ipv6", "ip6", "v6" (any case).
std::optional<unsigned> parse_ip_version(std::string_view s) {
  for (std::string_view w : {"ipv4", "ip4", "v4"}) {
    if (iequals(s, w)) return 4;
  }
  for (std::string_view w : {"ipv6", "ip6", "v6"}) {
    if (iequals(s, w)) return 6;
  }
  return std::nullopt;
}

// True when every key of a definition can be stored; otherwise names the first that can't, so
// that the caller stores none of them.
bool keys_fit(Context& ctx, std::initializer_list<std::string_view> keys) {
  // Every key is checked before any put, so a definition is stored either in full or not at all.
  for (std::string_view key : keys) {
    if (key.size() > kMaxLabelKey) {
      const std::string shown(key);
      ctx.msg(msg::kKeyTooLong, shown.c_str(), static_cast<unsigned>(kMaxLabelKey));
      return false;
    }
  }
  return true;
}

// Prints every definition below `prefix`: code and value, and its description when there is one.
Status list_kind(Context& ctx, std::string_view prefix) {
  // The read access lasts the whole walk, so the description look-ups inside the callback use the
  // same locked store without taking a second lock.
  LabelAccess access(LabelAccess::Mode::kRead);
  unsigned count = 0;
  access.for_each([&](const LabelAccess::Entry& e) {
    // A key must be longer than the prefix, so the bare prefix "application-" would not count as a
    // definition.
    if (e.key.size() <= prefix.size() || e.key.substr(0, prefix.size()) != prefix) return;
    const std::string_view code = e.key.substr(prefix.size());
    // Skips the name-to-code keys and the description keys so each definition prints once:
    // "application-80" is listed with "application-80-desc" as its description, while
    // "application-name-HTTP" is skipped.
    if (code.starts_with("name-") || code.ends_with("-desc")) return;
    // Copies give zero-terminated strings for the %s formats; the views are not terminated.
    const std::string code_text(code);
    const std::string value(e.text);
    if (const auto desc = access.get(cat(e.key, "-desc"))) {
      ctx.data(msg::kListWithDescription, code_text.c_str(), value.c_str(),
               std::string(*desc).c_str());
    } else {
      ctx.data(msg::kListPlain, code_text.c_str(), value.c_str());
    }
    ++count;
  });
  if (count == 0) {
    ctx.msg(msg::kNoneDefined);
    return kNothing;
  }
  return kOk;
}

Status labels_cmd_application_set(Context& ctx, Args args) {
  const std::string name(args[0]);
  const std::string id_text(args[1]);
  const std::string desc(args[2]);
  // Parsing with a 32-bit limit first separates the messages: "300" gets the too-many message,
  // while text or a number beyond 32 bits gets the invalid-id one.
  const auto id = parse_number(args[1], 0xffffffffu);
  if (!id) {
    ctx.msg(msg::kBadApplicationId, id_text.c_str());
    return kRefused;
  }
  if (*id > 255) {
    ctx.msg(msg::kTooManyApplications);
    return kRefused;
  }
  const unsigned app = static_cast<unsigned>(*id);
  // Three keys are built: "http 80 Web" stores "application-name-HTTP" = "80", "application-80" =
  // "http" and "application-80-desc" = "Web".
  const std::string by_name = cat("application-name-", upper(name));
  const std::string by_id = "application-" + std::to_string(app);
  const std::string by_id_desc = cat(by_id, "-desc");
  if (!keys_fit(ctx, {by_name, by_id, by_id_desc})) return kRefused;
  // The name is compared without regard to case, so "netmng" also sets the management id.
  const bool management = iequals(name, "NETMNG");
  {
    LabelAccess access(LabelAccess::Mode::kWrite);
    // Only the name key is tested, so a new name with an id that is already used replaces that
    // id's name and description.
    if (access.exists(by_name)) {
      ctx.msg(msg::kApplicationDefined, name.c_str());
      return kDefined;
    }
    access.put(by_name, std::to_string(app));
    access.put(by_id, name);
    access.put(by_id_desc, desc);
    // Under the write access, so that a store replaced meanwhile can't keep a stale id.
    if (management) set_management_application_id(app);
  }
  // The reply is written after the access has released its locks.
  if (management) {
    ctx.msg(msg::kAcceptedManagement, name.c_str(), desc.c_str(), app);
  } else {
    ctx.msg(msg::kAcceptedApplication, name.c_str(), desc.c_str(), app);
  }
  return kOk;
}

Status labels_cmd_service_set(Context& ctx, Args args) {
  const std::string name(args[0]);
  const std::string port_text(args[1]);
  const std::string application(args[3]);
  const std::string desc(args[4]);
  // Ports run from 1 to 65535; 0 and larger numbers are refused with the same message used for
  // application ids.
  const auto port = parse_number(args[1], 65535);
  if (!port || *port == 0) {
    ctx.msg(msg::kBadApplicationId, port_text.c_str());
    return kRefused;
  }
  const unsigned p = static_cast<unsigned>(*port);
  const std::string key = "port-" + std::to_string(p);
  const std::string key_desc = cat(key, "-desc");
  if (!keys_fit(ctx, {key, key_desc})) return kRefused;
  std::optional<std::uint64_t> app;
  {
    LabelAccess access(LabelAccess::Mode::kWrite);
    if (access.exists(key)) {
      ctx.msg(msg::kServiceDefined, p);
      return kDefined;
    }
    // The port keys are written before the application is looked up, so they remain stored even
    // when the command ends with the unmapped reply.
    access.put(key, name);
    access.put(key_desc, desc);
    // Application set stores the id as decimal text; parsing it with a limit of 255 yields the
    // byte for the port table.
    if (const auto id = access.get(cat("application-name-", upper(application)))) {
      app = parse_number(*id, 255);
    }
  }
  if (!app) {
    ctx.msg(msg::kServiceUnmapped, name.c_str(), p, application.c_str());
    return kRefused;
  }
  // Written after the access is released; the table takes a relaxed atomic store.
  set_port_application(static_cast<std::uint16_t>(p), static_cast<std::uint8_t>(*app));
  ctx.msg(msg::kAcceptedService, p, name.c_str(), desc.c_str());
  return kOk;
}

Status labels_cmd_icmp_set(Context& ctx, Args args) {
  const auto version = parse_ip_version(args[0]);
  if (!version) {
    ctx.msg(msg::kBadIpVersion);
    return kRefused;
  }
  const std::string code(args[1]);
  const std::string desc(args[2]);
  // For example, "ipv6 128 Echo" is stored as "icmp6-128" = "Echo".
  const std::string key = "icmp" + std::to_string(*version) + "-" + code;
  if (!keys_fit(ctx, {key})) return kRefused;
  LabelAccess access(LabelAccess::Mode::kWrite);
  if (access.exists(key)) {
    ctx.msg(msg::kIcmpDefined, *version, code.c_str());
    return kDefined;
  }
  access.put(key, desc);
  ctx.msg(msg::kAcceptedIcmp, *version, code.c_str(), desc.c_str());
  return kOk;
}

Status labels_cmd_icmp_list(Context& ctx, Args args) {
  const auto version = parse_ip_version(args[0]);
  if (!version) {
    ctx.msg(msg::kBadIpVersion);
    return kRefused;
  }
  // The list prefix matches the key form written by the ICMP set command.
  return list_kind(ctx, "icmp" + std::to_string(*version) + "-");
}

Status labels_cmd_protocol_set(Context& ctx, Args args) {
  const std::string code(args[0]);
  const std::string name(args[1]);
  const std::string desc(args[2]);
  // Same three-key layout as applications: "6 tcp Transmission" gives "protocol-name-TCP" = "6",
  // "protocol-6" = "tcp" and "protocol-6-desc".
  const std::string by_name = cat("protocol-name-", upper(name));
  const std::string by_code = cat("protocol-", code);
  const std::string by_code_desc = cat(by_code, "-desc");
  if (!keys_fit(ctx, {by_name, by_code, by_code_desc})) return kRefused;
  LabelAccess access(LabelAccess::Mode::kWrite);
  if (access.exists(by_name)) {
    ctx.msg(msg::kProtocolDefined, name.c_str());
    return kDefined;
  }
  access.put(by_name, code);
  access.put(by_code, name);
  access.put(by_code_desc, desc);
  ctx.msg(msg::kAcceptedProtocol, code.c_str(), name.c_str());
  return kOk;
}

// tos, flowlabel and interface: one key "<kind>-<code>" holding the second argument.
Status set_simple(Context& ctx, Args args, std::string_view kind, const char* display) {
  const std::string code(args[0]);
  const std::string value(args[1]);
  // The code is kept as given, so "tos 0x10" and "tos 16" are different keys.
  const std::string key = cat(kind, "-", code);
  if (!keys_fit(ctx, {key})) return kRefused;
  LabelAccess access(LabelAccess::Mode::kWrite);
  if (access.exists(key)) {
    ctx.msg(msg::kAlreadyDefined, key.c_str());
    return kDefined;
  }
  access.put(key, value);
  ctx.msg(msg::kAcceptedSimple, display, code.c_str(), value.c_str());
  return kOk;
}

Status labels_cmd_tos_set(Context& ctx, Args args) { return set_simple(ctx, args, "tos", "TOS"); }
Status labels_cmd_flowlabel_set(Context& ctx, Args args) {
  return set_simple(ctx, args, "flowlabel", "IPv6 FlowLabel");
}
Status labels_cmd_interface_set(Context& ctx, Args args) {
  return set_simple(ctx, args, "iface", "Interface");
}

// "<high>.<low>" (16-bit halves) or a plain unsigned number.
bool valid_asn(std::string_view s) {
  // "1.10" passes with both halves at most 65535, "65536.1" is refused, and a dotless "4200000000"
  // passes within 32 bits.
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return parse_number(s, 0xffffffffu).has_value();
  return parse_number(s.substr(0, dot), 0xffff) && parse_number(s.substr(dot + 1), 0xffff);
}

Status labels_cmd_asn_set(Context& ctx, Args args) {
  const std::string number(args[0]);
  const std::string name(args[1]);
  const std::string desc(args[2]);
  if (!valid_asn(number)) {
    ctx.msg(msg::kBadAsn, number.c_str());
    return kRefused;
  }
  // The number text is used verbatim, so "1.10" and its plain 32-bit equivalent are separate
  // definitions.
  const std::string key = cat("asn-", number);
  const std::string key_desc = cat(key, "-desc");
  if (!keys_fit(ctx, {key, key_desc})) return kRefused;
  LabelAccess access(LabelAccess::Mode::kWrite);
  if (access.exists(key)) {
    ctx.msg(msg::kAsnDefined, number.c_str());
    return kDefined;
  }
  access.put(key, name);
  access.put(key_desc, desc);
  ctx.msg(msg::kAcceptedAsn, number.c_str(), name.c_str());
  return kOk;
}

Status labels_cmd_application_list(Context& ctx, Args) { return list_kind(ctx, "application-"); }
Status labels_cmd_service_list(Context& ctx, Args) { return list_kind(ctx, "port-"); }
Status labels_cmd_protocol_list(Context& ctx, Args) { return list_kind(ctx, "protocol-"); }
Status labels_cmd_tos_list(Context& ctx, Args) { return list_kind(ctx, "tos-"); }
Status labels_cmd_flowlabel_list(Context& ctx, Args) { return list_kind(ctx, "flowlabel-"); }
Status labels_cmd_interface_list(Context& ctx, Args) { return list_kind(ctx, "iface-"); }
Status labels_cmd_asn_list(Context& ctx, Args) { return list_kind(ctx, "asn-"); }

Status labels_cmd_flag_list(Context& ctx, Args) {
  std::string base;
  {
    // The base directory is copied under the state mutex and the lock is released before any file
    // work.
    std::lock_guard lock(platform::state_mutex());
    base = platform::state().base_dir;
  }
  const std::string path = (base.empty() ? std::string(".") : base) + "/flags/flags.txt";
  struct stat st;
  // Only a regular file counts; a directory or a missing path gets the not-found reply.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ctx.msg(msg::kNoFlagsFile);
    return kNotFound;
  }
  std::optional<platform::MappedFile> file;
  // An empty file is not mapped; both it and a failed mapping leave the text empty and end with
  // the no-flags reply.
  if (st.st_size > 0) file = platform::MappedFile::map(nullptr, path.c_str(), true);
  std::string_view text = file ? file->view() : std::string_view{};
  unsigned count = 0;
  // Each newline ends one line; a final line without a newline is still printed, a trailing
  // newline adds no empty line, and "a\n\nb" prints an empty line between a and b.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ctx.data(msg::kFlagLine, line.c_str());
    ++count;
  }
  if (count == 0) {
    ctx.msg(msg::kNoFlags);
    return kNothing;
  }
  return kOk;
}

using cli::perm::kAnyone;
using cli::perm::kRoot;

// In every table the set entries require kRoot and the list entries allow kAnyone.
constexpr cli::Command kApplicationCommands[] = {
    {"set", labels_cmd_application_set, 3, 3, 0, "<name> <id> <description>", kRoot,
     "Add/set an application definition"},
    {"list", labels_cmd_application_list, 0, 0, 0, {}, kAnyone, "List defined applications"},
};
constexpr cli::Command kServiceCommands[] = {
    {"set", labels_cmd_service_set, 5, 5, 0, "<name> <id> <protocol> <application> <description>",
     kRoot, "Add/set a service definition"},
    {"list", labels_cmd_service_list, 0, 0, 0, {}, kAnyone, "List defined services"},
};
constexpr cli::Command kIcmpCommands[] = {
    {"set", labels_cmd_icmp_set, 3, 3, 0, "<version> <code> <description>", kRoot,
     "Add/set an ICMP definition"},
    {"list", labels_cmd_icmp_list, 1, 1, 0, "<version>", kAnyone, "List defined ICMPs"},
};
constexpr cli::Command kProtocolCommands[] = {
    {"set", labels_cmd_protocol_set, 3, 3, 0, "<code> <name> <description>", kRoot,
     "Add/set an Protocol definition"},
    {"list", labels_cmd_protocol_list, 0, 0, 0, {}, kAnyone, "List defined Protocols"},
};
constexpr cli::Command kTosCommands[] = {
    {"set", labels_cmd_tos_set, 2, 2, 0, "<code> <description>", kRoot,
     "Add/set a TOS definition"},
    {"list", labels_cmd_tos_list, 0, 0, 0, {}, kAnyone, "List defined TOSs"},
};
constexpr cli::Command kFlowlabelCommands[] = {
    {"set", labels_cmd_flowlabel_set, 2, 2, 0, "<code> <description>", kRoot,
     "Add/set an IPv6 FlowLabel definition"},
    {"list", labels_cmd_flowlabel_list, 0, 0, 0, {}, kAnyone, "List defined IPv6 Flowlabels"},
};
constexpr cli::Command kInterfaceCommands[] = {
    {"set", labels_cmd_interface_set, 3, 3, 0, "<code> <name> <description>", kRoot,
     "Add/set an Interface definition"},
    {"list", labels_cmd_interface_list, 0, 0, 0, {}, kAnyone, "List defined interfaces"},
};
constexpr cli::Command kAsnCommands[] = {
    {"set", labels_cmd_asn_set, 3, 3, 0, "<number> <name> <description>", kRoot,
     "Add/set an ASN definition"},
    {"list", labels_cmd_asn_list, 0, 0, 0, {}, kAnyone, "List defined ASNs"},
};
constexpr cli::Command kFlagCommands[] = {
    {"list", labels_cmd_flag_list, 0, 0, 0, {}, kAnyone, "List defined Flags"},
};

}  // namespace

// Each menu pairs its word with one of the command tables above.
const cli::Menu kLabelApplicationMenu{"application", 0, kApplicationCommands};
const cli::Menu kLabelServiceMenu{"service", 0, kServiceCommands};
const cli::Menu kLabelIcmpMenu{"icmp", 0, kIcmpCommands};
const cli::Menu kLabelProtocolMenu{"protocol", 0, kProtocolCommands};
const cli::Menu kLabelTosMenu{"tos", 0, kTosCommands};
const cli::Menu kLabelFlowlabelMenu{"flowlabel", 0, kFlowlabelCommands};
const cli::Menu kLabelInterfaceMenu{"interface", 0, kInterfaceCommands};
const cli::Menu kLabelAsnMenu{"asn", 0, kAsnCommands};
const cli::Menu kLabelFlagMenu{"flag", 0, kFlagCommands};

}  // namespace qarvo::admin
