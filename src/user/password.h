// user/password.h: the password hash. Method "a": "$a$" and 40 lower-case hex digits, fixed by
// the password's bytes alone (no salt, the user name takes no part). No shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"

namespace qarvo::cli {
class Context;
}

namespace qarvo::user {

// Bytes the hash takes including its terminating zero byte.
inline constexpr std::size_t kPasswordHashSize = 44;

// Hashes `password` with `method` into out (size bytes). 200, or 400 after a message in ctx (may
// be null): unknown method, buffer too short, or an empty password (which can't be hashed).
Status password_hash(cli::Context* ctx, char method, std::string_view password, char* out,
                     std::size_t size);

// The method "a" hash, or an empty string for an empty password.
std::string password_hash_a(std::string_view password);

// A fresh random password of `length` characters from A-Z, "+", "/", a-z, 0-9, drawn from the
// kernel's random source.
std::string random_password(std::size_t length = 16);

}  // namespace qarvo::user
