// Feeds arbitrary bytes as the data of a time value array item, as the store reads it from a
// database file: what is not well-formed must be refused everywhere; what is must survive every
// getter, the showitem text with series, and every update, staying well-formed.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/message_sink.h"
#include "store/ldb_env.h"
#include "store/tva.h"
#include "store/tva_show.h"

namespace {
class DiscardSink : public qarvo::MessageSink {
 public:
  void vprint(bool, const char*, va_list) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarvo::store;
  const std::vector<std::uint8_t> item(data, data + size);
  const LdbEnv& env = ldb_env();
  DiscardSink sink;
  env.show_tva(sink, item, 2, true);
  if (!tva_valid(item)) {
    if (env.tva_total(item, kTvaAll, kTvaAll) || env.tva_newest_last(item)) std::abort();
    return 0;
  }
  for (unsigned axis : {0u, 1u, 2u, 3u, kTvaAll}) {
    for (unsigned d : {0u, 1u, 2u, kTvaAll}) {
      (void)tva_total(item, axis, d);
      (void)tva_average(item, axis, d);
      (void)tva_minimum(item, axis, d);
      (void)tva_maximum(item, axis, d);
      (void)tva_percentile_direction(item, axis, d, 95);
    }
    (void)tva_inserts(item, axis);
    (void)tva_percentile_standard(item, axis, 80);
    (void)tva_percentile_oku(item, axis, 80);
    (void)tva_earliest_xf(item, axis);
  }
  const std::uint64_t x0 = tva_x0(item, 0, 0), xn = tva_xn(item, 0, 0);
  (void)tva_range(item, TvaRange::kMax, 3, x0, xn);
  (void)tva_range(item, TvaRange::kAverage, 3, x0 / 2, xn + 1000);

  std::vector<std::uint8_t> copy = item;
  tva_insert(copy, x0, xn, 1000, 0);
  tva_insert(copy, x0 > 5000 ? x0 - 5000 : 0, x0 + 10, 7, 1);
  tva_insert(copy, xn - 1, xn + 400, 3, 1);
  (void)tva_merge(copy, item, 2);
  std::vector<std::uint8_t> other = item;
  (void)tva_merge(other, copy, 1);
  const TvaWindow w = tva_last_window(copy, xn);
  tva_sync_last(copy, w.start, w.end);
  (void)tva_rotate(copy, tva_xn(copy, 0, 0), tva_xn(copy, 0, 0) + 600, 600);
  (void)tva_rotate(other, 12345, 23456, 600);
  env.tva_sync_last(other);
  const qarvo::store::TvaConstBytes both[] = {copy, other};
  (void)tva_series(sink, both, 1, std::nullopt, " ", true, 8);
  env.show_tva(sink, copy, 1, true);
  if (!tva_valid(copy) || !tva_valid(other)) std::abort();
  return 0;
}
