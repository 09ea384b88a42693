// Aspect key layouts (golden bytes per component combination, masks, restrictions) and
// key_to_flow as their inverse, including keys with bad prefix bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/aspect_key.h"
#include "analysis/key_to_flow.h"
#include "common/message_sink.h"
#include "flow/component.h"
#include "flow/flow_record.h"

namespace qarvo::analysis {
namespace {

using flow::FlowRecord;

// Collects everything printed through the sink into one string, so the tests can compare the exact
// error text that key_to_flow reports. The bool argument is ignored.
class TextSink : public MessageSink {
 public:
  // Each call formats into a 1024-byte stack buffer and appends the result. vsnprintf cuts a
  // single message at 1023 characters, which is ample for the one-line messages checked below.
  void vprint(bool, const char* fmt, va_list ap) override {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    text += buf;
  }
  std::string text;
};

// "ip_src/24 port_dst" -> components with masks.
std::vector<KeyComponent> parse_layout(std::string_view text) {
  // Splits the text at single blanks. A word may end in "/N", where N is read as a decimal mask;
  // words without a slash keep KeyComponent's default mask. For example, "ip_src/24 port_dst"
  // gives {ip_src, 24} and {port_dst, default}.
  std::vector<KeyComponent> out;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    std::string_view word = text.substr(0, blank);
    // When no blank is left, the last word is taken and the remaining text becomes empty, which
    // ends the loop.
    text = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
    KeyComponent kc;
    const std::size_t slash = word.find('/');
    if (slash != std::string_view::npos) {
      // std::stoul throws on a non-numeric mask, so a malformed layout fails the test with an
      // exception.
      kc.mask = static_cast<std::uint32_t>(std::stoul(std::string(word.substr(slash + 1))));
      word = word.substr(0, slash);
    }
    kc.component = flow::find_component(word);
    // EXPECT rather than ASSERT: an unknown name is reported, but its null component is still
    // pushed, and later dereferences of it are not guarded.
    EXPECT_NE(kc.component, nullptr) << word;
    out.push_back(kc);
  }
  return out;
}

// Renders n bytes as lowercase two-digit hex, in memory order. The golden strings below are
// written in this form, so byte order is visible, e.g. port 443 stored little-endian shows as
// "bb01".
std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  // Two hex digits plus the terminating NUL that snprintf always writes.
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The prefix is set after slot_set, so it replaces whatever prefix slot_set stored. If the address
// does not parse, ASSERT_EQ returns from this helper early and the slot is left unchanged.
void set_v6(flow::AddressSlot& slot, const char* text, std::uint8_t prefix) {
  platform::Address a;
  ASSERT_EQ(platform::address_parse(text, a), 1) << text;
  flow::slot_set(slot, a);
  slot.prefix = prefix;
}

// An IPv4 TCP flow with every field the layouts below read set to a distinct value.
FlowRecord sample_v4() {
  // Each value differs from its neighbours and has distinct bytes, so a swapped field or a
  // byte-order slip changes the golden hex. For instance, port_dst 51000 = 0xc738 must appear as
  // "38c7".
  FlowRecord r = flow::flow_record_prototype();
  flow::slot_set_ipv4(r.ip_src, 0x0a010203u);       // 10.1.2.3
  flow::slot_set_ipv4(r.ip_dst, 0xc0a80709u);       // 192.168.7.9
  // The golden rows show that an IPv4 slot's prefix byte counts the 96 mapped bits: this /24
  // network reads back as prefix 120 (0x78), and a host address as 128 (0x80).
  flow::slot_set_ipv4(r.ip_net_src, 0x0a010200u, 24);
  flow::slot_set_ipv4(r.ip_net_dst, 0xc0a80000u, 16);
  r.port_src = 443;
  r.port_dst = 51000;  // c738
  r.protocol = 6;
  r.asn_src = 0x00010005;  // AS1.5
  r.asn_dst = 64512;       // fc00
  r.interface_in = 70000;  // 0x00011170
  r.interface_out = 3;
  r.tcp_flags = 0x12;
  r.tos = 0x10;
  r.domain_src = 7;
  r.domain_dst = 0x01020304;
  r.application = 9;
  r.flow_state = 'A';
  r.aspect = 5;
  r.packets = 0x0102030405060708ull;
  r.icmp = 0x0800;
  return r;
}

FlowRecord sample_v6() {
  // Starts from the IPv4 sample, so every non-address field keeps its v4 value. ip_net_dst stays
  // an IPv4-mapped /16 even though ip_version becomes 6.
  FlowRecord r = sample_v4();
  r.ip_version = 6;
  set_v6(r.ip_src, "2001:db8:1:2::5", 128);
  set_v6(r.ip_dst, "fe80::1", 128);
  set_v6(r.ip_net_src, "2001:db8::", 48);
  // 0x000abcde is expected in the key as "debc0a00", i.e. four bytes little-endian.
  r.flowlabel = 0x000abcde;
  r.protocol = 17;
  return r;
}

// The 16-byte IPv4-mapped forms of sample_v4's ip_src and ip_dst. Each unmasked address component
// adds a prefix byte after these 16 bytes.
constexpr char kV4Src[] = "00000000000000000000ffff0a010203";
constexpr char kV4Dst[] = "00000000000000000000ffffc0a80709";

// side picks the source (0) or destination (1) half of a direction-neutral component such as "ip"
// or "port". side_hex is the whole expected key for that side.
struct LayoutCase {
  std::string_view layout;
  bool v6;
  int side;
  std::string side_hex;
};

TEST(KeyLayout, GoldenBytes) {
  const LayoutCase kCases[] = {
      // address with mask, port, protocol
      {"ip_src/24 port_dst protocol", false, 0, "00000000000000000000ffff0a01020078" "38c7" "06"},
      {"ip_src", false, 0, std::string(kV4Src) + "80"},
      {"ip", false, 1, std::string(kV4Dst) + "80"},
      {"ip/16", false, 1, "00000000000000000000ffffc0a8000070"},
      // a mask wider than the address's own prefix keeps the prefix
      {"ip_net_src/28", false, 0, "00000000000000000000ffff0a01020078"},
      {"ip_net_src", false, 0, "00000000000000000000ffff0a01020078"},
      {"ip_src/64", true, 0, "20010db8000100020000000000000000" "40"},
      {"ip_src/24", true, 0, "20010d00000000000000000000000000" "18"},
      // an IPv6 mask above 32 leaves IPv4 hosts whole
      {"ip_src/64", false, 0, std::string(kV4Src) + "80"},
      {"ip_net_src/0", true, 0, "20010db8000000000000000000000000" "30"},
      // ports in host byte order: 443 is bb 01
      {"port", false, 0, "bb01"},
      {"port", false, 1, "38c7"},
      {"port_src/65280", false, 0, "0001"},
      {"protocol port_src port_dst", false, 0, "06" "bb01" "38c7"},
      {"asn_src asn_dst", false, 0, "05000100" "00fc0000"},
      {"asn", false, 1, "00fc0000"},
      {"asn_src/65535", false, 0, "05000000"},
      {"interface_in interface_out", false, 0, "70110100" "03000000"},
      {"interface", false, 1, "03000000"},
      {"tcp_flags", false, 0, "12"},
      {"tcp_flags/2", false, 0, "02"},
      {"tos flow_state application aspect", false, 0, "10" "41" "09" "05"},
      {"domain_src domain_dst", false, 0, "07000000" "04030201"},
      {"domain", false, 1, "04030201"},
      {"ip_mask_src ip_mask_dst", false, 0, "18" "10"},
      {"ip_mask", false, 1, "10"},
      {"ip_mask_src/16", false, 0, "10"},
      {"ip_mask_src", true, 0, "30"},
      {"packets", false, 0, "0807060504030201"},
      {"packets/4294967295", false, 0, "0807060500000000"},
      {"flowlabel", true, 0, "debc0a00"},
      {"ip_src/24 ip_dst/8 port_src port_dst", false, 0,
       "00000000000000000000ffff0a010200" "78" "00000000000000000000ffffc0000000" "68" "bb01" "38c7"},
      {"ip/24 port protocol", false, 1, "00000000000000000000ffffc0a80700" "78" "38c7" "06"},
  };
  // Golden rows, worked: "ip_src/24 ..." clears the last address byte and stores prefix 96+24 =
  // 120 (0x78). "port_src/65280" keeps 0x01bb & 0xff00 = 0x0100, i.e. "0001". "ip_mask_src/16"
  // turns prefix 120 into 24, and 24 & 16 = 16 (0x10). "packets/4294967295" keeps only the low
  // four bytes.
  for (const LayoutCase& c : kCases) {
    SCOPED_TRACE(c.layout);
    const auto comps = parse_layout(c.layout);
    const KeyLayout layout = KeyLayout::compile(comps);
    ASSERT_TRUE(layout.collectable());
    const FlowRecord r = c.v6 ? sample_v6() : sample_v4();
    EXPECT_TRUE(layout.admits(r));
    std::uint8_t key[kKeyBufferSize];
    // The 0xee fill makes any byte that build leaves unwritten inside the layout length show up in
    // the hex comparison.
    std::memset(key, 0xee, sizeof key);
    // build returns the number of key bytes written. It must equal both the expected hex length
    // and layout.length(), since only that many bytes are compared.
    ASSERT_EQ(layout.build(r, c.side, key), c.side_hex.size() / 2);
    EXPECT_EQ(hex(key, layout.length()), c.side_hex);
  }
}

TEST(KeyLayout, SidesAndLength) {
  // 16 address bytes plus one prefix byte for ip_src, plus 2 for port_dst, gives 19. Neither
  // component is direction-neutral, so there is no second side.
  const KeyLayout a = KeyLayout::compile(parse_layout("ip_src port_dst"));
  EXPECT_EQ(a.length(), 19u);
  EXPECT_FALSE(a.has_side1());
  const KeyLayout b = KeyLayout::compile(parse_layout("protocol"));
  EXPECT_FALSE(b.has_side1());
  // A single direction-neutral component (port, ip_xlate) is enough to give the layout a side 1.
  // protocol alone is not.
  EXPECT_TRUE(KeyLayout::compile(parse_layout("protocol port")).has_side1());
  EXPECT_TRUE(KeyLayout::compile(parse_layout("ip_src ip_xlate")).has_side1());
}

TEST(KeyLayout, Restrictions) {
  struct Case {
    std::string_view layout;
    int ip_version;
    int protocol;
    bool admitted;
  };
  // Rows show that admits checks the record's ip_version and protocol against what each component
  // needs. Ports are admitted here for protocols 6, 17 and 132 but not 1. tcp_flags needs 6, icmp4
  // needs v4 with protocol 1, and tos needs v4 while flowlabel needs v6. When two components need
  // different versions or protocols, no record can satisfy both.
  constexpr Case kCases[] = {
      {"port", 4, 6, true},          {"port", 4, 17, true},        {"port", 6, 132, true},
      {"port", 4, 1, false},         {"port_xlate_dst", 4, 47, false},
      {"tcp_flags", 4, 6, true},     {"tcp_flags", 4, 17, false},
      {"port tcp_flags", 4, 17, false}, {"port tcp_flags", 6, 6, true},
      {"icmp4", 4, 1, true},         {"icmp4", 6, 1, false},       {"icmp4", 4, 58, false},
      {"icmp6", 6, 58, true},        {"icmp6", 4, 58, false},
      {"tos", 4, 0, true},           {"tos", 6, 6, false},
      {"flowlabel", 6, 6, true},     {"flowlabel", 4, 6, false},
      // excluding each other: never admitted
      {"tos flowlabel", 4, 6, false}, {"tos flowlabel", 6, 6, false},
      {"icmp4 port", 4, 1, false},   {"icmp4 port", 4, 6, false},
      {"ip_src protocol", 6, 255, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.layout) + " v" + std::to_string(c.ip_version) + " p" +
                 std::to_string(c.protocol));
    // Only the version and protocol vary, so the outcome depends on those two fields alone.
    FlowRecord r = sample_v4();
    r.ip_version = static_cast<std::uint8_t>(c.ip_version);
    r.protocol = static_cast<std::uint8_t>(c.protocol);
    EXPECT_EQ(KeyLayout::compile(parse_layout(c.layout)).admits(r), c.admitted);
  }
}

TEST(KeyLayout, TooLongOrTooManyIsNeverCollected) {
  // 3 x 67 + 3 x 17 = 252 fits; one more byte does not.
  const auto fits = parse_layout("asa_username ip_src ip_dst ip_lo");
  std::vector<KeyComponent> comps = fits;
  // Prepending the first component twice gives three asa_username fields: 3 × 67 plus the three
  // 17-byte addresses makes 252.
  comps.insert(comps.begin(), fits[0]);
  comps.insert(comps.begin(), fits[0]);
  EXPECT_EQ(KeyLayout::compile(comps).length(), 252u);
  EXPECT_TRUE(KeyLayout::compile(comps).collectable());
  comps.push_back(parse_layout("protocol")[0]);
  comps.push_back(parse_layout("tos")[0]);
  comps.push_back(parse_layout("tcp_flags")[0]);
  comps.push_back(parse_layout("aspect")[0]);
  // Four one-byte components raise the total to exactly 256, which is still collectable. The next
  // one-byte component (direction) makes 257, and such a layout is then neither collectable nor
  // admits any record.
  EXPECT_EQ(KeyLayout::compile(comps).length(), 256u);
  EXPECT_TRUE(KeyLayout::compile(comps).collectable());
  comps.push_back(parse_layout("direction")[0]);
  const KeyLayout over = KeyLayout::compile(comps);
  EXPECT_EQ(over.length(), 257u);
  EXPECT_FALSE(over.collectable());
  EXPECT_FALSE(over.admits(sample_v4()));

  // Seventeen copies of a one-byte component fail on the component count, not the length. Sixteen
  // copies are collectable.
  std::vector<KeyComponent> many(17, parse_layout("protocol")[0]);
  EXPECT_FALSE(KeyLayout::compile(many).collectable());
  many.pop_back();
  EXPECT_TRUE(KeyLayout::compile(many).collectable());
}

// A random record whose addresses are all of one family, with valid prefixes.
FlowRecord random_record(std::mt19937& rng) {
  // The prototype supplies the bytes before ip_src. Everything from ip_src to the end of the
  // record, padding included, is random.
  FlowRecord r = flow::flow_record_prototype();
  auto* bytes = reinterpret_cast<std::uint8_t*>(&r);
  const std::size_t start = offsetof(FlowRecord, ip_src);
  for (std::size_t i = start; i < sizeof r; ++i) bytes[i] = static_cast<std::uint8_t>(rng());
  const bool v6 = rng() & 1;
  r.ip_version = v6 ? 6 : 4;
  // All twelve address slots are made the same family, so each slot agrees with the record's
  // ip_version.
  for (flow::AddressSlot* s : {&r.ip_src, &r.ip_dst, &r.ip_net_src, &r.ip_net_dst, &r.ip_lo,
                               &r.ip_hi, &r.ip_nexthop, &r.ip_bgp_nexthop, &r.exporter_ip,
                               &r.mpls_top_label_ip, &r.ip_xlate_src, &r.ip_xlate_dst}) {
    if (v6) {
      // Forcing the first byte into 0x20..0x3f makes it nonzero, so the slot can never match the
      // ::ffff: mapped pattern. Its prefix is anywhere from 0 to 128.
      s->addr[0] = static_cast<std::uint8_t>(0x20 | (s->addr[0] & 0x1f));  // not IPv4-mapped
      s->prefix = static_cast<std::uint8_t>(rng() % 129);
    } else {
      // Mapped form: ten zero bytes, then ff ff, then four random bytes. The prefix is 96 plus
      // 0..32, i.e. a valid IPv4 length counted over 128 bits.
      std::memset(s->addr, 0, 10);
      s->addr[10] = s->addr[11] = 0xff;
      s->prefix = static_cast<std::uint8_t>(96 + rng() % 33);
    }
    s->size = 16;
    std::memset(s->pad, 0, sizeof s->pad);
  }
  return r;
}

// The key bytes field by field as the layout rules state them, without merged copies or
// ready-made masks: what the builder must match byte for byte.
std::string reference_key(std::span<const KeyComponent> comps, const FlowRecord& r, int side) {
  // Works straight from the raw record bytes at each component's offset and width, one component
  // after another, in layout order.
  const auto* base = reinterpret_cast<const std::uint8_t*>(&r);
  std::vector<std::uint8_t> key;
  for (const KeyComponent& k : comps) {
    const flow::Component& c = *k.component;
    // Side 0 reads the component's offset, any other side reads offset_dst.
    const std::uint8_t* from = base + (side == 0 ? c.offset : c.offset_dst);
    std::vector<std::uint8_t> field(from, from + c.width);
    switch (c.type) {
      case flow::ValueType::kAddress: {
        // Mask 0 means unmasked: all 17 bytes, including whatever prefix byte is stored, are
        // copied unchanged.
        if (k.mask == 0) break;
        static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // The family is judged from the slot's own first 12 bytes, not from r.ip_version, so a
        // mapped slot in a v6 record is still capped as IPv4.
        const bool v4 = std::memcmp(from, kMapped, 12) == 0;
        const unsigned cap = v4 ? 96 + std::min(k.mask, 32u) : std::min(k.mask, 128u);
        const unsigned prefix = std::min<unsigned>(from[16], cap);
        for (unsigned bit = prefix; bit < 128; ++bit) {
          field[bit / 8] = static_cast<std::uint8_t>(field[bit / 8] & ~(0x80u >> (bit % 8)));
        }
        field[16] = static_cast<std::uint8_t>(prefix);
        break;
      }
      case flow::ValueType::kPrefixLength: {
        unsigned v = field[0];
        // For IPv4 records the stored length is made relative to the 32-bit address, and a stored
        // value below 96 becomes 0. Stored 120 becomes 24; with mask 16 that gives 24 & 16 = 16.
        if (r.ip_version == 4) v = v >= 96 ? v - 96 : 0;
        field[0] = static_cast<std::uint8_t>(v & (k.mask != 0 ? k.mask : 0xffu));
        break;
      }
      case flow::ValueType::kU8:
      case flow::ValueType::kU16:
      case flow::ValueType::kU32:
      case flow::ValueType::kU64:
      case flow::ValueType::kAsn:
      case flow::ValueType::kPort:
      case flow::ValueType::kDomainId:
      case flow::ValueType::kInterface:
        // Little-endian: byte i of the value ANDed with byte i of the 32-bit mask.
        if (k.mask == 0) break;
        for (std::size_t i = 0; i < field.size(); ++i) {
          // The test i < 4 keeps the shift below 32 bits; bytes 4 and above are always zeroed by a
          // nonzero mask. So packets with mask 0xffffffff keeps its low four bytes and clears the
          // other four.
          field[i] = static_cast<std::uint8_t>(field[i] & (i < 4 ? k.mask >> (8 * i) : 0));
        }
        break;
      default:
        break;
    }
    key.insert(key.end(), field.begin(), field.end());
  }
  return hex(key.data(), key.size());
}

TEST(KeyLayout, AgreesWithTheFieldByFieldRules) {
  // Random layouts of up to kMaxAspectComponents components (the same one may come twice),
  // including long texts, the fields at the very end of the record and runs of adjacent fields
  // (a component followed by its record neighbours), masked or not, on records with any
  // address prefix byte.
  std::mt19937 rng(1213);
  // Components are drawn by table index. The neighbours loop takes the entries that follow in the
  // table, which the test treats as adjacent record fields, and stops at the end of the table.
  const auto table = flow::component_table();
  int built = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<KeyComponent> comps;
    // n counts up to kMaxAspectComponents, but a run of neighbours can overshoot it, hence the
    // resize below.
    const int n = 1 + static_cast<int>(rng() % kMaxAspectComponents);
    while (static_cast<int>(comps.size()) < n) {
      std::size_t i = rng() % table.size();
      const int neighbours = rng() % 4 == 0 ? static_cast<int>(rng() % 5) : 0;
      for (int j = 0; j <= neighbours && i < table.size(); ++j, ++i) {
        // Two thirds of the components are unmasked. The rest get either a small mask (0..139,
        // around address prefix lengths) or any 32-bit value.
        const std::uint32_t mask = rng() % 3 != 0 ? 0u
                                   : rng() % 2 == 0 ? static_cast<std::uint32_t>(rng() % 140)
                                                    : static_cast<std::uint32_t>(rng());
        comps.push_back({&table[i], mask});
      }
    }
    if (comps.size() > kMaxAspectComponents) comps.resize(kMaxAspectComponents);
    const KeyLayout layout = KeyLayout::compile(comps);
    if (!layout.collectable()) continue;
    FlowRecord r = random_record(rng);
    // Half the time the ip_src or ip_dst prefix byte is set to any value, including ones above
    // 128, to exercise the clamping rule.
    if (rng() % 2 == 0) r.ip_src.prefix = static_cast<std::uint8_t>(rng());
    if (rng() % 2 == 0) r.ip_dst.prefix = static_cast<std::uint8_t>(rng());
    for (int side = 0; side < 2; ++side) {
      std::uint8_t key[kKeyBufferSize];
      // The 0xa5 fill makes unwritten bytes visible, as in the golden test.
      std::memset(key, 0xa5, sizeof key);
      const std::size_t len = layout.build(r, side, key);
      std::string names;
      for (const KeyComponent& k : comps) {
        names += std::string(k.component->name) + "/" + std::to_string(k.mask) + " ";
      }
      const std::string want = reference_key(comps, r, side);
      ASSERT_EQ(len, want.size() / 2) << names;
      ASSERT_EQ(hex(key, len), want) << names << "side " << side;
      ++built;
    }
  }
  // built rises once per side, so the threshold means more than 1000 of the 4000 layouts were
  // collectable.
  EXPECT_GT(built, 2000);  // most random layouts fit in a key
}

TEST(KeyLayout, ShapeKernelsAgreeWithTheGeneralSteps) {
  // Short random layouts (1-5 components, neighbours in record order now and then, masks on a
  // third) reach every straight-line kernel; on random records, whose address slots are each
  // IPv4-mapped or not and sometimes carry any prefix byte, build and the general step loops
  // write the same key, which is also the field-by-field key.
  std::mt19937 rng(4217);
  const auto table = flow::component_table();
  // Indexed by shape id. A shape is marked only when a side runs without a fixed plan (plan < 0).
  std::vector<bool> seen(KeyLayout::kShapeCount, false);
  for (int round = 0; round < 20000; ++round) {
    std::vector<KeyComponent> comps;
    const int n = 1 + static_cast<int>(rng() % 5);
    while (static_cast<int>(comps.size()) < n) {
      std::size_t i = rng() % table.size();
      const int neighbours = rng() % 4 == 0 ? static_cast<int>(rng() % 3) : 0;
      for (int j = 0; j <= neighbours && i < table.size(); ++j, ++i) {
        const std::uint32_t mask = rng() % 3 != 0 ? 0u
                                   : rng() % 2 == 0 ? static_cast<std::uint32_t>(rng() % 140)
                                                    : static_cast<std::uint32_t>(rng());
        comps.push_back({&table[i], mask});
      }
    }
    const KeyLayout layout = KeyLayout::compile(comps);
    if (!layout.collectable()) continue;
    std::string names;
    for (const KeyComponent& k : comps) {
      names += std::string(k.component->name) + "/" + std::to_string(k.mask) + " ";
    }
    for (int trial = 0; trial < 4; ++trial) {
      FlowRecord r = random_record(rng);
      for (flow::AddressSlot* slot : {&r.ip_src, &r.ip_dst, &r.ip_net_src, &r.ip_net_dst,
                                      &r.ip_nexthop, &r.exporter_ip}) {
        // Flips the slot's family: a mapped slot loses its ff ff, and an unmapped one is cleared
        // to ::ffff: plus its last four bytes. As a result, slots in one record disagree with each
        // other and with ip_version.
        if (rng() % 3 == 0) {  // the other family than the record's
          const bool mapped = slot->addr[10] == 0xff && slot->addr[0] == 0;
          std::memset(slot->addr, 0, 10);
          slot->addr[10] = slot->addr[11] = mapped ? 0x00 : 0xff;
        }
        if (rng() % 2 == 0) slot->prefix = static_cast<std::uint8_t>(rng());
      }
      for (int side = 0; side < 2; ++side) {
        if (layout.plan(side) < 0) seen[layout.shape(side)] = true;
        std::uint8_t fast[kKeyBufferSize];
        std::uint8_t general[kKeyBufferSize];
        // Different fills for the two buffers, so a byte that neither writer touches still makes
        // the comparison fail.
        std::memset(fast, 0x5a, sizeof fast);
        std::memset(general, 0xa5, sizeof general);
        const std::size_t len = layout.build(r, side, fast);
        // build_general must write the same length, and the same bytes, as the dispatched kernel.
        // Both must also match reference_key.
        ASSERT_EQ(layout.build_general(r, side, general), len);
        ASSERT_EQ(hex(fast, len), hex(general, len))
            << names << "side " << side << " shape " << layout.shape(side);
        ASSERT_EQ(hex(fast, len), reference_key(comps, r, side)) << names << "side " << side;
      }
    }
  }
  // Every kernel is reached: a shape has some step, and a masked one a wide step.
  std::vector<bool> kernels(KeyLayout::kShapeCount, false);
  // Expected reachable shapes: index 0, and every count of wide steps w and address steps a with
  // at least one step. A masked variant is expected only when there is a wide step. seen must
  // equal this set exactly, so an unreachable shape id that turns up fails too.
  kernels[0] = true;
  for (unsigned w = 0; w <= KeyLayout::kMaxShapeWide; ++w) {
    for (unsigned a = 0; a <= KeyLayout::kMaxShapeAddresses; ++a) {
      if (w + a == 0) continue;
      kernels[KeyLayout::shape_id(w, a, false)] = true;
      if (w > 0) kernels[KeyLayout::shape_id(w, a, true)] = true;
    }
  }
  for (unsigned shape = 0; shape < KeyLayout::kShapeCount; ++shape) {
    EXPECT_EQ(seen[shape], kernels[shape]) << "shape " << shape;
  }
}

// A record for the kernel comparisons: random fields, and address slots each IPv4-mapped or not
// whatever the record's version, some with any prefix byte.
FlowRecord mixed_record(std::mt19937& rng) {
  // Only ip_src and ip_dst are flipped and re-prefixed here, since the fixed plans read just those
  // addresses.
  FlowRecord r = random_record(rng);
  for (flow::AddressSlot* slot : {&r.ip_src, &r.ip_dst}) {
    if (rng() % 3 == 0) {
      const bool mapped = slot->addr[10] == 0xff && slot->addr[0] == 0;
      std::memset(slot->addr, 0, 10);
      slot->addr[10] = slot->addr[11] = mapped ? 0x00 : 0xff;
    }
    if (rng() % 2 == 0) slot->prefix = static_cast<std::uint8_t>(rng());
  }
  return r;
}

TEST(KeyLayout, FixedPlansAgreeWithTheGeneralSteps) {
  // The common sides run kernels with their offsets built in. Each row: a layout and the plan
  // each side runs (-1: none). Every layout is also tried with random masks on its integer
  // components (the masked kernel, same plan). On random records build, the general step loops
  // and the field-by-field rules give the same key.
  struct Case {
    std::string_view layout;
    int side0;
    int side1;
  };
  // Each row pins the plan number build chooses per side. In a row such as "ip/24 port protocol",
  // side 0 uses the source fields and side 1 the destination fields, so the two sides get
  // different plans (3 and 6).
  const Case cases[] = {
      {"ip_src/24", 0, 0},
      {"ip_dst/8", 1, 1},
      {"ip/16", 0, 1},
      {"ip_src/24 ip_dst/20", 2, 2},
      {"ip_src/120 port_src protocol", 3, 3},
      {"ip_src/24 port_dst protocol", 4, 4},
      {"ip_dst/24 port_src protocol", 5, 5},
      {"ip_dst/1 port_dst protocol", 6, 6},
      {"ip/24 port protocol", 3, 6},
      {"ip_src/24 port_dst protocol tos", 4, 4},  // the same steps: protocol and tos in one copy
      {"port_src protocol", 7, 7},
      {"port_dst protocol", 8, 8},
      {"port protocol", 7, 8},
      {"port_src", 9, 9},
      {"port", 9, 10},
      {"port_dst", 10, 10},
      {"protocol", 11, 11},
      {"ip_src port_dst protocol", -1, -1},  // unmasked address: plain copies
      {"port_dst ip_src/24 protocol", -1, -1},
      {"ip_dst/24 ip_src/24", -1, -1},
      {"ip_src/24 port_dst", -1, -1},
      {"ip_src/24 port_dst protocol tcp_flags", -1, -1},
      {"protocol port_dst", -1, -1},
      {"ip/24 port_dst protocol", 4, 6},
  };
  std::mt19937 rng(5521);
  std::vector<std::array<bool, 2>> reached(KeyLayout::kPlanCount, {false, false});
  for (const Case& c : cases) {
    for (bool masked : {false, true}) {
      std::vector<KeyComponent> comps = parse_layout(c.layout);
      for (KeyComponent& k : comps) {
        if (masked && k.component->type != flow::ValueType::kAddress) {
          // Addresses are left unmasked-as-parsed; only integer components get random masks.
          // Clearing the lowest bit keeps the mask from being all ones.
          k.mask = static_cast<std::uint32_t>(rng()) & 0xfffffffeu;  // never all ones
        }
      }
      const KeyLayout layout = KeyLayout::compile(comps);
      ASSERT_TRUE(layout.collectable()) << c.layout;
      for (int side = 0; side < 2; ++side) {
        const int plan = layout.plan(side);
        EXPECT_EQ(plan, side == 0 ? c.side0 : c.side1) << c.layout << " side " << side;
        if (plan >= 0) {
          // Index 1 records runs whose shape id is above kShapeKinds. The final loop expects this
          // exactly for plans that have wide (integer) fields.
          reached[plan][layout.shape(side) > KeyLayout::kShapeKinds ? 1 : 0] = true;
        }
      }
      for (int trial = 0; trial < 300; ++trial) {
        const FlowRecord r = mixed_record(rng);
        for (int side = 0; side < 2; ++side) {
          std::uint8_t fast[kKeyBufferSize];
          std::uint8_t general[kKeyBufferSize];
          std::memset(fast, 0x5a, sizeof fast);
          std::memset(general, 0xa5, sizeof general);
          const std::size_t len = layout.build(r, side, fast);
          ASSERT_EQ(layout.build_general(r, side, general), len);
          ASSERT_EQ(hex(fast, len), hex(general, len)) << c.layout << " side " << side;
          ASSERT_EQ(hex(fast, len), reference_key(comps, r, side)) << c.layout << " side " << side;
        }
      }
    }
  }
  // A plan builds its addresses first only when no 16-byte copy can write over them.
  using key_detail::PlanField;
  // Fields are given as offset, width, and the flag the test sets for addresses. 17 is the 16
  // address bytes plus the prefix byte, and 2 is the port width.
  constexpr PlanField kSrc{offsetof(FlowRecord, ip_src), 17, true};
  constexpr PlanField kPort{offsetof(FlowRecord, port_dst), 2, false};
  EXPECT_TRUE(key_detail::make_plan({kSrc, kPort}).addresses_first);
  EXPECT_FALSE(key_detail::make_plan({kPort, kSrc}).addresses_first);
  // With an address after the port, building addresses first is refused, as in the case with only
  // the port before the address.
  EXPECT_FALSE(key_detail::make_plan({kSrc, kPort, kSrc}).addresses_first);
  // Every plan is run plain, and masked when it has integer fields.
  for (unsigned p = 0; p < KeyLayout::kPlanCount; ++p) {
    EXPECT_TRUE(reached[p][0]) << "plan " << p;
    // wide_count > 0 is the condition for a plan to have a masked run at all.
    EXPECT_EQ(reached[p][1], key_detail::kPlans[p].wide_count > 0) << "plan " << p;
  }
}

TEST(KeyToFlow, InverseOfTheBuilder) {
  std::mt19937 rng(20261213);
  // Random layouts are decoded back into records. Rebuilding from the decoded record must give the
  // same key bytes, for each side the layout has.
  const auto table = flow::component_table();
  for (int round = 0; round < 3000; ++round) {
    // 1-6 components, a third of them masked. Like an aspect, a layout never uses a record
    // byte twice (port_xlate with port_xlate_src, ip_net_src with ip_mask_src).
    std::vector<KeyComponent> comps;
    const int n = 1 + static_cast<int>(rng() % 6);
    while (static_cast<int>(comps.size()) < n) {
      const flow::Component* c = &table[rng() % table.size()];
      auto overlap = [](unsigned a, const flow::Component& x, unsigned b,
                        const flow::Component& y) {
        // Half-open byte ranges [a, a+x.width) and [b, b+y.width) intersect. Both offsets of both
        // components are compared, so a direction-neutral component also excludes fields under its
        // destination offset.
        return a < b + y.width && b < a + x.width;
      };
      bool used = false;
      for (const KeyComponent& k : comps) {
        const flow::Component& o = *k.component;
        for (unsigned a : {c->offset, c->offset_dst}) {
          for (unsigned b : {o.offset, o.offset_dst}) used |= overlap(a, *c, b, o);
        }
      }
      // A clashing draw is discarded and another is drawn; n counts only accepted components.
      if (used) continue;
      comps.push_back({c, rng() % 3 == 0 ? static_cast<std::uint32_t>(rng() % 140) : 0u});
    }
    const KeyLayout layout = KeyLayout::compile(comps);
    ASSERT_TRUE(layout.collectable());
    const FlowRecord r = random_record(rng);
    // Side 1 is built only when the layout has one; otherwise side 0 alone.
    for (int side = 0; side < (layout.has_side1() ? 2 : 1); ++side) {
      std::uint8_t key[kKeyBufferSize];
      const std::size_t len = layout.build(r, side, key);
      FlowRecord back;
      TextSink sink;
      // Decoding must succeed for every key the builder makes, since random_record keeps every
      // address prefix in range. On failure, the sink text is shown.
      ASSERT_TRUE(key_to_flow(&sink, comps, {key, len}, back).ok()) << sink.text;
      std::uint8_t again[kKeyBufferSize];
      // The decoded record is rebuilt with side 0 even when the key came from side 1, so decoding
      // writes a side-1 key into the side-0 fields.
      ASSERT_EQ(layout.build(back, 0, again), len);
      std::string names;
      for (const KeyComponent& k : comps) names += std::string(k.component->name) + "/" + std::to_string(k.mask) + " ";
      ASSERT_EQ(hex(again, len), hex(key, len)) << names << "side " << side;
      // Unmasked single components come back into their own field.
      for (const KeyComponent& k : comps) {
        const flow::Component& c = *k.component;
        // Byte equality with the original record is checked only for side 0, unmasked components,
        // and components other than prefix lengths. For the other cases the bytes in the record
        // may legitimately differ while the key still matches.
        if (k.mask == 0 && c.type != flow::ValueType::kPrefixLength && side == 0) {
          const auto* a = reinterpret_cast<const std::uint8_t*>(&r) + c.offset;
          const auto* b = reinterpret_cast<const std::uint8_t*>(&back) + c.offset;
          ASSERT_EQ(hex(b, c.width), hex(a, c.width)) << c.name;
        }
      }
    }
  }
}

// Counts calls to the two fill hooks and writes recognisable values (domain_src 11, application
// 22). The test can then tell whether key_to_flow called each hook and whether its result survived
// in the record.
class RecordingFiller : public KeyFlowFiller {
 public:
  void fill_domains(FlowRecord& r) const noexcept override {
    ++domains;
    r.domain_src = 11;
  }
  void fill_application(FlowRecord& r) const noexcept override {
    ++applications;
    r.application = 22;
  }
  // mutable because the overridden hooks are const.
  mutable int domains = 0, applications = 0;
};

std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  // Reads pairs of hex digits; a trailing odd digit is ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(KeyToFlow, ImpliedFields) {
  RecordingFiller filler;
  FlowRecord r;
  // An IPv6 ip_dst with prefix 128 (0x80), then port_dst 443 little-endian.
  const auto key = unhex("20010db8000000000000000000000001" "80" "bb01");
  ASSERT_TRUE(key_to_flow(nullptr, parse_layout("ip_dst port_dst"), key, r, &filler).ok());
  // The version is taken from the decoded address, which is not IPv4-mapped. ip_src.size being 16
  // shows that a slot absent from the key is still initialised.
  EXPECT_EQ(r.ip_version, 6);
  EXPECT_EQ(r.port_dst, 443);
  EXPECT_EQ(r.type, flow::kAddrUnicast);
  EXPECT_EQ(r.ip_src.size, 16);
  // With an address in the key but no domain or application component, both hooks run once and
  // their values land in the record.
  EXPECT_EQ(r.domain_src, 11u);
  EXPECT_EQ(r.application, 22);
  EXPECT_EQ(filler.domains, 1);

  // A domain in the key: no domain look-up; an application in the key: none either.
  filler = RecordingFiller{};
  // A mapped IPv4 ip_dst, domain_src 7, and application 9. Values present in the key suppress both
  // hooks.
  const auto key2 = unhex(std::string(kV4Dst) + "80" "07000000" "09");
  ASSERT_TRUE(
      key_to_flow(nullptr, parse_layout("ip_dst domain_src application"), key2, r, &filler).ok());
  EXPECT_EQ(r.ip_version, 4);
  EXPECT_EQ(r.domain_src, 7u);
  EXPECT_EQ(r.application, 9);
  EXPECT_EQ(filler.domains, 0);
  EXPECT_EQ(filler.applications, 0);

  // Neither addresses nor AS numbers: no domain look-up.
  filler = RecordingFiller{};
  // Without addresses or AS numbers, the domain hook is skipped but the application hook still
  // runs.
  ASSERT_TRUE(key_to_flow(nullptr, parse_layout("protocol"), unhex("06"), r, &filler).ok());
  EXPECT_EQ(filler.domains, 0);
  EXPECT_EQ(filler.applications, 1);
  filler = RecordingFiller{};
  ASSERT_TRUE(key_to_flow(nullptr, parse_layout("asn_src"), unhex("05000100"), r, &filler).ok());
  EXPECT_EQ(r.asn_src, 0x00010005u);
  EXPECT_EQ(filler.domains, 1);

  // A short key: the components that fit whole are copied, the rest stays zero.
  ASSERT_TRUE(key_to_flow(nullptr, parse_layout("port_dst asn_src"), unhex("bb010500"), r).ok());
  EXPECT_EQ(r.port_dst, 443);
  EXPECT_EQ(r.asn_src, 0u);
}

TEST(KeyToFlow, RefusesBadPrefixes) {
  struct Case {
    std::string_view layout;
    std::string key;
    bool ok;
    std::string_view text;
  };
  // An IPv4-mapped address needs a prefix byte of 96..128 (0x60..0x80); an IPv6 one, 0..128.
  // ip_mask_src after a mapped address may be at most 32, and after an IPv6 address at most 128;
  // ip_mask alone allows up to 128. Components are numbered from 1 in the message.
  const Case kCases[] = {
      {"ip_src", std::string(kV4Src) + "80", true, ""},
      {"ip_src", std::string(kV4Src) + "60", true, ""},  // /0
      {"ip_src", std::string(kV4Src) + "5f", false,
       "Invalid prefix length 95 in component 1 (ip_src) of the key\n"},
      {"ip_src", std::string(kV4Src) + "81", false,
       "Invalid prefix length 129 in component 1 (ip_src) of the key\n"},
      {"port ip_dst", "0000" "20010db8000000000000000000000001" "ff", false,
       "Invalid prefix length 255 in component 2 (ip_dst) of the key\n"},
      {"ip_src", "20010db8000000000000000000000001" "00", true, ""},
      {"ip_src", "20010db8000000000000000000000001" "80", true, ""},
      {"ip_src ip_mask_src", std::string(kV4Src) + "80" "20", true, ""},
      {"ip_src ip_mask_src", std::string(kV4Src) + "80" "21", false,
       "Invalid prefix length 33 in component 2 (ip_mask_src) of the key\n"},
      {"ip_src ip_mask_src", "20010db8000000000000000000000001" "80" "80", true, ""},
      {"ip_src ip_mask_src", "20010db8000000000000000000000001" "80" "81", false,
       "Invalid prefix length 129 in component 2 (ip_mask_src) of the key\n"},
      {"ip_mask", "81", false, "Invalid prefix length 129 in component 1 (ip_mask) of the key\n"},
      {"ip_mask", "40", true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.key);
    TextSink sink;
    FlowRecord r = sample_v4();
    const auto key = unhex(c.key);
    // Status code 200 means success and 400 means a refused key, as the rows expect.
    const Status st = key_to_flow(&sink, parse_layout(c.layout), key, r);
    EXPECT_EQ(st.code(), c.ok ? 200 : 400);
    EXPECT_EQ(sink.text, c.text);
    if (!c.ok) {
      // sample_v4 starts with a nonzero ip_src prefix and port_src 443. Both reading 0 after a
      // refusal shows the record is cleared rather than partly filled.
      EXPECT_EQ(r.ip_src.prefix, 0);  // nothing of the key is left in the record
      EXPECT_EQ(r.port_src, 0);
    }
  }
}

}  // namespace
}  // namespace qarvo::analysis
