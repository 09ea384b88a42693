// The owner of the sessions database and the selections interface that goes with it.
#include <atomic>

#include "user/session.h"

namespace qarvo::user {
namespace {
// The live Sessions' selections; read by session save and restore, which run in command
// handlers and in the CLI server's client threads.
std::atomic<const SessionSelections*> g_selections{nullptr};
}  // namespace

Sessions::Sessions(const SessionSelections* selections) : ok_(sessions_open()) {
  g_selections.store(selections, std::memory_order_release);
}

Sessions::~Sessions() {
  g_selections.store(nullptr, std::memory_order_release);
  sessions_close();
}

const SessionSelections* session_selections() {
  return g_selections.load(std::memory_order_acquire);
}

}  // namespace qarvo::user
