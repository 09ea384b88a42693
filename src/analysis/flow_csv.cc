/*
 * Formats one flow record as a CSV line into a caller's buffer, in the field order given in the
 * header. Out appends bytes and raises a flag instead of writing past its end, and format checks
 * that flag once, after the whole line. The first and last timestamps each have their own cached
 * local-time text in the writer, so a run of flows with repeated times formats each time only
 * once. That cache is writer state, which is why a writer is used per thread.
 */
#include "analysis/flow_csv.h"

#include <cstring>
#include <ctime>

namespace qarvo::analysis {
namespace {

// Appends without ever passing `end`; a full buffer is detected once at the end.
class Out {
 public:
  // end is one byte short of the buffer end; format reserves that byte for the terminator.
  Out(char* begin, char* end) noexcept : p_(begin), end_(end) {}
  void str(const char* s, std::size_t n) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < n) {
      full_ = true;
      return;
    }
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void str(const char* s) noexcept { str(s, std::strlen(s)); }
  void ch(char c) noexcept { str(&c, 1); }
  // Digits are written backwards from the end of buf. Twenty bytes hold the largest 64-bit value,
  // 18446744073709551615.
  void num(std::uint64_t v) noexcept {
    char buf[20];
    char* q = buf + sizeof buf;
    do {
      *--q = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    str(q, static_cast<std::size_t>(buf + sizeof buf - q));
  }
  void address(const flow::AddressSlot& s) noexcept {
    char text[64];
    // When slot_format gives no text (n <= 0), the field is left empty while the separators stay
    // in place.
    const int n = flow::slot_format(s, text, sizeof text);
    str(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  bool full() const noexcept { return full_; }
  char* pos() const noexcept { return p_; }

 private:
  char* p_;
  char* end_;
  bool full_ = false;
};

}  // namespace

// The text is reformatted only when the timestamp changes. The initial all-ones t differs from any
// real time, so the first call always formats. A failed conversion, or strftime returning 0,
// leaves an empty field.
const FlowCsvWriter::TimeText& FlowCsvWriter::local_time(TimeText& cache, std::uint64_t t) noexcept {
  if (cache.t != t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    cache.t = t;
    cache.len = localtime_r(&tt, &tm) == nullptr
                    ? 0
                    : std::strftime(cache.text, sizeof cache.text, "%Y-%m-%d %H:%M:%S", &tm);
  }
  return cache;
}

int FlowCsvWriter::format(const flow::FlowRecord& rec, const char* src_domain,
                          const char* dst_domain, char* out, std::size_t size) noexcept {
  // A zero-size buffer cannot even hold the terminator.
  if (size == 0) return -1;
  Out o(out, out + size - 1);
  o.num(rec.flow_version);
  o.str(",0,0,0,0,");
  o.address(rec.exporter_ip);
  o.ch(',');
  o.num(rec.exporter_port);
  o.ch(',');
  const TimeText& first = local_time(first_, rec.first);
  o.str(first.text, first.len);
  o.ch(',');
  o.num(rec.first);
  o.ch(',');
  const TimeText& last = local_time(last_, rec.last);
  o.str(last.text, last.len);
  o.ch(',');
  o.num(rec.last);
  o.ch(',');
  o.num(rec.last - rec.first);
  o.ch(',');
  o.num(rec.packets);
  o.ch(',');
  o.num(rec.octets);
  o.ch(',');
  o.address(rec.ip_src);
  o.ch(',');
  o.address(rec.ip_dst);
  for (std::uint64_t v : {std::uint64_t{rec.port_src}, std::uint64_t{rec.port_dst},
                          std::uint64_t{rec.tcp_flags}, std::uint64_t{rec.protocol},
                          std::uint64_t{rec.tos}, std::uint64_t{rec.asn_src},
                          std::uint64_t{rec.asn_dst}}) {
    o.ch(',');
    o.num(v);
  }
  o.str(",0,0,");
  o.address(rec.ip_nexthop);
  o.ch(',');
  o.num(rec.interface_in);
  o.ch(',');
  o.num(rec.interface_out);
  o.ch(',');
  o.str(src_domain);
  o.ch(',');
  o.num(rec.domain_src);
  o.ch(',');
  o.str(dst_domain);
  for (std::uint64_t v : {std::uint64_t{rec.domain_dst}, std::uint64_t{rec.application},
                          std::uint64_t{rec.service}, std::uint64_t{rec.service},
                          std::uint64_t{rec.direction}}) {
    o.ch(',');
    o.num(v);
  }
  o.ch('\n');
  // On overflow the bytes written so far are discarded by making out an empty string.
  if (o.full()) {
    out[0] = '\0';
    return -1;
  }
  *o.pos() = '\0';
  // The returned length excludes the terminator written just before it.
  return static_cast<int>(o.pos() - out);
}

}  // namespace qarvo::analysis
