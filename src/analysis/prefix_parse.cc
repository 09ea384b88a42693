// One prefix item: parse it and apply it to the tree.
#include "analysis/prefix_parse.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <string>

#include "analysis/prefix_list.h"
#include "common/text.h"
#include "platform/address.h"
#include "platform/log.h"

namespace qarvo::analysis {
namespace msg {
// Format strings for prefix_report, which checks them as printf formats; the arguments passed at
// each call must match them in number and type.
inline constexpr char kNestingTooDeep[] = "Not parsing %s, nesting too deep (>5))\n";
inline constexpr char kNoTop[] = "There is no top, thus can't remove %s from it\n";
inline constexpr char kNotIpPrefix[] = "Address %s is not an IP prefix\n";
inline constexpr char kBadAsn[] = "Could not convert '%s' into a 16bit or 32bit ASN\n";
inline constexpr char kUnknownKind[] = "Unknown type %u\n";
inline constexpr char kTooLong[] = "Prefixlength %u exceeds the size of the prefix %u*8=%u for %s\n";
}  // namespace msg

namespace {

// The text of a prefix of the given kind, or the reason (already written) why it is none.
std::optional<Prefix> parse_prefix(MessageSink* out, std::string_view text, unsigned kind) {
  const std::string s(text);
  if (kind == kPrefixKindAsn) {
    const auto asn = parse_asn(text);
    if (!asn) {
      prefix_report(out, msg::kBadAsn, s.c_str());
      return std::nullopt;
    }
    return prefix_from_asn(*asn);
  }
  platform::Address a;
  // Cleared so that the EMSGSIZE tested below can only come from this parse.
  errno = 0;
  const int r = platform::address_parse(text, a);
  if (r == 1) return prefix_from_address(a);
  if (r < 0 && errno == EMSGSIZE) {
    // The length as the 128-bit scale counts it (IPv4 lengths are raised by 96).
    const std::string_view len = text.substr(text.find('/') + 1);
    // An unreadable length stays ~0u, and the bound test below keeps the +96 from wrapping it.
    unsigned value = parse_decimal<unsigned>(len).value_or(~0u);
    if (text.find(':') == std::string_view::npos && value <= ~0u - 96) value += 96;
    prefix_report(out, msg::kTooLong, value, 16u, 128u, s.c_str());
    return std::nullopt;
  }
  prefix_report(out, msg::kNotIpPrefix, s.c_str());
  return std::nullopt;
}

}  // namespace

// The va_list is consumed by exactly one branch, so it is started and ended only once.
void prefix_report(MessageSink* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (out != nullptr) {
    out->vprint(false, fmt, ap);
  } else {
    platform::log_vmsg(platform::kLogWarn, kPrefixLogTag, fmt, ap);
  }
  va_end(ap);
}

// Accepted forms: "AS1.10" gives (1<<16)|10 = 65546, "as0x10" gives 16, and "65546" is read as
// decimal.
std::optional<std::uint32_t> parse_asn(std::string_view text) noexcept {
  if (istarts_with(text, "as")) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    const auto hi = parse_decimal<std::uint32_t>(text.substr(0, dot));
    const auto lo = parse_decimal<std::uint32_t>(text.substr(dot + 1));
    // Each half must fit in 16 bits, so "1.65536" is refused.
    if (!hi || !lo || *hi > 0xffff || *lo > 0xffff) return std::nullopt;
    return (*hi << 16) | *lo;
  }
  if (istarts_with(text, "0x")) {
    text.remove_prefix(2);
    std::uint32_t value = 0;
    // A bare "0x" is refused; trailing non-hex characters fail the end check below.
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
  return parse_decimal<std::uint32_t>(text);
}

namespace {

// These items are kept away from the prefix parser, so "%" or "none" is never reported as a bad
// address.
bool is_special_item(std::string_view text) noexcept {
  return istarts_with(text, "file:") || text == "%" || text == "@" || iequals(text, "none");
}

bool known_kind(MessageSink* out, unsigned kind) {
  if (kind == kPrefixKindIp || kind == kPrefixKindAsn) return true;
  prefix_report(out, msg::kUnknownKind, kind);
  return false;
}

}  // namespace

PrefixInsert prefix_parse_insert(MessageSink* out, std::string_view text,
                                 const PrefixItemArgs& args) {
  PrefixInsert r;
  // No report here: the list reader then flushes its pending inserts and hands the line to
  // prefix_parse_item.
  if (is_special_item(text) || (!text.empty() && text[0] == '-')) return r;
  r.is_insert = true;
  // An unknown kind is still an insert, but with ok false, so the line is reported as bad.
  if (!known_kind(out, args.kind)) return r;
  r.value = args.accept;
  if (!text.empty() && (text[0] == '+' || text[0] == '!')) {
    if (text[0] == '!') r.value = args.reject;
    text.remove_prefix(1);
  }
  const auto p = parse_prefix(out, text, args.kind);
  if (!p) return r;
  r.prefix = *p;
  r.ok = true;
  return r;
}

Status prefix_parse_item(MessageSink* out, PrefixTree& tree, std::string_view text,
                         const PrefixItemArgs& args, unsigned nesting) {
  if (istarts_with(text, "file:")) {
    const std::string_view name = text.substr(5);
    // With nesting 1 for a list named directly, a file at level 5 can no longer open another one.
    if (nesting + 1 > kPrefixMaxNesting) {
      prefix_report(out, msg::kNestingTooDeep, std::string(name).c_str());
      return kRefused;
    }
    return prefix_list_read(out, tree, name, args, nesting + 1);
  }
  if (text == "%") {
    tree.remove_dummies();
    return kOk;
  }
  if (text == "@") {
    tree.normalise();
    return kOk;
  }
  if (iequals(text, "none")) {
    // Only nodes carrying the accept value are removed; reject entries stay.
    tree.remove_value(args.accept);
    return kOk;
  }
  if (!text.empty() && text[0] == '-') {
    if (!known_kind(out, args.kind)) return kRefused;
    text.remove_prefix(1);
    const auto p = parse_prefix(out, text, args.kind);
    if (!p) return kRefused;
    // On a non-empty tree, removing a prefix that is absent still returns 200, because remove's
    // result is ignored.
    if (tree.empty()) {
      prefix_report(out, msg::kNoTop, std::string(text).c_str());
      return kRefused;
    }
    tree.remove(*p);
    return kOk;
  }
  const PrefixInsert ins = prefix_parse_insert(out, text, args);
  if (!ins.ok) return kRefused;
  tree.insert(ins.prefix, ins.value);
  // Normalising after each insert keeps every node below one default prefix of its size.
  tree.normalise();
  return kOk;
}

}  // namespace qarvo::analysis
