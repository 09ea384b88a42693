// Queries on analysed data over TCP: a generated flow file goes through `site analyze`, then
// `get data`, `get keys`, `printf`, `get caption`, `get details`, `list components` and
// `export orbexflow` are checked against what the file holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "integration/harness.h"
#include "integration/netflow5_file.h"

namespace qarvo::test {
namespace {

// Source 10.0.0.n sends 100 x (7 - n) octets to 192.168.0.1, n = 1..6.
std::vector<V5Flow> six_sources() {
  std::vector<V5Flow> f;
  for (std::uint32_t n = 1; n <= 6; ++n)
    f.push_back({0x0a000000 + n, 0xc0a80001, 443, 6, 0x12, n, 100 * (7 - n)});
  return f;
}

std::string read_file(const std::string& path) {
  // Read in binary so the bytes come back unchanged; a file that cannot be opened gives an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The numbers of `"name":\t[ a, b ]` in the item block that starts at `from`.
std::vector<double> numbers(const std::string& doc, std::size_t from, const std::string& name) {
  std::vector<double> out;
  // The search starts at `from`, so the first array of that name after an item's id is that item's
  // own.
  const std::size_t at = doc.find("\"" + name + "\":\t[", from);
  if (at == std::string::npos) return out;
  const std::size_t end = doc.find(']', at);
  // name.size() + 5 skips the two quotes, the colon, the tab and the opening bracket; for "total"
  // the numbers start 10 characters after the match.
  std::stringstream ss(doc.substr(at + name.size() + 5, end - at - name.size() - 5));
  std::string part;
  while (std::getline(ss, part, ',')) out.push_back(std::strtod(part.c_str(), nullptr));
  return out;
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// The src aspect keeps hour databases only, which the day-period checks below rely on, and DNS
// resolving is off for the site.
class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.make_root_user().empty());
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_TRUE(d_.login_root()) << d_.log();
    ok("site new acme");
    ok("site select acme");
    ok("site set dnsresolving off");
    ok("site domain select 0");
    ok("site domain aspect new src tva ip_src");
    ok("site domain aspect select src octets");
    ok("site domain aspect set periods hour");
  }
  // Takes the client explicitly so that a second connection, such as a plain user's, can send
  // commands through the same checks.
  Reply cmd(Client& c, const std::string& line) {
    auto r = c.command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }
  Reply cmd(const std::string& line) { return cmd(*d_.client(), line); }
  void ok(const std::string& line) {
    const Reply r = cmd(line);
    ASSERT_EQ(r.code, 200) << line << "\n" << r.text;
  }
  // Writes the flows into a flow file of the site, analyses it and selects the hour period.
  void analyse(const std::vector<V5Flow>& flows) {
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint32_t age = static_cast<std::uint32_t>(std::min<std::uint64_t>(20, now % 3600));
    std::vector<std::uint8_t> file;
    add_v5_entry(file, now, age, flows);
    {
      std::ofstream out(d_.path("var/sites/acme/flow/1_test.flow"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(file.data()),
                static_cast<std::streamsize>(file.size()));
    }
    ok("site analyze 1_test.flow");
    ok("site period select hour");
  }
  // An empty string comes back when makekey sends no line, which makes later key comparisons fail.
  std::string key(const std::string& address) {
    const Reply r = cmd("site domain aspect makekey " + address);
    EXPECT_EQ(r.code, 200) << r.text;
    return r.lines.empty() ? std::string() : r.lines[0];
  }
  // The ids of the document's items in order.
  static std::vector<std::string> ids(const std::string& doc) {
    std::vector<std::string> out;
    const std::string tag = "\"id\":\t\t\"";
    // Each search restarts one character after the last match, so every id in the document is
    // collected once, in document order.
    for (std::size_t at = doc.find(tag); at != std::string::npos; at = doc.find(tag, at + 1)) {
      const std::size_t start = at + tag.size();
      out.push_back(doc.substr(start, doc.find('"', start) - start));
    }
    return out;
  }
  Daemon d_;
};

TEST_F(Queries, TopItemsOtherAndTotalInBits) {
  analyse(six_sources());
  const std::string k1 = key("10.0.0.1"), k2 = key("10.0.0.2"), k3 = key("10.0.0.3");

  // top 10 with only six items in the database returns all six, largest first: k1 with 600 octets,
  // then k2 with 500, then k3 with 400.
  Reply r = cmd("site domain aspect get data top 10");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_EQ(ids(r.text).size(), 6u);
  EXPECT_EQ(ids(r.text)[0], k1);
  EXPECT_EQ(ids(r.text)[2], k3);
  EXPECT_EQ(r.text.rfind("{\n\t\"expires_in\": 180,\n\t\"items\": [\n", 0), 0u) << r.text;
  EXPECT_NE(r.text.find("\t\t\t\"caption\":\t\"10.0.0.1\",\n"), std::string::npos) << r.text;
  // The rate multiplier of 8 goes with the octets unit; the printf check below shows the same
  // factor (600 octets shown as 4800).
  EXPECT_NE(r.text.find("\t\"ratemul\":\t8,\n"), std::string::npos);
  EXPECT_NE(r.text.find("\t\t\t\"unit\":\t\t\"octets\"\n"), std::string::npos);

  // @2 asks for two data series and 5 legend items; other and total add the OTHER and TOTAL rows
  // after the five, making seven ids.
  r = cmd("site domain aspect get data top @2 5 other total datarate");
  ASSERT_EQ(r.code, 200) << r.text;
  const std::vector<std::string> got = ids(r.text);
  ASSERT_EQ(got.size(), 7u) << r.text;
  EXPECT_EQ(got[5], "OTHER");
  EXPECT_EQ(got[6], "TOTAL");
  EXPECT_NE(r.text.find("\t\"datatype\":\t\"rate\",\n"), std::string::npos);
  // Two series: colours on the first two items only, two values per row.
  EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '#'), 2);
  const double total = sum(numbers(r.text, r.text.find("\"TOTAL\""), "total"));
  const double other = sum(numbers(r.text, r.text.find("\"OTHER\""), "total"));
  EXPECT_DOUBLE_EQ(total, 2100);
  // OTHER is 2100 - 600 - 500 = 1000: only the two data series (k1 and k2) are taken out of the
  // total, not all five legend items.
  EXPECT_DOUBLE_EQ(other, 2100 - 600 - 500);
  EXPECT_DOUBLE_EQ(sum(numbers(r.text, r.text.find(k2), "total")), 500);
  EXPECT_NE(r.text.find("\t\"data\": {\n"), std::string::npos);

  // A chosen key and an unknown one.
  r = cmd("site domain aspect get data keys " + k2 + " 0a0b legendonly");
  ASSERT_EQ(r.code, 200) << r.text;
  // The unknown key 0a0b is dropped without an error, and legendonly leaves the data block out of
  // the document.
  EXPECT_EQ(ids(r.text), std::vector<std::string>{k2});
  EXPECT_EQ(r.text.find("\"data\""), std::string::npos);
  // When none of the given keys is in the database, the reply is 304 with no document.
  r = cmd("site domain aspect get data keys 0a0b");
  EXPECT_EQ(r.code, 304);
  EXPECT_EQ(r.text, "No data found\n");

  // Filtered and matched: the source 10.0.0.3 only.
  r = cmd("site domain aspect get data filter 5 0 \"ip 10.0.0.3\" matchtotal");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_EQ(ids(r.text), (std::vector<std::string>{k3, "MATCHTOTAL"}));
  // Matching against the src aspect by k3 on the ip_src component selects the same single item.
  r = cmd("site domain aspect get data match 5 0 src " + k3 + " ip_src");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_EQ(ids(r.text), std::vector<std::string>{k3});
}

TEST_F(Queries, CaptionsAreEscapedInTheDocument) {
  analyse({{0x0a000001, 0xc0a80001, 80, 6, 0, 1, 100}});
  // Literal quotes and a backspace ("\b" on the command line): escaped in the document.
  ok("site domain aspect set captionformat say \\\"%flow:ip_src%\\\" a\\\\b");
  // The stored caption format is fetched only to show it in the failure message.
  const Reply shown = cmd("site domain aspect get captionformat");
  const Reply r = cmd("site domain aspect get data top 1");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_NE(r.text.find("\"caption\":\t\"say \\\"10.0.0.1\\\" a\\u0008\",\n"), std::string::npos)
      << shown.text << r.text;
}

TEST_F(Queries, ArgumentChecks) {
  analyse(six_sources());
  struct Case {
    const char* line;
    int code;
    const char* text;
  };
  // Each row is sent after "site domain aspect get data"; the reply text must match exactly, so
  // any change to these messages must change the table too.
  const Case cases[] = {
      {"top", 404, "Missing parameter (legenditems)\n"},
      {"top @x 5", 403, "Parameter dataitems is not a number (x)\n"},
      {"top @2", 404, "Missing parameter (legenditems after dataitems)\n"},
      {"top five", 403, "Parameter legenditems is not a number (five)\n"},
      {"top 5 1x", 403, "Parameter offset is not a valid number (1x)\n"},
      {"top 5 sideways", 400, "Unknown option 'sideways'\n"},
      {"bottom 5", 403, "Unknown sub-command 'bottom'\n"},
      {"top 0", 400, "If you don't want any data nor any legend items, why call me?\n"},
      {"top 5 legendonly graphonly", 400,
       "If you don't want any data nor any legend items, why call me?\n"},
      {"top 5 legendother", 404, "other is required to calculate legendother\n"},
      {"top 5 matchother", 404, "matchtotal is required to calculate matchother\n"},
      {"filter 5", 404, "Missing parameter (offset)\n"},
      {"filter 5 x", 403, "Parameter offset is not a number (x)\n"},
      {"filter 5 0", 404, "Missing parameter (filter)\n"},
      {"match 5 0", 404, "Missing parameter (matching aspect name)\n"},
      {"match 5 0 nosuch", 404, "Aspect 'nosuch' not found for site acme\n"},
      {"match 5 0 src", 404, "Missing parameter (matching key)\n"},
      {"match 5 0 src 0a", 400, "Given key for matching (0a) is invalid\n"},
      {"match 5 0 src 00000000000000000000ffff0a00000120", 404,
       "Missing parameter; need at least one component to match on\n"},
      {"match 5 0 src 00000000000000000000ffff0a00000120 port_dst", 404,
       "Given component (port_dst) does not exist in matching aspect (src)\n"},
  };
  for (const Case& c : cases) {
    const Reply r = cmd(std::string("site domain aspect get data ") + c.line);
    EXPECT_EQ(r.code, c.code) << c.line << "\n" << r.text;
    EXPECT_EQ(r.text, c.text) << c.line;
  }
  // The totals of the totals; and a period without a database.
  ok("site domain aspect select total octets");
  // The built-in total aspect already is the sum, so asking it for other is refused with 400.
  Reply r = cmd("site domain aspect get data top 5 other");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.text, "Can't show total for the totals\n");
  ok("site domain aspect select src octets");
  // The src aspect was given hour databases only, so the day period has no database and the query
  // answers 304.
  ok("site period select day");
  r = cmd("site domain aspect get data top 5");
  EXPECT_EQ(r.code, 304) << r.text;
  EXPECT_EQ(r.text.rfind("No such database configured (", 0), 0u) << r.text;
}

TEST_F(Queries, KeysPrintfCaptionAndDetails) {
  analyse(six_sources());
  const std::string k1 = key("10.0.0.1"), k2 = key("10.0.0.2"), k6 = key("10.0.0.6");
  Reply r = cmd("site domain aspect get keys");
  ASSERT_EQ(r.code, 200) << r.text;
  ASSERT_EQ(r.lines.size(), 6u);
  EXPECT_EQ(r.lines[0], k1);
  EXPECT_EQ(r.lines[5], k6);
  // The last two arguments are the maximum count and the first index: with max 1 and first 1, k1
  // at index 0 is skipped and only k2 is returned.
  r = cmd("site domain aspect get keys either \"ip 10.0.0.0/24\" 1 1");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_EQ(r.lines, std::vector<std::string>{k2});
  r = cmd("site domain aspect get keys sent \"ip 10.9.9.9\"");
  EXPECT_EQ(r.code, 304);
  EXPECT_EQ(r.text, "No matching items available in database\n");
  // The third argument must be a number; the message repeats the arguments and names the one at
  // fault.
  r = cmd("site domain aspect get keys either \"ip 10.0.0.1\" many");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.text,
            "Invalid number for max items 'many' in 'either ip 10.0.0.1 many' (argument 3)\n");
  r = cmd("site domain aspect get keys either \"ip 10.0.0.1\" 1 x");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.text, "Invalid number for first 'x' in 'either ip 10.0.0.1 1 x' (argument 4)\n");

  r = cmd("site domain aspect printf \"<%flow:ip_src%> %tva:tot%\" " + k1);
  ASSERT_EQ(r.code, 200) << r.text;
  // 600 octets shown in bits.
  EXPECT_EQ(r.text, "<10.0.0.1> 4800.00\n");
  r = cmd("site domain aspect get caption " + k2);
  EXPECT_EQ(r.text, "10.0.0.2\n");
  // The key none fits the header placeholder, which needs no item.
  r = cmd("site domain aspect printf \"%flow:ip_src.header%\" none");
  ASSERT_EQ(r.code, 200) << r.text;
  // A key the database does not hold, and a period without a database, for tva placeholders.
  const std::string absent = key("10.9.9.9");
  // A tva placeholder needs the item in the database, so a key with no item answers 404.
  r = cmd("site domain aspect printf \"%tva:tot%\" " + absent);
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.text, "Data not accessible\n");
  // A flow placeholder is rendered from the key alone, so an absent item still prints its address.
  r = cmd("site domain aspect printf \"%flow:ip_src%\" " + absent);
  EXPECT_EQ(r.text, "10.9.9.9\n");
  ok("site period select day");
  // With no day database, the tva placeholder fails before any item lookup.
  r = cmd("site domain aspect printf \"%tva:tot%\" " + k1);
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.text, "Database not found\n");
  ok("site period select hour");
  r = cmd("site domain aspect get caption 0g");
  EXPECT_EQ(r.code, 400);
  // The reported position is 1, which is where the 'g' stands in the key "0g".
  EXPECT_EQ(r.text, "Invalid hexdigit in key '0g' at 1\n");

  // composed splits a full key into its components; its reply starts with the key and the caption.
  r = cmd("site domain aspect get details composed " + k1 + " full");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_EQ(r.text.rfind("{\n\tkey: \"" + k1 + "\",\n\tcaption: 10.0.0.1,\n\tdetails: [\n", 0), 0u)
      << r.text;
  EXPECT_NE(r.text.find("component: \"ip_src\",\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("\"numeric\": \"10.0.0.1\""), std::string::npos) << r.text;
  // component takes a key for one component only; the protocol key is one byte, so the two-byte
  // 0600 is refused for its length.
  r = cmd("site domain aspect get details component 06 protocol");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_NE(r.text.find("key: \"06\",\n"), std::string::npos) << r.text;
  r = cmd("site domain aspect get details component 0600 protocol");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.text, "Key length mismatch for component protocol\n");
  r = cmd("site domain aspect get details component 06 nosuch");
  EXPECT_EQ(r.text, "No such component called 'nosuch'\n");

  r = cmd("site domain aspect list components");
  ASSERT_EQ(r.code, 200) << r.text;
  ASSERT_GT(r.lines.size(), 1u);
  // "<name> "<header caption>"" per component, the caption rendered.
  bool ip_src = false;
  for (const std::string& line : r.lines) {
    const std::size_t blank = line.find(" \"");
    ASSERT_NE(blank, std::string::npos) << line;
    EXPECT_GT(line.size(), blank + 3) << line;
    EXPECT_EQ(line.back(), '"') << line;
    ip_src |= line.rfind("ip_src \"", 0) == 0;
  }
  EXPECT_TRUE(ip_src) << r.text;
  // The raw %flow placeholders must not appear, because the captions are listed rendered.
  for (const std::string& line : r.lines) EXPECT_EQ(line.find("%flow"), std::string::npos) << line;
}

TEST_F(Queries, ExportOrbexFlow) {
  // The export needs an aspect named orbex; before it exists the reply is 404.
  Reply r = cmd("site domain aspect export orbexflow out.bin");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.text, "Aspect 'orbex' not found for site acme\n");
  ok("site domain aspect new orbex tva ip_src ip_dst port_dst protocol tcp_flags");
  // The orbex aspect is selected with each of the three units in turn, and each one gets an hour
  // database.
  for (const char* unit : {"octets", "packets", "flows"}) {
    ok(std::string("site domain aspect select orbex ") + unit);
    ok("site domain aspect set periods hour");
  }
  ok("site period select hour");
  // The hour databases exist but hold no data yet, hence 304.
  r = cmd("site domain aspect export orbexflow out.bin");
  EXPECT_EQ(r.code, 304);
  EXPECT_EQ(r.text, "No ORBEX data available\n");
  ok("site period select day");
  // No day databases were configured, so opening the first one fails.
  r = cmd("site domain aspect export orbexflow out.bin");
  EXPECT_EQ(r.code, 304);
  EXPECT_EQ(r.text, "Database for orbex_O could not be opened\n");
  // The first and third flows share all five components, so they fold into one item: 900 + 100 =
  // 1000 octets, 3 + 2 = 5 in the next field, and two flows; the SSH flow stays a second item.
  analyse({{0x0a000001, 0xc0a80001, 443, 6, 0x12, 3, 900},
           {0x0a000002, 0xc0a80002, 22, 6, 0x02, 1, 80},
           {0x0a000001, 0xc0a80001, 443, 6, 0x12, 2, 100}});
  r = cmd("site domain aspect export csv out.bin");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.text, "Unknown/unsupported format 'csv'\n");
  // Names with a path part or a parent reference are refused with 400, and nothing is written
  // under the site directory.
  for (const char* bad : {"../out.bin", "/tmp/out.bin", "a/b", ".."}) {
    r = cmd(std::string("site domain aspect export orbexflow ") + bad);
    EXPECT_EQ(r.code, 400) << bad << "\n" << r.text;
  }
  EXPECT_FALSE(std::filesystem::exists(d_.path("var/sites/acme/out.bin")));
  // The reports directory is removed first, so the successful export below also has to create it.
  std::filesystem::remove_all(d_.path("var/sites/acme/reports"));
  // The format name matches without regard to case.
  r = cmd("site domain aspect export ORBEXFLOW out.bin");
  ASSERT_EQ(r.code, 200) << r.text;
  EXPECT_EQ(r.text, "Data exported to out.bin\n");
  const std::string bytes = read_file(d_.path("var/sites/acme/reports/out.bin"));
  // Two items give two records of 80 bytes each.
  ASSERT_EQ(bytes.size(), 2u * 80);
  // Reads `width` bytes at `at` as a big-endian unsigned integer.
  const auto u = [&](std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
  };
  // The larger flow first: 10.0.0.1 -> 192.168.0.1:443/TCP, IPv4-mapped addresses.
  EXPECT_EQ(u(10, 2), 0xffffu);
  EXPECT_EQ(u(12, 4), 0x0a000001u);
  EXPECT_EQ(u(28, 4), 0xc0a80001u);
  EXPECT_EQ(u(32, 8), 1000u);
  EXPECT_EQ(u(40, 8), 5u);
  EXPECT_EQ(u(48, 8), 2u);
  // Two 8-byte values follow the flow count; the second must not be below the first, and the first
  // must not be zero.
  EXPECT_GT(u(56, 8), 0u);
  EXPECT_GE(u(64, 8), u(56, 8));
  EXPECT_EQ(u(72, 4), 443u);
  EXPECT_EQ(u(76, 2), 6u);
  EXPECT_EQ(u(78, 2), 0x12u);
  // The second record starts at offset 80 and holds the SSH flow: 80 octets, port 22, TCP flags
  // 0x02.
  EXPECT_EQ(u(80 + 32, 8), 80u);
  EXPECT_EQ(u(80 + 72, 4), 22u);
  EXPECT_EQ(u(80 + 78, 2), 0x02u);

  // A link or a directory in the reports directory is not written through.
  {
    // A temporary ofstream writes "keep" and closes at the end of the statement, so the file's
    // content can be checked after the exports.
    std::ofstream(d_.path("outside.txt")) << "keep";
    std::filesystem::create_symlink(d_.path("outside.txt"),
                                    d_.path("var/sites/acme/reports/link.bin"));
    std::filesystem::create_directory(d_.path("var/sites/acme/reports/adir"));
  }
  // Neither a link nor a directory is opened for writing: both answer 404 with the same message.
  for (const char* name : {"link.bin", "adir"}) {
    r = cmd(std::string("site domain aspect export orbexflow ") + name);
    EXPECT_EQ(r.code, 404) << name;
    EXPECT_EQ(r.text, std::string("Couldn't open destination file '") + name + "' for writing\n");
  }
  // The file the link points to keeps its content, so nothing was written through the link.
  EXPECT_EQ(read_file(d_.path("outside.txt")), "keep");

  // Administrators only.
  ok("user new plain");
  ok("user set permission user");
  ok("user set password Secret.99");
  {
    // The sites line of the user file is rewritten to "acme " with no @, making the user an
    // ordinary member of acme.
    const std::string path = d_.path("users/plain");
    std::string file = read_file(path);
    const std::size_t at = file.find("\nsites \"");
    ASSERT_NE(at, std::string::npos) << file;
    file.replace(at + 1, file.find('\n', at + 1) - at - 1, "sites \"acme \"");
    std::ofstream(path, std::ios::trunc) << file;
  }
  // The daemon reads the user files again, so the edited sites line takes effect before the login.
  ok("user reload");
  std::unique_ptr<Client> plain = d_.connect();
  ASSERT_TRUE(plain);
  ASSERT_EQ(cmd(*plain, "session login acme plain Secret.99").code, 200);
  ASSERT_EQ(cmd(*plain, "site domain select 0").code, 200);
  // An ordinary user is refused with 411, and no file is written.
  r = cmd(*plain, "site domain aspect export orbexflow mine.bin");
  EXPECT_EQ(r.code, 411) << r.text;
  EXPECT_FALSE(std::filesystem::exists(d_.path("var/sites/acme/reports/mine.bin")));
}

}  // namespace
}  // namespace qarvo::test
