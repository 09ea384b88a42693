/*
 * Computes the method "a" password hash and generates random passwords. password_hash checks the
 * method, the buffer size and that the password is non-empty, then lets hash_a write into the
 * caller's buffer. password_hash_a does the same into a string and maps an empty password to an
 * empty string. Both entry points reject an empty password before hash_a runs, which needs at
 * least one byte because it reduces indices modulo the length. random_password maps kernel random
 * bytes onto a 64-character alphabet.
 */
#include "user/password.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

#include "cli/context.h"

namespace qarvo::user {
namespace msg {
constexpr char kTooShort[] = "Provided %s password buffer too short\n";
constexpr char kBadMethod[] = "Invalid password hash (0x%x) specified\n";
constexpr char kEmpty[] = "An empty password can't be hashed\n";
}  // namespace msg

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ+/abcdefghijklmnopqrstuvwxyz0123456789";
static_assert(sizeof kAlphabet - 1 == 64);

// Writes the 43 characters and the terminating zero into out (kPasswordHashSize bytes).
void hash_a(std::string_view password, char* out) {
  const std::uint32_t n = static_cast<std::uint32_t>(password.size());
  // Bytes count as signed 8-bit values, widened with their sign into the unsigned arithmetic.
  auto p = [&](std::uint32_t i) {
    // Example: byte 0xE9 becomes -23 and then 0xFFFFFFE9, so bytes at or above 0x80 add large
    // values to the sums.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(password[i])));
  };
  // s starts at a third of the length and is made even and non-zero: a length of 2 gives 0 and
  // then 2, a length of 7 gives 2, and a length of 9 gives 3 and then 4.
  std::uint32_t s = n / 3;
  if (s == 0)
    s = 2;
  else if (s % 2 == 1)
    s += 1;
  std::uint32_t h = 0;
  for (std::uint32_t i = 0; i < 10; ++i) {
    h = 9 * h + 32 * p(i % n) + ((n - i) % n) + i * s;
    if (i == 0) h += 594;
  }
  out[0] = '$';
  out[1] = 'a';
  out[2] = '$';
  char* o = out + 3;
  for (std::uint32_t j = 0; j < 10; ++j) {
    h = 17 * h + s + ((n - j) % n) + 32 * p((s + j) % n) + 416;
    // Each round keeps only the low 16 bits of h as four hex digits. The size 5 leaves room for
    // snprintf's zero, which the next round overwrites, so 10 rounds fill positions 3 to 42.
    std::snprintf(o, 5, "%04x", static_cast<unsigned>(h & 0xffff));
    o += 4;
    // s is reduced modulo n and only moves on when that gives 0. With n = 2 and s = 2 it becomes 1
    // and then stays 1; with n = 7 and s = 2 it stays 2.
    s = (s % n == 0) ? (s + 1) % n : s % n;
  }
  *o = '\0';
}

}  // namespace

Status password_hash(cli::Context* ctx, char method, std::string_view password, char* out,
                     std::size_t size) {
  if (method != 'a') {
    // The method is printed as its byte value, 0 to 255.
    if (ctx) ctx->msg(msg::kBadMethod, static_cast<unsigned>(static_cast<unsigned char>(method)));
    return kRefused;
  }
  if (size < kPasswordHashSize) {
    if (ctx) ctx->msg(msg::kTooShort, "QARVO");
    return kRefused;
  }
  if (password.empty()) {
    if (ctx) ctx->msg(msg::kEmpty);
    return kRefused;
  }
  hash_a(password, out);
  return kOk;
}

std::string password_hash_a(std::string_view password) {
  if (password.empty()) return {};
  char out[kPasswordHashSize];
  hash_a(password, out);
  return out;
}

std::string random_password(std::size_t length) {
  // Each position is overwritten in order; a length of 0 skips the loop and returns an empty
  // string.
  std::string pw(length, 'A');
  std::size_t filled = 0;
  unsigned char bytes[64];
  while (filled < length) {
    ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No getrandom: fall back to the library's non-deterministic source.
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<unsigned char>(rd());
      got = sizeof bytes;
    }
    // 64 divides 256, so taking the low six bits keeps every character equally likely.
    for (ssize_t i = 0; i < got && filled < length; ++i) pw[filled++] = kAlphabet[bytes[i] % 64];
  }
  return pw;
}

}  // namespace qarvo::user
