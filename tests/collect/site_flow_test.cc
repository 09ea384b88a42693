// A site's pair of flow buffers: storing, rotation at the size limit, hand-over, skipped
// analysis (.missed files), the worker's flow files, closing, split points and the listing.
#include "collect/site_flow.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "collect_test_util.h"
#include "flow/flow_file.h"

namespace qarvo::collect {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// The bytes each stored entry adds in front of its packet, as the fill checks below expect: a
// 72-byte v5(1) packet takes 95.
constexpr std::size_t kEntry = 23;

class Lines : public MessageSink {
 public:
  // Formats each printed line so listings can be compared as whole strings.
  void vprint(bool, const char* fmt, va_list ap) override {
    char text[4096];
    std::vsnprintf(text, sizeof text, fmt, ap);
    lines.emplace_back(text);
  }
  std::vector<std::string> lines;
};

class Recorder : public AnalysisHook {
 public:
  // Keeps the file name and a copy of the handed-over bytes for each call, so later tests can
  // compare them with the files written.
  void analyse(const HandOver& h) override {
    names.emplace_back(h.file_name);
    data.emplace_back(h.data.begin(), h.data.end());
  }
  std::vector<std::string> names;
  std::vector<Bytes> data;
};

Bytes slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Decodes entries until the reader stops. The position check fails the calling test if the data
// does not end exactly on an entry boundary.
std::vector<flow::FlowEntry> entries(const Bytes& data) {
  std::vector<flow::FlowEntry> out;
  flow::FlowEntryReader r(data);
  flow::FlowEntry e;
  while (r.next(e) == flow::EntryStatus::kOk) out.push_back(e);
  EXPECT_EQ(r.position(), data.size());
  return out;
}

class SiteFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo-collect-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The flow files for site "acme" go into this directory below the base.
    fs::create_directories(base_ / "var/sites/acme/flow");
    site_ = std::make_shared<site::Site>();
    site_->select_name = "acme";
    site_->set_defaults(false);
    site_->id = 3;
    // The exporter is an IPv4 address written in IPv4-mapped IPv6 form, with 0xff in bytes 10–11;
    // the stored entries report family 6.
    from_.address[10] = 0xff;
    from_.address[11] = 0xff;
    from_.address[12] = 192;
    from_.address[13] = 0;
    from_.address[14] = 2;
    from_.address[15] = 9;
    from_.port = 4321;
  }
  void TearDown() override {
    // The SiteFlow is destroyed before the directory it writes into is removed.
    sf_.reset();
    fs::remove_all(base_);
  }
  void make(std::uint64_t size) {
    // Both buffers are created at `size` bytes each (the resize test checks both sizes).
    sf_ = std::make_unique<SiteFlow>(site_, base_.string());
    std::string message;
    ASSERT_TRUE(sf_->create(size, message).ok()) << message;
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(base_ / "var/sites/acme/flow")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Copies only the filled part of buffer i.
  Bytes buffer_data(unsigned i) {
    FlowBuffer& b = sf_->buffer(i);
    return Bytes(b.data, b.data + b.filled);
  }

  fs::path base_;
  site::SitePtr site_;
  std::unique_ptr<SiteFlow> sf_;
  Exporter from_;
};

TEST_F(SiteFlowTest, StoredEntriesCarryTheExporterAndThePacket) {
  make(1 << 20);
  const Bytes a = test::v5(30), b = test::v5(2);
  ASSERT_TRUE(sf_->store(from_, a.data(), a.size()));
  ASSERT_TRUE(sf_->store(from_, b.data(), b.size()));
  // The fill is 1464 + 120 + 2*23 bytes, and buffer 0 reports one collector.
  EXPECT_EQ(sf_->buffer(0).filled, a.size() + b.size() + 2 * kEntry);
  EXPECT_EQ(sf_->buffer(0).collecting, 1u);
  const Bytes data = buffer_data(0);
  const auto got = entries(data);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].family, 6);
  EXPECT_EQ(std::vector<std::uint8_t>(got[0].exporter.begin(), got[0].exporter.end()),
            std::vector<std::uint8_t>(from_.address, from_.address + 16));
  EXPECT_EQ(got[0].port, 4321);
  EXPECT_EQ(Bytes(got[0].packet.begin(), got[0].packet.end()), a);
  EXPECT_EQ(Bytes(got[1].packet.begin(), got[1].packet.end()), b);
}

TEST_F(SiteFlowTest, RotatesOnlyWhenTheNextEntryWouldPassTheSize) {
  const Bytes p = test::v5(1);  // 72 bytes, 95 stored
  // The buffer is 285 bytes, room for exactly three 95-byte entries.
  make(3 * (p.size() + kEntry));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  // Exactly full: no rotation at equality.
  EXPECT_EQ(sf_->current(), 0u);
  // -1 means no buffer is currently handed over.
  EXPECT_EQ(sf_->handed_over(), -1);
  EXPECT_EQ(sf_->buffer(0).filled, sf_->buffer(0).size);
  // A fourth entry would pass the size, so this store rotates first. Buffer 0 is handed over for
  // analysis, with its collecting count back at 0, and the entry goes into buffer 1.
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  EXPECT_EQ(sf_->current(), 1u);
  EXPECT_EQ(sf_->handed_over(), 0);
  EXPECT_EQ(sf_->buffer(0).analyzing, 1u);
  EXPECT_EQ(sf_->buffer(0).collecting, 0u);
  EXPECT_EQ(sf_->buffer(1).filled, p.size() + kEntry);
}

TEST_F(SiteFlowTest, WorkerWritesTheFileHandsOverAndEmpties) {
  const Bytes p = test::v5(1);
  make(2 * (p.size() + kEntry));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  ASSERT_EQ(sf_->handed_over(), 0);
  const std::string name = sf_->buffer(0).file_name;
  const Bytes handed = buffer_data(0);
  Recorder hook;
  // work writes the handed-over buffer to its file name and calls the hook with that name and the
  // same bytes. It then empties the buffer, clears the hand-over and returns true. With nothing
  // handed over, it returns false.
  EXPECT_TRUE(sf_->work(hook, true));
  ASSERT_EQ(hook.names.size(), 1u);
  EXPECT_EQ(hook.names[0], name);
  EXPECT_EQ(hook.data[0], handed);
  EXPECT_EQ(slurp(name), handed);
  EXPECT_EQ(entries(slurp(name)).size(), 2u);
  EXPECT_EQ(sf_->handed_over(), -1);
  EXPECT_EQ(sf_->buffer(0).filled, 0u);
  EXPECT_EQ(sf_->buffer(0).analyzing, 0u);
  EXPECT_FALSE(sf_->work(hook, true));
}

TEST_F(SiteFlowTest, CollectOnlyAndNoStoreFlowsSkipTheirSteps) {
  const Bytes p = test::v5(1);
  make(p.size() + kEntry);
  // collectonly skips the hook and storeflows = false skips the file, yet work still returns true
  // and releases the hand-over.
  site_->collectonly = true;
  site_->storeflows = false;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  Recorder hook;
  EXPECT_TRUE(sf_->work(hook, true));
  EXPECT_TRUE(hook.names.empty());
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(sf_->handed_over(), -1);
}

TEST_F(SiteFlowTest, RotationWhilePreviousIsAnalysedWritesMissedFile) {
  const Bytes p = test::v5(1);
  // The buffer size equals one entry, so every second store forces a rotation.
  make(p.size() + kEntry);
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));  // hands buffer 0 over
  ASSERT_EQ(sf_->handed_over(), 0);
  const Bytes skipped = buffer_data(1);
  const std::string name = sf_->buffer(1).file_name;
  // Buffer 1 is full while buffer 0 is still handed over, so there is nowhere to rotate. The
  // contents of buffer 1 go to its file name plus ".missed", and the buffer then holds only the
  // new entry.
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));  // buffer 1 is full, 0 still handed over
  EXPECT_EQ(sf_->current(), 1u);
  EXPECT_EQ(sf_->handed_over(), 0);
  // A StoreFlow thread writes the skipped data.
  for (int i = 0; i < 2000 && sf_->spilling(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(sf_->spilling());
  EXPECT_EQ(slurp(name + ".missed"), skipped);
  EXPECT_EQ(sf_->buffer(1).filled, p.size() + kEntry);
  EXPECT_EQ(sf_->buffer(1).missed, 0u);
}

// The hook runs under the site's analysis mutex; what it was handed is kept.
class LockCheckingRecorder : public Recorder {
 public:
  void analyse(const HandOver& h) override {
    // try_lock only succeeds if the mutex is free, so `held` records true when the hook ran while
    // the analysis mutex was taken.
    const bool free = h.site.analysis_mu.try_lock();
    if (free) h.site.analysis_mu.unlock();
    held.push_back(!free);
    Recorder::analyse(h);
  }
  std::vector<bool> held;
};

TEST_F(SiteFlowTest, BufferHandedOverDuringAnAnalysisOfTheSiteGoesToItsMissedFile) {
  const Bytes p = test::v5(3);
  // The buffer takes two entries of 24 + 3*48 + 23 = 191 bytes each, so the third store hands
  // buffer 0 over.
  make(2 * (p.size() + kEntry));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  ASSERT_EQ(sf_->handed_over(), 0);
  const std::string missed = sf_->buffer(0).file_name;
  const Bytes first = buffer_data(0);
  LockCheckingRecorder hook;
  {
    // An analysis of the site runs (a `site analyze` of a long file holds the same mutex).
    std::lock_guard busy(site_->analysis_mu);
    // With the mutex held by the test, work cannot analyse. It writes buffer 0 to its ".missed"
    // file instead, creates no plain flow file and clears the hand-over.
    EXPECT_TRUE(sf_->work(hook, true));
  }
  EXPECT_TRUE(hook.names.empty());
  EXPECT_EQ(slurp(missed + ".missed"), first);
  EXPECT_FALSE(fs::exists(missed));
  EXPECT_EQ(sf_->handed_over(), -1);
  EXPECT_EQ(sf_->buffer(0).missed, 0u);

  // Once the analysis is over, the next buffer is analysed again, and it holds the rest.
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));  // hands buffer 1 over
  ASSERT_EQ(sf_->handed_over(), 1);
  const std::string analysed = sf_->buffer(1).file_name;
  // Now the mutex is free, so buffer 1 is analysed normally, with the hook running under the mutex
  // that work took.
  EXPECT_TRUE(sf_->work(hook, true));
  ASSERT_EQ(hook.names.size(), 1u);
  EXPECT_EQ(hook.names[0], analysed);
  EXPECT_EQ(hook.held, std::vector<bool>{true});
  EXPECT_EQ(entries(hook.data[0]).size(), 2u);
  EXPECT_EQ(entries(first).size(), 2u);
  EXPECT_EQ(slurp(analysed), hook.data[0]);
  EXPECT_EQ(slurp(missed + ".missed"), first);  // nothing more went there
}

TEST_F(SiteFlowTest, CloseWritesWhatTheBuffersHold) {
  make(1 << 16);
  const Bytes p = test::v5(5);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  const std::string name = sf_->buffer(0).file_name;
  // close writes what buffer 0 holds, four entries, even though it never filled. A store after
  // close is refused.
  sf_->close();
  EXPECT_EQ(entries(slurp(name)).size(), 4u);
  EXPECT_FALSE(sf_->store(from_, p.data(), p.size()));
}

TEST_F(SiteFlowTest, PacketLargerThanTheBufferIsNotStored) {
  make(100);
  const Bytes p = test::v5(2);  // 120 bytes
  // 120 + 23 bytes cannot fit in a 100-byte buffer, so the packet is refused and neither buffer
  // changes.
  EXPECT_FALSE(sf_->store(from_, p.data(), p.size()));
  EXPECT_EQ(sf_->buffer(0).filled, 0u);
  EXPECT_EQ(sf_->buffer(1).filled, 0u);
}

TEST_F(SiteFlowTest, ResizeKeepsTheDataAndNeverShrinks) {
  make(200);
  const Bytes p = test::v5(1);
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  const Bytes before = buffer_data(0);
  std::string message;
  // Growing replaces both buffers and carries over the filled bytes; a request smaller than the
  // current size leaves them as they are.
  ASSERT_TRUE(sf_->resize(1 << 20, message).ok());
  EXPECT_EQ(sf_->buffer(0).size, 1u << 20);
  EXPECT_EQ(sf_->buffer(1).size, 1u << 20);
  EXPECT_EQ(buffer_data(0), before);
  ASSERT_TRUE(sf_->resize(100, message).ok());
  EXPECT_EQ(sf_->buffer(0).size, 1u << 20);
}

TEST_F(SiteFlowTest, FailedResizeKeepsTheBufferInUse) {
  make(4096);
  const Bytes p = test::v5(1);
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  const Bytes before = buffer_data(0);
  std::string message;
  // More than the address space: the mapping fails.
  EXPECT_EQ(sf_->resize(1ull << 60, message).code(), 500);
  EXPECT_EQ(message, "No memory available to create a cycnus buffer (2)\n");
  EXPECT_EQ(sf_->buffer(0).size, 4096u);
  EXPECT_EQ(buffer_data(0), before);
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  // The buffer still takes stores after the failed resize, so the fill is now two entries.
  EXPECT_EQ(sf_->buffer(0).filled, 2 * (p.size() + kEntry));
}

// Storing threads, the time thread and the worker at once on small buffers: nothing deadlocks,
// and every packet ends in exactly one flow file (analysed, skipped or written at close).
TEST_F(SiteFlowTest, ConcurrentStoringRotationAndWorkLoseNothing) {
  const Bytes p = test::v5(1);
  // Seven entries per buffer make rotations, spills and timed hand-overs frequent.
  make(7 * (p.size() + kEntry));
  constexpr int kPerThread = 3000;
  std::atomic<bool> done{false};
  Recorder hook;
  std::thread worker([&] {
    while (!done) sf_->work(hook, true);
  });
  std::thread ticker([&] {
    // Each tick is 301 seconds after the last, so every tick is late enough to force a timed
    // rotation, and 4 analyzer threads make it record split points too.
    std::int64_t t = std::time(nullptr);
    while (!done) sf_->tick(t += 301, 4);
  });
  std::thread prefaulter([&] {
    while (!done) (void)sf_->prefault();
  });
  std::vector<std::thread> storers;
  std::atomic<int> stored{0};
  for (int t = 0; t < 3; ++t)
    storers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) stored += sf_->store(from_, p.data(), p.size());
    });
  for (auto& t : storers) t.join();
  done = true;
  worker.join();
  ticker.join();
  prefaulter.join();
  // Analyses any hand-over still pending after the worker thread has stopped.
  while (sf_->work(hook, true)) {
  }
  sf_->close();
  // Waits for the spill threads, so every ".missed" file is complete before the entries in all
  // files are counted.
  for (int i = 0; i < 2000 && sf_->spilling(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(sf_->spilling());
  EXPECT_EQ(stored.load(), 3 * kPerThread);
  std::size_t in_files = 0;
  for (const fs::path& f : files()) in_files += entries(slurp(f)).size();
  EXPECT_EQ(in_files, static_cast<std::size_t>(3 * kPerThread));
}

// The pages [from, to) touches.
std::size_t pages(std::uint64_t from, std::uint64_t to) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Rounds `from` down to its page start, then rounds the span up to whole pages. For example,
  // with 4096-byte pages, [5000, 9000) becomes [4096, 9000), which is 2 pages.
  from = from / page * page;
  return static_cast<std::size_t>((to - from + page - 1) / page);
}

// Of those, the ones resident in the buffer's memory.
std::size_t resident_pages(const FlowBuffer& b, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> vec(pages(from, to));
  from = from / page * page;
  // mincore gives one byte per page, and its low bit is set when that page is resident.
  EXPECT_EQ(::mincore(b.data + from, to - from, vec.data()), 0);
  return static_cast<std::size_t>(std::count_if(vec.begin(), vec.end(), [](unsigned char c) { return c & 1; }));
}

TEST_F(SiteFlowTest, PrefaultKeepsPagesFaultedInAheadOfTheFill) {
  // The prefault request is read through a free function rather than through this SiteFlow, so
  // requests left pending elsewhere are drained first.
  while (wait_for_prefault_request(std::chrono::milliseconds(0))) {
  }
  constexpr std::uint64_t kSize = 64ull << 20;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  make(kSize);
  FlowBuffer& b = sf_->buffer(0);
  EXPECT_FALSE(sf_->prefault());  // nobody asked
  const Bytes p = test::v5(30);
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  // The first store asks for a prefault; until it is served, the buffer's pages past the first
  // stay unbacked.
  EXPECT_TRUE(wait_for_prefault_request(std::chrono::milliseconds(0)));
  EXPECT_EQ(resident_pages(b, page, kPrefaultAhead), 0u);  // lazily mapped until then
  EXPECT_TRUE(sf_->prefault());
  // Serving the request faults pages in up to at least kPrefaultAhead beyond the fill. Every page
  // below `faulted` is then resident.
  EXPECT_GE(b.faulted.load(), b.filled.load() + kPrefaultAhead);
  EXPECT_EQ(resident_pages(b, 0, b.faulted), pages(0, b.faulted));
  // Only as far as asked: the rest of the buffer stays unbacked.
  EXPECT_EQ(resident_pages(b, kSize / 2, kSize), 0u);
  EXPECT_FALSE(sf_->prefault());  // served
  // Storing up to kPrefaultLow short of the faulted end asks again; the pages move along.
  const std::uint64_t first = b.faulted;
  // Stores continue while the next entry would still end at least kPrefaultLow short of the
  // faulted end, so no new request is raised.
  while (b.filled + p.size() + kEntry + kPrefaultLow <= first)
    ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  EXPECT_FALSE(sf_->prefault());
  // This store crosses that mark and raises a new request, and serving it moves `faulted` further
  // along.
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  EXPECT_TRUE(sf_->prefault());
  EXPECT_GE(b.faulted.load(), b.filled.load() + kPrefaultAhead);
  EXPECT_EQ(resident_pages(b, first, b.faulted), pages(first, b.faulted));
  // Faulting in left the stored entries as they were.
  const Bytes data = buffer_data(0);
  const auto got = entries(data);
  ASSERT_EQ(got.size(), b.filled / (p.size() + kEntry));
  for (const auto& e : got) ASSERT_EQ(Bytes(e.packet.begin(), e.packet.end()), p);
  // A grown buffer is new memory: asked for again from its start.
  std::string message;
  ASSERT_TRUE(sf_->resize(2 * kSize, message).ok()) << message;
  // The grown buffer is new memory, so `faulted` starts again at 0.
  EXPECT_EQ(b.faulted.load(), 0u);
}

TEST_F(SiteFlowTest, HandOverWakesTheWorker) {
  // The hand-over signal is drained first for the same reason: it is read through a free function.
  while (wait_for_handover(std::chrono::milliseconds(0))) {
  }
  const Bytes p = test::v5(1);
  make(2 * (p.size() + kEntry));
  // The buffer holds two entries, so two stores hand nothing over and send no signal.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  EXPECT_FALSE(wait_for_handover(std::chrono::milliseconds(0)));
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  ASSERT_EQ(sf_->handed_over(), 0);
  EXPECT_TRUE(wait_for_handover(std::chrono::milliseconds(0)));
}

TEST_F(SiteFlowTest, SplitPointsFollowTheFill) {
  const Bytes p = test::v5(1);  // 95 stored
  // With 4 analyzer threads, the 1000-byte buffer has quarter targets at 250, 500 and 750.
  make(1000);
  const auto store = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  };
  const std::int64_t now = std::time(nullptr);
  // As checked here, a tick writes the current fill into the slot of the quarter it lies in. 190
  // goes to slot 0, 285 to slot 1 while slot 0 keeps 190, and 855 to slot 3, leaving the skipped
  // slot 2 at 0.
  store(2);  // 190, below the first target 250
  sf_->tick(now, 4);
  EXPECT_EQ(sf_->buffer(0).split[0], 190u);
  store(1);  // 285: past 250, below 500
  sf_->tick(now, 4);
  EXPECT_EQ(sf_->buffer(0).split[0], 190u);
  EXPECT_EQ(sf_->buffer(0).split[1], 285u);
  store(6);  // 855: past 750
  sf_->tick(now, 4);
  EXPECT_EQ(sf_->buffer(0).split[3], 855u);
  EXPECT_EQ(sf_->buffer(0).split[2], 0u);
  // One analyzer thread: no split points.
  store(1);
  // With a single analyzer thread, the tick records nothing, so slot 3 keeps 855 although the fill
  // is now 950.
  sf_->tick(now, 1);
  EXPECT_EQ(sf_->buffer(0).split[3], 855u);
}

TEST_F(SiteFlowTest, TimeRotatesAfterFiveMinutesSinceTheLastHandOver) {
  make(1 << 16);
  const Bytes p = test::v5(1);
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  const std::int64_t now = std::time(nullptr);
  // Ten seconds is too soon; 301 seconds passes the five minutes, so the tick hands buffer 0 over
  // and collection moves to buffer 1.
  sf_->tick(now + 10, 1);
  EXPECT_EQ(sf_->handed_over(), -1);
  sf_->tick(now + 301, 1);
  EXPECT_EQ(sf_->handed_over(), 0);
  EXPECT_EQ(sf_->current(), 1u);
  Recorder hook;
  EXPECT_TRUE(sf_->work(hook, true));
  // The hand-over just happened: the next rotation is five minutes later, not at the next tick.
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  // The count restarted at the hand-over at +301, so +306 does not rotate again.
  sf_->tick(now + 306, 1);
  EXPECT_EQ(sf_->current(), 1u);
  EXPECT_EQ(sf_->handed_over(), -1);
}

TEST_F(SiteFlowTest, ListingShowsBothBuffers) {
  make(4096);
  const Bytes p = test::v5(1);
  ASSERT_TRUE(sf_->store(from_, p.data(), p.size()));
  Lines out;
  sf_->list(out);
  ASSERT_EQ(out.lines.size(), 2u);
  char want0[2048], want1[2048];
  // Each line shows the site name (only on the first), the buffer number, size, fill, state and
  // file name; the 95 is one v5(1) entry.
  std::snprintf(want0, sizeof want0, "          acme | 00   |       4096 |         95 | collecting   |   | %s\n",
                sf_->buffer(0).file_name);
  std::snprintf(want1, sizeof want1, "               | 01   |       4096 |          0 | idle         |   | %s\n",
                sf_->buffer(1).file_name);
  EXPECT_EQ(out.lines[0], want0);
  EXPECT_EQ(out.lines[1], want1);
}

TEST(AppendFlowFile, AppendsTheExactBytesWhateverTheAlignment) {
  // Large page-aligned fills onto a block-aligned file end take the path around the page cache;
  // every other case the cached one; each must leave the old bytes and then exactly the new.
  char tmpl[] = "/tmp/qarvo-append-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // An anonymous mapping starts on a page boundary, so offset 0 is page-aligned and offset 1 is
  // not.
  void* map = ::mmap(nullptr, 3 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* page = static_cast<std::uint8_t*>(map);
  // The pattern varies with both position and block, so bytes that are shifted, dropped or
  // repeated show up in the comparison.
  for (std::size_t i = 0; i < 3 * kMiB; ++i) page[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
  struct Case {
    const char* name;
    std::size_t existing;  // bytes already in the file
    std::size_t offset;    // of the data in the page-aligned buffer
    std::size_t size;
  };
  // The cases vary one condition at a time: a tail that is not a whole block (2 MiB + 17), whole
  // blocks onto 8192 existing bytes, a 100-byte unaligned end, a source one byte off alignment,
  // and a small write.
  const Case cases[] = {
      {"large, aligned, new file", 0, 0, 2 * kMiB + 17},
      {"large, aligned, exact blocks", 8192, 0, 2 * kMiB},
      {"large onto an unaligned end", 100, 0, kMiB + 4096},
      {"large from an unaligned pointer", 4096, 1, kMiB + 5},
      {"small", 0, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "f.flow";
    // The file starts with `existing` bytes of 0x5a, which must survive ahead of the appended
    // data.
    Bytes want(c.existing, 0x5a);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(want.data()), static_cast<std::streamsize>(want.size()));
    }
    ASSERT_TRUE(append_flow_file(path.c_str(), page + c.offset, c.size));
    want.insert(want.end(), page + c.offset, page + c.offset + c.size);
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes of bytes.
    EXPECT_TRUE(slurp(path) == want);
    fs::remove(path);
  }
  ::munmap(map, 3 * kMiB);
  fs::remove_all(dir);
}

TEST(FlowFileName, FormatAndLimit) {
  const char* tz = std::getenv("TZ");
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  char name[kFileNameMax];
  // The name is made of the base, the site's flow directory, the seconds rounded down to a
  // multiple of 300 (…123 becomes …100), the local date and time, and the zone offset.
  ASSERT_TRUE(SiteFlow::make_name(name, "/base", "acme", 1700000123));
  EXPECT_STREQ(name, "/base/var/sites/acme/flow/1700000100_2023-11-14_22-15_0000.flow");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // Under CET-1 the same moment prints one hour later, with offset 0100.
  ASSERT_TRUE(SiteFlow::make_name(name, "/base", "acme", 1700000123));
  EXPECT_STREQ(name, "/base/var/sites/acme/flow/1700000100_2023-11-14_23-15_0100.flow");
  const std::string long_base(1000, 'b');
  // A 1000-character base does not fit in kFileNameMax, so make_name returns false.
  EXPECT_FALSE(SiteFlow::make_name(name, long_base, "acme", 1700000123));
  // TZ is restored, or removed if it was unset, so later tests see the original zone.
  if (tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(SiteFlowCreate, NameTooLongIsRefused) {
  auto site = std::make_shared<site::Site>();
  site->select_name = "acme";
  site->set_defaults(false);
  site->id = 2;
  SiteFlow sf(site, std::string(1010, 'b'));
  std::string message;
  // With a 1010-character base no file name can be made, so create reports 400 with this message.
  EXPECT_EQ(sf.create(1 << 16, message).code(), 400);
  EXPECT_EQ(message, "Couldn't create filename for new flow buffer, too long\n");
}

}  // namespace
}  // namespace qarvo::collect
