/*
 * Tests the ASCII case-insensitive comparisons and two decimal parsers. The strict parser accepts
 * only a whole run of digits that fits the target type. The lenient parser is checked against
 * strtoul on every table row. Each table row runs through every variant, and SCOPED_TRACE names
 * the text of a failing row.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qarvo {
namespace {

TEST(Text, CaseInsensitiveComparisonIsAsciiOnlyAndWholeText) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Each pair is compared in both orders below, so the comparison must be symmetric as well as
  // correct.
  constexpr Case kCases[] = {
      {"", "", true},
      {"Help", "hELP", true},
      {"ipv4", "IPV4", true},
      {"on", "on ", false},
      {"on", "o", false},
      {"@", "`", false},  // 0x40 and 0x60: only letters fold
      {"[", "{", false},
      {"\xc4", "\xe4", false},  // no folding beyond ASCII
      {std::string_view("yes\0x", 5), "yes", false},  // a NUL byte does not end the text
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + "|" + std::string(c.b));
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
    EXPECT_EQ(iequals(c.b, c.a), c.equal);
  }
  // A prefix match ignores letter case, so "Physical ID" matches "physical id"; a text shorter
  // than the prefix never matches.
  EXPECT_TRUE(istarts_with("Physical ID\t: 0", "physical id"));
  EXPECT_FALSE(istarts_with("phys", "physical id"));
  EXPECT_TRUE(iends_with("report.CSV", ".csv"));
  EXPECT_FALSE(iends_with("csv", ".csv"));
}

TEST(Text, StrictDecimalTakesDigitsOnlyWithinTheTypesRange) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint16_t> u16;
  };
  // Each row gives the result for 64, 32 and 16 bits. It is nullopt when the text is malformed or
  // the value exceeds that type's maximum; for example, 65536 fits 32 bits but not 16. Leading
  // zeros are accepted, as "007" shows.
  const Case kCases[] = {
      {"0", 0, 0, 0},
      {"007", 7, 7, 7},
      {"65535", 65535, 65535, 65535},
      {"65536", 65536, 65536, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u, std::nullopt},
      {"4294967296", 4294967296u, std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {std::string_view("5\0", 2), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_decimal<std::uint64_t>(c.text), c.u64);
    EXPECT_EQ(parse_decimal<std::uint32_t>(c.text), c.u32);
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.u16);
  }
}

TEST(Text, LenientDecimalReadsAsStrtoulDoes) {
  constexpr unsigned long kMax = std::numeric_limits<unsigned long>::max();
  struct Case {
    std::string_view text;
    unsigned long value;
    bool any_digits;
    bool overflow;
  };
  // The rows assume a 64-bit unsigned long. "-1" gives kMax because strtoul negates in unsigned
  // arithmetic. Values past the maximum saturate at kMax and set overflow. Whitespace or a sign
  // without digits reads as no digits.
  const Case kCases[] = {
      {"42", 42, true, false},
      {"42abc", 42, true, false},
      {"  \t\n\v\f\r42 kB", 42, true, false},
      {"+7", 7, true, false},
      {"-1", kMax, true, false},
      {"-0", 0, true, false},
      {"abc", 0, false, false},
      {"", 0, false, false},
      {"+", 0, false, false},
      {" -x", 0, false, false},
      {"18446744073709551615", kMax, true, false},
      {"18446744073709551616", kMax, true, true},
      {"-18446744073709551616", kMax, true, true},
      {"99999999999999999999999999 trailing", kMax, true, true},
      {"4294967296", 4294967296ul, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    const LenientDecimal<unsigned long> got = parse_decimal_lenient<unsigned long>(c.text);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.any_digits, c.any_digits);
    EXPECT_EQ(got.overflow, c.overflow);
    // The C library agrees on every case: value, where the number ends, and ERANGE.
    const std::string text(c.text);
    char* end = nullptr;
    // errno is cleared first because strtoul sets it only on error; a stale ERANGE would otherwise
    // read as overflow.
    errno = 0;
    const unsigned long expected = std::strtoul(text.c_str(), &end, 10);
    EXPECT_EQ(got.value, expected);
    // strtoul leaves end at the start when it reads no digits, even after skipping whitespace or a
    // sign, which is what any_digits must match.
    EXPECT_EQ(got.any_digits, end != text.c_str());
    EXPECT_EQ(got.overflow, errno == ERANGE);
  }
  // Narrower types saturate at their own maximum.
  EXPECT_EQ(parse_decimal_lenient<std::uint16_t>("65536").value, 65535);
  EXPECT_TRUE(parse_decimal_lenient<std::uint16_t>("65536").overflow);
  // Stopping at a non-digit is not overflow: "65535x" stops at x with a value that still fits 16
  // bits.
  EXPECT_EQ(parse_decimal_lenient<std::uint16_t>("65535x").value, 65535);
  EXPECT_FALSE(parse_decimal_lenient<std::uint16_t>("65535x").overflow);
  // The static_assert proves the lenient parser works in a constant expression; it skips the
  // leading space and stops at the trailing one.
  static_assert(parse_decimal_lenient<std::uint32_t>(" 12 ").value == 12);
}

}  // namespace
}  // namespace qarvo
