#include "admin/host_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/message_sink.h"

namespace qarvo::admin {
namespace {

// Keeps every line with its kind, so the test sees that the report is data, not messages.
class LineSink : public MessageSink {
 public:
  void vprint(bool is_data, const char* fmt, va_list ap) override {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    (is_data ? data_ : messages_) += buf;
  }
  std::string data_, messages_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  EXPECT_EQ(start, text.size()) << "last line without a line feed";
  return out;
}

// The fixed part of the report comes first and in this order; what follows (the Mem lines of
// /proc/meminfo, the distribution) depends on the host.
TEST(HostInfo, ReportsPlatformUptimeCpusAndMemoryAsData) {
  LineSink sink;
  EXPECT_EQ(host_info_report(sink).code(), 200);
  EXPECT_EQ(sink.messages_, "");
  const std::vector<std::string> lines = lines_of(sink.data_);
  ASSERT_GE(lines.size(), 4u) << sink.data_;

  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(lines[0], std::string("Platform: ") + u.sysname);
  EXPECT_EQ(lines[1], std::string("Release: ") + u.release);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Uptime: \d+ days \d\d:\d\d:\d\d)")))
      << lines[2];
  EXPECT_EQ(lines[3], "CPU Count: " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)));

  bool mem_total = false;
  for (const std::string& line : lines) {
    EXPECT_NE(line, "[/proc/meminfo contains invalid numbers]");
    if (std::regex_match(line, std::regex(R"(MemTotal: [1-9]\d*)"))) mem_total = true;
  }
  EXPECT_TRUE(mem_total) << sink.data_;
}

}  // namespace
}  // namespace qarvo::admin
