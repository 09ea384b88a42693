// collect/site_flow.h: the collector's state of one site: two flow buffers (one collects while
// the other is analysed and written to its flow file), the hand-over between them, and the flow
// files. Buffers are anonymous mappings of the site's flow buffer size: untouched pages cost
// nothing, and an emptied buffer is reused as it is (never cleared).
//
// Locks, in this order: the site flow mutex (guards the collecting index, the hand-over and the
// closed mark), then a buffer's lock (recursive; guards the buffer's memory, fill, name and split
// points), then the site's settings lock (read only, for Store Flows). The flow mutex is let go
// as soon as the buffer is locked, once any rotation is decided. The site analysis mutex (in the
// site record, site/site_table.h) is only ever tried: a buffer whose analysis it would have to
// wait for is marked missed and written to its ".missed" file. The table of site states has a
// lock of its own that is never held while any of these is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/message_sink.h"
#include "common/status.h"
#include "site/site_table.h"

namespace qarvo::collect {

inline constexpr std::size_t kSplitPoints = 32;
inline constexpr std::size_t kFileNameMax = 1024;  // a name must be shorter than this
inline constexpr std::int64_t kRotateSeconds = 300;

class SiteFlow;

struct FlowBuffer {
  SiteFlow* owner = nullptr;
  std::uint8_t* data = nullptr;  // anonymous mapping of `size` bytes, or null
  // Written under `lock`; atomic so that the listing can read them while another thread holds it.
  std::atomic<std::uint64_t> size{0};
  std::atomic<std::uint64_t> filled{0};  // always the end of a whole stored packet
  std::uint64_t split[kSplitPoints] = {};
  char file_name[kFileNameMax] = {};  // written under `lock` and `name_mu`
  std::recursive_mutex lock;
  std::mutex name_mu;  // leaf: lets the listing read the name while `lock` is held elsewhere
  std::atomic<std::uint64_t> collecting{0}, saving{0}, analyzing{0}, missed{0};
  std::uint32_t id = 0;
};

// What a handed-over buffer is analysed with: the site, and the buffer in memory. The hook is
// called with the site's analysis mutex held.
struct HandOver {
  site::Site& site;
  const char* file_name;
  std::span<const std::uint8_t> data;  // the fill
  const std::uint64_t* split;          // kSplitPoints range ends
};

// The analysis engine's side of a hand-over.
class AnalysisHook {
 public:
  virtual ~AnalysisHook() = default;
  virtual void analyse(const HandOver& h) = 0;
};

// The exporter of a packet as stored: the IPv6 (or IPv4-mapped) address and source port.
struct Exporter {
  std::uint8_t address[16] = {};
  std::uint16_t port = 0;
};

class SiteFlow {
 public:
  SiteFlow(site::SitePtr site, std::string base_dir);
  ~SiteFlow();
  SiteFlow(const SiteFlow&) = delete;
  SiteFlow& operator=(const SiteFlow&) = delete;

  // Both buffers of `size` bytes with fresh names; buffer 0 collects. 200, 400 (name too long)
  // or 500, with `message` set.
  Status create(std::uint64_t size, std::string& message);
  // Grows each smaller buffer to `size`, its data kept; on failure the old memory stays (500).
  Status resize(std::uint64_t size, std::string& message);
  // Writes each buffer holding data to its file (with Store Flows) and frees both; later stores
  // are ignored.
  void close();

  // Appends one stored packet, rotating first when it would not fit. False when it was not
  // stored (closed, or larger than a whole buffer).
  bool store(const Exporter& from, const std::uint8_t* packet, std::size_t size);

  // TimeThread: rotates a site with nothing handed over whose last hand-over is
  // `rotate_seconds` old, then advances the split points for `threads` analyzer threads.
  void tick(std::int64_t now, unsigned threads, std::int64_t rotate_seconds = kRotateSeconds);
  // WorkerThread: processes the handed-over buffer, if any. True when there was one. When the
  // site's analysis mutex is held (an analysis of the site runs), the buffer is not analysed:
  // it is marked missed and, with Store Flows, written to its ".missed" file.
  bool work(AnalysisHook& hook, bool running);

  // The two rows of the `buffers` listing.
  void list(MessageSink& out);

  const site::Site& site() const { return *site_; }
  std::uint32_t site_id() const { return site_->id; }
  // Tests: the buffers and the hand-over (read under the locks by the caller's own thread).
  FlowBuffer& buffer(unsigned i) { return buffers_[i]; }
  int handed_over() const { return handed_.load(); }
  unsigned current() const { return current_.load(); }
  bool spilling() const { return spill_->busy.load(); }

  // A flow buffer name for `when` in local time; false when it would be kFileNameMax or longer.
  static bool make_name(char* out, std::string_view base_dir, std::string_view site,
                        std::time_t when);

 private:
  // Under the flow mutex with `cur` locked: the buffer to store into next, locked (`cur` is let go
  // when that is another buffer).
  FlowBuffer* rotate(FlowBuffer* cur, std::int64_t now);
  void fresh(FlowBuffer& b);
  // The data of a buffer whose analysis is skipped goes to its ".missed" file. The buffer gets
  // fresh memory and a StoreFlow thread writes the old memory, so the storing thread does no
  // file I/O; with such a writer still busy for this site (or no memory or thread) it is
  // written here.
  void spill_missed(FlowBuffer& b);
  bool store_flows() const;
  bool collect_only() const;

  const site::SitePtr site_;  // no reference counted: the site owns this state
  const std::string base_dir_;
  FlowBuffer buffers_[2];
  std::mutex flow_mu_;
  std::atomic<unsigned> current_{0};     // guarded by flow_mu_ for writes
  std::atomic<int> handed_{-1};          // guarded by flow_mu_ for writes; -1 = none
  std::int64_t last_handover_ = 0;       // guarded by flow_mu_
  bool closed_ = false;                  // guarded by flow_mu_
  // The writer of skipped data: `busy` while a StoreFlow thread writes; the memory it wrote is
  // kept as the spare for the next skip (already faulted in: no page faults and no unmapping
  // on the storing path). Shared with that thread, which may outlive this state; whoever set
  // `busy` owns the spare until clearing it.
  struct SpillState {
    std::atomic<bool> busy{false};
    std::uint8_t* spare = nullptr;
    std::uint64_t spare_size = 0;
    ~SpillState();
  };
  std::shared_ptr<SpillState> spill_ = std::make_shared<SpillState>();
};

using SiteFlowPtr = std::shared_ptr<SiteFlow>;

// Writes the fill of a buffer to its file (".missed" appended when marked missed), appending,
// created with mode 0666, synced. False after logging a failure.
bool write_flow_file(FlowBuffer& b);
// The same for `size` bytes at `data` and the file `path`.
bool append_flow_file(const char* path, const std::uint8_t* data, std::uint64_t size);
// Its two halves: the open and the writes (`fd` is left open, or -1), then the sync and close.
bool append_flow_data(const char* path, const std::uint8_t* data, std::uint64_t size, int& fd);
void sync_and_close(int fd);

// The table of site states, by site id.
Status site_flow_create(const site::SitePtr& site, std::string_view base_dir, std::string& message);
Status site_flow_resize(const site::Site& site, std::uint64_t size, std::string& message);
void site_flow_close(const site::Site& site);
SiteFlowPtr site_flow_find(std::uint32_t id);
// Every site state in id order.
std::vector<SiteFlowPtr> site_flows_all();

// `buffers`: the listing of every live site for which `visible` is true. 200, or 300 with
// "No sites defined\n" when the daemon has only the Administrative site.
Status list_buffers(MessageSink& out, const std::function<bool(const site::Site&)>& visible);

}  // namespace qarvo::collect
