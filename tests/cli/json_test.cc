// JSON requests: the parser's errors and the reply document.
#include <gtest/gtest.h>

#include <string>

#include "cli/interpreter.h"
#include "cli/json_request.h"
#include "run_util.h"

namespace qarvo::cli {
namespace {

// Every malformed request returns 500. The bracketed number is a zero-based offset into the line.
// In "{\"id\"::1}", the second colon sits at index 6, giving [6]. For an unknown part, the name
// and its length are reported, as in foo/3.
TEST(JsonParse, Errors) {
  // The opts value begins at index 15, after {"id":1,"opts":, and its 600 characters exceed the
  // allowed length.
  const std::string long_opts = "{\"id\":1,\"opts\":\"" + std::string(600, 'x') + "\"}";
  struct Case {
    std::string line;
    const char* error;
  } cases[] = {
      {"{}", "JSON query too short\n"},
      {"{\"\"}", "JSON query too short\n"},
      {"x\"id\":1}", "Missing JSON-Opening Brace\n"},
      {"{\"id\":1", "Missing JSON-Closing Brace\n"},
      {"{    }", "Invalid id given\n"},
      {"{\"cmd\":\"pwd\"}", "Invalid id given\n"},
      {"{\"id\":1,\"foo\":2}", "[8] Unknown part (foo/3) in JSON data\n"},
      {"{\"id\"::1}", "[6] Unexpected colon in JSON data\n"},
      {"{:\"id\":1}", "[1] Unexpected colon in JSON data\n"},
      {"{,\"id\":1}", "[1] Unexpected comma in JSON data\n"},
      {"{\"id\":1,,\"cmd\":\"x\"}", "[8] Unexpected comma in JSON data\n"},
      {"{\"id\":1,}", "[7] Unexpected comma in JSON data\n"},
      {"{[\"id\"]:1}", "[1] Unexpected opening-bracket in JSON data\n"},
      {"{\"id\":1 {}}", "[8] Unexpected opening-brace in JSON data\n"},
      {"{\"id\":1 }}", "[8] Unexpected closing-brace in JSON data\n"},
      {"{\"id\":1,\"cmd\":[\"a\"}", "[18] Unexpected closing-brace in JSON data\n"},
      {"{\"id\":1,\"cmd\":[\"a\"}]}", "[18] Unexpected closing-brace in JSON data\n"},
      {"{\"id\":,\"cmd\":\"x\"}", "[6] empty section given\n"},
      {"{\"id\":1,\"cmd\"}", "[13] empty section given\n"},
      {"{\"id\" 1}", "[6] empty section given\n"},
      {"{\"id\":0}", "[6] invalid id given\n"},
      {"{\"id\":\"12a\"}", "[6] invalid id given\n"},
      {"{\"id\":99999999999999999999}", "[6] invalid id given\n"},
      {long_opts, "[15] opts-section too long\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    JsonRequest req;
    std::string error;
    EXPECT_EQ(parse_json_request(c.line, req, error).code(), 500);
    EXPECT_EQ(error, c.error);
  }
}

// A quoted id counts as a number, "c" is accepted for cmd, an opts object is skipped, and a single
// command string becomes a one-element list.
TEST(JsonParse, Requests) {
  JsonRequest req;
  std::string error;
  ASSERT_EQ(parse_json_request("{\"id\":\"42\", \"c\":\"pwd\", \"opts\":{\"x\":[1,2]}}", req, error).code(), 200)
      << error;
  EXPECT_EQ(req.id, 42u);
  ASSERT_EQ(req.commands.size(), 1u);
  EXPECT_EQ(req.commands[0], "pwd");

  ASSERT_EQ(parse_json_request("{ \"CMD\" : [\"a b\", \"c \\\"d\\\"\",\t\"e\\\\f\"] , \"ID\":5 }", req, error).code(),
            200)
      << error;
  EXPECT_EQ(req.id, 5u);
  ASSERT_EQ(req.commands.size(), 3u);
  EXPECT_EQ(req.commands[0], "a b");
  EXPECT_EQ(req.commands[1], "c \"d\"");
  EXPECT_EQ(req.commands[2], "e\\f");

  // The largest 64-bit value is accepted, and an empty cmd array gives no commands.
  ASSERT_EQ(parse_json_request("{\"id\":18446744073709551615,\"cmd\":[]}", req, error).code(), 200) << error;
  EXPECT_EQ(req.id, 18446744073709551615ULL);
  EXPECT_TRUE(req.commands.empty());
}

using testutil::expect_replies;
using testutil::Result;
using testutil::run;

// Each command's output becomes an object holding its lines in "r" and its status in "s". The run
// stops at the first non-200 result, so the last "pwd" never runs, and the outer "s" takes that
// failing code.
TEST(JsonRun, StopsAfterTheFirstFailure) {
  auto ctx = create_plain_context();
  ctx->json_mode = true;
  Result r = run(*ctx, "{\"id\":7,\"cmd\":[\"pwd\",\"set\",\"nosuch\",\"pwd\"]}");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.text,
            "{\"r\":[\n"
            "{\"r\":[\"main\"], \"s\": 200},\n"
            "{\"r\":[\">> main > set (use '..' or 'end' to go up one level)\"], \"s\": 200},\n"
            "{\"r\":[\"Unknown command: main > set >> nosuch\"], \"s\": 404}\n"
            "],\n"
            "\"id\":7, \"s\":404}\n");
  // The request id is kept on the context after the run.
  EXPECT_EQ(ctx->json_id, 7u);
}

// Each case is a full JSON request run in JSON mode, checked for the outer status and the whole
// reply document.
TEST(JsonRun, CodesEmptyOutputAndErrors) {
  auto ctx = create_plain_context();
  ctx->rights = kRightLoggedIn;
  ctx->json_mode = true;
  struct Case {
    const char* line;
    int code;
    const char* text;
  } cases[] = {
      {"{\"id\":1,\"cmd\":[\"set jsonmode on\"]}", 200,
       "{\"r\":[\n{\"r\":[\"JSONmode was already active, you silly\"], \"s\": 200}\n],\n\"id\":1, \"s\":200}\n"},
      {"{\"id\":2,\"cmd\":[]}", 200, "{\"r\":[\n\n],\n\"id\":2, \"s\":200}\n"},
      {"{\"id\":3,\"cmd\":[\"set jsonmode off\"]}", 208,
       "{\"r\":[\n{\"r\":[\"Can only enable JSON mode\"], \"s\": 308}\n],\n\"id\":3, \"s\":208}\n"},
      {"{\"id\":4,\"cmd\":[\"set cleanoutput on\",\"argtest \\\"x\\\\\\\"y\\\"\"]}", 200,
       "{\"r\":[\n{\"r\":[], \"s\": 200},\n{\"r\":[\"00: x\\\"y\"], \"s\": 200}\n],\n\"id\":4, \"s\":200}\n"},
      {"{\"id\":5", 500, "{\"r\":[\"Missing JSON-Closing Brace\n\"], \"s\": 500}\n"},
      {"{\"id\":5,\"x\\\"\":1}", 500, "{\"r\":[\"[8] Unknown part (x\\\"/2) in JSON data\n\"], \"s\": 500}\n"},
      {"{\"id\":6,\"cmd\":\"exit\"}", 666,
       "{\"r\":[\n{\"r\":[], \"s\": 666}\n],\n\"id\":6, \"s\":666}\n"},
  };
  expect_replies(*ctx, cases);
}

}  // namespace
}  // namespace qarvo::cli
