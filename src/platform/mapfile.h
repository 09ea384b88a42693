// platform/mapfile.h: a whole file mapped read-only into memory. The MappedFile owns the mapping and
// the descriptor and releases both when it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/message_sink.h"
#include "common/unique_fd.h"

namespace qarvo::platform {

class MappedFile {
 public:
  // Maps `path` whole (private, pre-faulted). nullopt (the caller's 400) after a message in ctx
  // (may be null: then nothing is said): a directory, not a regular file, empty, can't be opened,
  // stat or mapped. With either quiet switch set, the open, stat and empty-file messages are left out.
  static std::optional<MappedFile> map(MessageSink* ctx, const char* path, bool quiet = false,
                                       bool quiet_too = false);

  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(addr_); }
  std::uint64_t size() const { return size_; }
  std::string_view view() const { return {static_cast<const char*>(addr_), static_cast<std::size_t>(size_)}; }
  int fd() const { return fd_.get(); }

 private:
  MappedFile(UniqueFd fd, void* addr, std::uint64_t size) : fd_(std::move(fd)), addr_(addr), size_(size) {}
  void release();
  UniqueFd fd_;
  void* addr_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace qarvo::platform
