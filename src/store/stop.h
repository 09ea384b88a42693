// store/stop.h: the daemon's stop request. Any thread may ask the daemon to stop (the `system
// shutdown` command, a fatal start-up error, the CLI server out of memory); the request first
// writes every LDB to disk, then clears the running flag. It sits here, the lowest layer that
// knows both the databases and the process state, so that callers need no hook to reach it.
#pragma once

namespace qarvo::store {

// Synchronises all LDBs (the state's syncing flag is set meanwhile), then clears the running flag
// under the state mutex and wakes the accept loop; idempotent. Takes the LDB list lock: don't
// call it holding an LDB's lock. Never from a signal handler (platform::request_stop_from_signal).
void request_stop();

}  // namespace qarvo::store
