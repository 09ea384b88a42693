#include "cli/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "cli/context.h"
#include "common/unique_fd.h"
#include "platform/state.h"

namespace qarvo::cli {
namespace {

constexpr mode_t kVarMode = 0750;  // as the start-up makes it
constexpr mode_t kOutputDirMode = 0700;
constexpr mode_t kOutputFileMode = 0600;

// Trees of the base directory whose files the daemon reads back or serves (configuration, user
// records, labels, sites, databases, jobs, logs, the PID file).
constexpr std::string_view kDaemonTrees[] = {"etc", "users", "languages", "flags", "var"};

// A name that stays inside the directory it is looked up in.
bool plain_name(std::string_view name) {
  return !name.empty() && name.size() <= NAME_MAX && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name != ".";
}

std::string base_directory() {
  std::string base;
  {
    std::lock_guard lock(platform::state_mutex());
    base = platform::state().base_dir;
  }
  char resolved[PATH_MAX];
  if (::realpath(base.empty() ? "." : base.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// The directory name below dir, made with mode when missing; a symbolic link is refused.
UniqueFd open_dir_at(int dir, const std::string& name, mode_t mode) {
  if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

OutputFile failure(int err) { return OutputFile{nullptr, err}; }

// Creates or truncates name in dir. Opening does not wait (a FIFO would block a writer until a
// reader comes) and the file is only truncated once it is known to be a regular file that has no
// second name elsewhere.
OutputFile open_file_at(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                       kOutputFileMode));
  if (!fd) return failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return failure(EACCES);
  if (::ftruncate(fd.get(), 0) != 0) return failure(errno);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(errno);
  std::FILE* f = ::fdopen(fd.get(), "w");
  if (!f) return failure(errno);
  fd.release();
  return OutputFile{std::shared_ptr<std::FILE>(f, [](std::FILE* p) { std::fclose(p); }), 0};
}

// var/output/<user>/name.
OutputFile open_in_user_dir(const Context& ctx, const std::string& base, const std::string& name) {
  const std::string user = ctx.user ? std::string(ctx.user->name()) : std::string();
  if (!plain_name(user)) return failure(EACCES);
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failure(errno);
  for (const auto& [part, mode] : {std::pair<std::string, mode_t>{"var", kVarMode},
                                   {"output", kOutputDirMode}, {user, kOutputDirMode}}) {
    dir = open_dir_at(dir.get(), part, mode);
    if (!dir) return failure(errno);
  }
  return open_file_at(dir.get(), name);
}

// Whether rel (a directory relative to the base directory, "" for the base itself) lies in one of
// the daemon's trees; var/output/ is the exception.
bool in_daemon_tree(std::string_view rel) {
  const std::string_view first = rel.substr(0, rel.find('/'));
  for (std::string_view tree : kDaemonTrees) {
    if (first != tree) continue;
    if (tree != "var") return true;
    const std::string_view output = std::string_view(kOutputDir);
    return !(rel == output || rel.starts_with(std::string(output) + "/"));
  }
  return false;
}

// A root path: absolute or relative to the base directory, in a directory inside it.
OutputFile open_root_path(const std::string& base, std::string_view path) {
  std::string full = path.front() == '/' ? std::string(path) : base + "/" + std::string(path);
  const std::size_t slash = full.rfind('/');
  const std::string name = full.substr(slash + 1);
  if (!plain_name(name)) return failure(EACCES);
  const std::string parent = slash == 0 ? std::string("/") : full.substr(0, slash);
  char resolved[PATH_MAX];
  if (::realpath(parent.c_str(), resolved) == nullptr) return failure(errno);
  const std::string dir_path = resolved;
  std::string_view rel;
  if (dir_path == base) {
    rel = {};
  } else if (dir_path.size() > base.size() && dir_path.starts_with(base) && dir_path[base.size()] == '/') {
    rel = std::string_view(dir_path).substr(base.size() + 1);
  } else {
    return failure(EACCES);
  }
  if (in_daemon_tree(rel)) return failure(EACCES);
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return failure(errno);
  return open_file_at(dir.get(), name);
}

}  // namespace

OutputFile open_output_file(const Context& ctx, std::string_view name) {
  const std::string base = base_directory();
  if (base.empty()) return failure(errno != 0 ? errno : ENOENT);
  if (plain_name(name)) return open_in_user_dir(ctx, base, std::string(name));
  if ((ctx.rights & kRightRoot) != 0 && !name.empty()) return open_root_path(base, name);
  return failure(EACCES);
}

}  // namespace qarvo::cli
