// app/cli_server.h: the command-line interface endpoint. The main thread opens the `cli_url`
// endpoints (TCP, or unix:// stream sockets) and runs the accept loop (5-second waits, reaping
// finished threads each round); every accepted connection gets its own registered client thread
// that greets, runs the client's lines through the interpreter and sends the replies, disconnects
// idle clients after 180 seconds and says good-bye when the daemon stops.
// Limits: kMaxClients connections at once, kMaxClientsPerPeer from one address (a connection past
// either gets "500 Too many connections\n" and is closed); a reply not taken by the client within
// kClientSendSeconds ends the connection; a line not finished within the idle time does too.
// Per-connection memory grows only with the line being received (see LineBuffer).
// Locks: the client table's mutex (a leaf: nothing is called out under it) guards the list of open
// connections and the per-address counts; the socket set belongs to the main thread; each client
// thread owns its connection (socket, buffer, context).
#pragma once

#include <cstdint>

#include "common/status.h"
#include "platform/socket_set.h"

namespace qarvo::cli {
class Context;
}

namespace qarvo::app {

inline constexpr std::uint32_t kCliTag = 42;
inline constexpr unsigned kClientIdleSeconds = 180;
inline constexpr unsigned kMaxClients = 128;
inline constexpr unsigned kMaxClientsPerPeer = 32;  // unix-socket clients count as one peer
inline constexpr unsigned kClientSendSeconds = 30;

// Opens the listening endpoints of state().cli_url (default service "9084", tag 42; unix:// as a
// stream socket) into `set`. Warnings of the endpoint code go to `ctx`. When no socket could be
// opened: "Error while trying to open the CLI socket (%s)\n" and 500; else 200.
Status cli_listen(cli::Context& ctx, platform::SocketSet& set);

// What the server asks of the session module: storing the state of a client's context when its
// connection ends (time-out, exit, disconnect, shutdown).
class ClientSessions {
 public:
  virtual ~ClientSessions() = default;
  virtual void client_left(cli::Context& ctx) = 0;
};

// The accept loop: runs until the running flag clears (or waiting fails), starting one client
// thread per connection, then closes every socket of `set`, lets connected clients say good-bye
// for up to three seconds and cuts the sockets of the ones still there, so that none stays blocked
// in a send. Call it from the registered main thread; thread_wait_all() waits for the threads.
// Running out of descriptors makes it pause accepting (50 ms, doubling up to 2 s) instead of
// spinning. `sessions` must outlive every client thread (the application keeps it until its
// stop has waited for them).
void cli_accept_loop(platform::SocketSet& set, ClientSessions& sessions);

// Test hooks. The idle seconds before a client is disconnected. The accept loop also reads the
// environment variables only the tests set: QARVO_TEST_CLIENT_IDLE (idle seconds, 1 to 179),
// QARVO_TEST_CLIENT_SEND (send deadline, 1 to 29 seconds), QARVO_TEST_MAX_CLIENTS ("<overall>/
// <per address>", each at least 1 and at most the default) and QARVO_TEST_CLIENT_FAULT (a line
// that makes its client thread fail as if memory had run out).
void set_client_idle_seconds(unsigned seconds);

}  // namespace qarvo::app
