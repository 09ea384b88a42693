// platform/util.h: small shared helpers: boolean words, word lists, keyword tables, directory
// creation and removal, growing buffers and media types by file name. No state, no locks.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qarvo::platform {

inline constexpr char kCommonLogTag[] = "common";

// printf into a new string.
std::string string_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string string_vprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// "yes", "true", "on", "enabled", "female" and "1" (any case) are true; every other text is false.
bool bool_word(std::string_view word) noexcept;

// Word lists: words are separated by blanks and tabs; a double quote starts a group that runs to
// the next double quote (the quotes are not part of the word).
unsigned word_count(std::string_view list) noexcept;
// The nth word (counted from 1); nullopt when the list has fewer words.
std::optional<std::string> word_nth(std::string_view list, unsigned n);
// All words in order.
std::vector<std::string> word_split(std::string_view list);

// Keyword tables: rows of (name, value).
struct Keyword {
  std::string_view name;
  std::int64_t value;
};
// The value of the row whose name equals `name` without regard to case.
std::optional<std::int64_t> keyword_value(std::span<const Keyword> table, std::string_view name) noexcept;
// The name of the first row holding `value`; empty when none does.
std::string_view keyword_name(std::span<const Keyword> table, std::int64_t value) noexcept;

// Creates, in order, every directory of `path` that ends at a '/' or '\' (after the first
// character) and does not exist yet, with `mode`. A path whose last component is to be created
// ends with "/". An existing directory is fine. Returns 0, or -1 with errno set at the first
// other failure.
int make_directories(const char* path, mode_t mode) noexcept;

// Removes a file or a directory with everything in it. A path that does not exist is success.
// A symbolic link is removed as a link: the walk never follows one, so nothing outside `path` is
// touched. Failures are logged at level 3 (tag "common"); returns 0 or -1.
int remove_tree(const char* path);

// Grows `buf` to `size` bytes, the new bytes zeroed; false when memory runs out (buf unchanged).
bool grow_buffer(std::vector<std::uint8_t>& buf, std::size_t size) noexcept;

// The media type for a file name by its ending (case-insensitive); "application/binary" when
// no ending is known.
std::string_view media_type(std::string_view file_name) noexcept;

}  // namespace qarvo::platform
