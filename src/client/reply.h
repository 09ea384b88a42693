// client/reply.h: reading the daemon's replies on the client side. A reply is one of
//   "<code> <text>"           one line (the line end may be missing when the text had none),
//   "<d>01 <n>\n" n lines "<code> OK\n"   several lines (the last piece may lack its line end and
//                             then runs into the OK line: "tail200 OK\n"),
//   "202 <size> <type>\n" <size> bytes "<code> <text>\n"   a file.
// The parser is fed bytes as they arrive and hands out the text without its framing as it goes, so
// a long reply can be printed (or dropped) while it is still coming.
// Locks: none; a parser belongs to one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarvo::client {

class ReplyParser {
 public:
  enum class State {
    kNeedMore,   // the reply is not complete yet
    kDone,       // a whole reply has been read
    kMaybeDone,  // a one-line reply without a line end may be complete: the caller waits a moment
                 // for more bytes and calls finish() when none come
    kError,      // the bytes are not a reply; error() says why
  };

  // Consumes bytes of `data` up to the end of the current reply; `*used` is how many were taken
  // (the rest belongs to the next reply).
  State feed(std::string_view data, std::size_t* used);
  // Ends a reply after kMaybeDone. Returns kDone.
  State finish();
  // Starts over for the next reply.
  void reset();

  // The reply's code: the header's, or for several lines and files the code of the closing line.
  int code() const { return code_; }
  bool multi_line() const { return kind_ == Kind::kLines; }
  bool is_file() const { return kind_ == Kind::kFile; }
  std::uint64_t file_size() const { return file_size_; }
  const std::string& media_type() const { return media_type_; }
  // The closing line of a file reply ("OK" or the failure text), without the code.
  const std::string& trailer() const { return trailer_; }
  const std::string& error() const { return error_; }

  // Text (or file bytes) read since the last call, without framing; the caller prints or stores it.
  std::string take_payload();
  // Everything read for this reply exactly as sent (kept only with keep_raw).
  std::string take_raw();
  void keep_raw(bool on) { keep_raw_ = on; }

 private:
  enum class Kind { kUnknown, kSingle, kLines, kFile };
  enum class Step { kHeader, kLines, kOkLine, kFileBytes, kTrailer, kDone };
  State fail(std::string why);
  State header(std::string_view line);

  Step step_ = Step::kHeader;
  Kind kind_ = Kind::kUnknown;
  int code_ = 0;
  std::uint64_t lines_left_ = 0;
  std::uint64_t file_size_ = 0;
  std::uint64_t file_left_ = 0;
  std::string media_type_;
  std::string trailer_;
  std::string line_;  // a line read in part
  std::string payload_;
  std::string raw_;
  std::string error_;
  bool keep_raw_ = false;
};

}  // namespace qarvo::client
