// The sessions database. Keys and values are kept with their terminating zero byte, as the
// database file format stores them.
#include <map>
#include <mutex>
#include <shared_mutex>

#include "user/session.h"

namespace qarvo::user {
namespace {

constexpr std::size_t kLimitItems = 2000;
constexpr std::size_t kMaxItems = 1000;

std::shared_mutex g_lock;
bool g_open = false;
std::map<std::string, std::string> g_items;  // guarded by g_lock

std::string with_nul(std::string_view s) {
  std::string out(s);
  out.push_back('\0');
  return out;
}

std::string without_nul(const std::string& s) {
  return !s.empty() && s.back() == '\0' ? s.substr(0, s.size() - 1) : s;
}

}  // namespace

bool sessions_open() {
  std::unique_lock lock(g_lock);
  g_open = true;
  return true;
}

void sessions_close() {
  std::unique_lock lock(g_lock);
  g_items.clear();
  g_open = false;
}

bool session_store(std::string_view key, std::string_view data) {
  if (key.empty() || key.size() + 1 > 256) return false;
  std::unique_lock lock(g_lock);
  if (!g_open) return false;
  g_items[with_nul(key)] = with_nul(data);
  if (g_items.size() > kLimitItems) {
    while (g_items.size() > kMaxItems) g_items.erase(g_items.begin());
  }
  return true;
}

std::optional<std::string> session_fetch(std::string_view key) {
  std::shared_lock lock(g_lock);
  auto it = g_items.find(with_nul(key));
  if (it == g_items.end()) return std::nullopt;
  return without_nul(it->second);
}

bool session_delete(std::string_view key) {
  if (key.empty()) return false;
  std::unique_lock lock(g_lock);
  return g_items.erase(with_nul(key)) != 0;
}

std::vector<std::pair<std::string, std::string>> session_list() {
  std::shared_lock lock(g_lock);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : g_items) out.emplace_back(without_nul(k), without_nul(v));
  return out;
}

}  // namespace qarvo::user
