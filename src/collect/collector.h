// collect/collector.h: the flow collector's threads. FlowCollect waits on the flow endpoints,
// accepts stream clients and hands each datagram (or sequenced-packet) socket whole to a client
// thread; every client thread frames what it receives (collect/framing.h) and stores each packet
// into its router's site, into every site on the everything list, and forwards it to the flow
// relay. TimeThread rotates idle buffers and advances split points; WorkerThread takes
// handed-over buffers to their flow files and to the analysis.
//
// The receive path of a datagram socket: recvmmsg batches into buffers allocated when its thread
// starts, framing arithmetic, a router look-up and one copy into the site's buffer.
//
// Locks: none of its own beyond the once-per-5-minutes time stamp (atomic); see
// collect/site_flow.h for the buffers. No lock is held while a thread waits on the network.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "collect/site_flow.h"
#include "common/message_sink.h"
#include "common/status.h"
#include "platform/socket_set.h"
#include "platform/threads.h"

namespace qarvo::collect {

inline constexpr char kDefaultFlowService[] = "2055";
inline constexpr std::uint64_t kDefaultReceiveBuffer = 0x200000;
inline constexpr unsigned kStreamTimeoutSeconds = 180;
inline constexpr unsigned kDatagramBatch = 32;

class Collector {
 public:
  explicit Collector(AnalysisHook& hook) : hook_(hook) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Opens the endpoints of `url` (default service 2055), raises their receive buffers to
  // `rcvbuf` bytes and starts FlowCollect, TimeThread and WorkerThread. Reports go to `out`.
  // 200, 400 when no socket could be opened, 500 when a thread could not be started.
  Status start(MessageSink& out, const std::string& url, std::uint64_t rcvbuf);
  // Before start(): the age (seconds, at least 1) of the last hand-over after which TimeThread
  // rotates a site's buffer (kRotateSeconds); TimeThread runs every 5 seconds, or this often
  // when it is shorter.
  void set_rotate_seconds(std::int64_t seconds) {
    rotate_seconds_ = std::max<std::int64_t>(1, seconds);
  }

 private:
  void flow_collect();
  void time_thread();
  void worker_thread();

  AnalysisHook& hook_;
  platform::SocketSet sockets_;  // FlowCollect's own once it runs
  std::int64_t rotate_seconds_ = kRotateSeconds;
  platform::ThreadRef worker_;  // set before TimeThread starts
};

// Sets a flow socket's receive buffer to at least `bytes`, with the report line in `out`.
void raise_receive_buffer(MessageSink& out, int fd, int family, int type, int protocol,
                          std::uint64_t bytes);

}  // namespace qarvo::collect
