/*
 * Implements the "db" command menu, which lets a command-line user inspect and change registered
 * databases: listing them, dumping keys, drawing the key order as a Graphviz graph, showing
 * statistics, showing or deleting one item, and forcing a sync. Commands that name one database go
 * through DbAccess, which parses the hex id, checks site rights, takes the shared list lock and
 * then tries the database's own lock without waiting. Commands that name a key use parse_key to
 * turn the hex argument into bytes. Normal output goes through ctx.data and diagnostics through
 * ctx.msg. The kDbCommands table binds each handler to its argument counts and permission level.
 */
#include "store/ldb_cmd.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cli/context.h"
#include "platform/log.h"
#include "store/ldb.h"
#include "store/ldb_env.h"
#include "store/ldb_impl.h"
#include "store/period_set.h"

namespace qarvo::store {

namespace {
namespace msg {
constexpr char kBadDbId[] = "'%s' is not a valid database ID\n";
constexpr char kNoSessions[] =
    "Listing sessions is not allowed (yeah, indeed, otherwise you would know the session-id's, no "
    "luck for you here though ;)\n";
constexpr char kNoSite[] = "No site (%llu) that is associated to database %llu?\n";
constexpr char kNoSiteRights[] = "You don't have the permission to look at databases of that site\n";
constexpr char kNoDb[] = "Database %016llx does not exist\n";
constexpr char kBusy[] = "Database %016llx could not be locked at this time\n";
constexpr char kKeyOdd[] = "An item key has a multiple of 2 hexdigits and not %u (%s)\n";
constexpr char kKeyLong[] = "Key '%s' is too long (%u), would require %u to convert\n";
constexpr char kKeyHex[] = "Invalid hexdigit in key '%s' at %u\n";
constexpr char kListHeader[] =
    "identity         usage items freed max. key avg. key memusage avg. mem start      end        "
    "res   entry filename / tag\n";
constexpr char kListLine[] =
    "%016llx %5u %5u %5u %8u %8u %8u %8u %10llu %10llu %5u %5u %s / %s\n";
constexpr char kListTotals[] =
    "totals: databases: %u, usage: %u, items: %llu, memory: %llu, avg. key: %llu\n";
constexpr char kListEmpty[] = "No items found in any databases for site %s\n";
constexpr char kNoKeys[] = "No keys are currently in use\n";
constexpr char kNoTreeItems[] = "No items in this tree\n";
constexpr char kNotFound[] = "Key %s (len=%u) not found in database %llx/%s\n";
constexpr char kDelNotFound[] = "Key %s (len=%u) not found in database %016llx\n";
constexpr char kRemoved[] = "Key %s (len=%u) removed from database %016llx\n";
constexpr char kUnhandledUser[] = "(Unhandled ItemType %u in LDB %llx, Key: %s)\n";
constexpr char kUnhandledLog[] = "Unhandled ItemType %u in LDB %llx, Key: %s\n";
}  // namespace msg
}  // namespace

namespace {

bool is_root(const cli::Context& ctx) { return (ctx.rights & cli::kRightRoot) != 0; }

// True when the context holds the logged-in right on that site (root: every site).
bool may_view_site(const cli::Context& ctx, std::uint16_t site_id) {
  if (is_root(ctx)) return true;
  // A context without a user has no rights on any site unless it is root.
  return ctx.user != nullptr && ldb_env().user_may_view_site(ctx.user->name(), site_id);
}

// The context's selected site id (0: the Administrative site or none).
std::uint16_t selected_site(const cli::Context& ctx) {
  // Zero is also returned when the site name has no id, and ldb_cmd_list treats zero as "show
  // every site".
  if (ctx.site == nullptr || ctx.site->is_global()) return 0;
  return ldb_env().site_id(ctx.site->name()).value_or(0);
}

// A registered database found by a `db` argument, with the list lock (shared) and the database's
// lock (tried, never waited for) held until destruction.
class DbAccess {
 public:
  // Checks run in a fixed order: id syntax, the sessions database, site existence, site rights,
  // registration, then locking. Each failure prints its own message and returns before the later
  // steps. A database that is only busy also returns kNotFound.
  Status open(cli::Context& ctx, std::string_view arg, bool write) {
    std::string text(arg);
    char* end = nullptr;
    // Only a missing leading hex digit is rejected; parsing stops at the first non-hex character,
    // so "1fzz" is read as 0x1f.
    Identity id = std::strtoull(text.c_str(), &end, 16);
    if (end == text.c_str()) {
      ctx.msg(msg::kBadDbId, text.c_str());
      return kNotFound;
    }
    const bool root = is_root(ctx);
    // Non-root users are refused the sessions database before any site check, with status 403.
    if (id == kIdSessions && !root) {
      ctx.msg(msg::kNoSessions);
      return Status{403};
    }
    const LdbEnv& env = ldb_env();
    // The site part of the identity must exist, so ids of unknown sites give not-found rather than
    // 403.
    if (!env.site(identity_site(id))) {
      ctx.msg(msg::kNoSite, ull(identity_site(id)), ull(id));
      return kNotFound;
    }
    if (!root && !may_view_site(ctx, identity_site(id))) {
      ctx.msg(msg::kNoSiteRights);
      return Status{403};
    }
    // The list lock is taken before the lookup and kept for the object's lifetime, so the found
    // pointer is used under the same lock it was found under.
    list_ = std::shared_lock(ldb_list_mutex());
    db = ldb_list_find(id);
    if (db == nullptr) {
      ctx.msg(msg::kNoDb, ull(id));
      return kNotFound;
    }
    bool locked = false;
    // Writers need the exclusive lock and readers the shared one; both are only tried, so a busy
    // database fails at once instead of blocking the command.
    if (write) {
      write_ = std::unique_lock(db->mu, std::try_to_lock);
      locked = write_.owns_lock();
    } else {
      read_ = std::shared_lock(db->mu, std::try_to_lock);
      locked = read_.owns_lock();
    }
    if (!locked) {
      ctx.msg(msg::kBusy, ull(id));
      // Clearing db on failure keeps callers from using a database whose lock is not held.
      db = nullptr;
      return kNotFound;
    }
    return kOk;
  }

  // Non-null only after open has returned kOk.
  Ldb* db = nullptr;

 private:
  // Members are destroyed in reverse order, so the database lock in write_ or read_ is released
  // before list_. At most one of those two ever owns a lock.
  std::shared_lock<std::shared_mutex> list_;
  std::shared_lock<std::shared_mutex> read_;
  std::unique_lock<std::shared_mutex> write_;
};

// A key argument: an even number (at most 510) of lower-case hex digits.
Status parse_key(cli::Context& ctx, std::string_view arg, std::vector<std::uint8_t>& key) {
  // Checks run in order: odd length, then more than 510 digits, then each digit. Upper-case digits
  // are refused; for example "0aFF" fails at position 2. An empty argument passes the first two
  // checks, yields no bytes and is refused with no message.
  std::string text(arg);
  auto n = static_cast<unsigned>(text.size());
  if (n % 2 != 0) {
    ctx.msg(msg::kKeyOdd, n, text.c_str());
    return kRefused;
  }
  if (n > 510) {
    // The last number printed is the byte count the key would need, half the digit count.
    ctx.msg(msg::kKeyLong, text.c_str(), n, n / 2);
    return kRefused;
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  key.clear();
  for (unsigned i = 0; i < n; i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the index of the first bad digit in the pair.
      ctx.msg(msg::kKeyHex, text.c_str(), hi < 0 ? i : i + 1);
      return kRefused;
    }
    // For example "3c" becomes 3*16+12 = 60.
    key.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (key.empty()) return kRefused;
  return kOk;
}

// Writes each byte as two lower-case digits, high nibble first, in a single ctx.data call.
void print_hex(cli::Context& ctx, const std::uint8_t* p, std::uint32_t n) {
  std::string hex;
  hex.reserve(n * 2);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint32_t i = 0; i < n; ++i) {
    hex.push_back(kDigits[p[i] >> 4]);
    hex.push_back(kDigits[p[i] & 15]);
  }
  ctx.data("%s", hex.c_str());
}

// Bytes as text, up to the first zero byte and never past the length.
std::string as_text(const std::uint8_t* p, std::uint32_t n) {
  // The search is bounded by n, so bytes with no terminator are never read past the length.
  const void* zero = std::memchr(p, 0, n);
  std::size_t len = zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - p) : n;
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::string local_time(std::uint64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  char buf[64] = "";
  // If localtime_r fails the buffer stays empty and an empty string is returned.
  if (::localtime_r(&tt, &tm) != nullptr) std::strftime(buf, sizeof buf, "%H:%M, %a %d %b %Y", &tm);
  return buf;
}

// Tree node names: sequence number in base 26, digits "A".."Z", least significant first.
std::string node_name(std::uint32_t n) {
  std::string s;
  // The do-while makes 0 give "A". For example 26 gives "AB" (26%26=0 is 'A', then 1 is 'B') and
  // 27 gives "BB".
  do {
    s.push_back(static_cast<char>('A' + n % 26));
    n /= 26;
  } while (n != 0);
  return s;
}

}  // namespace

Status ldb_cmd_delitem(cli::Context& ctx, cli::Args args) {
  DbAccess access;
  // The write flag takes the exclusive lock, held until access is destroyed after the delete.
  if (Status st = access.open(ctx, args[0], true); !st.ok()) return st;
  std::vector<std::uint8_t> key;
  if (Status st = parse_key(ctx, args[1], key); !st.ok()) return st;
  // The key is echoed exactly as the user typed it.
  std::string text(args[1]);
  Ldr* item = ldb_find(access.db, key.data(), static_cast<std::uint32_t>(key.size()));
  if (item == nullptr) {
    ctx.msg(msg::kDelNotFound, text.c_str(), static_cast<unsigned>(key.size()),
            ull(access.db->identity));
    return kNotFound;
  }
  // Deletes while the exclusive lock is still held.
  ldb_delete(access.db, item);
  ctx.msg(msg::kRemoved, text.c_str(), static_cast<unsigned>(key.size()), ull(access.db->identity));
  return kOk;
}

Status ldb_cmd_list(cli::Context& ctx, cli::Args) {
  const LdbEnv& env = ldb_env();
  const std::uint16_t selected = selected_site(ctx);
  ctx.data(msg::kListHeader);
  unsigned databases = 0;
  unsigned usage = 0;
  std::uint64_t items = 0;
  std::uint64_t memory = 0;
  std::uint64_t keybytes = 0;
  // The list lock is held for the whole walk. Each database lock is only tried, and busy databases
  // get a message and are left out of the totals.
  std::shared_lock list_lock(ldb_list_mutex());
  for (Ldb* db = ldb_list_head(); db != nullptr; db = db->list_next) {
    std::uint16_t site = identity_site(db->identity);
    // A selected site limits the rows to that site; rights are still checked for every row.
    if (selected != 0 && site != selected) continue;
    if (!may_view_site(ctx, site)) continue;
    std::shared_lock lock(db->mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      ctx.msg(msg::kBusy, ull(db->identity));
      continue;
    }
    std::uint32_t longest = 0;
    std::uint64_t sum = 0;
    // The longest key and the key-byte total are measured by walking every key.
    db->keys.for_each([&](const Ldr* it) {
      if (it->keylen > longest) longest = it->keylen;
      sum += it->keylen;
    });
    // Using 1 as divisor when there are no items keeps the averages at 0 instead of dividing by
    // zero.
    std::uint32_t per = db->items != 0 ? db->items : 1;
    ctx.data(msg::kListLine, ull(db->identity), db->usage, db->items, db->freed, longest,
             static_cast<unsigned>(sum / per), db->memusage, db->memusage / per,
             ull(db->period_start), ull(db->period_end), db->resolution, db->numentries,
             db->backing.empty() ? "(?)" : db->backing.c_str(), db->tag.c_str());
    databases += 1;
    usage += db->usage;
    items += db->items;
    memory += db->memusage;
    keybytes += sum;
  }
  // The empty message appears whenever no shown database holds items, even if rows were printed.
  // Otherwise items is non-zero, so the average key length is safe. For example, key bytes 12+4
  // over 3+1 items gives 4.
  if (items == 0) {
    std::optional<LdbSiteInfo> site = env.site(selected);
    ctx.msg(msg::kListEmpty, site ? site->name.c_str() : "");
  } else {
    ctx.data(msg::kListTotals, databases, usage, ull(items), ull(memory), ull(keybytes / items));
  }
  return kOk;
}

Status ldb_cmd_listb(cli::Context& ctx, cli::Args) {
  // When bdb_list returns 0, only a newline is written and status 304 is returned.
  if (bdb_list(ctx) == 0) {
    ctx.data("\n");
    return Status{304};
  }
  return kOk;
}

Status ldb_cmd_keys(cli::Context& ctx, cli::Args args) {
  DbAccess access;
  if (Status st = access.open(ctx, args[0], false); !st.ok()) return st;
  Ldb* db = access.db;
  // An empty database returns status 304 with no rows.
  if (db->items == 0) {
    ctx.msg(msg::kNoKeys);
    return Status{304};
  }
  // Only the low 32 bits are compared with kIdAcls, so ACL databases of every site match. Sessions
  // and labels are compared on the full identity.
  const Identity low = db->identity & 0xFFFFFFFFull;
  for (Ldr* it = ldb_first(db); it != nullptr; it = ldb_next(db, it)) {
    ctx.data("%8u %8u : ", it->keylen, it->datalen);
    print_hex(ctx, it->key, it->keylen);
    // Pads to the width of a 40-byte key so the text columns line up; keys of 40 bytes or more get
    // no padding.
    for (std::uint32_t i = it->keylen; i < 40; ++i) ctx.data("  ");
    if (low == kIdAcls) {
      ctx.data("%s", as_text(it->key, it->keylen).c_str());
    } else if (db->identity == kIdSessions || db->identity == kIdLabels) {
      ctx.data("%s = \"%s\"", as_text(it->key, it->keylen).c_str(),
               as_text(it->data(), it->datalen).c_str());
    }
    ctx.data("\n");
  }
  return kOk;
}

// The key index has no tree of its own: the drawing is the balanced search tree over the keys in
// order (the middle key of each range at the top), with the bytes each child shares with its
// parent as the stored prefix.
Status ldb_cmd_tree(cli::Context& ctx, cli::Args args) {
  DbAccess access;
  if (Status st = access.open(ctx, args[0], false); !st.ok()) return st;
  // Keys in sorted order; the balanced shape is built from this array alone.
  const std::vector<Ldr*> sorted = ldb_key_order(access.db);
  if (sorted.empty()) {
    ctx.msg(msg::kNoTreeItems);
    return kRefused;
  }
  // Nodes in preorder (sequence number = index + 1), each with its depth (root 1) and children.
  struct Node {
    const Ldr* item;
    std::uint32_t depth;
    int left = -1;
    int right = -1;
  };
  std::vector<Node> order;
  order.reserve(sorted.size());
  struct Range {
    std::size_t lo, hi;
    std::uint32_t depth;
    int parent;
    bool left;
  };
  // An explicit stack of half-open ranges replaces recursion. With 3 keys the root is index 1 (mid
  // of [0,3)), then [0,1) gives index 0 and [2,3) gives index 2.
  std::vector<Range> stack{{0, sorted.size(), 1, -1, false}};
  while (!stack.empty()) {
    Range r = stack.back();
    stack.pop_back();
    if (r.lo >= r.hi) continue;
    const std::size_t mid = r.lo + (r.hi - r.lo) / 2;
    const int index = static_cast<int>(order.size());
    order.push_back({sorted[mid], r.depth});
    // A child links itself into its parent when popped. Indices are used rather than pointers, so
    // growth of order cannot leave dangling links.
    if (r.parent >= 0) (r.left ? order[r.parent].left : order[r.parent].right) = index;
    stack.push_back({mid + 1, r.hi, r.depth + 1, index, false});
    // Left is pushed last so it pops first, which puts order in preorder.
    stack.push_back({r.lo, mid, r.depth + 1, index, true});
  }
  // Because of the +1 the root is drawn as "B", not "A".
  auto name = [](int index) { return node_name(static_cast<std::uint32_t>(index) + 1); };
  ctx.data("digraph bt\n");
  ctx.data("{\n");
  for (const Node& n : order) {
    // A node's index is recovered from its address in order.
    ctx.data("%s [label=\"", name(static_cast<int>(&n - order.data())).c_str());
    print_hex(ctx, n.item->key, n.item->keylen);
    ctx.data(", %u\"];\n", n.item->keylen);
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Node& n = order[i];
    const std::string parent = name(static_cast<int>(i));
    for (int child : {n.left, n.right}) {
      if (child < 0) continue;
      const Ldr* c = order[static_cast<std::size_t>(child)].item;
      // The magnitude of the comparison result, minus one, is read as the number of leading bytes
      // shared with the parent.
      int cmp = ldb_key_compare(c->key, c->keylen, n.item->key, n.item->keylen);
      const auto prefix = static_cast<std::uint32_t>(std::abs(cmp) - 1);
      // Each edge label holds the parent's depth, the comparison result and the shared prefix
      // length. Left edges are red and right edges blue.
      ctx.data("%s -> %s [label=\"%u, %d, %llu\", color=%s];\n", parent.c_str(),
               name(child).c_str(), n.depth, cmp, ull(prefix), child == n.left ? "red" : "blue");
    }
  }
  ctx.data("}\n");
  return kOk;
}

Status ldb_cmd_stats(cli::Context& ctx, cli::Args args) {
  DbAccess access;
  // Read access: the shared lock is held while all fields are printed, so they come from one
  // moment.
  if (Status st = access.open(ctx, args[0], false); !st.ok()) return st;
  Ldb* db = access.db;
  const char* itemtype = item_type_name(db->itemtype);
  const char* unittype = unit_type_name(db->unittype);
  ctx.data("Identity       : %llx\n", ull(db->identity));
  ctx.data("Backing        : %s\n", db->backing.empty() ? "<none>" : db->backing.c_str());
  ctx.data("In use by      : %u callers\n", db->usage);
  ctx.data("Items          : %u\n", db->items);
  ctx.data("Freed Items    : %u\n", db->freed);
  ctx.data("Max Items      : %u\n", db->maxitems);
  ctx.data("Limit Items    : %u\n", db->limititems);
  ctx.data("Memory Usage   : %u bytes\n", db->memusage);
  // Same zero-items guard as in the list command.
  ctx.data("Average/item   : %u bytes\n", db->memusage / (db->items != 0 ? db->items : 1));
  // An unknown type prints "?" next to its number.
  ctx.data("Item Type      : %s (%u)\n", itemtype != nullptr ? itemtype : "?", db->itemtype);
  ctx.data("Unit Type      : %s (%u)\n", unittype != nullptr ? unittype : "?", db->unittype);
  // %Lf requires avginsert to be a long double.
  ctx.data("Average Insert : %Lf\n", db->avginsert);
  ctx.data("Period Start   : %llu %s\n", ull(db->period_start), local_time(db->period_start).c_str());
  ctx.data("Period End     : %llu %s\n", ull(db->period_end), local_time(db->period_end).c_str());
  ctx.data("Resolution     : %u\n", db->resolution);
  ctx.data("NumEntries     : %u\n", db->numentries);
  return kOk;
}

Status ldb_cmd_showitem(cli::Context& ctx, cli::Args args) {
  DbAccess access;
  if (Status st = access.open(ctx, args[0], false); !st.ok()) return st;
  Ldb* db = access.db;
  std::vector<std::uint8_t> key;
  // The database is opened before the key is parsed, so a bad database id is reported first.
  if (Status st = parse_key(ctx, args[1], key); !st.ok()) return st;
  std::string text(args[1]);
  Ldr* item = ldb_find(db, key.data(), static_cast<std::uint32_t>(key.size()));
  if (item == nullptr) {
    // The not-found message repeats the database argument as typed, next to the parsed identity.
    std::string dbarg(args[0]);
    ctx.msg(msg::kNotFound, text.c_str(), static_cast<unsigned>(key.size()), ull(db->identity),
            dbarg.c_str());
    return kNotFound;
  }
  const char* itemtype = item_type_name(db->itemtype);
  ctx.data("Database          : %llx\n", ull(db->identity));
  ctx.data("Key               : ");
  print_hex(ctx, item->key, item->keylen);
  ctx.data(" (%u)\n", item->keylen);
  ctx.data("Data size         : %u\n", item->datalen);
  ctx.data("LDB Item type     : %s\n", itemtype != nullptr ? itemtype : "?");
  switch (db->itemtype) {
    case kItemTvaSingle:
    case kItemTva:
    case kItemTvaCounter:
      // Any third argument turns on data display; its value is not looked at.
      ldb_env().show_tva(ctx, item->data_span(), db->unittype, args.size() > 2);
      break;
    case kItemString:
      ctx.data("Content           : %s\n", as_text(item->data(), item->datalen).c_str());
      break;
    case kItemSystem:
    case kItemSession:
    case kItemSite:
    case kItemTemporary:
      ctx.data("No further information available\n");
      break;
    case kItemNetflowTemplate:
      ctx.data("No details yet\n");
      break;
    case kItemAcl:
      ldb_env().show_acl(ctx, item->data_span());
      break;
    // Types without a case are reported to the user and also logged as errors.
    default:
      ctx.data(msg::kUnhandledUser, db->itemtype, ull(db->identity), text.c_str());
      platform::log_msg(platform::kLogError, kLogTag, msg::kUnhandledLog, db->itemtype,
                      ull(db->identity), text.c_str());
      break;
  }
  return kOk;
}

// Passes the context so the sync can report to the user.
Status ldb_cmd_sync(cli::Context& ctx, cli::Args) { return ldb_sync_all(&ctx); }

// Exposes the file's key parser to other code with the same rules and messages.
Status ldb_parse_key(cli::Context& ctx, std::string_view arg, std::vector<std::uint8_t>& key) {
  return parse_key(ctx, arg, key);
}

}  // namespace qarvo::store

namespace qarvo::cli {
namespace {
using store::ldb_cmd_delitem;
using store::ldb_cmd_keys;
using store::ldb_cmd_list;
using store::ldb_cmd_listb;
using store::ldb_cmd_showitem;
using store::ldb_cmd_stats;
using store::ldb_cmd_sync;
using store::ldb_cmd_tree;

// The two numbers are the minimum and maximum argument counts, as showitem's optional third
// argument shows. delitem, listb and sync need root; the other commands need a login.
constexpr Command kDbCommands[] = {
    {"delitem", ldb_cmd_delitem, 2, 2, require::kNone, "<database-id> <key>", perm::kRoot,
     "Delete a single item"},
    {"list", ldb_cmd_list, 0, 0, require::kNone, "", perm::kLoggedIn,
     "Show the list of open databases"},
    {"listb", ldb_cmd_listb, 0, 0, require::kNone, "", perm::kRoot, "Show the list of open BDB's"},
    {"keys", ldb_cmd_keys, 1, 1, require::kNone, "<database-id>", perm::kLoggedIn,
     "Show the keys inside a database"},
    {"tree", ldb_cmd_tree, 1, 1, require::kNone, "<database-id>", perm::kLoggedIn,
     "Show the keys inside a database (actual tree)"},
    {"stats", ldb_cmd_stats, 1, 1, require::kNone, "<database-id>", perm::kLoggedIn,
     "Show the database statistics"},
    {"showitem", ldb_cmd_showitem, 2, 3, require::kNone, "<database-id> <key> [showdata]",
     perm::kLoggedIn, "Show the details of a database item"},
    {"sync", ldb_cmd_sync, 0, 0, require::kNone, "", perm::kRoot,
     "Force synchronization of databases to disk"},
};
}  // namespace

const Menu kDbMenu{"db", 0, kDbCommands};

}  // namespace qarvo::cli
