#!/usr/bin/env python3
"""Times qarvo-flowdump against `nfdump -r FILE -q -o csv` on the same flows.

Generates NetFlow 5 packets (30 flows each, N flows in all), writes them as a stored flow file,
replays the same packets over UDP on loopback to nfcapd (bounded, paced), and times both tools
printing every flow as CSV into /dev/null. Usage:
  bench/flowdump_vs_nfdump.py BUILD_DIR [FLOWS]
Needs nfdump (Debian package nfdump). Only 127.0.0.1 is used.
"""
import glob
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time


def packets(n_flows):
    rng = random.Random(1)
    per = 30
    for seq in range(0, n_flows, per):
        recs = []
        now = int(time.time())
        for _ in range(per):
            recs.append(struct.pack(
                ">IIIHHIIIIHHBBBBHHBBH",
                rng.getrandbits(32), rng.getrandbits(32), rng.getrandbits(32),
                rng.randrange(256), rng.randrange(256), rng.randrange(1, 1000),
                rng.randrange(40, 10 ** 6), 3500000, 3590000,
                rng.randrange(65536), rng.randrange(65536), 0, 0x1b, 6, 0,
                rng.randrange(65536), rng.randrange(65536), 24, 16, 0))
        yield struct.pack(">HHIIIIBBH", 5, per, 3600000, now, 0, seq, 0, 0, 0) + b"".join(recs)


def main():
    build = sys.argv[1]
    n_flows = int(sys.argv[2]) if len(sys.argv) > 2 else 1000020
    work = tempfile.mkdtemp(prefix="qarvo_nfdump_")
    flow_file = os.path.join(work, "bench.flow")
    capdir = os.path.join(work, "cap")
    os.mkdir(capdir)
    port = 39000 + os.getpid() % 1000
    cap = subprocess.Popen(["nfcapd", "-w", capdir, "-b", "127.0.0.1", "-p", str(port),
                            "-B", "16777216", "-t", "3600"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        src_port = sock.getsockname()[1]
        exporter = bytes(10) + b"\xff\xff" + bytes([127, 0, 0, 1])
        sent = 0
        with open(flow_file, "wb") as out:
            for i, pkt in enumerate(packets(n_flows)):
                out.write(struct.pack(">IB", 23 + len(pkt), 6) + exporter +
                          struct.pack(">H", src_port) + pkt)
                sock.sendto(pkt, ("127.0.0.1", port))
                sent += 30
                if i % 50 == 49:
                    time.sleep(0.002)
        time.sleep(1.0)
    finally:
        cap.send_signal(signal.SIGTERM)
        cap.wait(timeout=30)
    capfiles = [f for f in glob.glob(os.path.join(capdir, "nfcapd.*")) if "current" not in f]
    if not capfiles:
        sys.exit("nfcapd wrote no file")
    capfile = capfiles[0]

    def timed(cmd):
        best = None
        lines = 0
        for _ in range(3):
            t0 = time.perf_counter()
            res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
            dt = time.perf_counter() - t0
            lines = res.stdout.count(b"\n")
            best = dt if best is None else min(best, dt)
        return best, lines

    t_nf, n_nf = timed(["nfdump", "-r", capfile, "-q", "-o", "csv"])
    t_q, n_q = timed([os.path.join(build, "qarvo-flowdump"), "-q", flow_file])
    print(f"flows sent {sent}, nfdump printed {n_nf} lines, qarvo-flowdump {n_q}")
    print(f"nfdump         {t_nf:.3f} s  {n_nf / t_nf / 1e6:.3f} M flows/s")
    print(f"qarvo-flowdump {t_q:.3f} s  {n_q / t_q / 1e6:.3f} M flows/s")
    print(f"ratio {(n_q / t_q) / (n_nf / t_nf):.1f}x")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
