// What one client can make a context hold or do: nesting of assignments, the size of variables,
// expanded lines, replies and bodies, and bodies that outlive their client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/body.h"
#include "cli/interpreter.h"
#include "cli/variables.h"
#include "run_util.h"
#include "user/user.h"

namespace qarvo::cli {
namespace {

using testutil::expect_replies;
using testutil::drain;
using testutil::Result;
using testutil::run;

struct Case {
  std::string line;
  int code;
  std::string text;
};

constexpr char kNoRoom[] = "Out of buffer space for handling variable\n";
constexpr char kTooDeep[] = "Loops, functions and command files are nested too deeply (more than 32 levels)\n";

std::unique_ptr<Context> logged_in(std::uint8_t rights = kRightLoggedIn) {
  auto ctx = create_plain_context();
  ctx->rights = rights;
  return ctx;
}

// "@@v:k@@": with v holding "$", "@@v:1@@", "@@v:2@@", ... it becomes "$" after k expansions.
std::string dollar_after(unsigned k) { return "@@v:" + std::to_string(k) + "@@"; }

// An assignment whose value is an assignment, depth levels deep (the innermost assigns "x").
// Every level expands the value once more, so level k writes its "$" as dollar_after(k - 1).
std::string nested_assignment(Context& ctx, unsigned depth) {
  std::string lines = "$";
  for (unsigned k = 1; k < depth; ++k) lines += "\n" + dollar_after(k);
  EXPECT_EQ(var_set_text(ctx, "v", lines).code(), 200);
  std::string line = "$a$ = ";
  for (unsigned k = 1; k < depth; ++k) line += dollar_after(k) + "a" + dollar_after(k) + " = ";
  return line + "\"x\"";
}

TEST(AssignmentNesting, CountsInTheNestingLimit) {
  struct DepthCase {
    unsigned depth;
    int code;
  };
  // 3000 levels overflowed the stack before assignments were counted.
  for (const DepthCase& c : {DepthCase{2, 200}, DepthCase{32, 200}, DepthCase{33, 500}, DepthCase{3000, 500}}) {
    SCOPED_TRACE(c.depth);
    auto ctx = logged_in();
    const std::string line = nested_assignment(*ctx, c.depth);
    Result r = run(*ctx, line);
    EXPECT_EQ(r.code, c.code);
    if (c.code == 200) {
      ASSERT_NE(ctx->find_var("a"), nullptr);
      EXPECT_EQ(r.text, "a now contains " + std::to_string(ctx->find_var("a")->text.size()) + " chars\n");
    } else {
      EXPECT_EQ(r.text, kTooDeep);
      EXPECT_EQ(ctx->find_var("a"), nullptr);
    }
    EXPECT_EQ(ctx->nesting, 0u);
  }
}

TEST(AssignmentNesting, SharesTheLimitWithBodiesAndFiles) {
  auto ctx = logged_in();
  ASSERT_EQ(var_set_text(*ctx, "d", "$").code(), 200);
  ctx->nesting = 30;
  expect_replies(*ctx, std::vector<Case>{{"$a$ = $d$a$d$ = \"x\"", 200, "a now contains 22 chars\n"}});
  ctx->nesting = 31;
  expect_replies(*ctx, std::vector<Case>{{"$a$ = $d$a$d$ = \"x\"", 500, kTooDeep}});
}

TEST(VariableLimits, SizeTotalAndCount) {
  auto ctx = logged_in();
  ctx->limits.variable_bytes = 100;
  ctx->limits.expanded_line_bytes = 150;
  ctx->limits.all_variables_bytes = 250;
  ctx->limits.variables = 4;
  const std::string x60(60, 'x'), x90(90, 'y');
  expect_replies(*ctx, std::vector<Case>{
                           {"$a$ = \"" + std::string(100, 'a') + "\"", 200, "a now contains 100 chars\n"},
                           {"$a$ = \"" + std::string(101, 'a') + "\"", 407, kNoRoom},
                           {"argtest @@a@@", 200, "00: 1\n"},  // unchanged
                           {"$a$ = \"" + x60 + "\"", 200, "a now contains 60 chars\n"},
                           // The variable that doubles itself stops at its limit.
                           {"$a$ = \"$a$$a$\"", 407, kNoRoom},
                           // Three copies make a line longer than a line may become.
                           {"argtest $a$$a$$a$", 407, kNoRoom},
                           {"argtest @@a:1@@@@a:1@@@@a:1@@", 407, kNoRoom},
                           {"argtest $a$$a$", 200, "00: " + x60 + x60 + "\n"},
                           {"$b$ = \"" + x90 + "\"", 200, "b now contains 90 chars\n"},
                           {"$c$ = \"" + x90 + "\"", 200, "c now contains 90 chars\n"},
                           // 60 + 90 + 90 + 20 is past all variables' 250.
                           {"$d$ = \"" + std::string(20, 'd') + "\"", 407, kNoRoom},
                           {"$d$ = \"d\"", 200, "d now contains 1 chars\n"},
                           // A fifth variable.
                           {"$e$ = \"e\"", 407, kNoRoom},
                           {"cmd loop f 0 1 2", 200, "For loop started: start=0, increase=1, end=2\n"},
                           {"{", 200, "Added to loop\n"},
                           {"}", 500, "Couldn't create a new variable for the loopcounter\n"},
                           // Replacing a variable's text counts the new text only: 69 + 90 + 90 + 1.
                           {"$a$ = \"" + std::string(69, 'a') + "\"", 200, "a now contains 69 chars\n"},
                       });
  EXPECT_EQ(ctx->find_var("e"), nullptr);
  EXPECT_EQ(var_set_text(*ctx, "b", std::string(101, 'b')).code(), 407);
  EXPECT_EQ(ctx->find_var("b")->text, x90);
}

TEST(VariableLimits, LoadStopsReadingAtTheLimit) {
  auto ctx = logged_in(kSystemRights);
  ctx->limits.variable_bytes = 100000;
  // A device file never ends: reading stops once the text can't be a variable any more.
  expect_replies(*ctx, std::vector<Case>{{"cmd load z /dev/zero", 407, kNoRoom}});
  ASSERT_NE(ctx->find_var("z"), nullptr);
  EXPECT_TRUE(ctx->find_var("z")->text.empty());
}

// A loop of count rounds around body_line, collected; "}" then runs it.
void start_loop(Context& ctx, const std::string& count, const std::string& body_line) {
  expect_replies(ctx, std::vector<Case>{
                          {"cmd loop i 0 1 " + count, 200, "For loop started: start=0, increase=1, end=" + count + "\n"},
                          {"{", 200, "Added to loop\n"},
                          {body_line, 200, "Added to loop\n"},
                      });
}

TEST(ReplyLimits, PlainReplyPastItsLimitIsAnError) {
  auto ctx = logged_in();
  ctx->limits.reply_bytes = 1000;
  start_loop(*ctx, "1000000", "printf 012345678");
  expect_replies(*ctx, std::vector<Case>{{"}", 500, "Reply too large (more than 1000 bytes)\n"}});
  // The loop stopped once its output was lost.
  ASSERT_NE(ctx->find_var("i"), nullptr);
  EXPECT_LT(ctx->find_var("i")->integer, 1000u);
  // Clean output shows the error as well; the next line starts afresh.
  start_loop(*ctx, "1000", "printf 012345678");
  ctx->clean_output = true;
  expect_replies(*ctx, std::vector<Case>{
                           {"}", 500, "Reply too large (more than 1000 bytes)\n"},
                           {"printf ok", 200, "ok"},
                       });
}

TEST(ReplyLimits, FramingOnTheSocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto ctx = logged_in();
  ctx->limits.reply_bytes = 1000;
  // Exactly at the limit: the text and its closing line go out whole.
  start_loop(*ctx, "100", "printf 012345678");
  ctx->socket = sv[0];
  Status st = run_line(*ctx, "}");
  EXPECT_EQ(st.code(), 200);
  EXPECT_EQ(ctx->output().size(), 1000u);
  EXPECT_TRUE(reply(*ctx, "test", st));
  std::string expected = "201 100\n";
  for (int i = 0; i < 100; ++i) expected += "012345678\n";
  EXPECT_EQ(drain(sv[1]), expected + "200 OK\n");
  // Ten bytes more, and the reply is the error.
  ctx->socket = -1;
  start_loop(*ctx, "101", "printf 012345678");
  ctx->socket = sv[0];
  st = run_line(*ctx, "}");
  EXPECT_TRUE(reply(*ctx, "test", st));
  EXPECT_EQ(drain(sv[1]), "500 Reply too large (more than 1000 bytes)\n");
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(ReplyLimits, JsonReplyPastItsLimitIsAnErrorDocument) {
  const std::string loop = R"({"id":1,"cmd":["loop i 0 1 1000","{","printf 0123456789","}"]})";
  const std::string unended =
      R"({"id":2,"cmd":["set cleanoutput on","loop i 0 1 1000","{","printf 0123456789","}"]})";
  for (const std::string& request : {loop, unended}) {
    SCOPED_TRACE(request);
    auto ctx = logged_in();
    ctx->json_mode = true;
    ctx->limits.json_bytes = 2000;
    Result r = run(*ctx, request);
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.text, "{\"r\":[\"Reply too large (more than 2000 bytes)\n\"], \"s\": 500}\n");
    ASSERT_NE(ctx->find_var("i"), nullptr);
    EXPECT_LT(ctx->find_var("i")->integer, 1000u);
    // A small request afterwards is whole again.
    r = run(*ctx, R"({"id":3,"cmd":["printf ok"]})");
    EXPECT_EQ(r.code, 200);
  }
}

class BodyLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = logged_in();
    auto u = std::make_shared<user::User>();
    u->username = "tester";
    user_ = u;
    ctx_->user = u;
    ctx_->limits.body_lines = 3;
    ctx_->limits.body_bytes = 50;
  }
  std::unique_ptr<Context> ctx_;
  std::shared_ptr<user::User> user_;
};

TEST_F(BodyLimits, LinesAndBytes) {
  const std::string lines = "Body too long (more than 3 lines)\n";
  const std::string bytes = "Body too long (more than 50 bytes)\n";
  expect_replies(*ctx_, std::vector<Case>{
                            {"cmd loop i 0 1 2", 200, "For loop started: start=0, increase=1, end=2\n"},
                            {"{", 200, "Added to loop\n"},
                            {"printf a", 200, "Added to loop\n"},
                            {"printf b", 200, "Added to loop\n"},
                            {"printf c", 200, "Added to loop\n"},
                            {"printf d", 400, lines},
                            // Later lines are refused too, and the body never runs.
                            {"printf e", 400, lines},
                            {"}", 400, lines},
                            {"printf after", 200, "after\n"},
                            {"function define f", 200, "Function started, please provide the body lines\n"},
                            {"{", 200, "Added to function\n"},
                            {"printf " + std::string(40, 'f'), 200, "Added to function\n"},
                            {"printf 123", 400, bytes},
                            {"}", 400, bytes},
                            {"function list", 304, "No functions have been defined\n"},
                        });
  EXPECT_EQ(ctx_->body, nullptr);
  EXPECT_EQ(ctx_->find_var("i"), nullptr);
}

TEST_F(BodyLimits, FunctionsPerUser) {
  for (std::size_t i = 0; i < kMaxFunctionsPerUser; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(run_line(*ctx_, "function define " + name).code(), 200);
    ASSERT_EQ(run_line(*ctx_, "{").code(), 200);
    ASSERT_EQ(run_line(*ctx_, "}").code(), 200) << ctx_->output();
    ctx_->clear_output();
  }
  expect_replies(*ctx_, std::vector<Case>{
                            {"function define more", 200, "Function started, please provide the body lines\n"},
                            {"{", 200, "Added to function\n"},
                            {"}", 400, "Too many functions for this user (limit 256)\n"},
                        });
  EXPECT_EQ(user_->functions.functions.size(), kMaxFunctionsPerUser);
}

class FixedLink : public ClientLink {
 public:
  explicit FixedLink(bool gone) : gone_(gone) {}
  bool gone() override {
    ++asked;
    return gone_;
  }
  unsigned asked = 0;

 private:
  bool gone_;
};

TEST(ClientGone, BodiesStopWhenTheClientHasLeft) {
  auto ctx = logged_in();
  auto link = std::make_shared<FixedLink>(true);
  ctx->client_link = link;
  // Four billion rounds: without the check this would not end for a long time.
  expect_replies(*ctx, std::vector<Case>{
                           {"cmd loop i 0 1 4000000000", 200, "For loop started: start=0, increase=1, end=4000000000\n"},
                           {"{", 200, "Added to loop\n"},
                           {"}", 500, ""},
                       });
  EXPECT_GE(link->asked, 1u);
  // Once gone, always gone: the link is not asked again.
  const unsigned asked = link->asked;
  EXPECT_TRUE(ctx->client_gone());
  EXPECT_EQ(link->asked, asked);

  // A client that is still there lets the loop finish; the link is asked at most every 100 ms.
  auto present = std::make_shared<FixedLink>(false);
  auto other = logged_in();
  other->client_link = present;
  expect_replies(*other, std::vector<Case>{
                             {"cmd loop i 0 1 1000", 200, "For loop started: start=0, increase=1, end=1000\n"},
                             {"{", 200, "Added to loop\n"},
                             {"cmd calculate 1 + $i$", 200, "Added to loop\n"},
                         });
  EXPECT_EQ(run(*other, "}").code, 200);
  EXPECT_EQ(other->find_var("i")->integer, 999u);
  EXPECT_LT(present->asked, 1000u);
}

TEST(ClientGone, SocketLinkSeesAHangUp) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::shared_ptr<ClientLink> link = socket_link(sv[0]);
  EXPECT_FALSE(link->gone());
  // Unread lines from the client are no hang-up.
  ASSERT_EQ(::send(sv[1], "pwd\n", 4, 0), 4);
  EXPECT_FALSE(link->gone());
  ::close(sv[1]);
  EXPECT_TRUE(link->gone());
  ::close(sv[0]);
}

}  // namespace
}  // namespace qarvo::cli
