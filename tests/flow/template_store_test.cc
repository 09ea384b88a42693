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

// Key n of exporter 10.0.0.e: template ids from 256 up, over a few source ids.
TemplateKey exporter_key(std::uint8_t e, unsigned n) {
  TemplateKey k{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, e},
                n % 4,
                static_cast<std::uint16_t>(256 + n / 4),
                9};
  return k;
}

std::size_t held_by(const TemplateDb& db, std::uint8_t e, unsigned count) {
  CompiledTemplate got;
  std::size_t n = 0;
  for (unsigned i = 0; i < count; ++i) n += db.find(exporter_key(e, i), got) ? 1 : 0;
  return n;
}

TEST(TemplateDb, OneExporterCannotEvictAnothersTemplates) {
  TemplateDb db;
  const CompiledTemplate t = two_fields();
  // Exporters 1 and 200 keep a few templates; exporter 100 sends new ones without end.
  for (unsigned i = 0; i < 10; ++i) {
    ASSERT_EQ(db.put(exporter_key(1, i), &t), TemplateChange::kInserted);
    ASSERT_EQ(db.put(exporter_key(200, i), &t), TemplateChange::kInserted);
  }
  constexpr unsigned kFlood = 5000;
  for (unsigned i = 0; i < kFlood; ++i)
    ASSERT_EQ(db.put(exporter_key(100, i), &t), TemplateChange::kInserted) << i;
  EXPECT_EQ(held_by(db, 1, 10), 10u);
  EXPECT_EQ(held_by(db, 200, 10), 10u);
  EXPECT_EQ(held_by(db, 100, kFlood), kTemplatesPerExporter);
  EXPECT_EQ(db.size(), 20u + kTemplatesPerExporter);
  // The flooding exporter's newest template is among those it keeps.
  CompiledTemplate got;
  EXPECT_TRUE(db.find(exporter_key(100, kFlood - 1), got));
}

TEST(TemplateDb, AFullDatabaseMakesRoomAtTheExporterWithTheMost) {
  // Many exporters fill the database to its item limit; a new one takes its room from the
  // exporter holding the most, never from a small one.
  TemplateDb db;
  const CompiledTemplate t = two_fields();
  const std::uint32_t limit = store::ldb_limititems(db.ldb());
  ASSERT_GT(limit, 0u);
  const unsigned per = kTemplatesPerExporter - 6;
  unsigned stored = 0;
  std::uint8_t e = 1;
  // Full exporters, then one with a key more than they have, then one with the rest.
  for (; stored + per <= limit - (per + 1) - 1; ++e) {
    for (unsigned i = 0; i < per; ++i)
      ASSERT_EQ(db.put(exporter_key(e, i), &t), TemplateChange::kInserted);
    stored += per;
  }
  const std::uint8_t big = e++;  // one more key than the others
  for (unsigned i = 0; i <= per; ++i)
    ASSERT_EQ(db.put(exporter_key(big, i), &t), TemplateChange::kInserted);
  stored += per + 1;
  const std::uint8_t small = e++;
  while (stored < limit) {
    ASSERT_EQ(db.put(exporter_key(small, stored), &t), TemplateChange::kInserted);
    ++stored;
  }
  ASSERT_EQ(store::ldb_items(db.ldb()), limit);
  const std::uint8_t newcomer = e;
  ASSERT_EQ(db.put(exporter_key(newcomer, 0), &t), TemplateChange::kInserted);
  EXPECT_EQ(store::ldb_items(db.ldb()), limit);
  EXPECT_EQ(held_by(db, big, per + 1), per);
  EXPECT_EQ(held_by(db, 1, per), per);
  CompiledTemplate got;
  EXPECT_TRUE(db.find(exporter_key(newcomer, 0), got));
}

}  // namespace
}  // namespace qarvo::flow
