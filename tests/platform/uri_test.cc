#include "platform/uri.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

namespace qarvo::platform {
namespace {

TEST(Uri, ParseUriHostServiceAndBind) {
  struct Case {
    const char* uri;
    const char* host;
    const char* service;
    const char* bind_host;  // null: no bind
    const char* bind_service;
  };
  // In "a@b:c", the text before '@' does not become the host. A service longer than 30 characters
  // is cut to its first 30 rather than refused, as the last row expects.
  const Case kCases[] = {
      {"tcp://localhost:9084", "localhost", "9084", nullptr, nullptr},
      {"udp://[2001:db8::1]:2055/x", "2001:db8::1", "2055", nullptr, nullptr},
      {"udp://10.0.0.1:2055/bind=10.0.0.2:5000", "10.0.0.1", "2055", "10.0.0.2", "5000"},
      {"udp://relay:2055/bind=[::1]:6000/rest", "relay", "2055", "::1", "6000"},
      {"tcp://a@b:c", "b", "c", nullptr, nullptr},
      {"tcp://h:abcdefghijabcdefghijabcdefghijabcdef", "h", "abcdefghijabcdefghijabcdefghij",
       nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    std::string out;
    Uri u;
    ASSERT_TRUE(parse_uri(out, c.uri, "9", u)) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.service, c.service);
    EXPECT_EQ(u.has_bind, c.bind_host != nullptr);
    if (c.bind_host) {
      EXPECT_EQ(u.bind_host, c.bind_host);
      EXPECT_EQ(u.bind_service, c.bind_service);
    }
  }
  std::string out;
  Uri u;
  // A 1024-character host is refused, and the message quotes the whole URI with the length and the
  // limit, 1024/1024.
  std::string long_host = "tcp://" + std::string(1024, 'h') + ":1";
  EXPECT_FALSE(parse_uri(out, long_host, "9", u));
  EXPECT_EQ(out, "Hostname too long in " + long_host + " (1024/1024)\n");
  out.clear();
  std::string long_path = "unix:///" + std::string(1023, 'p');
  EXPECT_FALSE(parse_uri(out, long_path, "9", u));
  EXPECT_EQ(out, "UNIX path is too long\n");
  out.clear();
  EXPECT_TRUE(parse_uri(out, "ANY4://Any:1", "9", u) == false);  // scheme is case-sensitive
  out.clear();
  // With the scheme in lower case, any4 sets any_host and family AF_INET, and leaves socktype at
  // 0.
  ASSERT_TRUE(parse_uri(out, "any4://Any:1", "9", u));
  EXPECT_TRUE(u.any_host);
  EXPECT_EQ(u.family, AF_INET);
  EXPECT_EQ(u.socktype, 0);
}

}  // namespace
}  // namespace qarvo::platform
