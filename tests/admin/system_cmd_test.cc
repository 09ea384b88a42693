/*
 * Tests the `system` command family in a system context against a temporary base directory, which
 * SetUp creates and installs as the process-wide base_dir. Each case runs one command line and
 * compares its status code and full output. TearDown restores base_dir and the running flag,
 * closes any flow relay and deletes the directory, because the shutdown and relay tests change
 * state that all tests share. Some tests also call helpers directly: set_analysis_threads,
 * relay_send, compressor_discover and uptime_line.
 */
#include "admin/system_cmd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "admin/compressor.h"
#include "admin/settings.h"
#include "cli/context.h"
#include "cli/interpreter.h"
#include "platform/state.h"

namespace qarvo::admin {
namespace {

// A command's status code and everything it printed.
struct Result {
  int code;
  std::string text;
};

// Uses C strings so that case tables can be constant arrays.
struct Case {
  const char* line;
  int code;
  const char* text;
};

class SystemCmdTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of templ in place. base_dir is switched before the context is
  // created, so commands resolve files below the temporary directory.
  void SetUp() override {
    char templ[] = "/tmp/qarvo-system-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    base_ = templ;
    saved_base_ = platform::state().base_dir;
    platform::state().base_dir = base_;
    ctx_ = cli::create_system_context();
  }
  // running is set back to true because the shutdown test clears it. relay_close ends a relay left
  // open by the relay test.
  void TearDown() override {
    platform::state().base_dir = saved_base_;
    platform::state().running = true;
    relay_close();
    std::system(("rm -rf " + base_).c_str());
  }
  // Clears output before and after the command so the result holds only this command's reply.
  Result run(const std::string& line) {
    ctx_->clear_output();
    Status st = cli::run_command_line(*ctx_, line);
    Result r{st.code(), std::string(ctx_->output())};
    ctx_->clear_output();
    return r;
  }
  void check(std::span<const Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      Result r = run(c.line);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.text, c.text);
    }
  }
  // rel is relative to the base, and its parent directory must exist.
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(base_ + "/" + rel) << content;
  }
  std::string base_;
  std::string saved_base_;
  std::unique_ptr<cli::Context> ctx_;
};


// Cases run in order, and each get reads what the preceding set stored. Cycletime keywords ignore
// case ("System"), and an unknown keyword gives 400 with no text. Verbosity accepts 0 to 42.
// Sitelist takes off/yes and reports no/yes. Flowrelay accepts none or DISABLE to turn forwarding
// off.
TEST_F(SystemCmdTest, Settings) {
  const Case cases[] = {
      {"system set cli_url tcp://127.0.0.1:1 tcp://[::1]:2", 200,
       "CLI URL is now: tcp://127.0.0.1:1 tcp://[::1]:2\n"},
      {"system get cli_url", 200, "tcp://127.0.0.1:1 tcp://[::1]:2\n"},
      {"system set flow_url udp://any:2055", 200, "Flow URL is now: udp://any:2055\n"},
      {"system get flow_url", 200, "udp://any:2055\n"},
      {"system set cycletime flow", 200, "Cycling based on time in Flow Files\n"},
      {"system set cycletime System", 200, "Cycling based on time from System Clock\n"},
      {"system set cycletime sometimes", 400, ""},
      {"system set identity \"\"", 400, "Can't set an empty identity\n"},
      {"system set identity probe.example.org", 200, "I am now known as: probe.example.org\n"},
      {"system get identity", 200, "probe.example.org\n"},
      {"system set hostname \"\"", 400, "Can't set an empty hostname\n"},
      {"system set hostname h.example.org", 200, "My hostname is now: h.example.org\n"},
      {"system get hostname", 200, "h.example.org\n"},
      {"system set language ../de", 400, "Language name '../de' is invalid\n"},
      {"system set language de_DE", 200, "Site Language is now de_DE\n"},
      {"system get language", 200, "de_DE\n"},
      {"system set sitelist off", 200, "Site list is now off\n"},
      {"system get sitelist", 200, "no\n"},
      {"system set sitelist yes", 200, "Site list is now on\n"},
      {"system get sitelist", 200, "yes\n"},
      {"system set verbosity 42", 200, "Verbosity is now 42\n"},
      {"system set verbosity 43", 400, "Invalid number (43) given for verbosity (range: 0 - 42)\n"},
      {"system set verbosity -1", 400, "Invalid number (-1) given for verbosity (range: 0 - 42)\n"},
      {"system set verbosity 0", 200, "Verbosity is now 0\n"},
      {"system set threads_per_analyze 0", 400,
       "Threads per analyze can't be 0, only 1 and positive integers with a maximum of 32 is accepted\n"},
      {"system set threads_per_analyze many", 400,
       "Invalid Analyzer Thread Count 'many' given (has to be a minimum of 1\n"},
      {"system set threads_per_analyze 1", 200, "Threads per analyze is now 1\n"},
      {"system set flowrelay none", 200, "Disabled forwarding of flows\n"},
      {"system set flowrelay DISABLE", 200, "Disabled forwarding of flows\n"},
      {"system set flowrelay nonsense", 400, "Failed to setup flow forwarding toward nonsense\n"},
      {"system set flowrelay udp://[::1:9", 400, "Failed to setup flow forwarding toward udp://[::1:9\n"},
  };
  check(cases);
  // The last cycletime set was System, and the state reads 0 for it. The thread count is the 1 set
  // last.
  EXPECT_EQ(platform::state().cycle_source.load(), 0);
  EXPECT_EQ(platform::state().analysis_threads.load(), 1u);
}

TEST_F(SystemCmdTest, ThreadsAgainstOnlineCpus) {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(online, 0);
  // One more thread than the online CPU count is refused, and the message names both numbers.
  std::string over = std::to_string(online + 1);
  Result r = run("system set threads_per_analyze " + over);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.text, "System indicates that " + std::to_string(online) +
                        " CPUs are online but requested thread count is " + over + "\n");
  // A host with 64 online CPUs asked for 64 gets 32.
  cli::Context ctx;
  EXPECT_EQ(set_analysis_threads(ctx, 64, 64).code(), 200);
  EXPECT_EQ(ctx.output(), "Threads per analyze is now 32\n");
  EXPECT_EQ(platform::state().analysis_threads.load(), 32u);
  // The thread count is process-wide, so it is put back to 1 for later tests.
  platform::state().analysis_threads = 1;
}

TEST_F(SystemCmdTest, FlowRelaySendsDatagrams) {
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reads
  // back into a.
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string target = "udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  Result r = run("system set flowrelay " + target);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "Successfully setup forwarding of flows toward " + target + "\n");
  EXPECT_TRUE(relay_active());
  const std::uint8_t packet[] = {0x00, 0x05, 0x00, 0x01};
  // relay_send passes the datagram through unchanged; poll waits up to 5 seconds for it to arrive.
  relay_send(packet, sizeof packet);
  pollfd p{rx, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  std::uint8_t got[16];
  EXPECT_EQ(::recv(rx, got, sizeof got, 0), 4);
  EXPECT_EQ(std::memcmp(got, packet, 4), 0);
  ::close(rx);

  r = run("system set flowrelay none");
  EXPECT_EQ(r.text, "Disabled forwarding of flows\n");
  EXPECT_FALSE(relay_active());
  // A disabled relay is reported as disabled by `system show info`.
  Result info = run("system show info");
  EXPECT_NE(info.text.find("Flow Relay              : disabled\n"), std::string::npos);
}

// The palette has 32 entries, each printed as a line of four colors. Since an end of 32 means
// entry 31, a start of 32 lies after the end. An end beyond 32 is refused. A missing end runs to
// the last entry, so "30" prints entries 30 and 31.
TEST_F(SystemCmdTest, Colors) {
  const Case cases[] = {
      {"system get colors 0 0", 200, "#999999 #dedede #efefef #cccccc\n"},
      {"system get colors 31 31", 200, "#5c4874 #55454d #673600 #00e3ff\n"},
      {"system get colors 1 2", 200, "#dc0005 #ff292e #ff8d90 #ffcfd0\n#39ec00 #8dff69 #acff91 #dbffcf\n"},
      {"system get colors 5 2", 400, "Start is after end\n"},
      {"system get colors 0 40", 400, "We only have 32 colors\n"},
      {"system get colors 0 33", 400, "We only have 32 colors\n"},
      // An end of 32 stands for the last entry.
      {"system get colors 31 32", 200, "#5c4874 #55454d #673600 #00e3ff\n"},
      {"system get colors 32 32", 400, "Start is after end\n"},
      {"system get colors 32", 400, "Start is after end\n"},
      {"system get colors x", 400, "Invalid start specified\n"},
      {"system get colors 0 y", 400, "Invalid end specified\n"},
  };
  check(cases);
  // Without arguments the whole palette is printed, 32 lines, identical to 0 32.
  Result all = run("system get colors");
  EXPECT_EQ(all.code, 200);
  EXPECT_EQ(std::count(all.text.begin(), all.text.end(), '\n'), 32);
  EXPECT_EQ(run("system get colors 0 32").text, all.text);
  Result from = run("system get colors 30");
  EXPECT_EQ(from.text, "#5c3c4d #4e4839 #4e3b35 #587037\n#5c4874 #55454d #673600 #00e3ff\n");
}

// A missing languages directory and an empty one are reported differently, the latter with 304.
// Each language directory needs an INFO file with description and country keys. Keys match
// regardless of case, with or without a space after the colon, and values are trimmed. A broken
// INFO names the keys it lacks. For locale, a module name maps to <module>.txt and is printed
// verbatim. Names containing ".." are refused, and a language with a broken INFO gives 500.
TEST_F(SystemCmdTest, LanguagesAndLocale) {
  EXPECT_EQ(run("system get languages").text, "Languages directory not found: " + base_ + "/languages\n");
  ::mkdir((base_ + "/languages").c_str(), 0755);
  Result none = run("system get languages");
  EXPECT_EQ(none.code, 304);
  EXPECT_EQ(none.text, "No language files found!?\n");
  for (const char* l : {"en_US", "nl_NL", "xx", "yy", "zz"}) ::mkdir((base_ + "/languages/" + l).c_str(), 0755);
  write("languages/en_US/INFO", "Description: English\nCountry: United States\n");
  write("languages/en_US/ui.txt", "login=Log in\n");
  write("languages/nl_NL/INFO", "description:Nederlands\ncountry:  Nederland\n");
  write("languages/xx/INFO", "country: none\n");
  write("languages/yy/INFO", "description: y\n");
  write("languages/zz/INFO", "nothing\n");
  Result r = run("system get languages");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text,
            "en_US English United States\n"
            "nl_NL Nederlands Nederland\n"
            "Broken language INFO file (" + base_ + "/languages/xx/INFO), it contains no 'description' details\n"
            "Broken language INFO file (" + base_ + "/languages/yy/INFO), it contains no 'country' details\n"
            "Broken language INFO file (" + base_ +
                "/languages/zz/INFO), it contains no 'description' and no 'country' details\n");
  const Case cases[] = {
      {"system get locale en_US ui", 200, "login=Log in\n"},
      {"system get locale en_US/.. ui", 400, "Language name 'en_US/..' is invalid\n"},
      {"system get locale en_US ../INFO", 400, "Language module '../INFO' is invalid\n"},
      {"system get locale fr_FR ui", 404, "Language fr_FR does not exist\n"},
      {"system get locale zz ui", 500, "Language zz is broken\n"},
      {"system get locale en_US missing", 404, "Could not open language module file\n"},
  };
  check(cases);
}

// A successful get prints nothing. Instead it records the resolved path in ctx_->binary_file for
// sending. A "../" anywhere in the name is refused, and so is a symlink whose target lies outside
// the base directory.
TEST_F(SystemCmdTest, FileGet) {
  write("small.txt", "hello\n");
  Result r = run("system file get small.txt");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "");
  const Case cases[] = {
      {"system file get ../x", 400, "../ is not accepted in a filename\n"},
      {"system file get etc/../../x", 400, "../ is not accepted in a filename\n"},
  };
  check(cases);
  ASSERT_EQ(::symlink("/etc/hostname", (base_ + "/link").c_str()), 0);
  r = run("system file get link");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.text, "File link is outside the program directory\n");
  // Only a regular file is sent: a directory would announce a length it can't deliver.
  ASSERT_EQ(::mkdir((base_ + "/var").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((base_ + "/fifo").c_str(), 0600), 0);
  const Case irregular[] = {
      {"system file get var", 400, "File var is not a regular file\n"},
      {"system file get var/", 400, "File var/ is not a regular file\n"},
      {"system file get fifo", 400, "File fifo is not a regular file\n"},
  };
  ctx_->binary_file.clear();
  check(irregular);
  EXPECT_EQ(ctx_->binary_file, "");
  // An absolute name stays below the program directory.
  ctx_->clear_output();
  EXPECT_EQ(cli::run_command_line(*ctx_, "system file get /small.txt").code(), 200);
  EXPECT_EQ(ctx_->binary_file, base_ + "/small.txt");
  ctx_->binary_file.clear();
}

// The leading ":" gives the search path an empty entry, and only bin/gzip can be found. Each
// missing tool is reported in turn, compressors before decompressors. The list shows a "remove"
// entry with an empty extension, and every tool that was not found as <NOT AVAILABLE>.
TEST_F(SystemCmdTest, CompressorsOnASearchPath) {
  ::mkdir((base_ + "/bin").c_str(), 0755);
  write("bin/gzip", "#!/bin/sh\n");
  ::chmod((base_ + "/bin/gzip").c_str(), 0755);
  cli::Context ctx;
  EXPECT_EQ(compressor_discover(ctx, (":" + base_ + "/bin").c_str()).code(), 200);
  const std::string search = ":" + base_ + "/bin";
  EXPECT_EQ(std::string(ctx.output()),
            "Did not find bzip2 in " + search + ", compressor BZip2 is thus not available\n" +
                "Using " + base_ + "/bin/gzip as binary for compressor GZip\n" +
                "Did not find zip in " + search + ", compressor ZIP is thus not available\n" +
                "Did not find bunzip2 in " + search + ", decompressor BZip2 is thus not available\n" +
                "Did not find gunzip in " + search + ", decompressor GZip is thus not available\n" +
                "Did not find tar in " + search + ", decompressor TAR is thus not available\n" +
                "Did not find unzip in " + search + ", decompressor ZIP is thus not available\n");
  Result r = run("system misc compressor list");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text,
            "\"compressor\" \"\" \"remove\" \"\" \"<NOT AVAILABLE>\"\n"
            "\"compressor\" \".bz2\" \"BZip2\" \"bzip2\" \"<NOT AVAILABLE>\"\n"
            "\"compressor\" \".gz\" \"GZip\" \"gzip\" \"" + base_ + "/bin/gzip\"\n"
            "\"compressor\" \".zip\" \"ZIP\" \"zip\" \"<NOT AVAILABLE>\"\n"
            "\"decompressor\" \".bz2\" \"BZip2\" \"bunzip2\" \"<NOT AVAILABLE>\"\n"
            "\"decompressor\" \".gz\" \"GZip\" \"gunzip\" \"<NOT AVAILABLE>\"\n"
            "\"decompressor\" \".tar\" \"TAR\" \"tar\" \"<NOT AVAILABLE>\"\n"
            "\"decompressor\" \".zip\" \"ZIP\" \"unzip\" \"<NOT AVAILABLE>\"\n");
  // find_compressor matches the extension regardless of case and gives no value for an unknown
  // name.
  EXPECT_EQ(find_compressor(".GZ")->path, base_ + "/bin/gzip");
  EXPECT_FALSE(find_compressor("lzma").has_value());

  cli::Context no_path;
  (void)compressor_discover(no_path, nullptr);
  EXPECT_EQ(std::string(no_path.output()).rfind("Warning: no PATH environment found, that is rather strange\n", 0), 0u);
}

TEST_F(SystemCmdTest, ProcessesWithNoneRunning) {
  // With no processes running the reply is code 300, not a listing.
  const Case cases[] = {{"system show processes", 300, "No running processes found\n"}};
  check(cases);
}

TEST_F(SystemCmdTest, ShowCommands) {
  Result v = run("system show version");
  EXPECT_EQ(v.code, 200);
  // The version reply begins with fixed lines followed by the compiler name.
  EXPECT_EQ(v.text.rfind("Qarvo Daemon\nQARVOd 2011.05.20 based on TORVIK\nBuild Information: g++ ", 0), 0u) << v.text;
  EXPECT_NE(v.text.find("\nBuild Options:: -march=i686\n"), std::string::npos);

  // start_time is moved back by 2*86400 + 3*3600 + 4*60 + 5 = 183845 seconds, which prints as 2
  // days 03:04:05.
  platform::state().start_time = static_cast<std::int64_t>(std::time(nullptr)) - (2 * 86400 + 3 * 3600 + 4 * 60 + 5);
  EXPECT_EQ(run("system show uptime").text, "2 days 03:04:05\n");
  Result t = run("system show timeinfo");
  EXPECT_NE(t.text.find("\nUptime: 2 days 03:04:05\n"), std::string::npos) << t.text;
  EXPECT_EQ(t.text.rfind("Started: ", 0), 0u);

  Result info = run("system show info");
  EXPECT_NE(info.text.find("Running                 : yes\n"), std::string::npos) << info.text;
  EXPECT_NE(info.text.find("Program Directory       : " + base_ + "\n"), std::string::npos);
  EXPECT_NE(info.text.find("Flow Relay              : disabled\n"), std::string::npos);

  // Days are never folded into larger units: 400 days plus 3599 seconds prints as 400 days
  // 00:59:59.
  EXPECT_EQ(uptime_line("Uptime: ", 59), "Uptime: 0 days 00:00:59\n");
  EXPECT_EQ(uptime_line("", 86400 * 400 + 3599), "400 days 00:59:59\n");
}

TEST_F(SystemCmdTest, ShutdownStopsAndCloses) {
  // Shutdown replies with code 666 and clears the running flag, which TearDown sets back.
  Result r = run("system shutdown");
  EXPECT_EQ(r.code, 666);
  EXPECT_EQ(r.text, "Tschau, shutting down\n");
  EXPECT_FALSE(platform::is_running());
}

// A plain context without rights gets 411 for a set and 410 for show uptime. Logged-in admin
// rights without root get 412. The final check shows that neither refused set changed verbosity.
TEST_F(SystemCmdTest, ClientsNeedRights) {
  auto plain = cli::create_plain_context();
  Status st = cli::run_command_line(*plain, "system set verbosity 3");
  EXPECT_EQ(st.code(), 411);
  plain->clear_output();
  plain->rights = cli::kRightLoggedIn | cli::kRightAdmin;
  st = cli::run_command_line(*plain, "system set verbosity 3");
  EXPECT_EQ(st.code(), 412);
  plain->clear_output();
  plain->rights = 0;
  st = cli::run_command_line(*plain, "system show uptime");
  EXPECT_EQ(st.code(), 410);
  plain->clear_output();
  // Reading the palette, languages and label lists needs no login (a login page uses them).
  st = cli::run_command_line(*plain, "system get colors 0 0");
  EXPECT_EQ(st.code(), 200);
  plain->clear_output();
  st = cli::run_command_line(*plain, "system misc compressor list");
  EXPECT_EQ(st.code(), 200);
  EXPECT_EQ(platform::state().verbosity.load(), 0u);
}

}  // namespace
}  // namespace qarvo::admin
