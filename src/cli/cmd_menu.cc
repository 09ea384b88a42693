// Handlers of the `set` menu and of the utility commands of `cmd`.
#include "cli/cmd_menu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "cli/body.h"
#include "cli/interpreter.h"
#include "cli/output_file.h"
#include "cli/text.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "platform/child.h"
#include "platform/io.h"
#include "platform/mapfile.h"
#include "platform/timefmt.h"
#include "platform/util.h"

namespace qarvo::cli {
namespace msg {
constexpr char kOutputToSession[] = "Outputting to session\n";
constexpr char kOutputOpenFailed[] = "Couldn't open file %s\n";
constexpr char kOutputToFile[] = "Outputting to file %s\n";
constexpr char kCleanOutput[] = "Cleanoutput is now %s\n";
constexpr char kJsonOnlyOn[] = "Can only enable JSON mode\n";
constexpr char kJsonAlready[] = "JSONmode was already active, you silly";
constexpr char kJsonOn[] = "JSONmode is now activated!\n";
constexpr char kOnFailSet[] = "On Fail for this section is now %s\n";
constexpr char kOnFailWord[] = "On Fail can only be 'abort' or 'ignore', not '%s'\n";
constexpr char kOnFailNoBody[] = "On Fail Abort can only be used inside a loop or a function\n";
constexpr char kArg[] = "%02u: %s\n";
constexpr char kBye[] = "Tschau\n";
constexpr char kBadA[] = "Parameter a (%s) is not a valid value\n";
constexpr char kBadB[] = "Parameter b (%s) is not a valid value\n";
constexpr char kNegativePower[] = "Parameter a (%s) is negative, which can't be used by a power of function\n";
constexpr char kTooLarge[] = "Result is too large to fit in a signed 64bit integer\n";
constexpr char kDivisionByZero[] = "Division by zero is not possible\n";
constexpr char kBadOperator[] = "Valid operators are +,-,*,/,%%,^; '%c' is not known\n";
constexpr char kIntResult[] = "%lld\n";
constexpr char kBadFloatA[] = "Parameter a (%s) is not a valid floating point value\n";
constexpr char kBadFloatB[] = "Parameter b (%s) is not a valid floating point value\n";
constexpr char kBadFloatOperator[] = "Valid operators are +,-,*,/,^; '%c' is not nown\n";
constexpr char kFloatResult[] = "%f\n";
constexpr char kCopyOpenFailed[] = "Could not open file '%s'\n";
constexpr char kCopyWriteFailed[] = "Could not write copy of file %s to file %s\n";
constexpr char kCopied[] = "Succesfully copied %s to %s (size %llu)\n";
constexpr char kVarName[] = "%s\n";
constexpr char kNoVars[] = "No variables have been defined\n";
constexpr char kLoadStat[] = "Could not stat(%s)\n";
constexpr char kLoadOpen[] = "Could not open '%s'\n";
constexpr char kLoadNoMemory[] = "No memory to load file %s\n";
constexpr char kLoadRead[] = "Could not read from file %s\n";
constexpr char kLoaded[] = "$%s$ now contains %llu chars\n";
constexpr char kLoopStarted[] = "For loop started: start=%u, increase=%u, end=%u\n";
constexpr char kLoopZeroIncrement[] = "A loop needs an increment above 0\n";
constexpr char kMkdirDone[] = "Directory %s created successfully\n";
constexpr char kMkdirFailed[] = "Creation of directory %s failed\n";
constexpr char kPrintf[] = "%s";
constexpr char kRenamed[] = "Rename succesful\n";
constexpr char kUnlinked[] = "Unlink of %s successful\n";
constexpr char kUnlinkFailed[] = "Unlink of %s failed\n";
constexpr char kRenameFailed[] = "Rename of '%s' to '%s' failed\n";
constexpr char kNoPipe[] = "Could not open pipe\n";
constexpr char kNoExec[] = "Couldn't execute \"%s\"";
constexpr char kShellLine[] = "%s";
constexpr char kStrftimeArgs[] = "strftime requires one or two arguments\n";
constexpr char kStrftimeNumber[] = "\"%s\" is an invalid number for strftime\n";
}  // namespace msg

namespace {

// Names of variables and loops are cut to their first 127 characters.
constexpr std::size_t kMaxName = 127;
// Shell output is passed on in pieces of up to this many bytes, so a longer line arrives as
// several pieces.
constexpr std::size_t kShellPiece = 16384;
// The formatted time must fit this buffer, terminating zero included.
constexpr std::size_t kStrftimeMax = 1024;

// Loop bounds are read leniently (digits up to the first other character, 0 when there are
// none), as they always were, and cut to 32 bits.
std::uint32_t leading_u32(std::string_view text) {
  // The value is truncated to 32 bits, not clamped: 12abc reads 12, and 4294967296 becomes 0.
  return static_cast<std::uint32_t>(parse_decimal_lenient<unsigned long>(text).value);
}

// Writes data to path (created or truncated). Copies of files get the owner's read and write
// rights only, like the daemon's other files.
bool write_whole(const std::string& path, std::string_view data, int* err) {
  // Mode 0640, reduced by the umask, applies only when the file is created, and an existing target
  // keeps its mode. A failed open is reported as -1 in err, while a failed write leaves err
  // untouched.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (!fd) {
    *err = -1;
    return false;
  }
  return platform::write_all(fd.get(), data);
}

Status copy_file(Context& ctx, const std::string& from, const std::string& to) {
  std::optional<platform::MappedFile> src = platform::MappedFile::map(&ctx, from.c_str());
  if (!src) return kRefused;
  int err = 0;
  if (!write_whole(to, src->view(), &err)) {
    if (err == -1) {
      ctx.msg(msg::kCopyOpenFailed, to.c_str());
    } else {
      ctx.msg(msg::kCopyWriteFailed, from.c_str(), to.c_str());
    }
    // Either failure answers 406; the message tells a failed open of the target from a failed
    // write.
    return Status{406};
  }
  // The size reported is the mapped source's, which is the number of bytes written.
  ctx.msg(msg::kCopied, from.c_str(), to.c_str(), static_cast<unsigned long long>(src->size()));
  return kOk;
}

}  // namespace

// --- set ---

Status set_cmd_output(Context& ctx, Args args) {
  // Output pending for the old file is replied there before the file is closed.
  if (ctx.output_file) {
    // What the file has not seen yet goes there first.
    reply(ctx, kLogTag, kOk);
    ctx.output_file.reset();
  }
  if (iequals(args[0], "session")) {
    ctx.msg(msg::kOutputToSession);
    return kOk;
  }
  const std::string path(args[0]);
  // After a failed open, output goes to the session, since the old file was already closed.
  OutputFile out = open_output_file(ctx, path);
  if (!out.file) {
    ctx.msg_errno(out.err, msg::kOutputOpenFailed, path.c_str());
    return kRefused;
  }
  ctx.msg(msg::kOutputToFile, path.c_str());
  // The confirmation is replied before the switch, so it reaches the previous destination rather
  // than the new file.
  reply(ctx, kLogTag, kOk);
  ctx.output_file = std::move(out.file);
  return kOk;
}

Status set_cmd_cleanoutput(Context& ctx, Args args) {
  ctx.clean_output = platform::bool_word(args[0]);
  ctx.msg(msg::kCleanOutput, ctx.clean_output ? "yes" : "no");
  return kOk;
}

Status set_cmd_jsonmode(Context& ctx, Args args) {
  // JSON mode can only be switched on; any other word answers 308 and leaves the mode as it was.
  if (!iequals(args[0], "on")) {
    ctx.msg(msg::kJsonOnlyOn);
    return Status{308};
  }
  if (ctx.json_mode) {
    ctx.msg(msg::kJsonAlready);
    return kOk;
  }
  ctx.json_mode = true;
  ctx.msg(msg::kJsonOn);
  return kOk;
}

Status set_cmd_onfail(Context& ctx, Args args) {
  // This needs a body under collection; collect_body_line passes set onfail lines here instead of
  // collecting them.
  if (!ctx.body) {
    ctx.msg(msg::kOnFailNoBody);
    return Status{408};
  }
  const bool abort = iequals(args[0], "abort");
  if (!abort && !iequals(args[0], "ignore")) {
    const std::string word(args[0]);
    ctx.msg(msg::kOnFailWord, word.c_str());
    return Status{408};
  }
  // This sets the rule of the innermost body, the one at ctx.body.
  ctx.body->abort_on_fail = abort;
  ctx.msg(msg::kOnFailSet, abort ? "ABORT" : "IGNORE");
  return kOk;
}

// --- cmd ---

Status cmd_cmd_argtest(Context& ctx, Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string a(args[i]);
    // Arguments are numbered from 00, two digits wide.
    ctx.data(msg::kArg, static_cast<unsigned>(i), a.c_str());
  }
  return kOk;
}

Status cmd_cmd_calculate(Context& ctx, Args args) {
  const std::string sa(args[0]), sb(args[2]);
  std::optional<std::int64_t> a = parse_decimal<std::int64_t>(args[0]);
  if (!a) {
    ctx.msg(msg::kBadA, sa.c_str());
    return Status{405};
  }
  std::optional<std::int64_t> b = parse_decimal<std::int64_t>(args[2]);
  if (!b) {
    ctx.msg(msg::kBadB, sb.c_str());
    return Status{405};
  }
  const char op = args[1].empty() ? '\0' : args[1][0];
  // For example, 9223372036854775807 + 1 gives -9223372036854775808.
  const std::uint64_t ua = static_cast<std::uint64_t>(*a), ub = static_cast<std::uint64_t>(*b);
  std::int64_t result = 0;
  switch (op) {
    // Two's complement wrap-around, done on unsigned values.
    case '+': result = static_cast<std::int64_t>(ua + ub); break;
    case '-': result = static_cast<std::int64_t>(ua - ub); break;
    case '*': result = static_cast<std::int64_t>(ua * ub); break;
    case '/':
    case '%':
      if (*b == 0) {
        ctx.msg(msg::kDivisionByZero);
        return Status{405};
      }
      // This is the one quotient that overflows: INT64_MIN / -1 would be 2^63, so division is
      // refused while the remainder is 0.
      if (*a == std::numeric_limits<std::int64_t>::min() && *b == -1) {
        if (op == '%') {
          result = 0;
          break;
        }
        ctx.msg(msg::kTooLarge);
        return Status{405};
      }
      // Division truncates toward zero: -7 / 2 is -3 and -7 % 2 is -1.
      result = op == '/' ? *a / *b : *a % *b;
      break;
    case '^': {
      if (*a < 0) {
        ctx.msg(msg::kNegativePower, sa.c_str());
        return Status{405};
      }
      // The power is taken in long double and checked against 2^63 before conversion. So 2^62
      // passes, 2^63 is refused, and a NaN fails both comparisons; a negative exponent truncates,
      // so 2^-1 gives 0.
      const long double p = std::pow(static_cast<long double>(*a), static_cast<long double>(*b));
      if (!(p < 9223372036854775808.0L) || !(p >= -9223372036854775808.0L)) {
        ctx.msg(msg::kTooLarge);
        return Status{405};
      }
      result = static_cast<std::int64_t>(p);
      break;
    }
    // An empty operator word reaches here as the zero character.
    default: ctx.msg(msg::kBadOperator, op); return Status{405};
  }
  ctx.data(msg::kIntResult, static_cast<long long>(result));
  return kOk;
}

Status cmd_cmd_calculatef(Context& ctx, Args args) {
  const std::string sa(args[0]), sb(args[2]);
  char* end = nullptr;
  // strtod accepts a leading number and ignores what follows, so 1.5x reads 1.5; only text with no
  // number at all is refused.
  const double a = std::strtod(sa.c_str(), &end);
  if (end == sa.c_str()) {
    ctx.msg(msg::kBadFloatA, sa.c_str());
    return Status{405};
  }
  const double b = std::strtod(sb.c_str(), &end);
  if (end == sb.c_str()) {
    ctx.msg(msg::kBadFloatB, sb.c_str());
    return Status{405};
  }
  const char op = args[1].empty() ? '\0' : args[1][0];
  double result = 0;
  switch (op) {
    case '+': result = a + b; break;
    case '-': result = a - b; break;
    case '*': result = a * b; break;
    case '/': result = a / b; break;
    case '^':
      if (a < 0) {
        ctx.msg(msg::kNegativePower, sa.c_str());
        return Status{405};
      }
      result = std::pow(a, b);
      break;
    default: ctx.msg(msg::kBadFloatOperator, op); return Status{405};
  }
  ctx.data(msg::kFloatResult, result);
  return kOk;
}

Status cmd_cmd_copy(Context& ctx, Args args) { return copy_file(ctx, std::string(args[0]), std::string(args[1])); }

Status cmd_cmd_exec(Context& ctx, Args args) { return run_file(ctx, std::string(args[0]), true).status; }

Status cmd_cmd_listvars(Context& ctx, Args) {
  if (ctx.vars.empty()) {
    ctx.msg(msg::kNoVars);
    return Status{304};
  }
  // Variables are listed by name only, in the order ctx.vars holds them.
  for (const auto& v : ctx.vars) ctx.data(msg::kVarName, v->name.c_str());
  return kOk;
}

Status cmd_cmd_load(Context& ctx, Args args) {
  const std::string name(args[0].substr(0, kMaxName)), path(args[1]);
  Variable* v = var_register_empty(ctx, name);
  if (!v) return kRefused;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ctx.msg(msg::kLoadStat, path.c_str());
    return Status{406};
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) {
    ctx.msg(msg::kLoadOpen, path.c_str());
    return Status{406};
  }
  std::string text;
  char buf[65536];
  std::size_t n;
  // Reading stops once the text is past what a variable may hold (a device file never ends).
  try {
    // The size test runs before each read, so reading stops after the first read that takes the
    // text past variable_bytes, at most 65536 bytes over; variable_fits then decides.
    while (text.size() <= ctx.limits.variable_bytes && (n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
      text.append(buf, n);
    }
  } catch (const std::bad_alloc&) {
    ctx.msg(msg::kLoadNoMemory, path.c_str());
    return Status{406};
  }
  // An empty file answers like a read error.
  if (text.empty() || std::ferror(f.get())) {
    ctx.msg(msg::kLoadRead, path.c_str());
    return Status{406};
  }
  // 407 when the text does not fit the variable's limits.
  if (!ctx.variable_fits(v, text.size())) return Status{407};
  const unsigned long long length = text.size();
  v->set_text(std::move(text));
  ctx.msg(msg::kLoaded, name.c_str(), length);
  return kOk;
}

Status cmd_cmd_loop(Context& ctx, Args args) {
  auto loop = std::make_shared<Body>();
  loop->name = std::string(args[0].substr(0, kMaxName));
  // Arguments are the name, start, increment and end, in that order; loop i 0 2 10 sets i to 0, 2,
  // 4, 6 and 8, since the end is excluded.
  loop->start = leading_u32(args[1]);
  loop->increment = leading_u32(args[2]);
  loop->end = leading_u32(args[3]);
  // An increment of 0 would never end (the client's thread would be lost for good).
  if (loop->increment == 0) {
    ctx.msg(msg::kLoopZeroIncrement);
    return Status{405};
  }
  // Unlike function define, a loop may start inside another body: the new loop chains to it
  // through parent and becomes the body under collection.
  loop->parent = ctx.body;
  ctx.body = loop;
  ctx.msg(msg::kLoopStarted, loop->start, loop->increment, loop->end);
  return kOk;
}

Status cmd_cmd_mkdir(Context& ctx, Args args) {
  const std::string dir(args[0]);
  std::string path = dir;
  // The path is given to make_directories with a trailing slash, so logs/a becomes logs/a/, and
  // the directories are asked for mode 0700.
  if (path.empty() || path.back() != '/') path += '/';
  if (platform::make_directories(path.c_str(), 0700) != 0) {
    ctx.msg(msg::kMkdirFailed, dir.c_str());
    return Status{406};
  }
  ctx.msg(msg::kMkdirDone, dir.c_str());
  return kOk;
}

Status cmd_cmd_printf(Context& ctx, Args args) {
  if (!args.empty()) {
    // The text goes out through a %s format, so percent signs in it are printed as typed.
    const std::string text(args[0]);
    ctx.data(msg::kPrintf, text.c_str());
  }
  // Without clean output a newline is added, even when there is no argument.
  if (!ctx.clean_output) ctx.data("\n");
  return kOk;
}

Status cmd_cmd_rename(Context& ctx, Args args) {
  const std::string from(args[0]), to(args[1]);
  // std::rename replaces an existing target.
  if (std::rename(from.c_str(), to.c_str()) == 0) {
    ctx.msg(msg::kRenamed);
    return kOk;
  }
  // Only a move across file systems, EXDEV, falls back to copying; every other failure answers
  // 406.
  if (errno != EXDEV) {
    ctx.msg(msg::kRenameFailed, from.c_str(), to.c_str());
    return Status{406};
  }
  // Another file system: copy, then remove the source.
  if (Status st = copy_file(ctx, from, to); st.code() != 200) return st;
  if (::unlink(from.c_str()) != 0) {
    ctx.msg(msg::kUnlinkFailed, from.c_str());
    return Status{406};
  }
  ctx.msg(msg::kUnlinked, from.c_str());
  ctx.msg(msg::kRenamed);
  return kOk;
}

Status cmd_cmd_remove(Context& ctx, Args args) {
  const std::string path(args[0]);
  if (::unlink(path.c_str()) != 0) {
    ctx.msg(msg::kUnlinkFailed, path.c_str());
    return Status{406};
  }
  ctx.msg(msg::kUnlinked, path.c_str());
  return kOk;
}

Status cmd_cmd_shell(Context& ctx, Args args) {
  const std::string command(args[0]);
  platform::CommandReader pipe;
  if (!pipe.open(command.c_str())) {
    // errno is saved before the first message, which could change it, so both messages report the
    // cause of the failed open.
    const int err = errno;
    ctx.msg_errno(err, msg::kNoPipe);
    ctx.msg_errno(err, msg::kNoExec, command.c_str());
    return kOk;
  }
  std::unique_ptr<char[]> piece(new char[kShellPiece]);
  // Each piece goes out as it is read, so output reaches the client while the command runs; the
  // loop ends when the command's output closes.
  while (std::fgets(piece.get(), static_cast<int>(kShellPiece), pipe.stream())) {
    ctx.data(msg::kShellLine, piece.get());
  }
  return kOk;
}

Status cmd_cmd_strftime(Context& ctx, Args args) {
  // This needs one or two arguments, the format and an optional epoch in seconds; any other count
  // answers 404.
  if (args.empty() || args.size() > 2) {
    ctx.msg(msg::kStrftimeArgs);
    return kNotFound;
  }
  std::time_t when = std::time(nullptr);
  if (args.size() == 2) {
    std::optional<std::uint64_t> epoch = parse_decimal<std::uint64_t>(args[1]);
    // Only non-negative decimals that fit time_t are accepted; without a second argument the
    // current time is used.
    if (!epoch || *epoch > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
      const std::string s(args[1]);
      ctx.msg(msg::kStrftimeNumber, s.c_str());
      return Status{405};
    }
    when = static_cast<std::time_t>(*epoch);
  }
  std::tm tm{};
  ::localtime_r(&when, &tm);
  const std::string fmt(args[0]);
  char out[kStrftimeMax];
  // A status other than 200 from format_time is returned unchanged.
  if (Status st = platform::format_time(&ctx, out, sizeof out, fmt.c_str(), tm); st.code() != 200) return st;
  ctx.data("%s", out);
  if (!ctx.clean_output) ctx.data("\n");
  return kOk;
}

Status cmd_cmd_exit(Context& ctx, Args) {
  ctx.msg(msg::kBye);
  return kCloseConnection;
}

}  // namespace qarvo::cli
