/*
 * Tests small platform helpers. bool_word reads a yes-style word. The word_* functions split a
 * blank-separated list with double-quote grouping. Keyword tables map names to numbers both ways.
 * media_type picks a MIME type from a file name's ending. make_directories and remove_tree build
 * and tear down paths on disk, and grow_buffer enlarges a byte vector. The file-system tests work
 * in a fresh directory under /tmp, which a TempDir deletes when it goes out of scope.
 */
#include "platform/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qarvo::platform {
namespace {

// Uses lstat rather than stat, so a symlink counts as existing in its own right, even when
// dangling, and its target is never consulted.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates or truncates p with one byte of content. The temporary stream is flushed and closed at
// the end of the statement.
void touch(const std::string& p) { std::ofstream(p) << "x"; }

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory with mode
  // 0700.
  TempDir() {
    char tmpl[] = "/tmp/qarvo-util-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Removes the whole directory through the shell; the single quotes keep a path with spaces as
  // one argument.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BoolWord, TrueWordsAnyCaseEverythingElseFalse) {
  // True words match without regard to case but only as whole words.
  for (const char* w : {"yes", "YES", "true", "On", "enabled", "female", "FeMaLe", "1"})
    EXPECT_TRUE(bool_word(w)) << w;
  // A trailing space, a prefix such as "y" or "enable", or "11" all count as false, as do the
  // empty string and every other word.
  for (const char* w : {"no", "false", "off", "0", "", "male", "yes ", "11", "y", "enable"})
    EXPECT_FALSE(bool_word(w)) << w;
}

TEST(WordList, CountsAndTakesWordsWithQuotes) {
  struct Case {
    std::string_view list;
    unsigned count;
    std::string_view second;  // "" when there is none
  };
  // Words are separated by spaces or tabs. A double-quoted run is one word without its quotes, an
  // empty pair "" is still a word, and an unterminated quote takes the rest of the list as one
  // word.
  constexpr Case kCases[] = {
      {"", 0, ""},
      {" \t ", 0, ""},
      {"one", 1, ""},
      {"  one\ttwo  three ", 3, "two"},
      {"a \"b c\" d", 3, "b c"},
      {"\"\" x", 2, "x"},
      {"a \"unterminated quote", 2, "unterminated quote"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.list));
    EXPECT_EQ(word_count(c.list), c.count);
    // word_nth counts from 1, so index 2 is the second word, and the result is empty when the list
    // has fewer words.
    auto w = word_nth(c.list, 2);
    EXPECT_EQ(w.has_value(), c.count >= 2);
    if (w) {
      EXPECT_EQ(*w, c.second);
    }
    EXPECT_EQ(word_split(c.list).size(), c.count);
  }
  // Index 0 yields nothing and index 1 yields the first word.
  EXPECT_FALSE(word_nth("a b", 0).has_value());
  EXPECT_EQ(word_nth("a b", 1).value(), "a");
}

TEST(Keywords, LooksUpByNameWithoutCaseAndByValue) {
  // Two names share the value 2; keyword_name returns the first in table order. A value with no
  // entry gives an empty name.
  constexpr Keyword kTable[] = {{"stream", 1}, {"datagram", 2}, {"dgram", 2}, {"seqpacket", 5}};
  EXPECT_EQ(keyword_value(kTable, "DataGram").value(), 2);
  EXPECT_FALSE(keyword_value(kTable, "raw").has_value());
  EXPECT_EQ(keyword_name(kTable, 2), "datagram");
  EXPECT_EQ(keyword_name(kTable, 3), "");
}

TEST(MediaType, ByEndingFirstMatchDefaultBinary) {
  struct Case {
    std::string_view name, type;
  };
  // Endings match without regard to case, so ".PDF" and ".JPEG" work. ".flow" maps to
  // application/octet-stream, but ".gz", a name without a dot and the empty name all fall back to
  // application/binary.
  constexpr Case kCases[] = {
      {"report.PDF", "application/pdf"}, {"a.txt", "text/plain"},
      {"x.json", "application/json"},   {"t.csv", "text/csv"},
      {"d.xml", "application/xml"},     {"p.html", "application/xhtml+xml"},
      {"s.css", "text/css"},            {"n.flow", "application/octet-stream"},
      {"i.jpg", "image/jpeg"},          {"i.JPEG", "image/jpeg"},
      {"g.gif", "image/gif"},           {"p.png", "image/png"},
      {"v.svg", "image/svg+xml"},       {"z.zip", "application/zip"},
      {"r.rar", "application/rar"},     {"flow.gz", "application/binary"},
      {"txt", "application/binary"},    {"", "application/binary"},
  };
  for (const Case& c : kCases) EXPECT_EQ(media_type(c.name), c.type) << c.name;
}

// Every component up to the last slash is created, and a backslash is an ordinary character inside
// a name.
TEST(MakeDirectories, CreatesEveryComponentEndingInSlash) {
  TempDir t;
  std::string p = t.path() + "/a/b\\c/d";
  ASSERT_EQ(make_directories(p.c_str(), 0750), 0);
  EXPECT_TRUE(exists(t.path() + "/a/b\\c"));
  EXPECT_FALSE(exists(p));  // no trailing slash: last component is a file name
  std::string q = t.path() + "/a/e/";
  ASSERT_EQ(make_directories(q.c_str(), 0750), 0);
  EXPECT_TRUE(exists(q));
  ASSERT_EQ(make_directories(q.c_str(), 0750), 0);  // existing is fine

  touch(t.path() + "/file");
  std::string r = t.path() + "/file/sub/";
  // errno is cleared first, so the ENOTDIR checked below comes from this call: a regular file sits
  // where a directory component is needed.
  errno = 0;
  EXPECT_EQ(make_directories(r.c_str(), 0750), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

// Files at any depth, including dot-files, are removed along with the directories. The parent is
// left in place. A path that no longer exists, or a plain file, also returns 0.
TEST(RemoveTree, RemovesNestedTreeAndMissingIsSuccess) {
  TempDir t;
  std::string root = t.path() + "/tree";
  ASSERT_EQ(make_directories((root + "/a/b/c/").c_str(), 0750), 0);
  touch(root + "/a/f1");
  touch(root + "/a/b/c/f2");
  touch(root + "/.hidden");
  EXPECT_EQ(remove_tree(root.c_str()), 0);
  EXPECT_FALSE(exists(root));
  EXPECT_TRUE(exists(t.path()));
  EXPECT_EQ(remove_tree(root.c_str()), 0);  // no longer there
  touch(root);
  EXPECT_EQ(remove_tree(root.c_str()), 0);  // a plain file
  EXPECT_FALSE(exists(root));
}

// Symlinks inside the tree, whether they point to a directory, point to a file or dangle, are
// removed as links. The files and directories they point to are all left in place.
TEST(RemoveTree, NeverFollowsSymlinksOutOfTheTree) {
  TempDir t;
  std::string outside = t.path() + "/outside";
  ASSERT_EQ(make_directories((outside + "/deep/").c_str(), 0750), 0);
  touch(outside + "/keep");
  touch(outside + "/deep/keep2");
  std::string root = t.path() + "/tree";
  ASSERT_EQ(make_directories((root + "/sub/").c_str(), 0750), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/sub/link_dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep").c_str(), (root + "/link_file").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/dangling", (root + "/dangling").c_str()), 0);

  EXPECT_EQ(remove_tree(root.c_str()), 0);
  EXPECT_FALSE(exists(root));
  EXPECT_TRUE(exists(outside + "/keep"));
  EXPECT_TRUE(exists(outside + "/deep/keep2"));

  // The given path itself a link to a directory: the link goes, its target stays.
  std::string top = t.path() + "/toplink";
  ASSERT_EQ(::symlink(outside.c_str(), top.c_str()), 0);
  // The trailing slash would make path resolution go through the link, yet only the link itself is
  // removed.
  EXPECT_EQ(remove_tree((top + "/").c_str()), 0);
  EXPECT_FALSE(exists(top));
  EXPECT_TRUE(exists(outside + "/deep/keep2"));
}

TEST(RemoveTree, OverlongPathFails) {
  // A 2100-character path is refused with -1.
  std::string p(2100, 'x');
  EXPECT_EQ(remove_tree(p.c_str()), -1);
}

// grow_buffer appends zero bytes up to the requested size. A smaller size changes nothing and
// still returns true. A size that cannot be reached returns false and leaves the vector as it was.
TEST(GrowBuffer, ZeroesNewPartAndKeepsOld) {
  std::vector<std::uint8_t> b = {1, 2, 3};
  ASSERT_TRUE(grow_buffer(b, 6));
  EXPECT_EQ(b, (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0}));
  ASSERT_TRUE(grow_buffer(b, 2));  // never shrinks
  EXPECT_EQ(b.size(), 6u);
  EXPECT_FALSE(grow_buffer(b, static_cast<std::size_t>(-1)));  // more than a vector can hold
  EXPECT_EQ(b.size(), 6u);
}

}  // namespace
}  // namespace qarvo::platform
