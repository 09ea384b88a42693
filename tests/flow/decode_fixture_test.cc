// Decodes the stored packets of an independent exporter (softflowd, as NetFlow 5, 9 and IPFIX) and
// compares every field of every record with what an independent decoder read from the same
// packets (testdata/softflowd/README.md explains the files).
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flow/decode_test_util.h"
#include "flow/flow_file.h"

namespace qarvo::flow {
namespace {

using testing::Decoder;

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector, which the
// test asserts against.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
}

// Splits each line after the header on commas, with no quoting, and strips CR endings. A trailing
// comma adds the empty last cell that getline would otherwise drop, so a row with an empty final
// column keeps 18 cells.
std::vector<std::vector<std::string>> read_csv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    rows.push_back(cells);
  }
  return rows;
}

std::string address(const AddressSlot& s) {
  char text[64];
  slot_format_address(s, text, sizeof text);
  return text;
}

// The exported mask: v5 stores 96 + mask (128 for mask 0).
unsigned mask_of(const AddressSlot& s) { return s.prefix == 128 ? 0 : s.prefix - 96u; }

// One stored export: the file stem, the expected record count, and the totals of packets and
// octets over all records.
struct Fixture {
  const char* name;
  std::size_t flows;
  std::uint64_t packets;
  std::uint64_t octets;
};

// Lets gtest print a parameter by its file stem in failure messages.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

class SoftflowdFixture : public ::testing::TestWithParam<Fixture> {};

// Feeds each stored packet through decode_packet with a prototype carrying the entry's exporter
// address and port and the packet's big-endian version, then compares the records in order with
// the CSV rows.
TEST_P(SoftflowdFixture, EveryRecordMatchesTheIndependentDecoder) {
  const Fixture& f = GetParam();
  const std::string dir = std::string(QARVO_SOURCE_DIR) + "/tests/flow/testdata/softflowd/";
  const std::vector<std::uint8_t> file = read_file(dir + f.name + ".flow");
  const auto expected = read_csv(dir + f.name + ".expected.csv");
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(expected.size(), f.flows);

  Decoder d;
  FlowEntryReader reader(file);
  FlowEntry entry;
  EntryStatus s;
  while ((s = reader.next(entry)) == EntryStatus::kOk) {
    FlowRecord proto = kFlowRecordPrototype;
    std::memcpy(proto.exporter_ip.addr, entry.exporter.data(), 16);
    proto.exporter_port = entry.port;
    proto.flow_version = get_be16(entry.packet.data());
    proto.flow_state = kStateAccepted;
    decode_packet(d.ctx, proto, entry.packet);
  }
  // The loop stops on any status other than kOk, and only kEnd counts as having read the whole
  // file.
  EXPECT_EQ(s, EntryStatus::kEnd);
  ASSERT_EQ(d.sink.records.size(), f.flows);

  std::uint64_t packets = 0, octets = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    const FlowRecord& r = d.sink.records[i];
    SCOPED_TRACE("record " + std::to_string(i));
    ASSERT_EQ(e.size(), 18u);
    // Columns follow the CSV order; masks go through mask_of so they compare with the exported
    // mask.
    const std::string got[18] = {
        std::to_string(r.flow_version), address(r.ip_src),          address(r.ip_dst),
        std::to_string(r.port_src),     std::to_string(r.port_dst), std::to_string(r.protocol),
        std::to_string(r.packets),      std::to_string(r.octets),   std::to_string(r.tcp_flags),
        std::to_string(r.tos),          std::to_string(r.interface_in),
        std::to_string(r.interface_out), std::to_string(r.asn_src), std::to_string(r.asn_dst),
        std::to_string(mask_of(r.ip_src)), std::to_string(mask_of(r.ip_dst)),
        std::to_string(r.first),        std::to_string(r.last)};
    for (int c = 0; c < 18; ++c) {
      if (e[c].empty()) continue;  // not exported
      EXPECT_EQ(got[c], e[c]) << "column " << c;
    }
    // The IP version is checked against the expected source address: a colon means IPv6.
    EXPECT_EQ(r.ip_version, e[1].find(':') == std::string::npos ? 4 : 6);
    packets += r.packets;
    octets += r.octets;
  }
  EXPECT_EQ(packets, f.packets);
  EXPECT_EQ(octets, f.octets);
}

INSTANTIATE_TEST_SUITE_P(Exports, SoftflowdFixture,
                         ::testing::Values(Fixture{"softflowd-v5", 496, 5963, 4948489},
                                           Fixture{"softflowd-v9", 598, 7296, 6089260},
                                           Fixture{"softflowd-v10", 598, 7296, 6089260}),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in parameter names,
                           // so hyphens become underscores.
                           std::string n = info.param.name;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace qarvo::flow

namespace qarvo::flow {
namespace {

// The same loop as above, without port and state; the cast in the count requires ctx.sink to be a
// CollectSink.
std::size_t decode_all(const std::vector<std::uint8_t>& file, DecodeContext& ctx) {
  FlowEntryReader reader(file);
  FlowEntry entry;
  while (reader.next(entry) == EntryStatus::kOk) {
    FlowRecord proto = kFlowRecordPrototype;
    std::memcpy(proto.exporter_ip.addr, entry.exporter.data(), 16);
    proto.flow_version = get_be16(entry.packet.data());
    decode_packet(ctx, proto, entry.packet);
  }
  return static_cast<testing::CollectSink*>(ctx.sink)->records.size();
}

// Two analyzers of one analysis decode at once, each teaching the other what it learns.
TEST(SiblingAnalyzers, LearnIntoEachOtherWhileDecoding) {
  const std::string dir = std::string(QARVO_SOURCE_DIR) + "/tests/flow/testdata/softflowd/";
  const auto v9 = read_file(dir + "softflowd-v9.flow");
  const auto v10 = read_file(dir + "softflowd-v10.flow");
  Decoder a, b;
  // Each context lists the other's template database as a sibling, and both decode at once on
  // separate threads.
  TemplateDb* a_siblings[] = {&b.db};
  TemplateDb* b_siblings[] = {&a.db};
  a.ctx.siblings = a_siblings;
  b.ctx.siblings = b_siblings;
  std::size_t na = 0, nb = 0;
  // The sibling arrays stay in scope until both threads are joined.
  std::thread ta([&] { na = decode_all(v9, a.ctx); });
  std::thread tb([&] { nb = decode_all(v10, b.ctx); });
  ta.join();
  tb.join();
  EXPECT_EQ(na, 598u);
  EXPECT_EQ(nb, 598u);
  // Decoding each file alone gives that file's own template count as a baseline.
  Decoder only_v9, only_v10;
  decode_all(v9, only_v9.ctx);
  decode_all(v10, only_v10.ctx);
  ASSERT_GT(only_v9.db.size(), 0u);
  ASSERT_GT(only_v10.db.size(), 0u);
  // Each shared database ends with the sum of both baselines, so it holds every template from both
  // files and no v9 template took the place of a v10 one.
  EXPECT_EQ(a.db.size(), only_v9.db.size() + only_v10.db.size());
  EXPECT_EQ(b.db.size(), a.db.size());
}

}  // namespace
}  // namespace qarvo::flow
