// Running a file of command lines: the main configuration file, `cmd exec` and definition files.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "cli/interpreter.h"
#include "common/unique_fd.h"

namespace qarvo::cli {
namespace msg {
inline constexpr char kOpenFailed[] = "Could not open '%s' during mmap\n";
inline constexpr char kStatFailed[] = "Could not stat '%s' during mmap\n";
inline constexpr char kIsDirectory[] = "'%s' is a directory during mmap\n";
inline constexpr char kNotRegular[] = "'%s' is not a regular file during mmap\n";
inline constexpr char kEmptyFile[] = "File '%s' is empty during mmap\n";
inline constexpr char kMmapFailed[] = "Could not mmap '%s'\n";
inline constexpr char kLineFailed[] = "Code %u occured on line %u of %s\n";
}  // namespace msg

namespace {

inline constexpr std::size_t kMaxFileLine = 8000;

// The whole file, mapped read-only.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }

  Status map(Context& ctx, const std::string& path) {
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) {
      ctx.msg_errno(errno, msg::kOpenFailed, path.c_str());
      return kRefused;
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
      ctx.msg_errno(errno, msg::kStatFailed, path.c_str());
      return kRefused;
    }
    if (S_ISDIR(st.st_mode)) {
      ctx.msg(msg::kIsDirectory, path.c_str());
      return kRefused;
    }
    if (!S_ISREG(st.st_mode)) {
      ctx.msg(msg::kNotRegular, path.c_str());
      return kRefused;
    }
    if (st.st_size == 0) {
      ctx.msg(msg::kEmptyFile, path.c_str());
      return kRefused;
    }
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                     fd_.get(), 0);
    if (p == MAP_FAILED) {
      ctx.msg_errno(errno, msg::kMmapFailed, path.c_str());
      return kRefused;
    }
    data_ = p;
    size_ = static_cast<std::size_t>(st.st_size);
    return kOk;
  }

  std::string_view text() const { return std::string_view(static_cast<const char*>(data_), size_); }

 private:
  UniqueFd fd_;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

FileRun run_file(Context& ctx, const std::string& path, bool from_root, std::string_view prefix) {
  MappedFile file;
  if (Status st = file.map(ctx, path); st.code() != 200) return {st, 0};

  Context saved;
  ctx.save_state(saved);
  if (from_root) ctx.menu_depth = 0;

  FileRun result{kOk, 0};
  const std::string_view text = file.text();
  std::size_t pos = 0;
  unsigned number = 0;
  std::string line;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // a last piece without a line end is not run
    ++number;
    std::string_view piece = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    std::size_t first = piece.find_first_not_of(" \t");
    if (first == std::string_view::npos || piece[first] == '#') continue;

    line.clear();
    if (!prefix.empty()) {
      line.append(prefix);
      line += ' ';
    }
    line.append(piece);
    if (line.size() > kMaxFileLine - 1) line.resize(kMaxFileLine - 1);

    Status st = run_command_line(ctx, line);
    if (ctx.discard_per_line) ctx.clear_output();
    if (st.code() != 200) {
      ctx.msg(msg::kLineFailed, static_cast<unsigned>(st.code()), number, path.c_str());
      result = {st, number};
      break;
    }
  }
  ctx.restore_state(saved);
  return result;
}

}  // namespace qarvo::cli
