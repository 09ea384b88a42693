/*
 * Exercises the address parser, formatter, printer, mask helper and predicates. Every parsed
 * address, IPv4 included, is held as a 16-byte record, so an IPv4 length is stored as 96 plus its
 * bits. address_parse returns 1 on success, 0 for text that is not an address, and -1 with errno
 * set for a bad length or overlong input. Failed parses leave the record unchanged.
 */
#include "platform/address.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qarvo::platform {
namespace {

// One row of the parse table: the input, the expected return, the expected errno, and the expected
// printed form and stored prefix when parsing succeeds.
struct ParseCase {
  std::string_view text;
  int result;
  int err;                  // errno when result is -1
  std::string_view printed; // address_format() of the parsed record
  unsigned prefix;
};

constexpr ParseCase kParseCases[] = {
    {"10.1.2.3/24", 1, 0, "10.1.2.0/24", 120},
    {"10.1.2.3", 1, 0, "10.1.2.3", 128},
    {"10.1.2.3/32", 1, 0, "10.1.2.3", 128},
    {"10.1.2.3/0", 1, 0, "0.0.0.0/0", 96},
    {"192.168.255.255/17", 1, 0, "192.168.128.0/17", 113},
    {"2001:db8::1/32", 1, 0, "2001:db8::/32", 32},
    {"2001:db8:ffff::1/47", 1, 0, "2001:db8:fffe::/47", 47},
    {"::1", 1, 0, "::1", 128},
    {"::", 1, 0, "::", 128},
    {"::ffff:10.0.0.1", 1, 0, "10.0.0.1", 128},
    {"::ffff:10.0.0.1/120", 1, 0, "10.0.0.0/24", 120},
    {"::ffff:10.0.0.1/64", 1, 0, "::/64", 64},
    {"fe80::1/0", 1, 0, "::/0", 0},
    {"not-an-address", 0, 0, "", 0},
    {"10.1.2", 0, 0, "", 0},
    {"1:2:3", 0, 0, "", 0},
    {"", 0, 0, "", 0},
    {"10.1.2.3/", -1, EDOM, "", 0},
    {"10.1.2.3/x", -1, EDOM, "", 0},
    {"10.1.2.3/99999x", -1, EDOM, "", 0},
    {"10.1.2.3/-1", -1, EDOM, "", 0},
    {"10.1.2.3/33", -1, EMSGSIZE, "", 0},
    {"::1/129", -1, EMSGSIZE, "", 0},
    {"::1/99999999999999999999", -1, EMSGSIZE, "", 0},
};

TEST(Address, ParseAndPrintTable) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(std::string(c.text));
    Address a;
    // A sentinel byte; a failed parse must leave it as it is.
    a.addr[0] = 0x5a;  // must stay untouched on failure
    // Cleared so an errno left over from an earlier row cannot satisfy the check.
    errno = 0;
    int r = address_parse(c.text, a);
    ASSERT_EQ(r, c.result);
    if (r == 1) {
      EXPECT_EQ(address_format(a), c.printed);
      EXPECT_EQ(a.prefix, c.prefix);
      EXPECT_EQ(a.size, 16);
    } else {
      EXPECT_EQ(a.addr[0], 0x5a);
      if (r == -1) {
        EXPECT_EQ(errno, c.err);
      }
    }
  }
}

TEST(Address, StoresIpv4MappedBytesWithHostBitsCleared) {
  Address a;
  ASSERT_EQ(address_parse("10.1.2.3/24", a), 1);
  const std::uint8_t want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 0};
  EXPECT_EQ(0, std::memcmp(a.addr, want, 16));
  EXPECT_TRUE(address_is_v4mapped(a));
  EXPECT_FALSE(address_is_zero(a));
  // Building from a 32-bit host value with length 24 must give the same record as parsing the
  // text.
  EXPECT_EQ(a, address_from_ipv4(0x0a010203, 24));
}

// The input size limit: 1025 characters fail with ENOSPC before parsing, while 1024 characters are
// still parsed and return 0.
TEST(Address, TooLongTextFailsWithNoSpace) {
  std::string text(1025, '1');
  Address a;
  errno = 0;
  EXPECT_EQ(address_parse(text, a), -1);
  EXPECT_EQ(errno, ENOSPC);
  // 1024 characters is still examined (and is simply not an address).
  EXPECT_EQ(address_parse(std::string(1024, '1'), a), 0);
}

TEST(Address, ApplyMaskClearsBitsAndRefusesTooLongPrefix) {
  Address a;
  ASSERT_EQ(address_parse("2001:db8:abcd:ef01::ffff", a), 1);
  EXPECT_TRUE(address_apply_mask(a, 52));
  EXPECT_EQ(address_format(a), "2001:db8:abcd:e000::/52");
  Address before = a;
  // A prefix above 128 is refused, and the record must compare equal to its copy from before the
  // call.
  EXPECT_FALSE(address_apply_mask(a, 129));
  EXPECT_EQ(a, before);
  EXPECT_TRUE(address_apply_mask(a, 0));
  EXPECT_TRUE(address_is_zero(a));
  EXPECT_EQ(address_format(a), "::/0");
}

TEST(Address, Predicates) {
  Address a;
  ASSERT_EQ(address_parse("::", a), 1);
  EXPECT_TRUE(address_is_zero(a));
  EXPECT_FALSE(address_is_v4mapped(a));
  ASSERT_EQ(address_parse("0.0.0.0", a), 1);
  EXPECT_FALSE(address_is_zero(a));  // the 0xffff marker bytes are set
  EXPECT_TRUE(address_is_v4mapped(a));
  ASSERT_EQ(address_parse("::fffe:10.0.0.1", a), 1);
  EXPECT_FALSE(address_is_v4mapped(a));
}

TEST(Address, PrintCutsToBufferAndHostFormDropsLength) {
  Address a;
  ASSERT_EQ(address_parse("192.168.100.0/22", a), 1);
  char small[8];
  int n = address_print(a, small, sizeof small);
  // Like snprintf, the return is the full length needed (16), while the 8-byte buffer receives 7
  // characters and a terminating NUL.
  EXPECT_EQ(n, 16);  // "192.168.100.0/22"
  EXPECT_STREQ(small, "192.168");
  EXPECT_EQ(address_format_host(a), "192.168.100.0");
}

}  // namespace
}  // namespace qarvo::platform
