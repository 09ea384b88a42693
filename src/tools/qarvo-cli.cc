// qarvo-cli: the interactive and scripting client of the daemon's command-line interface. It
// connects to a CLI endpoint, reads the greeting, logs in when a user is given (the password from a
// file or prompted without echo, never from the command line), and then either reads lines from a
// terminal with line editing, history and completion, or runs the commands of -c options or the
// standard input, stopping at the first refused or failed one. Exit statuses: client/protocol.h
// and the manual page qarvo-cli(1).
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/protocol.h"
#include "client/reply.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "platform/endpoint.h"
#include "platform/version.h"

#ifdef QARVO_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace {

using qarvo::client::ReplyParser;
namespace client = qarvo::client;

constexpr char kDefaultEndpoint[] = "tcp://localhost:9084";
constexpr char kDefaultSite[] = "-qarvo-";
constexpr char kHistoryName[] = ".qarvo_cli_history";
constexpr std::size_t kHistoryKeep = 1000;
// How long a one-line reply without a line end is given to go on before it counts as complete.
constexpr int kQuietMs = 300;
// The longest password read from a file or a terminal.
constexpr std::size_t kMaxPassword = 1024;

volatile std::sig_atomic_t g_interrupted = 0;

void on_sigint(int) { g_interrupted = 1; }

struct Options {
  std::string endpoint;
  std::string user;
  std::string site;
  std::string password_file;
  std::vector<std::string> commands;
  std::string output;
  std::string history;
  bool json = false;
  bool raw = false;
  bool interactive = false;
  bool no_history = false;
};

void usage(std::FILE* f) {
  std::fprintf(f,
               "usage: qarvo-cli [options] [-c LINE]...\n"
               "  -e, --endpoint URL        tcp://host:port or unix://path (default %s,\n"
               "                            or $QARVO_ENDPOINT)\n"
               "  -u, --user NAME           log in as NAME (or $QARVO_USER)\n"
               "  -s, --site NAME           site to log in to (or $QARVO_SITE; default %s)\n"
               "  -p, --password-file FILE  read the password from the first line of FILE\n"
               "                            (or $QARVO_PASSWORD_FILE); else it is prompted\n"
               "  -c, --command LINE        run LINE (repeatable); without -c and without a\n"
               "                            terminal, lines come from the standard input\n"
               "  -j, --json                talk JSON mode, print replies pretty-printed\n"
               "  -r, --raw                 print replies exactly as sent\n"
               "  -o, --output FILE         save file replies (202) to FILE\n"
               "  -i, --interactive         interactive even when the input is no terminal\n"
               "  -H, --history FILE        history file (or $QARVO_CLI_HISTORY;\n"
               "                            default ~/%s)\n"
               "      --no-history          keep no history file\n"
               "  -h, --help, -V, --version\n"
               "Exit status: 0 success (replies 2xx/3xx), 1 usage, 2 connection, 3 login refused,\n"
               "4 a command refused (4xx), 5 a command failed (5xx).\n",
               kDefaultEndpoint, kDefaultSite, kHistoryName);
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// ---- the connection -------------------------------------------------------------------------

// Where the text of a reply goes while it arrives.
struct ReplySink {
  virtual ~ReplySink() = default;
  // Called with each piece of payload (or raw bytes); the parser tells what kind of reply it is.
  virtual void piece(const ReplyParser& p, std::string_view bytes) = 0;
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  bool send_line(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::string_view rest = s;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one whole reply, handing its pieces to `sink` (raw bytes with `raw`). Returns the code,
  // or nullopt when the connection ended or the bytes were no reply (`error` says which).
  // `interruptible`: an interrupt stops the hand-over, and the rest of the reply is read and
  // dropped, so that the connection stays in step.
  std::optional<int> read_reply(ReplySink& sink, bool raw, bool interruptible, std::string* error) {
    ReplyParser p;
    p.keep_raw(raw);
    bool dropping = false;
    for (;;) {
      if (!buf_.empty()) {
        std::size_t used = 0;
        ReplyParser::State st = p.feed(buf_, &used);
        buf_.erase(0, used);
        if (interruptible && g_interrupted && !dropping) {
          dropping = true;
          std::fprintf(stderr, "\n[interrupted: dropping the rest of this reply]\n");
        }
        std::string out = raw ? p.take_raw() : p.take_payload();
        if (!dropping && !out.empty()) sink.piece(p, out);
        if (interruptible && g_interrupted && !dropping) {
          dropping = true;
          std::fprintf(stderr, "\n[interrupted: dropping the rest of this reply]\n");
        }
        if (st == ReplyParser::State::kDone) {
          // A one-line reply is framed by the first line end, but its text may hold more lines
          // after it ("200 a\nb"). Nothing else was asked for, so whatever is already there
          // belongs to it.
          if (!p.multi_line() && !p.is_file()) {
            while (fill(0)) {
            }
            if (!dropping && !buf_.empty()) sink.piece(p, buf_);
            buf_.clear();
          }
          return p.code();
        }
        if (st == ReplyParser::State::kError) {
          *error = p.error();
          return std::nullopt;
        }
        if (st == ReplyParser::State::kMaybeDone && buf_.empty()) {
          if (!fill(kQuietMs)) {
            // Nothing more came (or the daemon closed after it): the reply is complete.
            p.finish();
            std::string tail = raw ? p.take_raw() : p.take_payload();
            if (!dropping && !tail.empty()) sink.piece(p, tail);
            return p.code();
          }
          continue;
        }
        if (!buf_.empty()) continue;
      }
      if (!fill(-1)) {
        *error = closed_ ? "connection closed by the daemon" : "read error";
        return std::nullopt;
      }
    }
  }

 private:
  // Reads what arrives within `timeout_ms` (-1: no limit); false on time-out, error or end.
  bool fill(int timeout_ms) {
    for (;;) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      int r = ::poll(&pfd, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;  // g_interrupted is looked at by the caller
      if (r <= 0) return false;
      char tmp[65536];
      ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = n == 0;
        return false;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }

  qarvo::UniqueFd fd_;
  std::string buf_;
  bool closed_ = false;
};

// Collects a reply's text.
struct CollectSink : ReplySink {
  std::string text;
  void piece(const ReplyParser&, std::string_view bytes) override { text.append(bytes); }
};

// ---- passwords and history ------------------------------------------------------------------

std::optional<std::string> read_password_file(const std::string& path) {
  qarvo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::fprintf(stderr, "qarvo-cli: can't open password file %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return std::nullopt;
  }
  std::string s;
  char buf[512];
  ssize_t n;
  while (s.size() <= kMaxPassword && (n = ::read(fd.get(), buf, sizeof buf)) > 0)
    s.append(buf, static_cast<std::size_t>(n));
  s = s.substr(0, s.find('\n'));
  if (!s.empty() && s.back() == '\r') s.pop_back();
  if (s.size() > kMaxPassword) {
    std::fprintf(stderr, "qarvo-cli: password in %s is too long\n", path.c_str());
    return std::nullopt;
  }
  return s;
}

// Asks on the controlling terminal with echo off.
std::optional<std::string> prompt_password(const std::string& user) {
  qarvo::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty) return std::nullopt;
  // Echo goes off before the prompt shows, so nothing typed after it is echoed; nothing typed
  // ahead is thrown away either.
  termios old{};
  const bool have_termios = ::tcgetattr(tty.get(), &old) == 0;
  if (have_termios) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty.get(), TCSANOW, &quiet);
  }
  std::string prompt = "Password for " + user + ": ";
  if (::write(tty.get(), prompt.data(), prompt.size()) < 0) {
    if (have_termios) ::tcsetattr(tty.get(), TCSANOW, &old);
    return std::nullopt;
  }
  std::string s;
  char c;
  bool ok = false;
  while (s.size() <= kMaxPassword) {
    ssize_t n = ::read(tty.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ok = true;
      break;
    }
    s += c;
  }
  if (have_termios) ::tcsetattr(tty.get(), TCSANOW, &old);
  if (!ok) return std::nullopt;
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

std::optional<std::string> prompt_line(const char* question) {
  qarvo::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty) return std::nullopt;
  if (::write(tty.get(), question, std::strlen(question)) < 0) return std::nullopt;
  std::string s;
  char c;
  while (s.size() < 256) {
    ssize_t n = ::read(tty.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return s;
    s += c;
  }
  return std::nullopt;
}

// The history file: one line per entry, appended as lines are entered, cut to the last
// kHistoryKeep entries when the client ends.
class History {
 public:
  explicit History(std::string path) : path_(std::move(path)) {}

  std::deque<std::string> load() const {
    std::deque<std::string> lines;
    if (path_.empty()) return lines;
    std::FILE* f = std::fopen(path_.c_str(), "re");
    if (f == nullptr) return lines;
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, f)) > 0) {
      std::string s(line, static_cast<std::size_t>(n));
      if (s.back() == '\n') s.pop_back();
      if (s.empty()) continue;
      lines.push_back(std::move(s));
      if (lines.size() > kHistoryKeep) lines.pop_front();
    }
    std::free(line);
    std::fclose(f);
    return lines;
  }

  void add(std::string_view line) {
    if (path_.empty() || line.empty()) return;
    qarvo::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return;
    std::string s(line);
    s += '\n';
    if (::write(fd.get(), s.data(), s.size()) < 0) return;
    ++added_;
  }

  // Rewrites the file with its last kHistoryKeep lines when it has grown beyond them.
  void trim() const {
    if (path_.empty() || added_ == 0) return;
    std::deque<std::string> lines = load();
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) return;
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size() + 1;
    if (static_cast<std::size_t>(st.st_size) <= total) return;
    std::string tmp = path_ + ".tmp";
    qarvo::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return;
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    if (::write(fd.get(), all.data(), all.size()) == static_cast<ssize_t>(all.size()))
      ::rename(tmp.c_str(), path_.c_str());
    else
      ::unlink(tmp.c_str());
  }

 private:
  std::string path_;
  unsigned added_ = 0;
};

// ---- the session ----------------------------------------------------------------------------

// Prints replies: text without framing (or raw), JSON pretty-printed, files saved.
class Session {
 public:
  Session(Connection& conn, const Options& opt, bool interactive)
      : conn_(conn), opt_(opt), interactive_(interactive) {}

  // Runs one command line and prints its reply; the reply's code (JSON mode: the request's), or
  // nullopt when the connection is gone.
  std::optional<int> run(const std::string& line) {
    if (!conn_.send_line(json_mode_ ? client::json_request(++json_id_, line) : line)) {
      std::fprintf(stderr, "qarvo-cli: sending failed: %s\n", std::strerror(errno));
      return std::nullopt;
    }
    return print_reply(line);
  }

  // Runs a line for the client itself and returns its text; nullopt on a lost connection.
  std::optional<std::pair<int, std::string>> quiet(const std::string& line) {
    if (json_mode_ || !conn_.send_line(line)) return std::nullopt;
    CollectSink sink;
    std::string error;
    auto code = conn_.read_reply(sink, false, false, &error);
    if (!code) return std::nullopt;
    return std::make_pair(*code, sink.text);
  }

  void set_json(bool on) { json_mode_ = on; }

 private:
  struct PrintSink : ReplySink {
    Session* s;
    std::string line;
    std::string held;  // JSON text, printed indented once complete
    qarvo::UniqueFd file;
    std::string file_name;
    std::string media_type;
    std::uint64_t file_size = 0;
    bool file_failed = false;
    void piece(const ReplyParser& p, std::string_view bytes) override {
      if (p.is_file() && !s->opt_.raw) {
        if (!file && !file_failed) {
          media_type = p.media_type();
          file_size = p.file_size();
          file_name = s->opt_.output.empty() ? client::file_name_for(line) : s->opt_.output;
          file.reset(::open(file_name.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
          if (!file) {
            file_failed = true;
            std::fprintf(stderr, "qarvo-cli: can't write %s: %s\n", file_name.c_str(),
                         std::strerror(errno));
          }
        }
        if (file && ::write(file.get(), bytes.data(), bytes.size()) !=
                        static_cast<ssize_t>(bytes.size()))
          file_failed = true;
        return;
      }
      if (s->json_mode_) {
        held.append(bytes);
      } else if (!s->interactive_) {
        // The header already told the class (a block's "<d>01" has its code's class): scripts
        // get refusals and failures on the standard error.
        std::FILE* out = (!s->opt_.raw && client::stops_script(p.code())) ? stderr : stdout;
        std::fwrite(bytes.data(), 1, bytes.size(), out);
      } else {
        // In small pieces, so that Ctrl-C stops a long text that is already here.
        while (!bytes.empty() && !g_interrupted) {
          const std::size_t n = std::min<std::size_t>(bytes.size(), 4096);
          std::fwrite(bytes.data(), 1, n, stdout);
          std::fflush(stdout);
          bytes.remove_prefix(n);
        }
        std::clearerr(stdout);
      }
    }
  };

  std::optional<int> print_reply(const std::string& line) {
    PrintSink sink;
    sink.s = this;
    sink.line = line;
    std::string error;
    g_interrupted = 0;
    auto code = conn_.read_reply(sink, opt_.raw, interactive_, &error);
    g_interrupted = 0;
    if (!code) {
      std::fprintf(stderr, "qarvo-cli: %s\n", error.c_str());
      return std::nullopt;
    }
    int result = *code;
    // Scripts get refusals and failures on the standard error, unless they asked for raw replies.
    auto out_for = [&](int code) {
      return (!interactive_ && !opt_.raw && client::stops_script(code)) ? stderr : stdout;
    };
    if (json_mode_) {
      // The request's status as the JSON text reports it decides, as the code would.
      auto pretty = client::pretty_json(sink.held);
      if (pretty && pretty->status) result = *pretty->status;
      if (opt_.raw) pretty.reset();
      const std::string& out = pretty ? pretty->text : sink.held;
      std::fwrite(out.data(), 1, out.size(), out_for(result));
    }
    if (!sink.file_name.empty()) {
      if (sink.file_failed || result != 200) {
        if (sink.file) ::unlink(sink.file_name.c_str());
        std::fprintf(stderr, "qarvo-cli: file transfer failed (%d), %s not kept\n", result,
                     sink.file_name.c_str());
        if (result == 200) result = 500;
      } else {
        std::fprintf(interactive_ ? stdout : stderr, "Saved %llu bytes (%s) to %s\n",
                     static_cast<unsigned long long>(sink.file_size), sink.media_type.c_str(),
                     sink.file_name.c_str());
      }
    }
    std::fflush(stdout);
    return result;
  }

  Connection& conn_;
  const Options& opt_;
  bool interactive_;
  bool json_mode_ = false;
  std::uint64_t json_id_ = 0;
};

// Logs in; true on "Greetings". Prints the daemon's answer to a refusal.
bool login(Connection& conn, const std::string& site, const std::string& user,
           const std::string& password) {
  if (!conn.send_line(client::login_line(site, user, password))) return false;
  CollectSink sink;
  std::string error;
  auto code = conn.read_reply(sink, false, false, &error);
  if (code && *code == 200 && sink.text.rfind("Greetings", 0) == 0) return true;
  if (!code) {
    std::fprintf(stderr, "qarvo-cli: login: %s\n", error.c_str());
  } else {
    std::fprintf(stderr, "qarvo-cli: login refused (%d): %s", *code, sink.text.c_str());
    if (sink.text.empty() || sink.text.back() != '\n') std::fputc('\n', stderr);
  }
  return false;
}

// ---- interactive mode -----------------------------------------------------------------------

Session* g_session = nullptr;  // for the completion callback
std::string g_menu_path = "main";
// `help` listings by menu path and the sub-menu words typed after it.
std::map<std::string, std::vector<client::HelpEntry>> g_listings;

// The entries of the menu reached from the current one through `submenus`.
const std::vector<client::HelpEntry>& listing_for(const std::vector<std::string>& submenus) {
  std::string key = g_menu_path;
  std::string line;
  for (const auto& w : submenus) {
    key += '\x1f' + w;
    line += w + " ";
  }
  auto it = g_listings.find(key);
  if (it != g_listings.end()) return it->second;
  std::vector<client::HelpEntry> entries;
  if (g_session != nullptr) {
    if (auto r = g_session->quiet(line + "help"); r && r->first == 200)
      entries = client::help_entries(r->second);
  }
  return g_listings.emplace(key, std::move(entries)).first->second;
}

// Candidates for the word after `before` (the line up to the word being completed). Every word
// before it must be a sub-menu of the menu before it: listing "<command> help" for a command that
// takes arguments would run that command.
std::vector<std::string> completion_words(std::string_view before) {
  std::vector<std::string> typed;
  std::size_t pos = 0;
  while (pos < before.size()) {
    const std::size_t b = before.find_first_not_of(" \t", pos);
    if (b == std::string_view::npos) break;
    const std::size_t e = std::min(before.find_first_of(" \t", b), before.size());
    typed.emplace_back(before.substr(b, e - b));
    pos = e;
  }
  std::vector<std::string> submenus;
  for (const auto& w : typed) {
    bool found = false;
    for (const auto& entry : listing_for(submenus))
      if (entry.submenu && qarvo::iequals(entry.name, w)) found = true;
    if (!found) return {};
    submenus.push_back(w);
  }
  std::vector<std::string> words;
  if (submenus.empty()) words = {"..", "end", "/", "pwd", "ls", "fullhelp"};
  for (const auto& entry : listing_for(submenus)) words.push_back(entry.name);
  return words;
}

void update_path(Session& session) {
  if (auto r = session.quiet("pwd"); r && r->first == 200) {
    std::string p = r->second.substr(0, r->second.find('\n'));
    if (!p.empty()) g_menu_path = p;
  }
}

#ifdef QARVO_HAVE_LIBEDIT
std::vector<std::string> g_candidates;

char* complete_word(const char* text, int state) {
  static std::size_t index;
  if (state == 0) index = 0;
  const std::size_t len = std::strlen(text);
  while (index < g_candidates.size()) {
    const std::string& w = g_candidates[index++];
    if (qarvo::istarts_with(w, std::string_view(text, len)))
      return ::strdup(w.c_str());
  }
  return nullptr;
}

char** complete(const char* text, int start, int) {
  rl_attempted_completion_over = 1;
  g_candidates = completion_words(std::string_view(rl_line_buffer, static_cast<std::size_t>(start)));
  return rl_completion_matches(text, complete_word);
}
#endif

// Reads one line; nullopt at the end of the input.
std::optional<std::string> read_line(const std::string& prompt, bool editing) {
#ifdef QARVO_HAVE_LIBEDIT
  while (editing) {
    errno = 0;
    char* l = ::readline(prompt.c_str());
    if (l == nullptr && g_interrupted) {
      // Ctrl-C at the prompt drops the line typed so far.
      g_interrupted = 0;
      std::fputs("\n", stdout);
      continue;
    }
    if (l == nullptr) return std::nullopt;
    std::string s(l);
    std::free(l);
    return s;
  }
#else
  (void)editing;
#endif
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  std::string s;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin) && errno == EINTR && g_interrupted) {
        // Ctrl-C at the prompt drops the line typed so far.
        std::clearerr(stdin);
        g_interrupted = 0;
        std::fputs("\n", stdout);
        std::fputs(prompt.c_str(), stdout);
        std::fflush(stdout);
        s.clear();
        continue;
      }
      if (s.empty()) return std::nullopt;
      return s;
    }
    if (c == '\n') return s;
    s += static_cast<char>(c);
  }
}

int interactive(Session& session, Connection& conn, const Options& opt, bool logged_in) {
  const bool editing = ::isatty(STDIN_FILENO) == 1;
  History history(opt.no_history ? std::string() : opt.history);
#ifdef QARVO_HAVE_LIBEDIT
  if (editing) {
    ::rl_readline_name = const_cast<char*>("qarvo-cli");
    ::rl_attempted_completion_function = complete;
    for (const auto& l : history.load()) ::add_history(l.c_str());
  }
#endif
  g_session = &session;
  struct sigaction sa{};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);  // no SA_RESTART: reads and polls see the interrupt
  if (!opt.json) update_path(session);
  for (;;) {
    std::string prompt = opt.json ? "json> " : g_menu_path + "> ";
    auto line = read_line(prompt, editing);
    if (!line) {
      if (editing) std::fputc('\n', stdout);
      break;
    }
    if (line->find_first_not_of(" \t") == std::string::npos) continue;
#ifdef QARVO_HAVE_LIBEDIT
    if (editing) ::add_history(line->c_str());
#endif
    history.add(*line);
    auto code = session.run(*line);
    if (!code) {
      history.trim();
      return client::kExitConnection;
    }
    // "Logs in when asked": a refusal for want of a login offers one.
    if (*code == 410 && !logged_in && editing) {
      auto user = prompt_line("User: ");
      std::optional<std::string> password;
      if (user && !user->empty()) password = prompt_password(*user);
      if (password) {
        std::string site = opt.site.empty() ? kDefaultSite : opt.site;
        if (login(conn, site, *user, *password)) {
          logged_in = true;
          g_listings.clear();
          code = session.run(*line);
          if (!code) return client::kExitConnection;
        }
      }
    }
    if (*code == 666) break;
    if (!opt.json) {
      update_path(session);
      if (line->rfind("session", 0) == 0 || line->rfind("user", 0) == 0) g_listings.clear();
    }
  }
  history.trim();
  return client::kExitOk;
}

// ---- scripts --------------------------------------------------------------------------------

int batch(Session& session, const Options& opt) {
  bool ended = false;  // `exit` was answered and the daemon closes the connection
  auto run = [&](const std::string& line) -> int {
    auto code = session.run(line);
    if (!code) return client::kExitConnection;
    ended = *code == 666;
    return client::exit_status_for(*code);
  };
  if (!opt.commands.empty()) {
    for (const auto& line : opt.commands)
      if (int st = run(line); st != client::kExitOk || ended) return st;
    return client::kExitOk;
  }
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  int status = client::kExitOk;
  while ((n = ::getline(&buf, &cap, stdin)) > 0) {
    std::string line(buf, static_cast<std::size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    status = run(line);
    if (status != client::kExitOk || ended) break;
  }
  std::free(buf);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  opt.endpoint = env_or("QARVO_ENDPOINT", kDefaultEndpoint);
  opt.user = env_or("QARVO_USER", "");
  opt.site = env_or("QARVO_SITE", kDefaultSite);
  opt.password_file = env_or("QARVO_PASSWORD_FILE", "");
  const char* home = std::getenv("HOME");
  opt.history = env_or("QARVO_CLI_HISTORY",
                       home != nullptr && *home != '\0' ? std::string(home) + "/" + kHistoryName
                                                        : std::string());
  enum { kNoHistory = 1000 };
  static const option longopts[] = {
      {"endpoint", required_argument, nullptr, 'e'},
      {"user", required_argument, nullptr, 'u'},
      {"site", required_argument, nullptr, 's'},
      {"password-file", required_argument, nullptr, 'p'},
      {"command", required_argument, nullptr, 'c'},
      {"json", no_argument, nullptr, 'j'},
      {"raw", no_argument, nullptr, 'r'},
      {"output", required_argument, nullptr, 'o'},
      {"interactive", no_argument, nullptr, 'i'},
      {"history", required_argument, nullptr, 'H'},
      {"no-history", no_argument, nullptr, kNoHistory},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "e:u:s:p:c:jro:iH:hV", longopts, nullptr)) != -1) {
    switch (c) {
      case 'e': opt.endpoint = optarg; break;
      case 'u': opt.user = optarg; break;
      case 's': opt.site = optarg; break;
      case 'p': opt.password_file = optarg; break;
      case 'c': opt.commands.emplace_back(optarg); break;
      case 'j': opt.json = true; break;
      case 'r': opt.raw = true; break;
      case 'o': opt.output = optarg; break;
      case 'i': opt.interactive = true; break;
      case 'H': opt.history = optarg; break;
      case kNoHistory: opt.no_history = true; break;
      case 'h': usage(stdout); return client::kExitOk;
      case 'V':
        std::printf("qarvo-cli (%s) %s\n", qarvo::platform::kProduct, qarvo::platform::kVersion);
        return client::kExitOk;
      default: usage(stderr); return client::kExitUsage;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "qarvo-cli: unexpected argument '%s' (commands go with -c)\n",
                 argv[optind]);
    usage(stderr);
    return client::kExitUsage;
  }
  const bool interactive_mode =
      opt.commands.empty() && (opt.interactive || ::isatty(STDIN_FILENO) == 1);

  std::optional<std::string> password;
  if (!opt.user.empty()) {
    if (!opt.password_file.empty()) {
      password = read_password_file(opt.password_file);
      if (!password) return client::kExitUsage;
    } else {
      password = prompt_password(opt.user);
      if (!password) {
        std::fprintf(stderr, "qarvo-cli: no password: no terminal to ask on; use --password-file\n");
        return client::kExitUsage;
      }
    }
  }

  std::string messages;
  long fd = qarvo::platform::open_endpoints(messages, true, opt.endpoint, "9084", nullptr, 0,
                                            SOCK_STREAM);
  if (fd < 0) {
    std::fprintf(stderr, "qarvo-cli: can't connect to %s\n%s", opt.endpoint.c_str(),
                 messages.c_str());
    return client::kExitConnection;
  }
  Connection conn(static_cast<int>(fd));
  Session session(conn, opt, interactive_mode);
  {
    CollectSink greeting;
    std::string error;
    auto code = conn.read_reply(greeting, false, false, &error);
    if (!code || *code != 200) {
      std::fprintf(stderr, "qarvo-cli: no greeting from %s: %s\n", opt.endpoint.c_str(),
                   code ? greeting.text.c_str() : error.c_str());
      return client::kExitConnection;
    }
    if (interactive_mode) std::fputs(greeting.text.c_str(), stdout);
  }
  if (password && !login(conn, opt.site, opt.user, *password))
    return client::kExitLogin;
  if (opt.json) {
    auto r = session.quiet("set jsonmode on");
    if (!r || r->first != 200) {
      std::fprintf(stderr, "qarvo-cli: the daemon refused JSON mode\n");
      return r ? client::exit_status_for(r->first) : client::kExitConnection;
    }
    session.set_json(true);
  }
  if (interactive_mode) return interactive(session, conn, opt, password.has_value());
  return batch(session, opt);
}
