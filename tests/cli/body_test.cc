// Loops, functions and the utility commands of the cmd menu.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/body.h"
#include "cli/interpreter.h"
#include "platform/util.h"
#include "run_util.h"
#include "user/user.h"

namespace qarvo::cli {
namespace {

// One expected reply: the command line fed to the interpreter, the status code it must return and
// the exact text it must leave in the output.
struct Case {
  std::string line;
  int code;
  std::string text;
};

// Each case runs in order on the same context, so open bodies, variables, the current menu and the
// rights carry over from one case to the next.
void run_cases(Context& ctx, const std::vector<Case>& cases) { testutil::expect_replies(ctx, cases); }

// The default grants only the logged-in bit; the file command tests pass the admin and root bits
// on top of it.
std::unique_ptr<Context> logged_in(std::uint8_t rights = kRightLoggedIn) {
  auto ctx = create_plain_context();
  ctx->rights = rights;
  return ctx;
}

// The loop end is exclusive: start=0, increase=1, end=3 runs the body for 0, 1 and 2. The counter
// then stays defined with its last value 2. A second opening curly is reported but still stored.
// Leading spaces and a "cmd" prefix are accepted in body lines. With start 5 and end 5 the body
// never runs. Step 2 to end 5 gives 0, 2, 4, because 6 is not below 5.
TEST(Loop, RunsItsBodyPerCounterValue) {
  auto ctx = logged_in();
  run_cases(*ctx, {
                      {"cmd loop i 0 1 3", 200, "For loop started: start=0, increase=1, end=3\n"},
                      {"{", 200, "Added to loop\n"},
                      {"{", 200, "Can't nest curlies\nAdded to loop\n"},
                      {"printf $i$", 200, "Added to loop\n"},
                      {"  cmd printf \"-\"", 200, "Added to loop\n"},
                      {"}", 200, "0\n-\n1\n-\n2\n-\n"},
                      {"listvars", 200, "i\n"},
                      {"argtest $i$", 200, "00: 2\n"},
                      // Start not below the end: nothing runs.
                      {"loop j 5 1 5", 200, "For loop started: start=5, increase=1, end=5\n"},
                      {"}", 200, "Found a closing curly, while non were open\nAdded to loop\n"},
                      {"{", 200, "Added to loop\n"},
                      {"printf never", 200, "Added to loop\n"},
                      {"}", 200, ""},
                      {"loop k 0 2 5", 200, "For loop started: start=0, increase=2, end=5\n"},
                      {"{", 200, "Added to loop\n"},
                      {"printf $k$", 200, "Added to loop\n"},
                      {"}", 200, "0\n2\n4\n"},
                      {"loop k 0 0 5", 405, "A loop needs an increment above 0\n"},
                  });
  // Once the closing curly has run the loop, no body is left open, so later lines run directly
  // again.
  EXPECT_EQ(ctx->body, nullptr);
}

// On Fail is only accepted once a loop is open. With the default Ignore, the rest of the first
// pass still runs (b0) before the loop stops, and the status of the failing line (404) is
// returned. With Abort, the pass ends at the failing line.
TEST(Loop, FailingLinesAndOnFail) {
  auto ctx = logged_in();
  run_cases(*ctx, {
                      {"set onfail abort", 408, "On Fail Abort can only be used inside a loop or a function\n"},
                      {"loop i 0 1 3", 200, "For loop started: start=0, increase=1, end=3\n"},
                      {"{", 200, "Added to loop\n"},
                      {"printf a$i$", 200, "Added to loop\n"},
                      {"nosuch", 200, "Added to loop\n"},
                      {"printf b$i$", 200, "Added to loop\n"},
                      // Ignore (the default): the body runs to its end, then the loop stops.
                      {"}", 404, "a0\nUnknown command: main >> nosuch\nb0\n"},
                      {"loop i 0 1 3", 200, "For loop started: start=0, increase=1, end=3\n"},
                      {"set onfail maybe", 408, "On Fail can only be 'abort' or 'ignore', not 'maybe'\n"},
                      {"set onfail abort", 200, "On Fail for this section is now ABORT\n"},
                      {"{", 200, "Added to loop\n"},
                      {"printf a$i$", 200, "Added to loop\n"},
                      {"nosuch", 200, "Added to loop\n"},
                      {"printf b$i$", 200, "Added to loop\n"},
                      {"}", 404, "a0\nUnknown command: main >> nosuch\n"},
                  });
}

// Integer arithmetic wraps on +, - and *: max+1 gives min, and 2^32 * 2^32 = 2^64 wraps to 0.
// Division truncates toward zero, so -7/2 is -3 and -7%2 is -1. Power and division are checked
// instead of wrapping: 2^62 fits, 2^63 does not, and min / -1 is refused while min % -1 gives 0.
// An operand outside the signed range is rejected as text. calculatef prints six decimals.
TEST(Calculate, IntegerArithmetic) {
  auto ctx = logged_in();
  run_cases(*ctx, {
                      {"calculate 9223372036854775807 + 1", 200, "-9223372036854775808\n"},
                      {"calculate -9223372036854775808 - 1", 200, "9223372036854775807\n"},
                      {"calculate 4294967296 * 4294967296", 200, "0\n"},
                      {"calculate -7 / 2", 200, "-3\n"},
                      {"calculate -7 % 2", 200, "-1\n"},
                      {"calculate 2 ^ 10", 200, "1024\n"},
                      {"calculate 2 ^ 62", 200, "4611686018427387904\n"},
                      {"calculate 2 ^ 70", 405, "Result is too large to fit in a signed 64bit integer\n"},
                      {"calculate 2 ^ 63", 405, "Result is too large to fit in a signed 64bit integer\n"},
                      {"calculate -2 ^ 2", 405,
                       "Parameter a (-2) is negative, which can't be used by a power of function\n"},
                      {"calculate 7 / 0", 405, "Division by zero is not possible\n"},
                      {"calculate 7 % 0", 405, "Division by zero is not possible\n"},
                      {"calculate -9223372036854775808 / -1", 405,
                       "Result is too large to fit in a signed 64bit integer\n"},
                      {"calculate -9223372036854775808 % -1", 200, "0\n"},
                      {"calculate x + 1", 405, "Parameter a (x) is not a valid value\n"},
                      {"calculate 1 + 9223372036854775808", 405,
                       "Parameter b (9223372036854775808) is not a valid value\n"},
                      {"calculate 1 & 2", 405, "Valid operators are +,-,*,/,%,^; '&' is not known\n"},
                      {"calculatef 1.5 * 2", 200, "3.000000\n"},
                      {"calculatef 1 / 4", 200, "0.250000\n"},
                      {"calculatef 2 ^ 0.5", 200, "1.414214\n"},
                      {"calculatef abc + 1", 405, "Parameter a (abc) is not a valid floating point value\n"},
                      {"calculatef 1 + x", 405, "Parameter b (x) is not a valid floating point value\n"},
                      {"calculatef 1 % 2", 405, "Valid operators are +,-,*,/,^; '%' is not nown\n"},
                      {"calculate 1 +", 404,
                       "Command 'calculate' requires arguments: calculate <a> <op> <b> (min=3, max=3, given=2)\n"},
                  });
}

// The quotes are not counted, so "hello" stores 5 chars. Assigning a command's result stores its
// output without the line end: "1024\n" becomes 4 chars.
TEST(Variables, SubstitutionAndListvars) {
  auto ctx = logged_in();
  run_cases(*ctx, {
                      {"listvars", 304, "No variables have been defined\n"},
                      {"$x$ = \"hello\"", 200, "x now contains 5 chars\n"},
                      {"$n$ = calculate 2 ^ 10", 200, "n now contains 4 chars\n"},
                      {"listvars", 200, "n\nx\n"},
                      {"printf $n$", 200, "1024\n"},
                  });
}

// Each test gets a logged-in context with a named user attached, and that user's function list is
// where defined functions are kept.
class Functions : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = logged_in();
    user_ = std::make_shared<user::User>();
    user_->username = "tester";
    ctx_->user = user_;
  }
  std::unique_ptr<Context> ctx_;
  std::shared_ptr<user::User> user_;
};

// $arg0$ holds the function name and the following $argN$ hold the call arguments. A duplicate
// name is only refused at the closing curly, not at "function define". A call made from the set
// menu leaves the session in that menu. "function show" prints the stored lines wrapped back in
// define and curlies.
TEST_F(Functions, DefineCallShowRemove) {
  run_cases(*ctx_, {
                       {"function list", 304, "No functions have been defined\n"},
                       {"function define f", 200, "Function started, please provide the body lines\n"},
                       {"{", 200, "Added to function\n"},
                       {"argtest $arg0$ $arg1$ $arg2$", 200, "Added to function\n"},
                       {"$seen$ = \"yes\"", 200, "Added to function\n"},
                       {"}", 200, "f\n"},
                       {"function define f", 200, "Function started, please provide the body lines\n"},
                       {"{", 200, "Added to function\n"},
                       {"}", 400, "Function f was already defined\n"},
                       {"set", 200, ">> main > set (use '..' or 'end' to go up one level)\n"},
                       {"function call f 42 abc", 200, "00: f\n01: 42\n02: abc\nseen now contains 3 chars\n"},
                       {"pwd", 200, "main > set\n"},
                       {"/ cmd function call nope", 404, "No such function nope\n"},
                       {"function show f", 200, "function define f\n{\nargtest $arg0$ $arg1$ $arg2$\n$seen$ = \"yes\"\n}\n"},
                       {"function list", 200, "f\n"},
                  });
  // Arguments stay after the call, typed by their form.
  ASSERT_NE(ctx_->find_var("arg1"), nullptr);
  EXPECT_EQ(ctx_->find_var("arg0")->text, "f");
  EXPECT_EQ(ctx_->find_var("arg1")->type, Variable::kInteger);
  EXPECT_EQ(ctx_->find_var("arg1")->integer, 42u);
  EXPECT_EQ(ctx_->find_var("arg2")->type, Variable::kText);
  EXPECT_EQ(ctx_->find_var("arg2")->text, "abc");
  EXPECT_EQ(ctx_->find_var("seen")->text, "yes");

  // A job or another session running the function holds a reference.
  std::shared_ptr<Body> held = user_->functions.functions.front();
  run_cases(*ctx_, {{"function remove f", 300,
                     "Function f still has references 1 left (check jobs and/or other sessions)\n"}});
  held.reset();
  run_cases(*ctx_, {
                       {"function remove f", 200, "Function f has been removed\n"},
                       {"function remove f", 404, "No such function f\n"},
                       {"function show f", 404, "No such function f\n"},
                  });
}

// On Fail set after "function define" and before the opening curly applies to the function body.
// The call returns the failing line's 405, and "two" never prints. While a definition is open,
// even "function define i" is only stored as a body line.
TEST_F(Functions, OnFailAbortStopsTheBody) {
  run_cases(*ctx_, {
                       {"function define g", 200, "Function started, please provide the body lines\n"},
                       {"set onfail abort", 200, "On Fail for this section is now ABORT\n"},
                       {"{", 200, "Added to function\n"},
                       {"printf one", 200, "Added to function\n"},
                       {"calculate 1 / 0", 200, "Added to function\n"},
                       {"printf two", 200, "Added to function\n"},
                       {"}", 200, "g\n"},
                       {"function call g", 405, "one\nDivision by zero is not possible\n"},
                       {"function define h", 200, "Function started, please provide the body lines\n"},
                       {"function define i", 200, "Added to function\n"},
                  });
}

// A function calling itself is stopped once more than 32 levels are open. The status is 500, and
// the nesting count is back to 0 after unwinding.
TEST_F(Functions, EndlessRecursionIsStopped) {
  run_cases(*ctx_, {
                       {"function define f", 200, "Function started, please provide the body lines\n"},
                       {"{", 200, "Added to function\n"},
                       {"function call f", 200, "Added to function\n"},
                       {"}", 200, "f\n"},
                  });
  // run_line is used directly because the output must be checked and then cleared before the next
  // cases.
  Status st = run_line(*ctx_, "function call f");
  EXPECT_EQ(st.code(), 500);
  EXPECT_EQ(ctx_->output(), "Loops, functions and command files are nested too deeply (more than 32 levels)\n");
  EXPECT_EQ(ctx_->nesting, 0u);
  ctx_->clear_output();
  // Substitution does not reset the count.
  run_cases(*ctx_, {
                       {"function define g", 200, "Function started, please provide the body lines\n"},
                       {"{", 200, "Added to function\n"},
                       {"$x$ = function call g", 200, "Added to function\n"},
                       {"}", 200, "g\n"},
                  });
  EXPECT_EQ(run_line(*ctx_, "function call g").code(), 500);
  EXPECT_EQ(ctx_->nesting, 0u);
}

// The interpreter reaches a user's functions only through UserView::stored_functions: any view
// that offers a list keeps functions in it; without a user, or with a view that offers none, the
// function commands are refused.
class ViewWithFunctions : public UserView {
 public:
  std::string_view name() const override { return "viewer"; }
  std::string_view full_name() const override { return {}; }
  // Hands out its own list, so functions defined through this view can be checked on the view
  // afterwards.
  FunctionList* stored_functions() override { return &list; }
  FunctionList list;
};

// Does not override stored_functions, so it relies on the base view's answer of offering no list.
class ViewWithoutFunctions : public UserView {
 public:
  std::string_view name() const override { return "nobody"; }
  std::string_view full_name() const override { return {}; }
};

// "function call F" finds "f", so the name lookup ignores case. The stored lines exclude the curly
// lines.
TEST(FunctionStorage, GoesThroughTheUserView) {
  auto ctx = logged_in();
  auto view = std::make_shared<ViewWithFunctions>();
  ctx->user = view;
  run_cases(*ctx, {
                      {"function define f", 200, "Function started, please provide the body lines\n"},
                      {"{", 200, "Added to function\n"},
                      {"printf hi", 200, "Added to function\n"},
                      {"}", 200, "f\n"},
                      {"function call F", 200, "hi\n"},
                      {"function list", 200, "f\n"},
                  });
  ASSERT_EQ(view->list.functions.size(), 1u);
  EXPECT_EQ(view->list.functions.front()->lines, std::vector<std::string>{"printf hi"});

  const std::string started = "Function started, please provide the body lines\n";
  const std::string refused = "Functions can only be kept for a logged in user\n";
  // Without a usable list, "function define" and the body collection still succeed. The refusal
  // only comes at the closing curly, and on every other function subcommand.
  const std::shared_ptr<UserView> others[] = {std::make_shared<ViewWithoutFunctions>(), nullptr};
  for (const std::shared_ptr<UserView>& other : others) {
    SCOPED_TRACE(other ? "view without functions" : "no user");
    ctx->user = other;
    run_cases(*ctx, {
                        {"function list", 400, refused},
                        {"function call f", 400, refused},
                        {"function show f", 400, refused},
                        {"function remove f", 400, refused},
                        {"function define g", 200, started},
                        {"{", 200, "Added to function\n"},
                        {"}", 400, refused},
                    });
  }
  // The view that did have a list is untouched by the refused definitions.
  EXPECT_EQ(view->list.functions.size(), 1u);
}

// TZ is forced to UTC so that epoch seconds format the same on any machine. 86460 = 86400 + 60 is
// one day and one minute, giving 1970-01-02_00:01.
TEST(CmdMenu, Strftime) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto ctx = logged_in();
  char year[16];
  // Without a time argument strftime formats the current time, so the expected year is computed
  // here the same way.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::snprintf(year, sizeof year, "%d", tm.tm_year + 1900);
  // The later timestamp falls in calendar year 2024, but its ISO week belongs to 2025, which %G
  // and %v show. With cleanoutput on, the trailing line end is dropped from every reply.
  run_cases(*ctx, {
                      {"strftime %Y-%m-%d_%H:%M 86460", 200, "1970-01-02_00:01\n"},
                      {"strftime %Y", 200, std::string(year) + "\n"},
                      {"strftime %Y abc", 405, "\"abc\" is an invalid number for strftime\n"},
                      {"strftime %Y 1 2", 404, "strftime requires one or two arguments\n"},
                      {"strftime %J 0", 400, "Time Format '%J' is not implemented at 0 in '%J'\n"},
                      {"strftime %Y:%Gw%v 1735560000", 200, "2024:2025w01\n"},
                      {"set cleanoutput on", 200, ""},
                      {"strftime %Y 0", 200, "1970"},
                      {"printf x", 200, "x"},
                  });
  // The caller's TZ is put back, or removed if it was unset, and tzset is called again so later
  // tests see it.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Each test gets a fresh directory from mkdtemp, and TearDown removes it with everything created
// inside.
class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo_cmd_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { platform::remove_tree(dir_.c_str()); }
  std::string path(const char* rel) const { return dir_ + "/" + rel; }
  // Reads the whole file as bytes, so the exact content, including line ends, can be compared.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string dir_;
};

// The file and process commands act as the daemon's own user: a user is refused, and so is the
// administrator of a site, who is not root.
TEST_F(FileCommands, NeedRootRights) {
  const std::string x = path("x");
  // The file holds a runnable line, so an exec or load that got through would leave a visible
  // effect.
  std::ofstream(x) << "pwd\n";
  const std::vector<std::string> lines = {"copy " + x + " " + path("y"), "exec " + x,
                                          "load v " + x,                 "mkdir " + path("d"),
                                          "rename " + x + " " + path("y"), "remove " + x,
                                          "shell \"touch " + path("z") + "\""};
  struct Rights {
    std::uint8_t rights;
    int code;
    const char* text;
  };
  // A logged-in user is refused with 411 for lacking admin rights. An admin without the root bit
  // gets 412.
  constexpr Rights kRights[] = {
      {kRightLoggedIn, 411, "Administrative permissions are required\n"},
      {kRightLoggedIn | kRightAdmin, 412, "Root permissions are required\n"},
  };
  for (const Rights& r : kRights) {
    auto ctx = logged_in(r.rights);
    std::vector<Case> cases;
    for (const std::string& line : lines) cases.push_back({line, r.code, r.text});
    run_cases(*ctx, cases);
    // The refused load must not have created the variable.
    EXPECT_EQ(ctx->find_var("v"), nullptr);
  }
  // Nothing was created, moved or removed.
  EXPECT_EQ(read(x), "pwd\n");
  struct stat st {};
  // stat failing for each target shows no copy, rename, mkdir or shell side effect took place.
  for (const char* rel : {"y", "d", "z"}) EXPECT_NE(::stat(path(rel).c_str(), &st), 0) << rel;
}

TEST_F(FileCommands, CreateCopyRenameLoadRemove) {
  // Root rights are required for every file and process command below.
  auto ctx = logged_in(kRightLoggedIn | kRightAdmin | kRightRoot);
  const std::string a = path("a/b/c"), src = path("a/src.txt"), dst = path("a/b/c/dst.txt");
  std::ofstream(path("empty")).close();
  // mkdir creates the missing parents of a/b/c and succeeds again when the directory exists. The
  // shell line writes "one\ntwo\n", 8 bytes, through the doubled escaping. Copying an empty file
  // fails at the mmap step. In @@v@@ the item count is 3, and @@v:2@@ shows that items are counted
  // from 1.
  run_cases(*ctx, {
                      {"mkdir " + a, 200, "Directory " + a + " created successfully\n"},
                      {"mkdir " + a, 200, "Directory " + a + " created successfully\n"},
                      {"mkdir /proc/none/x", 406, "Creation of directory /proc/none/x failed\n"},
                      {"shell \"printf 'one\\\\ntwo\\\\n' > " + src + "\"", 200, ""},
                      {"copy " + src + " " + dst, 200, "Succesfully copied " + src + " to " + dst + " (size 8)\n"},
                      {"copy " + path("empty") + " " + dst, 400, "File '" + path("empty") + "' is empty during mmap\n"},
                      {"copy " + src + " " + path("none/x"), 406, "Could not open file '" + path("none/x") + "'\n"},
                      {"load v " + dst, 200, "$v$ now contains 8 chars\n"},
                      // The final line end starts a third, empty item.
                      {"argtest @@v@@ @@v:2@@", 200, "00: 3\n01: two\n"},
                      {"load v " + path("empty"), 406, "Could not read from file " + path("empty") + "\n"},
                      {"load v " + path("none"), 406, "Could not stat(" + path("none") + ")\n"},
                      {"rename " + dst + " " + path("moved"), 200, "Rename succesful\n"},
                      {"rename " + dst + " " + path("moved"), 406,
                       "Rename of '" + dst + "' to '" + path("moved") + "' failed\n"},
                      {"remove " + path("moved"), 200, "Unlink of " + path("moved") + " successful\n"},
                      {"remove " + path("moved"), 406, "Unlink of " + path("moved") + " failed\n"},
                      {"shell \"echo hello; echo world\"", 200, "hello\nworld\n"},
                  });
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // The created directory gets mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read(src), "one\ntwo\n");
  // The variable was emptied before the failed load.
  EXPECT_EQ(ctx->find_var("v")->type, Variable::kUndefined);
}

// The file execs itself, so each exec opens one more nesting level until the 32 level limit stops
// it. The nesting message comes first, and each level then reports the failing line of the file.
TEST_F(FileCommands, FileRunningItselfIsStopped) {
  auto ctx = logged_in(kRightLoggedIn | kRightAdmin | kRightRoot);
  std::ofstream(path("self")) << "exec " << path("self") << "\n";
  Status st = run_line(*ctx, "exec " + path("self"));
  EXPECT_EQ(st.code(), 500);
  const std::string out(ctx->output());
  EXPECT_EQ(out.rfind("Loops, functions and command files are nested too deeply (more than 32 levels)\n", 0), 0u);
  EXPECT_NE(out.find("Code 500 occured on line 1 of " + path("self") + "\n"), std::string::npos);
  EXPECT_EQ(ctx->nesting, 0u);
}

// Lines from the file run from the main menu even though the session is in set. The session is
// still in set after exec returns.
TEST_F(FileCommands, ExecRunsAFileFromTheRoot) {
  auto ctx = logged_in(kRightLoggedIn | kRightAdmin | kRightRoot);
  std::ofstream(path("script")) << "pwd\nargtest one\n";
  run_cases(*ctx, {
                      {"set", 200, ">> main > set (use '..' or 'end' to go up one level)\n"},
                      {"exec " + path("script"), 200, "main\n00: one\n"},
                      {"pwd", 200, "main > set\n"},
                  });
}

}  // namespace
}  // namespace qarvo::cli
