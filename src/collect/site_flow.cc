#include "collect/site_flow.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <semaphore>
#include <shared_mutex>
#include <thread>

#include "collect/framing.h"
#include "common/bytes.h"
#include "flow/flow_file.h"
#include "platform/log.h"
#include "platform/threads.h"

namespace qarvo::collect {
namespace msg {
constexpr char kNoMemory1[] = "No memory available to create a cycnus buffer (1)\n";
constexpr char kNoMemory2[] = "No memory available to create a cycnus buffer (2)\n";
constexpr char kSiteZero[] = "Can't set a flowbuffersize for site 0\n";
constexpr char kNameTooLong[] = "Couldn't create filename for new flow buffer, too long\n";
constexpr char kSkipping[] =
    "RotateBuffers: Site[%s] Periodic thread still running, skipping analysis of %s (%llu bytes)\n";
constexpr char kStillInUse[] = "Site is still in use skipping analysis of %s (%llu bytes)\n";
constexpr char kOpenFailed[] = "Couldn't open %s for storing flow file\n";
constexpr char kWriteFailed[] = "Couldn't write %s\n";
constexpr char kNoSites[] = "No sites defined\n";
constexpr char kHeader[] = "site           | id A | size       | filled     | mode         | L | tag\n";
constexpr char kRow[] = "%14s | %02u %1s | %10llu | %10llu | %-12s | %s | %s\n";
}  // namespace msg

namespace {

// Zero pages until first written.
std::uint8_t* map_buffer(std::uint64_t size) {
  if (size == 0) return nullptr;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

void unmap_buffer(FlowBuffer& b) {
  if (b.data) ::munmap(b.data, b.size.load());
  b.data = nullptr;
}


void clear(FlowBuffer& b) {
  b.filled = 0;
  std::memset(b.split, 0, sizeof b.split);
  b.collecting = 0;
  b.saving = 0;
  b.analyzing = 0;
  b.missed = 0;
}

const char* mode_name(const FlowBuffer& b) {
  const bool a = b.analyzing != 0, s = b.saving != 0, c = b.collecting != 0;
  if (a && s && c) return "all";
  if (a && s) return "analyze+save";
  if (a) return "analyzing";
  if (s) return "saving";
  if (c) return "collecting";
  return "idle";
}

std::shared_mutex g_table_mu;
SiteFlowPtr g_table[site::kMaxSites];  // guarded by g_table_mu

// Wake-ups of the WorkerThread (a buffer was handed over) and of the prefault thread (a receiver
// nears the faulted-in part of its buffer). They sit beside the table of site states because the
// rotations and stores that post them reach the collector only through that table; there is one
// collector per process.
std::counting_semaphore<> g_handover_wake{0};
std::counting_semaphore<> g_prefault_wake{0};

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kPrefaultStep = 2ull << 20;  // faulted in per hold of the memory lock

}  // namespace

SiteFlow::SiteFlow(site::SitePtr site, std::string base_dir)
    : site_(std::move(site)), base_dir_(std::move(base_dir)) {
  for (std::uint32_t i = 0; i < 2; ++i) {
    buffers_[i].owner = this;
    buffers_[i].id = i;
  }
}

SiteFlow::SpillState::~SpillState() {
  if (spare) ::munmap(spare, spare_size);
}

SiteFlow::~SiteFlow() {
  for (FlowBuffer& b : buffers_) unmap_buffer(b);
}

bool SiteFlow::make_name(char* out, std::string_view base_dir, std::string_view site,
                         std::time_t when) {
  const std::time_t start = when - when % kRotateSeconds;
  struct tm lt{};
  ::localtime_r(&start, &lt);
  const int n = std::snprintf(out, kFileNameMax, "%.*s/var/sites/%.*s/flow/%u_%u-%02u-%02u_%02u-%02u_%04d.flow",
                              static_cast<int>(base_dir.size()), base_dir.data(),
                              static_cast<int>(site.size()), site.data(),
                              static_cast<unsigned>(start), static_cast<unsigned>(lt.tm_year + 1900),
                              static_cast<unsigned>(lt.tm_mon + 1), static_cast<unsigned>(lt.tm_mday),
                              static_cast<unsigned>(lt.tm_hour), static_cast<unsigned>(lt.tm_min / 5 * 5),
                              static_cast<int>(lt.tm_gmtoff / 36));
  if (n < 0 || static_cast<std::size_t>(n) >= kFileNameMax) {
    out[0] = '\0';
    return false;
  }
  return true;
}

void SiteFlow::fresh(FlowBuffer& b) {
  bool named;
  {
    std::lock_guard name(b.name_mu);
    named = make_name(b.file_name, base_dir_, site_->select_name, std::time(nullptr));
  }
  if (!named)
    platform::log_msg(platform::kLogError, kLogTag, msg::kNameTooLong);
  clear(b);
}

bool SiteFlow::store_flows() const {
  std::shared_lock lock(site_->settings_lock());
  return site_->storeflows;
}

bool SiteFlow::collect_only() const {
  std::shared_lock lock(site_->settings_lock());
  return site_->collectonly;
}

Status SiteFlow::create(std::uint64_t size, std::string& message) {
  std::lock_guard flow(flow_mu_);
  for (FlowBuffer& b : buffers_) {
    std::lock_guard lock(b.lock);
    std::lock_guard name(b.name_mu);
    if (!make_name(b.file_name, base_dir_, site_->select_name, std::time(nullptr))) {
      message = msg::kNameTooLong;
      return Status(400);
    }
    b.data = map_buffer(size);
    if (size != 0 && !b.data) {
      message = msg::kNoMemory1;
      return Status(500);
    }
    b.size = size;
    clear(b);
  }
  current_ = 0;
  handed_ = -1;
  last_handover_ = std::time(nullptr);
  return kOk;
}

Status SiteFlow::resize(std::uint64_t size, std::string& message) {
  std::unique_lock memory(spill_->memory_mu);
  for (FlowBuffer& b : buffers_) {
    std::lock_guard lock(b.lock);
    if (b.size >= size) continue;
    std::uint8_t* grown = map_buffer(size);
    if (!grown) {
      // The old memory may hold data and is still in use: it stays.
      message = msg::kNoMemory2;
      return Status(500);
    }
    if (b.data && b.filled) std::memcpy(grown, b.data, b.filled.load());
    unmap_buffer(b);
    b.data = grown;
    b.size = size;
    b.faulted = 0;
  }
  return kOk;
}

void SiteFlow::close() {
  const bool store = store_flows();
  std::unique_lock memory(spill_->memory_mu);
  std::lock_guard flow(flow_mu_);
  closed_ = true;
  for (FlowBuffer& b : buffers_) {
    std::lock_guard lock(b.lock);
    if (b.filled && store) (void)write_flow_file(b);
    clear(b);
    unmap_buffer(b);
    b.size = 0;
    b.faulted = 0;
  }
}

FlowBuffer* SiteFlow::rotate(FlowBuffer* cur, std::int64_t now) {
  if (handed_ >= 0) {
    // The previous buffer is still being worked on: this one's data is not analysed.
    if (cur->filled) {
      platform::log_msg(platform::kLogWarn, kLogTag, msg::kSkipping, site_->select_name.c_str(),
                        cur->file_name, static_cast<unsigned long long>(cur->filled));
      if (store_flows()) spill_missed(*cur);
    }
    const bool collecting = cur->collecting != 0;
    fresh(*cur);
    cur->collecting = collecting ? 1 : 0;
    return cur;
  }
  cur->collecting = 0;
  if (cur->filled) {
    cur->analyzing = 1;
    handed_ = static_cast<int>(cur->id);
    wake_worker();
  }
  last_handover_ = now;
  const unsigned next = cur->id ^ 1u;
  current_ = next;
  FlowBuffer* nb = &buffers_[next];
  // The old buffer is let go before the new one is taken, so no thread ever holds both buffer
  // locks: every storer takes the flow mutex (held here) first, so none can slip in between.
  cur->lock.unlock();
  nb->lock.lock();
  fresh(*nb);
  return nb;
}

void SiteFlow::spill_missed(FlowBuffer& b) {
  struct Spill {
    std::uint8_t* data;
    std::uint64_t size, filled;
    char path[kFileNameMax + 8];
  };
  SpillState& st = *spill_;
  if (!st.busy.exchange(true, std::memory_order_acquire)) {
    std::uint8_t* fresh_memory = nullptr;
    const bool from_spare = st.spare && st.spare_size == b.size;
    if (from_spare) {
      fresh_memory = st.spare;
      st.spare = nullptr;
    } else {
      fresh_memory = map_buffer(b.size);
    }
    Spill* job = fresh_memory ? new (std::nothrow) Spill{b.data, b.size, b.filled, {}} : nullptr;
    if (job) {
      std::snprintf(job->path, sizeof job->path, "%s.missed", b.file_name);
      char name[64];
      std::snprintf(name, sizeof name, "StoreFlow[%u/%.40s]", site_->id, site_->select_name.c_str());
      auto state = spill_;
      if (platform::thread_register(nullptr, name, [job, state] {
            int fd = -1;
            (void)append_flow_data(job->path, job->data, job->filled, fd);
            if (state->spare) {
              std::unique_lock memory(state->memory_mu);
              ::munmap(state->spare, state->spare_size);
            }
            state->spare = job->data;
            state->spare_size = job->size;
            delete job;
            state->busy.store(false, std::memory_order_release);
            sync_and_close(fd);
          }, false)) {
        b.data = fresh_memory;
        b.faulted = 0;
        return;
      }
      delete job;
    }
    // A spare may have been a buffer the prefault thread is still faulting in: it stays mapped.
    if (from_spare) {
      st.spare = fresh_memory;
    } else if (fresh_memory) {
      ::munmap(fresh_memory, b.size);
    }
    st.busy.store(false, std::memory_order_release);
  }
  b.missed = 1;
  (void)write_flow_file(b);
}

bool SiteFlow::store(const Exporter& from, const std::uint8_t* packet, std::size_t size) {
  const std::uint64_t need = flow::kEntryHeaderV6 + size;
  flow_mu_.lock();
  if (closed_) {
    flow_mu_.unlock();
    return false;
  }
  FlowBuffer* b = &buffers_[current_];
  b->lock.lock();
  std::uint64_t filled = b->filled.load(std::memory_order_relaxed);
  if (filled + need > b->size.load(std::memory_order_relaxed)) {
    b = rotate(b, std::time(nullptr));
    filled = b->filled.load(std::memory_order_relaxed);
  }
  flow_mu_.unlock();
  if (filled + need > b->size.load(std::memory_order_relaxed) || !b->data) {
    b->lock.unlock();
    return false;
  }
  if (b->collecting.load(std::memory_order_relaxed) == 0) b->collecting = 1;
  std::uint8_t* p = b->data + filled;
  put_be32(p, static_cast<std::uint32_t>(need));
  p[4] = 6;
  std::memcpy(p + 5, from.address, 16);
  put_be16(p + 21, from.port);
  std::memcpy(p + flow::kEntryHeaderV6, packet, size);
  b->filled.store(filled + need, std::memory_order_relaxed);
  const std::uint64_t faulted = b->faulted.load(std::memory_order_relaxed);
  const bool want = faulted < b->size.load(std::memory_order_relaxed) &&
                    filled + need + kPrefaultLow > faulted;
  b->lock.unlock();
  if (want) want_prefault();
  return true;
}

void SiteFlow::want_prefault() {
  // Read first: until the request is served, the packets that follow write nothing shared.
  if (prefault_wanted_.load(std::memory_order_relaxed)) return;
  if (!prefault_wanted_.exchange(true, std::memory_order_relaxed)) g_prefault_wake.release();
}

bool SiteFlow::prefault() {
  if (!prefault_wanted_.exchange(false, std::memory_order_relaxed)) return false;
  // Bounded: each round faults in one step or ends.
  for (unsigned round = 0; round < kPrefaultAhead / kPrefaultStep + 1; ++round) {
    std::shared_lock memory(spill_->memory_mu);
    FlowBuffer& b = buffers_[current_.load()];
    std::uint8_t* data;
    std::uint64_t size, from, to;
    {
      std::lock_guard lock(b.lock);
      data = b.data;
      size = b.size;
      from = b.faulted.load() / kPage * kPage;
      to = std::min(size, b.filled.load() + kPrefaultAhead);
    }
    if (!data || from >= to) return true;
    const std::uint64_t end = std::min(to, from + kPrefaultStep);
    // Faults the pages in as a write would, without touching what the receiving thread writes.
    if (::madvise(data + from, end - from, MADV_POPULATE_WRITE) != 0) return true;
    std::lock_guard lock(b.lock);
    // Only when the memory is still the one faulted in (a skipped buffer gets other memory).
    if (b.data == data && b.faulted.load() < end) b.faulted = end;
  }
  return true;
}

void SiteFlow::tick(std::int64_t now, unsigned threads, std::int64_t rotate_seconds) {
  std::unique_lock flow(flow_mu_);
  if (closed_) return;
  if (handed_ < 0 && now - last_handover_ >= rotate_seconds) {
    FlowBuffer* cur = &buffers_[current_];
    cur->lock.lock();
    FlowBuffer* nb = rotate(cur, now);
    nb->lock.unlock();
  }
  if (threads < 2) return;
  FlowBuffer& b = buffers_[current_];
  std::lock_guard lock(b.lock);
  flow.unlock();
  if (b.size == 0) return;
  if (threads > kSplitPoints) threads = kSplitPoints;
  // Range k ends at the fill level seen while the fill had not yet passed target k+1.
  for (unsigned k = 1; k < threads; ++k) {
    const std::uint64_t target = b.size * k / threads;
    if (b.filled < target) {
      b.split[k - 1] = b.filled;
      return;
    }
  }
  b.split[threads - 1] = b.filled;
}

bool SiteFlow::work(AnalysisHook& hook, bool running) {
  const bool store = store_flows();
  const bool analyse = !collect_only();
  flow_mu_.lock();
  const int h = handed_;
  if (h < 0 || closed_) {
    flow_mu_.unlock();
    return false;
  }
  FlowBuffer& b = buffers_[h];
  b.lock.lock();
  flow_mu_.unlock();

  // The analysis mutex is tried before the file is written: a buffer that can't be analysed now
  // goes to its ".missed" file, so it can be analysed later.
  bool analysing = false;
  if (analyse && b.filled) {
    analysing = site_->analysis_mu.try_lock();
    if (!analysing) {
      platform::log_msg(platform::kLogWarn, kLogTag, msg::kStillInUse, b.file_name,
                        static_cast<unsigned long long>(b.filled));
      b.missed = 1;
    }
  }
  // The StoreFlow thread lets the buffer go once its data is written; it syncs and closes the
  // file after that, so a slow disk holds up neither the buffer nor this thread. It runs at the
  // daemon's own priority: a writer set back behind the machine's other work releases the buffer
  // late, the next rotation then skips its analysis, and a second skip while the first is still
  // being written has the storing thread write the data itself.
  struct Written {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Written> written;
  platform::ThreadRef saver;
  if (store) {
    b.saving = 1;
    char name[64];
    std::snprintf(name, sizeof name, "StoreFlow[%u/%.40s]", site_->id, site_->select_name.c_str());
    FlowBuffer* bp = &b;
    written = std::make_shared<Written>();
    saver = platform::thread_register(nullptr, name, [bp, written] {
      char path[kFileNameMax + 8];
      std::snprintf(path, sizeof path, "%s%s", bp->file_name, bp->missed ? ".missed" : "");
      int fd = -1;
      (void)append_flow_data(path, bp->data, bp->filled, fd);
      bp->saving = 0;
      bp->missed = 0;
      {
        std::lock_guard lock(written->mu);
        written->done = true;
      }
      written->cv.notify_all();
      sync_and_close(fd);
    }, false);
    if (!saver) {
      (void)write_flow_file(b);
      b.saving = 0;
      b.missed = 0;
    }
  }
  if (analysing) {
    if (running) hook.analyse(HandOver{*site_, b.file_name, {b.data, b.filled.load()}, b.split});
    site_->analysis_mu.unlock();
  }
  if (saver) {
    std::unique_lock lock(written->mu);
    written->cv.wait(lock, [&] { return written->done; });
  }
  clear(b);
  b.lock.unlock();
  std::lock_guard flow(flow_mu_);
  handed_ = -1;
  return true;
}

void SiteFlow::list(MessageSink& out) {
  const bool flow_held = !flow_mu_.try_lock();
  if (!flow_held) flow_mu_.unlock();
  const int h = handed_;
  for (FlowBuffer& b : buffers_) {
    const bool held = !b.lock.try_lock();
    if (!held) b.lock.unlock();
    const std::uint64_t size = b.size, filled = b.filled;
    std::string name;
    {
      std::lock_guard lock(b.name_mu);
      name = b.file_name;
    }
    const char* first = b.id == 0 ? site_->select_name.c_str() : (flow_held ? "L" : " ");
    out.data(msg::kRow, first, b.id, h == static_cast<int>(b.id) ? "*" : " ",
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(filled),
             mode_name(b), held ? "L" : " ", name.c_str());
  }
}

bool write_flow_file(FlowBuffer& b) {
  char path[kFileNameMax + 8];
  std::snprintf(path, sizeof path, "%s%s", b.file_name, b.missed ? ".missed" : "");
  return append_flow_file(path, b.data, b.filled);
}

bool append_flow_file(const char* path, const std::uint8_t* data, std::uint64_t filled) {
  int fd = -1;
  const bool ok = append_flow_data(path, data, filled, fd);
  sync_and_close(fd);
  return ok;
}

void sync_and_close(int fd) {
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

namespace {

// Large fills go to the disk around the page cache (O_DIRECT): copying them into the cache costs
// more CPU than all the rest of collecting. The writes must start at a block-aligned file end,
// from block-aligned memory, in whole blocks: the bytes up to the next block boundary of the file
// go through the cache first (on `fd`, which appends), and a buffer that is not aligned with the
// file is copied through an aligned staging block. What is left (the last partial block), and
// everything on a file system that refuses O_DIRECT, goes through the cache. Returns the bytes
// written (appended at the file's end).
constexpr std::uint64_t kDirectBlock = 4096;
constexpr std::uint64_t kDirectMin = std::uint64_t{1} << 20;
constexpr std::uint64_t kStaging = std::uint64_t{1} << 20;

bool write_cached(int fd, const std::uint8_t* data, std::uint64_t n) {
  std::uint64_t at = 0;
  while (at < n) {
    const ssize_t w = ::write(fd, data + at, n - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    at += static_cast<std::uint64_t>(w);
  }
  return true;
}

std::uint64_t write_direct(const char* path, int fd, const std::uint8_t* data,
                           std::uint64_t filled) {
  if (filled < kDirectMin) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  const std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t head = (kDirectBlock - end % kDirectBlock) % kDirectBlock;
  const int direct = ::open(path, O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (direct < 0) return 0;
  if (head != 0 && !write_cached(fd, data, head)) {
    ::close(direct);
    return 0;  // the cached writes go on from the start (and report the failure)
  }
  std::uint64_t at = head;
  const std::uint64_t body = head + (filled - head) / kDirectBlock * kDirectBlock;
  const bool aligned = reinterpret_cast<std::uintptr_t>(data + head) % kDirectBlock == 0;
  void* staging = nullptr;
  if (!aligned && ::posix_memalign(&staging, kDirectBlock, kStaging) != 0) staging = nullptr;
  while (at < body && (aligned || staging != nullptr)) {
    const std::uint64_t n = aligned ? body - at : std::min(body - at, kStaging);
    const void* from = data + at;
    if (!aligned) {
      std::memcpy(staging, data + at, n);
      from = staging;
    }
    const ssize_t w = ::pwrite(direct, from, n, static_cast<off_t>(end + at));
    if (w < 0 && errno == EINTR) continue;
    // Anything short of the whole request: the cached writes go on from the file's end.
    if (w <= 0) break;
    at += static_cast<std::uint64_t>(w);
    if (static_cast<std::uint64_t>(w) != n) break;
  }
  std::free(staging);
  ::close(direct);
  return at;
}

}  // namespace

bool append_flow_data(const char* path, const std::uint8_t* data, std::uint64_t filled, int& fd) {
  fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    platform::log_errno(platform::kLogError, kLogTag, errno, msg::kOpenFailed, path);
    return false;
  }
  std::uint64_t at = write_direct(path, fd, data, filled);
  bool ok = true;
  while (at < filled) {
    const ssize_t n = ::write(fd, data + at, filled - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      platform::log_errno(platform::kLogError, kLogTag, errno, msg::kWriteFailed, path);
      ok = false;
      break;
    }
    at += static_cast<std::uint64_t>(n);
  }
  return ok;
}

void wake_worker() { g_handover_wake.release(); }

bool wait_for_handover(std::chrono::milliseconds timeout) {
  return g_handover_wake.try_acquire_for(timeout);
}

bool wait_for_prefault_request(std::chrono::milliseconds timeout) {
  return g_prefault_wake.try_acquire_for(timeout);
}

Status site_flow_create(const site::SitePtr& site, std::string_view base_dir, std::string& message) {
  if (site->id == 0 || site->is_snapshot()) return kOk;
  std::uint64_t size;
  {
    std::shared_lock lock(site->settings_lock());
    size = site->flowbuffersize;
  }
  auto sf = std::make_shared<SiteFlow>(site, std::string(base_dir));
  if (Status st = sf->create(size, message); !st.ok()) return st;
  std::unique_lock lock(g_table_mu);
  g_table[site->id] = std::move(sf);
  return kOk;
}

Status site_flow_resize(const site::Site& site, std::uint64_t size, std::string& message) {
  if (site.id == 0) {
    message = msg::kSiteZero;
    return Status(400);
  }
  SiteFlowPtr sf = site_flow_find(site.id);
  if (!sf || &sf->site() != &site) return kOk;
  return sf->resize(size, message);
}

void site_flow_close(const site::Site& site) {
  SiteFlowPtr sf;
  {
    std::unique_lock lock(g_table_mu);
    if (site.id >= site::kMaxSites || !g_table[site.id] || &g_table[site.id]->site() != &site) return;
    sf = std::move(g_table[site.id]);
  }
  sf->close();
}

SiteFlowPtr site_flow_find(std::uint32_t id) {
  if (id >= site::kMaxSites) return nullptr;
  std::shared_lock lock(g_table_mu);
  return g_table[id];
}

void site_flows_find(const std::vector<site::SitePtr>& sites, std::vector<SiteFlowPtr>& out) {
  std::shared_lock lock(g_table_mu);
  for (const site::SitePtr& s : sites) {
    SiteFlowPtr sf = s->id < site::kMaxSites ? g_table[s->id] : nullptr;
    if (sf && &sf->site() != s.get()) sf.reset();
    out.push_back(std::move(sf));
  }
}

std::vector<SiteFlowPtr> site_flows_all() {
  std::vector<SiteFlowPtr> out;
  std::shared_lock lock(g_table_mu);
  for (const SiteFlowPtr& sf : g_table)
    if (sf) out.push_back(sf);
  return out;
}

Status list_buffers(MessageSink& out, const std::function<bool(const site::Site&)>& visible) {
  const std::vector<site::SitePtr> live = site::sites_live();
  if (live.size() <= 1) {
    out.msg(msg::kNoSites);
    return Status(300);
  }
  out.data(msg::kHeader);
  for (const site::SitePtr& s : live) {
    if (s->id == 0 || s->is_snapshot() || !visible(*s)) continue;
    if (SiteFlowPtr sf = site_flow_find(s->id); sf && &sf->site() == s.get()) sf->list(out);
  }
  return kOk;
}

}  // namespace qarvo::collect
