// platform/line_buffer.h: the receive side of a line-oriented connection (CLI clients). Owns the
// bytes received but not yet cut into lines, with bounds on the buffer and on a line's length,
// and the reader that cuts command lines out of a socket's byte stream.
// Locks: none. A line buffer belongs to the thread that owns the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qarvo::platform {

// The receive side of a line-oriented connection. Bytes wait here until read_line() cuts a line
// out. The buffer starts empty and doubles (from 2 KiB) up to `capacity` bytes only while a line
// is longer than what it holds, and is given back when it drains after a long line, so an idle
// connection costs next to nothing. Lines of `line_max` bytes or more are refused.
class LineBuffer {
 public:
  LineBuffer(std::size_t capacity, std::size_t line_max)
      : capacity_(capacity), line_max_(line_max) {}

  // The line read_line() returned last, without its line end; valid until the next call.
  std::string_view line() const { return line_; }
  // Bytes waiting behind the last line.
  std::size_t filled() const { return filled_ - taken_; }
  // Whether a whole line is waiting behind the last one.
  bool has_line() const;
  // Lines cut out so far (empty ones included).
  std::uint64_t lines() const { return lines_; }
  // Bytes allocated right now.
  std::size_t allocated() const { return data_.size(); }
  void clear();

 private:
  friend long read_line(std::int64_t fd, LineBuffer& buf, bool may_read, int recv_flags);
  void drop_taken();
  bool grow();

  std::vector<char> data_;
  std::size_t filled_ = 0;  // bytes in data_, the last line included
  std::size_t taken_ = 0;   // bytes of the last line with its line feed, dropped at the next read
  std::string_view line_;
  std::uint64_t lines_ = 0;
  const std::size_t capacity_;
  const std::size_t line_max_;
};

// Reads one line into buf.line(). While no line feed is buffered and `may_read` is set, it
// receives more (recv with `recv_flags`, the buffer holding at most capacity - 10 bytes). The line
// loses its line feed and a carriage return before it. Returns the line length, 0 when no line is
// there yet (or would block, or the line is empty), -1 when the peer closed, on a receive error,
// on a closed socket (fd -1), and when the buffer fills up without a line feed ("Buffer almost
// flowed over without receiving a newline (filled=%llu, rbuflen=%llu)\n") or the line is too long
// ("Line Buffer almost flowed over without receiving a newline (filled=%llu, rbuflen=%llu)\n");
// both logged at level 3, the buffered bytes dropped.
long read_line(std::int64_t fd, LineBuffer& buf, bool may_read, int recv_flags = 0);

}  // namespace qarvo::platform
