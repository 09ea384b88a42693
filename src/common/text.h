// common/text.h: the one set of small text helpers every layer shares: ASCII case-insensitive
// comparison (command words, option words and names are matched without regard to case), strict
// decimal parsing and the lenient reading some texts have always had. No state.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace qarvo {

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

constexpr bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

constexpr bool iends_with(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// The whole text as a decimal number of type T (no sign for unsigned types, no blanks, no
// trailing characters); nullopt when it is empty, not a number or out of T's range.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) noexcept {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What parse_decimal_lenient read: the value, whether there was a digit at all, and whether the
// number went past T's range (value is then T's maximum).
template <std::unsigned_integral T>
struct LenientDecimal {
  T value = 0;
  bool any_digits = false;
  bool overflow = false;
};

// The lenient reading of a decimal number, exactly as strtoul reads one: leading white space
// (blank, \t, \n, \v, \f, \r) is skipped, then an optional '+' or '-', then the longest run of
// digits; whatever follows is ignored. No digits: 0. Beyond T's range: T's maximum. A '-' negates
// the number in T's arithmetic ("-1" is T's maximum). Only for inputs whose replies or file
// formats depend on that leniency (loop bounds, test settings from the environment, /proc
// files); everything else takes parse_decimal.
template <std::unsigned_integral T>
constexpr LenientDecimal<T> parse_decimal_lenient(std::string_view text) noexcept {
  constexpr T kMax = std::numeric_limits<T>::max();
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  LenientDecimal<T> out;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    out.any_digits = true;
    const T digit = static_cast<T>(text[i] - '0');
    if (out.overflow) continue;
    if (out.value > (kMax - digit) / 10) {
      out.overflow = true;
      out.value = kMax;
      continue;
    }
    out.value = static_cast<T>(out.value * 10 + digit);
  }
  if (negative && !out.overflow) out.value = static_cast<T>(T{0} - out.value);
  return out;
}

}  // namespace qarvo
