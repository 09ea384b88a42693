// admin/compressor.h: the external compression programs used when flow files are flushed and the
// decompression programs used when stored flow files are analysed, found on the search path.
// Locks: the table lock guards the resolved paths (discovery writes, users read copies).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace qarvo::cli {
class Context;
}

namespace qarvo::admin {

struct Compressor {
  std::string_view extension;  // "" for the "remove" entry
  std::string_view name;
  std::string_view program;    // "" when no program runs
  std::string_view arguments;
  bool archive;                // given the archive path and then the member path
  std::string path;            // resolved program path; empty until found
};

// Snapshots of the tables (compressors: remove, BZip2, GZip, ZIP; decompressors: BZip2, GZip,
// TAR, ZIP), with the paths found so far.
std::vector<Compressor> compressors();
std::vector<Compressor> decompressors();
// The entry with this display name or extension (without regard to case); nullopt when none.
std::optional<Compressor> find_compressor(std::string_view name_or_extension);
std::optional<Compressor> find_decompressor(std::string_view name_or_extension);

// Looks every program up on PATH (or "/bin:/usr/bin" with a warning), both tables; replies in ctx.
Status compressor_discover(cli::Context& ctx);
// The same over an explicit search path; nullptr stands for a missing PATH (warning, then
// "/bin:/usr/bin").
Status compressor_discover(cli::Context& ctx, const char* search_path);

// "system misc compressor list": one line per entry, compressors first.
Status compressor_list(cli::Context& ctx);

}  // namespace qarvo::admin
