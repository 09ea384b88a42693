// cli/command.h: the command record and menu table. Every module declares its commands as one
// static table per menu in this form; only the dispatcher checks permissions, requirements and
// argument counts.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/status.h"

namespace qarvo::cli {

class Context;
struct Menu;

// Requirement bits: what the selected site and selections must be.
namespace require {
inline constexpr std::uint32_t kNone = 0x000;
inline constexpr std::uint32_t kSite = 0x001;
inline constexpr std::uint32_t kDomain = 0x002;
inline constexpr std::uint32_t kAspect = 0x004;
inline constexpr std::uint32_t kOnlySnapshot = 0x008;
inline constexpr std::uint32_t kNoSnapshot = 0x010;
inline constexpr std::uint32_t kNoAdminSite = 0x020;
inline constexpr std::uint32_t kNoConfigLocked = 0x040;
inline constexpr std::uint32_t kNoDataLocked = 0x080;
}  // namespace require

// Permission bits, tested against the context's rights byte.
namespace perm {
inline constexpr std::uint32_t kAnyone = 0x00;
inline constexpr std::uint32_t kLoggedIn = 0x02;
inline constexpr std::uint32_t kSnapshotWaiver = 0x08;
inline constexpr std::uint32_t kAdmin = 0x10;
inline constexpr std::uint32_t kRoot = 0x80;
}  // namespace perm

// Arguments after the command word.
using Args = std::span<const std::string_view>;
using Handler = Status (*)(Context& ctx, Args args);

struct Command {
  std::string_view name;
  Handler handler;               // null: "Function is actually not implemented"
  std::int16_t min_args;         // -1: no minimum
  std::int16_t max_args;         // -1: no maximum
  std::uint32_t require;         // require:: bits
  std::string_view arg_help;     // shown by help
  std::uint32_t perm;            // perm:: bits
  std::string_view description;  // empty: hidden from help and fullhelp
  const Menu* submenu = nullptr; // set for sub-menu entries

  // A sub-menu entry: "<name>" enters the menu, "<name> <words>" runs <words> inside it. With a
  // handler as well, the handler is called instead (it usually selects something and then calls
  // dispatch(ctx, args, submenu)).
};

struct Menu {
  std::string_view name;
  int menu_class;  // 0 ordinary, 1 set/details/get/report/snapshot menus, 2 object menus
  std::span<const Command> commands;
};

// Argument help of a sub-menu entry whose table is not linked in (yet): help marks it "[>>]" and
// the dispatcher answers "Function is actually not implemented".
inline constexpr std::string_view kSubmenuHelp{"\xff"};

inline bool is_submenu(const Command& c) { return c.submenu != nullptr || c.arg_help == kSubmenuHelp; }

}  // namespace qarvo::cli
