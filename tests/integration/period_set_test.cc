// Period database sets seen from a client of the real daemon: the rotation thread runs from
// start-up, and `db listb` answers for the (empty) list.
#include <string>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

TEST(PeriodSets, RotationThreadRunsAndListbAnswersWithoutSets) {
  Daemon d;
  ASSERT_FALSE(d.make_root_user().empty());
  ASSERT_TRUE(d.start()) << d.log();
  ASSERT_TRUE(d.login_root()) << d.log();

  auto threads = d.command("system show threads");
  ASSERT_TRUE(threads.has_value());
  EXPECT_EQ(threads->code, 200);
  EXPECT_NE(threads->text.find("RireduThread"), std::string::npos) << threads->text;

  auto listb = d.command("db listb");
  ASSERT_TRUE(listb.has_value());
  EXPECT_EQ(listb->code, 304);
  EXPECT_EQ(listb->text, "\n");
}

}  // namespace
}  // namespace qarvo::test
