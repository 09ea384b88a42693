/*
 * Creates the first root user's profile file before the daemon is set up. create_root_user_in
 * optionally changes into the base directory and then calls create_root_user. That function checks
 * the name, refuses an existing "users/<name>" entry, generates and hashes a 16-character random
 * password, and writes the profile with O_EXCL. It then gives the file its directory's owner and
 * prints the plain password. Every failure prints to the standard error and returns 255.
 */
#include "app/root_user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/daemon.h"
#include "common/message_sink.h"
#include "user/password.h"
#include "user/user.h"

namespace qarvo::app {

namespace msg {
constexpr char kNoBaseDir[] = "Couldn't use base directory %s\n";
constexpr char kUserNameTooLong[] = "Could not create filename for storing the user profile\n";
constexpr char kUserExists[] = "File for user '%s' named '%s' already exists, not overriding\n";
constexpr char kNoPassword[] = "Could not generate a random password\n";
constexpr char kUserOpenFailed[] = "Couldn't open '%s' for creating user '%s' (errno %d)\n";
constexpr char kNoDirName[] =
    "Could not create directory name for fixing users directory permissions\n";
constexpr char kFileStatFailed[] = "Could not figure out file permissions of %s (errno %d)\n";
constexpr char kDirStatFailed[] = "Could not figure out directory permissions of %s (errno %d)\n";
constexpr char kChownFailed[] = "Could not change file ownership of '%s' to %u (errno %d)\n";
constexpr char kUserCreated[] = "User '%s' successfully created in file '%s'\n";
constexpr char kPasswordIs[] = "The password for this account is '%s'\n";
}  // namespace msg

namespace {

// Messages of the user-name rules, for the console.
class StderrSink : public MessageSink {
 public:
  // The bool argument is ignored; every message goes to stderr in the same way.
  void vprint(bool, const char* fmt, va_list ap) override __attribute__((format(printf, 3, 0))) {
    std::vfprintf(stderr, fmt, ap);
  }
};

// The user module's name rules decide; their messages reach the console through the sink.
bool valid_user_name(const std::string& name) {
  StderrSink sink;
  return user::check_user_name(&sink, name).ok();
}

// Gives the new file the owner of its directory, so a root-run -R leaves a file the daemon's own
// user can read.
bool fix_user_file_owner(const char* path) {
  char dir[1024];
  // The directory is the path cut at its last slash, so "users/alice" gives "users". A path with
  // no slash, or one that does not fit the buffer, fails.
  int n = std::snprintf(dir, sizeof dir, "%s", path);
  char* slash = std::strrchr(dir, '/');
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof dir || slash == nullptr) {
    std::fprintf(stderr, msg::kNoDirName);
    return false;
  }
  *slash = '\0';
  struct stat fst {}, dst {};
  if (::stat(path, &fst) != 0) {
    std::fprintf(stderr, msg::kFileStatFailed, path, errno);
    return false;
  }
  if (::stat(dir, &dst) != 0) {
    std::fprintf(stderr, msg::kDirStatFailed, dir, errno);
    return false;
  }
  // Files already owned by the directory's owner are left alone; otherwise both owner and group
  // are taken from the directory.
  if (fst.st_uid == dst.st_uid) return true;
  if (::chown(path, dst.st_uid, dst.st_gid) != 0) {
    std::fprintf(stderr, msg::kChownFailed, path, static_cast<unsigned>(dst.st_uid), errno);
    return false;
  }
  return true;
}

}  // namespace

int create_root_user(const std::string& name) {
  if (!valid_user_name(name)) return 255;
  char path[1024];
  int n = std::snprintf(path, sizeof path, "users/%s", name.c_str());
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
    std::fprintf(stderr, msg::kUserNameTooLong);
    return 255;
  }
  struct stat st {};
  // lstat is used so that a dangling symbolic link also counts as an existing entry.
  if (::lstat(path, &st) == 0) {
    std::fprintf(stderr, msg::kUserExists, name.c_str(), path);
    return 255;
  }
  std::string password = user::random_password(16);
  char hash[256];
  // The hash, not the password, goes into the file; the plain password exists only in memory and
  // on the standard output.
  if (!user::password_hash(nullptr, 'a', password, hash, sizeof hash).ok()) {
    std::fprintf(stderr, msg::kNoPassword);
    return 255;
  }
  // O_EXCL: never write through a file (or link) that appeared since the check above.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) {
      std::fprintf(stderr, msg::kUserExists, name.c_str(), path);
    } else {
      std::fprintf(stderr, msg::kUserOpenFailed, path, name.c_str(), err);
    }
    return 255;
  }
  (void)::fchmod(fd, 0600);
  char text[2048];
  int len = std::snprintf(text, sizeof text,
                          "name \"%s\"\npassword \"%s\"\nfullname \"%s\"\nsites \"@%s \"\n"
                          "login_created \"%u\"\ncanexpirepassword no\n",
                          name.c_str(), hash, name.c_str(), kGlobalSite,
                          static_cast<unsigned>(std::time(nullptr)));
  // A short write counts as a failure. errno is saved before close can change it.
  bool written = len > 0 && ::write(fd, text, static_cast<std::size_t>(len)) == len;
  int err = errno;
  ::close(fd);
  if (!written) {
    std::fprintf(stderr, msg::kUserOpenFailed, path, name.c_str(), err);
    ::unlink(path);
    return 255;
  }
  // The file stays in place if changing its owner fails, but the password is not printed.
  if (!fix_user_file_owner(path)) return 255;
  std::printf(msg::kUserCreated, name.c_str(), path);
  std::printf(msg::kPasswordIs, password.c_str());
  std::fflush(stdout);
  return 0;
}

int create_root_user_in(const std::string& base_dir, const std::string& name) {
  if (!base_dir.empty() && ::chdir(base_dir.c_str()) != 0) {
    std::fprintf(stderr, msg::kNoBaseDir, base_dir.c_str());
    return 255;
  }
  return create_root_user(name);
}

}  // namespace qarvo::app
