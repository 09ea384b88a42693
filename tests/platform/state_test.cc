/*
 * Checks qualify_hostname: the domain is appended with a dot only to a name without one, and a
 * null, empty or "(none)" domain leaves the name as it is.
 */
#include "platform/state.h"

#include <gtest/gtest.h>

namespace qarvo::platform {
namespace {

TEST(HostnameTest, DomainIsAppendedOnlyToBareNames) {
  struct Case {
    const char* host;
    const char* domain;
    const char* name;
  } cases[] = {
      {"vm", "example.org", "vm.example.org"},
      {"vm", "(none)", "vm"},
      {"vm", nullptr, "vm"},
      {"vm", "", "vm"},
      {"vm.lan", "example.org", "vm.lan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(qualify_hostname(c.host, c.domain), c.name);
  }
}

}  // namespace
}  // namespace qarvo::platform
