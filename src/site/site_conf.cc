/*
 * Builds, saves and loads a site's etc/site.conf, a command script that is read back by running it
 * in the site menu. site_config_text gathers the settings under the site's shared settings lock,
 * then adds the router lines, the ACLs, the period table and the parts' sections. site_save_config
 * writes that text to a .new file, keeps the old file as .bak and renames the new one into place.
 * site_load_config runs the file in a system context with the site selected, and sites_load_all
 * creates and loads each directory under var/sites, closing any site whose file fails.
 */
#include "site/site_conf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cli/context.h"
#include "cli/interpreter.h"
#include "platform/args.h"
#include "platform/log.h"
#include "platform/util.h"
#include "site/site_acl.h"
#include "site/site_cmd.h"
#include "site/site_routers.h"
#include "store/period_cmd.h"

namespace qarvo::site {
namespace {

constexpr char kLogTag[] = "site";
// The file reader takes lines shorter than this.
constexpr std::size_t kConfigLineMax = 8000;

namespace msg {
constexpr char kUpdated[] = "Configuration file succesfully updated to %s%s%s%s\n";
constexpr char kSaveFailed[] = "Configuration saving failed\n";
constexpr char kSaveStepFailed[] = "Saving the configuration failed while %s %s: %s\n";
constexpr char kLoadFailed[] = "Loading site %s configuration file failed at line %u\n";
constexpr char kLoadFailedLine[] = "Site %s: %s failed at line %u: %s\n";
constexpr char kNoSitesDir[] = "Sites directory not found: %s\n";
constexpr char kNoStat[] = "Could not stat '%s', skipping creation of site '%s'\n";
constexpr char kNoCreate[] = "Couldn't create new site '%s'\n";
constexpr char kUnloading[] = "Configuration of site '%s' failed, unloading it\n";
constexpr char kLoaded[] = "Loaded and enabled configuration of %u site%s\n";
constexpr char kLoadingFailed[] = "Loading Sites failed\n";
}  // namespace msg

std::string conf_path(std::string_view base_dir, const Site& site) {
  return site_directory(base_dir, site) + "/etc/site.conf";
}

// A write may take only part of the text, so the loop writes until all of it is out and retries
// after EINTR; any other error returns false with errno left for the caller's message.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The line `number` (from 1) of the file, for the failure message.
std::string file_line(const std::string& path, unsigned number) {
  // With `number` 0 the loop never runs and the result is empty.
  std::ifstream in(path);
  std::string line;
  for (unsigned i = 0; i < number && std::getline(in, line); ++i) {
  }
  return line;
}

// The routers of a site as "\trouters ..." lines, each within what a line of the file may hold
// (its length and its number of words): a long list is split over several lines, which add up
// when the file runs. Empty without routers.
std::string routers_lines(std::string_view routers) {
  // Two of a line's argument slots are kept back from the router items.
  constexpr unsigned kItemsPerLine = platform::kMaxArgs - 2;
  std::string out, line;
  unsigned items = 0;
  while (!routers.empty()) {
    const std::size_t end = routers.find(' ');
    const std::string_view item = routers.substr(0, end);
    if (!line.empty() &&
        (line.size() + 1 + item.size() + 1 >= kConfigLineMax || items == kItemsPerLine)) {
      out += line + "\n";
      line.clear();
      items = 0;
    }
    ++items;
    line += line.empty() ? "\trouters " : " ";
    line += item;
    if (end == std::string_view::npos) break;
    routers.remove_prefix(end + 1);
  }
  if (!line.empty()) out += line + "\n";
  return out;
}

}  // namespace

std::string conf_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = cli::printxf(fmt, ap);
  va_end(ap);
  return out;
}

std::string site_config_text(const Site& site) {
  std::string out;
  // The settings are read under the shared settings lock, which is dropped before the router text
  // is fetched.
  std::shared_lock lock(site.settings_lock());
  std::string_view comment = site.comment;
  // Each comment line becomes a "#" line, and a trailing newline adds none: "a\nb" gives
  // "#a\n#b\n" and "a\n" gives "#a\n".
  while (!comment.empty()) {
    const std::size_t end = comment.find('\n');
    out += "#";
    out += comment.substr(0, end);
    out += "\n";
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  out += "set\n";
  out += conf_printf("\tname %s\n", site.visual_name.c_str());
  if (!site.description.empty()) out += conf_printf("\tdescription %s\n", site.description.c_str());
  if (!site.language.empty()) out += conf_printf("\tlanguage %s\n", site.language.c_str());
  // Live sites write flush settings only when they differ from the defaults. The buffer size is
  // written in MiB, so 67108864 bytes is written as 64. Snapshots write their time range only when
  // its start is non-zero.
  if (!site.is_snapshot()) {
    if (site.flowflushcommand != kDefaultFlushCommand)
      out += conf_printf("\tflowflushcommand %s\n", site.flowflushcommand.c_str());
    if (site.flowflushperiod != kDefaultFlushPeriod)
      out += conf_printf("\tflowflushperiod %u\n", site.flowflushperiod);
    if (site.flowbuffersize != kDefaultFlowBufferSize)
      out += conf_printf("\tflowbuffersize %llu\n",
                         static_cast<unsigned long long>(site.flowbuffersize >> 20));
  } else if (site.timerange_start != 0) {
    out += conf_printf("\ttimerange %llu %llu\n",
                       static_cast<unsigned long long>(site.timerange_start),
                       static_cast<unsigned long long>(site.timerange_end));
  }
  if (site.configlocked) out += "\tconfiglocked yes\n";
  if (site.datalocked) out += "\tdatalocked yes\n";
  // Each flag gets a line only in the state shown here; the other state is left out of the file.
  if (!site.dnsresolving) out += conf_printf("\tdnsresolving %s\n", "no");
  if (!site.is_snapshot()) {
    if (site.collectonly) out += conf_printf("\tcollectonly %s\n", "yes");
    if (!site.storeflows) out += conf_printf("\tstoreflows %s\n", "no");
  }
  if (!site.csvoutput.empty()) out += conf_printf("\tcsvoutput %s\n", site.csvoutput.c_str());
  if (!site.xmloutput.empty()) out += conf_printf("\txmloutput %s\n", site.xmloutput.c_str());
  if (site.passwordexpiration != 0)
    out += conf_printf("\tpasswordexpiration %llu\n",
                       static_cast<unsigned long long>(site.passwordexpiration));
  lock.unlock();
  // Only a live site with at least one router gets the line: an empty one
  // would not read back.
  if (!site.is_snapshot() && !site.marked_for_destruction)
    out += routers_lines(site_routers_text(site));
  out += "end\n\n";
  // The ACLs come before the sections whose filters may name them.
  out += site_acl_config_text(site);
  // If write_config fails, the context's whole output is dropped, including the period table
  // printed into it.
  if (auto ctx = cli::Context::create_plain()) {
    // The period table is daemon-wide: only a live site's file carries it (a snapshot refuses the
    // block), ahead of the aspects whose periods name it.
    store::period_config(*ctx, "", !site.is_snapshot());
    if (site_parts().write_config(site, *ctx).ok()) out += ctx->output();
  }
  return out;
}

Status site_save_config(const Site& site, std::string_view base_dir, std::string& message) {
  const std::string path = conf_path(base_dir, site);
  const std::string fresh = path + ".new";
  const std::string backup = path + ".bak";
  const std::string text = site_config_text(site);
  // fail reads errno when it is called, so it runs before any cleanup call that could change
  // errno.
  auto fail = [&](const char* step, const std::string& file) {
    platform::log_msg(platform::kLogError, kLogTag, msg::kSaveStepFailed, step, file.c_str(),
                      std::strerror(errno));
    message = msg::kSaveFailed;
    return kFailed;
  };
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return fail("opening", fresh);
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  // close may overwrite errno, so the write or fsync errno is kept. When only close fails, its own
  // errno is reported.
  const int saved_errno = errno;
  if (::close(fd) != 0 || !written) {
    if (!written) errno = saved_errno;
    Status st = fail("writing", fresh);
    ::unlink(fresh.c_str());
    return st;
  }
  // The old file stays in place until the new one replaces it; its content is
  // kept as .bak.
  bool had_old = ::access(path.c_str(), F_OK) == 0;
  if (had_old) {
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return fail("removing", backup);
    if (::link(path.c_str(), backup.c_str()) != 0) {
      Status st = fail("keeping", backup);
      ::unlink(fresh.c_str());
      return st;
    }
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    Status st = fail("renaming", fresh);
    ::unlink(fresh.c_str());
    return st;
  }
  // Syncing the directory makes the rename itself durable; a failure here is ignored because the
  // file is already in place.
  const std::string dir = path.substr(0, path.rfind('/'));
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  // With an old file the message ends " (backup stored in <path>.bak)"; without one, the path
  // alone follows.
  message =
      platform::string_printf(msg::kUpdated, path.c_str(), had_old ? " (backup stored in " : "",
                              had_old ? backup.c_str() : "", had_old ? ")" : "");
  return kOk;
}

Status site_load_config(const SitePtr& site, std::string_view base_dir, std::string& message) {
  auto ctx = cli::Context::create_system();
  if (!ctx || !ctx->push_menu(&kSiteMenu)) {
    message = "Couldn't change context while trying to load configuration\n";
    return kFailed;
  }
  // ctx_hold_site adopts this reference, and it is dropped when the private context lets go of its
  // hold.
  site->take_reference();
  ctx_hold_site(*ctx, site);
  const std::string path = conf_path(base_dir, *site);
  // loading is true only while the file runs.
  site->loading = true;
  const cli::FileRun run = cli::run_file(*ctx, path, false);
  site->loading = false;
  if (!run.status.ok()) {
    const std::string line = file_line(path, run.failed_line);
    platform::log_msg(platform::kLogError, kLogTag, msg::kLoadFailedLine, site->select_name.c_str(),
                      path.c_str(), run.failed_line, line.c_str());
    message = platform::string_printf(msg::kLoadFailed, site->select_name.c_str(), run.failed_line);
    // A failed run whose code is 0 is reported as kRefused, so the caller still sees a failure.
    return run.status.code() == 0 ? kRefused : run.status;
  }
  return kOk;
}

Status sites_load_all(cli::Context& ctx, std::string_view base_dir, unsigned& loaded) {
  loaded = 0;
  const std::string sites_dir = std::string(base_dir) + "/var/sites";
  DIR* dir = ::opendir(sites_dir.c_str());
  if (!dir) {
    ctx.msg(msg::kNoSitesDir, sites_dir.c_str());
    return kNotFound;
  }
  Status status = kOk;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    std::string message;
    // This skips ".", "..", and any hidden entries.
    if (name.empty() || name[0] == '.') continue;
    if (!check_site_name(name, NameKind::kLive, base_dir.size(), message).ok()) {
      ctx.msg("%s", message.c_str());
      status = kRefused;
      continue;
    }
    const std::string conf = sites_dir + "/" + name + "/etc/site.conf";
    struct stat st {};
    if (::stat(conf.c_str(), &st) != 0) {
      ctx.msg(msg::kNoStat, conf.c_str(), name.c_str());
      status = kRefused;
      continue;
    }
    SitePtr site;
    if (!create_live_site(name, std::string(base_dir), message, &site).ok()) {
      ctx.msg(msg::kNoCreate, name.c_str());
      status = kRefused;
      continue;
    }
    // A site whose file fails is closed again, and site_close's message is discarded.
    if (!site_load_config(site, base_dir, message).ok()) {
      platform::log_msg(platform::kLogError, kLogTag, "%s", message.c_str());
      ctx.msg(msg::kUnloading, name.c_str());
      std::string ignored;
      (void)site_close(site, base_dir, ignored);
      status = kRefused;
      continue;
    }
    ++loaded;
    // Each success resets status, so the result reflects only failures after the last loaded site.
    // If A fails and then B loads, the result is kOk; if A loads and then B fails, it is kRefused.
    // The order depends on readdir.
    status = kOk;
  }
  ::closedir(dir);
  ctx.msg(msg::kLoaded, loaded, loaded == 1 ? "" : "s");
  if (!status.ok()) {
    ctx.msg(msg::kLoadingFailed);
    return status;
  }
  // When nothing failed and no site loaded, for example with an empty directory, the result is
  // kNotDone.
  return loaded == 0 ? kNotDone : kOk;
}

void sites_close_all(std::string_view base_dir) {
  for (const SitePtr& site : sites_all()) {
    // The live site with id 0 is skipped; snapshots are closed whatever their id.
    if (site->id == 0 && !site->is_snapshot()) continue;
    std::string message;
    if (!site_close(site, base_dir, message).ok())
      platform::log_msg(platform::kLogError, kLogTag, "%s", message.c_str());
  }
}

}  // namespace qarvo::site
