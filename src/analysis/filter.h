// analysis/filter.h: filter expressions. A filter is one line of text ("proto 6 and port dst 80")
// parsed once into a tree of nodes, printed back in a canonical form, compiled into a flat
// program of typed instructions and run on every flow: it accepts or rejects the flow and "set"
// terms rewrite fields of it.
//
// There is no operator precedence: terms are joined right to left, so `A and B or C` means
// `A and (B or C)` and `A or B and C` means `A or (B and C)`. Braces group.
//
// Locks: a Filter is immutable once built; its owner (domain, aspect) keeps it in a FilterHolder
// (filter_holder.h) and replaces it whole under the owner's lock. ACL terms read their ACL under
// the ACL's own read lock (acl_ref.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/acl_ref.h"
#include "common/message_sink.h"
#include "flow/flow_record.h"
#include "flow/label_lookup.h"
#include "platform/address.h"
#include "platform/util.h"

namespace qarvo::analysis {

// What a term tests (the codes of the "whats" list).
enum FilterWhat : std::uint8_t {
  kWhatNone = 0,
  kWhatBraced = 1,
  kWhatIpVersion = 2,
  kWhatIp = 3,
  kWhatPrefixLength = 4,
  kWhatType = 5,
  kWhatProtocol = 6,
  kWhatIcmp = 7,
  kWhatIcmpType = 8,
  kWhatIcmpCode = 9,
  kWhatPort = 10,
  kWhatInterface = 11,
  kWhatApplication = 12,
  kWhatTos = 13,
  kWhatFlowLabel = 14,
  kWhatDomain = 15,
  kWhatAsn = 16,
  kWhatPackets = 17,
  kWhatOctets = 18,
  kWhatOctPerPkt = 19,
  kWhatPps = 20,
  kWhatBps = 21,
  kWhatReceived = 22,
  kWhatSent = 23,
  kWhatSourceId = 24,
  kWhatFlowVersion = 25,
  kWhatFlowTemplateId = 26,
  kWhatTcpFlags = 27,
  kWhatTrue = 28,
  kWhatFalse = 29,
};

// Which side of the flow (the "modes" list).
enum FilterMode : std::uint8_t {
  kModeNone = 0,
  kModeSrc = 1,
  kModeDst = 2,
  kModeBoth = 3,
  kModeEither = 4,
  kModeExp = 5,
  kModeExpSrc = 6,
  kModeExpDst = 7,
  kModeNexthop = 8,
  kModeBgpNexthop = 9,
};

// How the flow value is compared with the term's value (the "operands" list).
enum FilterOp : std::uint8_t {
  kOpNone = 0,  // equal
  kOpEq = 1,
  kOpNe = 2,
  kOpGe = 3,
  kOpGt = 4,
  kOpLe = 5,
  kOpLt = 6,
  kOpAnd = 7,  // any bit of the value set in the flow value (TCP flags only)
};

// An exporter address term without a source id matches any source id.
inline constexpr std::uint32_t kFilterAnySourceId = 123456789;

// One keyword list: the names (several per code, first one canonical) and a listing text per code.
struct FilterKeywordList {
  std::string_view name;  // "whats", "modes", "operands", "tcpflags"
  std::span<const platform::Keyword> words;
  std::span<const platform::Keyword> texts;  // name = listing text, value = code
};
std::span<const FilterKeywordList> filter_keyword_lists() noexcept;
const FilterKeywordList& filter_whats() noexcept;
const FilterKeywordList& filter_modes() noexcept;
const FilterKeywordList& filter_operands() noexcept;
const FilterKeywordList& filter_tcpflags() noexcept;
// The canonical (first) name of a code; empty when the list has none.
std::string_view filter_keyword_name(const FilterKeywordList& list, std::uint8_t code) noexcept;
// Traffic type names by code (flow::AddressType); empty for a code without a name.
std::string_view filter_traffic_type_name(std::uint8_t code) noexcept;

// One node of the parsed tree.
struct FilterNode {
  std::unique_ptr<FilterNode> and_next;  // evaluated when this node is true
  std::unique_ptr<FilterNode> or_next;   // evaluated when this node (or its "and" chain) is false
  std::unique_ptr<FilterNode> braced;    // the sub-expression of a braced part
  bool set = false;
  bool ret = false;
  std::uint8_t what = kWhatNone;
  std::uint8_t mode = kModeNone;
  std::uint8_t negate = 1;  // 1 plain, 2 negated
  std::uint8_t op = kOpNone;
  std::uint64_t number = 0;         // numbers, traffic types, TCP flag masks
  platform::Address address;        // ip terms without an ACL
  std::shared_ptr<AclRef> acl;      // ip ... acl <name>
  std::uint32_t source_id = kFilterAnySourceId;
};

// What a parse needs from its surroundings. Messages go to `out` (may be null: dropped).
struct FilterEnv {
  MessageSink* out = nullptr;
  const AclDirectory* acls = nullptr;        // null: no ACL is known
  const flow::LabelLookup* labels = nullptr;  // protocol and application names; null: none
  std::optional<std::uint32_t> domain;        // the selected domain for "domain current"
  std::uint32_t site_id = 0;                  // for the unknown ACL message
  std::string site_name;
};

struct FilterInsn;
// Runs one instruction: true or false selects the next one.
using FilterExec = bool (*)(const FilterInsn& in, flow::FlowRecord& rec) noexcept;

// One flat instruction of a compiled filter (filter_eval.cc runs them).
struct FilterInsn {
  FilterExec exec = nullptr;  // chosen for the kind, width, operand and sides (filter_exec)
  std::uint8_t kind = 0;
  std::uint8_t op = kOpEq;
  std::uint8_t sides = 0;  // 0 one field, 1 both fields, 2 either field
  std::uint8_t gate = 0;   // protocol condition: 0 none, 1 ICMP, 2 ports, 3 TCP
  std::uint8_t width = 0;  // bytes of the field (1, 2, 4, 8)
  std::uint8_t shift = 0;
  std::uint8_t negate = 0;
  std::uint16_t off_a = 0;  // byte offsets of the field(s) in the record
  std::uint16_t off_b = 0;
  std::uint64_t mask = ~0ULL;
  std::uint64_t value = 0;
  std::uint64_t addr_mask[2] = {0, 0};   // address terms: the prefix mask, high and low half
  std::uint64_t addr_value[2] = {0, 0};  // the prefix bits
  std::uint8_t addr_full[16] = {};        // the address as written (set terms)
  std::uint32_t source_id = kFilterAnySourceId;
  const AclRef* acl = nullptr;
  std::int32_t on_true = 0;  // next instruction, or kAccept / kReject
  std::int32_t on_false = 0;
};

// A parsed and compiled filter. Immutable; shared by the threads that evaluate it.
class Filter {
 public:
  static constexpr std::int32_t kAccept = -1;
  static constexpr std::int32_t kReject = -2;

  // Parses the text: the filter, or nullptr after one of the parse messages in env.out. An empty
  // text gives an empty filter (it accepts every flow).
  static std::unique_ptr<Filter> build(const FilterEnv& env, std::string_view text);

  // Runs the program on the record: true accepts. Set terms write into the record.
  bool evaluate(flow::FlowRecord& rec) const noexcept;

  // The canonical text (parses back to the same filter); multi-line puts every continuation on a
  // line of its own. "No filter has been configured" for an empty filter.
  std::string print(bool multi_line = false) const;

  const FilterNode* root() const noexcept { return root_.get(); }
  std::span<const FilterInsn> program() const noexcept { return program_; }
  bool empty() const noexcept { return root_ == nullptr; }

 private:
  std::unique_ptr<FilterNode> root_;
  std::vector<FilterInsn> program_;
  std::int32_t entry_ = kAccept;
  // Every term is a test without side effects and any false one rejects: the cheap tests run
  // without branching on their results, costly ones (ACL look-ups) only while all are true.
  bool conjunctive_ = false;
};

// The node tree of a text, or nullptr after the message (filter_parse.cc). Empty text: nullptr
// with ok set.
struct FilterParse {
  bool ok = false;
  std::unique_ptr<FilterNode> root;
};
FilterParse filter_parse(const FilterEnv& env, std::string_view text);
// The canonical text of a tree (filter_print.cc).
std::string filter_print(const FilterNode* root, bool multi_line);
// True when two trees are the same filter (same nodes, values and ACLs).
bool filter_equal(const FilterNode* a, const FilterNode* b) noexcept;
// The function that runs an instruction, specialised where it matters (filter_eval.cc).
FilterExec filter_exec(const FilterInsn& in) noexcept;
// The flat program of a tree and its entry (filter_compile.cc).
std::int32_t filter_compile(const FilterNode* root, std::vector<FilterInsn>& program);

inline constexpr char kNoFilterText[] = "No filter has been configured";

}  // namespace qarvo::analysis
