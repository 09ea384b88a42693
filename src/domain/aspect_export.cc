// `aspect export orbexflow <filename>`: one fixed 80-byte record per key of the site's "orbex"
// aspect, written into the selected site's reports directory, so that other tools can read the
// traffic between address pairs without knowing our database files. Numbers are big-endian:
//   bytes  0-15  ip_src of the key (IPv4 keys hold IPv4-mapped addresses)
//   bytes 16-31  ip_dst of the key
//   bytes 32-39  octets of the key on the context's time axis, in whole units
//   bytes 40-47  packets of the same key (0 when the packets database has no such key)
//   bytes 48-55  flows of the same key (likewise)
//   bytes 56-63  earliest first-seen time on that axis
//   bytes 64-71  latest last-seen time on that axis
//   bytes 72-75  port_dst
//   bytes 76-77  protocol
//   bytes 78-79  tcp_flags
// The records follow the octets database's ranking on that axis.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "analysis/aspect.h"
#include "cli/context.h"
#include "common/bytes.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "domain/aspect_query.h"
#include "domain/aspect_render.h"
#include "domain/domain.h"
#include "platform/io.h"
#include "platform/state.h"
#include "platform/util.h"
#include "site/site_cmd.h"
#include "site/site_table.h"
#include "store/tva.h"

namespace qarvo::domain {
namespace {

namespace msg {
constexpr char kBadFormat[] = "Unknown/unsupported format '%s'\n";
constexpr char kNotFound[] = "Aspect '%s' not found for site %s\n";
constexpr char kBadName[] = "A plain file name is needed, not '%s'\n";
constexpr char kNoOpen[] = "Couldn't open destination file '%s' for writing\n";
constexpr char kNoDb[] = "Database for %s could not be opened\n";
constexpr char kNoOrbex[] = "No ORBEX data available\n";
constexpr char kNoComponent[] = "No such component found in aspect\n";
constexpr char kShortKey[] = "Keylength shorter than aspect keylength defines it (%u vs %u)\n";
constexpr char kNoWrite[] = "Couldn't write to file %s\n";
constexpr char kExported[] = "Data exported to %s\n";
constexpr char kNoneWritten[] = "No items found after all?\n";
}  // namespace msg

constexpr Status kNotModified{304};
constexpr char kOrbex[] = "orbex";
constexpr std::size_t kRecordSize = 80;

std::string text(std::string_view s) { return std::string(s); }

// Where a component's bytes sit in the aspect's keys.
struct Slice {
  std::size_t offset = 0, width = 0;
};

// An integer component of a key: host byte order at its width (the daemon runs little-endian).
static_assert(std::endian::native == std::endian::little);
std::uint64_t key_int(const std::uint8_t* p, std::size_t width) {
  switch (width) {
    case 1:
      return *p;
    case 2:
      return get_le16(p);
    case 4:
      return get_le32(p);
    default:
      return width >= 8 ? get_le64(p) : 0;
  }
}

// Totals of the "when" axis per key of a unit's database (empty when it does not open).
// Keys are held as strings of their bytes.
std::map<std::string, std::uint64_t> unit_totals(store::Identity id, std::uint16_t itemtype,
                                                 std::uint32_t unit, unsigned when) {
  std::map<std::string, std::uint64_t> out;
  store::LdbRef db = open_existing("aspect_cmd_export", id, itemtype, unit);
  if (!db) return out;
  store::LdbReadLock lock(db.get());
  for (store::Ldr* item = store::ldb_first(db.get()); item;
       item = store::ldb_next(db.get(), item)) {
    const store::TvaConstBytes data(item->data(), item->datalen);
    if (!store::tva_valid(data)) continue;
    out[std::string(reinterpret_cast<const char*>(item->key), item->keylen)] =
        static_cast<std::uint64_t>(
            store::tva_total(data, when > 2 ? store::kTvaAll : when, store::kTvaAll));
  }
  return out;
}

}  // namespace

bool plain_file_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Status aspect_export(cli::Context& ctx, cli::Args args) {
  if (!iequals(args[0], "orbexflow")) {
    ctx.msg(msg::kBadFormat, text(args[0]).c_str());
    return kRefused;
  }
  const site::SitePtr site = site::ctx_selected_site(ctx);
  if (!site || !site->aspects || !ctx.domain) return kNotFound;
  AspectCopy orbex;
  {
    std::shared_lock lock(site->aspects->lock);
    const analysis::AspectPtr a = analysis::aspect_find_locked(*site->aspects, kOrbex);
    if (!a) {
      ctx.msg(msg::kNotFound, kOrbex, site->select_name.c_str());
      return kNotFound;
    }
    orbex = aspect_copy(*a);
  }
  const std::string name = text(args[1]);
  if (!plain_file_name(name)) {
    ctx.msg(msg::kBadName, name.c_str());
    return kRefused;
  }
  std::string base;
  {
    std::lock_guard<std::recursive_mutex> lock(platform::state_mutex());
    base = platform::state().base_dir;
  }
  const std::string dir = site::site_directory(base, *site) + "/reports/";
  const std::string path = dir + name;
  if (platform::make_directories(dir.c_str(), 0750) != 0) {
    ctx.msg(msg::kNoOpen, name.c_str());
    return kNotFound;
  }
  // Never through a link someone left in the reports directory.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd) {
    ctx.msg(msg::kNoOpen, name.c_str());
    return kNotFound;
  }

  // The components the records are made of.
  std::size_t keylen = 0;
  const auto slice = [&](const char* component) -> std::optional<Slice> {
    std::size_t at = 0;
    for (const analysis::KeyComponent& k : orbex.components) {
      if (!k.component) continue;
      if (iequals(k.component->name, component)) return Slice{at, k.component->width};
      at += k.component->width;
    }
    return std::nullopt;
  };
  for (const analysis::KeyComponent& k : orbex.components)
    if (k.component) keylen += k.component->width;
  const auto src = slice("ip_src"), dst = slice("ip_dst"), port = slice("port_dst"),
             proto = slice("protocol"), flags = slice("tcp_flags");
  if (!src || !dst || !port || !proto || !flags) {
    ctx.msg(msg::kNoComponent);
    return kNotFound;
  }

  const unsigned when = std::min<unsigned>(ctx.when, 3);
  const auto id = [&](std::uint64_t unit) {
    return selection_identity(ctx, *site, orbex.id, unit);
  };
  const auto octets_id = id(store::kUnitOctets);
  store::LdbRef octets;
  if (octets_id)
    octets = open_existing("aspect_cmd_export", *octets_id, orbex.itemtype, store::kUnitOctets);
  if (!octets) {
    ctx.msg(msg::kNoDb, "orbex_O");
    return kNotModified;
  }
  // The octets items in sorted order, copied under the read lock.
  struct Row {
    std::vector<std::uint8_t> key;
    std::uint64_t octets, first, last;
  };
  std::vector<Row> rows;
  {
    store::LdbReadLock lock(octets.get());
    if (store::ldb_items(octets.get()) == 0) {
      ctx.msg(msg::kNoOrbex);
      return kNotModified;
    }
    store::SortedView view = store::ldb_sorted(octets.get(), when, 1);
    rows.reserve(view.size());
    while (const store::Ldr* item = view.next()) {
      const store::TvaConstBytes data(item->data(), item->datalen);
      if (!store::tva_valid(data)) continue;
      const unsigned axis = when > 2 ? 0u : when;
      rows.push_back({std::vector<std::uint8_t>(item->key, item->key + item->keylen),
                      static_cast<std::uint64_t>(
                          store::tva_total(data, when > 2 ? store::kTvaAll : when, store::kTvaAll)),
                      store::tva_earliest_xf(data, axis), store::tva_newest_xl(data, axis)});
    }
  }
  octets.reset();
  std::map<std::string, std::uint64_t> packets, flows;
  if (const auto p = id(store::kUnitPackets))
    packets = unit_totals(*p, orbex.itemtype, store::kUnitPackets, when);
  if (const auto f = id(store::kUnitFlows))
    flows = unit_totals(*f, orbex.itemtype, store::kUnitFlows, when);

  std::size_t written = 0;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(rows.size() * kRecordSize);
  for (const Row& row : rows) {
    if (row.key.size() < keylen) {
      ctx.msg(msg::kShortKey, static_cast<unsigned>(row.key.size()), static_cast<unsigned>(keylen));
      return kRefused;
    }
    std::uint8_t rec[kRecordSize] = {};
    std::memcpy(rec, row.key.data() + src->offset, std::min<std::size_t>(16, src->width));
    std::memcpy(rec + 16, row.key.data() + dst->offset, std::min<std::size_t>(16, dst->width));
    put_be64(rec + 32, row.octets);
    const std::string key(reinterpret_cast<const char*>(row.key.data()), row.key.size());
    const auto pk = packets.find(key);
    put_be64(rec + 40, pk != packets.end() ? pk->second : 0);
    const auto fl = flows.find(key);
    put_be64(rec + 48, fl != flows.end() ? fl->second : 0);
    put_be64(rec + 56, row.first);
    put_be64(rec + 64, row.last);
    const std::uint8_t* k = row.key.data();
    put_be32(rec + 72, static_cast<std::uint32_t>(key_int(k + port->offset, port->width)));
    put_be16(rec + 76, static_cast<std::uint16_t>(key_int(k + proto->offset, proto->width)));
    put_be16(rec + 78, static_cast<std::uint16_t>(key_int(k + flags->offset, flags->width)));
    buffer.insert(buffer.end(), rec, rec + kRecordSize);
    ++written;
  }
  if (!platform::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(buffer.data()),
                                                      buffer.size()))) {
    ctx.msg(msg::kNoWrite, name.c_str());
    return kFailed;
  }
  if (written == 0) {
    ctx.msg(msg::kNoneWritten);
    return kNotModified;
  }
  ctx.msg(msg::kExported, name.c_str());
  return kOk;
}

}  // namespace qarvo::domain
