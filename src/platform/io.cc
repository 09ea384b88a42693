/*
 * Loops that finish blocking sends and writes despite short transfers and EINTR, and a stdio
 * reader that cuts a file into lines while counting the bytes it drops past the bound.
 */
#include "platform/io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qarvo::platform {

bool send_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes with data left counts as a failure; errno is set to EIO because write
    // itself set none.
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<LineReader> LineReader::open(const char* path, std::size_t max_line) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return std::nullopt;
  return LineReader(f, max_line);
}

bool LineReader::next() {
  line_.clear();
  length_ = 0;
  if (at_end_) return false;
  int c;
  while ((c = std::fgetc(file_.get())) != EOF && c != '\n') {
    // length_ counts every byte of the line, kept or not; for example, max_line 4 and "abcdef\n"
    // keep "abcd" with length 6.
    if (++length_ <= max_line_) line_.push_back(static_cast<char>(c));
  }
  if (c == EOF) {
    at_end_ = true;
    return length_ != 0;
  }
  return true;
}

}  // namespace qarvo::platform
