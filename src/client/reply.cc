/*
 * Parses the daemon's replies incrementally. feed drives a state machine whose step_ moves from
 * the header, through line counting or file bytes, to a closing line and then kDone. header
 * decides the reply kind from the first line. Payload text is handed out through take_payload as
 * it arrives, and raw_ gathers the exact input when keep_raw is on. A caller feeds until kDone or
 * kError, calls finish after kMaybeDone when no more bytes come, and calls reset before the next
 * reply.
 */
#include "client/reply.h"

#include <algorithm>
#include <utility>

#include "common/text.h"

namespace qarvo::client {

namespace {

// The longest header or closing line taken: one-line replies can carry long texts, but a peer that
// never ends its line must not grow the buffer without bound.
constexpr std::size_t kMaxLine = 16u << 20;

bool three_digits(std::string_view s) {
  return s.size() >= 3 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' &&
         s[2] <= '9';
}

// Callers check three_digits first; code_of only sums the digit values, so "404" gives 4*100 +
// 0*10 + 4 = 404.
int code_of(std::string_view s) { return (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0'); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void ReplyParser::reset() {
  // Assigning a fresh parser clears every field, so keep_raw_ is saved and restored to last across
  // replies.
  const bool keep = keep_raw_;
  *this = ReplyParser();
  keep_raw_ = keep;
}

ReplyParser::State ReplyParser::fail(std::string why) {
  error_ = std::move(why);
  return State::kError;
}

// std::exchange hands out the buffer and leaves it empty, so each call returns only bytes read
// since the previous call.
std::string ReplyParser::take_payload() { return std::exchange(payload_, std::string()); }

std::string ReplyParser::take_raw() { return std::exchange(raw_, std::string()); }

ReplyParser::State ReplyParser::header(std::string_view line) {
  if (!three_digits(line) || line.size() < 4 || line[3] != ' ')
    return fail("not a reply: \"" + std::string(line.substr(0, 80)) + "\"");
  code_ = code_of(line);
  std::string_view rest = line.substr(4);
  // A code ending in 01 whose remainder is only digits, such as "201 3", starts a multi-line
  // reply; a 201 with other text falls through to a one-line reply.
  if (code_ % 100 == 1 && all_digits(rest)) {
    kind_ = Kind::kLines;
    auto n = parse_decimal<std::uint64_t>(rest);
    // all_digits accepts any length, so a count that parse_decimal cannot read fails the reply
    // here.
    if (!n) return fail("line count out of range");
    lines_left_ = *n;
    // A count of 0 goes straight to the closing OK line.
    step_ = lines_left_ > 0 ? Step::kLines : Step::kOkLine;
    return State::kNeedMore;
  }
  if (code_ == 202) {
    // The size runs to the first space and the media type is the rest: "202 1024 text/plain" gives
    // 1024 and text/plain; without a space the whole rest is the size and the type stays empty.
    const std::size_t blank = rest.find(' ');
    auto size = parse_decimal<std::uint64_t>(rest.substr(0, blank));
    if (!size) return fail("file reply without a size");
    kind_ = Kind::kFile;
    file_size_ = file_left_ = *size;
    if (blank != std::string_view::npos) media_type_ = std::string(rest.substr(blank + 1));
    step_ = file_left_ > 0 ? Step::kFileBytes : Step::kTrailer;
    return State::kNeedMore;
  }
  kind_ = Kind::kSingle;
  // The line end was cut off with the line, so it is added back to the stored text.
  payload_.append(rest);
  payload_ += '\n';
  step_ = Step::kDone;
  return State::kDone;
}

ReplyParser::State ReplyParser::finish() {
  // Only a header without its line end is pending here: a one-line reply whose text had none.
  kind_ = Kind::kSingle;
  // kMaybeDone is only returned when line_ holds three digits and a space, so code_of and the
  // append from offset 4 stay inside it.
  code_ = code_of(line_);
  payload_.append(line_, 4);
  line_.clear();
  step_ = Step::kDone;
  return State::kDone;
}

ReplyParser::State ReplyParser::feed(std::string_view data, std::size_t* used) {
  std::size_t pos = 0;
  // done records how many bytes this call consumed and, with keep_raw, appends exactly those, so
  // raw_ never takes bytes of the next reply.
  auto done = [&](State s) {
    if (keep_raw_) raw_.append(data.substr(0, pos));
    *used = pos;
    return s;
  };
  while (pos < data.size()) {
    std::string_view rest = data.substr(pos);
    switch (step_) {
      case Step::kDone:
        return done(State::kDone);
      case Step::kLines: {
        // Payload lines go straight out; only their line ends are counted.
        std::size_t i = 0;
        // Lines are counted only by their line ends; a line split across calls is copied in pieces
        // and counted when its end arrives.
        while (i < rest.size() && lines_left_ > 0) {
          const std::size_t nl = rest.find('\n', i);
          if (nl == std::string_view::npos) {
            i = rest.size();
            break;
          }
          i = nl + 1;
          --lines_left_;
        }
        // For "201 2" followed by "a\nb\n200 OK\n", the loop stops after b\n, copies "a\nb\n", and
        // leaves "200 OK" for the kOkLine step.
        payload_.append(rest.substr(0, i));
        pos += i;
        if (lines_left_ == 0) step_ = Step::kOkLine;
        continue;
      }
      case Step::kFileBytes: {
        // The minimum is taken in 64 bits, so a large file size is not truncated to size_t before
        // the comparison.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, rest.size()));
        payload_.append(rest.substr(0, n));
        file_left_ -= n;
        pos += n;
        if (file_left_ == 0) step_ = Step::kTrailer;
        continue;
      }
      case Step::kHeader:
      case Step::kOkLine:
      case Step::kTrailer: {
        const std::size_t nl = rest.find('\n');
        const std::size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
        // The limit includes the part already held, so an unended line fails once its total would
        // pass 16 MiB.
        if (line_.size() + take > kMaxLine) {
          pos += take;
          return done(fail("reply line too long"));
        }
        // The line end is left out of line_; a header or closing line split across feeds is joined
        // here.
        line_.append(rest.substr(0, nl == std::string_view::npos ? rest.size() : nl));
        pos += take;
        if (nl == std::string_view::npos) {
          // An unended header may already be the whole reply; an unended closing line is not.
          if (step_ == Step::kHeader && line_.size() >= 4 && three_digits(line_) && line_[3] == ' ')
            return done(State::kMaybeDone);
          return done(State::kNeedMore);
        }
        // line_ is emptied as it is taken, so the next line starts clean.
        std::string line = std::exchange(line_, std::string());
        if (step_ == Step::kHeader) {
          State s = header(line);
          // kDone for a one-line reply or kError ends the call; kNeedMore means a body follows,
          // and the loop continues on the same data.
          if (s != State::kNeedMore) return done(s);
          continue;
        }
        if (step_ == Step::kOkLine) {
          // "<code> OK", possibly behind the unended last piece of the text.
          if (line.size() < 6 || line.compare(line.size() - 3, 3, " OK") != 0 ||
              !three_digits(std::string_view(line).substr(line.size() - 6)))
            return done(fail("multi-line reply without its closing line"));
          // The last six bytes are the code, a space and OK; anything before them is the unended
          // tail of the text, so "tail200 OK" adds tail to the payload and sets the code to 200.
          payload_.append(line, 0, line.size() - 6);
          code_ = code_of(std::string_view(line).substr(line.size() - 6));
        } else {
          if (line.size() < 4 || !three_digits(line) || line[3] != ' ')
            return done(fail("file reply without its closing line"));
          code_ = code_of(line);
          // The trailer keeps the text after the code and its space, such as OK or a failure
          // message.
          trailer_ = line.substr(4);
        }
        step_ = Step::kDone;
        return done(State::kDone);
      }
    }
  }
  // Reached when the data runs out inside a step; a pending header that already shows a code and a
  // space may be a complete one-line reply.
  if (step_ == Step::kDone) return done(State::kDone);
  if (step_ == Step::kHeader && line_.size() >= 4 && three_digits(line_) && line_[3] == ' ')
    return done(State::kMaybeDone);
  return done(State::kNeedMore);
}

}  // namespace qarvo::client
