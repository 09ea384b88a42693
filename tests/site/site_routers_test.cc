/*
 * Tests how sites claim flow exporters by router prefix or by joining the everything list. Each
 * case builds two named sites in a fresh table, sets their routers through site_routers_apply, and
 * checks the result three ways: through the reference-taking owner look-up, through the routers
 * text, and through the everything list. Look-ups hand out references, so every test drops or
 * releases what it took and then checks the counts. Closing or marking a site must unlink it from
 * both the prefix table and the everything list.
 */
#include "site/site_routers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "site/site_cmd.h"

namespace qarvo::site {
namespace {

// Collects every printed message into one string so a test can search it; the bool argument is
// ignored, and each message is formatted into a 512-byte buffer, so longer messages are cut short.
class Collect : public MessageSink {
 public:
  void vprint(bool, const char* fmt, va_list ap) override {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    text += buf;
  }
  std::string text;
};

// Parses an exporter address; address_parse returning anything but 1 fails the current test, and
// an unset address is then returned.
platform::Address addr(const char* text) {
  platform::Address a;
  EXPECT_EQ(platform::address_parse(text, a), 1) << text;
  return a;
}

class SiteRouters : public ::testing::Test {
 protected:
  // The table is initialised before any site is added, so acme and beta always take the first free
  // slots after the administrative site.
  void SetUp() override {
    ASSERT_TRUE(site_table_init().ok());
    a_ = add("acme");
    b_ = add("beta");
  }
  void TearDown() override { site_table_clear(); }

  SitePtr add(const char* name) {
    auto s = std::make_shared<Site>();
    s->select_name = name;
    s->visual_name = name;
    EXPECT_TRUE(site_table_add(s).ok());
    return s;
  }
  // Clears the sink first so out_.text holds only this call's messages.
  Status apply(const SitePtr& s, const char* arg) {
    out_.text.clear();
    return site_routers_apply(s, arg, out_);
  }
  // The name of the site owning the exporter ("" for none); the reference the
  // look-up takes is dropped again.
  std::string owner(const char* exporter) {
    SitePtr s = site_acquire_by_router(addr(exporter));
    if (!s) return "";
    EXPECT_GE(s->references(), 1u);
    s->drop_reference();
    return s->select_name;
  }

  SitePtr a_, b_;
  Collect out_;
};

TEST_F(SiteRouters, LongestPrefixPicksTheSite) {
  ASSERT_TRUE(apply(a_, "10.0.0.0/8").ok()) << out_.text;
  ASSERT_TRUE(apply(b_, "10.1.0.0/16").ok()) << out_.text;
  ASSERT_TRUE(apply(b_, "192.0.2.7").ok()) << out_.text;
  struct Case {
    const char* exporter;
    const char* site;
  };
  const Case cases[] = {{"10.2.3.4", "acme"},  {"10.1.9.9", "beta"}, {"192.0.2.7", "beta"},
                        {"192.0.2.8", ""},     {"2001:db8::1", ""}};
  for (const Case& c : cases) EXPECT_EQ(owner(c.exporter), c.site) << c.exporter;
  // Entries are listed in the order they were added, separated by single spaces, and a single
  // address is printed without a length.
  EXPECT_EQ(site_routers_text(*a_), "10.0.0.0/8");
  EXPECT_EQ(site_routers_text(*b_), "10.1.0.0/16 192.0.2.7");
  // "none" removes only this site's routers.
  ASSERT_TRUE(apply(b_, "none").ok()) << out_.text;
  EXPECT_EQ(site_routers_text(*b_), "");
  EXPECT_EQ(owner("10.1.9.9"), "acme");
  // A prefix length beyond 32 is rejected.
  EXPECT_FALSE(apply(a_, "10.0.0.0/99").ok());
}

TEST_F(SiteRouters, EverythingTwiceThenAPrefixTakesTheSiteOff) {
  ASSERT_TRUE(apply(a_, "10.0.0.0/8").ok());
  // Joining the everything list drops the site's own prefixes.
  ASSERT_TRUE(apply(a_, "everything").ok());
  EXPECT_NE(out_.text.find("Added site acme to everything list"), std::string::npos) << out_.text;
  // The site's routers went with it.
  EXPECT_EQ(owner("10.2.3.4"), "");
  EXPECT_EQ(site_routers_text(*a_), "everything");
  // "ALL" and, below, "any" are taken as the same request as "everything"; a repeat is accepted
  // but changes nothing.
  ASSERT_TRUE(apply(a_, "ALL").ok());
  EXPECT_NE(out_.text.find("Ignoring addition of site acme to everything list as it is already on "
                           "it"),
            std::string::npos)
      << out_.text;
  ASSERT_TRUE(apply(b_, "any").ok());
  auto all = sites_acquire_everything();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], b_);  // new ones go to the head
  EXPECT_EQ(all[1], a_);
  for (auto& s : all) s->drop_reference();
  // Any prefix takes the site off the everything list, and its routers text then shows only the
  // new prefix.
  ASSERT_TRUE(apply(a_, "172.16.0.0/12").ok());
  EXPECT_NE(out_.text.find("Removed site acme from everything list"), std::string::npos)
      << out_.text;
  EXPECT_EQ(site_routers_text(*a_), "172.16.0.0/12");
  all = sites_acquire_everything();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], b_);
  all[0]->drop_reference();
}

TEST_F(SiteRouters, ClosingASiteUnlinksItEverywhere) {
  ASSERT_TRUE(apply(a_, "everything").ok());
  ASSERT_TRUE(apply(b_, "10.0.0.0/8").ok());
  std::string message;
  // Each close removes that site from the everything list and from the router table, so no
  // exporter resolves afterwards.
  ASSERT_TRUE(site_close(a_, "/nonexistent", message).ok());
  ASSERT_TRUE(site_close(b_, "/nonexistent", message).ok());
  EXPECT_TRUE(sites_acquire_everything().empty());
  EXPECT_EQ(owner("10.2.3.4"), "");
  // A new site in the freed slot inherits nothing.
  SitePtr c = add("gamma");
  EXPECT_EQ(site_routers_text(*c), "");
  EXPECT_TRUE(sites_acquire_everything().empty());
}

TEST_F(SiteRouters, BatchLookUpHoldsOneReferencePerSite) {
  ASSERT_TRUE(apply(a_, "10.0.0.0/8").ok()) << out_.text;
  ASSERT_TRUE(apply(b_, "10.1.0.0/16").ok()) << out_.text;
  SitePtr c = add("gamma");
  SitePtr gone = add("delta");
  ASSERT_TRUE(apply(c, "everything").ok()) << out_.text;
  ASSERT_TRUE(apply(gone, "192.0.2.0/24").ok()) << out_.text;
  site_routers_mark_for_destruction(*gone);
  // Repeats in a row (one router sending a burst) share one look-up.
  const platform::Address batch[] = {addr("10.2.3.4"),  addr("10.1.9.9"), addr("10.1.9.9"),
                                     addr("10.2.3.5"),  addr("192.0.2.8"), addr("192.0.2.8"),
                                     addr("10.1.0.1"),  addr("2001:db8::1")};
  const char* const want[] = {"acme", "beta", "beta", "acme", "", "", "beta", ""};
  // site_of(i) gives an index into held(), or kNone. everything() holds indexes into held() as
  // well. Each site is held once however often it matches: acme is matched three times here but
  // keeps one reference.
  SiteBatch sb;
  for (int round = 0; round < 2; ++round) {  // the second acquire lets the first batch go
    sb.acquire(batch, std::size(batch));
    for (std::size_t i = 0; i < std::size(batch); ++i) {
      const std::uint16_t k = sb.site_of(i);
      const std::string name = k == SiteBatch::kNone ? "" : sb.held().at(k)->select_name;
      EXPECT_EQ(name, want[i]) << i;
    }
    // Three held sites are acme, beta and gamma, with gamma also listed as the only everything
    // site. A second acquire releases the first batch, so the counts stay at one rather than
    // rising to two.
    ASSERT_EQ(sb.held().size(), 3u);
    ASSERT_EQ(sb.everything().size(), 1u);
    EXPECT_EQ(sb.held().at(sb.everything()[0]), c);
    for (const SitePtr& s : {a_, b_, c}) EXPECT_EQ(s->references(), 1u) << s->select_name;
    EXPECT_EQ(gone->references(), 0u);
  }
  sb.release();
  EXPECT_TRUE(sb.held().empty());
  for (const SitePtr& s : {a_, b_, c}) EXPECT_EQ(s->references(), 0u) << s->select_name;
  // An everything site that is also a router's site is held once.
  ASSERT_TRUE(apply(a_, "everything").ok()) << out_.text;
  ASSERT_TRUE(apply(b_, "10.0.0.0/8").ok()) << out_.text;
  sb.acquire(batch, 2);
  ASSERT_EQ(sb.held().size(), 3u);
  EXPECT_EQ(sb.held().at(sb.site_of(0)), b_);
  ASSERT_EQ(sb.everything().size(), 2u);
  EXPECT_EQ(sb.held().at(sb.everything()[0]), a_);  // the head: the last one added
  EXPECT_EQ(sb.held().at(sb.everything()[1]), c);
  for (const SitePtr& s : {a_, b_, c}) EXPECT_EQ(s->references(), 1u) << s->select_name;
}

}  // namespace
}  // namespace qarvo::site
