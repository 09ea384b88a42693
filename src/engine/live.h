// engine/live.h: the analysis of a live flow buffer handed over by the collector: the buffer is
// analysed in memory, split where the collector's TimeThread recorded the fill level (whole
// entries), with the site's template database; the site's statistics are set as for a file and
// the summary goes to the log.
//
// Locks: the caller holds the site's analysis mutex (the collector's WorkerThread tried it);
// then as engine/analyze.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/status.h"
#include "engine/analyze.h"

namespace qarvo::engine {

// The range bounds of a buffer for `threads` passes: 0, the recorded range ends split[0..N-2]
// that grow and fall inside the data, and the end of the last whole entry. When a recorded end is
// not the end of an entry, the data is split as a file is (split_points).
std::vector<std::uint64_t> buffer_points(std::span<const std::uint8_t> data,
                                         std::span<const std::uint64_t> split, unsigned threads);

// "analyze buffer": `tag` is the buffer's file name. Writes "Analysis of %s complete: ..." to
// the log (component "vevovuzu").
Status analyze_buffer(site::Site& site, const char* tag, std::span<const std::uint8_t> data,
                      std::span<const std::uint64_t> split, unsigned threads);

}  // namespace qarvo::engine
