/*
 * Converts between text, raw IPv4/IPv6 values and Address records. In these records IPv4 sits
 * under the ::ffff: mapped prefix, with its length raised by 96. Parsing, masking and both
 * builders all end in clear_host_bits, so each record they produce has zero bits past its prefix.
 * Printing reverses the IPv4 mapping when the prefix reaches 96.
 */
#include "platform/address.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "platform/log.h"

namespace qarvo::platform {
namespace msg {
constexpr char kMaskTooLong[] =
    "applymask asked to apply a prefixlength (%u) longer than the size (%u*8=%u)\n";
}  // namespace msg

namespace {

// Bound of the stack copy in address_parse; a longer address part fails with ENOSPC.
constexpr std::size_t kMaxAddressText = 1024;
constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Zeroes whole bytes at or past the prefix and masks the one byte it splits. Example prefix 100:
// byte 12 starts at bit 96 and keeps its top 4 bits (0xff << 4 cut to 0xf0), bytes 13-15 become 0;
// prefix 128 changes nothing.
void clear_host_bits(std::uint8_t* addr, unsigned prefix) noexcept {
  for (unsigned i = 0; i < 16; ++i) {
    unsigned first_bit = i * 8;
    if (first_bit >= prefix) {
      addr[i] = 0;
    } else if (prefix - first_bit < 8) {
      addr[i] &= static_cast<std::uint8_t>(0xff << (8 - (prefix - first_bit)));
    }
  }
}

}  // namespace

int address_parse(std::string_view text, Address& out) noexcept {
  std::size_t slash = text.find('/');
  std::string_view host = text.substr(0, slash);
  if (host.size() > kMaxAddressText) {
    errno = ENOSPC;
    return -1;
  }
  // inet_pton needs a terminated string, so the address part is copied out of the view.
  char buf[kMaxAddressText + 1];
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = '\0';

  // Work on a local record so that out stays untouched on every failure path.
  Address a;
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) {
    if (inet_pton(AF_INET6, buf, a.addr) != 1) return 0;
  } else {
    std::memcpy(a.addr, kV4MappedPrefix, sizeof kV4MappedPrefix);
    if (inet_pton(AF_INET, buf, a.addr + 12) != 1) return 0;
  }

  unsigned prefix = 128;
  if (slash != std::string_view::npos) {
    std::string_view len = text.substr(slash + 1);
    if (len.empty()) {
      errno = EDOM;
      return -1;
    }
    if (len.find_first_not_of("0123456789") != std::string_view::npos) {
      errno = EDOM;
      return -1;
    }
    // Digits beyond any prefix length read as one that is too long.
    unsigned value = parse_decimal<unsigned>(len).value_or(1000);
    // An IPv4 length moves onto the 128-bit scale before the range check: /24 becomes 120, while
    // /33 becomes 129 and fails with EMSGSIZE.
    if (!v6) value += 96;
    if (value > 128) {
      errno = EMSGSIZE;
      return -1;
    }
    prefix = static_cast<unsigned>(value);
  }
  clear_host_bits(a.addr, prefix);
  a.prefix = static_cast<std::uint8_t>(prefix);
  a.size = 16;
  out = a;
  return 1;
}

namespace {

// Writes the address part; returns its length or -1.
int print_host(const Address& a, char* buf, std::size_t size, bool* as_v4) {
  *as_v4 = address_is_v4mapped(a) && a.prefix >= 96;
  // A prefix below 96 covers bits of the mapped prefix itself and has no IPv4 length, so such an
  // address is printed as IPv6.
  const char* r = *as_v4 ? inet_ntop(AF_INET, a.addr + 12, buf, static_cast<socklen_t>(size))
                         : inet_ntop(AF_INET6, a.addr, buf, static_cast<socklen_t>(size));
  return r == nullptr ? -1 : static_cast<int>(std::strlen(buf));
}

}  // namespace

int address_print(const Address& a, char* out, std::size_t size) noexcept {
  char text[kAddressTextMax];
  bool as_v4 = false;
  int n = print_host(a, text, sizeof text, &as_v4);
  if (n < 0) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  if (a.prefix != 128) {
    // The IPv4 form shows the length less 96: prefix 120 prints as /24.
    unsigned len = as_v4 ? a.prefix - 96u : a.prefix;
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "/%u", len);
  }
  if (size > 0) {
    // n stays the full length, as snprintf would return it; the copy stops at size-1 so the
    // terminator fits.
    std::size_t copy = static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
    std::memcpy(out, text, copy);
    out[copy] = '\0';
  }
  return n;
}

std::string address_format(const Address& a) {
  char text[kAddressTextMax];
  int n = address_print(a, text, sizeof text);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string address_format_host(const Address& a) {
  char text[kAddressTextMax];
  bool as_v4 = false;
  int n = print_host(a, text, sizeof text, &as_v4);
  return n < 0 ? std::string() : std::string(text, static_cast<std::size_t>(n));
}

bool address_apply_mask(Address& a, unsigned prefix) noexcept {
  // Clamped to 16 so the check never allows clearing past the 16 address bytes; the log reports
  // the unclamped size.
  unsigned size = a.size > 16 ? 16 : a.size;
  if (prefix > size * 8u) {
    log_msg(kLogWarn, kAddressLogTag, msg::kMaskTooLong, prefix, static_cast<unsigned>(a.size),
            static_cast<unsigned>(a.size) * 8u);
    return false;
  }
  clear_host_bits(a.addr, prefix);
  a.prefix = static_cast<std::uint8_t>(prefix);
  return true;
}

bool address_is_v4mapped(const Address& a) noexcept {
  return std::memcmp(a.addr, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0;
}

bool address_is_zero(const Address& a) noexcept {
  for (std::uint8_t b : a.addr) {
    if (b != 0) return false;
  }
  return true;
}

Address address_from_ipv4(std::uint32_t ipv4, unsigned prefix_v4) noexcept {
  Address a;
  std::memcpy(a.addr, kV4MappedPrefix, sizeof kV4MappedPrefix);
  a.addr[12] = static_cast<std::uint8_t>(ipv4 >> 24);
  a.addr[13] = static_cast<std::uint8_t>(ipv4 >> 16);
  a.addr[14] = static_cast<std::uint8_t>(ipv4 >> 8);
  a.addr[15] = static_cast<std::uint8_t>(ipv4);
  // prefix_v4 above 32 is capped; address_from_ipv4(0xC0A80101, 24) stores bytes c0 a8 01 00 with
  // prefix 120.
  unsigned prefix = 96 + (prefix_v4 > 32 ? 32 : prefix_v4);
  clear_host_bits(a.addr, prefix);
  a.prefix = static_cast<std::uint8_t>(prefix);
  return a;
}

Address address_from_ipv6(const std::uint8_t* addr16, unsigned prefix) noexcept {
  Address a;
  std::memcpy(a.addr, addr16, 16);
  // Capped so the stored prefix stays on the 128-bit scale.
  if (prefix > 128) prefix = 128;
  clear_host_bits(a.addr, prefix);
  a.prefix = static_cast<std::uint8_t>(prefix);
  return a;
}

}  // namespace qarvo::platform
