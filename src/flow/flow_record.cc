/*
 * Converts, masks, formats and classifies the 24-byte address slots of flow records. These slots
 * hold IPv4 in IPv4-mapped form, with the prefix length on the 128 scale. The setters write the
 * mapped bytes and a scaled prefix, and the mask and print functions read the prefix back,
 * removing the 96 offset for IPv4. classify_address chooses between IPv4 and IPv6 ranges by the
 * mapped test.
 */
#include "flow/flow_record.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace qarvo::flow {

void slot_set(AddressSlot& slot, const platform::Address& address) noexcept {
  std::memcpy(slot.addr, address.addr, 16);
  slot.prefix = address.prefix;
  slot.size = address.size;
  // The zeroed pad keeps whole-slot byte comparisons, such as the one ordering ip_lo and ip_hi,
  // from seeing stale bytes.
  std::memset(slot.pad, 0, sizeof slot.pad);
}

platform::Address slot_address(const AddressSlot& slot) noexcept {
  platform::Address a;
  std::memcpy(a.addr, slot.addr, 16);
  a.prefix = slot.prefix;
  a.size = slot.size;
  return a;
}

void slot_set_ipv4(AddressSlot& slot, std::uint32_t ipv4, std::uint8_t prefix_v4) noexcept {
  std::memset(slot.addr, 0, 10);
  slot.addr[10] = 0xff;
  slot.addr[11] = 0xff;
  slot.addr[12] = static_cast<std::uint8_t>(ipv4 >> 24);
  slot.addr[13] = static_cast<std::uint8_t>(ipv4 >> 16);
  slot.addr[14] = static_cast<std::uint8_t>(ipv4 >> 8);
  slot.addr[15] = static_cast<std::uint8_t>(ipv4);
  // Example: 0xC0000201 with prefix_v4 24 gives bytes 12 to 15 of C0 00 02 01 and prefix 120. A
  // prefix_v4 above 32 is clamped, giving 128.
  slot.prefix = static_cast<std::uint8_t>(96 + (prefix_v4 > 32 ? 32 : prefix_v4));
  slot.size = 16;
}

void slot_set_ipv6(AddressSlot& slot, const std::uint8_t* addr16, std::uint8_t prefix) noexcept {
  std::memcpy(slot.addr, addr16, 16);
  slot.prefix = prefix > 128 ? 128 : prefix;
  slot.size = 16;
}

bool slot_is_v4mapped(const AddressSlot& slot) noexcept {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(slot.addr, kMapped, sizeof kMapped) == 0;
}

std::uint32_t slot_ipv4(const AddressSlot& slot) noexcept {
  return (std::uint32_t{slot.addr[12]} << 24) | (std::uint32_t{slot.addr[13]} << 16) |
         (std::uint32_t{slot.addr[14]} << 8) | std::uint32_t{slot.addr[15]};
}

void slot_apply_mask(AddressSlot& slot, std::uint8_t prefix) noexcept {
  if (prefix > 128) prefix = 128;
  // Example: prefix 20 gives full 2 and rest 4, so byte 2 keeps its top four bits (0xff00 >> 4 cut
  // to 0xf0) and bytes 3 to 15 are cleared. A rest of 0 clears byte full entirely, and prefix 128
  // gives full 16 and leaves every byte as it is.
  const unsigned full = prefix / 8;
  const unsigned rest = prefix % 8;
  if (full < 16) {
    slot.addr[full] &= static_cast<std::uint8_t>(0xff00u >> rest);
    for (unsigned i = full + 1; i < 16; ++i) slot.addr[i] = 0;
  }
  slot.prefix = prefix;
}

namespace {

int format_impl(const AddressSlot& slot, char* out, std::size_t size, bool with_prefix) noexcept {
  if (size == 0) return 0;
  char text[INET6_ADDRSTRLEN + 8];
  int n;
  // A mapped address whose prefix is below 96 has no IPv4 prefix length, so it is printed in the
  // IPv6 form.
  const bool v4 = slot_is_v4mapped(slot) && slot.prefix >= 96;
  if (v4) {
    n = 0;
    for (int i = 12; i < 16; ++i) {
      const unsigned b = slot.addr[i];
      if (b >= 100) text[n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) text[n++] = static_cast<char>('0' + b / 10 % 10);
      text[n++] = static_cast<char>('0' + b % 10);
      text[n++] = '.';
    }
    // Overwrites the '.' written after the fourth octet.
    text[--n] = '\0';
  } else {
    if (inet_ntop(AF_INET6, slot.addr, text, sizeof text) == nullptr) text[0] = '\0';
    n = static_cast<int>(std::strlen(text));
  }
  if (with_prefix && slot.prefix != 128) {
    const unsigned len = v4 ? slot.prefix - 96u : unsigned{slot.prefix};
    text[n++] = '/';
    if (len >= 100) text[n++] = static_cast<char>('0' + len / 100);
    if (len >= 10) text[n++] = static_cast<char>('0' + len / 10 % 10);
    text[n++] = static_cast<char>('0' + len % 10);
  }
  std::size_t len = static_cast<std::size_t>(n);
  // Text longer than size - 1 is cut, and the cut length is what is returned.
  if (len > size - 1) len = size - 1;
  std::memcpy(out, text, len);
  out[len] = '\0';
  return static_cast<int>(len);
}

}  // namespace

int slot_format(const AddressSlot& slot, char* out, std::size_t size) noexcept {
  return format_impl(slot, out, size, true);
}

int slot_format_address(const AddressSlot& slot, char* out, std::size_t size) noexcept {
  return format_impl(slot, out, size, false);
}

std::uint8_t classify_address(const AddressSlot& slot) noexcept {
  // Mapped addresses are tested first, so ::ffff:a.b.c.d never reaches the IPv6 ranges. The
  // all-ones broadcast is checked before the reserved range from 240 up that contains it.
  if (slot_is_v4mapped(slot)) {
    const std::uint32_t a = slot_ipv4(slot);
    if (a == 0xffffffffu) return kAddrBroadcast;
    const unsigned first = a >> 24;
    if (first == 0) return kAddrReserved;
    if (first == 127) return kAddrLoopback;
    if (first >= 224 && first <= 239) return kAddrMulticast;
    if (first >= 240) return kAddrReserved;
    return kAddrUnicast;
  }
  const std::uint8_t b0 = slot.addr[0];
  const std::uint8_t b1 = slot.addr[1];
  if (b0 == 0xff) return kAddrMulticast;
  if ((b0 & 0xe0) == 0x20) return kAddrUnicast;                 // 2000::/3
  if ((b0 & 0xfe) == 0xfc) return kAddrUnicast;                 // fc00::/7
  if (b0 == 0xfe && (b1 & 0xc0) == 0x80) return kAddrUnicast;  // fe80::/10
  return kAddrReserved;
}

}  // namespace qarvo::flow
