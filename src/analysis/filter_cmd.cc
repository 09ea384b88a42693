// The `filter` menu: `list whats|modes|operands|tcpflags`.
#include "analysis/filter_cmd.h"

#include <string>

#include "analysis/filter.h"
#include "cli/context.h"
#include "common/text.h"

namespace qarvo::analysis {
namespace msg {
inline constexpr char kNoSuchList[] = "No such list '%s'\n";
inline constexpr char kUnknownDescription[] = "Unknown Description";
}  // namespace msg

namespace {

using namespace cli::require;
using namespace cli::perm;

// Finds the list by case-insensitive name; the loop has no break, so if two lists matched, the
// last would win. It then prints one line per distinct code, in the order each code first appears:
// every name of that code, quoted and joined by "|", followed by the listing text. For example,
// words ("src",1), ("source",1), ("dst",2) print `"src|source" <text 1>` and `"dst" <text 2>`.
Status cmd_list(cli::Context& ctx, cli::Args args) {
  const FilterKeywordList* list = nullptr;
  for (const auto& l : filter_keyword_lists()) {
    if (iequals(l.name, args[0])) list = &l;
  }
  if (list == nullptr) {
    ctx.msg(msg::kNoSuchList, std::string(args[0]).c_str());
    return Status{404};
  }
  const auto& words = list->words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    bool seen = false;
    // A code already printed under an earlier name is skipped, because that earlier line listed
    // all of its names.
    for (std::size_t j = 0; j < i; ++j) seen = seen || words[j].value == words[i].value;
    if (seen) continue;
    std::string line = "\"" + std::string(words[i].name);
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      if (words[j].value == words[i].value) line += "|" + std::string(words[j].name);
    }
    std::string_view text = platform::keyword_name(list->texts, words[i].value);
    // A code with no listing text still gets its line, with a fixed placeholder instead of an
    // empty description.
    if (text.empty()) text = msg::kUnknownDescription;
    ctx.data("%s\" %.*s\n", line.c_str(), static_cast<int>(text.size()), text.data());
  }
  return kOk;
}

constexpr cli::Command kFilterCommands[] = {
    {"list", cmd_list, 1, 1, kSite, "whats|modes|operands|tcpflags", kLoggedIn,
     "List the keywords of filter expressions"},
};

}  // namespace

const cli::Menu kFilterMenu{"filter", 0, kFilterCommands};

}  // namespace qarvo::analysis
