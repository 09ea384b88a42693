/*
 * Checks that a node's receive buffer stops at its capacity. Three 4096-byte chunks (12288 bytes)
 * are sent. Reads stop at 8182 bytes, and the read after that returns -1 rather than 0. Consuming
 * 8000 bytes leaves 182 and lets reading go on.
 */
#include "platform/socket_set.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/socket_send.h"

namespace qarvo::platform {
namespace {

TEST(SocketSet, NodeBufferOverflowIsAnError) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SocketSet set;
  SocketNode* node = set.add(sv[0], AF_UNIX, SOCK_STREAM, 0, 0);
  std::string chunk(4096, 'a');
  long total = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_text(sv[1], chunk));
  while (true) {
    long n = read_node(*node);
    if (n <= 0) {
      EXPECT_EQ(n, -1);
      break;
    }
    total += n;
  }
  EXPECT_EQ(total, 8182);
  EXPECT_EQ(node->filled, 8182u);
  consume(*node, 8000);
  EXPECT_EQ(node->filled, 182u);
  EXPECT_GT(read_node(*node), 0);
  ::close(sv[1]);
}

}  // namespace
}  // namespace qarvo::platform
