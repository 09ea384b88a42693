#!/usr/bin/env python3
"""Ingest benchmark: qarvod against nfcapd on the same paced NetFlow 5 stream over loopback UDP.

For each receive buffer size and each rate of the ladder (packets per second of 1464-byte packets,
30 flows each), each receiver is started alone on a fresh directory, the C sender (sender.c,
sendmmsg batches every millisecond) sends for SECONDS, the receiver is stopped (its buffers go to
its files) and the flows it stored are counted: qarvod's flow file entries (their NetFlow 5 count
field), nfcapd's `nfdump -r FILE -I` "Flows:" lines. The receiver's CPU time (user + system, all
threads) from just before sending to one second after is read from /proc. Output: one line per
run, then per receiver the highest rate with zero loss in every run and CPU seconds per million
flows at each rate.

usage: bench/ingest_vs_nfcapd/run.py BUILD_DIR [--rates 20000,45000,70000,100000,140000]
           [--runs 3] [--seconds 10] [--rcvbuf 2097152[,16777216]]
Needs nfcapd and nfdump (Debian package nfdump) and a C compiler. Only 127.0.0.1 is used.
"""
import argparse
import glob
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FLOWS_PER_PACKET = 30
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, \
            socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u.bind(("127.0.0.1", port))
        return port


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def wait_for(pred, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


class Qarvod:
    name = "qarvod"

    def __init__(self, build):
        self.binary = os.path.abspath(os.path.join(build, "qarvod"))

    def start(self, workdir, port, rcvbuf):
        self.base = workdir
        os.makedirs(os.path.join(workdir, "etc"))
        site = os.path.join(workdir, "var/sites/bench")
        for d in ("etc", "db", "flow", "reports", "snapshots"):
            os.makedirs(os.path.join(site, d))
        with open(os.path.join(workdir, "etc/qarvo.conf"), "w") as f:
            f.write(f"cli_url tcp://127.0.0.1:{free_port()}\n"
                    f"flow_url udp://127.0.0.1:{port}\nflow_rcvbuf {rcvbuf}\n")
        with open(os.path.join(site, "etc/site.conf"), "w") as f:
            f.write("set\n\tname \"bench\"\n\trouters 127.0.0.1\n\tflowbuffersize 128\n"
                    "\tcollectonly yes\nend\n")
        self.log = open(os.path.join(workdir, "console.log"), "w")
        self.proc = subprocess.Popen([self.binary, "-f", "-D", workdir], stdout=self.log,
                                     stderr=subprocess.STDOUT, cwd=workdir)
        ok = wait_for(lambda: "Running as PID" in open(self.log.name).read(), 20)
        if not ok:
            raise RuntimeError("qarvod did not start:\n" + open(self.log.name).read())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)
        self.log.close()

    def flows(self):
        total = 0
        for path in glob.glob(os.path.join(self.base, "var/sites/bench/flow/*.flow*")):
            data = open(path, "rb").read()
            at = 0
            while at + 4 <= len(data):
                length = struct.unpack_from(">I", data, at)[0]
                if length < 23 + 4 or at + length > len(data):
                    break
                total += struct.unpack_from(">H", data, at + 23 + 2)[0]
                at += length
        return total


class Nfcapd:
    name = "nfcapd"

    def start(self, workdir, port, rcvbuf):
        self.dir = os.path.join(workdir, "flows")
        os.makedirs(self.dir)
        self.log = open(os.path.join(workdir, "nfcapd.log"), "w")
        self.proc = subprocess.Popen(["nfcapd", "-w", self.dir, "-p", str(port), "-b", "127.0.0.1",
                                      "-B", str(rcvbuf)], stdout=self.log, stderr=subprocess.STDOUT,
                                     cwd=workdir)

        def bound():
            out = subprocess.run(["ss", "-Hulnp", f"sport = :{port}"], capture_output=True,
                                 text=True).stdout
            return "nfcapd" in out
        if not wait_for(bound, 20):
            raise RuntimeError("nfcapd did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)
        self.log.close()

    def flows(self):
        total = 0
        for path in glob.glob(os.path.join(self.dir, "**", "nfcapd.*"), recursive=True):
            out = subprocess.run(["nfdump", "-r", path, "-I"], capture_output=True, text=True).stdout
            m = re.search(r"^Flows:\s*(\d+)", out, re.M)
            if m:
                total += int(m.group(1))
        return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rates", default="20000,45000,70000,100000,140000")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rcvbuf", default="2097152")
    ap.add_argument("--receivers", default="qarvod,nfcapd")
    ap.add_argument("--keep", action="store_true", help="keep the receivers' directories")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="qarvo-ingest-")
    sender = os.path.join(tmp, "sender")
    subprocess.run(["cc", "-O2", "-o", sender, os.path.join(HERE, "sender.c")], check=True)
    makers = {"qarvod": lambda: Qarvod(args.build), "nfcapd": Nfcapd}
    results = {}
    try:
        for rcvbuf in [int(x) for x in args.rcvbuf.split(",")]:
            for rate in [int(x) for x in args.rates.split(",")]:
                for name in args.receivers.split(","):
                    for run in range(args.runs):
                        rx = makers[name]()
                        work = tempfile.mkdtemp(dir=tmp)
                        port = free_port()
                        rx.start(work, port, rcvbuf)
                        try:
                            time.sleep(0.5)
                            c0 = cpu_seconds(rx.proc.pid)
                            out = subprocess.run([sender, str(port), str(rate), str(args.seconds)],
                                                 capture_output=True, text=True, check=True).stdout
                            sent = int(out.split()[1])
                            time.sleep(1.0)
                            cpu = cpu_seconds(rx.proc.pid) - c0
                        finally:
                            rx.stop()
                        stored = rx.flows()
                        lost = sent - stored
                        print(f"{name:7s} rcvbuf={rcvbuf:>9d} rate={rate:>7d} run={run} sent={sent} "
                              f"stored={stored} lost={lost} ({100.0 * lost / sent:.3f}%) "
                              f"cpu={cpu:.2f}s ({cpu / sent * 1e6:.2f} s/Mflow)", flush=True)
                        results.setdefault((name, rcvbuf, rate), []).append((lost, cpu, sent))
                        if args.keep:
                            print(f"        kept {work}", flush=True)
                        else:
                            shutil.rmtree(work, ignore_errors=True)
        print()
        for rcvbuf in sorted({k[1] for k in results}):
            for name in args.receivers.split(","):
                rates = sorted(r for (n, b, r) in results if n == name and b == rcvbuf)
                zero = [r for r in rates if all(x[0] == 0 for x in results[(name, rcvbuf, r)])]
                best = 0
                for r in rates:
                    if r in zero:
                        best = r
                    else:
                        break
                cpu = ", ".join(
                    f"{r}: {sum(x[1] for x in results[(name, rcvbuf, r)]) / sum(x[2] for x in results[(name, rcvbuf, r)]) * 1e6:.2f}"
                    for r in rates)
                print(f"{name:7s} rcvbuf={rcvbuf}: zero loss up to {best} packets/s; "
                      f"CPU s per Mflow by rate: {cpu}")
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
