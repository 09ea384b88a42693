/*
 * Implements the site `acl` menu and the ACL block of the site configuration. Commands act on the
 * context's selected site. Both acl new and acl set go through site_acl_apply, which finds or
 * creates the ACL under its lower-cased name and parses each item into its prefix tree under the
 * ACL's write lock. site_acl_config_text walks each tree back into set lines that rebuild it,
 * splitting them to keep within the reader's line and word limits.
 */
#include "site/site_acl.h"

#include <cctype>
#include <memory>
#include <utility>
#include <string>

#include "analysis/acl.h"
#include "analysis/prefix_parse.h"
#include "cli/context.h"
#include "platform/args.h"
#include "site/site_cmd.h"
#include "site/site_conf.h"

namespace qarvo::site {
namespace {

namespace msg {
constexpr char kInvalid[] =
    "Invalid parameters, the format is: \"acl <name> <prefix>[... ]\" where prefix is "
    "([+]|!|-|@|%%(ipv4|ipv6)[/x]|file:/path/file)\n";
constexpr char kNameTooLong[] =
    "An ACL name is limitted to %u characters, '%s' contains %u characters\n";
constexpr char kCreateFailed[] = "Could not create ACL %s for site \"%s\"/%u from: %s\n";
constexpr char kUpdated[] = "ACL %s of site %s now holds %u prefixes\n";
constexpr char kListEntry[] = "%-20s %4llu %4u\n";
constexpr char kNoAcls[] = "No ACLs have been added\n";
constexpr char kUnknown[] = "ACL '%s' is not known for site '%s'\n";
}  // namespace msg

// A line of the ACL block stays below what the file reader takes.
constexpr std::size_t kConfigLineMax = 8000;
// One set line may carry this many items; the other three argument slots are left for the line's
// remaining words.
constexpr unsigned kItemsPerLine = platform::kMaxArgs - 3;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Counts real prefixes recursively over the whole tree. A dummy node adds nothing itself, but its
// children still count.
unsigned prefix_count(const analysis::PrefixTree::List& list) {
  unsigned n = 0;
  for (const auto& node : list) n += (node.dummy ? 0 : 1) + prefix_count(node.children);
  return n;
}

// The items that rebuild the tree, in print order: "p" for an accepted prefix, "!p" for a
// rejected one; dummies are left out (inserting normalises the tree again).
void collect_items(const analysis::PrefixTree::List& list, std::vector<std::string>& out) {
  for (const auto& node : list) {
    if (!node.dummy)
      out.push_back((node.value == analysis::kAclReject ? "!" : "") +
                    analysis::prefix_format(node.prefix));
    collect_items(node.children, out);
  }
}

// The first argument names the ACL and at least one item must follow it. Both new and set route
// here, so either command creates a missing ACL or adds to an existing one.
Status acl_new(cli::Context& ctx, cli::Args args) {
  if (args.size() < 2) {
    ctx.msg(msg::kInvalid);
    return kRefused;
  }
  return site_acl_apply(*ctx_selected_site(ctx), args[0], args.subspan(1), ctx);
}

// Filters hold the ACL as well as the table.
unsigned long long acl_users(const std::shared_ptr<analysis::AclRef>& acl) {
  // The table's own reference is subtracted, so a use_count of 3 is shown as 2 users.
  return static_cast<unsigned long long>(acl.use_count() - 1);
}

Status acl_list(cli::Context& ctx, cli::Args) {
  const SitePtr site = ctx_selected_site(ctx);
  bool any = false;
  // Each count is taken under that ACL's read lock. When the table has no ACL, the no-ACL message
  // is printed with status 304.
  site->acl_table.for_each([&](const std::shared_ptr<analysis::AclRef>& acl) {
    const unsigned count =
        acl->read([](const analysis::PrefixTree& tree) { return prefix_count(tree.top()); });
    ctx.data(msg::kListEntry, acl->name().c_str(), acl_users(acl), count);
    any = true;
  });
  if (!any) {
    ctx.msg(msg::kNoAcls);
    return Status(304);
  }
  return kOk;
}

Status acl_show(cli::Context& ctx, cli::Args args) {
  const SitePtr site = ctx_selected_site(ctx);
  // Names are shown in the order given. The first unknown name stops with kNotFound, after the
  // earlier ACLs have already been printed.
  for (std::string_view name : args) {
    const std::shared_ptr<analysis::AclRef> acl = site->acl_table.find_acl(name);
    if (!acl) {
      ctx.msg(msg::kUnknown, std::string(name).c_str(), site->select_name.c_str());
      return kNotFound;
    }
    acl->read([&](const analysis::PrefixTree& tree) {
      tree.print(ctx, analysis::acl_value_format);
      return 0;
    });
  }
  return kOk;
}

using namespace cli::require;
using namespace cli::perm;
// new and set share one handler and the same rights; both need an admin and a configuration that
// is not locked.
constexpr cli::Command kAclCommands[] = {
    {"list", acl_list, 0, 0, kSite, {}, kLoggedIn, "List the ACLs of the site"},
    {"new", acl_new, 1, -1, kSite | kNoConfigLocked, "<acl details>", kAdmin | kSnapshotWaiver,
     "Create a new ACL or add prefixes to it"},
    {"set", acl_new, 1, -1, kSite | kNoConfigLocked, "<acl details>", kAdmin | kSnapshotWaiver,
     "Add prefixes to an ACL or create it"},
    {"show", acl_show, 1, -1, kSite, "<aclname>", kLoggedIn, "Show the prefixes of an ACL"},
};

}  // namespace

const cli::Menu kAclMenu{"acl", 1, kAclCommands};

Status site_acl_apply(Site& site, std::string_view name, cli::Args items, MessageSink& out) {
  // The message counts one more than both the limit and the length. For example, if the limit were
  // 32, a 33-character name would be reported as limit 33 and length 34.
  if (name.size() > analysis::kAclNameMax) {
    out.msg(msg::kNameTooLong, static_cast<unsigned>(analysis::kAclNameMax + 1),
            std::string(name).c_str(), static_cast<unsigned>(name.size() + 1));
    return kRefused;
  }
  // ACLs are keyed by the lower-cased name, so Foo and foo address the same ACL.
  const std::string key = lower(name);
  const analysis::PrefixItemArgs args = analysis::acl_item_args();
  // Whether the ACL existed is recorded before get_or_create, so that a failed first update can
  // remove the ACL it just made.
  const bool created = site.acl_table.find_acl(key) == nullptr;
  const std::shared_ptr<analysis::AclRef> acl = site.acl_table.get_or_create(key);
  // The items go in under the ACL's write lock: filters naming it see the whole change or none of
  // it.
  const auto [status, count] = acl->update([&](analysis::PrefixTree& tree) {
    for (std::string_view item : items) {
      if (!analysis::prefix_parse_item(&out, tree, item, args).ok()) {
        out.msg(msg::kCreateFailed, key.c_str(), site.select_name.c_str(), site.id,
                std::string(item).c_str());
        // A failing item ends the update. Items inserted before it stay in the tree.
        return std::pair{kRefused, 0u};
      }
    }
    return std::pair{kOk, prefix_count(tree.top())};
  });
  if (!status.ok()) {
    // Only a newly made ACL that is still empty is removed. An ACL that already existed, or a new
    // one that kept earlier items, stays in the table.
    if (created && acl->read([](const analysis::PrefixTree& t) { return t.empty(); }))
      site.acl_table.remove(key);
    return status;
  }
  out.msg(msg::kUpdated, key.c_str(), site.select_name.c_str(), count);
  return kOk;
}

std::string site_acl_config_text(const Site& site) {
  std::string out;
  site.acl_table.for_each([&](const std::shared_ptr<analysis::AclRef>& acl) {
    std::vector<std::string> items;
    acl->read([&](const analysis::PrefixTree& tree) {
      collect_items(tree.top(), items);
      return 0;
    });
    if (items.empty()) items.push_back("none");  // an empty ACL still loads
    // Every line of one ACL starts with the same set head, so reading the lines back applies them
    // in turn and each adds to that ACL.
    const std::string head = conf_printf("\tset %s", acl->name().c_str());
    std::string line = head;
    unsigned count = 0;
    for (const std::string& item : items) {
      // The line with this item, a blank and the line feed must stay below the length limit,
      // and the words "set", the name and the items within the word limit.
      if (count > 0 &&
          (line.size() + item.size() + 2 >= kConfigLineMax || count == kItemsPerLine)) {
        out += line + "\n";
        line = head;
        count = 0;
      }
      line += " " + item;
      ++count;
    }
    out += line + "\n";
  });
  // A site with no ACL yields an empty string, so the whole block, including acl and end, is left
  // out.
  if (out.empty()) return {};
  return "acl\n" + out + "end\n\n";
}

}  // namespace qarvo::site
