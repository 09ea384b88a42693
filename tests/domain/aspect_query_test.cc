// `aspect get data` below the command: the selection of items from a keyed database of time value
// arrays (windows, keys, key tests, special items) and the JSON document it gives.
#include "domain/aspect_query.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "admin/system_cmd.h"
#include "domain/aspect_render.h"
#include "platform/util.h"
#include "store/ldb.h"
#include "store/tva.h"
#include "store/tva_show.h"

namespace qarvo::domain {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::string_printf;

// Collects everything the code under test prints, keeping data apart from messages so the document
// and the error texts can be compared separately.
class Capture : public MessageSink {
 public:
  void vprint(bool is_data, const char* fmt, va_list ap) override {
    (is_data ? data_text : msg_text) += platform::string_vprintf(fmt, ap);
  }
  std::string data_text, msg_text;
};

// The start is rounded down to a multiple of 3600; 1'800'000'000 already is one, so kStart equals
// it.
constexpr std::uint64_t kStart = 1'800'000'000 - (1'800'000'000 % 3600);
constexpr std::uint32_t kDx = 600;
// Six bins of 600 seconds make each TVA span exactly one hour from kStart.
constexpr std::uint32_t kBins = 6;

// A two-direction TVA of the current hour with `sent` in the first bin and `recv` in the third.
Bytes tva(long double sent, long double recv, unsigned dirs = 2) {
  // The buffer is sized for dirs directions and six bins before tva_init writes into it.
  Bytes b(store::tva_size(2, dirs, kBins));
  store::tva_init(b, kStart, kStart + kDx * kBins, kDx, 2, dirs, kBins);
  // sent goes to direction 0 between seconds 10 and 100, inside the first bin. recv goes to
  // direction 1 between seconds 1300 and 1500, inside the third bin (1200 to 1800). A zero amount
  // skips the insert.
  if (sent > 0) store::tva_insert(b, kStart + 10, kStart + 100, sent, 0);
  if (recv > 0) store::tva_insert(b, kStart + 1300, kStart + 1500, recv, 1);
  return b;
}

// kTvaAll for both arguments sums every axis and direction, giving the grand total used to compare
// special items.
long double grand(const Bytes& t) { return store::tva_total(t, store::kTvaAll, store::kTvaAll); }

class GetData : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens a TVA database of octet volumes; an ASSERT in SetUp stops the test if the open fails.
    db_ = store::ldb_open("test", nullptr, 0, store::kItemTva, store::kUnitOctets, 0, 0);
    ASSERT_TRUE(db_);
  }
  // Items keyed 01.. with sent volumes; their sum is the aspect's total.
  void fill(const std::vector<long double>& sent) {
    // The total starts as an empty TVA of the same shape, so merging each item gives the aspect
    // total that select_data receives.
    total_ = tva(0, 0);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // Each item also receives a tenth of its sent volume, so its grand total is 1.1 times sent.
      const Bytes t = tva(sent[i], sent[i] / 10);
      // Keys are single bytes 1, 2, 3 and so on, shown as "01", "02" and so on in hex.
      const std::uint8_t key = static_cast<std::uint8_t>(i + 1);
      ASSERT_NE(store::ldb_put(db_.get(), &key, 1, t.data(), static_cast<std::uint32_t>(t.size())),
                nullptr);
      store::tva_merge(total_, t, 1.0L);
    }
  }
  Status select(const DataRequest& req) {
    // The second selection in the first test shows that each call refills sel_, while out_ keeps
    // collecting text across calls.
    return select_data(out_, db_.get(), req, &total_, "Source", sel_);
  }
  static DataRequest top(std::uint32_t legend, std::uint32_t data, std::uint32_t offset = 0) {
    DataRequest r;
    r.legenditems = legend;
    r.dataitems = data;
    r.offset = offset;
    return r;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const DataItem& i : sel_.items) k.push_back(hex_text(i.key));
    return k;
  }
  const SpecialItem* special(const char* id) const {
    for (const SpecialItem& s : sel_.specials)
      if (std::string(s.id) == id) return &s;
    return nullptr;
  }

  store::LdbRef db_;
  Bytes total_;
  Capture out_;
  DataSelection sel_;
};

TEST_F(GetData, TopTakesTheHighestItemsAndClampsToWhatTheDatabaseHolds) {
  fill({300, 100, 200});
  // Far more items than the database holds: nothing is allocated for the missing ones.
  ASSERT_EQ(select(top(4'000'000'000u, 4'000'000'000u)).code(), 200) << out_.msg_text;
  // Items come in order of falling total: 01 (300), 03 (200), 02 (100).
  EXPECT_EQ(keys(), (std::vector<std::string>{"01", "03", "02"}));
  EXPECT_TRUE(sel_.specials.empty());
  for (const DataItem& i : sel_.items) EXPECT_TRUE(i.legend && i.series);

  // Offset 1 skips the highest item and a limit of 1 takes the next one, key 03.
  ASSERT_EQ(select(top(1, 1, 1)).code(), 200);
  EXPECT_EQ(keys(), (std::vector<std::string>{"03"}));
}

TEST_F(GetData, OtherIsTheTotalLessTheSeriesAndLegendOtherLessTheLegend) {
  fill({600, 500, 400, 300, 200, 100});
  // All five legend items appear, but only the first two by total carry series.
  DataRequest req = top(5, 2);
  req.other = req.legendother = req.total = true;
  ASSERT_EQ(select(req).code(), 200) << out_.msg_text;
  ASSERT_EQ(sel_.items.size(), 5u);
  int series = 0;
  for (const DataItem& i : sel_.items) series += i.series;
  EXPECT_EQ(series, 2);
  EXPECT_TRUE(sel_.items[1].series);
  EXPECT_FALSE(sel_.items[2].series);
  ASSERT_EQ(sel_.specials.size(), 3u);
  EXPECT_STREQ(sel_.specials[0].id, "OTHER");
  EXPECT_STREQ(sel_.specials[1].id, "LEGENDOTHER");
  EXPECT_STREQ(sel_.specials[2].id, "TOTAL");
  // Sent 600 + 500 and a tenth of it received are in the series.
  EXPECT_DOUBLE_EQ(static_cast<double>(grand(special("OTHER")->data)),
                   static_cast<double>(grand(total_) - 1100 * 1.1L));
  // LEGENDOTHER is the total less the five legend items, which leaves item 06: 100 sent plus 10
  // received, 110.
  EXPECT_DOUBLE_EQ(static_cast<double>(grand(special("LEGENDOTHER")->data)), 100 * 1.1);
  EXPECT_DOUBLE_EQ(static_cast<double>(grand(special("TOTAL")->data)),
                   static_cast<double>(grand(total_)));

  // Everything shown leaves nothing for "other": it is left out.
  DataRequest all = top(10, 10);
  // All six items are shown, so OTHER would be zero and is left out rather than emitted.
  all.other = true;
  ASSERT_EQ(select(all).code(), 200);
  EXPECT_EQ(sel_.items.size(), 6u);
  EXPECT_EQ(special("OTHER"), nullptr);
}

TEST_F(GetData, KeysTakesTheKnownKeysInTheOrderGiven) {
  fill({300, 100, 200});
  DataRequest req;
  req.sub = DataRequest::Sub::kKeys;
  // Key 0x7f is not stored and is dropped. The known keys keep the order of the request, not the
  // order of their totals.
  req.keys = {{0x02}, {0x7f}, {0x01}};
  req.legenditems = req.dataitems = 3;
  ASSERT_EQ(select(req).code(), 200);
  EXPECT_EQ(keys(), (std::vector<std::string>{"02", "01"}));

  // Neither key exists: 0x7f is unknown and no two-byte key 01 02 is stored, so the result is 304.
  req.keys = {{0x7f}, {0x01, 0x02}};
  EXPECT_EQ(select(req).code(), 304);
  EXPECT_EQ(out_.msg_text, "No data found\n");
}

TEST_F(GetData, KeyTestsCountTowardsTheMatchTotal) {
  fill({600, 500, 400, 300});
  DataRequest req = top(1, 1);
  // Odd keys only: 01 (600) and 03 (400).
  req.accept = [](std::span<const std::uint8_t> k) { return k.size() == 1 && (k[0] & 1) != 0; };
  req.matchtotal = req.matchother = true;
  ASSERT_EQ(select(req).code(), 200);
  EXPECT_EQ(keys(), (std::vector<std::string>{"01"}));
  ASSERT_NE(special("MATCHTOTAL"), nullptr);
  ASSERT_NE(special("MATCHOTHER"), nullptr);
  // MATCHTOTAL sums only the accepted items: (600 + 400) × 1.1 = 1100.
  EXPECT_DOUBLE_EQ(static_cast<double>(grand(special("MATCHTOTAL")->data)), 1000 * 1.1);
  // MATCHOTHER is the matching total less the shown item 01, which leaves 400 × 1.1 = 440.
  EXPECT_DOUBLE_EQ(static_cast<double>(grand(special("MATCHOTHER")->data)), 400 * 1.1);
  EXPECT_EQ(sel_.specials[0].id, std::string("MATCHOTHER"));

  // The offset skips matching items only.
  req = top(5, 5, 1);
  req.accept = [](std::span<const std::uint8_t> k) { return (k[0] & 1) != 0; };
  ASSERT_EQ(select(req).code(), 200);
  // The offset skips 01, the first match. Keys 02 and 04 fail the test and are not counted, so 03
  // comes next.
  EXPECT_EQ(keys(), (std::vector<std::string>{"03"}));
}

TEST_F(GetData, LegendOnlyAndGraphOnlyShapeTheItems) {
  fill({300, 200, 100});
  DataRequest req = top(2, 2);
  req.legendonly = true;
  ASSERT_EQ(select(req).code(), 200);
  EXPECT_EQ(sel_.items.size(), 2u);
  // legendonly still picks items but marks the selection as having no series.
  EXPECT_FALSE(sel_.series);
  req = top(3, 1);
  // With three legend items but one data item and graphonly, only the data item remains; it has a
  // series and no legend.
  req.graphonly = true;
  ASSERT_EQ(select(req).code(), 200);
  ASSERT_EQ(sel_.items.size(), 1u);
  EXPECT_FALSE(sel_.items[0].legend);
  EXPECT_TRUE(sel_.items[0].series);
}

TEST_F(GetData, EmptyAndZeroDatabases) {
  // An empty database gives 304 with a message naming the source.
  EXPECT_EQ(select(top(5, 5)).code(), 304);
  EXPECT_EQ(out_.msg_text, "No data available in database (0000000000000000 / Source\n");
  out_.msg_text.clear();
  // Items whose total is 0 are skipped.
  const Bytes zero = tva(0, 0);
  const std::uint8_t key = 9;
  // The database now holds one item, but its total is zero, so it is skipped and a different
  // message follows.
  store::ldb_put(db_.get(), &key, 1, zero.data(), static_cast<std::uint32_t>(zero.size()));
  EXPECT_EQ(select(top(5, 5)).code(), 304);
  EXPECT_EQ(out_.msg_text, "No data found\n");
}

TEST_F(GetData, SeriesOnlyFromTvaDatabases) {
  store::LdbRef counters =
      store::ldb_open("test", nullptr, 0, store::kItemTvaCounter, store::kUnitOctets, 0, 0);
  const Bytes t = tva(10, 0);
  const std::uint8_t key = 1;
  store::ldb_put(counters.get(), &key, 1, t.data(), static_cast<std::uint32_t>(t.size()));
  // A counter database cannot give series, so the result is 400. The legendonly request on the
  // same database succeeds, and a null total is accepted.
  EXPECT_EQ(select_data(out_, counters.get(), top(1, 1), nullptr, "x", sel_).code(), 400);
  EXPECT_EQ(out_.msg_text, "Can only get dataitems from TVA and TVA Single itemtype\n");
  DataRequest legend = top(1, 1);
  legend.legendonly = true;
  EXPECT_EQ(select_data(out_, counters.get(), legend, nullptr, "x", sel_).code(), 200);
}

// The whole document of one item and one special item, in octets: the layout as written.
TEST_F(GetData, DocumentLayout) {
  // Items 01 (1200) and 02 (600) are stored; top(1, 1) picks 01, and TOTAL follows it as a special
  // item.
  fill({1200, 600});
  DataRequest req = top(1, 1);
  req.total = true;
  ASSERT_EQ(select(req).code(), 200);
  DocumentInfo info;
  // The caption holds a quote and a backslash, which the document must escape.
  info.captions = {"host \"a\"\\b"};
  info.header = "Source\tAddress";
  info.local_direction = false;
  info.unit = store::kUnitOctets;
  info.when = 0;
  info.datarate = true;
  write_data_document(out_, sel_, info);

  const Bytes& item = sel_.items[0].data;
  const Bytes& total = sel_.specials[0].data;
  // Builds one legend entry's statistics. Totals stay in octets with two decimals. Average,
  // minimum and maximum are multiplied by 8 into bits.
  const auto stats = [](const Bytes& t, const char* color) {
    std::string s;
    if (color) s += color;
    s += string_printf("\t\t\t\"total\":\t[ %.2Lf, %.2Lf ],\n", store::tva_total(t, 0, 0),
                       store::tva_total(t, 0, 1));
    s += string_printf("\t\t\t\"average\":\t[ %.2f, %.2f ],\n",
                       static_cast<double>(store::tva_average(t, 0, 0)) * 8,
                       static_cast<double>(store::tva_average(t, 0, 1)) * 8);
    s += string_printf("\t\t\t\"minimum\":\t[ %.2f, %.2f ],\n", store::tva_minimum(t, 0, 0) * 8,
                       store::tva_minimum(t, 0, 1) * 8);
    s += string_printf("\t\t\t\"maximum\":\t[ %.2f, %.2f ]\n", store::tva_maximum(t, 0, 0) * 8,
                       store::tva_maximum(t, 0, 1) * 8);
    return s + "\t\t}";
  };
  // The series rows: the previous hour first, then the current one, as rates in bits.
  Capture rows;
  const store::TvaConstBytes one[] = {item};
  // The rows come from tva_series and are spliced into the expected text. The find checks that the
  // row at kStart holds 1200 × 8 / 600 = 16 for sent and 0 for received.
  ASSERT_EQ(store::tva_series(rows, one, 0, std::nullopt, "\t\t", true, 8).code(), 200);
  ASSERT_NE(rows.data_text.find(string_printf("\t\t\"%llu\": [ [ %0.2f, %0.2f ] ]",
                                              static_cast<unsigned long long>(kStart),
                                              1200.0 * 8 / kDx, 0.0)),
            std::string::npos)
      << rows.data_text;
  // Items and special items share one array. local_direction false gives "flow", datarate gives
  // "rate" with ratemul 8, and the x axis carries start, end and resolution.
  const std::string expected =
      "{\n\t\"expires_in\": 180,\n\t\"items\": [\n"
      "\t\t{\n\t\t\t\"id\":\t\t\"01\",\n\t\t\t\"caption\":\t\"host \\\"a\\\"\\\\b\",\n" +
      stats(item, string_printf("\t\t\t\"color\":\t\"#%06x\",\n", admin::kColors[1][1]).c_str()) +
      ",\n\t\t{\n\t\t\t\"id\":\t\t\"TOTAL\",\n\t\t\t\"caption\":\t\"Total\",\n" +
      stats(total, nullptr) + "\n\t]," + "\t\"data\": {\n" + rows.data_text + "\t}," +
      "\t\"itemheader\":\t\"Source\\tAddress\",\n"
      "\t\"directiontype\": \"flow\",\n"
      "\t\"datatype\":\t\"rate\",\n"
      "\t\"ratemul\":\t8,\n"
      "\t\"axes\": {\n\t\t\"x\": "
      "{\n\t\t\t\"caption\":\t\"time\",\n\t\t\t\"unit\":\t\t\"seconds\",\n" +
      string_printf("\t\t\t\"start\":\t%llu,\n\t\t\t\"end\":\t\t%llu,\n\t\t\t\"resolution\":\t%u",
                    static_cast<unsigned long long>(kStart),
                    static_cast<unsigned long long>(kStart + kDx * kBins), kDx) +
      "\n\t\t},\n\t\t\"y\": {\n\t\t\t\"caption\":\t[\"sent\", \"received\"],\n"
      "\t\t\t\"unit\":\t\t\"octets\"\n\t\t}\n\t}\n}\n";
  EXPECT_EQ(out_.data_text, expected);
  // The average is in bits per second: 1200 octets over the 90 seconds of data.
  EXPECT_NE(out_.data_text.find(string_printf("\"average\":\t[ %.2f", 1200.0 * 8 / 90)),
            std::string::npos)
      << out_.data_text;
}

TEST_F(GetData, VolumesOfOtherUnitsAndOneDirection) {
  store::LdbRef packets =
      store::ldb_open("test", nullptr, 0, store::kItemTva, store::kUnitPackets, 0, 0);
  // One direction only: 50 sent, with no received column.
  const Bytes t = tva(50, 0, 1);
  const std::uint8_t key = 0xab;
  store::ldb_put(packets.get(), &key, 1, t.data(), static_cast<std::uint32_t>(t.size()));
  DataRequest req = top(1, 1);
  req.legendonly = true;
  ASSERT_EQ(select_data(out_, packets.get(), req, nullptr, "x", sel_).code(), 200);
  DocumentInfo info;
  info.captions = {"x"};
  info.unit = store::kUnitPackets;
  write_data_document(out_, sel_, info);
  const std::string& doc = out_.data_text;
  EXPECT_NE(doc.find("\t\t\t\"id\":\t\t\"ab\",\n"), std::string::npos);
  // Packets are not multiplied, so the single-direction total prints as 50.00 and ratemul is 1.
  EXPECT_NE(doc.find("\t\t\t\"total\":\t[ 50.00 ],\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\t\"ratemul\":\t1,\n"), std::string::npos);
  // With datarate left unset, the document reports "volume", and the default local_direction
  // reports "is_local".
  EXPECT_NE(doc.find("\t\"datatype\":\t\"volume\",\n"), std::string::npos);
  EXPECT_NE(doc.find("\t\"directiontype\": \"is_local\",\n"), std::string::npos);
  EXPECT_NE(doc.find("[\"sent\"],\n"), std::string::npos);
  // Legend only: no series, no colour, no resolution.
  EXPECT_EQ(doc.find("\"data\""), std::string::npos);
  EXPECT_EQ(doc.find("\"color\""), std::string::npos);
  EXPECT_EQ(doc.find("resolution"), std::string::npos);
  // Without a resolution, the end line closes the x axis directly.
  EXPECT_NE(doc.find(string_printf("\"end\":\t\t%llu\n\t\t},",
                                   static_cast<unsigned long long>(kStart + kDx * kBins))),
            std::string::npos)
      << doc;
}

TEST(AspectRender, JsonEscapeAndHelpers) {
  EXPECT_EQ(json_escape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
  EXPECT_EQ(hex_text(Bytes{0x00, 0xab, 0x10}), "00ab10");
  EXPECT_EQ(hex_bytes("00ab10"), (Bytes{0x00, 0xab, 0x10}));
  // The rejected texts are: empty, odd length, a non-hex digit, uppercase hex, and 514 characters,
  // which is longer than accepted.
  const std::string too_long(514, 'a');
  for (const char* bad : {"", "0", "0g", "AB", too_long.c_str()})
    EXPECT_FALSE(hex_bytes(bad)) << bad;
  // Direction words ignore case and accept short forms: either or both give 1, sent gives 2,
  // received gives 3; anything else gives no value.
  EXPECT_EQ(direction_word("Either"), 1u);
  EXPECT_EQ(direction_word("both"), 1u);
  EXPECT_EQ(direction_word("snt"), 2u);
  EXPECT_EQ(direction_word("RCVD"), 3u);
  EXPECT_FALSE(direction_word("other"));
  EXPECT_EQ(rate_multiplier(store::kUnitOctets), 8u);
  EXPECT_EQ(rate_multiplier(store::kUnitPackets), 1u);
  // A plain name is non-empty, has no slash, and is neither "." nor "..".
  EXPECT_TRUE(plain_file_name("flows.bin"));
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd"})
    EXPECT_FALSE(plain_file_name(bad)) << bad;
}

// Database values for tva placeholders: two directions combined, one chosen, octets in bits.
TEST(AspectRender, TvaValuesCombineDirections) {
  // 1200 sent plus 300 received gives 1500 in all.
  const Bytes t = tva(1200, 300);
  const auto value = [&](const char* subject, std::uint32_t unit) {
    const TvaValues v(t, unit, 0);
    return v.value("tva", *flow::parse_value_subject(subject));
  };
  const auto avg = [&](unsigned d) { return static_cast<double>(store::tva_average(t, 0, d)); };
  EXPECT_DOUBLE_EQ(*value("tot", store::kUnitPackets), 1500);
  // For octets the values are multiplied by 8 into bits; packets stay as they are.
  EXPECT_DOUBLE_EQ(*value("tot", store::kUnitOctets), 1500 * 8);
  EXPECT_DOUBLE_EQ(*value("tot_sent", store::kUnitPackets), 1200);
  EXPECT_DOUBLE_EQ(*value("tot_recv", store::kUnitPackets), 300);
  // The combined average is the mean of the two directions' averages.
  EXPECT_DOUBLE_EQ(*value("avg", store::kUnitPackets), (avg(0) + avg(1)) / 2);
  EXPECT_DOUBLE_EQ(*value("max", store::kUnitPackets),
                   std::max(store::tva_maximum(t, 0, 0), store::tva_maximum(t, 0, 1)));
  EXPECT_DOUBLE_EQ(*value("min_recv", store::kUnitOctets), store::tva_minimum(t, 0, 1) * 8);
  EXPECT_DOUBLE_EQ(*value("p95_sent", store::kUnitPackets),
                   store::tva_percentile_direction(t, 0, 0, 95));
  EXPECT_DOUBLE_EQ(*value("p95", store::kUnitPackets), store::tva_percentile_standard(t, 0, 95));
  // One direction: no sent or received values.
  const Bytes single = tva(50, 0, 1);
  const TvaValues one(single, store::kUnitPackets, 0);
  EXPECT_DOUBLE_EQ(*one.value("tva", *flow::parse_value_subject("tot")), 50);
  // With a single direction, sent and received values have no meaning, so there is no value.
  EXPECT_FALSE(one.value("tva", *flow::parse_value_subject("tot_sent")));
  // "both" totals every rotating axis.
  Bytes rotated = tva(100, 0);
  // After rotating, 40 goes into the new hour. The third argument 0 totals only that new part,
  // giving 40; 3 also counts the rotated 100, giving 140.
  store::tva_rotate(rotated, kStart + kDx * kBins, kStart + 2 * kDx * kBins, kDx * kBins);
  store::tva_insert(rotated, kStart + kDx * kBins + 5, kStart + kDx * kBins + 50, 40, 0);
  EXPECT_DOUBLE_EQ(
      *TvaValues(rotated, store::kUnitPackets, 0).value("tva", *flow::parse_value_subject("tot")),
      40);
  EXPECT_DOUBLE_EQ(
      *TvaValues(rotated, store::kUnitPackets, 3).value("tva", *flow::parse_value_subject("tot")),
      140);
}

TEST(AspectDetails, CaptionLineByDisplayStyle) {
  // A copy of the component, so changing its style does not touch the looked-up entry.
  flow::Component c = *flow::find_component("protocol");
  const Bytes key{0x06};
  const std::string head = "{\n\tkey: \"06\",\n\tcomponent: \"protocol\",\n\ttype: \"uint8\",\n";
  const struct {
    std::uint8_t style;
    const char* caption;
  } cases[] = {
      {1, "\t\"caption\": \"%flow:protocol%\"\n"},
      {2, "\t\"caption\": \"%flow:protocol#name%\"\n"},
      {3, "\t\"caption\": \"%flow:protocol#name% (%flow:protocol%)\"\n"},
      {4, "\t\"caption\": \"%flow:protocol% (%flow:protocol#name%)\"\n"},
  };
  for (const auto& k : cases) {
    c.style = k.style;
    // The style picks the caption placeholders: 1 numeric, 2 name, 3 name then numeric, 4 numeric
    // then name.
    EXPECT_EQ(details_block(c, key, 0, false, "", ""), head + k.caption + "}\n") << int{k.style};
  }
}

TEST(AspectDetails, FullBlocksByDescriptionForm) {
  flow::Component c = *flow::find_component("ip_src");
  c.style = 1;
  c.json = flow::JsonForm::kNumericNameDomain;
  // The 17-byte key must appear in full as 34 hex digits.
  const Bytes key(17, 0xab);
  std::string hex;
  for (int i = 0; i < 17; ++i) hex += "ab";
  // The indent prefixes every line and the separator follows the closing brace. The
  // numeric-name-domain form lists all three details, with domain 7.
  EXPECT_EQ(details_block(c, key, 7, true, "\t\t", ","),
            "\t\t{\n\t\t\tkey: \"" + hex +
                "\",\n"
                "\t\t\tcomponent: \"ip_src\",\n\t\t\ttype: \"ip\",\n"
                "\t\t\t\"caption\": \"%flow:ip_src%\",\n"
                "\t\t\tdetails: {\n"
                "\t\t\t\t\"numeric\": \"%flow:ip_src%\",\n"
                "\t\t\t\t\"name\": \"%flow:ip_src#name%\",\n"
                "\t\t\t\t\"domain\": 7\n"
                "\t\t\t}\n"
                "\t\t},\n");
  // The numeric form keeps only the numeric detail and drops name and domain.
  c.json = flow::JsonForm::kNumeric;
  const std::string numeric = details_block(c, key, 7, true, "", "");
  EXPECT_NE(numeric.find("\t\t\"numeric\": \"%flow:ip_src%\"\n\t}\n}\n"), std::string::npos)
      << numeric;
  EXPECT_EQ(numeric.find("\"name\""), std::string::npos);
  EXPECT_EQ(numeric.find("\"domain\""), std::string::npos);
}

}  // namespace
}  // namespace qarvo::domain
