// analysis/acl_ref.h: a live ACL as filters use it, and the directory they find it in by name.
// The ACL database of a site (its "db_acls" items, acl.h) implements AclDirectory; AclTable is a
// plain in-memory one.
//
// A filter term "ip ... acl <name>" keeps a shared reference to the AclRef, so an ACL removed from
// its directory stays alive until the last filter naming it is freed. Changes to the ACL's
// prefixes are made under its write lock (update()); matching takes its read lock.
// Locks: an AclTable's list lock, then an AclRef's lock (leaf).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "analysis/acl.h"
#include "analysis/prefix.h"
#include "platform/address.h"

namespace qarvo::analysis {

class AclRef {
 public:
  AclRef(std::uint64_t id, std::string name) : id_(id), name_(std::move(name)) {}

  std::uint64_t id() const noexcept { return id_; }
  const std::string& name() const noexcept { return name_; }

  // True when the address passes the ACL (its longest match carries the accept value).
  bool matches(const platform::Address& a) const noexcept {
    std::shared_lock lock(lock_);
    return acl_matches(tree_, a);
  }
  // Runs fn(const PrefixTree&) under the read lock.
  template <typename Fn>
  auto read(Fn&& fn) const {
    std::shared_lock lock(lock_);
    return fn(static_cast<const PrefixTree&>(tree_));
  }
  // Runs fn(PrefixTree&) under the write lock.
  template <typename Fn>
  auto update(Fn&& fn) {
    std::unique_lock lock(lock_);
    return fn(tree_);
  }

 private:
  const std::uint64_t id_;
  const std::string name_;
  mutable std::shared_mutex lock_;
  PrefixTree tree_;
};

class AclDirectory {
 public:
  virtual ~AclDirectory() = default;
  // The ACL of that name (any case), or nullptr.
  virtual std::shared_ptr<AclRef> find_acl(std::string_view name) const = 0;
};

// ACLs by name in memory, ids given in order of creation starting at 1.
class AclTable : public AclDirectory {
 public:
  std::shared_ptr<AclRef> find_acl(std::string_view name) const override;
  // The ACL of that name, made empty when there is none yet.
  std::shared_ptr<AclRef> get_or_create(std::string_view name);
  // Takes the ACL out of the table (filters holding it keep it). False when there is none.
  bool remove(std::string_view name);
  // Calls fn(const std::shared_ptr<AclRef>&) for each ACL in the order of the lower-cased names,
  // under the list lock (fn may take the ACL's lock, nothing else that locks).
  template <typename Fn>
  void for_each(Fn&& fn) const {
    std::lock_guard lock(lock_);
    for (const auto& [name, acl] : acls_) fn(acl);
  }
  bool empty() const;
  // Takes every ACL out of the table.
  void clear();

 private:
  static std::string key(std::string_view name);
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<AclRef>> acls_;
  std::uint64_t next_id_ = 1;
};

}  // namespace qarvo::analysis
