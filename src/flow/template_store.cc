#include "flow/template_store.h"

#include <cstring>
#include <mutex>

namespace qarvo::flow {
namespace {

template <typename Map, typename Value>
TemplateChange put_value(Map& map, const TemplateKey& key, const Value* value) {
  auto it = map.find(key);
  if (value == nullptr) {
    if (it == map.end()) return TemplateChange::kNone;
    map.erase(it);
    return TemplateChange::kDeleted;
  }
  if (it == map.end()) {
    map.emplace(key, *value);
    return TemplateChange::kInserted;
  }
  if (it->second == *value) return TemplateChange::kNone;
  it->second = *value;
  return TemplateChange::kReplaced;
}

template <typename Map, typename Value>
bool find_value(const Map& map, const TemplateKey& key, Value& out) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  out = it->second;
  return true;
}

}  // namespace

std::size_t TemplateDb::KeyHash::operator()(const TemplateKey& k) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, k.exporter.data(), 8);
  std::memcpy(&b, k.exporter.data() + 8, 8);
  std::uint64_t h = a * 0x9e3779b97f4a7c15ULL;
  h ^= (b + 0x7f4a7c159e3779b9ULL + (h << 6) + (h >> 2));
  h ^= (std::uint64_t{k.source_id} << 32 | std::uint64_t{k.template_id} << 16 | k.version) *
       0xc2b2ae3d27d4eb4fULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

std::unique_ptr<TemplateDb> TemplateDb::clone() const {
  auto copy = std::make_unique<TemplateDb>();
  std::shared_lock lock(mu_);
  copy->templates_ = templates_;
  copy->options_ = options_;
  copy->init_times_ = init_times_;
  return copy;
}

bool TemplateDb::find(const TemplateKey& key, CompiledTemplate& out) const {
  std::shared_lock lock(mu_);
  return find_value(templates_, key, out);
}

TemplateChange TemplateDb::put(const TemplateKey& key, const CompiledTemplate* tpl) {
  std::unique_lock lock(mu_);
  TemplateChange c = put_value(templates_, key, tpl);
  if (c != TemplateChange::kNone) ++writes_;
  return c;
}

bool TemplateDb::find_options(const TemplateKey& key, OptionsLayout& out) const {
  std::shared_lock lock(mu_);
  return find_value(options_, key, out);
}

TemplateChange TemplateDb::put_options(const TemplateKey& key, const OptionsLayout* layout) {
  std::unique_lock lock(mu_);
  TemplateChange c = put_value(options_, key, layout);
  if (c != TemplateChange::kNone) ++writes_;
  return c;
}

bool TemplateDb::find_init_time(const TemplateKey& key, std::uint64_t& ms) const {
  std::shared_lock lock(mu_);
  return find_value(init_times_, key, ms);
}

TemplateChange TemplateDb::put_init_time(const TemplateKey& key, std::uint64_t ms) {
  std::unique_lock lock(mu_);
  TemplateChange c = put_value(init_times_, key, &ms);
  if (c != TemplateChange::kNone) ++writes_;
  return c;
}

std::size_t TemplateDb::size() const {
  std::shared_lock lock(mu_);
  return templates_.size();
}

std::uint64_t TemplateDb::writes() const {
  std::shared_lock lock(mu_);
  return writes_;
}

}  // namespace qarvo::flow
