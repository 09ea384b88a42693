// The aspect record: what its components imply (direction type, states, layout), the default
// caption and header formats by display style, and the table with the built-in aspect.
#include "analysis/aspect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow/component.h"
#include "store/ldb.h"

namespace qarvo::analysis {
namespace {

// Resolves each component name through flow::find_component. An unknown name records a test
// failure but still appends a null component, so the later checks run and report too.
std::vector<KeyComponent> components(std::initializer_list<const char*> names) {
  std::vector<KeyComponent> out;
  for (const char* n : names) {
    const flow::Component* c = flow::find_component(n);
    EXPECT_NE(c, nullptr) << n;
    out.push_back({c, 0});
  }
  return out;
}

TEST(Aspect, ComponentsSetDirectionTypeStatesAndKeyLength) {
  struct Case {
    std::initializer_list<const char*> names;
    bool local;
    bool all_states;
    std::size_t length;
  };
  // Key lengths add up per component: ip gives 17 and port_src gives 2, so ip_src plus port_dst
  // gives 19. Only the protocol and port_src sets are local-direction, and all_states turns on
  // only when flow_state is among the components.
  const Case cases[] = {
      {{"ip_src", "port_dst"}, false, false, 19},
      {{"protocol"}, true, false, 1},
      {{"ip"}, false, false, 17},
      {{"port_src"}, true, false, 2},
      {{"protocol", "flow_state"}, true, true, 2},
  };
  for (const Case& c : cases) {
    Aspect a;
    a.set_components(components(c.names));
    // Each message names the first component, so a failing case can be told apart.
    EXPECT_EQ(a.local_direction, c.local) << *c.names.begin();
    EXPECT_EQ(a.all_states, c.all_states) << *c.names.begin();
    EXPECT_EQ(a.layout.length(), c.length) << *c.names.begin();
  }
}

TEST(Aspect, DefaultFormatsFollowTheDisplayStyle) {
  // The protocol component uses its name display, so the caption appends #name and the header
  // appends #name.header.
  const auto protocol = aspect_default_formats(components({"protocol"}));
  EXPECT_EQ(protocol.first, "%flow:protocol#name%");
  EXPECT_EQ(protocol.second, "%flow:protocol#name.header%");
  // octets shows its plain value (style 1).
  const auto two = aspect_default_formats(components({"protocol", "octets"}));
  // Formats for several components are joined with ", " in component order.
  EXPECT_EQ(two.first, "%flow:protocol#name%, %flow:octets%");
  EXPECT_EQ(two.second, "%flow:protocol#name.header%, %flow:octets#header%");
}

TEST(Aspect, TableStartsWithTotalAndPublishesEntries) {
  const auto table = aspect_table_create();
  // Slot 0 is filled when the table is created, before any place call, with the built-in total
  // aspect.
  ASSERT_TRUE(table->slots[0]);
  EXPECT_EQ(table->slots[0]->name, "total");
  EXPECT_EQ(table->slots[0]->caption_format, "Total");
  EXPECT_EQ(table->slots[0]->layout.length(), 1u);
  // Lookup by name ignores case: "TOTAL" finds the aspect stored as "total".
  EXPECT_EQ(aspect_find_locked(*table, "TOTAL"), table->slots[0]);
  ASSERT_TRUE(table->entry(0));
  EXPECT_EQ(table->entry(0)->itemtype, store::kItemTva);
  EXPECT_FALSE(table->entry(5));

  auto a = std::make_shared<Aspect>();
  a->name = "web";
  a->itemtype = store::kItemTvaCounter;
  // place stores the shared pointer into slot 5, and entry then returns that same aspect.
  table->place(5, a);
  ASSERT_TRUE(table->entry(5));
  EXPECT_EQ(table->entry(5)->name, "web");
  EXPECT_EQ(table->entry(5)->itemtype, store::kItemTvaCounter);
  // Placing nullptr empties the slot again.
  table->place(5, nullptr);
  EXPECT_FALSE(table->entry(5));
  // entry at kAspectSlotCount, one past the last slot, returns empty rather than failing.
  EXPECT_FALSE(table->entry(kAspectSlotCount));
}

}  // namespace
}  // namespace qarvo::analysis
