// Label definition files at start-up and `system rehash`, over the real daemon's CLI.
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

// Each path is relative both to the source tree's dist/base and to the daemon's base directory.
constexpr const char* kLabelFiles[] = {"etc/applications", "etc/services", "etc/icmp4",
                                       "etc/icmp6",        "etc/protocols", "etc/tos",
                                       "etc/interfaces",   "etc/asn",       "flags/flags.txt"};

class Labels : public ::testing::Test {
 protected:
  // Lays out the shipped label files, with `broken` appended to etc/services when given.
  void start(const std::string& broken = {}) {
    for (const char* f : kLabelFiles) {
      std::string text = read_file(std::string(QARVO_SOURCE_DIR) + "/dist/base/" + f);
      if (std::string_view(f) == "etc/services") text += broken;
      write_file(d_.path(f), text);
    }
    // The root user is made while the daemon is stopped; its printed password, caught by the
    // regex, logs in the client opened by start().
    RunResult r = run_qarvod({"-R", "root"}, d_.base_dir());
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("password for this account is '([^']+)'")))
        << r.out;
    ASSERT_TRUE(d_.start()) << d_.log();
    Reply login = cmd("session login -qarvo- root " + std::string(m[1]));
    ASSERT_EQ(login.code, 200);
  }

  // A missing reply records a failure but returns an empty Reply with code 0, so later checks fail
  // instead of dereferencing nullopt.
  Reply cmd(const std::string& line) {
    auto r = d_.client()->command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }

  Daemon d_;
};

TEST_F(Labels, ShippedFilesLoadAndRehashReloadsThem) {
  start();
  // The word searched for is the one the load-error lines use (see the broken-line test), so its
  // absence shows that no file reported an error.
  EXPECT_EQ(d_.log().find("occured"), std::string::npos) << d_.log();
  Reply services = cmd("system misc service list");
  EXPECT_EQ(services.code, 200);
  EXPECT_NE(services.text.find("443 https "), std::string::npos) << services.text;
  Reply icmp = cmd("system misc icmp list v4");
  EXPECT_NE(icmp.text.find("0303 Port Unreachable\n"), std::string::npos) << icmp.text;

  EXPECT_EQ(cmd("system misc protocol set 253 EXPERIMENT \"for testing\"").code, 200);
  EXPECT_EQ(cmd("system misc protocol set 254 experiment again").code, 400);
  EXPECT_NE(cmd("system misc protocol list").text.find("253 EXPERIMENT for testing\n"),
            std::string::npos);
  Reply rehash = cmd("system rehash");
  EXPECT_EQ(rehash.code, 200);
  EXPECT_NE(rehash.text.find("Rehash complete\n"), std::string::npos) << rehash.text;
  // rehash reloads the files from disk, so the protocol set only in memory is gone and the shipped
  // TCP entry is back.
  Reply protocols = cmd("system misc protocol list");
  EXPECT_EQ(protocols.text.find("253 EXPERIMENT"), std::string::npos);
  EXPECT_NE(protocols.text.find("6 TCP "), std::string::npos);
}

TEST_F(Labels, BrokenLineIsNamedAndStartUpGoesOn) {
  start("broken 99999 tcp WEB \"port out of range\"\n");
  // Any line number and any directory before etc/services are accepted, since the base directory
  // is a fresh temporary path.
  const std::regex named("Code 400 occured on line [0-9]+ of .*/etc/services");
  EXPECT_TRUE(std::regex_search(d_.log(), named)) << d_.log();
  // Applications came before the broken file; protocols came after it and are missing.
  EXPECT_EQ(cmd("system misc application list").code, 200);
  EXPECT_EQ(cmd("system misc protocol list").code, 304);
}

}  // namespace
}  // namespace qarvo::test
