// Prefix trees, prefix items and lists, and ACLs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analysis/acl.h"
#include "analysis/prefix.h"
#include "analysis/prefix_list.h"
#include "analysis/prefix_parse.h"
#include "common/message_sink.h"
#include "platform/address.h"

namespace qarvo::analysis {
namespace {

// Tests the prefix tree and the item, list and ACL layers built on it. Table cases feed items
// through prefix_parse_item, using acl_item_args rooted in a temporary directory that holds list
// files. They then compare the printed tree, the last status, the messages and longest-match
// look-ups. Randomised tests check the tree's structure and look-ups against a brute-force
// reference, and check prefix_list_parse against parsing item by item. The ACL tests cover
// matching, the encode and decode round trip, and acl_show.
class TextSink : public MessageSink {
 public:
  void vprint(bool is_data, const char* fmt, va_list ap) override {
    // Data lines go to data_ and messages to messages_; text past 4095 characters is cut.
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    (is_data ? data_ : messages_) += buf;
  }
  std::string data_, messages_;
};

class BaseDir {
 public:
  // mkdtemp fills in the XXXXXX, so each case gets its own directory; write puts list files under
  // its etc/acl.
  BaseDir() {
    char tmpl[] = "/tmp/qarvo_prefix_XXXXXX";
    path_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(path_ + "/etc/acl");
  }
  // The whole directory is deleted when the object goes, so no list leaks into the next case.
  ~BaseDir() { std::filesystem::remove_all(path_); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/etc/acl/" + name, std::ios::binary) << text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Parses text with an optional prefix length; a failure fails the test and names the text.
Prefix ip(const char* text) {
  platform::Address a;
  EXPECT_EQ(platform::address_parse(text, a), 1) << text;
  return prefix_from_address(a);
}

// The printed tree without its start and end lines.
std::string body(const PrefixTree& tree) {
  TextSink sink;
  tree.print(sink);
  // The start and end lines are checked before they are cut off, so a tree printed without them
  // fails here.
  const std::string start = "Prefix List - start\n", end = "Prefix List - end\n";
  EXPECT_EQ(sink.data_.substr(0, start.size()), start);
  EXPECT_GE(sink.data_.size(), start.size() + end.size());
  EXPECT_EQ(sink.data_.substr(sink.data_.size() - end.size()), end);
  return sink.data_.substr(start.size(), sink.data_.size() - start.size() - end.size());
}

TEST(PrefixCompare, CodedResults) {
  struct Row {
    Prefix a, b;
    int expected;
  };
  // The sign gives the order, a before b, and flips when the arguments swap; 0 means equal.
  // Containment gives 1 or 2 (::/0 over 10/8, 10/8 over 10.1/16). An AS number against an IP
  // prefix gives 3, and disjoint prefixes give 22 or 32. The IPv4 /0 against 2001:db8::/32 counts
  // as disjoint.
  const Row rows[] = {
      {prefix_from_asn(5), ip("10.0.0.0/8"), 3},
      {ip("10.0.0.0/8"), prefix_from_asn(5), -3},
      {ip("10.0.0.0/8"), ip("10.0.0.0/8"), 0},
      {ip("::/0"), ip("10.0.0.0/8"), 1},
      {ip("10.0.0.0/8"), ip("::/0"), -1},
      {ip("10.0.0.0/8"), ip("11.0.0.0/8"), 22},
      {ip("11.0.0.0/8"), ip("10.0.0.0/8"), -22},
      {ip("10.0.0.0/9"), ip("10.128.0.0/9"), 32},
      {ip("10.128.0.0/9"), ip("10.0.0.0/9"), -32},
      {ip("10.0.0.0/8"), ip("10.1.0.0/16"), 2},
      {ip("10.1.0.0/16"), ip("10.0.0.0/8"), -2},
      {ip("0.0.0.0/0"), ip("2001:db8::/32"), 22},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(prefix_compare(r.a, r.b), r.expected)
        << prefix_format(r.a) << " vs " << prefix_format(r.b);
  }
}

struct Item {
  std::string text;
  // With the default value, plain and "+" items print as 1 and "!" items as 2.
  PrefixValue accept = kAclAccept;
};

struct EdgeCase {
  const char* name;
  // The prefix kind put into the args: the AS cases use 2, and 3 is refused.
  unsigned kind;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<Item> items;
  // Status of the last item only; an earlier failure shows only in the messages.
  int last_status;
  const char* tree;  // printed body after the items
  std::vector<std::pair<std::string, std::string>> lookups;  // key -> "prefix : value" or ""
  // Searched for as a substring, since a case may print more than this line; an empty string
  // instead demands no messages at all.
  const char* message;  // expected within the messages ("" for none at all)
};

// A comment line of exactly chars characters, '#' included, for testing the 500-character line
// limit.
std::string long_comment(std::size_t chars) { return "#" + std::string(chars - 1, 'x'); }

TEST(PrefixTreeEdgeCases, Table) {
  const std::string nested = "::/0 : 0 (dummy)\n  10.0.0.0/8 : 1\n    10.1.0.0/16 : 1\n";
  const std::vector<std::pair<std::string, std::string>> nested_lookups = {
      {"10.1.2.3", "10.1.0.0/16 : 1"}, {"10.2.0.1", "10.0.0.0/8 : 1"}, {"11.0.0.1", ""}};
  const std::vector<EdgeCase> cases = {
      {"nesting, outer first", 1, {}, {{"10.0.0.0/8"}, {"10.1.0.0/16"}}, 200, nested.c_str(),
       nested_lookups, ""},
      {"nesting, inner first", 1, {}, {{"10.1.0.0/16"}, {"10.0.0.0/8"}}, 200, nested.c_str(),
       nested_lookups, ""},
      {"equal prefix replaces the value", 1, {}, {{"10.0.0.0/8"}, {"!10.0.0.0/8"}}, 200,
       "::/0 : 0 (dummy)\n  10.0.0.0/8 : 2\n", {{"10.9.9.9", "10.0.0.0/8 : 2"}}, ""},
      {"reject inside accept", 1, {}, {{"+10.0.0.0/8"}, {"!10.1.0.0/16"}, {"+10.1.2.0/24"}}, 200,
       "::/0 : 0 (dummy)\n  10.0.0.0/8 : 1\n    10.1.0.0/16 : 2\n      10.1.2.0/24 : 1\n",
       {{"10.1.2.3", "10.1.2.0/24 : 1"}, {"10.1.3.3", "10.1.0.0/16 : 2"}, {"10.2.0.1",
        "10.0.0.0/8 : 1"}, {"192.0.2.1", ""}},
       ""},
      {"::/0 written first survives", 1, {}, {{"::/0"}, {"10.0.0.0/8"}}, 200,
       "::/0 : 1\n  10.0.0.0/8 : 1\n", {{"2001:db8::1", "::/0 : 1"}}, ""},
      {"::/0 written last replaces the dummy", 1, {}, {{"10.0.0.0/8"}, {"::/0"}}, 200,
       "::/0 : 1\n  10.0.0.0/8 : 1\n", {{"2001:db8::1", "::/0 : 1"}}, ""},
      {"IPv4 /0 does not hold IPv6", 1, {}, {{"0.0.0.0/0"}}, 200,
       "::/0 : 0 (dummy)\n  0.0.0.0/0 : 1\n", {{"192.0.2.1", "0.0.0.0/0 : 1"}, {"2001:db8::1",
        ""}},
       ""},
      {"AS forms, short lines kept", 2, {{"asn", "# AS list\n\nas1.10\n0x10\n174\nAS4294967295\n"}},
       {{"file:asn"}}, 200,
       "AS0 : 0 (dummy)\n  AS65546 : 1\n  AS16 : 1\n  AS174 : 1\n  AS4294967295 : 1\n",
       {{"65546", "AS65546 : 1"}, {"16", "AS16 : 1"}, {"174", "AS174 : 1"}, {"175", ""}}, ""},
      {"as alone", 2, {}, {{"as"}}, 400, "", {}, "Could not convert 'as' into a 16bit or 32bit ASN\n"},
      {"16-bit half too large", 2, {}, {{"1.65536"}}, 400, "", {},
       "Could not convert '1.65536' into a 16bit or 32bit ASN\n"},
      {"beyond 32 bits", 2, {}, {{"4294967296"}}, 400, "", {},
       "Could not convert '4294967296' into a 16bit or 32bit ASN\n"},
      {"hex beyond 32 bits", 2, {}, {{"0x100000000"}}, 400, "", {},
       "Could not convert '0x100000000' into a 16bit or 32bit ASN\n"},
      {"/33 refused", 1, {}, {{"10.0.0.0/33"}}, 400, "", {},
       "Prefixlength 129 exceeds the size of the prefix 16*8=128 for 10.0.0.0/33\n"},
      {"not an address", 1, {}, {{"10.0.0.x"}}, 400, "", {},
       "Address 10.0.0.x is not an IP prefix\n"},
      {"500-character line read", 1, {{"long", long_comment(500) + "\n10.0.0.0/8\n"}},
       {{"file:long"}}, 200, "::/0 : 0 (dummy)\n  10.0.0.0/8 : 1\n", {}, ""},
      {"501-character line stops the file", 1, {{"long", long_comment(501) + "\n10.0.0.0/8\n"}},
       {{"file:long"}}, 400, "", {},
       "Extra-long line detected (501 chars) at 1 of long, please split it up\n"},
      {"self-include stops at the sixth level", 1, {{"self", "file:self\n10.0.0.0/8\n"}},
       {{"file:self"}}, 200, "::/0 : 0 (dummy)\n  10.0.0.0/8 : 1\n", {},
       "Not parsing self, nesting too deep (>5))\n\"file:self\" at 1 of self is not a valid "
       "prefix\n"},
      {"five levels of lists",
       1,
       {{"l1", "file:l2\n"}, {"l2", "file:l3\n"}, {"l3", "file:l4\n"}, {"l4", "file:l5\n"},
        {"l5", "10.0.0.0/8\n"}},
       {{"file:l1"}},
       200,
       "::/0 : 0 (dummy)\n  10.0.0.0/8 : 1\n",
       {},
       ""},
      {"four bad lines tolerated", 1, {{"bad4", "a1\na2\na3\na4\n10.0.0.0/8\n"}},
       {{"file:bad4"}}, 200, "::/0 : 0 (dummy)\n  10.0.0.0/8 : 1\n", {},
       "\"a4\" at 4 of bad4 is not a valid prefix\n"},
      {"fifth bad line fails the file", 1, {{"bad5", "a1\na2\na3\na4\na5\n10.0.0.0/8\n"}},
       {{"file:bad5"}}, 400, "", {}, "Too many errors in bad5, parsing stopped\n"},
      {"list name with a slash", 1, {}, {{"file:../x"}}, 400, "", {},
       "Prefix filenames can't be in in subdirectories, trying to use ../x\n"},
      {"missing list", 1, {}, {{"file:nothere"}}, 400, "", {},
       "Couldn't open prefix file nothere\n"},
      {"directory as list", 1, {}, {{"file:."}}, 400, "", {}, "Couldn't open prefix file .\n"},
      {"remove from an empty tree", 1, {}, {{"-10.0.0.0/8"}}, 400, "", {},
       "There is no top, thus can't remove 10.0.0.0/8 from it\n"},
      {"removing a parent keeps children in order",
       1,
       {},
       {{"10.0.0.0/8"}, {"10.3.0.0/16"}, {"10.1.0.0/16"}, {"10.2.0.0/16"}, {"-10.0.0.0/8"}},
       200,
       "::/0 : 0 (dummy)\n  10.1.0.0/16 : 1\n  10.2.0.0/16 : 1\n  10.3.0.0/16 : 1\n",
       {{"10.4.0.1", ""}, {"10.2.0.1", "10.2.0.0/16 : 1"}},
       ""},
      {"none with two owners",
       1,
       {},
       {{"10.0.0.0/8", 1}, {"10.1.0.0/16", 3}, {"10.2.0.0/16", 1}, {"none", 1}},
       200,
       "::/0 : 0 (dummy)\n  10.1.0.0/16 : 3\n",
       {{"10.1.0.1", "10.1.0.0/16 : 3"}, {"10.2.0.1", ""}},
       ""},
      {"% removes the dummies", 1, {}, {{"10.0.0.0/8"}, {"%"}}, 200, "10.0.0.0/8 : 1\n", {}, ""},
      {"@ puts the dummy back", 1, {}, {{"10.0.0.0/8"}, {"%"}, {"@"}}, 200,
       "::/0 : 0 (dummy)\n  10.0.0.0/8 : 1\n", {}, ""},
      {"unknown kind", 3, {}, {{"10.0.0.0/8"}}, 400, "", {}, "Unknown type 3\n"},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, tree and sink, so files and messages never carry over.
    BaseDir dir;
    for (const auto& [name, text] : c.files) dir.write(name, text);
    PrefixTree tree;
    TextSink sink;
    PrefixItemArgs args = acl_item_args(dir.path());
    args.kind = c.kind;
    int status = 0;
    for (const Item& item : c.items) {
      // The accept value is set again before every item, so each item is stored with the value in
      // its own row.
      args.accept = item.accept;
      status = prefix_parse_item(&sink, tree, item.text, args).code();
    }
    EXPECT_EQ(status, c.last_status);
    EXPECT_EQ(body(tree), c.tree);
    if (*c.message == '\0') {
      EXPECT_EQ(sink.messages_, "");
    } else {
      EXPECT_NE(sink.messages_.find(c.message), std::string::npos) << sink.messages_;
    }
    for (const auto& [key, expected] : c.lookups) {
      Prefix p;
      // AS keys are parsed as AS numbers, so "65546" is looked up as AS65546; keys of every other
      // kind are parsed as addresses.
      if (c.kind == kPrefixKindAsn) {
        p = prefix_from_asn(parse_asn(key).value());
      } else {
        p = ip(key.c_str());
      }
      const PrefixTree::Node* n = tree.longest_match(p);
      const std::string got =
          n == nullptr ? "" : prefix_format(n->prefix) + " : " + std::to_string(n->value);
      EXPECT_EQ(got, expected) << key;
      // The indexed look-up and the plain walk must return the very same node, not merely an equal
      // one.
      EXPECT_EQ(tree.longest_match_walk(p), n) << key;
    }
  }
}

// Siblings ordered and disjoint, children inside their parent; returns the node count.
std::size_t check_list(const PrefixTree::List& list, const Prefix* parent) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Prefix& p = list[i].prefix;
    if (parent != nullptr) {
      EXPECT_TRUE(prefix_contains(*parent, p) && !(*parent == p)) << prefix_format(p);
    }
    if (i > 0) {
      // Between neighbours only 3, 22 and 32 are allowed: the earlier one sorts first and neither
      // contains the other.
      const int c = prefix_compare(list[i - 1].prefix, p);
      EXPECT_TRUE(c == 3 || c == 22 || c == 32) << prefix_format(list[i - 1].prefix) << " "
                                                 << prefix_format(p) << " " << c;
    }
    // Counts each node once together with its subtree, for comparison with tree.size().
    count += 1 + check_list(list[i].children, &p);
  }
  return count;
}

Prefix random_prefix(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 9);
  // One draw in ten gives an AS number below 64. Another gives an IPv6 prefix starting 2001 with a
  // third byte of 0 to 3 and a length of 0 to 64. The rest are IPv4 prefixes with a first byte of
  // 10 to 12, a second byte of 0 to 3 and a length of 0 to 32.
  const int kind = pick(rng);
  if (kind == 0) return prefix_from_asn(rng() % 64);
  // Few distinct leading bytes so that prefixes nest and collide often.
  if (kind == 1) {
    std::uint8_t v6[16] = {0x20, 0x01, static_cast<std::uint8_t>(rng() % 4)};
    v6[3] = static_cast<std::uint8_t>(rng());
    return prefix_from_address(platform::address_from_ipv6(v6, rng() % 65));
  }
  const std::uint32_t v4 = ((10u + rng() % 3) << 24) | ((rng() % 4) << 16) | (rng() & 0xffff);
  return prefix_from_address(platform::address_from_ipv4(v4, rng() % 33));
}

TEST(PrefixTreeProperty, IndexedLookupMatchesWalkAndBruteForce) {
  std::mt19937 rng(20261213);
  // 40 rounds of 300 random inserts and removals, with the tree's structure checked after every
  // step.
  for (int round = 0; round < 40; ++round) {
    PrefixTree tree;
    std::vector<std::pair<Prefix, PrefixValue>> present;  // the reference: every real prefix
    for (int op = 0; op < 300; ++op) {
      const Prefix p = random_prefix(rng);
      const auto it = std::find_if(present.begin(), present.end(),
                                   [&](const auto& e) { return e.first == p; });
      // One operation in four removes the drawn prefix from the tree and from the reference alike.
      if (rng() % 4 == 0) {
        EXPECT_EQ(tree.remove(p), it != present.end() || tree.find(p) != nullptr);
        if (it != present.end()) present.erase(it);
      } else {
        const PrefixValue v = rng() % 5;
        tree.insert(p, v);
        if (it != present.end()) {
          // Inserting an existing prefix replaces its value, so the reference is updated in place.
          it->second = v;
        } else {
          present.emplace_back(p, v);
        }
        // normalise runs now and then, so look-ups are also checked on normalised trees.
        if (rng() % 8 == 0) tree.normalise();
      }
      ASSERT_EQ(check_list(tree.top(), nullptr), tree.size());
    }
    for (int q = 0; q < 300; ++q) {
      Prefix key = random_prefix(rng);
      // IP prefixes of both families are 16 bytes wide, so every address key becomes a full /128;
      // AS keys stay as drawn.
      if (key.size == 16) key.length = 128;  // look-ups are of whole addresses
      const PrefixTree::Node* fast = tree.longest_match(key);
      ASSERT_EQ(fast, tree.longest_match_walk(key)) << prefix_format(key);
      const std::pair<Prefix, PrefixValue>* best = nullptr;
      // The brute-force answer is the longest reference prefix containing the key. The reference
      // holds no dummies, so a key covered only by a dummy must find nothing.
      for (const auto& e : present) {
        if (prefix_contains(e.first, key) && (best == nullptr || e.first.length > best->first.length)) {
          best = &e;
        }
      }
      ASSERT_EQ(fast == nullptr, best == nullptr) << prefix_format(key);
      if (fast != nullptr) {
        EXPECT_EQ(fast->prefix, best->first);
        EXPECT_EQ(fast->value, best->second);
      }
    }
  }
}

// A list applies runs of inserts together; the tree, the messages and the result must be those
// of applying each line as an item in turn.
TEST(PrefixListProperty, LoadEqualsItemByItem) {
  std::mt19937 rng(1213);
  // Special items mixed into the random lines: dummy removal and restore, none, removals, the ::/0
  // root in both forms, and lines that must fail.
  const char* const others[] = {"%", "@", "none", "-10.0.0.0/8", "-10.1.0.0/16", "::/0",
                                "!::/0", "bogus", "file:../x", "-2001:db8::/32"};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> lines;
    const int count = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      if (rng() % 6 == 0) {
        lines.push_back(others[rng() % std::size(others)]);
        continue;
      }
      const char* op = (rng() % 3 == 0) ? "!" : (rng() % 2 == 0) ? "+" : "";
      std::string text = op;
      // One line in five is an IPv6 prefix and the rest are IPv4, with few distinct values so that
      // lines nest, repeat and collide.
      if (rng() % 5 == 0) {
        text += "2001:db8:" + std::to_string(rng() % 3) + "::/" + std::to_string(32 + rng() % 17);
      } else {
        text += "10." + std::to_string(rng() % 3) + "." + std::to_string(rng() % 3) + ".0/" +
                std::to_string(8 + rng() % 17);
      }
      lines.push_back(text);
    }
    std::string text;
    for (const auto& l : lines) text += l + "\n";

    PrefixTree loaded, reference;
    TextSink loaded_msgs, reference_msgs;
    // No list file can be opened under this directory, and the only file: line, ../x, is refused
    // for its slash anyway.
    PrefixItemArgs args = acl_item_args("/nonexistent");
    args.accept = 1 + rng() % 2;
    const int loaded_status =
        prefix_list_parse(&loaded_msgs, loaded, "rand", text, args).code();
    // The reference replays list handling by hand. Each failed line gets a message with its
    // 1-based number. The fifth failure adds a stop message and gives 400, leaving the later lines
    // unapplied.
    int reference_status = 200;
    unsigned errors = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (prefix_parse_item(&reference_msgs, reference, lines[i], args).ok()) continue;
      reference_msgs.msg("\"%s\" at %u of rand is not a valid prefix\n", lines[i].c_str(),
                         static_cast<unsigned>(i + 1));
      if (++errors == 5) {
        reference_msgs.msg("Too many errors in rand, parsing stopped\n");
        reference_status = 400;
        break;
      }
    }
    // Status, printed tree and messages must all match, so batching the inserts may change nothing
    // that can be seen.
    ASSERT_EQ(loaded_status, reference_status) << text;
    ASSERT_EQ(body(loaded), body(reference)) << text;
    ASSERT_EQ(loaded_msgs.messages_, reference_msgs.messages_) << text;
  }
}

TEST(Acl, MatchesByDeepestRealNode) {
  PrefixTree tree;
  TextSink sink;
  for (const char* item : {"+10.0.0.0/8", "!10.1.0.0/16", "+10.1.2.0/24"}) {
    ASSERT_TRUE(prefix_parse_item(&sink, tree, item, acl_item_args()).ok());
  }
  struct Row {
    const char* address;
    bool matches;
  };
  for (const Row& r : {Row{"10.1.2.3", true}, Row{"10.1.3.3", false}, Row{"10.7.0.1", true},
                       Row{"192.0.2.1", false}, Row{"2001:db8::1", false}}) {
    platform::Address a;
    ASSERT_EQ(platform::address_parse(r.address, a), 1);
    EXPECT_EQ(acl_matches(tree, a), r.matches) << r.address;
  }
}

TEST(Acl, PayloadRoundTripAndRendering) {
  Acl acl;
  acl.name = "office";
  acl.references = 3;
  TextSink sink;
  for (const char* item : {"+10.0.0.0/8", "!10.1.0.0/16", "2001:db8::/32"}) {
    ASSERT_TRUE(prefix_parse_item(&sink, acl.tree, item, acl_item_args()).ok());
  }
  // The round trip keeps the name, the references and the printed tree, including the reject node
  // and the IPv6 prefix.
  const auto bytes = acl_encode(acl);
  const auto back = acl_decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "office");
  EXPECT_EQ(back->references, 3u);
  EXPECT_EQ(body(back->tree), body(acl.tree));

  TextSink shown;
  acl_show(shown, bytes);
  // acl_show prints the values as accept and reject instead of 1 and 2, while the dummy still
  // shows 0.
  EXPECT_EQ(shown.data_,
            "Name              : office\n"
            "References        : 3\n"
            "Prefix Tree:\n"
            "Prefix List - start\n"
            "::/0 : 0 (dummy)\n"
            "  10.0.0.0/8 : accept\n"
            "    10.1.0.0/16 : reject\n"
            "  2001:db8::/32 : accept\n"
            "Prefix List - end\n");

  // Damaged payloads are refused: cut short, a node of an unknown size, a length beyond it.
  const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + (bytes.size() - 1));
  auto bad_size = bytes;
  bad_size[76 + 28 + 1] = 5;
  auto bad_length = bytes;
  bad_length[76 + 28 + 2] = 129;
  for (const auto& damaged : {cut, bad_size, bad_length}) EXPECT_FALSE(acl_decode(damaged));
  TextSink damaged;
  // Showing a payload that cannot be read prints one line with its size and nothing of the tree.
  acl_show(damaged, cut);
  EXPECT_EQ(damaged.data_, "ACL item of " + std::to_string(cut.size()) + " bytes can't be read\n");
}

TEST(PrefixList, InMemoryTextReadsLikeTheFile) {
  BaseDir dir;
  const std::string text = "10.0.0.0/8  \r\n# note\n!10.1.0.0/16\nbogus\n2001:db8::/32\n";
  dir.write("mixed", text);
  PrefixTree from_file, from_text;
  TextSink a, b;
  EXPECT_TRUE(prefix_list_read(&a, from_file, "mixed", acl_item_args(dir.path())).ok());
  EXPECT_TRUE(prefix_list_parse(&b, from_text, "mixed", text, acl_item_args(dir.path())).ok());
  EXPECT_EQ(body(from_file), body(from_text));
  EXPECT_EQ(a.messages_, b.messages_);
  EXPECT_NE(a.messages_.find("\"bogus\" at 4 of mixed is not a valid prefix\n"), std::string::npos);
}

}  // namespace
}  // namespace qarvo::analysis
