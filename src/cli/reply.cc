// Reply framing: the context's output with its code, on the socket, in the output file or in the
// log; binary file replies with sendfile.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "cli/interpreter.h"
#include "common/unique_fd.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/util.h"

namespace qarvo::cli {
namespace msg {
// Texts for the socket begin with a status code, e.g. "202 <size> <type>" before a binary file;
// texts for the log have none.
constexpr char kBinaryToFile[] = "Binary file %s\n";
constexpr char kNotLoggingBinary[] = "Not logging binary file %s\n";
constexpr char kLogLine[] = "%s\n";
constexpr char kLogCodeLine[] = "(%u) %s\n";
constexpr char kBinaryOpenFailed[] = "Could not open %s to return it as a binary file\n";
constexpr char kBinaryStatReply[] =
    "404 Could not stat requested file (see daemon log for specific error description)\n";
constexpr char kBinaryEmpty[] = "200 Requested file was empty\n";
constexpr char kBinaryHeader[] = "202 %llu %s\n";
constexpr char kSendfileFailed[] = "sendfile(%s) failed\n";
constexpr char kTransferFailed[] = "500 Transfer Failed!?\n";
constexpr char kOkLine[] = "200 OK\n";
constexpr char kFramingFailed[] = "500 Message Formatting Failed\n";
}  // namespace msg

namespace {

// Splits text into lines, where a final line without a line end still counts. With a trace file
// every line goes there with its code. Otherwise 200 is logged at info without a code; codes up to
// 300 at info, up to 400 as warnings and above as errors, each with the code.
void log_lines(Context& ctx, const char* tag, int code, std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const unsigned c = static_cast<unsigned>(code);
    if (ctx.trace) {
      std::fprintf(ctx.trace.get(), msg::kLogCodeLine, c, line.c_str());
    } else if (code == 200) {
      platform::log_msg(platform::kLogInfo, tag, msg::kLogLine, line.c_str());
    } else {
      const int level = code <= 300 ? platform::kLogInfo : code <= 400 ? platform::kLogWarn : platform::kLogError;
      platform::log_msg(level, tag, msg::kLogCodeLine, c, line.c_str());
    }
  }
  // Flushed once, after all lines are written.
  if (ctx.trace) std::fflush(ctx.trace.get());
}

// Sends a header "202 <size> <media type>", then the bytes through sendfile, then "200 OK". Open
// or stat failures are logged and answered with 404 on the socket. The result says only whether
// the socket writes succeeded, not whether the file got through.
bool send_binary(Context& ctx, const char* tag) {
  const int sock = static_cast<int>(ctx.socket);
  const std::string& path = ctx.binary_file;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the client's thread in open().
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    platform::log_errno(platform::kLogError, tag, errno, msg::kBinaryOpenFailed, path.c_str());
    return platform::send_all(sock, msg::kBinaryStatReply);
  }
  // Only a regular file has the length the header announces.
  if (!S_ISREG(st.st_mode)) {
    platform::log_errno(platform::kLogError, tag, EINVAL, msg::kBinaryOpenFailed, path.c_str());
    return platform::send_all(sock, msg::kBinaryStatReply);
  }
  // An empty file gets a single 200 line and no header.
  if (st.st_size == 0) return platform::send_all(sock, msg::kBinaryEmpty);
  char header[256];
  std::snprintf(header, sizeof header, msg::kBinaryHeader, static_cast<unsigned long long>(st.st_size),
                std::string(platform::media_type(path)).c_str());
  if (!platform::send_all(sock, header)) return false;
  off_t offset = 0;
  // sendfile moves offset forward itself. EINTR retries, while an error or a return of 0 before
  // st_size bytes ends the transfer with a 500 line after the header.
  while (offset < st.st_size) {
    ssize_t n = ::sendfile(sock, fd.get(), &offset, static_cast<std::size_t>(st.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      platform::log_msg(platform::kLogError, tag, msg::kSendfileFailed, path.c_str());
      return platform::send_all(sock, msg::kTransferFailed);
    }
  }
  return platform::send_all(sock, msg::kOkLine);
}

}  // namespace

// The destination is chosen in order: the output file, the log when there is no socket, the bare
// socket for clean output, a binary file transfer, else a framed socket reply. The output and the
// binary file name are cleared in every case, so the next reply starts empty.
bool reply(Context& ctx, const char* tag, Status code) {
  const int c = ctx.finish_overflow(code).code();
  const int sock = static_cast<int>(ctx.socket);
  bool sent = true;
  // A file receives the output without any status line; a binary file is only named there.
  if (ctx.output_file) {
    std::FILE* f = ctx.output_file.get();
    if (!ctx.binary_file.empty()) {
      std::fprintf(f, msg::kBinaryToFile, ctx.binary_file.c_str());
    } else {
      std::string_view text = ctx.output();
      std::fwrite(text.data(), 1, text.size(), f);
    }
    std::fflush(f);
  } else if (ctx.socket < 0) {
    if (!ctx.binary_file.empty()) {
      platform::log_msg(platform::kLogInfo, tag, msg::kNotLoggingBinary, ctx.binary_file.c_str());
    } else {
      log_lines(ctx, tag, c, ctx.output());
    }
  } else if (ctx.clean_output) {
    if (ctx.binary_file.empty()) sent = platform::send_all(sock, ctx.output());
  } else if (!ctx.binary_file.empty()) {
    sent = send_binary(ctx, tag);
  } else {
    // More than one line end gives a header "<c/100>01 <lines>" and a trailer "<code> OK", e.g.
    // code 200 with 3 lines gives "201 3" ... "200 OK". With one line or none, the text is only
    // prefixed "<code> ".
    std::size_t lines = 0;
    for (char ch : ctx.output()) lines += (ch == '\n');
    char header[kReplyHeaderRoom + 32];
    int n;
    if (lines > 1) {
      char ok[32];
      const int k = std::snprintf(ok, sizeof ok, "%u OK\n", static_cast<unsigned>(c));
      ctx.trailer(std::string_view(ok, k > 0 ? static_cast<std::size_t>(k) : 0));
      n = std::snprintf(header, sizeof header, "%u01 %u\n", static_cast<unsigned>(c / 100),
                        static_cast<unsigned>(lines));
    } else {
      n = std::snprintf(header, sizeof header, "%u ", static_cast<unsigned>(c));
    }
    std::string_view framed;
    // A header that does not fit kReplyHeaderRoom is not used. An empty framed result, whether
    // from that or from ctx.frame, sends the fixed 500 line instead.
    if (n > 0 && static_cast<std::size_t>(n) < kReplyHeaderRoom) {
      framed = ctx.frame(std::string_view(header, static_cast<std::size_t>(n)));
    }
    if (framed.empty()) framed = msg::kFramingFailed;
    sent = platform::send_all(sock, framed);
  }
  ctx.clear_output();
  ctx.binary_file.clear();
  return sent;
}

}  // namespace qarvo::cli
