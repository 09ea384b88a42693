// The in-memory ACL directory.
#include "analysis/acl_ref.h"

#include "common/text.h"

namespace qarvo::analysis {

// ASCII lower-casing makes names that differ only in case share one entry, e.g. "Lan" and "LAN".
std::string AclTable::key(std::string_view name) {
  std::string k(name);
  for (char& c : k) c = ascii_lower(c);
  return k;
}

std::shared_ptr<AclRef> AclTable::find_acl(std::string_view name) const {
  std::lock_guard lock(lock_);
  auto it = acls_.find(key(name));
  return it == acls_.end() ? nullptr : it->second;
}

std::shared_ptr<AclRef> AclTable::get_or_create(std::string_view name) {
  std::lock_guard lock(lock_);
  auto& slot = acls_[key(name)];
  // operator[] inserts an empty slot when the name is new; only then is an AclRef made, so
  // next_id_ advances once per new ACL.
  if (!slot) slot = std::make_shared<AclRef>(next_id_++, std::string(name));
  return slot;
}

bool AclTable::remove(std::string_view name) {
  std::lock_guard lock(lock_);
  return acls_.erase(key(name)) > 0;
}

bool AclTable::empty() const {
  std::lock_guard lock(lock_);
  return acls_.empty();
}

void AclTable::clear() {
  std::map<std::string, std::shared_ptr<AclRef>> gone;
  {
    std::lock_guard lock(lock_);
    // Swapping moves the ACLs into a local map, so the entries this table held are released only
    // after the list lock has been dropped.
    gone.swap(acls_);
  }
}

}  // namespace qarvo::analysis
