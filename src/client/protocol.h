// client/protocol.h: the small pieces of the command language that a client needs besides reply
// framing: exit statuses by reply class, quoting words for the argument splitter, the login line,
// JSON requests and their pretty-printed replies, command words from a menu's help listing, and a
// safe local name for a received file.
// Locks: none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarvo::client {

// Exit statuses of qarvo-cli (documented in its manual page).
inline constexpr int kExitOk = 0;          // every reply of class 2 or 3
inline constexpr int kExitUsage = 1;       // bad command line, unreadable password file
inline constexpr int kExitConnection = 2;  // no connection, connection lost, not a reply
inline constexpr int kExitLogin = 3;       // the login was refused
inline constexpr int kExitRefused = 4;     // a command answered with class 4 (refused)
inline constexpr int kExitFailed = 5;      // a command answered with class 5 (failure)

// The exit status for a reply code: 0 for classes 2 and 3 (and the 666 of `exit`), 4 or 5 for
// classes 4 and 5, kExitConnection for anything else.
int exit_status_for(int code) noexcept;
// True when a reply of this code stops a script.
inline bool stops_script(int code) noexcept { return exit_status_for(code) != kExitOk; }

// One argument as the command splitter reads it back unchanged: in double quotes, with a backslash
// before double quotes and backslashes.
std::string quote_word(std::string_view word);
// "session login <site> <user> <password>" with every argument quoted.
std::string login_line(std::string_view site, std::string_view user, std::string_view password);

// A JSON-mode request that runs one command line: {"id":N,"cmd":["line"]}.
std::string json_request(std::uint64_t id, std::string_view line);

struct JsonReply {
  std::string text;  // indented, one value per line, ending in a line end
  std::optional<int> status;  // the top-level "s" when there is one
};
// Re-indents a JSON text (strings are copied untouched) and picks out its top-level "s".
// nullopt when brackets and braces don't balance or a string is not closed.
std::optional<JsonReply> pretty_json(std::string_view text);

// The entries of a `help` listing: the command word (first column of each line, "help" included)
// and whether it is marked as a sub-menu ("[>>]").
struct HelpEntry {
  std::string name;
  bool submenu = false;
  bool operator==(const HelpEntry&) const = default;
};
std::vector<HelpEntry> help_entries(std::string_view listing);

// The local name for a file received for `command_line`: the last path element of its last word;
// names that are empty, "." or "..", or hold control characters give "qarvo-download".
std::string file_name_for(std::string_view command_line);

}  // namespace qarvo::client
