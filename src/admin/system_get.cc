// The "system get" commands: the daemon settings, the colour palette and the language files.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "admin/system_cmd.h"
#include "admin/system_handlers.h"
#include "admin/system_msg.h"
#include "cli/context.h"
#include "platform/io.h"
#include "platform/state.h"

namespace qarvo::admin {

using cli::Args;
using cli::Context;

// Each of the 32 rows holds four shades; "system get colors" prints one row per line.
const unsigned kColors[32][4] = {
    {0x999999, 0xdedede, 0xefefef, 0xcccccc}, {0xdc0005, 0xff292e, 0xff8d90, 0xffcfd0},
    {0x39ec00, 0x8dff69, 0xacff91, 0xdbffcf}, {0x0039d0, 0x4b7cff, 0x85a7ff, 0xcfdcff},
    {0xd31dff, 0xeea5ff, 0xf2b9ff, 0xf8d9ff}, {0xd0cd00, 0xfffd43, 0xfffd6f, 0xffffc7},
    {0x048014, 0x06b01c, 0x72e280, 0xc0f2c7}, {0x00e2e2, 0x73fcff, 0xa9ffff, 0xd9ffff},
    {0xc68200, 0xffb82f, 0xffce71, 0xffe9bd}, {0x008040, 0x4ca679, 0x96cbb0, 0xc6e3d4},
    {0xa080ff, 0xbca6ff, 0xd8cbff, 0xeae3ff}, {0x804000, 0xa6794c, 0xcbb096, 0xe3d4c6},
    {0xff80ff, 0xffa6ff, 0xffcbff, 0xffe3ff}, {0x00c060, 0x4cd38f, 0x96e5be, 0xc6f1db},
    {0x00c0c0, 0x4cd3d3, 0x96e5e5, 0xc6f1f1}, {0x006080, 0x4c8fa6, 0x96becb, 0xc6dbe3},
    {0x008000, 0x4ca64c, 0x96cb96, 0xc6e3c6}, {0x306080, 0x6e8fa6, 0xaabecb, 0xd1dbe3},
    {0x73d5b7, 0x9de2cc, 0xc5eee1, 0xe0f6ef}, {0x1d3065, 0x606e93, 0xa2aac0, 0xccd1dd},
    {0x327054, 0x6f9b87, 0xabc4b9, 0xd1dfd9}, {0x8143fb, 0xa77bfc, 0xcbb2fd, 0xe3d5fe},
    {0xc05420, 0xd38762, 0xe5b9a3, 0xf1d9cd}, {0xe8e925, 0xeff066, 0xf6f6a5, 0xfaface},
    {0x8a1275, 0xad599e, 0xcf9dc6, 0xe5cae0}, {0x38701c, 0x739b60, 0xadc4a2, 0xd3dfcc},
    {0x36654c, 0x347128, 0x59522c, 0x355333}, {0x235038, 0x3a5e3f, 0x264a26, 0x25332d},
    {0x4b6938, 0x77622c, 0x64374d, 0x775f2f}, {0x274425, 0x2e596c, 0x395376, 0x57655c},
    {0x5c3c4d, 0x4e4839, 0x4e3b35, 0x587037}, {0x5c4874, 0x55454d, 0x673600, 0x00e3ff},
};

namespace {

// readable stays false (with errno in err) when the file cannot be opened; a field stays empty
// when no line gives it.
struct LanguageInfo {
  bool readable = false;
  int err = 0;
  std::optional<std::string> description;
  std::optional<std::string> country;
};

LanguageInfo read_language_info(const std::string& info_path) {
  LanguageInfo info;
  // Lines are kept up to kInfoLine characters; only their start is looked at.
  auto file = platform::LineReader::open(info_path.c_str(), kInfoLine);
  if (!file) {
    info.err = errno;
    return info;
  }
  info.readable = true;
  while (file->next()) {
    const char* line = file->line().c_str();
    // The first matching line wins; 12 and 8 are the lengths of "description:" and "country:". For
    // example, "description:  Example \r\n" gives "Example".
    if (istarts_with(line, "description:") && !info.description) {
      info.description = trimmed(line + 12);
    }
    if (istarts_with(line, "country:") && !info.country) info.country = trimmed(line + 8);
  }
  return info;
}

// The base directory is read under the state mutex on each call, so a changed setting takes effect
// at once.
std::string languages_dir() { return locked_copy(platform::state().base_dir) + "/languages"; }

}  // namespace

Status system_cmd_get_cli_url(Context& ctx, Args) {
  ctx.data(msg::kLine, locked_copy(platform::state().cli_url).c_str());
  return kOk;
}

Status system_cmd_get_flow_url(Context& ctx, Args) {
  ctx.data(msg::kLine, locked_copy(platform::state().flow_url).c_str());
  return kOk;
}

Status system_cmd_get_flow_rcvbuf(Context& ctx, Args) {
  // flow_rcvbuf is read with load() and needs no state mutex.
  ctx.data("%llu\n", static_cast<unsigned long long>(platform::state().flow_rcvbuf.load()));
  return kOk;
}

// The range is inclusive. An end of 32 (one past the table, as "all 32 colours" reads) is taken
// as the last entry; only an end above 32 is refused.
Status system_cmd_get_colors(Context& ctx, Args args) {
  // With no arguments the range is 0 to 31, the whole table.
  constexpr unsigned long long kCount = std::size(kColors);
  unsigned long long start = 0, end = kCount - 1;
  if (args.size() >= 1 && !parse_u64(args[0], &start)) {
    ctx.msg(msg::kInvalidStart);
    return kRefused;
  }
  if (args.size() >= 2) {
    if (!parse_u64(args[1], &end)) {
      ctx.msg(msg::kInvalidEnd);
      return kRefused;
    }
    if (end > kCount) {
      ctx.msg(msg::kOnlyColors, kCount);
      return kRefused;
    }
    // With "5 32", end passes the check (32 is not above 32), becomes 31, and rows 5 to 31 are
    // printed; "0 33" is refused.
    end = std::min(end, kCount - 1);
  }
  // Also catches a start beyond the table: "40" alone keeps end at 31 and is refused here.
  if (start > end) {
    ctx.msg(msg::kStartAfterEnd);
    return kRefused;
  }
  for (unsigned long long i = start; i <= end; ++i)
    ctx.data(msg::kColor, kColors[i][0], kColors[i][1], kColors[i][2], kColors[i][3]);
  return kOk;
}

Status system_cmd_get_identity(Context& ctx, Args) {
  ctx.data(msg::kLine, locked_copy(platform::state().identity).c_str());
  return kOk;
}

Status system_cmd_get_hostname(Context& ctx, Args) {
  ctx.data(msg::kLine, locked_copy(platform::state().hostname).c_str());
  return kOk;
}

Status system_cmd_get_language(Context& ctx, Args) {
  ctx.data(msg::kLine, locked_copy(platform::state().language).c_str());
  return kOk;
}

Status system_cmd_get_languages(Context& ctx, Args) {
  const std::string dir = languages_dir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ctx.msg(msg::kNoLanguageDir, dir.c_str());
    return kFailed;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    // Every entry starting with '.' is skipped; of the rest only directories count as languages.
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Sorted, so the listing does not depend on readdir order.
  std::sort(names.begin(), names.end());
  unsigned listed = 0;
  for (const std::string& name : names) {
    const std::string info_path = dir + "/" + name + "/INFO";
    LanguageInfo info = read_language_info(info_path);
    // Each language directory gives either a data line or one message saying which INFO part is
    // missing; only complete ones are counted.
    if (!info.readable) {
      ctx.msg(msg::kInfoUnreadable, info_path.c_str(), std::strerror(info.err));
    } else if (!info.description && !info.country) {
      ctx.msg(msg::kInfoNoBoth, info_path.c_str());
    } else if (!info.description) {
      ctx.msg(msg::kInfoNoDescription, info_path.c_str());
    } else if (!info.country) {
      ctx.msg(msg::kInfoNoCountry, info_path.c_str());
    } else {
      ctx.data(msg::kLanguageLine, name.c_str(), info.description->c_str(), info.country->c_str());
      ++listed;
    }
  }
  // Status 304 only when no language directory exists; directories that are all incomplete still
  // give kOk with only messages.
  if (listed == 0 && names.empty()) {
    ctx.msg(msg::kNoLanguages);
    return Status{304};
  }
  return kOk;
}

Status system_cmd_get_locale(Context& ctx, Args args) {
  const std::string language(args[0]), module(args[1]);
  // Refusing '/' in either name keeps each one to a single path component below the languages
  // directory.
  if (language.find('/') != std::string::npos) {
    ctx.msg(msg::kLanguageInvalid, language.c_str());
    return kRefused;
  }
  if (module.find('/') != std::string::npos) {
    ctx.msg(msg::kModuleInvalid, module.c_str());
    return kRefused;
  }
  const std::string dir = languages_dir() + "/" + language;
  struct stat st {};
  // An empty name, "." or ".." would name the languages directory or its parent, so these are
  // refused like a missing language.
  if (language.empty() || language == "." || language == ".." || ::stat(dir.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    ctx.msg(msg::kLanguageMissing, language.c_str());
    return kNotFound;
  }
  LanguageInfo info = read_language_info(dir + "/INFO");
  // A language must have a complete INFO file, the same test the listing uses.
  if (!info.readable || !info.description || !info.country) {
    ctx.msg(msg::kLanguageBroken, language.c_str());
    return kFailed;
  }
  // "e" opens the file close-on-exec, a glibc mode flag.
  std::FILE* f = std::fopen((dir + "/" + module + ".txt").c_str(), "re");
  if (f == nullptr) {
    ctx.msg(msg::kModuleUnreadable);
    return kNotFound;
  }
  char buf[4096];
  std::size_t n;
  std::string text;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  ctx.data("%s", text.c_str());
  return kOk;
}

Status system_cmd_get_sitelist(Context& ctx, Args) {
  // site_list is read without the state mutex, unlike the string settings.
  ctx.data(msg::kLine, platform::state().site_list ? "yes" : "no");
  return kOk;
}

}  // namespace qarvo::admin
