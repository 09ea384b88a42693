/*
 * Maps a whole regular file read-only and keeps its descriptor with the mapping. map opens the
 * file, checks it with fstat and mmaps it with MAP_POPULATE so its pages are read in at once, and
 * only a successful mapping reaches the private constructor. Moves hand over the descriptor,
 * address and size and leave the source empty, so release, run by the destructor and by move
 * assignment, unmaps each mapping once.
 */
#include "platform/mapfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>


namespace qarvo::platform {
namespace msg {
constexpr char kIsDirectory[] = "'%s' is a directory during mmap\n";
constexpr char kNotRegular[] = "'%s' is not a regular file during mmap\n";
constexpr char kEmpty[] = "File '%s' is empty during mmap\n";
constexpr char kMmapFailed[] = "Could not mmap '%s'\n";
constexpr char kOpenFailed[] = "Could not open '%s' during mmap\n";
constexpr char kStatFailed[] = "Could not stat '%s' during mmap\n";
}  // namespace msg

std::optional<MappedFile> MappedFile::map(MessageSink* ctx, const char* path, bool quiet, bool quiet_too) {
  // say gates only the open, stat and empty-file messages; a directory, another non-regular file
  // or a failed mmap is reported whenever ctx is non-null, whatever the quiet switches say.
  const bool say = ctx != nullptr && !quiet && !quiet_too;
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (say) ctx->msg(msg::kOpenFailed, path);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    if (say) ctx->msg(msg::kStatFailed, path);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    if (ctx) ctx->msg(msg::kIsDirectory, path);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    if (ctx) ctx->msg(msg::kNotRegular, path);
    return std::nullopt;
  }
  // Refused here, before mmap, which rejects a zero length.
  if (st.st_size == 0) {
    if (say) ctx->msg(msg::kEmpty, path);
    return std::nullopt;
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  void* addr = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (addr == MAP_FAILED) {
    if (ctx) ctx->msg(msg::kMmapFailed, path);
    return std::nullopt;
  }
  return MappedFile(std::move(fd), addr, size);
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : fd_(std::move(o.fd_)), addr_(std::exchange(o.addr_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  // Without this check, release would unmap the very mapping that is about to be taken over.
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
    addr_ = std::exchange(o.addr_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  if (addr_ != nullptr) ::munmap(addr_, static_cast<std::size_t>(size_));
  addr_ = nullptr;
  size_ = 0;
  fd_.reset();
}

}  // namespace qarvo::platform
