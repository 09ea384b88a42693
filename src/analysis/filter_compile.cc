// Compiling a filter tree into a flat program: one instruction per term with the field offsets,
// widths and constants worked out once, and the "and"/"or" structure turned into jump targets.
#include <cstddef>
#include <cstring>
#include <utility>

#include "analysis/filter.h"
#include "analysis/filter_insn.h"

namespace qarvo::analysis {
namespace {

using flow::FlowRecord;

// The byte offset of a FlowRecord member, narrowed to the 16 bits of off_a and off_b; the
// evaluator reads and writes memory at these offsets.
#define QARVO_FIELD(f) static_cast<std::uint16_t>(offsetof(FlowRecord, f))

// The one or two record offsets a term reads, their width in bytes, and how the two results
// combine; a equals b for a one-sided field.
struct Field {
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  std::uint8_t width = 0;
  std::uint8_t sides = kSidesOne;
};

// Two-sided fields: src, dst, both, either (no mode: either).
Field sided(std::uint16_t src, std::uint16_t dst, std::uint8_t width, std::uint8_t mode) {
  // src and dst read a single field. both needs both fields to pass. Any other mode, including
  // none, passes if either field does. For example, "port dst 80" reads only port_dst, while "port
  // 80" tests port_src or port_dst.
  switch (mode) {
    case kModeSrc:
      return {src, src, width, kSidesOne};
    case kModeDst:
      return {dst, dst, width, kSidesOne};
    case kModeBoth:
      return {src, dst, width, kSidesBoth};
    default:
      return {src, dst, width, kSidesEither};
  }
}

Field single(std::uint16_t off, std::uint8_t width) { return {off, off, width, kSidesOne}; }

// The address slot(s) an ip term reads; `network` picks the exported networks for src and dst.
Field address_field(std::uint8_t mode, bool network) {
  // network is true only for prefix-length terms, which read the exported network slots; ip terms
  // read the flow addresses.
  const std::uint16_t src = network ? QARVO_FIELD(ip_net_src) : QARVO_FIELD(ip_src);
  const std::uint16_t dst = network ? QARVO_FIELD(ip_net_dst) : QARVO_FIELD(ip_dst);
  switch (mode) {
    // All three exporter modes read the same exporter_ip slot, so src and dst make no difference
    // here.
    case kModeExp:
    case kModeExpSrc:
    case kModeExpDst:
      return single(QARVO_FIELD(exporter_ip), 16);
    case kModeNexthop:
      return single(QARVO_FIELD(ip_nexthop), 16);
    case kModeBgpNexthop:
      return single(QARVO_FIELD(ip_bgp_nexthop), 16);
    default:
      return sided(src, dst, 16, mode);
  }
}

// The numeric field of a what; width 0 when the what has none.
Field number_field(const FilterNode& n, std::uint8_t& gate, std::uint8_t& shift,
                   std::uint64_t& mask) {
  // The outputs are reset first, so a what without a protocol gate, shift or mask leaves the
  // defaults (no gate, no shift, all bits).
  gate = kGateNone;
  shift = 0;
  mask = ~0ULL;
  switch (n.what) {
    case kWhatIpVersion:
      return single(QARVO_FIELD(ip_version), 1);
    case kWhatType:
      return single(QARVO_FIELD(type), 1);
    case kWhatProtocol:
      return single(QARVO_FIELD(protocol), 1);
    case kWhatApplication:
      return single(QARVO_FIELD(application), 1);
    case kWhatTos:
      return single(QARVO_FIELD(tos), 1);
    case kWhatFlowLabel:
      return single(QARVO_FIELD(flowlabel), 4);
    case kWhatSourceId:
      return single(QARVO_FIELD(source_id), 4);
    case kWhatFlowVersion:
      return single(QARVO_FIELD(flow_version), 2);
    case kWhatFlowTemplateId:
      return single(QARVO_FIELD(flow_template_id), 2);
    case kWhatPackets:
      return single(QARVO_FIELD(packets), 8);
    case kWhatOctets:
      return single(QARVO_FIELD(octets), 8);
    case kWhatOctPerPkt:
      return single(QARVO_FIELD(octperpkt), 8);
    case kWhatIcmp:
      gate = kGateIcmp;
      return single(QARVO_FIELD(icmp), 2);
    // The icmp field carries the type in its high byte and the code in its low byte. For example,
    // 0x0301 gives type (0x0301 >> 8) & 0xff = 3 and code 0x0301 & 0xff = 1.
    case kWhatIcmpType:
      gate = kGateIcmp;
      shift = 8;
      mask = 0xff;
      return single(QARVO_FIELD(icmp), 2);
    case kWhatIcmpCode:
      gate = kGateIcmp;
      mask = 0xff;
      return single(QARVO_FIELD(icmp), 2);
    // The ports gate restricts port tests to the protocols gate_open accepts (6, 17, 132).
    case kWhatPort:
      gate = kGatePorts;
      return sided(QARVO_FIELD(port_src), QARVO_FIELD(port_dst), 2, n.mode);
    case kWhatInterface:
      return sided(QARVO_FIELD(interface_in), QARVO_FIELD(interface_out), 4, n.mode);
    case kWhatDomain:
      return sided(QARVO_FIELD(domain_src), QARVO_FIELD(domain_dst), 4, n.mode);
    case kWhatAsn:
      return sided(QARVO_FIELD(asn_src), QARVO_FIELD(asn_dst), 4, n.mode);
    case kWhatTcpFlags:
      gate = kGateTcp;
      return single(QARVO_FIELD(tcp_flags), 1);
    // received and sent read the same direction byte; instruction() then chooses the operand and
    // value.
    case kWhatReceived:
    case kWhatSent:
      return single(QARVO_FIELD(direction), 1);
    // Width 0 marks a what without a numeric field. filter_exec then falls back to the generic
    // runner, which reads with width 0.
    default:
      return {};
  }
}

// Builds a mask with `prefix` leading one-bits, capped at 128, and the address under that mask.
// Both are copied byte for byte into the two 64-bit halves. For prefix 20 the mask bytes are ff ff
// f0 00 …. value keeps the prefix so address_in can also demand a flow prefix at least this long.
void address_constants(FilterInsn& in, const platform::Address& a) {
  std::uint8_t mask[16] = {};
  for (unsigned bit = 0; bit < a.prefix && bit < 128; ++bit) {
    mask[bit / 8] = static_cast<std::uint8_t>(mask[bit / 8] | (0x80 >> (bit % 8)));
  }
  std::uint8_t value[16];
  for (int i = 0; i < 16; ++i) value[i] = static_cast<std::uint8_t>(a.addr[i] & mask[i]);
  std::memcpy(in.addr_mask, mask, 16);
  std::memcpy(in.addr_value, value, 16);
  in.value = a.prefix;
}

FilterInsn instruction(const FilterNode& n) {
  FilterInsn in;
  // Plain equality (kOpNone) becomes kOpEq, so compare and the specialised runners see a single
  // code for it.
  in.op = n.op == kOpNone ? static_cast<std::uint8_t>(kOpEq) : n.op;
  in.value = n.number;
  if (n.what == kWhatTrue || n.what == kWhatFalse) {
    in.kind = kInsnConst;
    in.value = n.what == kWhatTrue ? 1 : 0;
    return in;
  }
  if (n.what == kWhatIp) {
    const Field f = address_field(n.mode, false);
    in.off_a = f.a;
    in.off_b = f.b;
    in.sides = f.sides;
    // An ACL term keeps only a raw pointer. The node's shared_ptr, held by the Filter's tree,
    // keeps the AclRef alive for as long as the program exists.
    if (n.acl) {
      in.kind = kInsnAcl;
      in.acl = n.acl.get();
      return in;
    }
    // addr_full keeps the unmasked address for set terms. kFilterAnySourceId as source_id means
    // the term does not check the exporter's source id.
    in.kind = n.set ? kInsnSetAddress : kInsnAddress;
    address_constants(in, n.address);
    std::memcpy(in.addr_full, n.address.addr, 16);
    in.source_id = n.source_id;
    return in;
  }
  if (n.what == kWhatPrefixLength) {
    in.kind = n.set ? kInsnSetPrefixLength : kInsnPrefixLength;
    // A prefix-length test without a side reads no field; the evaluator compares 128 with the
    // value instead. A set without a side writes both network slots.
    if (n.mode == kModeNone && !n.set) {
      in.kind = kInsnPrefixLengthNone;
      return in;
    }
    const Field f = address_field(n.mode, true);
    in.off_a = f.a;
    in.off_b = f.b;
    in.sides = n.mode == kModeNone ? kSidesBoth : f.sides;
    return in;
  }
  // Rates are derived at run time from packet or octet counts and the flow's time span, so no
  // field offset is needed.
  if (n.what == kWhatPps || n.what == kWhatBps) {
    in.kind = n.what == kWhatPps ? kInsnPps : kInsnBps;
    return in;
  }
  const Field f = number_field(n, in.gate, in.shift, in.mask);
  in.off_a = f.a;
  in.off_b = f.b;
  in.width = f.width;
  in.sides = f.sides;
  in.kind = n.set ? kInsnSetNumber : kInsnNumber;
  if (n.what == kWhatReceived || n.what == kWhatSent) {
    // received: direction != 0; sent: direction == 0. Set writes 1 or 0.
    const bool received = n.what == kWhatReceived;
    in.op = received ? kOpNe : kOpEq;
    in.value = n.set ? (received ? 1 : 0) : 0;
  }
  // A set term has no "either": write_sides writes the second field for any sides other than one,
  // so set terms without a side rewrite both fields.
  if (n.set && in.sides == kSidesEither) in.sides = kSidesBoth;
  return in;
}

// The chain order makes each instruction's targets exist before the instruction itself is pushed:
// the or alternative is emitted first, then the and continuation, then the node. The root's
// instruction is pushed last and becomes the entry.
class Compiler {
 public:
  explicit Compiler(std::vector<FilterInsn>& program) : program_(program) {}

  // Code for the chain starting at n: true jumps to t, false to f. Returns its entry.
  std::int32_t chain(const FilterNode* n, std::int32_t t, std::int32_t f) {
    // The or alternative is shared. Take node A with and_next B and or_next C: C keeps (t, f), B
    // gets (t, C), and A gets (B, C). So A false, or A true with B false, both lead to C.
    const std::int32_t or_target = n->or_next ? chain(n->or_next.get(), t, f) : f;
    std::int32_t on_true = n->and_next ? chain(n->and_next.get(), t, or_target) : t;
    std::int32_t on_false = or_target;
    // Negation swaps only this node's two exits after the wiring is done, so it inverts this
    // node's own test while the and and or structure stays in place.
    if (n->negate == 2) std::swap(on_true, on_false);
    // A braced node emits no instruction of its own; its sub-expression is compiled with this
    // node's exits, so the group acts as one term.
    if (n->what == kWhatBraced) return chain(n->braced.get(), on_true, on_false);
    FilterInsn in = instruction(*n);
    in.on_true = on_true;
    in.on_false = on_false;
    // The runner is chosen from kind, width, op and sides; the jump targets have no effect on the
    // choice.
    in.exec = filter_exec(in);
    program_.push_back(in);
    return static_cast<std::int32_t>(program_.size() - 1);
  }

 private:
  std::vector<FilterInsn>& program_;
};

}  // namespace

// The program is cleared first. An empty tree yields entry kAccept, and evaluate then accepts
// without running any instruction.
std::int32_t filter_compile(const FilterNode* root, std::vector<FilterInsn>& program) {
  program.clear();
  if (root == nullptr) return Filter::kAccept;
  return Compiler(program).chain(root, Filter::kAccept, Filter::kReject);
}

std::unique_ptr<Filter> Filter::build(const FilterEnv& env, std::string_view text) {
  FilterParse parsed = filter_parse(env, text);
  if (!parsed.ok) return nullptr;
  auto f = std::make_unique<Filter>();
  f->root_ = std::move(parsed.root);
  f->entry_ = filter_compile(f->root_.get(), f->program_);
  // Conjunctive mode needs a non-empty program with no set terms, where every false exit goes
  // straight to reject. A negated term, or any or, gives an on_false other than reject and rules
  // it out.
  f->conjunctive_ = !f->program_.empty();
  for (const FilterInsn& in : f->program_) {
    const bool sets = in.kind == kInsnSetNumber || in.kind == kInsnSetAddress ||
                      in.kind == kInsnSetPrefixLength;
    if (sets || in.on_false != kReject) f->conjunctive_ = false;
  }
  return f;
}

std::string Filter::print(bool multi_line) const { return filter_print(root_.get(), multi_line); }

}  // namespace qarvo::analysis
