// The live data path end to end: a router sends NetFlow 5, NetFlow 9 or IPFIX over UDP; the
// collector stores the packets in the site's buffer, rotates it (after a second here, through the
// daemon's test hook), the WorkerThread hands it to the analysis engine and writes the flow file.
// The aspects' totals per key, and the top-10 rows and total of `get data`, must equal the
// generator's exactly; analysing the stored flow file with `site analyze` then doubles them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "flow/flow_file.h"
#include "integration/flow_gen.h"
#include "integration/harness.h"

namespace qarvo::test {
namespace {

namespace fs = std::filesystem;
using flowgen::Totals;

constexpr std::size_t kStoredHeader = 23;

bool send_udp(std::uint16_t port, const std::vector<flowgen::Bytes>& packets) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = true;
  for (const flowgen::Bytes& p : packets) {
    ok = ok && ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(p.size());
  }
  ::close(fd);
  return ok;
}

struct Case {
  const char* name;
  flowgen::Version version;
  std::size_t per_packet;
  unsigned threads;  // analyzer threads, where the machine has that many CPUs
};

// A daemon whose buffers rotate every second, with a site "acme" for the router 127.0.0.1.
class LiveSite : public ::testing::Test {
 protected:
  void start(std::vector<std::string> environment = {}) {
    DaemonOptions opt;
    opt.environment = std::move(environment);
    opt.environment.push_back("QARVO_TEST_ROTATE_SECONDS=1");
    d_ = std::make_unique<Daemon>(std::move(opt));
    ASSERT_FALSE(d_->make_root_user().empty());
    ASSERT_TRUE(d_->start()) << d_->log();
    ASSERT_TRUE(d_->login_root()) << d_->log();
    ok("site new acme");
    ok("site select acme");
    ok("site set routers 127.0.0.1");
    ok("site domain select 0");
    for (const char* aspect : {"src tva ip_src", "dport tva port_dst", "proto tva protocol"}) {
      ok(std::string("site domain aspect new ") + aspect);
      const std::string name = std::string(aspect).substr(0, std::string(aspect).find(' '));
      for (const char* unit : {"octets", "packets", "flows"}) {
        ok("site domain aspect select " + name + " " + unit);
        ok("site domain aspect set periods hour day");
      }
    }
    ok("site period select hour");
  }
  Reply cmd(const std::string& line) {
    auto r = d_->command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }
  void ok(const std::string& line) {
    const Reply r = cmd(line);
    ASSERT_EQ(r.code, 200) << line << "\n" << r.text;
  }
  // Sent plus received of the key `key` of `aspect` in the hour period, per unit.
  Totals totals(const std::string& aspect, const std::string& key) {
    Totals t;
    for (std::uint64_t Totals::*unit : {&Totals::octets, &Totals::packets, &Totals::flows}) {
      const char* name = unit == &Totals::octets    ? "octets"
                         : unit == &Totals::packets ? "packets"
                                                    : "flows";
      EXPECT_EQ(cmd("site domain aspect select " + aspect + " " + name).code, 200);
      const Reply k = cmd("site domain aspect makekey " + key);
      EXPECT_EQ(k.code, 200) << k.text;
      if (k.lines.empty()) continue;
      const Reply r = cmd("site domain aspect get tva sum 1 4000000000 " + k.lines[0]);
      EXPECT_EQ(r.code, 200) << r.text;
      double sent = 0, recv = 0;
      if (r.lines.empty() || std::sscanf(r.lines[0].c_str(), "%lf %lf", &sent, &recv) != 2) {
        ADD_FAILURE() << aspect << " " << key << ": " << r.text;
        continue;
      }
      t.*unit = static_cast<std::uint64_t>(sent + recv + 0.5);
    }
    return t;
  }
  // Every key of the three aspects, each total multiplied by `times`.
  void expect_totals(const flowgen::Expected& want, std::uint64_t times) {
    auto scaled = [times](Totals t) {
      return Totals{t.packets * times, t.octets * times, t.flows * times};
    };
    for (const auto& [src, t] : want.by_src) {
      char address[32];
      std::snprintf(address, sizeof address, "%u.%u.%u.%u", src >> 24, (src >> 16) & 255,
                    (src >> 8) & 255, src & 255);
      EXPECT_EQ(totals("src", address), scaled(t)) << address;
    }
    for (const auto& [port, t] : want.by_dport)
      EXPECT_EQ(totals("dport", std::to_string(port)), scaled(t)) << "port " << port;
    for (const auto& [protocol, t] : want.by_protocol)
      EXPECT_EQ(totals("proto", std::to_string(protocol)), scaled(t)) << "protocol " << +protocol;
  }
  // The keyed rows and the TOTAL of `get data top 10 total` for `aspect` in `unit`: key (hex) and
  // sent plus received, in the document's order.
  std::vector<std::pair<std::string, double>> top10(const std::string& aspect, const char* unit,
                                                    double& total) {
    std::vector<std::pair<std::string, double>> rows;
    total = -1;
    EXPECT_EQ(cmd("site domain aspect select " + aspect + " " + unit).code, 200);
    const Reply r = cmd("site domain aspect get data top 10 total");
    EXPECT_EQ(r.code, 200) << r.text;
    std::string id;
    for (const std::string& line : r.lines) {
      if (line.rfind("\t\t\t\"id\":\t\t\"", 0) == 0) {
        id = line.substr(11, line.find('"', 11) - 11);
      } else if (line.rfind("\t\t\t\"total\":\t[ ", 0) == 0) {
        double sent = 0, recv = 0;
        EXPECT_GE(std::sscanf(line.c_str() + 14, "%lf , %lf", &sent, &recv), 1) << line;
        if (id == "TOTAL") {
          total = sent + recv;
        } else {
          rows.emplace_back(id, sent + recv);
        }
      }
    }
    return rows;
  }
  // `get data` of every aspect in octets and packets: the ten biggest keys, biggest first, each
  // with the generator's total (times `times`), and the aspect's total the generator's sum.
  template <typename Key>
  void expect_top10(const std::string& aspect, const std::map<Key, Totals>& want,
                    std::string (*hex)(Key), std::uint64_t times) {
    for (std::uint64_t Totals::*unit : {&Totals::octets, &Totals::packets}) {
      const char* name = unit == &Totals::octets ? "octets" : "packets";
      std::map<std::string, double> by_key;
      std::vector<double> values;
      double sum = 0;
      for (const auto& [key, t] : want) {
        const double v = static_cast<double>(t.*unit * times);
        by_key[hex(key)] = v;
        values.push_back(v);
        sum += v;
      }
      std::sort(values.rbegin(), values.rend());
      double total = 0;
      const auto rows = top10(aspect, name, total);
      EXPECT_DOUBLE_EQ(total, sum) << aspect << " " << name;
      ASSERT_EQ(rows.size(), std::min<std::size_t>(10, values.size())) << aspect << " " << name;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_DOUBLE_EQ(rows[i].second, values[i]) << aspect << " " << name << " row " << i;
        ASSERT_TRUE(by_key.count(rows[i].first)) << rows[i].first;
        EXPECT_DOUBLE_EQ(rows[i].second, by_key[rows[i].first]) << rows[i].first;
      }
    }
  }
  static std::string src_key(std::uint32_t a) {
    char k[64];
    std::snprintf(k, sizeof k, "00000000000000000000ffff%08x80", a);
    return k;
  }
  // Keys hold integers in host byte order.
  static std::string port_key(std::uint16_t p) {
    char k[8];
    std::snprintf(k, sizeof k, "%02x%02x", p & 255, p >> 8);
    return k;
  }
  static std::string protocol_key(std::uint8_t p) {
    char k[4];
    std::snprintf(k, sizeof k, "%02x", p);
    return k;
  }
  void expect_queries(const flowgen::Expected& want, std::uint64_t times) {
    expect_top10<std::uint32_t>("src", want.by_src, src_key, times);
    expect_top10<std::uint16_t>("dport", want.by_dport, port_key, times);
    expect_top10<std::uint8_t>("proto", want.by_protocol, protocol_key, times);
  }
  std::vector<fs::path> flow_files(const std::string& ext) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(d_->path("var/sites/acme/flow")))
      if (e.path().extension() == ext) out.push_back(e.path());
    return out;
  }
  // True once the flow files hold `bytes` and no buffer is handed over (its analysis is done).
  bool analysed(std::uint64_t bytes) {
    std::uint64_t stored = 0;
    for (const fs::path& f : flow_files(".flow")) stored += fs::file_size(f);
    if (stored != bytes) return false;
    const Reply r = cmd("system show buffers");
    for (const std::string& line : r.lines) {
      // "%14s | %02u %1s | ...": the mark of the handed-over buffer.
      if (line.size() > 20 && line.compare(14, 3, " | ") == 0 && line[20] == '*') return false;
    }
    return true;
  }
  // The stored size of `packets`.
  static std::uint64_t stored_size(const std::vector<flowgen::Bytes>& packets) {
    std::uint64_t bytes = 0;
    for (const auto& p : packets) bytes += kStoredHeader + p.size();
    return bytes;
  }
  // Waits while the flows and their analysis could fall into different hours (in any time zone:
  // half hours).
  static void keep_off_the_hour() {
    for (int i = 0; i < 60 && 1800 - std::time(nullptr) % 1800 < 45; ++i)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::unique_ptr<Daemon> d_;
};

class LiveAnalysis : public LiveSite, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override { start(); }
};

TEST_P(LiveAnalysis, BuffersAreAnalysedAsTheyRotateAndTheFlowFileAgainDoublesTheTotals) {
  const Case& c = GetParam();
  if (c.threads > 1 && std::thread::hardware_concurrency() >= c.threads)
    ok("system set threads_per_analyze " + std::to_string(c.threads));
  keep_off_the_hour();
  flowgen::Expected want;
  const std::vector<flowgen::Flow> flows = flowgen::make_flows(20261213, 240, want);
  const auto packets = flowgen::packets(
      c.version, flows, static_cast<std::uint32_t>(std::time(nullptr)), c.per_packet);
  const std::uint64_t bytes = stored_size(packets);
  // The template packet first, alone, so that with the buffer rotating every second the data may
  // well come in a later buffer than its template.
  ASSERT_TRUE(send_udp(d_->flow_port(), {packets.front()}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(send_udp(d_->flow_port(), {packets.begin() + 1, packets.end()}));
  bool done = false;
  for (int i = 0; i < 200 && !done; ++i) {
    done = analysed(bytes);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(done) << d_->log();
  EXPECT_TRUE(flow_files(".missed").empty());
  expect_totals(want, 1);
  expect_queries(want, 1);

  const std::vector<fs::path> files = flow_files(".flow");
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    const Reply r = cmd("site analyze " + f.filename().string());
    EXPECT_EQ(r.code, 200) << r.text;
  }
  expect_totals(want, 2);
  expect_queries(want, 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveAnalysis,
                         ::testing::Values(Case{"NetFlow5", flowgen::Version::kV5, 30, 1},
                                           Case{"NetFlow9", flowgen::Version::kV9, 20, 1},
                                           Case{"Ipfix", flowgen::Version::kIpfix, 20, 1},
                                           Case{"NetFlow9TwoThreads", flowgen::Version::kV9, 10, 2},
                                           Case{"IpfixTwoThreads", flowgen::Version::kIpfix, 10,
                                                2}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

class LiveWhileAnalysing : public LiveSite {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo_hold_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    hold_ = dir_ + "/hold";
    start({"QARVO_TEST_ANALYZE_HOLD=" + hold_});
  }
  void TearDown() override {
    d_.reset();
    fs::remove_all(dir_);
  }
  std::string dir_, hold_;
};

TEST_F(LiveWhileAnalysing, ABufferRotatedDuringASiteAnalyzeGoesWholeToItsMissedFile) {
  keep_off_the_hour();
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  // The file `site analyze` works on.
  flowgen::Expected in_file;
  const auto file_packets =
      flowgen::packets(flowgen::Version::kV5, flowgen::make_flows(1, 90, in_file), now, 30);
  {
    std::vector<std::uint8_t> file;
    const std::uint8_t exporter[4] = {192, 0, 2, 1};
    for (const auto& p : file_packets)
      flow::append_flow_entry(file, flow::ipv4_mapped(exporter), 2055, p);
    std::ofstream out(d_->path("var/sites/acme/flow/1_old.flow"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }
  // Another client starts the analysis, which holds the site's analysis mutex until `hold_` goes.
  { std::ofstream(hold_).put('x'); }
  std::unique_ptr<Client> other = d_->connect();
  ASSERT_TRUE(other);
  ASSERT_TRUE(d_->login_root(other.get()));
  ASSERT_EQ(other->command("site select acme")->code, 200);
  ASSERT_TRUE(other->send_line("site analyze 1_old.flow"));
  bool held = false;
  for (int i = 0; i < 400 && !held; ++i) {
    held = fs::exists(hold_ + ".held");
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(held) << d_->log();

  // Live flows meanwhile: their buffer rotates, can't be analysed and goes to ".missed".
  flowgen::Expected live;
  const auto packets =
      flowgen::packets(flowgen::Version::kV5, flowgen::make_flows(2, 120, live), now, 30);
  ASSERT_TRUE(send_udp(d_->flow_port(), packets));
  const std::uint64_t bytes = stored_size(packets);
  std::string missed;
  for (int i = 0; i < 400; ++i) {
    missed.clear();
    for (const fs::path& f : flow_files(".missed")) missed += read_file(f.string());
    if (missed.size() >= bytes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fs::remove(hold_);
  const std::optional<Reply> done = other->read_reply(std::chrono::seconds(60));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 200) << done->text;

  // Nothing lost: every live packet, in order, in the ".missed" file; none in a flow file.
  flow::FlowEntryReader reader(
      {reinterpret_cast<const std::uint8_t*>(missed.data()), missed.size()});
  flow::FlowEntry e;
  std::size_t n = 0;
  while (reader.next(e) == flow::EntryStatus::kOk) {
    ASSERT_LT(n, packets.size());
    EXPECT_TRUE(std::equal(e.packet.begin(), e.packet.end(), packets[n].begin(), packets[n].end()))
        << "packet " << n;
    ++n;
  }
  EXPECT_EQ(n, packets.size());
  EXPECT_EQ(reader.position(), missed.size());
  std::vector<fs::path> files = flow_files(".flow");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "1_old.flow");
  // Only the file was analysed.
  expect_totals(in_file, 1);
}

}  // namespace
}  // namespace qarvo::test
