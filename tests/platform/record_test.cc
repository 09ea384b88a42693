/*
 * Tests the line-based record format. Each row of a ParseRule table maps an option name and value
 * type to one member of Rec. parse_line applies one "name value" line through that table;
 * write_record_file and read_record_file save and load a whole record, one line per rule in table
 * order. The tests also cover how writes treat temporary names, concurrent writers, and the
 * per-path RecordFileLock. RecordFileTest gives each file test its own temporary directory.
 */
#include "platform/record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/context.h"

namespace qarvo::platform {
namespace {

// One member for each kind of value the rules can store.
struct Rec {
  std::string name;
  std::string sites;
  std::string note;
  std::uint32_t count = 0;
  std::uint64_t uid = 0;
  std::uint64_t sex = 0;
  Address net;
};

// Each member pointer sits in the slot for its kind: strings first, then uint32, then uint64, then
// Address. Rows are written in table order, and the kEnd row ends the table.
const ParseRule<Rec> kRules[] = {
    {"uid", value_type::kU64, nullptr, nullptr, &Rec::uid},
    {"name", value_type::kText128, &Rec::name},
    {"sites", value_type::kText2048, &Rec::sites},
    {"note", value_type::kText, &Rec::note},
    {"count", value_type::kU32, nullptr, &Rec::count},
    {"sex", value_type::kBool, nullptr, nullptr, &Rec::sex},
    {"net", value_type::kAddress, nullptr, nullptr, nullptr, &Rec::net},
    {"", value_type::kEnd},
};

// Type 12 matches no value_type, so any use of the "bogus" row hits the unknown-type path.
const ParseRule<Rec> kBadRules[] = {
    {"name", value_type::kText128, &Rec::name},
    {"bogus", 12, &Rec::note},
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Option names match without regard to case. Values may be double- or single-quoted, bare, or left
// unterminated. A line that is blank or starts with //, # or ; is a comment, but a lone / is not.
// Numbers out of range, negative, empty or with trailing junk give 400.
TEST(RecordParseTest, Lines) {
  struct Case {
    std::string line;
    int code;
    std::string text;
  } cases[] = {
      {"language \"en_US\"", 404, "No matching rule found\n"},
      {"name \"en_US\"", 200, ""},
      {"NaMe \"Bob\"", 200, ""},
      {"name 'single quoted'", 200, ""},
      {"name \"mixed' quotes\"", 200, ""},
      {"name \"unterminated", 200, ""},
      {"name bare words", 200, ""},
      {"name \"trim\"  \t\r\n", 200, ""},
      {"name", 200, ""},
      {"// slashes", 200, "Ignoring comment line\n"},
      {"# hash", 200, "Ignoring comment line\n"},
      {"; semicolon", 200, "Ignoring comment line\n"},
      {" \t\r\n", 200, "Ignoring comment line\n"},
      {"/ single slash", 404, "No matching rule found\n"},
      {"count \"42\"", 200, ""},
      {"count \"4294967295\"", 200, ""},
      {"count \"4294967296\"", 400, "'4294967296' is not a valid uint32_t\n"},
      {"count \"-1\"", 400, "'-1' is not a valid uint32_t\n"},
      {"count \"\"", 400, "'' is not a valid uint32_t\n"},
      {"uid \"18446744073709551615\"", 200, ""},
      {"uid \"18446744073709551616\"", 400, "'18446744073709551616' is not a valid uint64_t\n"},
      {"uid \"12x\"", 400, "'12x' is not a valid uint64_t\n"},
      {"net \"nonsense\"", 400, "'nonsense' is not a valid IP address\n"},
      {"net \"10.0.0.1/33\"", 400, "'10.0.0.1/33' is not a valid IP address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Rec r;
    cli::Context ctx;
    EXPECT_EQ(parse_line<Rec>(&ctx, c.line, " ", kRules, r).code(), c.code);
    EXPECT_EQ(ctx.output(), c.text);
  }
}

// Text rules truncate to their buffer size less one: kText128 keeps 127 chars and kText2048 keeps
// 2047, while kText has no limit (3000 stays 3000).
TEST(RecordParseTest, StoredValues) {
  struct Case {
    std::string line;
    std::string Rec::*field;
    std::string value;
  } cases[] = {
      {"name \"en_US\"", &Rec::name, "en_US"},
      {"name 'single quoted'", &Rec::name, "single quoted"},
      {"name \"mixed' quotes\"", &Rec::name, "mixed' quotes"},
      {"name \"unterminated", &Rec::name, "unterminated"},
      {"name bare words", &Rec::name, "bare words"},
      {"name \"trim\"  \t\r\n", &Rec::name, "trim"},
      {"name", &Rec::name, ""},
      {"name " + std::string(300, 'x'), &Rec::name, std::string(127, 'x')},
      {"note " + std::string(3000, 'y'), &Rec::note, std::string(3000, 'y')},
      {"sites " + std::string(3000, 'z'), &Rec::sites, std::string(2047, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    Rec r;
    // Preset so the bare "name" line visibly overwrites it with an empty string.
    r.name = "old";
    ASSERT_EQ(parse_line<Rec>(nullptr, c.line, " ", kRules, r).code(), 200);
    EXPECT_EQ(r.*c.field, c.value);
  }
  Rec r;
  // These words all store 1. Anything else, "2" included, stores 0, as the next loop shows.
  for (const char* word : {"female", "YES", "true", "On", "enabled", "1"}) {
    r.sex = 0;
    ASSERT_EQ(parse_line<Rec>(nullptr, std::string("sex ") + word, " ", kRules, r).code(), 200);
    EXPECT_EQ(r.sex, 1u) << word;
  }
  for (const char* word : {"no", "male", "0", "off", "2"}) {
    r.sex = 1;
    ASSERT_EQ(parse_line<Rec>(nullptr, std::string("sex ") + word, " ", kRules, r).code(), 200);
    EXPECT_EQ(r.sex, 0u) << word;
  }
  for (auto [line, printed] : {std::pair{"net \"10.1.2.3/24\"", "10.1.2.0/24"},
                               std::pair{"net \"10.1.2.3\"", "10.1.2.3"},
                               std::pair{"net \"2001:db8::1/32\"", "2001:db8::/32"}}) {
    ASSERT_EQ(parse_line<Rec>(nullptr, line, " ", kRules, r).code(), 200) << line;
    EXPECT_EQ(address_format(r.net), printed);
  }
  // A longer separator, matched without regard to case.
  ASSERT_EQ(parse_line<Rec>(nullptr, "nameSEP\"x\"", "sep", kRules, r).code(), 200);
  EXPECT_EQ(r.name, "x");
}

TEST(RecordParseTest, UnknownType) {
  Rec r;
  cli::Context ctx;
  EXPECT_EQ(parse_line<Rec>(&ctx, "bogus \"x\"", " ", kBadRules, r).code(), 400);
  // The message names both the unknown type number and the option.
  EXPECT_EQ(ctx.output(), "Unknown parseline type 12 for option bogus\n");
}

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qarvo-record-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

// An empty text member is left out of the file. The file is created with mode 0600, and no
// "<path>.new" remains afterwards.
TEST_F(RecordFileTest, WriteAndReadBack) {
  Rec r;
  // The largest uint64 must survive the text round trip.
  r.uid = 18446744073709551615ull;
  r.name = "alice";
  r.note = "";  // empty text lines are left out
  r.count = 7;
  r.sex = 1;
  // address_parse returns 1 on success.
  ASSERT_EQ(address_parse("192.168.0.0/16", r.net), 1);
  const std::string path = dir_ + "/alice";
  cli::Context ctx;
  ASSERT_EQ(write_record_file<Rec>(&ctx, path.c_str(), kRules, r).code(), 200);
  EXPECT_EQ(ctx.output(), "File written succesfully\n");
  EXPECT_EQ(slurp(path),
            "uid \"18446744073709551615\"\n"
            "name \"alice\"\n"
            "count \"7\"\n"
            "sex \"yes\"\n"
            "net \"192.168.0.0/16\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::access((path + ".new").c_str(), F_OK), 0);

  Rec back;
  // Preset to 0 so reading "yes" visibly sets it.
  back.sex = 0;
  EXPECT_EQ(read_record_file<Rec>(nullptr, path.c_str(), kRules, back).code(), 200);
  EXPECT_EQ(back.uid, r.uid);
  EXPECT_EQ(back.name, "alice");
  EXPECT_EQ(back.count, 7u);
  EXPECT_EQ(back.sex, 1u);
  EXPECT_EQ(address_format(back.net), "192.168.0.0/16");

  // Rewriting replaces the whole file.
  r.name = "bob";
  r.sex = 0;
  ASSERT_EQ(write_record_file<Rec>(nullptr, path.c_str(), kRules, r).code(), 200);
  EXPECT_EQ(slurp(path),
            "uid \"18446744073709551615\"\n"
            "name \"bob\"\n"
            "count \"7\"\n"
            "sex \"no\"\n"
            "net \"192.168.0.0/16\"\n");
}

// Only the first error is returned and reported. The unknown option is skipped without a message,
// and the last line, which has no newline, is still applied, so uid becomes 5.
TEST_F(RecordFileTest, ReadReportsTheFirstBadLineAndAppliesTheRest) {
  const std::string path = dir_ + "/mixed";
  std::ofstream(path) << "# comment\nname \"carol\"\ncount \"oops\"\nunknown \"x\"\nuid \"5\"";
  Rec r;
  cli::Context ctx;
  EXPECT_EQ(read_record_file<Rec>(&ctx, path.c_str(), kRules, r).code(), 400);
  EXPECT_EQ(ctx.output(), "'oops' is not a valid uint32_t\n");
  EXPECT_EQ(r.name, "carol");
  EXPECT_EQ(r.uid, 5u);
  EXPECT_EQ(read_record_file<Rec>(&ctx, (dir_ + "/missing").c_str(), kRules, r).code(), 404);
}

// A missing directory gives 404. An unknown type in the first rule gives 500 with an extra
// "Missing variable" line; in kBadRules it gives 400. None of these failures leaves a file behind.
TEST_F(RecordFileTest, WriteFailures) {
  Rec r;
  r.name = "x";
  const std::string missing = dir_ + "/no/such/file";
  cli::Context ctx;
  EXPECT_EQ(write_record_file<Rec>(&ctx, missing.c_str(), kRules, r).code(), 404);
  EXPECT_EQ(ctx.output(),
            "Couldn't open user file " + missing + ": No such file or directory (errno 2)\n");

  const ParseRule<Rec> bad_first[] = {{"bogus", 12, &Rec::note}, {"name", 1, &Rec::name}};
  cli::Context ctx2;
  EXPECT_EQ(write_record_file<Rec>(&ctx2, (dir_ + "/a").c_str(), bad_first, r).code(), 500);
  EXPECT_EQ(ctx2.output(), "Unknown parseline type 12 for option bogus\nMissing variable\n");

  cli::Context ctx3;
  EXPECT_EQ(write_record_file<Rec>(&ctx3, (dir_ + "/b").c_str(), kBadRules, r).code(), 400);
  EXPECT_EQ(ctx3.output(), "Unknown parseline type 12 for option bogus\n");
  EXPECT_NE(::access((dir_ + "/a").c_str(), F_OK), 0);
  EXPECT_NE(::access((dir_ + "/b").c_str(), F_OK), 0);
}

// The temporary name ends in ".new", or in ".new." plus exactly six characters of any kind. So
// three characters ("abc") or seven are rejected, and so is any other stem than ".new".
TEST(RecordTempName, BothFormsOfTheTemporaryName) {
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {"bob.new", true},       {"bob.new.Ab3dE9", true}, {".new", true},
      {"x.new.......", true},  {"bob", false},           {"bob.newer", false},
      {"bob.new.abc", false},  {"new", false},           {"bob.new.Ab3dE9x", false},
      {"bob.nev.Ab3dE9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_record_temp_name(c.name), c.temp) << c.name;
}

// Lists the entries of a directory except "." and "..". A directory that can't be opened gives an
// empty list.
std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
        out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

TEST_F(RecordFileTest, NeverWritesThroughAFileAtTheOldTemporaryName) {
  // Whatever sits at "<path>.new" (here a link to another file) is left alone.
  const std::string path = dir_ + "/alice";
  const std::string other = dir_ + "/other";
  std::ofstream(other) << "keep me\n";
  // A symbolic link to another file sits at the old temporary name; the write must neither follow
  // it nor fail because of it.
  ASSERT_EQ(::symlink(other.c_str(), (path + ".new").c_str()), 0);
  Rec r;
  r.name = "alice";
  ASSERT_EQ(write_record_file<Rec>(nullptr, path.c_str(), kRules, r).code(), 200);
  EXPECT_EQ(slurp(other), "keep me\n");
  EXPECT_NE(slurp(path).find("name \"alice\"\n"), std::string::npos);
}

// 8 writers each write 10 times. The note length of 100 × (w + 1) ties each note to its writer's
// name, so a file mixing two records would fail the size check.
TEST_F(RecordFileTest, ConcurrentWritersOfOneFileAllSucceed) {
  // Each writer writes its own complete record; every write succeeds, the file ends as one of
  // them, and no temporary file is left behind.
  const std::string path = dir_ + "/shared";
  constexpr int kWriters = 8;
  constexpr int kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Rec r;
      r.name = "writer" + std::to_string(w);
      r.note = std::string(static_cast<std::size_t>(100 * (w + 1)), 'n');
      for (int i = 0; i < kRounds; ++i) {
        r.count = static_cast<std::uint32_t>(i);
        if (write_record_file<Rec>(nullptr, path.c_str(), kRules, r).code() != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Only "shared" is present, so no writer left a temporary file.
  EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"shared"});
  Rec back;
  ASSERT_EQ(read_record_file<Rec>(nullptr, path.c_str(), kRules, back).code(), 200);
  ASSERT_EQ(back.name.rfind("writer", 0), 0u) << back.name;
  // substr(6) skips the "writer" prefix to get the index.
  const int w = std::stoi(back.name.substr(6));
  EXPECT_EQ(back.note.size(), static_cast<std::size_t>(100 * (w + 1)));
  // Whichever writer landed last wrote its last round, where count is kRounds - 1, which is 9.
  EXPECT_EQ(back.count, static_cast<std::uint32_t>(kRounds - 1));
}

TEST_F(RecordFileTest, TheFileLockHoldsOffOtherWritersOfThePath) {
  // A writer that holds the path's lock decides what lands last: a second writer started while
  // the lock is held can only rename after it is released.
  const std::string path = dir_ + "/locked";
  Rec first;
  first.name = "first";
  Rec second;
  second.name = "second";
  std::atomic<bool> second_done{false};
  std::thread other;
  {
    // Held until the end of the block; the second thread's write can't rename before then.
    RecordFileLock lock(path);
    other = std::thread([&] {
      EXPECT_EQ(write_record_file<Rec>(nullptr, path.c_str(), kRules, second).code(), 200);
      second_done = true;
    });
    // bind_rules pairs the rule table with one record so the write can go through the lock already
    // held here.
    auto bound = bind_rules(std::span<const ParseRule<Rec>>(kRules), first);
    ASSERT_EQ(write_bound_record_file(nullptr, lock, bound).code(), 200);
    // The second writer is still blocked while the lock is held.
    EXPECT_FALSE(second_done.load());
  }
  other.join();
  Rec back;
  ASSERT_EQ(read_record_file<Rec>(nullptr, path.c_str(), kRules, back).code(), 200);
  // The blocked writer renamed after the lock was released, so its record is the one left.
  EXPECT_EQ(back.name, "second");
}

}  // namespace
}  // namespace qarvo::platform
