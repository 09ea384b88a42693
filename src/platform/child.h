// platform/child.h: starting programs from daemon threads. Every daemon thread runs with all signals
// blocked and the daemon ignores or catches several signals; a child would keep the blocked mask
// and the ignored signals across exec. Everything that forks a program goes through
// reset_child_signals() in the child. No state, no locks.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace qarvo::platform {

// In a freshly forked child: puts every signal back to its default disposition and unblocks all
// signals. Async-signal-safe.
void reset_child_signals() noexcept;

// In a freshly forked child: closes every descriptor from `first` up, so that no socket, log or
// database file of the daemon reaches the program even when it was opened without close-on-exec.
// Async-signal-safe.
void close_descriptors_from(int first) noexcept;

// A command run with "/bin/sh -c" whose standard output is read through a stream, like popen(3)
// with "re", but with the child's signals reset and no descriptor above 2 left open. Standard
// input and error are the caller's.
class CommandReader {
 public:
  CommandReader() = default;
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;
  ~CommandReader() { close(); }

  // Starts `command`; false with errno set when no pipe or process could be made.
  bool open(const char* command) noexcept;
  // The read end of the command's standard output; null when not open.
  std::FILE* stream() const noexcept { return stream_; }
  // Closes the stream and waits for the command. Returns its wait status, -1 when none was open.
  int close() noexcept;

 private:
  std::FILE* stream_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace qarvo::platform
