// The canonical text of a filter tree, and tree comparison.
#include "analysis/filter.h"

namespace qarvo::analysis {
namespace {

// A zero mask prints "N". Otherwise set bits print as letters in kTcpFlags order, so 0x12 gives
// "SA". Bits with no entry in the list print nothing.
void print_flags(std::string& out, std::uint64_t mask) {
  if (mask == 0) {
    out += 'N';
    return;
  }
  for (const auto& k : filter_tcpflags().words) {
    if (k.value != 0 && (mask & static_cast<std::uint64_t>(k.value)) != 0) out += k.name;
  }
}

void print_value(std::string& out, const FilterNode& n) {
  switch (n.what) {
    case kWhatReceived:
    case kWhatSent:
    case kWhatTrue:
    case kWhatFalse:
      return;
    case kWhatIp:
      if (n.acl) {
        out += "acl ";
        out += n.acl->name();
        return;
      }
      // The "id@" prefix appears only when the node has a source id other than kFilterAnySourceId,
      // matching what the parser accepts for exporter modes.
      if (n.source_id != kFilterAnySourceId) out += std::to_string(n.source_id) + "@";
      out += platform::address_format(n.address);
      return;
    case kWhatType:
      out += filter_traffic_type_name(static_cast<std::uint8_t>(n.number));
      return;
    case kWhatTcpFlags:
      print_flags(out, n.number);
      return;
    default:
      out += std::to_string(n.number);
      return;
  }
}

void print_chain(std::string& out, const FilterNode* n, bool multi_line);

// Parts that are absent are skipped, and the blank left behind by a value-less what such as
// "received" is trimmed at the end.
void print_term(std::string& out, const FilterNode& n) {
  if (n.negate == 2) out += "not ";
  if (n.what == kWhatBraced) {
    out += '(';
    print_chain(out, n.braced.get(), false);
    out += ')';
    return;
  }
  if (n.ret) out += "return ";
  if (n.set) out += "set ";
  out += filter_keyword_name(filter_whats(), n.what);
  out += ' ';
  if (n.mode != kModeNone) {
    out += filter_keyword_name(filter_modes(), n.mode);
    out += ' ';
  }
  if (n.op != kOpNone) {
    out += filter_keyword_name(filter_operands(), n.op);
    out += ' ';
  }
  print_value(out, n);
  while (!out.empty() && out.back() == ' ') out.pop_back();
}

// The chain is printed flat, in link order, with no braces added around mixed and/or runs. Braced
// parts are always printed on one line, even when multi_line is set.
void print_chain(std::string& out, const FilterNode* n, bool multi_line) {
  const char* sep = multi_line ? "\n" : " ";
  while (n != nullptr) {
    print_term(out, *n);
    if (n->and_next) {
      out += sep;
      out += "and ";
      n = n->and_next.get();
    } else if (n->or_next) {
      out += sep;
      out += "or ";
      n = n->or_next.get();
    } else {
      n = nullptr;
    }
  }
}

}  // namespace

// A null root, meaning no filter, prints as kNoFilterText.
std::string filter_print(const FilterNode* root, bool multi_line) {
  if (root == nullptr) return kNoFilterText;
  std::string out;
  print_chain(out, root, multi_line);
  return out;
}

// Nodes are equal when they agree field by field and their and, or and braced subtrees are
// recursively equal. ACLs are compared by pointer, so two distinct ACL objects with the same name
// differ.
bool filter_equal(const FilterNode* a, const FilterNode* b) noexcept {
  if (a == nullptr || b == nullptr) return a == b;
  return a->set == b->set && a->ret == b->ret && a->what == b->what && a->mode == b->mode &&
         a->negate == b->negate && a->op == b->op && a->number == b->number &&
         a->address == b->address && a->acl == b->acl && a->source_id == b->source_id &&
         filter_equal(a->and_next.get(), b->and_next.get()) &&
         filter_equal(a->or_next.get(), b->or_next.get()) &&
         filter_equal(a->braced.get(), b->braced.get());
}

}  // namespace qarvo::analysis
