// admin/labels.h: the daemon-wide label store (names and descriptions of ports, protocols,
// ASNs, interfaces, ICMP types, ...). Keys and values are text. Flow rendering reads it for every
// flow; definitions write it. Locks: the store's read-write lock, taken inside each call (readers
// share it; writers are exclusive); it is a leaf lock.
#pragma once

#include <cstddef>
#include <string_view>

namespace qarvo::admin {

// Copies the text stored under `key` into out (at most size-1 characters, zero-terminated).
// Returns its length, or -1 when the key is absent. Allocates nothing.
int label_find(std::string_view key, char* out, std::size_t size) noexcept;

// True when `key` is present.
bool label_exists(std::string_view key);

// Stores `text` under `key`, replacing an existing value.
void label_put(std::string_view key, std::string_view text);

// Empties the store.
void labels_clear();

}  // namespace qarvo::admin
