// The daemon's command line, PID file, signals and root-user creation, on the real binary.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "integration/harness.h"
#include "user/password.h"

namespace qarvo::test {
namespace {

// Shared tail of the usage text. The expected output is the banner, then an "Unknown option" line
// and an empty line for bad options, then the binary path with " [opts]", then these lines.
constexpr char kUsageLines[] =
    "\n"
    "-c <config>    Specify an alternate configuration file\n"
    "-C             Output all the help pages\n"
    "-d             Daemonize\n"
    "-f             Don't daemonize\n"
    "-L <file>      Set the Log filename to use for logging\n"
    "-P <file>      Set the PID filename\n"
    "-R <username>  Create a new root user with given name and a random password\n"
    "-V             Show version information and abort\n"
    "-v             Verbosely log messages, multiple for more verbosity\n"
    "-s             Only log important messages (reset verbose to off)\n";

// Up once the PID file holds the pid (no command-line endpoint needed).
DaemonOptions pid_file_only(std::vector<std::string> args = {}) {
  DaemonOptions o;
  o.extra_args = std::move(args);
  o.wait_for_cli = false;
  return o;
}

// Runs the binary from "/" with -V; only the three product, version and release lines may appear
// on standard output.
TEST(StartupTest, VersionPrintsThreeLinesAndExitsZero) {
  RunResult r = run_qarvod({"-V"}, "/");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Product: Qarvo\nVersion: 4.1.1.5\nRelease: 2011.05.20\n");
}

// Unknown options and -h or -? all print the usage text and exit 255. Only unknown options add the
// error line and the blank line after the banner. The head line uses qarvod_binary() exactly as
// given, so the expectation follows the harness's path.
TEST(StartupTest, UsageExits255) {
  const std::string banner = "Qarvo 4.1.1.5\nQARVOd 2011.05.20 based on TORVIK\n";
  const std::string head = std::string(qarvod_binary()) + " [opts]\n";
  struct Case {
    const char* option;
    std::string expected;
  } cases[] = {
      {"-x", banner + "Unknown option 'x'\n\n" + head + kUsageLines},
      {"-Z", banner + "Unknown option 'Z'\n\n" + head + kUsageLines},
      {"-h", banner + head + kUsageLines},
      {"-?", banner + head + kUsageLines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    RunResult r = run_qarvod({"-f", c.option}, "/");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.expected);
  }
}

TEST(StartupTest, SecondDaemonOnSamePidFileFailsAtTheLock) {
  Daemon first(pid_file_only());
  ASSERT_TRUE(first.start());
  // The PID file holds the decimal pid and a newline, the exact form compared again after the
  // failed second start.
  const std::string pid_text = std::to_string(first.pid()) + "\n";
  ASSERT_EQ(read_file(first.path("var/qarvod.pid")), pid_text);

  RunResult second = run_qarvod({"-f", "-D", first.base_dir()}, first.base_dir());
  EXPECT_NE(second.status, 0);
  // Standard output and standard error are joined so the lock message is found whichever stream
  // carries it.
  const std::string said = second.out + second.err;
  EXPECT_NE(said.find("PIDfile var/qarvod.pid locked, is another QARVOd still running?\n"), std::string::npos)
      << said;
  // The failed start must neither rewrite the PID file nor stop the first daemon; kill with signal
  // 0 only tests whether the process exists.
  EXPECT_EQ(read_file(first.path("var/qarvod.pid")), pid_text);
  EXPECT_EQ(::kill(first.pid(), 0), 0);

  EXPECT_EQ(first.stop(), 0);
  // A clean stop removes the PID file, so access must fail.
  EXPECT_NE(::access(first.path("var/qarvod.pid").c_str(), F_OK), 0);
}

TEST(StartupTest, SigtermShutsDownCleanly) {
  Daemon d(pid_file_only());
  ASSERT_TRUE(d.start());
  struct stat st {};
  ASSERT_EQ(::stat(d.path("var/qarvod.pid").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits and leaves only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const char* dir : {"var/log", "var/jobs"}) {
    EXPECT_EQ(::stat(d.path(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
  }
  EXPECT_EQ(d.stop(), 0);
  EXPECT_NE(::access(d.path("var/qarvod.pid").c_str(), F_OK), 0);
  const std::string log = d.log();
  // The log shows that stop() delivers signal 15 and that shutdown counts it as the first of ten.
  EXPECT_NE(log.find("Received signal 15 - shutting down (1/10)\n"), std::string::npos) << log;
  // The "done" line is searched from the position of the "Loading" line, so it must come after it.
  const std::size_t loading = log.find("Loading definition files...\n");
  EXPECT_NE(loading, std::string::npos) << log;
  EXPECT_NE(log.find("Loading definition files (done, ", loading), std::string::npos) << log;
}

TEST(StartupTest, LogFileGetsTimestampedLines) {
  Daemon d(pid_file_only({"-L", "var/log/qarvod.log"}));
  // -L is opened before the base directory is entered: give it relative to the working directory,
  // which the harness sets to the base directory.
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.stop(), 0);
  const std::string log = read_file(d.path("var/log/qarvod.log"));
  // A matching line holds a number, a date_time stamp, the level "notice" and the tag, followed by
  // the startup banner text.
  std::regex line(R"(^\d+ \d{4}-\d\d-\d\d_\d\d:\d\d:\d\d notice qarvod: Qarvo 4\.1\.1\.5$)");
  bool found = false;
  std::size_t start = 0;
  // Walks the log one line at a time. When no newline remains, npos - start as the length makes
  // substr take the rest, and start jumps to the end to stop the loop.
  while (start < log.size()) {
    std::size_t nl = log.find('\n', start);
    if (std::regex_match(log.substr(start, nl - start), line)) found = true;
    start = nl == std::string::npos ? log.size() : nl + 1;
  }
  EXPECT_TRUE(found) << log;
}

// A base directory with var/ and the given configuration file.
std::string base_with_config(const std::string& conf) {
  // Builds etc/ and var/ with mode 0750 and writes etc/qarvo.conf; the mkdir results are not
  // checked.
  std::string dir = make_temp_dir();
  ::mkdir((dir + "/etc").c_str(), 0750);
  ::mkdir((dir + "/var").c_str(), 0750);
  write_file(dir + "/etc/qarvo.conf", conf);
  return dir;
}

TEST(StartupTest, FailingConfigurationLineStopsStartUp) {
  std::string dir = base_with_config(
      "# comment\n"
      "verbosity 0\n"
      "\n"
      "identity test.example.org\n"
      "cycletime system\n"
      "sitelist on\n"
      "verbosity 43\n"
      "cli_url tcp://127.0.0.1:1\n");
  RunResult r = run_qarvod({"-f", "-D", dir}, dir);
  const std::string said = r.out + r.err;
  // Only the low 8 bits of an exit status reach the parent, so a 400 is seen as 400 & 255 = 144.
  EXPECT_EQ(r.status, 400 & 255) << said;
  EXPECT_NE(said.find("Invalid number (43) given for verbosity (range: 0 - 42)\n"), std::string::npos) << said;
  EXPECT_NE(said.find("Loading configuration of file etc/qarvo.conf failed at line 7\n"), std::string::npos)
      << said;
  EXPECT_EQ(said.find("CLI URL is now"), std::string::npos) << said;
  // A failed configuration must leave no PID file behind.
  EXPECT_NE(::access((dir + "/var/qarvod.pid").c_str(), F_OK), 0);
  remove_tree(dir);
}

TEST(StartupTest, ConfigurationSettingsApply) {
  DaemonOptions o = pid_file_only();
  // Verbosity 2 is high enough for the info line about the new identity to appear in the log.
  o.config_lines = {"verbosity 2", "threads_per_analyze 1", "identity conf.example.org"};
  Daemon d(o);
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.stop(), 0);
  const std::string log = d.log();
  // From the verbosity line on, console lines carry level and tag.
  EXPECT_NE(log.find("[  info :   qarvod] I am now known as: conf.example.org\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[notice :   qarvod] Received signal 15 - shutting down (1/10)\n"), std::string::npos)
      << log;
}

TEST(StartupTest, UnknownUserIsReportedAndStartUpGoesOn) {
  // An unknown user is only logged; start() must still succeed and stop() must return 0.
  Daemon d(pid_file_only({"-u", "no-such-user-qarvo", "-g", "no-such-group-qarvo"}));
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.stop(), 0);
  EXPECT_NE(d.log().find("No such user no-such-user-qarvo\n"), std::string::npos) << d.log();
}

// Runs only as root: switching to "nobody" needs the privilege.
TEST(StartupTest, SwitchesToTheGivenUser) {
  // getpwnam returns null when no such account exists, and switching users needs uid 0, so the
  // test is skipped otherwise.
  struct passwd* nobody = ::getpwnam("nobody");
  if (::getuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and a user nobody";
  Daemon d(pid_file_only({"-u", "nobody"}));
  // The unprivileged daemon must still reach its own directories.
  for (const char* dir : {"", "/etc", "/var", "/var/log", "/users"}) ::chmod((d.base_dir() + dir).c_str(), 0777);
  ASSERT_TRUE(d.start());
  struct stat st {};
  // The PID file is owned by the new user, so the user switch took effect before the file was
  // written.
  ASSERT_EQ(::stat(d.path("var/qarvod.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  // On Linux the Uid line of /proc/<pid>/status lists the real, effective, saved and filesystem
  // ids; the first three must all be the new uid.
  const std::string status = read_file("/proc/" + std::to_string(d.pid()) + "/status");
  const std::string uid = std::to_string(nobody->pw_uid);
  EXPECT_NE(status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid), std::string::npos) << status;
  EXPECT_NE(d.log().find("Switched user to nobody (" + uid + ")\n"), std::string::npos) << d.log();
  EXPECT_EQ(d.stop(), 0);
  EXPECT_NE(::access(d.path("var/qarvod.pid").c_str(), F_OK), 0);
}

// -C writes the help pages through the daemon's logging to standard output and then exits 0
// without leaving a PID file.
TEST(StartupTest, HelpPagesAreLoggedAndTheDaemonEnds) {
  std::string dir = base_with_config("");
  RunResult r = run_qarvod({"-C", "-D", dir}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // Verbosity 10: every help line is an info line of the daemon.
  EXPECT_NE(r.out.find("[  info :   qarvod] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("shutdown"), std::string::npos) << r.out;
  EXPECT_NE(::access((dir + "/var/qarvod.pid").c_str(), F_OK), 0);
  remove_tree(dir);
}

// -R creates users/<name> relative to the working directory and prints a 16-character password
// from letters, digits, '+' and '/'. The file gets mode 0600 and a fixed sequence of fields.
TEST(StartupTest, RootUserCreation) {
  std::string dir = make_temp_dir();
  ASSERT_EQ(::mkdir((dir + "/users").c_str(), 0750), 0);

  RunResult r = run_qarvod({"-R", "admin"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("User 'admin' successfully created in file 'users/admin'\n"
                                          "The password for this account is '([A-Za-z0-9+/]{16})'\n")))
      << r.out;
  const std::string password = m[1];

  const std::string path = dir + "/users/admin";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = read_file(path);
  std::smatch f;
  ASSERT_TRUE(std::regex_match(content, f,
                               std::regex("name \"admin\"\n"
                                          "password \"(\\$a\\$[0-9a-f]{40})\"\n"
                                          "fullname \"admin\"\n"
                                          "sites \"@-qarvo- \"\n"
                                          "login_created \"([0-9]+)\"\n"
                                          "canexpirepassword no\n")))
      << content;
  // Hashing the printed password again must give the stored "$a$" value, which ties the file to
  // the password shown.
  EXPECT_EQ(f[1], user::password_hash_a(password));
  long created = std::stol(f[2]);
  // login_created is a Unix time in seconds; 60 seconds of slack cover the time between creation
  // and this check.
  EXPECT_LE(std::labs(created - static_cast<long>(::time(nullptr))), 60);

  // A second run for the same name changes nothing.
  RunResult again = run_qarvod({"-R", "admin"}, dir);
  // A repeated name fails with 255 and leaves the file byte for byte as it was.
  EXPECT_EQ(again.status, 255);
  EXPECT_EQ(again.err, "File for user 'admin' named 'users/admin' already exists, not overriding\n");
  EXPECT_EQ(read_file(path), content);

  // Names that could leave the users directory are refused.
  RunResult bad = run_qarvod({"-R", "../evil"}, dir);
  // "../evil" is refused with 255, and no file may appear beside users/.
  EXPECT_EQ(bad.status, 255);
  EXPECT_NE(::access((dir + "/evil").c_str(), F_OK), 0);
  remove_tree(dir);
}

TEST(StartupTest, RootUserFileGoesToTheOwnerOfTheUsersDirectory) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to own files for others";
  std::string dir = make_temp_dir();
  ASSERT_EQ(::mkdir((dir + "/users").c_str(), 0750), 0);
  // The test gives users/ the uid and gid 65534 and expects the new user file to carry the same
  // pair.
  ASSERT_EQ(::chown((dir + "/users").c_str(), 65534, 65534), 0);
  RunResult r = run_qarvod({"-R", "admin"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/users/admin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  remove_tree(dir);
}

TEST(StartupTest, RootUserCreationWithoutUsersDirectoryFails) {
  std::string dir = make_temp_dir();
  RunResult r = run_qarvod({"-R", "admin"}, dir);
  EXPECT_EQ(r.status, 255);
  // Without users/ the open fails, and the error line reports the relative path and errno 2 (no
  // such file or directory on Linux).
  EXPECT_EQ(r.err, "Couldn't open 'users/admin' for creating user 'admin' (errno 2)\n");
  remove_tree(dir);
}

}  // namespace
}  // namespace qarvo::test
