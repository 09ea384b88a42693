// daemon/cli_server.h: the command-line interface endpoint. The main thread opens the `cli_url`
// endpoints and runs the accept loop (5-second waits, reaping finished threads each round); every
// accepted connection gets its own registered client thread that greets, runs the client's lines
// through the interpreter and sends the replies, disconnects idle clients after 180 seconds and
// says good-bye when the daemon stops.
// Locks: none of its own. The socket set belongs to the main thread; each client thread owns its
// connection and context.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "daemon/endpoint.h"

namespace qarvo::cli {
class Context;
}

namespace qarvo::daemon {

inline constexpr std::uint32_t kCliTag = 42;
inline constexpr unsigned kClientIdleSeconds = 180;

// Opens the listening endpoints of state().cli_url (default service "9084", tag 42) into `set`.
// Warnings of the endpoint code go to `ctx`. When no socket could be opened: "Error while trying
// to open the CLI socket (%s)\n" and 500; else 200.
Status cli_listen(cli::Context& ctx, SocketSet& set);

// The accept loop: runs until the running flag clears (or waiting fails), starting one client
// thread per connection, then closes every socket of `set`. Call it from the registered main
// thread. Client threads notice the stop within a second; thread_wait_all() waits for them.
void cli_accept_loop(SocketSet& set);

// Saves a client's session when its connection ends (set by the session module; none: nothing
// is saved).
using SessionSaver = void (*)(cli::Context& ctx);
void set_session_saver(SessionSaver saver);

// Test hook: the idle seconds before a client is disconnected. The accept loop also takes it from
// the environment variable QARVO_TEST_CLIENT_IDLE (1 to 179), which only the tests set.
void set_client_idle_seconds(unsigned seconds);

}  // namespace qarvo::daemon
