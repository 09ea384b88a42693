/*
 * Tests the label store through `system misc` command lines run in a system context. Definitions
 * of applications, services, ICMP codes, protocols, TOS values, flow labels, interfaces and ASNs
 * are checked first by their reply code and exact text, then by looking up the keys they stored.
 * Each test starts from a new store made by labels_create and ends with labels_clear, so no
 * definition carries over into the next test. Later tests load definition files from a temporary
 * base directory or from the shipped dist/base tree, reload them with `system rehash`, and name
 * flow fields through the stored labels. Process-wide base_dir and verbosity are changed only
 * around the calls that need them and are then restored.
 */
#include "admin/labels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "cli/context.h"
#include "cli/interpreter.h"
#include "platform/state.h"
#include "flow/component.h"
#include "flow/flow_record.h"

namespace qarvo::admin {
namespace {

// The outcome of one command line: its status code and all the text the context printed for it.
struct Reply {
  int code;
  std::string text;
};

class LabelsTest : public ::testing::Test {
 protected:
  // A new store is not empty: the key count test finds 7 entries in it, the address type names
  // type-0 to type-6.
  void SetUp() override {
    ASSERT_TRUE(labels_create(nullptr));
    ctx_ = cli::create_system_context();
  }
  void TearDown() override { labels_clear(); }

  // Output is cleared before the command so the reply holds only this command's text, and again
  // after it so the next caller starts from an empty buffer.
  Reply run(std::string_view line) {
    ctx_->clear_output();
    const Status st = cli::run_command_line(*ctx_, line);
    Reply r{st.code(), std::string(ctx_->output())};
    ctx_->clear_output();
    return r;
  }

  // One expected reply: the command line with its exact status code and full output text.
  struct Case {
    std::string_view line;
    int code;
    std::string_view text;
  };
  // Cases run in table order against the same store, so later cases see what earlier ones stored.
  // For example, "web 3" is refused only because WEB was accepted one case before. SCOPED_TRACE
  // puts the failing command line into the failure report.
  void check(std::span<const Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      const Reply r = run(c.line);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.text, c.text);
    }
  }

  // A system context has the rights needed to set labels; plain contexts are built separately
  // where rights matter.
  std::unique_ptr<cli::Context> ctx_;
};

// Application names collide regardless of case ("web" against WEB). Id 255 is accepted, while 256
// and a number with trailing text are refused. A name spelled NetMng counts as the management
// application, so its id 6 becomes management_application_id().
TEST_F(LabelsTest, Applications) {
  const Case kCases[] = {
      {"system misc application set WEB 255 \"World Wide Web\"", 200,
       "Accepted WEB (World Wide Web) as 255\n"},
      {"system misc application set BIG 256 x", 400,
       "Given number is too large, can only have 255 applications\n"},
      {"system misc application set BAD 1x x", 400,
       "Invalid number ('1x') given as an application id\n"},
      {"system misc application set web 3 again", 400, "Application web was already defined\n"},
      {"system misc application set NetMng 6 \"Network management\"", 200,
       "Accepted Management Applications NetMng (Network management) as 6\n"},
  };
  check(kCases);
  EXPECT_EQ(management_application_id(), 6u);
  char out[64];
  // label_find returns the number of characters written to out, 3 for "WEB". Names are stored
  // upper-cased under application-name-, so NetMng is found as NETMNG with the value "6", of
  // length 1.
  EXPECT_EQ(label_find("application-255", out, sizeof out), 3);
  EXPECT_STREQ(out, "WEB");
  EXPECT_EQ(label_find("application-name-NETMNG", out, sizeof out), 1);
  EXPECT_STREQ(out, "6");
  EXPECT_FALSE(label_exists("application-256"));
}

// The application column is matched regardless of case: "web" finds WEB, which was defined as 1.
// Ports 1 and 65535 are accepted, and 0 and 65536 are refused. A second name for port 80 is
// refused because the port already has one.
TEST_F(LabelsTest, Services) {
  ASSERT_EQ(run("system misc application set WEB 1 web").code, 200);
  const Case kCases[] = {
      {"system misc service set http 80 tcp web \"WorldWideWeb HTTP\"", 200,
       "Accepted service on port 80 as http (WorldWideWeb HTTP)\n"},
      {"system misc service set www 80 tcp WEB second", 400,
       "Service number 80 was already defined\n"},
      {"system misc service set first 1 tcp WEB x", 200, "Accepted service on port 1 as first (x)\n"},
      {"system misc service set last 65535 udp WEB y", 200,
       "Accepted service on port 65535 as last (y)\n"},
      {"system misc service set zero 0 tcp WEB z", 400,
       "Invalid number ('0') given as an application id\n"},
      {"system misc service set big 65536 tcp WEB z", 400,
       "Invalid number ('65536') given as an application id\n"},
      {"system misc service set gopher 70 tcp NOSUCH \"Gopher\"", 400,
       "services: port gopher/70, application NOSUCH is not mapped, ignoring\n"},
  };
  check(kCases);
  char out[64];
  label_find("port-80", out, sizeof out);
  EXPECT_STREQ(out, "http");
  // port_application gives the application id recorded for a port: 1 for both accepted WEB
  // services, and 0 when none is recorded.
  EXPECT_EQ(port_application(80), 1u);
  EXPECT_EQ(port_application(65535), 1u);
  // The unmapped service keeps its name, without an application.
  label_find("port-70", out, sizeof out);
  EXPECT_STREQ(out, "gopher");
  EXPECT_EQ(port_application(70), 0u);
}

// The ICMP version is accepted as V6, ipv6 or ip4, and ipv5 is refused. The code is echoed as
// written ("08"). Protocol names collide regardless of case. An ASN is accepted as a plain number
// or in dotted form; 1.70000 and a prefixed AS1 are refused with the format hint.
TEST_F(LabelsTest, OtherKinds) {
  const Case kCases[] = {
      {"system misc icmp set V6 80 \"Echo Request\"", 200, "Accepted ICMPv6 80 as Echo Request\n"},
      {"system misc icmp set ipv6 80 again", 400, "ICMPv6 80 was already defined\n"},
      {"system misc icmp set ip4 08 \"Echo Request\"", 200, "Accepted ICMPv4 08 as Echo Request\n"},
      {"system misc icmp set ipv5 08 x", 400, "Please provide a proper IP version (ipv4|ipv6)\n"},
      {"system misc protocol set 6 TCP \"transmission control protocol\"", 200,
       "Accepted Protocol 6 as TCP\n"},
      {"system misc protocol set 7 tcp other", 400, "Protocol tcp was already defined\n"},
      {"system misc tos set 184 EF", 200, "Accepted TOS 184 as EF\n"},
      {"system misc tos set 184 again", 400, "tos-184 was already defined\n"},
      {"system misc flowlabel set 5 five", 200, "Accepted IPv6 FlowLabel 5 as five\n"},
      {"system misc interface set 3@192.0.2.1 ge-0/0/3 uplink", 200,
       "Accepted Interface 3@192.0.2.1 as ge-0/0/3\n"},
      {"system misc asn set 64512 PRIVATE \"private use\"", 200, "Accepted ASN 64512 as PRIVATE\n"},
      {"system misc asn set 1.10 DOTTED \"dotted form\"", 200, "Accepted ASN 1.10 as DOTTED\n"},
      {"system misc asn set 64512 AGAIN x", 400, "ASN 64512 was already defined\n"},
      {"system misc asn set 1.70000 BAD x", 400,
       "Invalid ASN given (1.70000) (format: 16bit ASN: <num>,  32bit ASN: <num>.<num>\n"},
      {"system misc asn set AS1 BAD x", 400,
       "Invalid ASN given (AS1) (format: 16bit ASN: <num>,  32bit ASN: <num>.<num>\n"},
  };
  check(kCases);
  // An interface definition stores its id-to-name key but no -desc key, unlike protocols.
  EXPECT_TRUE(label_exists("icmp6-80"));
  EXPECT_TRUE(label_exists("protocol-name-TCP"));
  EXPECT_TRUE(label_exists("iface-3@192.0.2.1"));
  EXPECT_FALSE(label_exists("iface-3@192.0.2.1-desc"));
}

// A key holds at most 255 characters: a definition with any key longer than that is refused
// before anything is stored (the id-to-name and description keys would otherwise be left without
// their name-to-id key).
TEST_F(LabelsTest, KeysThatCannotBeStoredAreRefusedWhole) {
  // Counts every stored entry by walking the store under read access.
  auto count_keys = [] {
    unsigned n = 0;
    LabelAccess access(LabelAccess::Mode::kRead);
    access.for_each([&](const LabelAccess::Entry&) { ++n; });
    return n;
  };
  // The 7 keys of a new store, the address type names, are the baseline against which additions
  // are measured.
  const unsigned types = count_keys();
  ASSERT_EQ(types, 7u);
  // Each name or code is one character longer than its longest key allows.
  const std::string app(256 - std::string_view("application-name-").size(), 'A');
  const std::string proto_code(256 - std::string_view("protocol--desc").size(), '7');
  const std::string proto_name(256 - std::string_view("protocol-name-").size(), 'P');
  const std::string icmp(256 - std::string_view("icmp4-").size(), '3');
  const std::string tos(256 - std::string_view("tos-").size(), '1');
  const std::string flowlabel(256 - std::string_view("flowlabel-").size(), '2');
  const std::string iface(256 - std::string_view("iface-").size(), '4');
  struct LongCase {
    std::string line;
    std::string key;
  };
  // The second line uses a 300-character lower-case name; the refusal reports the key with the
  // name upper-cased, the form it would have been stored in.
  const LongCase kRefused[] = {
      {"system misc application set " + app + " 200 x", "application-name-" + app},
      {"system misc application set " + std::string(300, 'n') + " 201 x",
       "application-name-" + std::string(300, 'N')},
      {"system misc protocol set " + proto_code + " SHORT x", "protocol-" + proto_code + "-desc"},
      {"system misc protocol set 99 " + proto_name + " x", "protocol-name-" + proto_name},
      {"system misc icmp set ipv4 " + icmp + " x", "icmp4-" + icmp},
      {"system misc tos set " + tos + " x", "tos-" + tos},
      {"system misc flowlabel set " + flowlabel + " x", "flowlabel-" + flowlabel},
      {"system misc interface set " + iface + " x y", "iface-" + iface},
  };
  for (const LongCase& c : kRefused) {
    SCOPED_TRACE(c.key.substr(0, 20));
    const Reply r = run(c.line);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.text, "Label key '" + c.key + "' is too long (at most 255 characters)\n");
  }
  // The count is unchanged and the id-to-name keys are absent, so a refused definition stored none
  // of its keys, not even the ones that would have fit.
  EXPECT_EQ(count_keys(), types);
  EXPECT_FALSE(label_exists("application-200"));
  EXPECT_FALSE(label_exists("protocol-99"));

  // One character shorter fits.
  struct FitCase {
    std::string line;
    int code;
    std::string text;
  };
  // Each string minus its first character gives keys of at most 255 characters, and each of these
  // is accepted.
  const FitCase kFits[] = {
      {"system misc application set " + app.substr(1) + " 200 x", 200,
       "Accepted " + app.substr(1) + " (x) as 200\n"},
      {"system misc protocol set " + proto_code.substr(1) + " SHORT x", 200,
       "Accepted Protocol " + proto_code.substr(1) + " as SHORT\n"},
      {"system misc tos set " + tos.substr(1) + " x", 200,
       "Accepted TOS " + tos.substr(1) + " as x\n"},
  };
  for (const FitCase& c : kFits) {
    const Reply r = run(c.line);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
  }
  // An application and a protocol each add three keys (id-to-name, name-to-id and description),
  // and a TOS adds one: 7 + 3 + 3 + 1 = 14.
  EXPECT_EQ(count_keys(), types + 3 + 3 + 1);
  EXPECT_TRUE(label_exists("application-name-" + app.substr(1)));
}

// The management application id is the labels' own: `system show info` shows what the NETMNG
// definition set, and a new store clears it.
TEST_F(LabelsTest, ManagementApplicationIdIsShownByInfo) {
  // Cuts the Management App. id line out of `system show info`, or gives an empty string when the
  // line is missing, so a missing line fails the comparison rather than the test's own lookup.
  const auto info_line = [&] {
    const Reply r = run("system show info");
    const std::size_t at = r.text.find("Management App. id      : ");
    return at == std::string::npos ? std::string() : r.text.substr(at, r.text.find('\n', at) - at);
  };
  EXPECT_EQ(info_line(), "Management App. id      : 0");
  const Case kCases[] = {
      {"system misc application set NETMNG 9 \"Network management\"", 200,
       "Accepted Management Applications NETMNG (Network management) as 9\n"},
      {"system misc application set netmng 10 again", 400,
       "Application netmng was already defined\n"},
  };
  check(kCases);
  EXPECT_EQ(info_line(), "Management App. id      : 9");
  EXPECT_EQ(management_application_id(), 9u);
  // A new store, without labels_clear, is enough to reset the id shown by info to 0.
  ASSERT_TRUE(labels_create(nullptr));
  EXPECT_EQ(info_line(), "Management App. id      : 0");
}

// Admin rights without root cannot set a label, and nothing is stored. A logged-in user may list
// and gets 304, because no TOS is defined.
TEST_F(LabelsTest, SettingNeedsRootListingDoesNot) {
  auto plain = cli::create_plain_context();
  plain->rights = cli::kRightLoggedIn | cli::kRightAdmin;
  EXPECT_NE(cli::run_command_line(*plain, "system misc tos set 4 x").code(), 200);
  EXPECT_FALSE(label_exists("tos-4"));
  auto user = cli::create_plain_context();
  user->rights = cli::kRightLoggedIn;
  EXPECT_EQ(cli::run_command_line(*user, "system misc tos list").code(), 304);
}

// An empty listing returns 304 with "None have been defined". Listings are ordered by numeric id,
// not by definition order: protocol 6 comes before 17 although 17 was defined first, and TOS 0
// comes before 184. ICMP codes keep their written form (0300). The service list is still empty.
TEST_F(LabelsTest, Listings) {
  EXPECT_EQ(run("system misc protocol list").code, 304);
  EXPECT_EQ(run("system misc asn list").text, "None have been defined\n");
  ASSERT_EQ(run("system misc application set WEB 1 \"World Wide Web\"").code, 200);
  ASSERT_EQ(run("system misc application set MAIL 12 Mail").code, 200);
  ASSERT_EQ(run("system misc protocol set 17 UDP \"user datagram\"").code, 200);
  ASSERT_EQ(run("system misc protocol set 6 TCP \"transmission control\"").code, 200);
  ASSERT_EQ(run("system misc tos set 184 EF").code, 200);
  ASSERT_EQ(run("system misc tos set 0 \"Best Effort\"").code, 200);
  ASSERT_EQ(run("system misc icmp set ipv4 0300 \"Net Unreachable\"").code, 200);
  ASSERT_EQ(run("system misc icmp set ipv6 80 \"Echo Request\"").code, 200);
  const Case kCases[] = {
      {"system misc application list", 200, "1 WEB World Wide Web\n12 MAIL Mail\n"},
      {"system misc protocol list", 200, "6 TCP transmission control\n17 UDP user datagram\n"},
      {"system misc tos list", 200, "0 Best Effort\n184 EF\n"},
      {"system misc icmp list ipv4", 200, "0300 Net Unreachable\n"},
      {"system misc icmp list v6", 200, "80 Echo Request\n"},
      {"system misc icmp list v5", 400, "Please provide a proper IP version (ipv4|ipv6)\n"},
      {"system misc service list", 304, "None have been defined\n"},
  };
  check(kCases);
}

// A temporary base directory with etc/ and flags/, removed together with its contents when the
// object is destroyed.
class TempBase {
 public:
  TempBase() {
    char tmpl[] = "/tmp/qarvo-labels-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::mkdir((path_ + "/etc").c_str(), 0700);
    ::mkdir((path_ + "/flags").c_str(), 0700);
  }
  ~TempBase() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // The name is relative to the base, and its directory must already exist for the file to be
  // written.
  void write(const std::string& name, std::string_view text) {
    std::ofstream(path_ + "/" + name) << text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Expands the template's placeholders for one record into a 256-byte buffer, using the label store
// to resolve #name lookups.
std::string render(const flow::FlowRecord& r, std::string_view templ) {
  char out[256];
  flow::expand_placeholders({.labels = &label_store()}, &r, nullptr, templ, out, sizeof out);
  return out;
}

// QARVO_SOURCE_DIR points at the source tree. A clean load prints no "Code ... occured" line,
// which is what the find checks. Each field set below is then named through the shipped labels;
// the port is shown with its number, and the ASN as AS<number> with its name.
TEST_F(LabelsTest, ShippedFilesLoadAndNameFlows) {
  const std::string base = std::string(QARVO_SOURCE_DIR) + "/dist/base";
  ASSERT_EQ(labels_load(*ctx_, base).code(), 200) << ctx_->output();
  EXPECT_EQ(ctx_->output().find("occured"), std::string_view::npos) << ctx_->output();

  flow::FlowRecord r = flow::flow_record_prototype();
  r.port_dst = 443;
  r.protocol = 6;
  r.icmp = 0x0303;
  r.asn_src = 15169;
  r.tos = 184;
  r.type = 2;
  EXPECT_EQ(render(r, "%flow:port_dst#name%"), "https (443)");
  EXPECT_EQ(render(r, "%flow:protocol#name%"), "TCP");
  EXPECT_EQ(render(r, "%flow:icmp4#name%"), "Destination Unreachable, Port Unreachable");
  EXPECT_EQ(render(r, "%flow:asn_src#name%"), "AS15169 (GOOGLE)");
  EXPECT_EQ(render(r, "%flow:tos#name%"), "EF");
  EXPECT_EQ(render(r, "%flow:type#name%"), "Multicast");
  EXPECT_NE(port_application(443), 0u);
  EXPECT_NE(management_application_id(), 0u);
}

TEST_F(LabelsTest, BrokenFileStopsLoadingAndNamesTheLine) {
  TempBase base;
  base.write("etc/applications", "# apps\nWEB 1 web\nBIG 300 too-big\nMAIL 2 mail\n");
  base.write("etc/services", "http 80 tcp WEB web\n");
  const Status st = labels_load(*ctx_, base.path());
  EXPECT_EQ(st.code(), 400);
  const std::string expected_line =
      "Code 400 occured on line 3 of " + base.path() + "/etc/applications\n";
  EXPECT_NE(ctx_->output().find(expected_line), std::string_view::npos) << ctx_->output();
  EXPECT_TRUE(label_exists("application-1"));
  EXPECT_FALSE(label_exists("application-2"));
  EXPECT_FALSE(label_exists("port-80"));  // later files are not loaded
  EXPECT_TRUE(label_exists("type-5"));
}

// At the default verbosity the "Accepted ..." replies of the definition lines are dropped; what
// the context held before stays, and so does the reason of a failing line. More verbosity keeps
// them all.
TEST_F(LabelsTest, DefinitionRepliesOnlyWhenVerbose) {
  TempBase base;
  base.write("etc/applications", "WEB 1 web\nMAIL 2 mail\n");
  base.write("etc/services", "http 80 tcp WEB web\nbroken 99999 tcp WEB x\n");
  const std::uint64_t saved_verbosity = platform::state().verbosity;
  struct VerbosityCase {
    std::uint64_t verbosity;
    std::string output;
  };
  const std::string failure = "Invalid number ('99999') given as an application id\n"
                              "Code 400 occured on line 2 of " + base.path() + "/etc/services\n";
  const VerbosityCase kCases[] = {
      {0, "before\n" + failure},
      {1, "before\nAccepted WEB (web) as 1\nAccepted MAIL (mail) as 2\n"
          "Accepted service on port 80 as http (web)\n" + failure},
  };
  for (const VerbosityCase& c : kCases) {
    SCOPED_TRACE(c.verbosity);
    platform::state().verbosity = c.verbosity;
    ctx_->clear_output();
    ctx_->msg("before\n");
    // Each pass reloads from scratch; the second pass accepts http on port 80 again instead of
    // reporting it as already defined. The discard_per_line check shows the loader leaves the
    // context no longer dropping replies.
    EXPECT_EQ(labels_load(*ctx_, base.path()).code(), 400);
    EXPECT_EQ(ctx_->output(), c.output);
    EXPECT_FALSE(ctx_->discard_per_line);
    EXPECT_EQ(port_application(80), 1u);
  }
  platform::state().verbosity = saved_verbosity;
}

// Rehash reloads from platform base_dir and replaces the whole store. The run-time tos-4 and the
// protocol from the old file are gone, the rewritten protocol is present, and the type names are
// created again.
TEST_F(LabelsTest, RehashReloadsTheFiles) {
  TempBase base;
  for (const char* f : {"etc/applications", "etc/services", "etc/icmp4", "etc/icmp6",
                        "etc/protocols", "etc/tos", "etc/interfaces", "etc/asn"}) {
    base.write(f, "# nothing\n");
  }
  base.write("etc/protocols", "6 TCP tcp\n");
  const std::string saved_base = platform::state().base_dir;
  platform::state().base_dir = base.path();
  ASSERT_EQ(labels_load(*ctx_, base.path()).code(), 200) << ctx_->output();
  ASSERT_EQ(run("system misc tos set 4 added-at-run-time").code, 200);
  base.write("etc/protocols", "17 UDP udp\n");
  const Reply r = run("system rehash");
  // base_dir is restored right after the rehash, before any expectation is checked.
  platform::state().base_dir = saved_base;
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.text.find("Rehash complete\n"), std::string::npos);
  EXPECT_FALSE(label_exists("protocol-6"));
  EXPECT_TRUE(label_exists("protocol-17"));
  EXPECT_FALSE(label_exists("tos-4"));
  EXPECT_TRUE(label_exists("type-0"));
}

// A missing flags.txt gives 404, an empty one 304. Otherwise the file is echoed line by line with
// leading spaces kept, and a line feed is added to the last line when it has none.
TEST_F(LabelsTest, FlagList) {
  TempBase base;
  const std::string saved_base = platform::state().base_dir;
  platform::state().base_dir = base.path();
  const Reply missing = run("system misc flag list");
  base.write("flags/flags.txt", "");
  const Reply empty = run("system misc flag list");
  base.write("flags/flags.txt", "de Germany\n  indented line\nlast");
  const Reply listed = run("system misc flag list");
  platform::state().base_dir = saved_base;
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.text, "Could not find flags.txt in the flags directory\n");
  EXPECT_EQ(empty.code, 304);
  EXPECT_EQ(empty.text, "No flags found in flags.txt\n");
  EXPECT_EQ(listed.code, 200);
  EXPECT_EQ(listed.text, "de Germany\n  indented line\nlast\n");
}

// label_find returns -1 for an unknown key and for a key over 255 characters. label_put refuses
// 256 characters and accepts 255.
TEST_F(LabelsTest, AddressTypeNamesAndLookups) {
  const std::pair<const char*, const char*> kTypes[] = {
      {"type-0", "None"},     {"type-1", "Broadcast"}, {"type-2", "Multicast"},
      {"type-3", "Unicast"},  {"type-4", "Reserved"},  {"type-5", "Loopback"},
      {"type-6", "Anycast"},
  };
  char out[32];
  for (const auto& [key, name] : kTypes) {
    ASSERT_GE(label_find(key, out, sizeof out), 0) << key;
    EXPECT_STREQ(out, name);
  }
  EXPECT_EQ(label_find("type-8", out, sizeof out), -1);
  EXPECT_EQ(label_find(std::string(256, 'k'), out, sizeof out), -1);
  EXPECT_FALSE(label_put(std::string(256, 'k'), "x"));
  EXPECT_TRUE(label_put(std::string(255, 'k'), "x"));
  // With a 4-byte buffer only 3 characters and the terminator fit. The return value is the copied
  // length, 3, not the full length of Broadcast.
  EXPECT_EQ(label_find("type-1", out, 4), 3);
  EXPECT_STREQ(out, "Bro");
}

}  // namespace
}  // namespace qarvo::admin
