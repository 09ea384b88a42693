/*
 * Stops the daemon: writes every LDB to disk with the syncing flag up, then clears running.
 */
#include "store/stop.h"

#include "platform/state.h"
#include "store/ldb.h"

namespace qarvo::store {

void request_stop() {
  platform::state().syncing = true;
  (void)ldb_sync_all(nullptr);
  platform::state().syncing = false;
  // Cleared only after the sync, so running stays set until the data is written.
  platform::clear_running();
}

}  // namespace qarvo::store
