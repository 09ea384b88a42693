// User files, sites lists and session data strings: the parsers that read what was stored.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/context.h"
#include "user/session.h"
#include "user/user.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The memory file is made once per process and reused: each input truncates it and writes itself
  // at offset zero, so the reader sees exactly this input.
  static int fd = ::memfd_create("user_file_fuzz", 0);
  if (fd < 0) return 0;
  // If the write comes up short, the input is skipped rather than read from a partial file.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  qarvo::cli::Context ctx;
  qarvo::user::User u;
  // A user file that reads back must give a valid user name and a sites text that is empty or ends
  // in a space, of at most 2047 bytes.
  if (qarvo::user::user_read_file(&ctx, path, u).ok()) {
    if (!qarvo::user::check_user_name(nullptr, u.username).ok()) __builtin_trap();
    if (!u.sites.empty() && u.sites.back() != ' ') __builtin_trap();
    if (u.sites.size() > 2047) __builtin_trap();
  }
  (void)qarvo::user::sites_rights(input, "x", "d");
  (void)qarvo::user::sites_entries(input);
  std::string level;
  (void)qarvo::user::sites_set_level(input, "x", 0x10, &level);

  qarvo::user::SessionData d;
  if (qarvo::user::session_parse(&ctx, input, &d).ok()) {
    qarvo::user::SessionData again;
    std::string text = qarvo::user::session_format(d);
    // The formatted session text must parse again, but only when it is shorter than 1023 bytes;
    // longer text is not checked.
    if (text.size() < 1023 && !qarvo::user::session_parse(nullptr, text, &again).ok()) __builtin_trap();
  }
  return 0;
}
