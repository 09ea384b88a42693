// Access lists: matching, the keyed-database payload and its rendering.
#include "analysis/acl.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace qarvo::analysis {
namespace msg {
// Texts of the ACL rendering; kDamaged takes the payload size as an unsigned int.
inline constexpr char kName[] = "Name              : %s\n";
inline constexpr char kReferences[] = "References        : %llu\n";
inline constexpr char kTree[] = "Prefix Tree:\n";
inline constexpr char kDamaged[] = "ACL item of %u bytes can't be read\n";
}  // namespace msg

namespace {

constexpr std::size_t kNameField = 64;
// The header is 76 bytes (64 name, 8 references, 4 count) and each node is 28 bytes (4 flag bytes,
// 16 data, 8 value).
constexpr std::size_t kHeader = kNameField + 8 + 4;
constexpr std::size_t kNodeBytes = 4 + 16 + 8;

// Writes each node before its children and recurses depth-first, which is the order in which
// acl_decode inserts them back.
void encode_list(const PrefixTree::List& list, std::vector<std::uint8_t>& out) {
  for (const auto& n : list) {
    const std::size_t at = out.size();
    out.resize(at + kNodeBytes);
    std::uint8_t* p = out.data() + at;
    p[0] = n.dummy ? 1 : 0;
    p[1] = n.prefix.size;
    p[2] = n.prefix.length;
    p[3] = 0;
    std::memcpy(p + 4, n.prefix.data, 16);
    put_le64(p + 20, n.value);
    // Children follow their parent directly, so a subtree takes one run of bytes.
    encode_list(n.children, out);
  }
}

}  // namespace

PrefixItemArgs acl_item_args(std::string base_dir) {
  PrefixItemArgs args;
  args.accept = kAclAccept;
  args.reject = kAclReject;
  args.kind = kPrefixKindIp;
  args.base_dir = std::move(base_dir);
  return args;
}

bool acl_matches(const PrefixTree& tree, const platform::Address& a) noexcept {
  const PrefixTree::Node* n = tree.longest_match(prefix_from_address(a));
  return n != nullptr && n->value == kAclAccept;
}

std::string acl_value_format(PrefixValue v) {
  if (v == kAclAccept) return "accept";
  if (v == kAclReject) return "reject";
  return std::to_string(static_cast<unsigned long long>(v));
}

std::vector<std::uint8_t> acl_encode(const Acl& acl) {
  std::vector<std::uint8_t> out(kHeader, 0);
  // The name is cut to 63 bytes; out starts zeroed, so the 64-byte field always ends with at least
  // one NUL.
  const std::size_t name_len = std::min(acl.name.size(), kAclNameMax);
  std::memcpy(out.data(), acl.name.data(), name_len);
  put_le64(out.data() + kNameField, acl.references);
  put_le32(out.data() + kNameField + 8, static_cast<std::uint32_t>(acl.tree.size()));
  // The reserve is sized for tree.size() nodes, so encode_list's resizes need no further
  // reallocation.
  out.reserve(kHeader + acl.tree.size() * kNodeBytes);
  encode_list(acl.tree.top(), out);
  return out;
}

std::optional<Acl> acl_decode(std::span<const std::uint8_t> data) {
  if (data.size() < kHeader) return std::nullopt;
  const std::uint32_t count = get_le32(data.data() + kNameField + 8);
  // The bytes after the header must be whole nodes, and their number must equal the stored count;
  // e.g. 76+56 bytes with count 2 pass, while 76+57 bytes are refused.
  if ((data.size() - kHeader) / kNodeBytes != count || (data.size() - kHeader) % kNodeBytes != 0) {
    return std::nullopt;
  }
  Acl acl;
  const auto* name = reinterpret_cast<const char*>(data.data());
  // strnlen caps the name at 63 bytes even when the field holds no NUL.
  acl.name.assign(name, strnlen(name, kAclNameMax));
  acl.references = get_le64(data.data() + kNameField);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* p = data.data() + kHeader + i * kNodeBytes;
    Prefix prefix;
    prefix.size = p[1];
    prefix.length = p[2];
    // The size must be 4 or 16, the length at most size*8 (32 or 128), and the flag byte 0 or 1;
    // anything else refuses the whole payload.
    if ((prefix.size != 4 && prefix.size != 16) || prefix.length > prefix.size * 8 || p[0] > 1) {
      return std::nullopt;
    }
    std::memcpy(prefix.data, p + 4, 16);
    // Bits beyond the length are zero in every prefix the tree holds.
    for (unsigned bit = prefix.length; bit < 128; ++bit) {
      prefix.data[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    acl.tree.insert(prefix, get_le64(p + 20), p[0] == 1);
  }
  return acl;
}

void acl_show(MessageSink& out, std::span<const std::uint8_t> data) {
  const auto acl = acl_decode(data);
  if (!acl) {
    // For bytes that can't be decoded, only their size is reported, in place of the fields.
    out.data(msg::kDamaged, static_cast<unsigned>(data.size()));
    return;
  }
  out.data(msg::kName, acl->name.c_str());
  out.data(msg::kReferences, static_cast<unsigned long long>(acl->references));
  out.data(msg::kTree);
  // Node values print through acl_value_format as "accept", "reject" or a number.
  acl->tree.print(out, acl_value_format);
}

}  // namespace qarvo::analysis
