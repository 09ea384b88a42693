// cli/output_file.h: where `set output <file>` may write. A user names a plain file that lands in
// var/output/<user>/ below the base directory (both directories made on demand, mode 0700); root
// may also give a path inside the base directory, outside the daemon's own trees (etc/, users/,
// languages/, flags/ and var/ except var/output/). The file is opened without following a
// symbolic link in its last component, close-on-exec, and only when it is a regular file with a
// single name, so no reply can ever be written into a file the daemon reads back.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

namespace qarvo::cli {

class Context;

// Directory below the base directory that holds one directory of output files per user.
inline constexpr char kOutputDir[] = "var/output";

struct OutputFile {
  std::shared_ptr<std::FILE> file;  // null on failure
  int err = 0;                      // the errno of the failure
};

// Creates or truncates the output file called name for the context's user (rights decide which
// names are allowed, see above). Nothing is printed; a refused name fails with EACCES.
OutputFile open_output_file(const Context& ctx, std::string_view name);

}  // namespace qarvo::cli
