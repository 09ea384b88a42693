#include "site/site_table.h"

#include <gtest/gtest.h>

namespace qarvo::site {
namespace {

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
  EXPECT_EQ(site_find_by_name("-default-"), a);
  EXPECT_EQ(site_find_by_name("BETA"), b);
  EXPECT_EQ(site_find_by_id(2, false), b);

  // A snapshot is found by id only when snapshots are allowed; its rights come from its live site.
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
  for (std::uint32_t i = 1; i < kMaxSites; ++i) ASSERT_TRUE(site_table_add(make("s")).ok()) << i;
  EXPECT_EQ(site_table_add(make("one-too-many")).code(), 500);
}

}  // namespace
}  // namespace qarvo::site
