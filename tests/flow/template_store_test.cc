// The template database on the keyed store: private copies, the site's shared database and its
// file, and stored blocks that fail their checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "flow/decode_test_util.h"
#include "store/ldb.h"

namespace qarvo::flow {
namespace {

CompiledTemplate two_fields() {
  CompiledTemplate t;
  t.record_length = 8;
  t.field_count = 2;
  const FieldType* src = field_type(8);
  const FieldType* dst = field_type(12);
  t.fields[0] = TemplateField{0, 4, src->target, src->width, src->klass, src->unit, 8};
  t.fields[1] = TemplateField{4, 4, dst->target, dst->width, dst->klass, dst->unit, 12};
  return t;
}

const TemplateKey kKey{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 7, 256, 10};

TEST(TemplateDb, PutFindReplaceDeleteAndClone) {
  TemplateDb db;
  const CompiledTemplate t = two_fields();
  CompiledTemplate got;
  EXPECT_FALSE(db.find(kKey, got));
  EXPECT_EQ(db.put(kKey, &t), TemplateChange::kInserted);
  EXPECT_EQ(db.put(kKey, &t), TemplateChange::kNone);
  ASSERT_TRUE(db.find(kKey, got));
  EXPECT_EQ(got, t);
  CompiledTemplate t2 = t;
  t2.fields[1].wire_offset = 6;
  t2.record_length = 10;
  EXPECT_EQ(db.put(kKey, &t2), TemplateChange::kReplaced);
  EXPECT_EQ(db.writes(), 2u);

  TemplateKey other = kKey;
  other.source_id = 8;
  EXPECT_FALSE(db.find(other, got));

  OptionsLayout layout{12, 4, 8};
  TemplateKey opt = kKey;
  opt.version = kOptionsKeyVersion;
  EXPECT_EQ(db.put_options(opt, &layout), TemplateChange::kInserted);
  opt.template_id = 0;
  EXPECT_EQ(db.put_init_time(opt, 1699996399700ULL), TemplateChange::kInserted);
  EXPECT_EQ(db.size(), 1u);  // flow templates only

  auto copy = db.clone();
  ASSERT_TRUE(copy->find(kKey, got));
  EXPECT_EQ(got, t2);
  std::uint64_t ms = 0;
  ASSERT_TRUE(copy->find_init_time(opt, ms));
  EXPECT_EQ(ms, 1699996399700ULL);
  EXPECT_EQ(copy->put(kKey, nullptr), TemplateChange::kDeleted);
  EXPECT_EQ(copy->put(kKey, nullptr), TemplateChange::kNone);
  EXPECT_TRUE(db.find(kKey, got));  // the original keeps it
}

TEST(TemplateDb, RefusesStoredBlocksThatFailTheirChecks) {
  TemplateDb db;
  const CompiledTemplate t = two_fields();
  ASSERT_EQ(db.put(kKey, &t), TemplateChange::kInserted);
  const auto key = encode_key(kKey);
  {
    store::LdbWriteLock lock(db.ldb());
    store::Ldr* item = store::ldb_find(db.ldb(), key.data(), kTemplateKeySize);
    ASSERT_NE(item, nullptr);
    put_le16(item->data() + 8 + 4, 0xfff0);  // first slot's target far outside a record
  }
  CompiledTemplate got;
  EXPECT_FALSE(db.find(kKey, got));
  {
    store::LdbWriteLock lock(db.ldb());
    store::ldb_put(db.ldb(), key.data(), kTemplateKeySize, "short", 5);
  }
  EXPECT_FALSE(db.find(kKey, got));
}

TEST(TemplateDb, SiteDatabaseIsSharedAndKeptInItsFile) {
  char dir_template[] = "/tmp/qarvo_tpl_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/templates.db";
  const CompiledTemplate t = two_fields();
  {
    auto a = TemplateDb::open_site(3, path.c_str());
    auto b = TemplateDb::open_site(3, path.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->ldb(), b->ldb());
    EXPECT_EQ(store::ldb_identity(a->ldb()), (std::uint64_t{3} << 48) | 101u);
    EXPECT_EQ(store::ldb_tag(a->ldb()), "NetFlow Templates");
    EXPECT_EQ(a->put(kKey, &t), TemplateChange::kInserted);
    CompiledTemplate got;
    EXPECT_TRUE(b->find(kKey, got));
  }
  auto again = TemplateDb::open_site(3, path.c_str());
  ASSERT_NE(again, nullptr);
  CompiledTemplate got;
  ASSERT_TRUE(again->find(kKey, got));
  EXPECT_EQ(got, t);
  again.reset();
  std::filesystem::remove_all(dir_template);
}

}  // namespace
}  // namespace qarvo::flow
