/*
 * Small helpers with no shared state. They print into a std::string, read word lists (blanks split
 * words and double quotes group them), look up name/value keyword tables, create missing parent
 * directories, and remove a tree without following symbolic links. They also grow a byte buffer
 * and pick a media type from a file name's ending. word_count, word_nth and word_split all walk
 * the list through for_each_word, so they split text the same way.
 */
#include "platform/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/text.h"
#include "platform/log.h"

namespace qarvo::platform {
namespace msg {
constexpr char kPathTooLong[] =
    "Could not form path of %s for removal, please clean up manually\n";
constexpr char kRemoveFile[] = "Could not remove file %s, please clean up manually\n";
constexpr char kOpenDir[] =
    "Could not open directory %s for removal, please clean up manually\n";
constexpr char kRemoveDir[] = "Could not remove dir %s, please clean up manually\n";
}  // namespace msg

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// Walks the words of a list, calling f(word) for each; stops when f returns false.
template <typename F>
void for_each_word(std::string_view list, F&& f) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_blank(list[i])) ++i;
    if (i >= list.size()) break;
    std::string word;
    bool quoted = false;
    // Quote characters toggle grouping and are dropped. So `a "b c"d` gives "a" and "b cd", a lone
    // `""` gives an empty word, and an unclosed quote runs to the end of the list.
    while (i < list.size() && (quoted || !is_blank(list[i]))) {
      if (list[i] == '"') {
        quoted = !quoted;
      } else {
        word.push_back(list[i]);
      }
      ++i;
    }
    if (!f(std::move(word))) return;
  }
}

constexpr std::size_t kRemovePathMax = 2048;

// Removes `name` in the directory `dirfd`; `path` is its full path for messages.
int remove_at(int dirfd, const char* name, const std::string& path) {
  // O_NOFOLLOW with O_DIRECTORY makes a symbolic link fail with ELOOP and a plain file fail with
  // ENOTDIR. Only a real directory reaches the listing below.
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A name that is already gone counts as removed.
    if (err == ENOENT) return 0;
    if (err == ENOTDIR || err == ELOOP) {
      // A file, or a symbolic link (removed as such, never followed).
      if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
        log_msg(kLogError, kCommonLogTag, msg::kRemoveFile, path.c_str());
        return -1;
      }
      return 0;
    }
    log_msg(kLogError, kCommonLogTag, msg::kOpenDir, path.c_str());
    return -1;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    log_msg(kLogError, kCommonLogTag, msg::kOpenDir, path.c_str());
    ::close(fd);
    return -1;
  }
  int result = 0;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string child = path + "/" + e->d_name;
    // A child path of 2048 characters or more is logged and skipped. The walk goes on, but the
    // call reports -1.
    if (child.size() >= kRemovePathMax) {
      log_msg(kLogError, kCommonLogTag, msg::kPathTooLong, child.c_str());
      result = -1;
      continue;
    }
    // Children are opened relative to the open directory's descriptor, so the full path is never
    // resolved again. A failed child marks the result, but the rest are still removed.
    if (remove_at(::dirfd(dir), e->d_name, child) != 0) result = -1;
  }
  ::closedir(dir);
  // The directory itself is removed even after a child failed. If it is still not empty, that
  // fails too and is logged.
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    log_msg(kLogError, kCommonLogTag, msg::kRemoveDir, path.c_str());
    return -1;
  }
  return result;
}

struct MediaType {
  std::string_view ending;
  std::string_view type;
};
constexpr MediaType kMediaTypes[] = {
    {".txt", "text/plain"},
    {".pdf", "application/pdf"},
    {".json", "application/json"},
    {".csv", "text/csv"},
    {".xml", "application/xml"},
    {".html", "application/xhtml+xml"},
    {".css", "text/css"},
    {".flow", "application/octet-stream"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".zip", "application/zip"},
    {".rar", "application/rar"},
};

}  // namespace

std::string string_vprintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  // vsnprintf with no buffer only measures the output. It runs on a copy because it consumes the
  // va_list that the second call still needs.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  // Example: "%d" with 42 measures n = 2 and writes into 3 bytes. Resizing to 2 then drops the
  // terminator.
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

std::string string_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = string_vprintf(fmt, ap);
  va_end(ap);
  return s;
}

bool bool_word(std::string_view word) noexcept {
  // Any word not in this list, including the empty word, gives false.
  for (std::string_view t : {"yes", "true", "on", "enabled", "female", "1"}) {
    if (iequals(word, t)) return true;
  }
  return false;
}

unsigned word_count(std::string_view list) noexcept {
  unsigned n = 0;
  // word_count is noexcept. If building a word throws, the count reached so far is returned.
  try {
    for_each_word(list, [&](std::string&&) {
      ++n;
      return true;
    });
  } catch (...) {
  }
  return n;
}

std::optional<std::string> word_nth(std::string_view list, unsigned n) {
  std::optional<std::string> found;
  unsigned i = 0;
  for_each_word(list, [&](std::string&& w) {
    // Counting is 1-based, so n = 1 is the first word and n = 0 never matches, giving nullopt. The
    // walk stops at the match.
    if (++i == n) {
      found = std::move(w);
      return false;
    }
    return true;
  });
  return found;
}

std::vector<std::string> word_split(std::string_view list) {
  std::vector<std::string> words;
  for_each_word(list, [&](std::string&& w) {
    words.push_back(std::move(w));
    return true;
  });
  return words;
}

std::optional<std::int64_t> keyword_value(std::span<const Keyword> table,
                                          std::string_view name) noexcept {
  for (const Keyword& k : table) {
    // When the table holds the same name twice, the first entry wins.
    if (iequals(k.name, name)) return k.value;
  }
  return std::nullopt;
}

std::string_view keyword_name(std::span<const Keyword> table, std::int64_t value) noexcept {
  for (const Keyword& k : table) {
    // The first entry with the value wins. An empty view means no entry matched.
    if (k.value == value) return k.name;
  }
  return {};
}

int make_directories(const char* path, mode_t mode) noexcept {
  std::size_t len = std::strlen(path);
  char buf[4096];
  if (len >= sizeof buf) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(buf, path, len + 1);
  // Each separator ('/' or '\\') ends a prefix, which is created if missing; starting at index 1
  // skips a leading '/'. Only parents are made: "a/b/c" creates "a" and "a/b", while "a/b/c/" also
  // creates "a/b/c".
  for (std::size_t i = 1; i < len; ++i) {
    if (buf[i] != '/' && buf[i] != '\\') continue;
    char saved = buf[i];
    buf[i] = '\0';
    struct stat st {};
    if (::stat(buf, &st) != 0) {
      // EEXIST is accepted in case the directory appeared between stat and mkdir.
      if (::mkdir(buf, mode) != 0 && errno != EEXIST) return -1;
    } else if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    buf[i] = saved;
  }
  return 0;
}

int remove_tree(const char* path) {
  std::size_t len = std::strlen(path);
  if (len >= kRemovePathMax) {
    log_msg(kLogError, kCommonLogTag, msg::kPathTooLong, path);
    return -1;
  }
  std::string p(path, len);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return remove_at(AT_FDCWD, p.c_str(), p);
}

bool grow_buffer(std::vector<std::uint8_t>& buf, std::size_t size) noexcept {
  // The buffer never shrinks, and new bytes are zero. Allocation or length failures return false
  // instead of throwing.
  if (size <= buf.size()) return true;
  try {
    buf.resize(size, 0);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

std::string_view media_type(std::string_view file_name) noexcept {
  for (const MediaType& m : kMediaTypes) {
    // The first ending that matches wins. A name with none of these endings gets
    // "application/binary".
    if (iends_with(file_name, m.ending)) return m.type;
  }
  return "application/binary";
}

}  // namespace qarvo::platform
