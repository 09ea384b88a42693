/*
 * Tests the site table: the administrative site in slot 0, slot and id assignment, look-up by name
 * and by id, and the rules for names marked for destruction. It also tests the reference count
 * that decides when a site is closed, the default settings of a site record, name validation with
 * its length cap, and the on-disk directory layout. Each table test starts from site_table_init
 * and ends with site_table_clear. The threaded test installs counting parts so it can prove a site
 * is closed exactly once, by whichever thread drops the last reference.
 */
#include "site/site_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/state.h"
#include "platform/util.h"
#include "site/site_cmd.h"
#include "site/site_routers.h"

namespace qarvo::site {
namespace {

// Builds a site that is not yet in the table; its id is assigned only by site_table_add.
SitePtr make(const char* name) {
  auto s = std::make_shared<Site>();
  s->select_name = name;
  s->visual_name = name;
  return s;
}

class SiteTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(site_table_init().ok()); }
  void TearDown() override { site_table_clear(); }
};

TEST_F(SiteTable, AdministrativeSiteAndItsNames) {
  SitePtr global = site_global();
  ASSERT_TRUE(global);
  EXPECT_EQ(global->id, 0u);
  EXPECT_TRUE(global->is_global());
  // Names are matched case-insensitively, so "-ADMIN-" reaches the same site as "-qarvo-".
  // "-default-" finds nothing while the table holds only the administrative site.
  EXPECT_EQ(global->name(), "-qarvo-");
  EXPECT_EQ(global->visual_name, "Administrative Site");
  EXPECT_EQ(site_find_by_name("-qarvo-"), global);
  EXPECT_EQ(site_find_by_name("-ADMIN-"), global);
  EXPECT_FALSE(site_find_by_name("-default-"));  // no other site yet
  EXPECT_EQ(site_find_by_id(0, false), global);
  EXPECT_TRUE(site_table_init().ok());  // idempotent
  EXPECT_EQ(site_global(), global);
}

TEST_F(SiteTable, SlotsNamesAndIds) {
  SitePtr a = make("alpha"), b = make("beta");
  ASSERT_TRUE(site_table_add(a).ok());
  ASSERT_TRUE(site_table_add(b).ok());
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  // Here "-default-" resolves to alpha in slot 1. Once alpha is marked below, it resolves to beta
  // instead.
  EXPECT_EQ(site_find_by_name("-default-"), a);
  EXPECT_EQ(site_find_by_name("BETA"), b);
  EXPECT_EQ(site_find_by_id(2, false), b);

  // A snapshot is found by id only when snapshots are allowed; its rights come
  // from its live site.
  SitePtr snap = make("beta.snap");
  snap->parent = b;
  ASSERT_TRUE(site_table_add(snap).ok());
  EXPECT_FALSE(site_find_by_id(snap->id, false));
  EXPECT_EQ(site_find_by_id(snap->id, true), snap);
  EXPECT_EQ(snap->live_name(), "beta");
  EXPECT_EQ(sites_live().size(), 3u);

  // A site marked for destruction is invisible; a removed slot is taken again.
  a->marked_for_destruction = true;
  EXPECT_FALSE(site_find_by_name("alpha"));
  EXPECT_EQ(site_find_by_name("-default-"), b);
  site_table_remove(a);
  SitePtr c = make("gamma");
  ASSERT_TRUE(site_table_add(c).ok());
  EXPECT_EQ(c->id, 1u);
}

TEST_F(SiteTable, FullTableRefusesMore) {
  // Slot 0 belongs to the administrative site, so kMaxSites - 1 additions fill the table and the
  // next one fails with 500.
  for (std::uint32_t i = 1; i < kMaxSites; ++i)
    ASSERT_TRUE(site_table_add(make(("s" + std::to_string(i)).c_str())).ok()) << i;
  EXPECT_EQ(site_table_add(make("one_too_many")).code(), 500);
}

TEST_F(SiteTable, NameStaysReservedUntilTheMarkedSiteLeavesItsSlot) {
  SitePtr old = make("acme");
  ASSERT_TRUE(site_table_add(old).ok());
  // A duplicate name gives 401 even when only the case differs.
  EXPECT_EQ(site_table_add(make("ACME")).code(), 401);  // case-insensitive

  // While the marked site still holds a slot, its name cannot be found but also cannot be reused.
  // It becomes free only after the last reference is dropped and site_table_remove runs.
  old->take_reference();  // another client still holds it
  old->marked_for_destruction = true;
  EXPECT_FALSE(site_find_by_name("acme"));
  EXPECT_EQ(site_table_add(make("acme")).code(), 401);

  EXPECT_EQ(old->drop_reference(), 0u);
  site_table_remove(old);
  SitePtr fresh = make("acme");
  EXPECT_TRUE(site_table_add(fresh).ok());
  EXPECT_EQ(site_find_by_name("acme"), fresh);
}

TEST_F(SiteTable, AcquireTakesAReference) {
  SitePtr a = make("alpha");
  ASSERT_TRUE(site_table_add(a).ok());
  EXPECT_EQ(a->references(), 0u);
  // Each successful acquire adds one reference, whichever name it matched. A marked site is never
  // handed out, and the failed acquire leaves the count unchanged.
  EXPECT_EQ(site_acquire_by_name("ALPHA"), a);
  EXPECT_EQ(site_acquire_by_name("-default-"), a);
  EXPECT_EQ(a->references(), 2u);
  EXPECT_EQ(a->drop_reference(), 1u);
  EXPECT_EQ(a->drop_reference(), 0u);
  EXPECT_EQ(a->drop_reference(), 0u);  // never below zero
  a->marked_for_destruction = true;
  EXPECT_FALSE(site_acquire_by_name("alpha"));
  EXPECT_EQ(a->references(), 0u);
}

// Counts how often a site's parts are closed.
class CountingParts : public NoSiteParts {
 public:
  // The counter is atomic because close runs on whichever thread drops the last reference.
  void close(Site&) override { closes.fetch_add(1); }
  std::atomic<int> closes{0};
};

TEST(SiteReferences, ThreadsTakingAndDroppingNeverSeeAClosedSiteAndTheLastDropClosesIt) {
  // base_dir is pointed at a scratch directory for the duration of the test and restored at the
  // end.
  char tmpl[] = "/tmp/qarvo-siterefs-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string saved_base = platform::state().base_dir;
  platform::state().base_dir = tmpl;
  CountingParts parts;
  ASSERT_TRUE(site_table_init(parts).ok());
  SitePtr site = make("acme");
  ASSERT_TRUE(site_table_add(site).ok());
  // This extra reference keeps the site open while the workers run; only site_release below lets
  // the count reach zero.
  site->take_reference();  // the destroying context's
  struct Quiet : MessageSink {
    void vprint(bool, const char*, va_list) override {}
  } quiet;
  ASSERT_TRUE(site_routers_apply(site, "192.0.2.0/24", quiet).ok());
  platform::Address exporter{};
  ASSERT_EQ(platform::address_parse("192.0.2.7", exporter), 1);

  // Half the threads find the site by id, half by router, as the collector does.
  std::atomic<bool> seen_closed{false};
  std::atomic<unsigned> acquired{0};
  // Each worker stops at the first failed acquire, which happens once the site is marked. If a
  // worker never sees that, it stops after 200000 rounds.
  auto worker = [&](bool by_router) {
    for (int i = 0; i < 200000; ++i) {
      SitePtr held =
          by_router ? site_acquire_by_router(exporter) : site_acquire_by_id(site->id, false);
      if (!held) break;  // marked: no more references are handed out
      acquired.fetch_add(1, std::memory_order_relaxed);
      if (held->closed.load()) seen_closed = true;
      site_release(held);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t % 2 == 1);
  while (acquired.load() < 1000) std::this_thread::yield();
  site_mark_for_destruction(site);
  site_release(site);  // the destroying context lets go
  for (std::thread& t : threads) t.join();

  // No thread may hold a site that is already closed, and close must run exactly once. Afterwards
  // the site must be unreachable by id and by router.
  EXPECT_FALSE(seen_closed.load());
  EXPECT_TRUE(site->closed.load());
  EXPECT_EQ(parts.closes.load(), 1);
  EXPECT_EQ(site->references(), 0u);
  EXPECT_FALSE(site_find_by_id(site->id, false));
  EXPECT_FALSE(site_acquire_by_router(exporter));
  site_table_clear();
  platform::state().base_dir = saved_base;
  platform::remove_tree(tmpl);
}

TEST(SiteRecord, Defaults) {
  struct Case {
    bool administrative, snapshot;
    std::uint64_t buffer;
    bool collectonly, storeflows;
  };
  // An ordinary live site gets an 8 MiB flow buffer (8u << 20 = 8388608) and stores flows.
  // Administrative and snapshot sites get no buffer and are collect-only. The remaining defaults
  // are checked the same way for all three.
  const Case cases[] = {
      {false, false, 8u << 20, false, true},
      {true, false, 0, true, false},
      {false, true, 0, true, false},
  };
  for (const Case& c : cases) {
    Site s;
    if (c.snapshot) s.parent = make("live");
    s.set_defaults(c.administrative);
    EXPECT_EQ(s.flowbuffersize, c.buffer) << c.administrative << c.snapshot;
    EXPECT_EQ(s.collectonly, c.collectonly) << c.administrative << c.snapshot;
    EXPECT_EQ(s.storeflows, c.storeflows) << c.administrative << c.snapshot;
    EXPECT_TRUE(s.dnsresolving);
    EXPECT_EQ(s.flowflushperiod, 86400u);
    EXPECT_EQ(s.flowflushcommand, "remove");
    EXPECT_NE(s.last_used, 0u);
  }
}

TEST(SiteNames, Rules) {
  const std::size_t base = 20;
  // The longest allowed name depends on the base directory length passed in.
  const std::string longest(max_site_name_length(base), 'a');
  struct Case {
    std::string name;
    NameKind kind;
    int code;
    const char* message;
  };
  // Only a-z, 0-9, '.' and '_' are allowed. A dot is legal only in a snapshot name, and at most
  // once. "live" is reserved whatever the case. "-qarvo-" and "-default-" pass as select names but
  // fail as live names. A missing message pointer means only the code is checked.
  const Case cases[] = {
      {"acme", NameKind::kLive, 200, ""},
      {"a_1.b", NameKind::kSnapshot, 200, ""},
      {"live", NameKind::kLive, 400, "'live' is a reserved site name\n"},
      {"Live", NameKind::kSelect, 400, "'live' is a reserved site name\n"},
      {"Acme", NameKind::kLive, 400,
       "Illegal character 'A' in site name 'Acme' (allowed: a-z0-9._)\n"},
      {"a b", NameKind::kLive, 400,
       "Illegal character ' ' in site name 'a b' (allowed: a-z0-9._)\n"},
      {"a-b", NameKind::kLive, 400,
       "Illegal character '-' in site name 'a-b' (allowed: a-z0-9._)\n"},
      {"../x", NameKind::kSnapshot, 400,
       "Illegal character '/' in site name '../x' (allowed: a-z0-9._)\n"},
      {"a.b", NameKind::kLive, 400,
       "Illegal character '.' in site name 'a.b' (allowed: a-z0-9._)\n"},
      {"a.b.c", NameKind::kSnapshot, 400,
       "Only one dot is allowed, this is the separator between site and "
       "snapshot (a.b.c)\n"},
      {"", NameKind::kLive, 400, "A site name can't be empty\n"},
      {"", NameKind::kSelect, 400, "A site name can't be empty\n"},
      {"-qarvo-", NameKind::kSelect, 200, ""},
      {"-default-", NameKind::kSelect, 200, ""},
      {"-admin-", NameKind::kLive, 400,
       "Illegal character '-' in site name '-admin-' (allowed: a-z0-9._)\n"},
      {longest, NameKind::kLive, 200, ""},
      {longest + "a", NameKind::kLive, 400, nullptr},
  };
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(check_site_name(c.name, c.kind, base, message).code(), c.code) << c.name;
    if (c.message) {
      EXPECT_EQ(message, c.message) << c.name;
    }
  }
  // The cap keeps the loader's path inside its buffer.
  EXPECT_EQ(base + std::string("/var/sites/").size() + longest.size() +
                std::string("/etc/site.conf").size() + 1,
            kLoaderPathLimit);
}

class SiteDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo-sitedirs-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    base_ = tmpl;
  }
  void TearDown() override { platform::remove_tree(base_.c_str()); }
  // The mode must match exactly, not just include the expected bits.
  static bool is_dir(const std::string& p, mode_t mode) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == mode;
  }
  std::string base_;
};

TEST_F(SiteDirs, LiveAndSnapshotLayout) {
  SitePtr live = make("acme");
  std::string message;
  ASSERT_TRUE(create_site_directories(base_, *live, false, message).ok()) << message;
  const std::string dir = base_ + "/var/sites/acme";
  EXPECT_EQ(site_directory(base_, *live), dir);
  // A live site gets etc, flow, reports and snapshots at 0750, and its db directory at 0700.
  for (const char* sub : {"", "/etc", "/flow", "/reports", "/snapshots"})
    EXPECT_TRUE(is_dir(dir + sub, 0750)) << sub;
  EXPECT_TRUE(is_dir(dir + "/db", 0700));

  // Again: accepted only when the caller allows an existing directory.
  EXPECT_TRUE(create_site_directories(base_, *live, true, message).ok());
  EXPECT_EQ(create_site_directories(base_, *live, false, message).code(), 400);
  EXPECT_EQ(message,
            "Site acme already exists, can't re-create it, please "
            "purge the directory (" +
                dir + ") first\n");

  SitePtr snap = make("acme.monday");
  snap->parent = live;
  ASSERT_TRUE(create_site_directories(base_, *snap, false, message).ok()) << message;
  // A snapshot lives under its live site's snapshots directory, named by the part after the dot,
  // and gets only etc and db.
  const std::string sdir = dir + "/snapshots/monday";
  EXPECT_EQ(site_directory(base_, *snap), sdir);
  EXPECT_TRUE(is_dir(sdir + "/etc", 0750));
  EXPECT_TRUE(is_dir(sdir + "/db", 0700));
  EXPECT_FALSE(is_dir(sdir + "/flow", 0750));

  // An empty name never maps to the sites directory itself.
  SitePtr empty = make("");
  // An empty name is refused by both create and remove, so the sites directory itself is never
  // created or deleted through it.
  EXPECT_EQ(create_site_directories(base_, *empty, true, message).code(), 400);
  EXPECT_EQ(remove_site_directory(base_, *empty, message).code(), 500);
  EXPECT_TRUE(is_dir(dir, 0750));

  ASSERT_TRUE(remove_site_directory(base_, *live, message).ok()) << message;
  struct stat st {};
  // Removal deletes the site's whole tree but leaves the shared var/sites directory in place.
  EXPECT_NE(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(is_dir(base_ + "/var/sites", 0750));
}

}  // namespace
}  // namespace qarvo::site
