/*
 * Hands each collector buffer to the engine's in-memory analysis, using the state's current thread
 * count and discarding the result.
 */
#include "app/live_analysis.h"

#include "engine/live.h"
#include "platform/state.h"

namespace qarvo::app {

void LiveAnalysis::analyse(const collect::HandOver& h) {
  (void)engine::analyze_buffer(h.site, h.file_name, h.data, {h.split, collect::kSplitPoints},
                               platform::state().analysis_threads.load());
}

}  // namespace qarvo::app
