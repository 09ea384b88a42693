/*
 * Keeps two fixed tables of compression and decompression programs, finds each program's
 * executable in a colon-separated search path, and answers look-ups and listings.
 * compressor_discover fills each entry's path, from PATH or from "/bin:/usr/bin" when none is
 * given, and compressor_list shows an empty path as not available. One mutex guards reading the
 * tables and writing paths; compressors() and decompressors() return copies, and look-ups return
 * the first entry whose name or extension matches, ignoring case.
 */
#include "admin/compressor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "cli/context.h"
#include "common/text.h"

namespace qarvo::admin {
namespace msg {
constexpr char kNoPath[] = "Warning: no PATH environment found, that is rather strange\n";
constexpr char kPathTooLong[] = "Path too long for trying PATH component %u for %s (%s)\n";
constexpr char kUsing[] = "Using %s as binary for %scompressor %s\n";
constexpr char kNotFound[] = "Did not find %s in %s, %scompressor %s is thus not available\n";
constexpr char kAllAvailable[] = "All %scompressors are available\n";
constexpr char kListLine[] = "\"%scompressor\" \"%s\" \"%s\" \"%s\" \"%s\"\n";
}  // namespace msg

namespace {

// Guards the path field of every table entry; discovery takes it only to store a result, not while
// it stats files.
std::mutex g_mu;

std::vector<Compressor>& compressor_table() {
  static std::vector<Compressor> table = {
      {"", "remove", "", "", false, {}},
      {".bz2", "BZip2", "bzip2", "-zq", false, {}},
      {".gz", "GZip", "gzip", "-q", false, {}},
      {".zip", "ZIP", "zip", "-qq", true, {}},
  };
  return table;
}

std::vector<Compressor>& decompressor_table() {
  static std::vector<Compressor> table = {
      {".bz2", "BZip2", "bunzip2", "-dqkc", false, {}},
      {".gz", "GZip", "gunzip", "-dqc", false, {}},
      {".tar", "TAR", "tar", "-xf", true, {}},
      {".zip", "ZIP", "unzip", "-qq", true, {}},
  };
  return table;
}

std::optional<Compressor> find_in(const std::vector<Compressor>& table, std::string_view key) {
  std::lock_guard lock(g_mu);
  for (const Compressor& c : table) {
    if (iequals(c.name, key) || (!c.extension.empty() && iequals(c.extension, key))) return c;
  }
  return std::nullopt;
}

void discover_table(cli::Context& ctx, std::vector<Compressor>& table, const char* prefix,
                    const std::string& search) {
  bool all = true;
  for (Compressor& c : table) {
    if (c.program.empty()) continue;
    const std::string program(c.program);
    const std::string name(c.name);
    std::string found;
    unsigned index = 0;
    std::size_t start = 0;
    // Start may reach search.size() so that a trailing empty component ends the loop cleanly;
    // after the last component start becomes size + 1. Empty components are skipped without
    // counting: "/bin::/usr/bin" gives index 1 for /bin and 2 for /usr/bin.
    while (start <= search.size() && found.empty()) {
      std::size_t colon = search.find(':', start);
      std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      start = colon == std::string::npos ? search.size() + 1 : colon + 1;
      if (dir.empty()) continue;
      ++index;
      char path[1024];
      int n = std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), program.c_str());
      // A return of sizeof path or more means the joined path was cut off, so that directory is
      // reported and passed over.
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
        ctx.msg(msg::kPathTooLong, index, program.c_str(), dir.c_str());
        continue;
      }
      struct stat st {};
      // The first directory holding a regular, executable file wins, since a non-empty found ends
      // the loop.
      if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0) found = path;
    }
    std::lock_guard lock(g_mu);
    // Written even when nothing was found, so a rerun clears a path found earlier.
    c.path = found;
    if (found.empty()) {
      all = false;
      ctx.msg(msg::kNotFound, program.c_str(), search.c_str(), prefix, name.c_str());
    } else {
      ctx.msg(msg::kUsing, found.c_str(), prefix, name.c_str());
    }
  }
  // Stays true only if every entry that names a program was found.
  if (all) ctx.msg(msg::kAllAvailable, prefix);
}

}  // namespace

std::vector<Compressor> compressors() {
  std::lock_guard lock(g_mu);
  return compressor_table();
}

std::vector<Compressor> decompressors() {
  std::lock_guard lock(g_mu);
  return decompressor_table();
}

std::optional<Compressor> find_compressor(std::string_view key) { return find_in(compressor_table(), key); }
std::optional<Compressor> find_decompressor(std::string_view key) {
  return find_in(decompressor_table(), key);
}

Status compressor_discover(cli::Context& ctx, const char* search_path) {
  std::string search;
  if (search_path != nullptr) {
    search = search_path;
  } else {
    ctx.msg(msg::kNoPath);
    search = "/bin:/usr/bin";
  }
  discover_table(ctx, compressor_table(), "", search);
  discover_table(ctx, decompressor_table(), "de", search);
  return kOk;
}

Status compressor_discover(cli::Context& ctx) { return compressor_discover(ctx, std::getenv("PATH")); }

Status compressor_list(cli::Context& ctx) {
  for (const auto& [prefix, table] : {std::pair{"", compressors()}, std::pair{"de", decompressors()}}) {
    for (const Compressor& c : table) {
      const std::string ext(c.extension), name(c.name), program(c.program);
      ctx.data(msg::kListLine, prefix, ext.c_str(), name.c_str(), program.c_str(),
               c.path.empty() ? "<NOT AVAILABLE>" : c.path.c_str());
    }
  }
  return kOk;
}

}  // namespace qarvo::admin
