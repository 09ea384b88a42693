// Writing database files: never from a load that stopped early, with mode 0600, and with neither
// the list lock nor the database's lock held while the bytes go out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "cli/context.h"
#include "common/unique_fd.h"
#include "platform/state.h"
#include "store/ldb.h"
#include "store/ldb_impl.h"
#include "store/ldb_test_util.h"
#include "store/stop.h"

namespace qarvo::store {
namespace {

using ldbtest::read_file;
using ldbtest::record;
using ldbtest::TempDir;
using ldbtest::write_file;

Ldr* put(Ldb* db, std::string_view key, std::string_view data) {
  LdbWriteLock lock(db);
  return ldb_put(db, key.data(), static_cast<std::uint32_t>(key.size()), data.data(),
                 static_cast<std::uint32_t>(data.size()));
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

int g_gate_calls = 0;
bool stop_after_three() { return ++g_gate_calls <= 3; }
bool never_stop() { return true; }

// A shutdown in the middle of a load leaves a partly filled database: it must never replace the
// complete file, neither by a sync nor by the last close.
TEST(LdbLoadStopped, PartlyLoadedDatabaseIsNeverWrittenBack) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::string golden;
  for (int i = 0; i < 50; ++i) golden += record("key" + std::to_string(100 + i), "value");

  struct Case {
    const char* name;
    LoadGate gate;  // nullptr: the daemon's running flag, dropped for the load
    bool complete;
  };
  const Case cases[] = {
      {"stopped after two records", stop_after_three, false},
      {"running flag dropped", nullptr, false},
      {"ran to the end", never_stop, true},
  };
  Identity id = 0x7800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    Ldb* db = ldb_newA("t", path.c_str(), ++id, kItemRaw, kUnitItems, 0, 0);
    ASSERT_NE(db, nullptr);
    put(db, "mine", "x");  // something the database holds before the file is read
    write_file(path, golden);
    g_gate_calls = 0;
    bool finished;
    {
      LdbWriteLock lock(db);
      if (c.gate == nullptr) platform::state().running = false;
      finished = ldb_load_bytes(db, bytes_of(golden), path.c_str(), c.gate);
      platform::state().running = true;
    }
    EXPECT_EQ(finished, c.complete);
    auto ctx = cli::Context::create_system();
    EXPECT_EQ(ldb_sync(ctx.get(), db).code(), 200);
    char id_text[17];
    std::snprintf(id_text, sizeof id_text, "%016llx", static_cast<unsigned long long>(id));
    if (c.complete) {
      EXPECT_EQ(ldb_items(db), 51u);
      EXPECT_NE(read_file(path), golden);  // rewritten, now with "mine" too
      EXPECT_NE(read_file(path).find(record("mine", "x")), std::string::npos);
    } else {
      EXPECT_LT(ldb_items(db), 51u);
      EXPECT_EQ(ctx->output(), std::string("Database ") + id_text +
                                   " was not loaded completely from " + path +
                                   ", not writing it back\n");
      EXPECT_EQ(read_file(path), golden);
    }
    ldb_close(db);
    EXPECT_EQ(read_file(path) == golden, !c.complete);
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  }
}

// A stop request writes every database before the running flag clears.
TEST(LdbStopRequest, WritesEveryDatabaseThenClearsTheRunningFlag) {
  TempDir dir;
  const std::string path = dir.file("db");
  Ldb* db = ldb_newA("t", path.c_str(), 0x7820, kItemRaw, kUnitItems, 0, 0);
  ASSERT_NE(db, nullptr);
  put(db, "k", "v");
  ASSERT_TRUE(platform::is_running());
  ASSERT_FALSE(std::filesystem::exists(path));
  request_stop();
  EXPECT_FALSE(platform::is_running());
  EXPECT_FALSE(platform::state().syncing);
  EXPECT_NE(read_file(path).find(record("k", "v")), std::string::npos);
  // Back to running for the tests after this one, the wake-up taken.
  platform::state().running = true;
  std::uint64_t wakes = 0;
  (void)!::read(platform::stop_wake_fd(), &wakes, sizeof wakes);
  ldb_close(db);
}

TEST(LdbSyncFile, CreatedWithMode0600) {
  TempDir dir;
  const std::string path = dir.file("db");
  const mode_t old_mask = ::umask(0);
  Ldb* db = ldb_newA("t", path.c_str(), 0x7810, kItemRaw, kUnitItems, 0, 0);
  put(db, "k", "v");
  EXPECT_EQ(ldb_sync(nullptr, db).code(), 200);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ldb_close(db);
  ::umask(old_mask);
}

// Reads `n` bytes from a pipe, each wait bounded.
bool drain(int fd, std::size_t n) {
  std::string buf(1 << 16, '\0');
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    ssize_t r = ::read(fd, buf.data(), std::min(buf.size(), n));
    if (r <= 0) return false;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The temporary file is a pipe that holds far less than the database: the writer blocks in the
// middle of the file until the test reads it. Meanwhile the locks it must not hold are free.
TEST(LdbSyncFile, NoLockIsHeldWhileTheFileIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Ldb*)> write;
    bool check_db_lock;  // the database still exists while it is written
  };
  const Case cases[] = {
      {"db sync", [](Ldb*) { (void)ldb_sync_all(nullptr); }, true},
      {"last close", [](Ldb* db) { ldb_close(db); }, false},
  };
  Identity id = 0x7820;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    ASSERT_EQ(::mkfifo((path + ".new").c_str(), 0600), 0);
    Ldb* db = ldb_newA("t", path.c_str(), ++id, kItemRaw, kUnitItems, 0, 0);
    const std::string big(1 << 20, 'd');
    put(db, "k", big);
    UniqueFd reader(::open((path + ".new").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    std::thread writer([&] { c.write(db); });
    pollfd p{reader.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);  // the writer is inside the file now
    std::shared_mutex& list = ldb_list_mutex();
    const bool list_free = list.try_lock();
    if (list_free) list.unlock();
    EXPECT_TRUE(list_free);
    if (c.check_db_lock) {
      const bool db_free = ldb_mutex(db).try_lock();
      if (db_free) ldb_mutex(db).unlock();
      EXPECT_TRUE(db_free);
    }
    EXPECT_TRUE(drain(reader.get(), 48 + 16 + 1 + big.size()));
    writer.join();
    // The close below writes the file once more: to a plain file this time.
    std::filesystem::remove(path + ".new");
    if (c.check_db_lock) ldb_close(db);
  }
}

}  // namespace
}  // namespace qarvo::store
