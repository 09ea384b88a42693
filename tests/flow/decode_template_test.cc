// NetFlow 9 and IPFIX: template sets, compiling, learning and propagation, data sets, set rules
// and the exporter initialisation time of IPFIX options data.
#include <gtest/gtest.h>

#include "flow/decode_test_util.h"
#include "flow/field_types.h"

namespace qarvo::flow {
namespace {

using testing::Bytes;
using testing::Decoder;

// sysUptime 10000 ms, unix_secs 1700000000: time base 1699999990.
Bytes v9_header(std::uint32_t source = 0x11) {
  // Fills the NetFlow 9 header in order: version 9, a record count left at 0, sysUptime, unix
  // seconds, sequence 1 and the source id. The tests below still get every record from these
  // packets, so the decoder walks sets by their own lengths and does not stop at the count.
  Bytes b;
  b.u16(9).u16(0).u32(10000).u32(1700000000).u32(1).u32(source);
  return b;
}

// Fills the IPFIX header: version 10, a message length left at 0 and never patched, the export
// time, sequence 1 and the observation domain. The default domain 7 is the source id the IPFIX
// tests expect.
Bytes ipfix_header(std::uint32_t export_time = 1700000000, std::uint32_t domain = 7) {
  Bytes b;
  b.u16(10).u16(0).u32(export_time).u32(1).u32(domain);
  return b;
}

// Writes the set id and a placeholder length of 0. It returns the offset of the set header, which
// end_set needs once the body has been written.
std::size_t begin_set(Bytes& b, std::uint16_t id) {
  const std::size_t at = b.size();
  b.u16(id).u16(0);
  return at;
}

void end_set(Bytes& b, std::size_t at) {
  // The length counts from the set header to the current end, including its own 4 bytes. For
  // example, a set holding one template record of 12 fields is 4 + 4 + 12 × 4 = 56. Call this
  // after the whole body, padding included, has been written.
  b.patch16(at + 2, static_cast<std::uint16_t>(b.size() - at));
}

// One field specifier of a template: the field type and its length on the wire.
struct Field {
  std::uint16_t type;
  std::uint16_t length;
};

void template_record(Bytes& b, std::uint16_t id, std::initializer_list<Field> fields) {
  // The field count is taken from the list, so an empty list writes a count of 0. The learning
  // test relies on that to withdraw a template.
  b.u16(id).u16(static_cast<std::uint16_t>(fields.size()));
  for (const Field& f : fields) b.u16(f.type).u16(f.length);
}

// Template 256: src, dst, 8-byte octets, packets, protocol, ports, first, last, src mask,
// an unknown 3-byte type, input interface. Record length 39.
constexpr std::initializer_list<Field> kV9Fields = {
    {8, 4}, {12, 4}, {1, 8}, {2, 4}, {4, 1}, {7, 2}, {11, 2},
    {22, 4}, {21, 4}, {9, 1}, {99, 3}, {10, 2}};

// Writes one 39-byte record in kV9Fields order. The source is 10.0.0.last_octet and the
// destination is 10.0.1.1. The octet count is above 32 bits, so an 8-byte read that drops the
// upper word would fail. Then come 7 packets, protocol 17, ports 5353 → 53, first 4000 ms, last
// 9000 ms, mask 24, three filler bytes and input interface 12.
void v9_data_record(Bytes& b, std::uint8_t last_octet) {
  b.raw({10, 0, 0, last_octet}).raw({10, 0, 1, 1}).u64(0x100000001ULL).u32(7).u8(17);
  b.u16(5353).u16(53).u32(4000).u32(9000).u8(24).raw({0xaa, 0xbb, 0xcc}).u16(12);
}

TEST(DecodeV9, TemplateAndDataInOnePacket) {
  Bytes b = v9_header();
  std::size_t s = begin_set(b, 0);
  template_record(b, 256, kV9Fields);
  end_set(b, s);
  const std::size_t data_at = b.size();
  s = begin_set(b, 256);
  v9_data_record(b, 1);
  v9_data_record(b, 2);
  // Three bytes are fewer than one 39-byte record, so they must not yield a third record.
  b.zeros(3);  // padding
  end_set(b, s);

  Decoder d;
  // With no unknown template and a sink that never stops, the decode goes on.
  EXPECT_EQ(d.decode(b.b), DecodeResult::kGoOn);
  EXPECT_TRUE(d.sink.messages.empty());
  ASSERT_EQ(d.sink.records.size(), 2u);
  const FlowRecord& r = d.sink.records[1];
  EXPECT_EQ(slot_ipv4(r.ip_src), 0x0a000002u);
  EXPECT_EQ(r.ip_src.prefix, 24);  // the exported mask, moved by the analysis later
  EXPECT_EQ(slot_ipv4(r.ip_dst), 0x0a000101u);
  EXPECT_EQ(r.octets, 0x100000001ULL);
  EXPECT_EQ(r.packets, 7u);
  EXPECT_EQ(r.protocol, 17);
  EXPECT_EQ(r.port_src, 5353);
  EXPECT_EQ(r.port_dst, 53);
  // The time base is 1700000000 − 10000 ms / 1000 = 1699999990. First is 1699999990 + 4000 / 1000
  // = 1699999994, and last is 1699999990 + 9 = 1699999999.
  EXPECT_EQ(r.first, 1699999994u);
  EXPECT_EQ(r.last, 1699999999u);
  EXPECT_EQ(r.interface_in, 12u);
  EXPECT_EQ(r.source_id, 0x11u);
  EXPECT_EQ(r.flow_template_id, 256);
  EXPECT_EQ(r.ip_version, 4);
  // Offsets are byte positions in the packet: the first record follows the 4-byte data set header,
  // and the second starts 39 bytes later.
  EXPECT_EQ(d.sink.offsets[0], data_at + 4);
  EXPECT_EQ(d.sink.offsets[1], data_at + 4 + 39);
  EXPECT_EQ(d.db.size(), 1u);
}

// Data for template 300 comes before any template. It is reported once, yet the template set and
// the data set after it are still read.
TEST(DecodeV9, UnknownTemplateStopsButLaterSetsAreRead) {
  Bytes b = v9_header();
  std::size_t s = begin_set(b, 300);
  // The body is never interpreted, because no template describes it.
  b.zeros(40);
  end_set(b, s);
  s = begin_set(b, 0);
  template_record(b, 256, kV9Fields);
  end_set(b, s);
  s = begin_set(b, 256);
  v9_data_record(b, 1);
  end_set(b, s);
  Decoder d;
  // The unknown set makes the overall result kStop even though a later set in the same packet
  // produced a record.
  EXPECT_EQ(d.decode(b.b), DecodeResult::kStop);
  EXPECT_EQ(d.sink.records.size(), 1u);
  ASSERT_EQ(d.sink.messages.size(), 1u);
  EXPECT_EQ(d.sink.messages[0].text,
            "Received Data FlowSet for unknown NetFlow 9 template 300, exporter 192.0.2.1");
  EXPECT_EQ(d.sink.messages[0].state, 'T');
}

// The template arrives under source id 1 and the data under source id 2. The data finds nothing,
// so lookups include the source id.
TEST(DecodeV9, TemplatesAreKeyedBySourceId) {
  Bytes t = v9_header(1);
  std::size_t s = begin_set(t, 0);
  template_record(t, 256, kV9Fields);
  end_set(t, s);
  Bytes data = v9_header(2);
  s = begin_set(data, 256);
  v9_data_record(data, 1);
  end_set(data, s);
  Decoder d;
  d.decode(t.b);
  EXPECT_EQ(d.decode(data.b), DecodeResult::kStop);
  EXPECT_TRUE(d.sink.records.empty());
}

TEST(DecodeV9, VariableLengthFieldDeletesTheTemplate) {
  Bytes good = v9_header();
  std::size_t s = begin_set(good, 0);
  template_record(good, 256, kV9Fields);
  end_set(good, s);
  Bytes bad = v9_header();
  s = begin_set(bad, 0);
  // A field length of 65535 marks a variable length. The test expects the already stored template
  // 256 to be deleted rather than kept in its old form.
  template_record(bad, 256, {{8, 4}, {40000, 65535}, {12, 4}});
  // This is the next record in the same set, so the error in 256 must not abandon the rest of the
  // set.
  template_record(bad, 257, {{8, 4}, {12, 4}});  // read after the variable-length template
  end_set(bad, s);
  Bytes data = v9_header();
  s = begin_set(data, 256);
  v9_data_record(data, 1);
  end_set(data, s);

  Decoder d;
  d.decode(good.b);
  ASSERT_EQ(d.db.size(), 1u);
  d.decode(bad.b);
  EXPECT_TRUE(d.sink.has_message("Variable Length Template Field found -> Ignoring rest of template"));
  CompiledTemplate t;
  // The key joins the exporter from the prototype, source id 0x11, the template id and version 9,
  // which is read from the packet's first two bytes.
  EXPECT_FALSE(d.db.find(template_key(Decoder::prototype_for(data.b), 0x11, 256, 9), t));
  EXPECT_TRUE(d.db.find(template_key(Decoder::prototype_for(data.b), 0x11, 257, 9), t));
  d.sink.messages.clear();
  EXPECT_EQ(d.decode(data.b), DecodeResult::kStop);
  EXPECT_TRUE(d.sink.records.empty());
  EXPECT_TRUE(d.sink.has_message(
      "Received Data FlowSet for unknown NetFlow 9 template 256, exporter 192.0.2.1"));

  // A variable-length template never seen before is not stored.
  Decoder fresh;
  // A fresh database has no 256 to delete, so only 257 is stored.
  fresh.decode(bad.b);
  EXPECT_EQ(fresh.db.size(), 1u);  // only 257
}

TEST(DecodeV9, LearningReachesSiblingsOnlyWhenSomethingChanged) {
  TemplateDb sibling1, sibling2;
  Decoder d;
  // The decoder's own database is listed among the siblings. Its write count stays equal to
  // theirs, so it is not written twice.
  d.siblings = {&sibling1, &d.db, &sibling2};
  auto packet = [](std::initializer_list<Field> fields) {
    Bytes b = v9_header();
    std::size_t s = begin_set(b, 0);
    template_record(b, 256, fields);
    end_set(b, s);
    return b.b;
  };
  const auto first = packet({{8, 4}, {12, 4}});
  // Every packet from the lambda has the same header, so one key serves all the lookups below.
  const auto key = template_key(Decoder::prototype_for(first), 0x11, 256, 9);
  d.decode(first);
  EXPECT_EQ(d.db.writes(), 1u);
  EXPECT_EQ(sibling1.writes(), 1u);
  EXPECT_EQ(sibling2.writes(), 1u);

  d.decode(first);  // unchanged: no database is touched
  EXPECT_EQ(d.db.writes(), 1u);
  EXPECT_EQ(sibling1.writes(), 1u);
  EXPECT_EQ(sibling2.writes(), 1u);

  d.decode(packet({{8, 4}, {12, 4}, {2, 4}}));  // one more field: replaced everywhere
  CompiledTemplate t;
  for (TemplateDb* db : {&d.db, &sibling1, &sibling2}) {
    ASSERT_TRUE(db->find(key, t));
    EXPECT_EQ(t.field_count, 3u);
    // Three 4-byte fields give a record length of 12.
    EXPECT_EQ(t.record_length, 12u);
    EXPECT_EQ(db->writes(), 2u);
  }

  // A withdrawal is a write. It raises every count from 2 to 3, and the next withdrawal of the now
  // absent key leaves the counts at 3.
  d.decode(packet({}));  // field count 0: withdrawn everywhere
  for (TemplateDb* db : {&d.db, &sibling1, &sibling2}) EXPECT_FALSE(db->find(key, t));
  d.decode(packet({}));  // withdrawing an absent key stores nothing
  EXPECT_EQ(d.db.writes(), 3u);
  EXPECT_EQ(sibling1.writes(), 3u);
}

// Each case has one bad field. The message is emitted with state 'T', and the template is still
// stored with the usable fields only.
TEST(DecodeV9, CompileMessages) {
  struct Case {
    std::initializer_list<Field> fields;
    std::string text;
    std::uint16_t usable;
  };
  const Case cases[] = {
      {{{4, 2}, {8, 4}}, "Length 2 does not match fieldtype-length 1, clength 1, ignoring 4/NFv9FT_PROTOCOL", 1},
      {{{10, 8}, {8, 4}}, "Length 8 does not match fieldtype-length 4, ignoring 10/NFv9FT_INPUT_SNMP", 1},
      {{{12, 4}, {27, 16}}, "IPv6 field (27/NFv9FT_IPV6_SRC_ADDR) inside IPv4 template detected\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes b = v9_header();
    std::size_t s = begin_set(b, 0);
    template_record(b, 256, c.fields);
    end_set(b, s);
    Decoder d;
    d.decode(b.b);
    ASSERT_EQ(d.sink.messages.size(), 1u);
    EXPECT_EQ(d.sink.messages[0].text, c.text);
    EXPECT_EQ(d.sink.messages[0].state, 'T');
    CompiledTemplate t;
    ASSERT_TRUE(d.db.find(template_key(Decoder::prototype_for(b.b), 0x11, 256, 9), t));
    EXPECT_EQ(t.field_count, c.usable);
  }
}

TEST(DecodeV9, ThirtyOneUsableFieldsAtMost) {
  Bytes b = v9_header();
  std::size_t s = begin_set(b, 0);
  // Template 256 announces 34 fields, each 4 bytes long.
  b.u16(256).u16(34);
  for (int i = 0; i < 34; ++i) b.u16(i < 31 ? 2 : 1 + (i - 31)).u16(4);  // 31 x IN_PKTS, then 1, 2, 3
  end_set(b, s);
  Decoder d;
  d.decode(b.b);
  ASSERT_EQ(d.sink.messages.size(), 1u);
  // types 1 and 2 usable beyond the 31st; type 3 is ignored
  EXPECT_EQ(d.sink.messages[0].text,
            "Too many fields, ignoring fieldtype 1 and 1 others (please contact your technical "
            "contact to have this resolved)\n");
  CompiledTemplate t;
  ASSERT_TRUE(d.db.find(template_key(Decoder::prototype_for(b.b), 0x11, 256, 9), t));
  // At most 31 fields are kept.
  EXPECT_EQ(t.field_count, 31u);
  // Fields left out of the compiled template still count toward the record length: 34 × 4 = 136,
  // so records stay aligned.
  EXPECT_EQ(t.record_length, 34u * 4u);
}

// Type 40000 has a width of 67 in the table. A 10-byte name is kept whole, while a 67-byte name is
// cut to 66 characters so that the string keeps its terminator.
TEST(DecodeV9, FirewallUserNameStaysTerminated) {
  for (std::uint16_t len : {10, 67}) {
    SCOPED_TRACE(len);
    Bytes b = v9_header();
    std::size_t s = begin_set(b, 0);
    template_record(b, 256, {{40000, len}, {40003, 2}});
    end_set(b, s);
    s = begin_set(b, 256);
    for (std::uint16_t i = 0; i < len; ++i) b.u8('a');
    // The 2-byte field is read right after the name's full wire length, whatever part of the name
    // was kept.
    b.u16(4444);
    end_set(b, s);
    Decoder d;
    d.decode(b.b);
    ASSERT_EQ(d.sink.records.size(), 1u);
    const FlowRecord& r = d.sink.records[0];
    EXPECT_EQ(std::string(r.asa_username), std::string(len == 67 ? 66 : len, 'a'));
    EXPECT_EQ(r.port_xlate_src, 4444);
  }
}

// Inside a template set, a block opening with word 2 is read as a withdrawal block: its length,
// then a template id and a field count that must be 0. Each malformed block yields exactly one
// message.
TEST(DecodeV9, WithdrawalBlocks) {
  struct Case {
    std::vector<std::uint16_t> words;
    std::string text;
  };
  const Case cases[] = {
      {{2, 3}, "Received Withdrawal Template with length 3, which is too small"},
      {{2, 8, 256, 1}, "Received Withdrawal Template with fieldcount 1, which is >0 for TemplateID 256"},
      {{2, 12, 256, 0}, "Withdrawal Template still had 4 bytes / 2 fields left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes b = v9_header();
    std::size_t s = begin_set(b, 0);
    for (std::uint16_t w : c.words) b.u16(w);
    end_set(b, s);
    Decoder d;
    d.decode(b.b);
    ASSERT_EQ(d.sink.messages.size(), 1u);
    EXPECT_EQ(d.sink.messages[0].text, c.text);
  }
  // A good block changes nothing; records after it and after a skipped word 3 are learnt.
  Bytes b = v9_header();
  std::size_t s = begin_set(b, 0);
  // A well-formed 8-byte withdrawal of the absent 256 comes first, then the words 3 and 0, then
  // template 260. Finding one entry and no messages means only 260 was stored.
  b.u16(2).u16(8).u16(256).u16(0).u16(3).u16(0);
  template_record(b, 260, {{8, 4}});
  end_set(b, s);
  Decoder d;
  d.decode(b.b);
  EXPECT_TRUE(d.sink.messages.empty());
  EXPECT_EQ(d.db.size(), 1u);
}

// The set length is patched after end_set to force too-short or too-long cases. Verbosity 5
// reports option and unsupported sets, while verbosity 4 stays silent. NetFlow 9 treats set id 2
// as unsupported, though IPFIX uses it for templates.
TEST(DecodeSets, LengthRulesAndUnsupportedSetsPerVersion) {
  struct Case {
    bool ipfix;
    std::uint16_t set_id;
    std::uint16_t set_len;  // 0: the real length
    std::uint64_t verbosity;
    std::string text;       // empty: no message
  };
  const Case cases[] = {
      {false, 256, 2, 0, "NetFlow 9: Length specified by FlowSet header is too short"},
      {false, 256, 200, 0, "NetFlow 9: Length specified by FlowSet header is too long"},
      {false, 1, 0, 5, "NetFlow 9: Option Templates are not supported"},
      {false, 1, 0, 4, ""},
      {false, 7, 0, 5, "NetFlow 9: Set ID 7 is not supported"},
      {false, 7, 0, 4, ""},
      {false, 2, 0, 5, "NetFlow 9: Set ID 2 is not supported"},
      {true, 256, 3, 0, "IPFIX: Length specified by FlowSet header is too short"},
      {true, 256, 200, 0, "IPFIX: Length specified by FlowSet header is too long"},
      {true, 1, 0, 5, "IPFIX Option Templates are not supported"},
      {true, 3, 0, 5, "IPFIX Enterprise Option Templates are not supported"},
      {true, 3, 0, 4, ""},
      {true, 9, 0, 5, "IPFIX Set 9 is not supported"},
      {true, 255, 0, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.set_id) + " " + c.text);
    Bytes b = c.ipfix ? ipfix_header() : v9_header();
    std::size_t s = begin_set(b, c.set_id);
    // Eight zero bytes give each set a body. Its content only matters for the length checks.
    b.zeros(8);
    end_set(b, s);
    // The patch overrides the true length that end_set has just written.
    if (c.set_len != 0) b.patch16(s + 2, c.set_len);
    Decoder d(c.verbosity);
    d.decode(b.b);
    if (c.text.empty()) {
      EXPECT_TRUE(d.sink.messages.empty());
    } else {
      ASSERT_EQ(d.sink.messages.size(), 1u);
      EXPECT_EQ(d.sink.messages[0].text, c.text);
    }
  }
}

// Both versions: the source id / observation domain from their own header, trailing bytes
// shorter than a set header ignored as padding, and a stop from the per-flow processing ending
// the packet.
TEST(DecodeSets, PaddingSourceIdAndStopPerVersion) {
  struct Case {
    bool ipfix;
    std::size_t padding;
    std::size_t stop_after;  // 0: never stop
    std::size_t records;
    DecodeResult result;
  };
  const Case cases[] = {
      {false, 0, 0, 3, DecodeResult::kGoOn}, {false, 3, 0, 3, DecodeResult::kGoOn},
      {false, 1, 1, 1, DecodeResult::kStop}, {true, 0, 0, 3, DecodeResult::kGoOn},
      {true, 2, 0, 3, DecodeResult::kGoOn},  {true, 3, 2, 2, DecodeResult::kStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ipfix ? "IPFIX" : "v9") + " padding " + std::to_string(c.padding) +
                 " stop after " + std::to_string(c.stop_after));
    Bytes b = c.ipfix ? ipfix_header() : v9_header();
    // The template set id is 0 in NetFlow 9 and 2 in IPFIX. Everything else in the packet is the
    // same for both versions.
    std::size_t s = begin_set(b, c.ipfix ? 2 : 0);
    template_record(b, 256, {{8, 4}});
    end_set(b, s);
    const std::size_t first_data = b.size();
    s = begin_set(b, 256);
    // The first data set holds two 4-byte records and the second holds one, so a stop after record
    // 2 must also skip the whole next set.
    b.raw({10, 0, 0, 1}).raw({10, 0, 0, 2});
    end_set(b, s);
    const std::size_t second_data = b.size();
    s = begin_set(b, 256);
    b.raw({10, 0, 0, 3});
    end_set(b, s);
    // Up to 3 trailing bytes, fewer than a 4-byte set header, are ignored without a message.
    b.zeros(c.padding);
    Decoder d;
    d.sink.stop_after = c.stop_after;
    EXPECT_EQ(d.decode(b.b), c.result);
    EXPECT_TRUE(d.sink.messages.empty());
    ASSERT_EQ(d.sink.records.size(), c.records);
    // Each record sits 4 bytes after its set's start, and the first set's second record 4 bytes
    // further on.
    const std::size_t offsets[] = {first_data + 4, first_data + 8, second_data + 4};
    for (std::size_t i = 0; i < c.records; ++i) {
      EXPECT_EQ(slot_ipv4(d.sink.records[i].ip_src), 0x0a000001u + i);
      // The source id comes from each version's own header: domain 7 for IPFIX, 0x11 for NetFlow
      // 9.
      EXPECT_EQ(d.sink.records[i].source_id, c.ipfix ? 7u : 0x11u);
      EXPECT_EQ(d.sink.offsets[i], offsets[i]);
    }
  }
}

TEST(DecodeSets, IncompleteDataSet) {
  Bytes b = v9_header();
  std::size_t s = begin_set(b, 0);
  template_record(b, 256, {{8, 4}, {12, 4}});
  end_set(b, s);
  s = begin_set(b, 256);
  // Four bytes are less than the 8-byte record, so no record is produced and one message gives
  // both sizes.
  b.zeros(4);
  end_set(b, s);
  Decoder d;
  d.decode(b.b);
  EXPECT_TRUE(d.sink.records.empty());
  ASSERT_EQ(d.sink.messages.size(), 1u);
  EXPECT_EQ(d.sink.messages[0].text,
            "Incomplete NetFlow Data packet received (packet: 4 < template: 8)\n");
}

TEST(DecodeIpfix, AbsoluteTimesPrefixesAndIpv6) {
  Bytes b = ipfix_header();
  std::size_t s = begin_set(b, 2);
  template_record(b, 300, {{152, 8}, {153, 8}, {44, 5}, {45, 5}});
  // A 17-byte field holds 16 address bytes plus prefix 48. The other fields are an address with no
  // mask, whole seconds, an 8-byte microsecond delta, a 3-byte flow label and a next hop.
  template_record(b, 301, {{170, 17}, {28, 16}, {150, 4}, {159, 8}, {31, 3}, {62, 16}});
  end_set(b, s);
  s = begin_set(b, 300);
  b.u64(1262304000000ULL).u64(1262304001999ULL).raw({0x0a, 0, 0, 0, 8}).raw({192, 168, 0, 0, 16});
  end_set(b, s);
  s = begin_set(b, 301);
  b.raw({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 48});
  b.raw({0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  b.u32(1262304000).u64(2500000).raw({0x0a, 0xbc, 0xde});
  b.raw({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  end_set(b, s);
  Decoder d;
  EXPECT_EQ(d.decode(b.b), DecodeResult::kGoOn);
  EXPECT_TRUE(d.sink.messages.empty());
  ASSERT_EQ(d.sink.records.size(), 2u);
  char text[64];
  const FlowRecord& a = d.sink.records[0];
  // Millisecond epoch times are cut to seconds: …000000 gives 1262304000, and …001999 gives
  // 1262304001.
  EXPECT_EQ(a.first, 1262304000u);
  EXPECT_EQ(a.last, 1262304001u);
  // The IPv4 prefix 8 is stored as 96 + 8 = 104, counted over the whole address slot.
  EXPECT_EQ(a.ip_src.prefix, 104);
  slot_format(a.ip_src, text, sizeof text);
  EXPECT_STREQ(text, "10.0.0.0/8");
  slot_format(a.ip_dst, text, sizeof text);
  EXPECT_STREQ(text, "192.168.0.0/16");
  EXPECT_EQ(a.source_id, 7u);
  EXPECT_EQ(a.flow_template_id, 300);
  const FlowRecord& v6 = d.sink.records[1];
  EXPECT_EQ(v6.ip_version, 6);
  slot_format(v6.ip_src, text, sizeof text);
  EXPECT_STREQ(text, "2001:db8:1::/48");
  slot_format_address(v6.ip_dst, text, sizeof text);
  EXPECT_STREQ(text, "2001:db8:2::9");
  EXPECT_EQ(v6.ip_dst.prefix, 0);  // no mask exported
  EXPECT_EQ(v6.ip_src.size, 16);
  EXPECT_EQ(v6.first, 1262304000u);
  // 2500000 µs is 2.5 s, and adding it to export time 1700000000 truncates to 1700000002.
  EXPECT_EQ(v6.last, 1700000002u);  // delta microseconds added to the export time
  EXPECT_EQ(v6.flowlabel, 0x0abcdeu);
  slot_format(v6.ip_nexthop, text, sizeof text);
  EXPECT_STREQ(text, "fe80::1");
}

// Unlike NetFlow 9, an unknown IPFIX template ends the packet, so the data set for the known
// template 300 that follows it is never decoded.
TEST(DecodeIpfix, UnknownTemplateDropsTheRestOfThePacket) {
  Bytes b = ipfix_header();
  std::size_t s = begin_set(b, 2);
  template_record(b, 300, {{8, 4}});
  end_set(b, s);
  s = begin_set(b, 400);
  b.zeros(4);
  end_set(b, s);
  s = begin_set(b, 300);
  b.zeros(4);
  end_set(b, s);
  Decoder d;
  EXPECT_EQ(d.decode(b.b), DecodeResult::kStop);
  EXPECT_TRUE(d.sink.records.empty());
  ASSERT_EQ(d.sink.messages.size(), 1u);
  EXPECT_EQ(d.sink.messages[0].text,
            "Received Data FlowSet for unknown IPFIX template 400, exporter 192.0.2.1");
}

TEST(DecodeIpfix, EnterpriseFieldsAreSkippedWithTheirNumber) {
  Bytes b = ipfix_header();
  std::size_t s = begin_set(b, 2);
  // The middle field sets the enterprise bit on type 12. It carries a 4-byte enterprise number
  // after its length, and its 2 data bytes must be skipped so that the next field lands on
  // 10.0.0.2.
  b.u16(300).u16(3).u16(8).u16(4).u16(0x8000 | 12).u16(2).u32(29305).u16(12).u16(4);
  end_set(b, s);
  s = begin_set(b, 300);
  b.raw({10, 0, 0, 1}).u16(0xffff).raw({10, 0, 0, 2});
  end_set(b, s);
  Decoder d;
  d.decode(b.b);
  ASSERT_EQ(d.sink.records.size(), 1u);
  EXPECT_EQ(slot_ipv4(d.sink.records[0].ip_src), 0x0a000001u);
  EXPECT_EQ(slot_ipv4(d.sink.records[0].ip_dst), 0x0a000002u);
}

// Options template 256: a scope field (4 bytes) and systemInitTimeMilliseconds (8 bytes).
void options_template(Bytes& b) {
  std::size_t s = begin_set(b, 3);
  // The options template set (id 3) holds template 256 with 2 fields, 1 of them a scope field,
  // then the two type/length pairs.
  b.u16(256).u16(2).u16(1).u16(144).u16(4).u16(160).u16(8);
  end_set(b, s);
}

TEST(DecodeIpfix, UptimeTimesCountFromTheExportersInitialisation) {
  // Flow template 300: flowStartSysUpTime, flowEndSysUpTime (types 22, 21).
  Bytes t = ipfix_header();
  std::size_t s = begin_set(t, 2);
  template_record(t, 300, {{22, 4}, {21, 4}});
  end_set(t, s);
  s = begin_set(t, 300);
  // The uptimes are 3600500 ms and 3602000 ms, so the decoder decodes start and end times from a
  // flow start uptime of about an hour.
  t.u32(3600500).u32(3602000);
  end_set(t, s);
  {
    // No initialisation time known: the uptime counts from the export time.
    Decoder d;
    d.decode(t.b);
    ASSERT_EQ(d.sink.records.size(), 1u);
    // With no init time, 3600500 / 1000 = 3600 and 3602000 / 1000 = 3602 are added to the export
    // time 1700000000.
    EXPECT_EQ(d.sink.records[0].first, 1700000000u + 3600u);
    EXPECT_EQ(d.sink.records[0].last, 1700000000u + 3602u);
  }
  // The exporter came up at 1699996399.700 s; its options data says so.
  Bytes o = ipfix_header();
  options_template(o);
  s = begin_set(o, 256);
  // The scope value is 1, followed by the init time in milliseconds.
  o.u32(1).u64(1699996399700ULL);
  end_set(o, s);
  TemplateDb sibling;
  // Verbosity 5 makes the set-3 message appear, yet the options data that follows is still decoded
  // and its init time used.
  Decoder d(5);
  d.siblings = {&sibling};
  EXPECT_EQ(d.decode(o.b), DecodeResult::kGoOn);
  ASSERT_EQ(d.sink.messages.size(), 1u);  // only the options template set message
  EXPECT_EQ(d.sink.messages[0].text, "IPFIX Enterprise Option Templates are not supported");
  d.decode(t.b);
  ASSERT_EQ(d.sink.records.size(), 1u);
  // 1699996399700 + 3600500 = 1700000000200 ms, which is 1700000000 s. The end time, 1700000001700
  // ms, gives 1700000001.
  EXPECT_EQ(d.sink.records[0].first, (1699996399700ULL + 3600500) / 1000);
  EXPECT_EQ(d.sink.records[0].last, (1699996399700ULL + 3602000) / 1000);
  std::uint64_t ms = 0;
  // The init time is stored in the sibling as well, keyed by domain 7, template id 0 and
  // kOptionsKeyVersion.
  EXPECT_TRUE(sibling.find_init_time(
      template_key(Decoder::prototype_for(t.b), 7, 0, kOptionsKeyVersion), ms));
  EXPECT_EQ(ms, 1699996399700ULL);

  // Another observation domain of the same exporter keeps the export-time rule.
  Bytes other = ipfix_header(1700000000, 8);
  s = begin_set(other, 2);
  template_record(other, 300, {{22, 4}});
  end_set(other, s);
  s = begin_set(other, 300);
  other.u32(1000);
  end_set(other, s);
  d.decode(other.b);
  ASSERT_EQ(d.sink.records.size(), 2u);
  EXPECT_EQ(d.sink.records[1].first, 1700000001u);
}

// The init time learnt earlier in the same packet applies to the flows: 1699990000000 + 2000 ms
// gives 1699990002. At verbosity 0, no message is emitted.
TEST(DecodeIpfix, OptionsDataBeforeFlowsInOnePacketKeepsTheFlows) {
  Bytes b = ipfix_header();
  options_template(b);
  std::size_t s = begin_set(b, 256);
  b.u32(1).u64(1699990000000ULL);
  end_set(b, s);
  s = begin_set(b, 2);
  template_record(b, 300, {{22, 4}});
  end_set(b, s);
  s = begin_set(b, 300);
  b.u32(2000);
  end_set(b, s);
  Decoder d;
  EXPECT_EQ(d.decode(b.b), DecodeResult::kGoOn);
  EXPECT_TRUE(d.sink.messages.empty());
  ASSERT_EQ(d.sink.records.size(), 1u);
  EXPECT_EQ(d.sink.records[0].first, 1699990002u);
}

TEST(CompiledTemplateBlock, RoundTripsAndRefusesUnsafeBlocks) {
  Bytes b = v9_header();
  std::size_t s = begin_set(b, 0);
  template_record(b, 256, kV9Fields);
  end_set(b, s);
  Decoder d;
  d.decode(b.b);
  CompiledTemplate t;
  ASSERT_TRUE(d.db.find(template_key(Decoder::prototype_for(b.b), 0x11, 256, 9), t));
  const TemplateBlock block = encode_template(t);
  // The block is an 8-byte header plus 32 slots of 12 bytes: 8 + 384 = 392.
  EXPECT_EQ(block.size(), 392u);
  EXPECT_EQ(get_le32(block.data()), 39u);  // record length
  // The template has 11 usable fields: the 12 in kV9Fields minus the unknown 3-byte type. The next
  // word is IP version 4.
  EXPECT_EQ(get_le16(block.data() + 4), 11u);
  EXPECT_EQ(get_le16(block.data() + 6), 4u);
  EXPECT_EQ(get_le16(block.data() + 8 + 10), 8u);  // first slot: type 8 at offset 0
  CompiledTemplate back;
  ASSERT_TRUE(decode_template(block, back));
  EXPECT_EQ(back, t);

  struct Corruption {
    std::size_t at;
    std::uint8_t value;
  };
  const Corruption bad[] = {
      {4, 32},                 // 32 usable fields
      {6, 5},                  // IP version 5
      {0, 10},                 // record length below the fields' end
      {8 + 4, 0xff},           // target moved
      {8 + 6, 24},             // target width changed
      {8 + 8, 2},              // class changed
      {8 + 12 * 20, 1},        // an unused slot not zero
      {8 + 12 * 2 + 2, 12},    // wire length beyond the target width
  };
  for (const Corruption& c : bad) {
    SCOPED_TRACE(c.at);
    TemplateBlock x = block;
    x[c.at] = c.value;
    EXPECT_FALSE(decode_template(x, back));
  }
  // A block one byte short is refused as well.
  EXPECT_FALSE(decode_template(std::span<const std::uint8_t>(block.data(), 391), back));

  const auto key = encode_key(TemplateKey{{1, 2, 3}, 0x01020304, 256, 10});
  // The key is 16 exporter bytes, then the source id, template id and version in little-endian at
  // offsets 16, 20 and 22.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key[0], 1);
  EXPECT_EQ(get_le32(key.data() + 16), 0x01020304u);
  EXPECT_EQ(get_le16(key.data() + 20), 256u);
  EXPECT_EQ(get_le16(key.data() + 22), 10u);
}

TEST(FieldTypeTable, EntriesAndNames) {
  const FieldType* f = field_type(1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "NFv9FT_IN_BYTES");
  EXPECT_EQ(f->width, 8);
  EXPECT_EQ(f->klass, kClassUnsigned);
  EXPECT_EQ(field_type(153)->unit, kUnitEpochMs);
  EXPECT_EQ(field_type(158)->unit, kUnitDeltaUs);
  EXPECT_EQ(field_type(22)->unit, kUnitUptimeMs);
  EXPECT_EQ(field_type(210)->name, "IPFIX_paddingOctets");
  EXPECT_EQ(field_type(128)->name, "IPFIX_bgpNextAdjacentAsNumber");
  // A width of 0 marks an entry that fills nothing in the record. Such entries are skipped by the
  // loop below.
  EXPECT_EQ(field_type(61)->width, 0);
  EXPECT_EQ(field_type(40000)->width, 67);
  EXPECT_EQ(field_type(323)->unit, kUnitEpochMs);
  EXPECT_EQ(field_type(0), nullptr);
  // Types 0, 212 and 40006 fall in gaps of the table and give null.
  EXPECT_EQ(field_type(212), nullptr);
  EXPECT_EQ(field_type(40006), nullptr);
  // Lookup by name ignores case, and an unknown or empty name gives 0.
  EXPECT_EQ(field_type_by_name("nfv9ft_in_pkts"), 2);
  EXPECT_EQ(field_type_by_name("ASA_NF_F_FW_EVENT"), 40005);
  EXPECT_EQ(field_type_by_name("NFv9FT_NOPE"), 0);
  EXPECT_EQ(field_type_by_name(""), 0);

  // Every entry that fills the record stays inside it; address classes write whole slots.
  int filling = 0;
  // The loop counter is 32 bits wide, so the loop ends after 0xffff instead of wrapping around
  // forever.
  for (std::uint32_t type = 0; type <= 0xffff; ++type) {
    const FieldType* e = field_type(static_cast<std::uint16_t>(type));
    if (e == nullptr || e->width == 0) continue;
    ++filling;
    SCOPED_TRACE(type);
    const bool address = e->klass == kClassIpv4 || e->klass == kClassIpv6;
    // Address classes always write a whole AddressSlot, whatever their width, so the check uses
    // the slot size for them.
    EXPECT_LE(e->target + (address ? sizeof(AddressSlot) : e->width), sizeof(FlowRecord));
    if (address) {
      EXPECT_EQ((e->target - offsetof(FlowRecord, ip_src)) % sizeof(AddressSlot), 0u);
    }
    EXPECT_LE(e->name.size(), 40u);
    EXPECT_LE(e->description.size(), 260u);
  }
  EXPECT_EQ(filling, 66);

  const TimeBase base{1000, 1000000};
  const std::pair<std::uint8_t, std::uint64_t> units[] = {
      {kUnitPlain, 5}, {kUnitUptimeMs, 1000 + 5}, {kUnitDeltaUs, 1000}, {kUnitDeltaNs, 1000},
      {kUnitEpochS, 5000}, {kUnitEpochMs, 5}, {kUnitEpochUs, 0}, {kUnitEpochNs, 0}};
  for (auto [unit, expected] : units) {
    // Epoch seconds use 5000 and plain uses 5. The other units use 5999, which cuts to 5 as
    // milliseconds and to 0 as micro- or nanoseconds. Uptime and the deltas then add the base's
    // 1000.
    const std::uint64_t v = unit == kUnitEpochS ? 5000 : unit == kUnitPlain ? 5 : 5999;
    EXPECT_EQ(convert_time(unit, v, base), expected) << int{unit};
  }
}

}  // namespace
}  // namespace qarvo::flow
