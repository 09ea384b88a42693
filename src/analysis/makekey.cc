/*
 * Builds aspect keys from one word per component, starting from one zero-filled key. Each
 * component's slot is found by summing the widths before it. Numbers and AS numbers are written
 * into every key built so far, while address words are resolved into addresses that multiply the
 * key set. Keys mixing IPv4 and IPv6 in their resolved "ip" components are dropped, and the rest
 * are written as hex. SystemResolver, returned by system_resolver, resolves through getaddrinfo.
 */
#include "analysis/makekey.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "common/text.h"

namespace qarvo::analysis {
namespace {

namespace msg {
inline constexpr char kCountMismatch[] =
    "Selected aspects has %u components but only %u components where given for making a key "
    "from\n";
inline constexpr char kBad8[] = "Invalid 8-bit number provided for component %u (%s)\n";
inline constexpr char kBad16[] = "Invalid 16-bit number provided for component %u (%s)\n";
inline constexpr char kBad32[] = "Invalid 32-bit number provided for component %u (%s)\n";
inline constexpr char kBad64[] = "Invalid 64-bit number provided for component %u (%s)\n";
inline constexpr char kBadAsn[] = "Unknown ASN format given for component %u (%s)\n";
inline constexpr char kBadPrefix[] = "Error in prefixlength of component %u, host '%s'\n";
inline constexpr char kResolveFailed[] = "Error while resolving component %u, host '%s': %s (%d)\n";
inline constexpr char kTooMany[] =
    "Too many combinations when resolving component %u (%s) [keys=%u, count=%u, maxkeys=%u]\n";
inline constexpr char kNoTranslation[] =
    "We don't support translation yet for component %u, name %s, itemtype %s\n";
inline constexpr char kNoKeys[] = "No keys could be created from the given components\n";
}  // namespace msg

using flow::ValueType;
using Key = std::vector<std::uint8_t>;

// "0x" (or "0X") and hex digits, or decimal digits; the whole word, at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view word, std::uint64_t max) noexcept {
  // "0x" is taken as a hex prefix only when a digit follows, so "0x" alone is read as decimal and
  // fails.
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  // Signs are rejected before conversion, so "+5" and "-5" both fail.
  if (word.empty() || word[0] == '+' || word[0] == '-') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  // The word must be consumed whole and fit under max: "300" against the 8-bit max of 255 fails,
  // as does "12abc".
  if (ec != std::errc() || end != word.data() + word.size() || value > max) return std::nullopt;
  return value;
}

// "[as]H.L" (each at most 65535), "[as]0x..." or "[as]N", all within 32 bits.
std::optional<std::uint32_t> parse_asn(std::string_view word) noexcept {
  if (istarts_with(word, "as")) word.remove_prefix(2);
  const std::size_t dot = word.find('.');
  if (dot != std::string_view::npos) {
    const auto high = parse_decimal<std::uint32_t>(word.substr(0, dot));
    const auto low = parse_decimal<std::uint32_t>(word.substr(dot + 1));
    if (!high || !low || *high > 0xffff || *low > 0xffff) return std::nullopt;
    // The dotted form "as1.10" gives 1 << 16 | 10 = 65546.
    return *high << 16 | *low;
  }
  const auto v = parse_number(word, 0xffffffffu);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Integers go into keys in host byte order at the field's width.
void put_host(std::uint8_t* to, std::uint64_t value, unsigned width) noexcept {
  // Widths 1, 2 and 4 store exactly that many bytes. Any other width copies at most 8 bytes of the
  // 64-bit value and leaves later bytes as they were.
  switch (width) {
    case 1: {
      const auto v = static_cast<std::uint8_t>(value);
      std::memcpy(to, &v, 1);
      break;
    }
    case 2: {
      const auto v = static_cast<std::uint16_t>(value);
      std::memcpy(to, &v, 2);
      break;
    }
    case 4: {
      const auto v = static_cast<std::uint32_t>(value);
      std::memcpy(to, &v, 4);
      break;
    }
    default: {
      std::memcpy(to, &value, std::min<unsigned>(width, 8));
      break;
    }
  }
}

// The bits of a value type read as a plain number; 0: not a plain number.
unsigned number_bits(ValueType t) noexcept {
  switch (t) {
    case ValueType::kU8:
    case ValueType::kPrefixLength:
      return 8;
    case ValueType::kU16:
    case ValueType::kPort:
    case ValueType::kDomainId:
      return 16;
    case ValueType::kU32:
    case ValueType::kInterface:  // interface indices above 65535 are common
      return 32;
    case ValueType::kU64:
      return 64;
    default:
      return 0;
  }
}

void bad_number(MessageSink& sink, unsigned bits, unsigned number, const char* word) {
  switch (bits) {
    case 8:
      sink.msg(msg::kBad8, number, word);
      break;
    case 16:
      sink.msg(msg::kBad16, number, word);
      break;
    case 32:
      sink.msg(msg::kBad32, number, word);
      break;
    default:
      sink.msg(msg::kBad64, number, word);
      break;
  }
}

// Only text and aclid have names here; every other untranslatable type is reported as "unknown".
const char* value_type_name(ValueType t) noexcept {
  switch (t) {
    case ValueType::kText:
      return "text";
    case ValueType::kAclId:
      return "aclid";
    default:
      return "unknown";
  }
}

bool is_v4mapped(const std::uint8_t* a) noexcept {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kMapped, sizeof kMapped) == 0;
}

class SystemResolver : public HostResolver {
 public:
  // IPv4 results are stored IPv4-mapped, with bytes 10 and 11 set to 0xff and the address in bytes
  // 12 to 15, so both families share one 16-byte form. Other families are skipped, and repeats are
  // dropped by a linear search that keeps the resolver's order.
  ResolvedHost resolve(const std::string& host) const override {
    ResolvedHost out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      out.error = rc;
      out.error_text = ::gai_strerror(rc);
      return out;
    }
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      platform::Address a;
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        a.addr[10] = a.addr[11] = 0xff;
        std::memcpy(a.addr + 12, &sin->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        std::memcpy(a.addr, &sin6->sin6_addr, 16);
      } else {
        continue;
      }
      if (std::find(out.addresses.begin(), out.addresses.end(), a) == out.addresses.end()) {
        out.addresses.push_back(a);
      }
    }
    ::freeaddrinfo(list);
    return out;
  }
};

}  // namespace

// A function-local static gives one shared resolver, built on the first call.
const HostResolver& system_resolver() noexcept {
  static const SystemResolver resolver;
  return resolver;
}

Status makekey(MessageSink& sink, std::span<const KeyComponent> components,
               std::span<const std::string_view> words, const HostResolver& resolver) {
  if (components.size() != words.size()) {
    sink.msg(msg::kCountMismatch, static_cast<unsigned>(components.size()),
             static_cast<unsigned>(words.size()));
    return kNotFound;
  }
  std::size_t length = 0;
  // Every component pointer is dereferenced here, so none may be null.
  for (const KeyComponent& kc : components) length += kc.component->width;

  // Starts with a single all-zero key. A "*" word leaves its bytes zero, and each resolved address
  // word multiplies this set.
  std::vector<Key> keys(1, Key(length, 0));
  std::vector<std::size_t> ip_offsets;  // resolved "ip" address components
  unsigned resolved = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const flow::Component& c = *components[i].component;
    const std::string_view word = words[i];
    const std::string word_text(word);
    const unsigned number = static_cast<unsigned>(i + 1);
    // The offset is taken before `at` advances, so "*" and every skipped word still place later
    // components correctly.
    const std::size_t offset = at;
    at += c.width;
    if (word == "*") continue;

    if (const unsigned bits = number_bits(c.type); bits != 0) {
      // For 8 bits the limit is (1 << 8) - 1 = 255; 64 bits is handled apart because shifting by
      // 64 is undefined.
      const std::uint64_t max = bits == 64 ? ~0ull : (1ull << bits) - 1;
      const auto v = parse_number(word, max);
      if (!v) {
        bad_number(sink, bits, number, word_text.c_str());
        return Status{304};
      }
      // Writes the smaller of the field's width and the type's byte count, at the same offset in
      // every key made so far.
      for (Key& k : keys) put_host(k.data() + offset, *v, std::min<unsigned>(c.width, bits / 8));
      continue;
    }
    if (c.type == ValueType::kAsn) {
      const auto v = parse_asn(word);
      if (!v) {
        sink.msg(msg::kBadAsn, number, word_text.c_str());
        return Status{304};
      }
      for (Key& k : keys) put_host(k.data() + offset, *v, c.width);
      continue;
    }
    if (c.type != ValueType::kAddress) {
      // An untranslatable type is reported but does not stop the run: its bytes stay zero and
      // later words are still processed.
      sink.msg(msg::kNoTranslation, number, std::string(c.name).c_str(), value_type_name(c.type));
      continue;
    }

    // host[/prefix]
    const std::size_t slash = word.find('/');
    const std::string host(word.substr(0, slash));
    std::optional<unsigned> prefix;
    if (slash != std::string_view::npos) {
      prefix = parse_decimal<unsigned>(word.substr(slash + 1));
      // This refuses only prefixes above 128; an IPv4 prefix above 32 is handled per address
      // below.
      if (!prefix || *prefix > 128) {
        sink.msg(msg::kBadPrefix, number, host.c_str());
        return kFailed;
      }
    }
    ResolvedHost r;
    // An over-long word fails as an unknown name without calling the resolver.
    if (word.size() > kMaxAddressWord) {
      r.error = EAI_NONAME;
      r.error_text = ::gai_strerror(EAI_NONAME);
    } else {
      r = resolver.resolve(host);
    }
    if (r.error != 0) {
      sink.msg(msg::kResolveFailed, number, host.c_str(), r.error_text.c_str(), r.error);
      return kFailed;
    }
    std::vector<platform::Address> usable;
    for (platform::Address a : r.addresses) {
      const bool v4 = is_v4mapped(a.addr);
      // An IPv4 address with a prefix above 32 is skipped rather than refused. For "host/64"
      // resolving to one IPv4 and one IPv6 address, only the IPv6 one is kept. If nothing is
      // usable, the key set becomes empty and the run ends with the no-keys message.
      if (v4 && prefix && *prefix > 32) continue;
      // Without a prefix the mask is 128; an IPv4 /24 becomes 120, and an IPv6 /48 stays 48.
      const unsigned p = !prefix ? 128 : v4 ? *prefix + 96 : *prefix;
      platform::address_apply_mask(a, p);
      usable.push_back(a);
    }
    // The product is checked before any key is built: 4 keys times 200 addresses is 800, which is
    // over 512, so the call returns 403 and writes no key.
    if (keys.size() * usable.size() > kMaxMadeKeys) {
      sink.msg(msg::kTooMany, number, word_text.c_str(), static_cast<unsigned>(keys.size()),
               static_cast<unsigned>(usable.size()), static_cast<unsigned>(kMaxMadeKeys));
      return Status{403};
    }
    std::vector<Key> next;
    next.reserve(keys.size() * usable.size());
    // Addresses form the outer loop and keys the inner one, so keys K1, K2 with addresses A, B
    // give K1A, K2A, K1B, K2B.
    for (const platform::Address& a : usable) {
      for (Key k : keys) {
        std::memcpy(k.data() + offset, a.addr, 16);
        // Byte 16 of the address slot takes the masked prefix length, matching the 17-byte address
        // layout in keys.
        k[offset + 16] = a.prefix;
        next.push_back(std::move(k));
      }
    }
    keys = std::move(next);
    ++resolved;
    // Only components whose names start with "ip" are recorded for the family check below.
    if (c.name.substr(0, 2) == "ip") ip_offsets.push_back(offset);
  }

  unsigned printed = 0;
  std::string hex;
  for (const Key& k : keys) {
    // A zero-length key, which comes from an empty component list, is skipped and so ends in the
    // no-keys message.
    if (k.empty()) continue;
    // Families are compared only after at least two address words were resolved. A key whose "ip"
    // addresses are partly IPv4-mapped and partly IPv6 is dropped.
    if (resolved >= 2) {
      bool v4 = false, v6 = false;
      for (std::size_t off : ip_offsets) (is_v4mapped(k.data() + off) ? v4 : v6) = true;
      if (v4 && v6) continue;
    }
    hex.clear();
    // Each byte becomes two lower-case hex digits, high nibble first, so 0x3f gives "3f".
    for (std::uint8_t b : k) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    sink.data("%s\n", hex.c_str());
    ++printed;
  }
  if (printed == 0) {
    sink.msg(msg::kNoKeys);
    return Status{304};
  }
  return kOk;
}

}  // namespace qarvo::analysis
