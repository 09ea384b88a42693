/*
 * Cuts LF or CR-LF terminated lines out of a receive buffer. read_line first drops the line it
 * handed out last, then scans the waiting bytes, and receives more only while no line feed is
 * buffered. The buffer doubles up to its capacity and is freed when it drains after a long line.
 * An overflow of either bound clears everything buffered.
 */
#include "platform/line_buffer.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/log.h"
#include "platform/util.h"

namespace qarvo::platform {
namespace msg {
constexpr char kBufferOverflow[] =
    "Buffer almost flowed over without receiving a newline (filled=%llu, rbuflen=%llu)\n";
constexpr char kLineOverflow[] =
    "Line Buffer almost flowed over without receiving a newline (filled=%llu, rbuflen=%llu)\n";
}  // namespace msg

namespace {

// Bytes of the buffer that a read leaves free.
constexpr std::size_t kReadReserve = 10;
// A line buffer's first allocation, and the most it keeps once it has drained.
constexpr std::size_t kFirstLineBuffer = 2048;
constexpr std::size_t kKeptLineBuffer = 16384;

}  // namespace

bool LineBuffer::has_line() const {
  return filled_ > taken_ && std::memchr(data_.data() + taken_, '\n', filled_ - taken_) != nullptr;
}

void LineBuffer::clear() {
  std::vector<char>().swap(data_);
  filled_ = 0;
  taken_ = 0;
  line_ = {};
}

void LineBuffer::drop_taken() {
  line_ = {};
  if (taken_ == 0) return;
  // Shifts the unread rest to the front, so scans and receives start at offset 0 again.
  std::memmove(data_.data(), data_.data() + taken_, filled_ - taken_);
  filled_ -= taken_;
  taken_ = 0;
  // Only a large buffer left empty is freed; a drained buffer of 16 KiB or less stays allocated
  // for the next lines.
  if (filled_ == 0 && data_.size() > kKeptLineBuffer) std::vector<char>().swap(data_);
}

bool LineBuffer::grow() {
  // Doubles from 2 KiB, clamped to capacity_; for example, capacity 5000 goes 0 → 2048 → 4096 →
  // 5000, and the next call returns false.
  std::size_t size = std::min(capacity_, std::max(kFirstLineBuffer, data_.size() * 2));
  if (size <= data_.size()) return false;
  try {
    data_.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

long read_line(std::int64_t fd, LineBuffer& b, bool may_read, int recv_flags) {
  b.drop_taken();
  if (fd < 0) {
    b.clear();
    return -1;
  }
  // The read bound keeps 10 bytes free; a capacity of 10 or less gives 0, so even an empty buffer
  // fails the first check.
  const std::size_t limit = b.capacity_ > kReadReserve ? b.capacity_ - kReadReserve : 0;
  char* lf = b.filled_ == 0 ? nullptr
                            : static_cast<char*>(std::memchr(b.data_.data(), '\n', b.filled_));
  while (lf == nullptr) {
    if (b.filled_ >= limit) {
      log_msg(kLogError, kCommonLogTag, msg::kBufferOverflow,
              static_cast<unsigned long long>(b.filled_),
              static_cast<unsigned long long>(b.capacity_));
      b.clear();
      return -1;
    }
    if (!may_read) return 0;
    if (b.filled_ >= std::min(b.data_.size(), limit) && !b.grow()) {
      b.clear();
      return -1;
    }
    const std::size_t room = std::min(b.data_.size(), limit) - b.filled_;
    ssize_t n = ::recv(static_cast<int>(fd), b.data_.data() + b.filled_, room, recv_flags);
    if (n == 0) return -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    // Only the newly received bytes are searched; the earlier ones were already scanned without
    // finding a line feed.
    lf = static_cast<char*>(
        std::memchr(b.data_.data() + b.filled_, '\n', static_cast<std::size_t>(n)));
    b.filled_ += static_cast<std::size_t>(n);
  }
  std::size_t len = static_cast<std::size_t>(lf - b.data_.data());
  const std::size_t consumed = len + 1;
  // The length check comes after the CR is removed, so "ab\r\n" with line_max 3 passes as length
  // 2.
  if (len > 0 && b.data_[len - 1] == '\r') --len;
  if (len >= b.line_max_) {
    log_msg(kLogError, kCommonLogTag, msg::kLineOverflow, static_cast<unsigned long long>(len),
            static_cast<unsigned long long>(b.line_max_));
    b.clear();
    return -1;
  }
  b.line_ = std::string_view(b.data_.data(), len);
  b.taken_ = consumed;
  ++b.lines_;
  return static_cast<long>(len);
}

}  // namespace qarvo::platform
