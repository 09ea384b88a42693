// The command language over TCP on the real daemon: navigation, help, checks, reply framing and
// JSON requests, as a client that is not logged in sees them.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

using namespace std::chrono_literals;

// Sends line and reads exactly the bytes of the expected reply (or what came until the time-out).
std::string exchange(Client& c, std::string_view line, std::size_t expected_size) {
  if (!c.send_line(line)) return "<send failed>";
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < expected_size && std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(c.fd(), buf, std::min(sizeof buf, expected_size - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

struct Wire {
  std::string_view line;
  std::string_view reply;  // exact bytes
};

void expect_wire(Client& c, std::span<const Wire> cases) {
  for (const Wire& w : cases) {
    SCOPED_TRACE(w.line);
    EXPECT_EQ(exchange(c, w.line, w.reply.size()), w.reply);
  }
}

TEST(CliTest, NavigationKeepsOrRestoresThePosition) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  const Wire cases[] = {
      {"pwd", "200 main\n"},
      {"..", "404 Unknown command: main >> ..\n"},
      {"set", "200 >> main > set (use '..' or 'end' to go up one level)\n"},
      {"pwd", "200 main > set\n"},
      // A command of the cmd menu works in every menu; the position stays.
      {"argtest here", "200 00: here\n"},
      {".", "200 main > set\n"},
      // "/" with a path runs from the root and comes back.
      {"/ cmd argtest x", "200 00: x\n"},
      {"pwd", "200 main > set\n"},
      {"end", "200 << main\n"},
      // A sub-menu command runs inside the sub-menu and returns.
      {"set jsonmode off", "308 Can only enable JSON mode\n"},
      {"pwd", "200 main\n"},
      {"cmd", "200 >> main > cmd (use '..' or 'end' to go up one level)\n"},
      {"/ set", "200 >> main > set (use '..' or 'end' to go up one level)\n"},
      {"/", "200 << main\n"},
      {"..", "404 Unknown command: main >> ..\n"},
  };
  expect_wire(*d.client(), cases);
  EXPECT_EQ(d.stop(), 0);
}

TEST(CliTest, HelpChecksAndFraming) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  const Wire cases[] = {
      {"help",
       "201 6\n"
       "cmd                                           [>>] Various Commands\n"
       "session                                       [>>] Session management\n"
       "set                                           [>>] Session options\n"
       "site                                          [>>] Site management\n"
       "system                                        [>>] System commands\n"
       "help                                               Help topics\n"
       "200 OK\n"},
      {"nosuch", "404 Unknown command: main >> nosuch\n"},
      {"set jsonmode on off", "404 Command 'jsonmode' requires arguments: jsonmode on (min=1, max=1, given=2)\n"},
      {"set output /tmp/x", "410 You have to be logged in\n"},
      {"cron", "411 Administrative permissions are required\n"},
      {"# a comment", "200 Commentline ignored\n"},
      {"   ", "200 Thank you for your empty line!\n"},
      // One line: no OK line; two lines: the 201 2 header and 200 OK.
      {"cmd argtest one", "200 00: one\n"},
      {"cmd argtest one two", "201 2\n00: one\n01: two\n200 OK\n"},
  };
  expect_wire(*d.client(), cases);
  EXPECT_EQ(d.stop(), 0);
}

TEST(CliTest, JsonRequests) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  Client& c = *d.client();
  const Wire to_json[] = {{"set jsonmode on", "200 JSONmode is now activated!\n"}};
  expect_wire(c, to_json);
  const Wire cases[] = {
      {"{\"id\":1,\"cmd\":[\"set jsonmode on\"]}",
       "201 4\n"
       "{\"r\":[\n"
       "{\"r\":[\"JSONmode was already active, you silly\"], \"s\": 200}\n"
       "],\n"
       "\"id\":1, \"s\":200}\n"
       "200 OK\n"},
      // Several commands; the request stops after the failing one and reports its code.
      {"{\"id\":42, \"cmd\":[\"pwd\", \"cmd argtest a \\\"b c\\\"\", \"nosuch\", \"pwd\"]}",
       "401 7\n"
       "{\"r\":[\n"
       "{\"r\":[\"main\"], \"s\": 200},\n"
       "{\"r\":[\"00: a\",\n\"01: b c\"], \"s\": 200},\n"
       "{\"r\":[\"Unknown command: main >> nosuch\"], \"s\": 404}\n"
       "],\n"
       "\"id\":42, \"s\":404}\n"
       "404 OK\n"},
      // A 3xx command does not stop the request and is reported 100 lower.
      {"{\"c\":\"set jsonmode off\",\"id\":\"7\",\"opts\":{\"x\":1}}",
       "201 4\n"
       "{\"r\":[\n"
       "{\"r\":[\"Can only enable JSON mode\"], \"s\": 308}\n"
       "],\n"
       "\"id\":7, \"s\":208}\n"
       "208 OK\n"},
      {"{\"id\":9,\"cmd\":[]}", "201 4\n{\"r\":[\n\n],\n\"id\":9, \"s\":200}\n200 OK\n"},
      // Plain lines are no longer accepted.
      {"pwd", "501 2\n{\"r\":[\"JSON query too short\n\"], \"s\": 500}\n500 OK\n"},
  };
  expect_wire(c, cases);
  EXPECT_EQ(d.stop(), 0);
}

TEST(CliTest, JsonSyntaxErrors) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  Client& c = *d.client();
  ASSERT_EQ(exchange(c, "set jsonmode on", 31), "200 JSONmode is now activated!\n");
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {"{}", "JSON query too short"},
      {"[\"id\":1]", "Missing JSON-Opening Brace"},
      {"{\"id\":1", "Missing JSON-Closing Brace"},
      {"{\"cmd\":\"pwd\"}", "Invalid id given"},
      {"{\"id\":0,\"cmd\":\"pwd\"}", "[6] invalid id given"},
      {"{\"id\":1,\"what\":2}", "[8] Unknown part (what/4) in JSON data"},
      {"{\"id\"::1}", "[6] Unexpected colon in JSON data"},
      {"{\"id\":1,,\"c\":\"x\"}", "[8] Unexpected comma in JSON data"},
      {"{[\"id\"]:1}", "[1] Unexpected opening-bracket in JSON data"},
      {"{\"id\":1 {}}", "[8] Unexpected opening-brace in JSON data"},
      {"{\"id\":1 }}", "[8] Unexpected closing-brace in JSON data"},
      {"{\"id\":,\"c\":\"x\"}", "[6] empty section given"},
      {"{\"id\":1,\"opts\":\"" + std::string(513, 'o') + "\"}", "[15] opts-section too long"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    // The message keeps its line end inside the quotes, so the document has two lines.
    const std::string doc = "{\"r\":[\"" + k.message + "\n\"], \"s\": 500}\n";
    const std::string wire = "501 2\n" + doc + "500 OK\n";
    EXPECT_EQ(exchange(c, k.line, wire.size()), wire);
  }
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace qarvo::test
