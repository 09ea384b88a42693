// Prefix list files under etc/acl.
#include "analysis/prefix_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "platform/state.h"

namespace qarvo::analysis {
namespace msg {
inline constexpr char kSubdirectory[] =
    "Prefix filenames can't be in in subdirectories, trying to use %s\n";
inline constexpr char kCantOpen[] = "Couldn't open prefix file %s\n";
inline constexpr char kExtraLong[] =
    "Extra-long line detected (%llu chars) at %u of %s, please split it up\n";
inline constexpr char kBadLine[] = "\"%s\" at %u of %s is not a valid prefix\n";
inline constexpr char kTooManyErrors[] = "Too many errors in %s, parsing stopped\n";
}  // namespace msg

namespace {

// Parents before their children, disjoint prefixes in comparison order, and equal prefixes kept
// in the order they came (a later value replaces an earlier one).
bool insert_order(const PrefixInsert& a, const PrefixInsert& b) noexcept {
  if (a.prefix.size != b.prefix.size) return a.prefix.size < b.prefix.size;
  const int c = std::memcmp(a.prefix.data, b.prefix.data, sizeof a.prefix.data);
  if (c != 0) return c < 0;
  return a.prefix.length < b.prefix.length;
}

// Runs of insert items are applied together: the tree a set of prefixes forms does not depend on
// the order they are inserted in, and in the order above each one lands at the end of a sibling
// list, so a long list loads in O(n log n) instead of shifting a long sibling list per line. One
// normalisation after the run leaves the tree as normalising after each item would; the run is
// applied before any other item and before the reader returns.
class InsertRun {
 public:
  explicit InsertRun(PrefixTree& tree) : tree_(tree) {}
  void add(const PrefixInsert& item) { pending_.push_back(item); }
  void flush() {
    if (pending_.empty()) return;
    std::stable_sort(pending_.begin(), pending_.end(), insert_order);
    for (const PrefixInsert& item : pending_) tree_.insert(item.prefix, item.value);
    tree_.normalise();
    pending_.clear();
  }

 private:
  PrefixTree& tree_;
  std::vector<PrefixInsert> pending_;
};

// Runs the lines that `next` hands out (each at most kPrefixLineRead characters, with its line
// feed when it had one within them) through the item parser.
template <typename NextLine>
Status parse_lines_into(MessageSink* out, PrefixTree& tree, InsertRun& run,
                        const std::string& name, const PrefixItemArgs& args, unsigned nesting,
                        NextLine next) {
  std::string line;
  unsigned lineno = 0;
  unsigned errors = 0;
  while (next(line)) {
    ++lineno;
    std::size_t chars = line.size();
    if (chars > 0 && line[chars - 1] == '\n') --chars;
    if (chars > kPrefixLineMax) {
      prefix_report(out, msg::kExtraLong, static_cast<unsigned long long>(chars), lineno,
                    name.c_str());
      return kRefused;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\n')) {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') continue;
    const PrefixInsert ins = prefix_parse_insert(out, line, args);
    if (ins.is_insert && ins.ok) {
      run.add(ins);
      continue;
    }
    if (!ins.is_insert) {
      run.flush();
      if (prefix_parse_item(out, tree, line, args, nesting).ok()) continue;
    }
    prefix_report(out, msg::kBadLine, line.c_str(), lineno, name.c_str());
    if (++errors >= kPrefixListMaxErrors) {
      prefix_report(out, msg::kTooManyErrors, name.c_str());
      return kRefused;
    }
  }
  return kOk;
}

template <typename NextLine>
Status parse_lines(MessageSink* out, PrefixTree& tree, const std::string& name,
                   const PrefixItemArgs& args, unsigned nesting, NextLine next) {
  InsertRun run(tree);
  const Status st = parse_lines_into(out, tree, run, name, args, nesting, next);
  run.flush();
  return st;
}

}  // namespace

Status prefix_list_parse(MessageSink* out, PrefixTree& tree, std::string_view name,
                         std::string_view text, const PrefixItemArgs& args, unsigned nesting) {
  // A line ends at its line feed, at a NUL (as a C line reader sees it) or after the most
  // characters read at once.
  std::size_t pos = 0;
  auto next = [&](std::string& line) {
    if (pos >= text.size()) return false;
    std::size_t end = pos;
    while (end < text.size() && end - pos < kPrefixLineRead && text[end] != '\n') ++end;
    if (end < text.size() && text[end] == '\n' && end - pos < kPrefixLineRead) ++end;
    line.assign(text.substr(pos, end - pos));
    pos = end;
    if (const auto nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
    return true;
  };
  return parse_lines(out, tree, std::string(name), args, nesting, next);
}

Status prefix_list_read(MessageSink* out, PrefixTree& tree, std::string_view name,
                        const PrefixItemArgs& args, unsigned nesting) {
  const std::string file(name);
  if (name.find('/') != std::string_view::npos) {
    prefix_report(out, msg::kSubdirectory, file.c_str());
    return kRefused;
  }
  const std::string& base = args.base_dir.empty() ? platform::state().base_dir : args.base_dir;
  const std::string path = (base.empty() ? std::string() : base + "/") + "etc/acl/" + file;
  // Only regular files: a directory, FIFO or device under that name is refused without waiting.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    prefix_report(out, msg::kCantOpen, file.c_str());
    return kRefused;
  }
  struct CloseFile {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, CloseFile> f(::fdopen(fd.get(), "r"));
  if (!f) {
    prefix_report(out, msg::kCantOpen, file.c_str());
    return kRefused;
  }
  (void)fd.release();
  char buf[kPrefixLineRead + 1];
  auto next = [&](std::string& line) {
    if (std::fgets(buf, sizeof buf, f.get()) == nullptr) return false;
    line.assign(buf);
    return true;
  };
  return parse_lines(out, tree, file, args, nesting, next);
}

}  // namespace qarvo::analysis
