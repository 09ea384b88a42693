// The live data path end to end: a router sends NetFlow 5, NetFlow 9 or IPFIX over UDP; the
// collector stores the packets in the site's buffer, rotates it (after a second here, through the
// daemon's test hook), the WorkerThread hands it to the analysis engine and writes the flow file.
// The aspects' totals per key must equal the generator's exactly; analysing the stored flow file
// with `site analyze` then doubles them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
};

class LiveAnalysis : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    DaemonOptions opt;
    opt.environment = {"QARVO_TEST_ROTATE_SECONDS=1"};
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
      const char* name = unit == &Totals::octets ? "octets" : unit == &Totals::packets ? "packets"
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
  std::unique_ptr<Daemon> d_;
};

TEST_P(LiveAnalysis, BuffersAreAnalysedAsTheyRotateAndTheFlowFileAgainDoublesTheTotals) {
  const Case& c = GetParam();
  // The flows and their analysis must fall into one hour (in any time zone: one half hour).
  for (int i = 0; i < 60 && 1800 - std::time(nullptr) % 1800 < 45; ++i)
    std::this_thread::sleep_for(std::chrono::seconds(1));
  flowgen::Expected want;
  const std::vector<flowgen::Flow> flows = flowgen::make_flows(20261213, 240, want);
  const auto packets = flowgen::packets(c.version, flows,
                                        static_cast<std::uint32_t>(std::time(nullptr)),
                                        c.per_packet);
  std::uint64_t bytes = 0;
  for (const auto& p : packets) bytes += kStoredHeader + p.size();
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

  const std::vector<fs::path> files = flow_files(".flow");
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    const Reply r = cmd("site analyze " + f.filename().string());
    EXPECT_EQ(r.code, 200) << r.text;
  }
  expect_totals(want, 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveAnalysis,
                         ::testing::Values(Case{"NetFlow5", flowgen::Version::kV5, 30},
                                           Case{"NetFlow9", flowgen::Version::kV9, 20},
                                           Case{"Ipfix", flowgen::Version::kIpfix, 20}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace qarvo::test
