/*
 * Tests the database menu commands by calling each handler with a system context and comparing the
 * status code and the exact output text. Every database is created in memory through ldb_newA and
 * filled through put under a write lock. The fixture closes each database it opened, so ids can be
 * reused across tests. The cases cover argument checking, lock contention, hex key display, the
 * drawing of the key tree, item display per item type, deletion, statistics, the listing with
 * totals, and routing through the command interpreter.
 */
#include "store/ldb_cmd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "cli/context.h"
#include "cli/interpreter.h"
#include "store/ldb.h"
#include "store/ldb_impl.h"
#include "store/tva.h"

namespace qarvo::store {
namespace {

using cli::Context;

struct Reply {
  int code;
  std::string text;
};

// Clears the context's output first, so the returned text is only this handler's output.
Reply run(Status (*handler)(Context&, cli::Args), Context& ctx, std::vector<std::string_view> args) {
  ctx.clear_output();
  Status st = handler(ctx, cli::Args(args.data(), args.size()));
  return {st.code(), std::string(ctx.output())};
}

// ldb_put is called while holding the database's write lock, for exactly the duration of the call.
Ldr* put(Ldb* db, std::string_view key, std::string_view data) {
  LdbWriteLock lock(db);
  return ldb_put(db, key.data(), static_cast<std::uint32_t>(key.size()), data.data(),
                 static_cast<std::uint32_t>(data.size()));
}

class DbMenuTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = Context::create_system(); }
  void TearDown() override {
    for (Ldb* db : open_) ldb_close(db);
  }
  // Every database opened here is recorded so TearDown closes it.
  Ldb* open(Identity id, std::uint32_t itemtype) {
    Ldb* db = ldb_newA("test db", nullptr, id, itemtype, kUnitItems, 0, 0);
    open_.push_back(db);
    return db;
  }
  std::unique_ptr<Context> ctx_;
  std::vector<Ldb*> open_;
};

TEST_F(DbMenuTest, EmptyDatabaseKeys304Tree400) {
  // An empty database gives 304 for keys but 400 for tree.
  open(0x9001, kItemRaw);
  Reply r = run(ldb_cmd_keys, *ctx_, {"9001"});
  EXPECT_EQ(r.code, 304);
  EXPECT_EQ(r.text, "No keys are currently in use\n");
  r = run(ldb_cmd_tree, *ctx_, {"9001"});
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.text, "No items in this tree\n");
}

TEST_F(DbMenuTest, DatabaseArgumentChecks) {
  open(kIdSessions, kItemSession);
  struct Case {
    const char* arg;
    std::uint8_t rights;
    int code;
    const char* text;
  };
  // The database argument is read as hex. For example, 0x5000000000001 prints as decimal
  // 1407374883553281, and the message names site 5 from the digits above the low 48 bits. Listing
  // the session database needs rights beyond 0x02, so 0x92 passes where 0x02 gives 403.
  const Case cases[] = {
      {"xyz", 0x92, 404, "'xyz' is not a valid database ID\n"},
      {"c9", 0x02, 403,
       "Listing sessions is not allowed (yeah, indeed, otherwise you would know the session-id's, "
       "no luck for you here though ;)\n"},
      {"5000000000001", 0x92, 404, "No site (5) that is associated to database 1407374883553281?\n"},
      {"9999", 0x92, 404, "Database 0000000000009999 does not exist\n"},
      {"c9", 0x92, 304, "No keys are currently in use\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    ctx_->rights = c.rights;
    Reply r = run(ldb_cmd_keys, *ctx_, {c.arg});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(DbMenuTest, BusyDatabaseIsNotWaitedFor) {
  Ldb* db = open(0x9002, kItemRaw);
  put(db, "k", "v");
  std::atomic<bool> held{false}, done{false};
  // The writer holds the write lock until the command has returned. A keys command that waited for
  // the lock would therefore never return, so the 404 proves the lock is only tried.
  std::thread writer([&] {
    LdbWriteLock lock(db);
    held = true;
    while (!done) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  Reply r = run(ldb_cmd_keys, *ctx_, {"9002"});
  done = true;
  writer.join();
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.text, "Database 0000000000009002 could not be locked at this time\n");
}

TEST_F(DbMenuTest, KeysShowsHexPaddedAndTextForLabels) {
  Ldb* labels = open(kIdLabels, kItemString);
  put(labels, std::string("port-80\0", 8), std::string("http\0", 5));
  Reply r = run(ldb_cmd_keys, *ctx_, {"ca"});
  EXPECT_EQ(r.code, 200);
  // Each line shows the key and data lengths right-aligned in 8 columns, then the key in hex
  // padded to 80 columns. For example, 16 hex digits plus 64 spaces, or 4 plus 76, make 80. String
  // items also show the key text and the quoted value.
  EXPECT_EQ(r.text, "       8        5 : 706f72742d383000" + std::string(64, ' ') +
                        "port-80 = \"http\"\n");
  Ldb* raw = open(0x9003, kItemRaw);
  put(raw, "\x01\x02", "abc");
  r = run(ldb_cmd_keys, *ctx_, {"9003"});
  EXPECT_EQ(r.text, "       2        3 : 0102" + std::string(76, ' ') + "\n");
}

TEST_F(DbMenuTest, TreeDrawsTheKeyIndex) {
  Ldb* db = open(0x9004, kItemRaw);
  put(db, "a", "1");
  put(db, "b", "2");
  put(db, "c", "3");
  Reply r = run(ldb_cmd_tree, *ctx_, {"9004"});
  EXPECT_EQ(r.code, 200);
  // Each node label starts with the key byte in hex. An edge label starts with the child's depth,
  // its second field is negative on red edges and positive on blue ones, and the three keys put
  // the middle one at the root.
  EXPECT_EQ(r.text,
            "digraph bt\n"
            "{\n"
            "B [label=\"62, 1\"];\n"
            "C [label=\"61, 1\"];\n"
            "D [label=\"63, 1\"];\n"
            "B -> C [label=\"1, -1, 0\", color=red];\n"
            "B -> D [label=\"1, 1, 0\", color=blue];\n"
            "}\n");
  // The drawing is the balanced tree over the keys in order.
  for (const char* k : {"d", "e", "f", "g"}) put(db, k, "x");
  r = run(ldb_cmd_tree, *ctx_, {"9004"});
  EXPECT_EQ(r.text,
            "digraph bt\n"
            "{\n"
            "B [label=\"64, 1\"];\n"
            "C [label=\"62, 1\"];\n"
            "D [label=\"61, 1\"];\n"
            "E [label=\"63, 1\"];\n"
            "F [label=\"66, 1\"];\n"
            "G [label=\"65, 1\"];\n"
            "H [label=\"67, 1\"];\n"
            "B -> C [label=\"1, -1, 0\", color=red];\n"
            "B -> F [label=\"1, 1, 0\", color=blue];\n"
            "C -> D [label=\"2, -1, 0\", color=red];\n"
            "C -> E [label=\"2, 1, 0\", color=blue];\n"
            "F -> G [label=\"2, -1, 0\", color=red];\n"
            "F -> H [label=\"2, 1, 0\", color=blue];\n"
            "}\n");
  // Shared prefixes are stored per edge.
  Ldb* two = open(0x900c, kItemRaw);
  put(two, "aa", "1");
  put(two, "ab", "2");
  r = run(ldb_cmd_tree, *ctx_, {"900c"});
  // When the two keys share their first byte, the edge's third field becomes 1 and the second
  // moves to -2.
  EXPECT_NE(r.text.find("B -> C [label=\"1, -2, 1\", color=red];\n"), std::string::npos) << r.text;
}

TEST_F(DbMenuTest, KeyArgumentChecks) {
  Ldb* db = open(0x9005, kItemString);
  put(db, "k", std::string("value\0", 6));
  struct Case {
    std::string key;
    int code;
    std::string text;
  };
  // Keys are given as lower-case hex with an even number of digits. A 512-digit key would need 256
  // bytes and is refused, an upper-case digit fails at its position, and an empty key fails with
  // no text. The not-found message names the database twice.
  const Case cases[] = {
      {"6", 400, "An item key has a multiple of 2 hexdigits and not 1 (6)\n"},
      {std::string(512, 'a'), 400,
       "Key '" + std::string(512, 'a') + "' is too long (512), would require 256 to convert\n"},
      {"6G", 400, "Invalid hexdigit in key '6G' at 1\n"},
      {"6B", 400, "Invalid hexdigit in key '6B' at 1\n"},
      {"", 400, ""},
      {"6c", 404, "Key 6c (len=1) not found in database 9005/9005\n"},
      {"6b", 200,
       "Database          : 9005\nKey               : 6b (1)\nData size         : 6\n"
       "LDB Item type     : string\nContent           : value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Reply r = run(ldb_cmd_showitem, *ctx_, {"9005", c.key});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(DbMenuTest, ShowitemByItemType) {
  struct Case {
    std::uint32_t itemtype;
    const char* tail;
  };
  const Case cases[] = {
      {kItemSession, "LDB Item type     : session\nNo further information available\n"},
      {kItemNetflowTemplate, "LDB Item type     : netflow_template\nNo details yet\n"},
      {kItemRaw, "LDB Item type     : raw\n(Unhandled ItemType 24 in LDB 9006, Key: 6b)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.itemtype);
    // All three cases use id 0x9006, so each database is closed before the next one is opened.
    Ldb* db = ldb_newA("t", nullptr, 0x9006, c.itemtype, kUnitItems, 0, 0);
    put(db, "k", "x");
    Reply r = run(ldb_cmd_showitem, *ctx_, {"9006", "6b"});
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(r.text.ends_with(c.tail)) << r.text;
    ldb_close(db);
  }
}

TEST_F(DbMenuTest, ShowitemDescribesTimeValueArrays) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Ldb* db = ldb_newA("t", nullptr, 0x900b, kItemTva, kUnitOctets, 0, 0);
  open_.push_back(db);
  // Two blocks of four 300-second entries are built from 1200 to 2400. Inserting 300 over
  // 1300-1600 splits it by overlap: 200 goes to the 1200 slot and 100 to the 1500 slot, for a
  // total of 300.
  std::vector<std::uint8_t> tva(tva_size(2, 2, 4));
  tva_init(tva, 1200, 2400, 300, 2, 2, 4);
  tva_insert(tva, 1300, 1600, 300, 0);
  put(db, "k", std::string_view(reinterpret_cast<const char*>(tva.data()), tva.size()));
  // Only the first 100 bytes of the array are stored under "bad", which showitem must report as
  // invalid rather than decode.
  put(db, "bad", std::string_view(reinterpret_cast<const char*>(tva.data()), 100));
  Reply r = run(ldb_cmd_showitem, *ctx_, {"900b", "6b", "series"});
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.text.find("LDB Item type     : tva\nReal Item Type    : tva\n"), std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find("Total[ 3]         : 300.000000 (both)\n"), std::string::npos) << r.text;
  EXPECT_TRUE(r.text.ends_with("Datablock 0 (current)\n"
                               "\"1200\": [ [ 200.00, 0.00 ] ],\n"
                               "\"1500\": [ [ 100.00, 0.00 ] ],\n"
                               "\"1800\": [ [ 0.00, 0.00 ] ],\n"
                               "\"2100\": [ [ 0.00, 0.00 ] ]\n"
                               "Datablock 1 (previous)\n"
                               "\"0\": [ [ 0.00, 0.00 ] ],\n"
                               "\"300\": [ [ 0.00, 0.00 ] ],\n"
                               "\"600\": [ [ 0.00, 0.00 ] ],\n"
                               "\"900\": [ [ 0.00, 0.00 ] ]\n"))
      << r.text;
  r = run(ldb_cmd_showitem, *ctx_, {"900b", "626164"});
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.text.ends_with("Item data is not a valid time value array (100 bytes)\n")) << r.text;
}

TEST_F(DbMenuTest, DelitemRemovesAndReportsMissing) {
  Ldb* db = open(0x9007, kItemRaw);
  put(db, "\xab", "v");
  Reply r = run(ldb_cmd_delitem, *ctx_, {"9007", "ab"});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "Key ab (len=1) removed from database 0000000000009007\n");
  EXPECT_EQ(ldb_items(db), 0u);
  r = run(ldb_cmd_delitem, *ctx_, {"9007", "ab"});
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.text, "Key ab (len=1) not found in database 0000000000009007\n");
}

TEST_F(DbMenuTest, StatsLines) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Ldb* db = open(0x9008, kItemUint64);
  ldb_set_limits(db, 10, 20);
  ldb_set_period(db, {86400, 90000, 300, 12});
  put(db, "k", std::string(8, '\0'));
  Reply r = run(ldb_cmd_stats, *ctx_, {"9008"});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text,
            "Identity       : 9008\n"
            "Backing        : <none>\n"
            "In use by      : 1 callers\n"
            "Items          : 1\n"
            "Freed Items    : 0\n"
            "Max Items      : 10\n"
            "Limit Items    : 20\n"
            "Memory Usage   : 328 bytes\n"
            "Average/item   : 328 bytes\n"
            "Item Type      : uint64 (8)\n"
            "Unit Type      : items (5)\n"
            "Average Insert : 0.000000\n"
            "Period Start   : 86400 00:00, Fri 02 Jan 1970\n"
            "Period End     : 90000 01:00, Fri 02 Jan 1970\n"
            "Resolution     : 300\n"
            "NumEntries     : 12\n");
}

TEST_F(DbMenuTest, ListShowsDatabasesAndTotals) {
  Ldb* db = open(0x9009, kItemRaw);
  put(db, "abcd", "0123456789");
  put(db, "xy", "01");
  Reply r = run(ldb_cmd_list, *ctx_, {});
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.text.starts_with(
      "identity         usage items freed max. key avg. key memusage avg. mem start      end        "
      "res   entry filename / tag\n"));
  // Two items use 652 bytes, so 326 each on average. The key lengths 4 and 2 give an average of 3.
  EXPECT_NE(r.text.find("0000000000009009     1     2     0        4        3      652      326 "
                        "         0          0     0     0 (?) / test db\n"),
            std::string::npos)
      << r.text;
  EXPECT_TRUE(r.text.ends_with("totals: databases: 1, usage: 1, items: 2, memory: 652, avg. key: 3\n"))
      << r.text;

  // Every item is deleted under the write lock before TearDown closes the database.
  LdbWriteLock lock(db);
  while (Ldr* it = ldb_first(db)) ldb_delete(db, it);
}

TEST_F(DbMenuTest, ListWithoutItemsNamesTheSite) {
  open(0x900a, kItemRaw);
  Reply r = run(ldb_cmd_list, *ctx_, {});
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.text.ends_with("No items found in any databases for site -qarvo-\n")) << r.text;
}

TEST_F(DbMenuTest, ListbWithoutSetsAndSyncThroughTheInterpreter) {
  Reply r = run(ldb_cmd_listb, *ctx_, {});
  EXPECT_EQ(r.code, 304);
  EXPECT_EQ(r.text, "\n");

  ctx_->clear_output();
  // The same handlers are reached through the interpreter: "db sync" reports completion, and "db
  // keys" on an empty database gives the same 304 as the direct call.
  Status st = cli::run_command_line(*ctx_, "db sync");
  EXPECT_EQ(st.code(), 200);
  EXPECT_NE(std::string(ctx_->output()).find("Synchronizing all the LDB's - done\n"),
            std::string::npos);
  ctx_->clear_output();
  open(0x900b, kItemRaw);
  st = cli::run_command_line(*ctx_, "db keys 900b");
  EXPECT_EQ(st.code(), 304);
}

}  // namespace
}  // namespace qarvo::store
