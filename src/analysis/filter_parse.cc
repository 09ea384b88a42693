// Parsing filter text into a tree of nodes: terms joined by "and"/"or", braces, negation, and
// every what's value, with the messages a user sees for each fault.
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "analysis/filter.h"
#include "common/text.h"

namespace qarvo::analysis {
namespace msg {
// Each format's conversions are filled by the report call that uses it, in argument order. The
// %llu and %u positions are byte offsets into the filter text handed to the parser.
inline constexpr char kIpVersion[] =
    "Invalid IP version %llu, '%s' specified at %llu in expression \"%s\"\n";
inline constexpr char kIpAddress[] =
    "Invalid IP address '%s', specified at %llu in expression \"%s\"\n";
inline constexpr char kPrefix[] =
    "Could not make a prefix from '%s', specified at %llu in expression \"%s\"\n";
inline constexpr char kAclUnknown[] =
    "ACL '%s' (%llu) is not known for site %u/%s, specified at %llu in expression \"%s\"\n";
inline constexpr char kPrefixLength[] =
    "Invalid prefix length specified at %llu in expression \"%s\"\n";
inline constexpr char kTrafficType[] =
    "Invalid traffic type '%s' specified in expression \"%s\"\n";
inline constexpr char kProtocol[] = "Invalid protocol '%s' specified at %llu in expression \"%s\"\n";
inline constexpr char kApplication[] =
    "Invalid application '%s' specified at %llu in expression \"%s\"\n";
inline constexpr char kTos[] = "IPv4 ToS given is not valid, specified at %llu in expression \"%s\"\n";
inline constexpr char kFlowLabel[] =
    "IPv6 FlowLabel given is not valid, specified at %llu in expression \"%s\"\n";
inline constexpr char kNoDomain[] =
    "Can't use 'current' in expression \"%s\" when there is no domain selected\n";
inline constexpr char kDomain[] =
    "Domain number given is not valid, specified at %llu in expression \"%s\"\n";
inline constexpr char kInterface[] = "Not a valid interface number at %llu in expression \"%s\"\n";
inline constexpr char kNumber[] =
    "Number given is not valid, specified at %llu in expression \"%s\"\n";
inline constexpr char kAndOp[] =
    "AND (&) can only be used for TCP Flags, at %llu in expression \"%s\"\n";
inline constexpr char kWhat[] = "Invalid Filter What at %llu in expression \"%s\", begin: \"%s\"\n";
inline constexpr char kMode[] = "Invalid Filter Mode at %llu in expression \"%s\"\n";
inline constexpr char kSetType[] =
    "Sets of this type is not possible at %llu in expression \"%s\" (%s)\n";
inline constexpr char kSetRate[] =
    "Can't use 'set' in combination with PPS/BPS/FLOW_TEMPLATE_ID at %llu in expression \"%s\"\n";
inline constexpr char kSetAcl[] =
    "Can't use 'set' in combination with an ACL, as which part of the ACL should we set it to?, "
    "at %llu in expression \"%s\"\n";
inline constexpr char kBrace[] =
    "Mismatching brace found at depth %u while building filter from: \"%s\", start = %u, end = "
    "%u\n";
inline constexpr char kEmptyBraced[] =
    "Empty expression detected on depth %u while building filter from \"%s\", start = %u, end = "
    "%u\n";
inline constexpr char kEmptyTerm[] = "Empty filter expression at %u-%u of \"%s\"\n";
inline constexpr char kBracedNot[] = "Invalid expression of type \"(...) not ...\" in %s\n";
inline constexpr char kReturn[] =
    "A 'return' node can't be branched using 'and' or 'or' in filter: \"%s\", start = %u, end = "
    "%u, depth = %u\n";
// Faults the lists above do not cover.
inline constexpr char kTcpFlags[] = "Invalid TCP flags '%s' specified at %llu in expression \"%s\"\n";
inline constexpr char kAddrOp[] =
    "Only equal and not equal compare addresses, at %llu in expression \"%s\"\n";
inline constexpr char kJoin[] = "Expected 'and' or 'or' at %llu in expression \"%s\"\n";
inline constexpr char kDepth[] = "Braces nested too deep at %llu in expression \"%s\"\n";
inline constexpr char kTooMany[] = "Too many terms (more than %u) at %llu in expression \"%s\"\n";
}  // namespace msg

namespace {

// Braces nest at most this deep (the parser recurses once per level), and a filter has at most
// this many terms and braced parts (compiling, comparing and freeing recurse along the chains).
constexpr unsigned kMaxDepth = 64;
// The count covers the whole filter across all brace depths. Braced parts count too, because each
// one passes through term.
constexpr unsigned kMaxTerms = 1024;

using ull = unsigned long long;

// Line ends count as blanks so that the multi-line printed form reads back.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One parser handles one filter text. expression splits a range into joined terms; term handles
// negation and braces, recursing into expression one level deeper; simple reads the prefixes,
// what, mode and operand; value reads the rest. The shared failed_ flag and terms_ count persist
// across that recursion.
class Parser {
 public:
  // text_ is only a view, so the caller's text must outlive the parser. quoted_ is a
  // zero-terminated copy for the %s of messages.
  Parser(const FilterEnv& env, std::string_view text) : env_(env), text_(text), quoted_(text) {}

  // Parses [start, end) at the given depth: the first node of the chain, or nullptr after a
  // message (failed_ set).
  std::unique_ptr<FilterNode> expression(std::size_t start, std::size_t end, unsigned depth);
  bool failed() const { return failed_; }

 private:
  // failed_ is set even when there is no output sink. Callers test failed() to tell a reported
  // fault apart from a term that simply returned nothing.
  void report(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    failed_ = true;
    if (env_.out == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    env_.out->vprint(false, fmt, ap);
    va_end(ap);
  }
  const char* expr() const { return quoted_.c_str(); }

  // Advances pos over blanks without passing end, and returns the new position.
  std::size_t skip_blanks(std::size_t pos, std::size_t end) const {
    while (pos < end && is_blank(text_[pos])) ++pos;
    return pos;
  }
  // The word at pos: up to a blank, ')' or end.
  std::string_view word(std::size_t pos, std::size_t end) const {
    std::size_t e = pos;
    while (e < end && !is_blank(text_[e]) && text_[e] != ')') ++e;
    return text_.substr(pos, e - pos);
  }
  // True when the text at pos is the keyword followed by a blank, ')' or the end; pos then moves
  // past it and the blanks after it.
  bool keyword(std::size_t& pos, std::size_t end, std::string_view kw) const {
    // Checking the remaining length first keeps the substr within [pos, end).
    if (end - pos < kw.size() || !iequals(text_.substr(pos, kw.size()), kw)) return false;
    const std::size_t after = pos + kw.size();
    if (after < end && !is_blank(text_[after]) && text_[after] != ')') return false;
    pos = skip_blanks(after, end);
    return true;
  }
  // A keyword of a list at pos: its code, pos moved past it.
  std::optional<std::uint8_t> list_word(std::size_t& pos, std::size_t end,
                                        const FilterKeywordList& list) const {
    const std::string_view w = word(pos, end);
    if (w.empty()) return std::nullopt;
    const auto code = platform::keyword_value(list.words, w);
    if (!code) return std::nullopt;
    pos = skip_blanks(pos + w.size(), end);
    return static_cast<std::uint8_t>(*code);
  }

  std::unique_ptr<FilterNode> term(std::size_t& pos, std::size_t end, unsigned depth);
  std::unique_ptr<FilterNode> simple(std::size_t& pos, std::size_t end);
  bool value(FilterNode& n, std::size_t& pos, std::size_t end);
  // The faults that carry only a position.
  enum class Fault { kPrefixLength, kTos, kFlowLabel, kDomain, kInterface, kNumber };
  void report_at(Fault f, std::size_t at);
  bool number(std::string_view w, std::size_t at, std::uint64_t max, Fault fault,
              std::uint64_t& out);

  const FilterEnv& env_;
  std::string_view text_;
  std::string quoted_;
  bool failed_ = false;
  unsigned terms_ = 0;
};

// Terms are linked in the order written, with no precedence applied: each term hangs off the
// previous one by and_next or or_next, chosen by the join word between them. For example, "a and b
// or c" gives a.and_next = b and b.or_next = c.
std::unique_ptr<FilterNode> Parser::expression(std::size_t start, std::size_t end, unsigned depth) {
  std::unique_ptr<FilterNode> first;
  FilterNode* last = nullptr;
  bool last_was_and = false;
  std::size_t pos = skip_blanks(start, end);
  if (pos == end) {
    report(msg::kEmptyTerm, static_cast<unsigned>(start), static_cast<unsigned>(end), expr());
    return nullptr;
  }
  while (true) {
    const std::size_t term_start = pos;
    auto node = term(pos, end, depth);
    if (!node) {
      // term returns nullptr without reporting when the range ends right after "not" or "!". This
      // branch gives that case its message.
      if (!failed_) {
        report(msg::kEmptyTerm, static_cast<unsigned>(term_start), static_cast<unsigned>(pos),
               expr());
      }
      return nullptr;
    }
    FilterNode* raw = node.get();
    const bool joined_before = last != nullptr;
    if (last == nullptr) {
      first = std::move(node);
    } else if (last_was_and) {
      last->and_next = std::move(node);
    } else {
      last->or_next = std::move(node);
    }
    last = raw;
    if (pos == end) {
      // A return term is allowed only as the whole chain. This test catches it as the last joined
      // term; the test after the join word catches it as the first or a middle term.
      if (raw->ret && joined_before) {
        report(msg::kReturn, expr(), static_cast<unsigned>(start), static_cast<unsigned>(end),
               depth);
        return nullptr;
      }
      return first;
    }
    // term consumes any matching pair of braces, so a ')' reached here has no opening brace in
    // this range.
    if (text_[pos] == ')') {
      report(msg::kBrace, depth, expr(), static_cast<unsigned>(start), static_cast<unsigned>(end));
      return nullptr;
    }
    if (keyword(pos, end, "and")) {
      last_was_and = true;
    } else if (keyword(pos, end, "or")) {
      last_was_and = false;
    } else {
      // A braced term followed by a negation gets its own message, because "not" cannot join two
      // terms.
      if (raw->what == kWhatBraced && (istarts_with(text_.substr(pos), "not ") ||
                                       istarts_with(text_.substr(pos), "! "))) {
        report(msg::kBracedNot, expr());
      } else {
        report(msg::kJoin, static_cast<ull>(pos), expr());
      }
      return nullptr;
    }
    if (raw->ret) {
      report(msg::kReturn, expr(), static_cast<unsigned>(start), static_cast<unsigned>(end), depth);
      return nullptr;
    }
    // A join word at the end of the range has nothing to join.
    if (pos == end) {
      report(msg::kEmptyTerm, static_cast<unsigned>(pos), static_cast<unsigned>(end), expr());
      return nullptr;
    }
  }
}

// The counter rises before any early return, so terms that fail still count toward kMaxTerms.
std::unique_ptr<FilterNode> Parser::term(std::size_t& pos, std::size_t end, unsigned depth) {
  if (++terms_ > kMaxTerms) {
    report(msg::kTooMany, kMaxTerms, static_cast<ull>(pos), expr());
    return nullptr;
  }
  bool negated = false;
  if (keyword(pos, end, "!") || keyword(pos, end, "not")) negated = true;
  if (pos == end) return nullptr;
  std::unique_ptr<FilterNode> node;
  if (text_[pos] == '(') {
    // The depth check comes before the recursion into expression, so deeply nested input stops
    // with a message instead of recursing further.
    if (depth + 1 > kMaxDepth) {
      report(msg::kDepth, static_cast<ull>(pos), expr());
      return nullptr;
    }
    // The scan starts on the '(' itself, so level becomes 1 at once and close stops at the brace
    // that brings it back to 0. For "(a (b)) c", close lands on the second ')'.
    unsigned level = 0;
    std::size_t close = pos;
    for (; close < end; ++close) {
      if (text_[close] == '(') ++level;
      if (text_[close] == ')' && --level == 0) break;
    }
    if (close == end) {
      report(msg::kBrace, depth, expr(), static_cast<unsigned>(pos), static_cast<unsigned>(end));
      return nullptr;
    }
    // A pair that holds only blanks, such as "(  )", is reported at the inner depth.
    if (skip_blanks(pos + 1, close) == close) {
      report(msg::kEmptyBraced, depth + 1, expr(), static_cast<unsigned>(pos + 1),
             static_cast<unsigned>(close));
      return nullptr;
    }
    auto inner = expression(pos + 1, close, depth + 1);
    if (!inner) return nullptr;
    node = std::make_unique<FilterNode>();
    node->what = kWhatBraced;
    node->braced = std::move(inner);
    pos = skip_blanks(close + 1, end);
  } else {
    node = simple(pos, end);
    if (!node) return nullptr;
  }
  // 2 marks a negated term and 1 a plain one. Print and filter_equal compare these values, not a
  // boolean.
  node->negate = negated ? 2 : 1;
  return node;
}

// The prefixes must come in the order "return", then "set". In "set return ip ...", the word
// "return" is looked up as a what and fails with the kWhat message.
std::unique_ptr<FilterNode> Parser::simple(std::size_t& pos, std::size_t end) {
  auto n = std::make_unique<FilterNode>();
  if (keyword(pos, end, "return")) n->ret = true;
  if (keyword(pos, end, "set")) n->set = true;
  const std::size_t what_at = pos;
  const auto what = list_word(pos, end, filter_whats());
  // "none" is a listed what, but it is rejected here like an unknown word.
  if (!what || *what == kWhatNone) {
    report(msg::kWhat, static_cast<ull>(what_at), expr(),
           std::string(text_.substr(what_at, end - what_at)).c_str());
    return nullptr;
  }
  n->what = *what;
  const std::size_t mode_at = pos;
  if (const auto mode = list_word(pos, end, filter_modes())) {
    n->mode = *mode;
    const bool address_what = n->what == kWhatIp || n->what == kWhatPrefixLength;
    if (n->mode >= kModeExp && !address_what) {
      report(msg::kMode, static_cast<ull>(mode_at), expr());
      return nullptr;
    }
  }
  const std::size_t op_at = pos;
  // When no operand word is present, op keeps the node's default.
  if (const auto op = list_word(pos, end, filter_operands())) {
    n->op = *op;
    if (n->op == kOpAnd && n->what != kWhatTcpFlags) {
      report(msg::kAndOp, static_cast<ull>(op_at), expr());
      return nullptr;
    }
    // Addresses and traffic types are compared only for equality or inequality.
    if ((n->what == kWhatIp || n->what == kWhatType) && n->op != kOpEq && n->op != kOpNe) {
      report(msg::kAddrOp, static_cast<ull>(op_at), expr());
      return nullptr;
    }
  }
  // A set writes values into a flow, so whats with nothing to write are rejected, and so are the
  // rates and the template id.
  if (n->set) {
    if (n->what == kWhatTrue || n->what == kWhatFalse) {
      report(msg::kSetType, static_cast<ull>(what_at), expr(),
             std::string(filter_keyword_name(filter_whats(), n->what)).c_str());
      return nullptr;
    }
    if (n->what == kWhatPps || n->what == kWhatBps || n->what == kWhatFlowTemplateId) {
      report(msg::kSetRate, static_cast<ull>(what_at), expr());
      return nullptr;
    }
  }
  if (!value(*n, pos, end)) return nullptr;
  return n;
}

void Parser::report_at(Fault f, std::size_t at) {
  const auto pos = static_cast<ull>(at);
  switch (f) {
    case Fault::kPrefixLength:
      return report(msg::kPrefixLength, pos, expr());
    case Fault::kTos:
      return report(msg::kTos, pos, expr());
    case Fault::kFlowLabel:
      return report(msg::kFlowLabel, pos, expr());
    case Fault::kDomain:
      return report(msg::kDomain, pos, expr());
    case Fault::kInterface:
      return report(msg::kInterface, pos, expr());
    case Fault::kNumber:
      return report(msg::kNumber, pos, expr());
  }
}

// Parses a decimal value no larger than max. For example, "tos 256" fails against 0xff with the
// ToS message.
bool Parser::number(std::string_view w, std::size_t at, std::uint64_t max, Fault fault,
                    std::uint64_t& out) {
  const auto v = parse_decimal<std::uint64_t>(w);
  if (!v || *v > max) {
    report_at(fault, at);
    return false;
  }
  out = *v;
  return true;
}

// The four flag-like whats take no value word, so the next word is left for the join keyword.
bool Parser::value(FilterNode& n, std::size_t& pos, std::size_t end) {
  const std::size_t at = pos;
  switch (n.what) {
    case kWhatReceived:
    case kWhatSent:
    case kWhatTrue:
    case kWhatFalse:
      return true;
    default:
      break;
  }
  const std::string_view w = word(pos, end);
  // pos moves past the word before it is checked. On failure, the message uses at, the position
  // where the word began.
  pos = skip_blanks(pos + w.size(), end);
  const std::string ws(w);
  constexpr std::uint64_t k8 = 0xff, k16 = 0xffff, k32 = 0xffffffff, k64 = ~0ULL;
  switch (n.what) {
    case kWhatIpVersion: {
      const auto v = parse_decimal<std::uint64_t>(w);
      if (!v || (*v != 4 && *v != 6)) {
        report(msg::kIpVersion, static_cast<ull>(v.value_or(0)), ws.c_str(), static_cast<ull>(at),
               expr());
        return false;
      }
      n.number = *v;
      return true;
    }
    case kWhatIp: {
      // "acl NAME" spans two words. With no ACL source in the environment, or an empty name, n.acl
      // stays null and the name is reported as unknown.
      if (iequals(w, "acl")) {
        if (n.set) {
          report(msg::kSetAcl, static_cast<ull>(at), expr());
          return false;
        }
        const std::size_t name_at = pos;
        const std::string name(word(pos, end));
        pos = skip_blanks(pos + name.size(), end);
        n.acl = env_.acls != nullptr && !name.empty() ? env_.acls->find_acl(name) : nullptr;
        if (!n.acl) {
          report(msg::kAclUnknown, name.c_str(), 0ULL, env_.site_id, env_.site_name.c_str(),
                 static_cast<ull>(name_at), expr());
          return false;
        }
        return true;
      }
      std::string_view addr = w;
      const bool exporter =
          n.mode == kModeExp || n.mode == kModeExpSrc || n.mode == kModeExpDst;
      if (const auto atsign = w.find('@'); exporter && atsign != std::string_view::npos) {
        const auto id = parse_decimal<std::uint32_t>(w.substr(0, atsign));
        if (!id) {
          report(msg::kNumber, static_cast<ull>(at), expr());
          return false;
        }
        n.source_id = *id;
        addr = w.substr(atsign + 1);
      }
      // As the two messages show, a result of 0 means the text is not an address, and a negative
      // result means no prefix could be formed from it.
      const int r = platform::address_parse(addr, n.address);
      if (r == 0) {
        report(msg::kIpAddress, ws.c_str(), static_cast<ull>(at), expr());
        return false;
      }
      if (r < 0) {
        report(msg::kPrefix, ws.c_str(), static_cast<ull>(at), expr());
        return false;
      }
      return true;
    }
    case kWhatPrefixLength:
      return number(w, at, 128, Fault::kPrefixLength, n.number);
    case kWhatType:
      for (std::uint8_t code = 0; !filter_traffic_type_name(code).empty(); ++code) {
        if (iequals(w, filter_traffic_type_name(code))) {
          n.number = code;
          return true;
        }
      }
      report(msg::kTrafficType, ws.c_str(), expr());
      return false;
    case kWhatProtocol:
    case kWhatApplication: {
      // A decimal value from 0 to 255 is taken as is. Otherwise the name is looked up as a label:
      // "tcp" becomes the key "protocol-name-TCP", and the label's text must itself parse as a
      // number from 0 to 255.
      if (auto v = parse_decimal<std::uint8_t>(w)) {
        n.number = *v;
        return true;
      }
      if (env_.labels != nullptr && !w.empty() && w.size() < 64) {
        std::string key = n.what == kWhatProtocol ? "protocol-name-" : "application-name-";
        // Only ASCII lowercase letters are raised; every other character is copied as is.
        for (char c : w) key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        char buf[32];
        if (env_.labels->find(key, buf, sizeof buf) > 0) {
          if (auto v = parse_decimal<std::uint8_t>(buf)) {
            n.number = *v;
            return true;
          }
        }
      }
      if (n.what == kWhatProtocol) {
        report(msg::kProtocol, ws.c_str(), static_cast<ull>(at), expr());
      } else {
        report(msg::kApplication, ws.c_str(), static_cast<ull>(at), expr());
      }
      return false;
    }
    case kWhatTos:
      return number(w, at, k8, Fault::kTos, n.number);
    case kWhatFlowLabel:
      return number(w, at, 0xfffff, Fault::kFlowLabel, n.number);
    case kWhatDomain:
      // "current" takes the domain from the environment and fails when none is selected. Any other
      // word must be a 32-bit number.
      if (iequals(w, "current")) {
        if (!env_.domain) {
          report(msg::kNoDomain, expr());
          return false;
        }
        n.number = *env_.domain;
        return true;
      }
      return number(w, at, k32, Fault::kDomain, n.number);
    case kWhatInterface:
      return number(w, at, k32, Fault::kInterface, n.number);
    case kWhatIcmp:
    case kWhatPort:
    case kWhatFlowVersion:
    case kWhatFlowTemplateId:
      return number(w, at, k16, Fault::kNumber, n.number);
    case kWhatIcmpType:
    case kWhatIcmpCode:
      return number(w, at, k8, Fault::kNumber, n.number);
    case kWhatAsn:
    case kWhatSourceId:
      return number(w, at, k32, Fault::kNumber, n.number);
    case kWhatPackets:
    case kWhatOctets:
    case kWhatOctPerPkt:
    case kWhatPps:
    case kWhatBps:
      return number(w, at, k64, Fault::kNumber, n.number);
    case kWhatTcpFlags: {
      std::uint64_t mask = 0;
      bool ok = !w.empty();
      // Every character must be a flag name. "SX" fails because of the X, and an empty word fails
      // through the ok initialisation.
      for (char c : w) {
        const auto bit = platform::keyword_value(filter_tcpflags().words, std::string_view(&c, 1));
        if (!bit) ok = false;
        mask |= static_cast<std::uint64_t>(bit.value_or(0));
      }
      if (!ok) {
        report(msg::kTcpFlags, ws.c_str(), static_cast<ull>(at), expr());
        return false;
      }
      n.number = mask;
      return true;
    }
    default:
      report(msg::kWhat, static_cast<ull>(at), expr(), ws.c_str());
      return false;
  }
}

}  // namespace

// Leading and trailing blanks are trimmed first. Text that is blank or empty parses successfully
// with a null root.
FilterParse filter_parse(const FilterEnv& env, std::string_view text) {
  FilterParse result;
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && is_blank(text[start])) ++start;
  while (end > start && is_blank(text[end - 1])) --end;
  if (start == end) {
    result.ok = true;
    return result;
  }
  // The view is cut at end but keeps the leading blanks. Positions in messages therefore stay
  // offsets into the caller's original text.
  Parser p(env, text.substr(0, end));
  result.root = p.expression(start, end, 0);
  result.ok = result.root != nullptr;
  return result;
}

}  // namespace qarvo::analysis
