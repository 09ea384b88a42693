// flow/label_lookup.h: what flow rendering reads from a label store (names of applications,
// ports, protocols, ICMP types, TOS values, flow labels, interfaces and AS numbers, keyed by text
// such as "port-80" or "main#port-80"). The daemon's store implements it; rendering takes it from
// its caller.
#pragma once

#include <cstddef>
#include <string_view>

namespace qarvo::flow {

class LabelLookup {
 public:
  virtual ~LabelLookup() = default;
  // Copies the text stored under `key` into out (at most size-1 characters, zero-terminated) and
  // returns the length copied; -1 when the key is absent. Safe to call from any thread;
  // allocates nothing.
  virtual int find(std::string_view key, char* out, std::size_t size) const noexcept = 0;
};

}  // namespace qarvo::flow
