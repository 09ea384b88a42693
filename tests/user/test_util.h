// Small file helpers for the user tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qarvo::user::testutil {

// Makes a fresh directory under TMPDIR, or under /tmp when TMPDIR is unset or empty; it returns an
// empty string if mkdtemp fails.
inline std::string make_temp_dir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

// Errors go into ec and are dropped, so a missing tree does no harm.
inline void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Truncates the file and writes the bytes unchanged; an open failure is not reported.
inline void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace qarvo::user::testutil
