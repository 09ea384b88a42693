// admin/labels.h: the daemon-wide label store (names and descriptions of applications, service
// ports, ICMP types and codes, protocols, TOS values, flow labels, interfaces and AS numbers), the
// port application table and the management application id; loading of the definition files.
// Keys are at most kMaxLabelKey characters: a definition whose keys do not all fit is refused
// before any of them is stored.
//
// The store is the keyed database "db_labels" (identity 202): keys and values are text stored with
// their terminating zero byte. Flow rendering reads it for every flow (label_find); definitions
// write it. Locks: the store-pointer lock (held shared by every reader and writer, exclusive only
// while the store is replaced), then the database's own lock (shared to read, exclusive to write).
// Both are taken inside these calls; callers hold no other store locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "flow/label_lookup.h"

namespace qarvo::cli {
class Context;
}

namespace qarvo::admin {

// The longest label key in characters: a stored key holds at most 256 bytes, its zero included.
inline constexpr std::size_t kMaxLabelKey = 255;

// Copies the text stored under `key` into out (at most size-1 characters, zero-terminated).
// Returns its length, or -1 when the key is absent, longer than kMaxLabelKey or there is no
// store. Allocates nothing.
int label_find(std::string_view key, char* out, std::size_t size) noexcept;

// The store as flow rendering reads it: look-ups through label_find.
const flow::LabelLookup& label_store() noexcept;

// True when `key` is present.
bool label_exists(std::string_view key);

// Stores `text` under `key`, replacing an existing value (creates the store when there is none).
// False when the key is refused (empty or longer than kMaxLabelKey).
bool label_put(std::string_view key, std::string_view text);

// Replaces the store by an empty one (no address type names) and clears the port application
// table and the management application id.
void labels_clear();

// Shutdown: closes the store (look-ups find nothing afterwards).
void labels_close();

// Replaces the store by a new one holding the address type names "type-0".."type-6". False with
// "Failed to create Labels DB\n" in ctx when the database cannot be created.
bool labels_create(cli::Context* ctx);

// Start-up and `system rehash`: creates the store anew, then runs the definition files below
// base_dir ("etc/applications", "etc/services", "etc/icmp4", "etc/icmp6", "etc/protocols",
// "etc/tos", "etc/interfaces", "etc/asn") through the interpreter with their command prefixes.
// The first file that fails stops the loading; its status is returned (the interpreter names the
// failing line in ctx).
Status labels_load(cli::Context& ctx, const std::string& base_dir);

// The application id of the service defined on a port (0 = none).
std::uint8_t port_application(std::uint16_t port) noexcept;
void set_port_application(std::uint16_t port, std::uint8_t application) noexcept;

// The id of the application named "NETMNG" (0 until it is defined). This module is its only
// owner: `system show info` and the analysis engine read it here. It is set together with the
// application's keys and cleared whenever the store is replaced.
std::uint64_t management_application_id() noexcept;
void set_management_application_id(std::uint64_t id) noexcept;

// Holds the store for a series of look-ups (shared) or changes (exclusive) as one step, e.g. a
// test that a key is new followed by storing it.
class LabelAccess {
 public:
  enum class Mode { kRead, kWrite };
  explicit LabelAccess(Mode mode);
  ~LabelAccess();
  LabelAccess(const LabelAccess&) = delete;
  LabelAccess& operator=(const LabelAccess&) = delete;

  bool valid() const noexcept;
  // The stored text (without its zero byte), valid while this access lives.
  std::optional<std::string_view> get(std::string_view key) const;
  bool exists(std::string_view key) const { return get(key).has_value(); }
  // Write mode only; false when the key is refused.
  bool put(std::string_view key, std::string_view text);

  // Walks every entry in key order: shorter keys first, then bytewise.
  struct Entry {
    std::string_view key;
    std::string_view text;
  };
  template <typename F>
  void for_each(F&& f) const {
    for (const void* it = first(); it != nullptr; it = next(it)) f(entry(it));
  }

 private:
  const void* first() const;
  const void* next(const void* it) const;
  Entry entry(const void* it) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarvo::admin
