/*
 * Creates session ids and converts session state to and from its stored text. session_new_id turns
 * 64 random bytes into 128 hex characters and then overwrites two 8-character spans with fixed
 * markers. session_format writes SessionData as one line of 13 blank-separated fields, with the
 * three text fields quoted. session_parse reads such a line back through the argument splitter and
 * expects the same 13 fields in the same order. Neither function keeps state between calls.
 */
#include "user/session.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "cli/context.h"
#include "common/text.h"
#include "platform/args.h"

namespace qarvo::user {
namespace {
namespace msg {
constexpr char kOversized[] = "Session-Data oversized\n";
constexpr char kCorrupt[] = "Session-Data corrupt!?\n";
}  // namespace msg
}  // namespace

namespace {

constexpr std::size_t kDataMax = 2048;
constexpr std::size_t kFormatSize = 1024;
// The replace calls in session_new_id write exactly 8 characters, so each marker must be exactly
// that long.
static_assert(sizeof kSessionMarkerA - 1 == 8 && sizeof kSessionMarkerB - 1 == 8);

// getrandom may return fewer bytes than asked, so the loop continues from where it stopped. EINTR
// and a zero return just retry; any other error fills the rest from std::random_device.
void random_bytes(unsigned char* out, std::size_t n) {
  std::size_t filled = 0;
  while (filled < n) {
    ssize_t got = getrandom(out + filled, n - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      std::random_device rd;
      while (filled < n) out[filled++] = static_cast<unsigned char>(rd());
    }
  }
}

template <class T>
bool parse_number(const std::string& text, T* out) {
  const std::optional<T> v = parse_decimal<T>(text);
  // On failure *out keeps its previous value.
  if (v) *out = *v;
  return v.has_value();
}

}  // namespace

std::string session_new_id() {
  unsigned char bytes[kSessionIdLength / 2];
  random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(kSessionIdLength, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // The high nibble comes first: byte 0xa3 gives "a3", so 64 bytes fill all 128 characters.
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 15];
  }
  id.replace(kSessionMarkerAPos, 8, kSessionMarkerA);
  id.replace(kSessionMarkerBPos, 8, kSessionMarkerB);
  return id;
}

namespace {

// Quoted texts are read back by the argument splitter: a backslash before '"' and '\\' keeps them.
std::string quoted_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Example: a"b is written as a\"b, which the splitter turns back into a"b inside the quotes.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string session_format(const SessionData& d) {
  char buf[kFormatSize];
  int n = std::snprintf(buf, sizeof buf, "%llu %llu %u %u %u %u %u %u %llu \"%s\" %u \"%s\" \"%s\"",
                        static_cast<unsigned long long>(d.uid),
                        static_cast<unsigned long long>(d.written), d.site, d.domain,
                        d.period_table, d.period, d.aspect, d.unit,
                        static_cast<unsigned long long>(d.selected_uid),
                        quoted_text(d.language).c_str(), d.rights, quoted_text(d.menus).c_str(),
                        d.clean_output ? "yes" : "no");
  // snprintf returns the untruncated length, so longer output is cut to the 1023 characters that
  // fit in buf.
  if (n < 0) return {};
  return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

Status session_parse(cli::Context* ctx, std::string_view text, SessionData* out) {
  // Oversized text is refused before it is split.
  if (text.size() > kDataMax) {
    if (ctx) ctx->msg(msg::kOversized);
    return kRefused;
  }
  bool too_many = false;
  std::vector<std::string> f = platform::split_args(text, &too_many);
  SessionData d;
  // Fields 9, 11 and 12 are the texts and are not parsed as numbers. d is local, so *out is
  // changed only when every check passes.
  bool ok = !too_many && f.size() == 13 && parse_number(f[0], &d.uid) &&
            parse_number(f[1], &d.written) && parse_number(f[2], &d.site) &&
            parse_number(f[3], &d.domain) && parse_number(f[4], &d.period_table) &&
            parse_number(f[5], &d.period) && parse_number(f[6], &d.aspect) &&
            parse_number(f[7], &d.unit) && parse_number(f[8], &d.selected_uid) &&
            parse_number(f[10], &d.rights);
  if (!ok) {
    if (ctx) ctx->msg(msg::kCorrupt);
    return kRefused;
  }
  d.language = f[9];
  d.menus = f[11];
  // Any value other than "yes" reads as false.
  d.clean_output = f[12] == "yes";
  *out = std::move(d);
  return kOk;
}

}  // namespace qarvo::user
