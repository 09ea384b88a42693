// platform/address.h: address records, the one form every IP address takes inside the daemon
// (prefix trees, flow records, domains, ACLs). 16 address bytes in network order with IPv4 kept
// IPv4-mapped (::ffff:a.b.c.d), a prefix length on the 128-bit scale (IPv4 /n is stored as 96+n)
// and a size byte that is always 16. Bits beyond the prefix length are always zero.
// No locks: an address record is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarvo::platform {

inline constexpr char kAddressLogTag[] = "address";

struct Address {
  std::uint8_t addr[16] = {};
  std::uint8_t prefix = 128;
  std::uint8_t size = 16;

  friend bool operator==(const Address&, const Address&) = default;
};

// The longest text address_format() produces, with its terminator ("ffff:...:ffff/128").
inline constexpr std::size_t kAddressTextMax = 64;

// Parses "address" or "address/length" into `out`. The address is IPv6 when the text holds a
// ':' and IPv4 otherwise; IPv4 is stored IPv4-mapped and its length raised by 96. Without a
// length the prefix is 128. Host bits beyond the prefix are cleared.
// Returns 1 for a valid address, 0 when the text is not an address, -1 with errno set when the
// address part is longer than 1024 characters (ENOSPC), the "/" is not followed by a decimal
// length (EDOM) or the length exceeds 128 (EMSGSIZE). `out` is only written on success.
int address_parse(std::string_view text, Address& out) noexcept;

// Prints the address: dotted IPv4 for an IPv4-mapped address with prefix >= 96, IPv6 text
// otherwise; "/%u" follows unless the prefix is 128 (less 96 for the IPv4 form). Returns the
// length of the text; `out` is always terminated when size > 0 (cut at size-1).
int address_print(const Address& a, char* out, std::size_t size) noexcept;
std::string address_format(const Address& a);
// The address alone, without the length suffix.
std::string address_format_host(const Address& a);

// Clears every bit beyond `prefix` and stores the prefix. A prefix longer than size*8 is logged
// at level 4 (tag "address") and leaves the record as it is; returns false then.
bool address_apply_mask(Address& a, unsigned prefix) noexcept;

// True when the first 12 bytes are ten zero bytes and two 0xff bytes.
bool address_is_v4mapped(const Address& a) noexcept;
// True when all 16 address bytes are zero.
bool address_is_zero(const Address& a) noexcept;

// Builders: an IPv4 address (host byte order) IPv4-mapped with prefix 96+prefix_v4 (bits
// beyond it cleared); 16 IPv6 bytes in network order with the given prefix.
Address address_from_ipv4(std::uint32_t ipv4, unsigned prefix_v4 = 32) noexcept;
Address address_from_ipv6(const std::uint8_t* addr16, unsigned prefix = 128) noexcept;

}  // namespace qarvo::platform
