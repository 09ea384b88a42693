// Helpers shared by the store tests: a scratch directory, whole-file reads and writes, and file
// records built by hand (independent of the codec under test).
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qarvo::store::ldbtest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ldb_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One "liDB" record: tag, record length, key length, data length (little-endian), key, data.
inline std::string record(std::string_view key, std::string_view data) {
  std::string r = "liDB";
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>(v >> (8 * i)));
  };
  le32(static_cast<std::uint32_t>(16 + key.size() + data.size()));
  le32(static_cast<std::uint32_t>(key.size()));
  le32(static_cast<std::uint32_t>(data.size()));
  r += key;
  r += data;
  return r;
}

}  // namespace qarvo::store::ldbtest
