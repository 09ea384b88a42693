/*
 * Checks the password hashing functions against fixed expected strings and checks their refusals.
 * password_hash_a returns the hash directly. password_hash writes the hash into a caller's buffer,
 * reports 200 or 400 and leaves any refusal message in a cli::Context. random_password is checked
 * for its length, its alphabet and that twenty draws all differ.
 */
#include "user/password.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cli/context.h"

namespace qarvo::user {
namespace {

TEST(PasswordHashTest, KnownValues) {
  struct Case {
    std::string password;
    const char* hash;
  } cases[] = {
      {"a", "$a$b7fe459ead3e8ede8a7e401e4fbe595efcfeda9e"},
      {"ab", "$a$8613f50553369458e7b9710b8f9c971e16df9291"},
      {"abc", "$a$ad178c4b5ede5ac014826a8620e93d3b1ecf19c2"},
      {"secret", "$a$32a36cba46a0c0c5dd19bcec99ae447399e7487a"},
      {"password123", "$a$3f7045feb5cb20a732e268ecffb50aadc344078a"},
      {"Hello World!", "$a$22694ea845b6b0a3cabf85daf1a411ad3725b7bc"},
      // Bytes above 0x7f count as negative values.
      {"\xe9t\xe9", "$a$50d75d0b3dde1a80c142e5863ca905fb75cfd182"},
      {"ABCDEFGHIJKLMNOP", "$a$a5a90aeec4a219b5c017ccb8a388e7776a751d72"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(password_hash_a(c.password), c.hash);
    // Each expected hash is 43 characters ($a$ plus 40 hex digits), so the buffer needs 44 bytes
    // with the terminator; Refusals shows a size of 43 is refused.
    char out[kPasswordHashSize];
    // A fresh context per case keeps one case's output out of the next.
    cli::Context ctx;
    EXPECT_EQ(password_hash(&ctx, 'a', c.password, out, sizeof out).code(), 200);
    EXPECT_STREQ(out, c.hash);
  }
}

// One case per refusal: a buffer one byte short, an unknown method letter shown in hex ('b' is
// 0x62), and an empty password; each message must be the whole output.
TEST(PasswordHashTest, Refusals) {
  char out[64];
  struct Case {
    char method;
    std::string password;
    std::size_t size;
    const char* text;
  } cases[] = {
      {'a', "secret", 43, "Provided QARVO password buffer too short\n"},
      {'b', "secret", 64, "Invalid password hash (0x62) specified\n"},
      {'a', "", 64, "An empty password can't be hashed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cli::Context ctx;
    EXPECT_EQ(password_hash(&ctx, c.method, c.password, out, c.size).code(), 400);
    EXPECT_EQ(ctx.output(), c.text);
  }
}

TEST(RandomPasswordTest, AlphabetLengthAndVariety) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string pw = random_password();
    ASSERT_EQ(pw.size(), 16u);
    // The cast keeps std::isalnum defined for bytes above 0x7f.
    for (char c : pw) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << pw;
    seen.insert(pw);
  }
  // Twenty distinct values from twenty draws.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace qarvo::user
