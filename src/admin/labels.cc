#include "admin/labels.h"

#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace qarvo::admin {
namespace {

struct Store {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> labels;  // guarded by mu
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

int label_find(std::string_view key, char* out, std::size_t size) noexcept {
  Store& s = store();
  std::shared_lock lock(s.mu);
  auto it = s.labels.find(key);
  if (it == s.labels.end()) return -1;
  if (size == 0) return 0;
  std::size_t n = it->second.size();
  if (n > size - 1) n = size - 1;
  std::memcpy(out, it->second.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

bool label_exists(std::string_view key) {
  Store& s = store();
  std::shared_lock lock(s.mu);
  return s.labels.find(key) != s.labels.end();
}

void label_put(std::string_view key, std::string_view text) {
  Store& s = store();
  std::unique_lock lock(s.mu);
  auto it = s.labels.find(key);
  if (it != s.labels.end()) {
    it->second.assign(text);
  } else {
    s.labels.emplace(std::string(key), std::string(text));
  }
}

void labels_clear() {
  Store& s = store();
  std::unique_lock lock(s.mu);
  s.labels.clear();
}

}  // namespace qarvo::admin
