// platform/io.h: blocking I/O done completely: all of a text sent on a socket or written to a
// file, and a text file read line by line with a bound on what one line may hold. No state, no
// locks.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qarvo::platform {

// Sends all of data on a connected socket with MSG_NOSIGNAL (a peer that left gives EPIPE, never
// SIGPIPE), sending again after EINTR and after a partial send. Each wait is bounded only by the
// socket's own send timeout (SO_SNDTIMEO), which the CLI server sets on its clients. False with
// errno set when a send fails (EAGAIN when that timeout passed).
bool send_all(int fd, std::string_view data) noexcept;

// Writes all of data to a file descriptor, writing again after EINTR and after a partial write.
// False with errno set when a write fails (EIO when one wrote nothing).
bool write_all(int fd, std::string_view data) noexcept;

// A text file read one line at a time. '\n' ends a line and is not part of it; a last line
// without a line end counts when it isn't empty. Only the first max_line bytes of a line are kept;
// length() tells the whole length, so a caller can refuse a longer line.
class LineReader {
 public:
  // Opens path for reading (close-on-exec); nullopt with errno set when it can't be opened.
  static std::optional<LineReader> open(const char* path, std::size_t max_line);

  // Moves to the next line; false at the end of the file.
  bool next();
  // The current line (at most max_line bytes of it) and its whole length.
  const std::string& line() const { return line_; }
  std::size_t length() const { return length_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  LineReader(std::FILE* f, std::size_t max_line) : file_(f), max_line_(max_line) {}

  std::unique_ptr<std::FILE, Closer> file_;
  std::size_t max_line_;
  std::string line_;
  std::size_t length_ = 0;
  bool at_end_ = false;
};

}  // namespace qarvo::platform
