// The "system file" commands: files below the program directory returned as binary replies.
#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/system_handlers.h"
#include "admin/system_msg.h"
#include "cli/context.h"
#include "platform/state.h"

namespace qarvo::admin {

using cli::Args;
using cli::Context;

Status system_cmd_file_get(Context& ctx, Args args) {
  const std::string name(args[0]);
  if (name.find("../") != std::string::npos) {
    ctx.msg(msg::kDotDot);
    return kRefused;
  }
  // The file must lie below the program directory once every symbolic link is resolved.
  const std::string base = locked_copy(platform::state().base_dir);
  char real_base[PATH_MAX], real_file[PATH_MAX];
  std::string path = base + "/" + name;
  if (::realpath(base.c_str(), real_base) == nullptr) {
    ctx.msg(msg::kOutside, name.c_str());
    return kRefused;
  }
  if (::realpath(path.c_str(), real_file) != nullptr) {
    std::string root = real_base;
    if (root.back() != '/') root += '/';
    if (std::strncmp(real_file, root.c_str(), root.size()) != 0) {
      ctx.msg(msg::kOutside, name.c_str());
      return kRefused;
    }
    path = real_file;
    // Only a regular file has a length to announce in the reply header; a directory, device or
    // FIFO is refused here, before any header goes out.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      ctx.msg(msg::kNotRegular, name.c_str());
      return kRefused;
    }
  }
  // A missing file is reported by the reply ("Could not stat requested file").
  ctx.binary_file = path;
  return kOk;
}

}  // namespace qarvo::admin
