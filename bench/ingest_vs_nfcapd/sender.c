/* Paced NetFlow 5 sender for the ingest benchmark: 1464-byte packets of 30 flows each, sent over
 * UDP to a loopback port in sendmmsg batches, one batch per millisecond tick, for a number of
 * seconds at a rate in packets per second. Prints the packets and flows sent.
 *
 * usage: sender PORT RATE SECONDS */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define FLOWS 30
#define PKT (24 + FLOWS * 48)
#define RING 1024
#define MAXBATCH 1024

static void put16(uint8_t* p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xff; }
static void put32(uint8_t* p, uint32_t v) { p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v; }

static uint8_t packets[RING][PKT];

static void build(uint32_t now) {
  for (unsigned k = 0; k < RING; ++k) {
    uint8_t* b = packets[k];
    memset(b, 0, PKT);
    put16(b, 5);
    put16(b + 2, FLOWS);
    put32(b + 4, 100000);
    put32(b + 8, now);
    put32(b + 16, k * FLOWS);
    for (unsigned i = 0; i < FLOWS; ++i) {
      uint8_t* r = b + 24 + i * 48;
      put32(r, 0x0a000000u + k * FLOWS + i);
      put32(r + 4, 0xc0000201u);
      put32(r + 16, 2);
      put32(r + 20, 200);
      put32(r + 24, 99000);
      put32(r + 28, 99500);
      put16(r + 32, (uint16_t)(1024 + i));
      put16(r + 34, 80);
      r[38] = 6;
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT RATE SECONDS\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const long rate = atol(argv[2]);
  const long seconds = atol(argv[3]);
  if (port <= 0 || port > 65535 || rate <= 0 || rate > 1000000 || seconds <= 0 || seconds > 600) {
    fprintf(stderr, "bad arguments\n");
    return 2;
  }
  build((uint32_t)time(NULL));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = {0};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
    perror("connect");
    return 1;
  }
  int sndbuf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  static struct mmsghdr msgs[MAXBATCH];
  static struct iovec iov[MAXBATCH];
  const long ticks = seconds * 1000;
  long sent = 0, failed = 0;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long t = 0; t < ticks; ++t) {
    /* Packets due by the end of this tick, so rounding never accumulates. */
    const long due = rate * (t + 1) / 1000;
    long n = due - sent - failed;
    while (n > 0) {
      int batch = n > MAXBATCH ? MAXBATCH : (int)n;
      for (int i = 0; i < batch; ++i) {
        iov[i].iov_base = packets[(sent + failed + i) % RING];
        iov[i].iov_len = PKT;
        memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got = sendmmsg(fd, msgs, batch, 0);
      if (got <= 0) {
        failed += 1;
        n -= 1;
        continue;
      }
      sent += got;
      n -= got;
    }
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec += 1;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  printf("%ld %ld %ld\n", sent, sent * FLOWS, failed);
  close(fd);
  return 0;
}
