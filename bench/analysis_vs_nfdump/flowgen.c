/* Flow generator and replayer for the analysis benchmark.
 *
 *   flowgen gen FLOWS SEED NOW OUTFILE
 *     Writes FLOWS NetFlow 5 flows (30 per packet, the last packet may hold fewer) as a stored
 *     flow file: one entry per packet in the 23-byte form, exporter 127.0.0.1 (IPv4-mapped), port
 *     2055. Addresses are drawn Zipf-distributed (s = 1) from 4000 fixed hosts, ports from pools of
 *     40000 ports, protocols TCP 80%, UDP 17%, ICMP 3% (ICMP type/code in the destination port, as
 *     exporters send them). Every flow starts and ends inside [NOW - span, NOW], span being what
 *     is left of the current hour (at least 60 s, at most 1200 s). The same SEED gives the same
 *     flows for the same NOW. Prints the generator's own totals and top-10 lists on stdout:
 *       total FLOWS PACKETS OCTETS
 *       src ADDRESS OCTETS          (10 lines: source addresses by octets)
 *       dstport PORT OCTETS         (10 lines: destination ports of TCP and UDP flows by octets)
 *
 *   flowgen send FILE PORT RATE
 *     Replays the packets of a stored flow file over UDP from 127.0.0.1 to 127.0.0.1:PORT at RATE
 *     packets per second (sendmmsg batches, one per millisecond tick). Prints "packets flows".
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define HOSTS 4000
#define PORTS 40000
#define PER_PACKET 30
#define V5_HEADER 24
#define V5_RECORD 48
#define ENTRY_HEADER 23
#define UPTIME_MS 1000000000u

static uint64_t rng_state;

static uint64_t rnd(void) {
  /* xorshift64* */
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  return rng_state * 0x2545F4914F6CDD1DULL;
}

static double unit(void) { return (double)(rnd() >> 11) * (1.0 / 9007199254740992.0); }

static uint32_t below(uint32_t n) { return (uint32_t)(unit() * n); }

static void put16(uint8_t* p, uint32_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
static void put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}

/* Zipf (s = 1) over n ranks: cumulative weights, drawn by binary search. */
struct zipf {
  double* cdf;
  unsigned n;
};

static void zipf_init(struct zipf* z, unsigned n) {
  z->n = n;
  z->cdf = malloc(sizeof(double) * n);
  double sum = 0;
  for (unsigned k = 0; k < n; ++k) {
    sum += 1.0 / (k + 1);
    z->cdf[k] = sum;
  }
  for (unsigned k = 0; k < n; ++k) z->cdf[k] /= sum;
}

static unsigned zipf_draw(const struct zipf* z) {
  double u = unit();
  unsigned lo = 0, hi = z->n - 1;
  while (lo < hi) {
    unsigned mid = (lo + hi) / 2;
    if (z->cdf[mid] < u) lo = mid + 1; else hi = mid;
  }
  return lo;
}

/* n distinct values from [lo, hi] in random order, with `first` (if any) at the front. */
static void pool(uint32_t* out, unsigned n, uint32_t lo, uint32_t hi, const uint32_t* first,
                 unsigned nfirst) {
  uint32_t span = hi - lo + 1;
  uint8_t* used = calloc(span, 1);
  unsigned k = 0;
  for (; k < nfirst; ++k) {
    out[k] = first[k];
    used[first[k] - lo] = 1;
  }
  while (k < n) {
    uint32_t v = lo + below(span);
    if (used[v - lo]) continue;
    used[v - lo] = 1;
    out[k++] = v;
  }
  free(used);
}

struct ranked {
  uint32_t key;
  uint64_t octets;
};

static int by_octets(const void* a, const void* b) {
  const struct ranked* x = a;
  const struct ranked* y = b;
  if (x->octets != y->octets) return x->octets < y->octets ? 1 : -1;
  return x->key < y->key ? -1 : x->key > y->key;
}

static int gen(long flows, uint64_t seed, uint32_t now, const char* path) {
  rng_state = seed * 0x9E3779B97F4A7C15ULL + 1;
  uint32_t hour_left = now % 3600;
  uint32_t span = hour_left < 60 ? 60 : hour_left > 1200 ? 1200 : hour_left;

  /* Hosts: distinct public-looking IPv4 addresses (1.0.0.0 - 223.255.255.255). */
  static uint32_t hosts[HOSTS];
  for (unsigned k = 0; k < HOSTS; ++k) {
    for (;;) {
      uint32_t a = (uint32_t)rnd();
      if ((a >> 24) < 1 || (a >> 24) > 223 || (a >> 24) == 127 || (a >> 24) == 10) continue;
      unsigned j = 0;
      while (j < k && hosts[j] != a) ++j;
      if (j < k) continue;
      hosts[k] = a;
      break;
    }
  }
  static const uint32_t known[] = {443, 80, 53, 8080, 25, 123, 22, 993, 3389, 1194};
  static uint32_t dports[PORTS], sports[PORTS];
  pool(dports, PORTS, 1, 65535, known, sizeof known / sizeof known[0]);
  pool(sports, PORTS, 1024, 65535, NULL, 0);
  struct zipf zh, zp;
  zipf_init(&zh, HOSTS);
  zipf_init(&zp, PORTS);

  static uint64_t src_octets[HOSTS];
  static uint64_t dport_octets[65536];
  uint64_t total_packets = 0, total_octets = 0;

  FILE* out = fopen(path, "wb");
  if (out == NULL) {
    perror(path);
    return 1;
  }
  static uint8_t entry[ENTRY_HEADER + V5_HEADER + PER_PACKET * V5_RECORD];
  uint32_t sequence = 0;
  for (long done = 0; done < flows;) {
    unsigned count = flows - done < PER_PACKET ? (unsigned)(flows - done) : PER_PACKET;
    uint32_t length = ENTRY_HEADER + V5_HEADER + count * V5_RECORD;
    memset(entry, 0, length);
    put32(entry, length);
    entry[4] = 6;
    entry[15] = 0xff;
    entry[16] = 0xff;
    entry[17] = 127;
    entry[20] = 1;
    put16(entry + 21, 2055);
    uint8_t* p = entry + ENTRY_HEADER;
    put16(p, 5);
    put16(p + 2, count);
    put32(p + 4, UPTIME_MS);
    put32(p + 8, now);
    put32(p + 16, sequence);
    for (unsigned i = 0; i < count; ++i) {
      uint8_t* r = p + V5_HEADER + i * V5_RECORD;
      unsigned s = zipf_draw(&zh), d = zipf_draw(&zh);
      uint32_t proto, sport, dport, packets, octets;
      double u = unit();
      if (u < 0.97) {
        proto = u < 0.80 ? 6 : 17;
        sport = sports[zipf_draw(&zp)];
        dport = dports[zipf_draw(&zp)];
        double v = unit();
        packets = 1 + (uint32_t)(v * v * v * 2000);
        octets = packets * (40 + below(1461));
      } else {
        proto = 1;
        sport = 0;
        dport = unit() < 0.5 ? 0x0800 : 0x0000; /* echo request / echo reply */
        packets = 1 + below(4);
        octets = packets * 84;
      }
      /* Durations as an exporter with a 120 s active timeout reports them: most flows short
       * (median 7.5 s), none longer than 120 s. */
      uint32_t age = below(span * 1000);
      double w = unit();
      uint32_t duration = (uint32_t)(w * w * w * w * 120000);
      if (duration > age) duration = age;
      put32(r, hosts[s]);
      put32(r + 4, hosts[d]);
      put16(r + 12, 1);     /* input interface */
      put16(r + 14, 2);     /* output interface */
      put32(r + 16, packets);
      put32(r + 20, octets);
      put32(r + 24, UPTIME_MS - age);
      put32(r + 28, UPTIME_MS - age + duration);
      put16(r + 32, sport);
      put16(r + 34, dport);
      r[37] = proto == 6 ? 0x1b : 0;
      r[38] = (uint8_t)proto;
      src_octets[s] += octets;
      if (proto != 1) dport_octets[dport] += octets;
      total_packets += packets;
      total_octets += octets;
    }
    if (fwrite(entry, 1, length, out) != length) {
      perror(path);
      return 1;
    }
    sequence += count;
    done += count;
  }
  if (fclose(out) != 0) {
    perror(path);
    return 1;
  }
  printf("total %ld %llu %llu\n", flows, (unsigned long long)total_packets,
         (unsigned long long)total_octets);
  static struct ranked rank[65536];
  for (unsigned k = 0; k < HOSTS; ++k) rank[k] = (struct ranked){hosts[k], src_octets[k]};
  qsort(rank, HOSTS, sizeof rank[0], by_octets);
  for (unsigned k = 0; k < 10; ++k) {
    uint32_t a = rank[k].key;
    printf("src %u.%u.%u.%u %llu\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
           (unsigned long long)rank[k].octets);
  }
  for (unsigned k = 0; k < 65536; ++k) rank[k] = (struct ranked){k, dport_octets[k]};
  qsort(rank, 65536, sizeof rank[0], by_octets);
  for (unsigned k = 0; k < 10; ++k)
    printf("dstport %u %llu\n", rank[k].key, (unsigned long long)rank[k].octets);
  return 0;
}

#define MAXBATCH 256

static int send_file(const char* path, int port, long rate) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(path);
    return 1;
  }
  const uint8_t* data = st.st_size > 0 ? mmap(NULL, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0) : NULL;
  if (st.st_size > 0 && data == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in from = {0}, to = {0};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_addr.s_addr = to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons((uint16_t)port);
  int sndbuf = 8 << 20;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (bind(s, (struct sockaddr*)&from, sizeof from) != 0 ||
      connect(s, (struct sockaddr*)&to, sizeof to) != 0) {
    perror("socket");
    return 1;
  }
  static struct mmsghdr msgs[MAXBATCH];
  static struct iovec iov[MAXBATCH];
  size_t at = 0, size = (size_t)st.st_size;
  long packets = 0, flows = 0;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long tick = 0; at < size; ++tick) {
    long due = rate * (tick + 1) / 1000;
    while (packets < due && at < size) {
      int batch = 0;
      while (batch < MAXBATCH && packets + batch < due && at + 4 <= size) {
        uint32_t length = (uint32_t)data[at] << 24 | (uint32_t)data[at + 1] << 16 |
                          (uint32_t)data[at + 2] << 8 | data[at + 3];
        if (length < ENTRY_HEADER + V5_HEADER || at + length > size || data[at + 4] != 6) {
          fprintf(stderr, "unexpected entry at %zu\n", at);
          return 1;
        }
        iov[batch].iov_base = (void*)(data + at + ENTRY_HEADER);
        iov[batch].iov_len = length - ENTRY_HEADER;
        memset(&msgs[batch].msg_hdr, 0, sizeof msgs[batch].msg_hdr);
        msgs[batch].msg_hdr.msg_iov = &iov[batch];
        msgs[batch].msg_hdr.msg_iovlen = 1;
        flows += (long)(data[at + ENTRY_HEADER + 2] << 8 | data[at + ENTRY_HEADER + 3]);
        at += length;
        ++batch;
      }
      int sent = 0;
      while (sent < batch) {
        int got = sendmmsg(s, msgs + sent, (unsigned)(batch - sent), 0);
        if (got <= 0) {
          perror("sendmmsg");
          return 1;
        }
        sent += got;
      }
      packets += batch;
      if (at + 4 > size) break;
    }
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec += 1;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  printf("%ld %ld\n", packets, flows);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "gen") == 0) {
    long flows = atol(argv[2]);
    if (flows <= 0 || flows > 1000000000L) {
      fprintf(stderr, "bad flow count\n");
      return 2;
    }
    return gen(flows, strtoull(argv[3], NULL, 10), (uint32_t)strtoul(argv[4], NULL, 10), argv[5]);
  }
  if (argc == 5 && strcmp(argv[1], "send") == 0) {
    int port = atoi(argv[3]);
    long rate = atol(argv[4]);
    if (port <= 0 || port > 65535 || rate <= 0 || rate > 1000000) {
      fprintf(stderr, "bad arguments\n");
      return 2;
    }
    return send_file(argv[2], port, rate);
  }
  fprintf(stderr, "usage: %s gen FLOWS SEED NOW OUTFILE | send FILE PORT RATE\n", argv[0]);
  return 2;
}
