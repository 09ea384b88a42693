#!/usr/bin/env python3
"""Analysis benchmark: `site analyze` of a stored flow file against nfdump's statistics.

The C helper (flowgen.c) generates FLOWS NetFlow 5 flows with a fixed seed (Zipf addresses over
4000 hosts, ~40k ports, TCP/UDP/ICMP, flow times within the current hour) as a stored flow file,
and replays the same packets over loopback UDP into nfcapd (paced; nfcapd's flow count must equal
FLOWS). Then, all in one run:

- nfdump: `nfdump -r FILE -s srcip/bytes -s dstip/bytes -s srcport/bytes -s dstport/bytes
  -s proto/bytes -n 10` (five statistics in one pass) and `nfdump -r FILE -s srcip/bytes`.
- qarvod, on a fresh base directory per measurement: a site whose domain "Other" collects five
  aspects (ip_src, ip_dst, port_src, port_dst, protocol) in octets, packets and flows for the hour
  and day periods, or one aspect (ip_src, octets, hour); `site analyze FILE` timed from sending
  the command to the end of its reply, with threads_per_analyze 1 and 2. The daemon's peak and
  current RSS are read from /proc after the run.
- Cross-check: the top-10 source addresses and destination ports by bytes as nfdump prints them,
  the generator's own top-10, and qarvod's day-period sums for the same keys (`aspect makekey` +
  `aspect get tva sum`) must all agree.
- With --query: the latency of `site aspect get data top 20` on the source-address aspect beside
  `nfdump -r FILE -s srcip/bytes -n 20`.

usage: bench/analysis_vs_nfdump/run.py BUILD_DIR [--flows 10000000] [--threads 1,2]
           [--periods 'hour day' | 'day@1,hour@1/2'] [--full-threads 1,2] [--only full|one]
           [--runs 1] [--nfdump-runs 3] [--rate 30000] [--mem-limit 10] [--skip-nfdump]
           [--query] [--perf FILE [--perf-match TEXT]] [--keep]
--flows 100000 makes a quick run. Each qarvod runs under an address-space limit (--mem-limit GiB):
a configuration that needs more fails alone and is reported, rather than starting the machine's
OOM killer. Times are given as wall time and as CPU time (user + system, all threads), the latter
being the steadier figure on a loaded machine; the load average is printed before and after.
Needs nfcapd and nfdump (Debian package nfdump), a C compiler and, for --perf, perf. Only
127.0.0.1 is used. A 10M-flow run needs about 1.5 GB in the temporary directory.
"""
import argparse
import glob
import ipaddress
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 1
TICK = os.sysconf("SC_CLK_TCK")
ASPECTS = [("src_ip", "ip_src"), ("dst_ip", "ip_dst"), ("src_port", "port_src"),
           ("dst_port", "port_dst"), ("proto", "protocol")]
NFDUMP_FULL = ["-s", "srcip/bytes", "-s", "dstip/bytes", "-s", "srcport/bytes", "-s", "dstport/bytes",
               "-s", "proto/bytes", "-n", "10"]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
        t.bind(("127.0.0.1", 0))
        return t.getsockname()[1]


def wait_for(pred, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


def cpu_seconds(pid):
    """User plus system CPU seconds of a process, all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ------------------------------------------------------------------------------------------------
# The qarvod command line over TCP.

class Reply:
    def __init__(self, code, lines):
        self.code = code
        self.lines = lines
        self.text = "".join(line + "\n" for line in lines)


class Cli:
    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""
        greeting = self.read_reply(timeout)
        if greeting.code != 200:
            raise RuntimeError("no greeting: " + greeting.text)

    def close(self):
        self.sock.close()

    def _line(self, deadline):
        while b"\n" not in self.buf:
            # A reply with an empty text is the code and a blank with no line end.
            if re.fullmatch(rb"\d{3} ", self.buf):
                self.sock.settimeout(0.3)
                try:
                    more = self.sock.recv(65536)
                except socket.timeout:
                    line, self.buf = self.buf, b""
                    return line.decode()
                if not more:
                    raise RuntimeError("connection closed")
                self.buf += more
                continue
            left = deadline - time.time()
            if left <= 0:
                raise RuntimeError("reply timed out")
            self.sock.settimeout(left)
            more = self.sock.recv(1 << 20)
            if not more:
                raise RuntimeError("connection closed")
            self.buf += more
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace")

    def read_reply(self, timeout=20):
        deadline = time.time() + timeout
        first = self._line(deadline)
        m = re.match(r"(\d{3}) (.*)$", first)
        if not m:
            raise RuntimeError("bad reply line: " + first)
        code, rest = int(m.group(1)), m.group(2)
        if code % 100 == 1 and rest.isdigit():
            lines = [self._line(deadline) for _ in range(int(rest))]
            ok = self._line(deadline)
            return Reply(int(ok[:3]), lines)
        return Reply(code, [rest] if rest else [])

    def cmd(self, line, timeout=20):
        self.sock.sendall(line.encode() + b"\n")
        return self.read_reply(timeout)

    def ok(self, line, timeout=20):
        r = self.cmd(line, timeout)
        if r.code != 200:
            raise RuntimeError(f"{line!r} answered {r.code}: {r.text}")
        return r


class Qarvod:
    def __init__(self, build, workdir, mem_limit):
        self.binary = os.path.abspath(os.path.join(build, "qarvod"))
        self.base = workdir
        for d in ("etc", "var", "var/log", "users"):
            os.makedirs(os.path.join(workdir, d), exist_ok=True)
        out = subprocess.run([self.binary, "-D", workdir, "-R", "root"], cwd=workdir,
                             capture_output=True, text=True)
        m = re.search(r"The password for this account is '([^']*)'", out.stdout)
        if not m:
            raise RuntimeError("qarvod -R failed: " + out.stdout + out.stderr)
        self.password = m.group(1)
        self.port = free_port()
        with open(os.path.join(workdir, "etc/qarvo.conf"), "w") as f:
            f.write(f"cli_url tcp://127.0.0.1:{self.port}\nflow_url udp://127.0.0.1:{free_port()}\n")
        self.log = open(os.path.join(workdir, "console.log"), "w")

        def limit():
            # An address-space limit, so that a run that needs too much memory fails alone
            # instead of waking the machine's OOM killer.
            resource.setrlimit(resource.RLIMIT_AS, (mem_limit, mem_limit))
        self.proc = subprocess.Popen([self.binary, "-f", "-D", workdir], stdout=self.log,
                                     stderr=subprocess.STDOUT, cwd=workdir, preexec_fn=limit)
        self.cli = None
        end = time.time() + 30
        while self.cli is None:
            try:
                self.cli = Cli(self.port)
            except OSError:
                if time.time() > end or self.proc.poll() is not None:
                    raise RuntimeError("qarvod did not start:\n" + open(self.log.name).read())
                time.sleep(0.1)
        self.cli.ok(f"session login -qarvo- root {self.password}")

    def memory(self):
        fields = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    fields[key] = int(value.split()[0]) // 1024
        return fields

    def stop(self):
        if self.cli:
            self.cli.close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def setup_site(q, threads, full, periods):
    """Site "bench"; its domain Other collects the five aspects (or ip_src octets hour only)."""
    c = q.cli
    c.ok(f"system set threads_per_analyze {threads}")
    c.ok("site new bench")
    c.ok("site select bench")
    c.ok("site domain select main")
    name = c.ok("site domain get name").text.strip()
    if name != "Other":
        raise RuntimeError(f"domain 0 is called {name!r}, not Other")
    aspects = ASPECTS if full else ASPECTS[:1]
    units = ("octets", "packets", "flows") if full else ("octets",)
    periods = periods if full else "hour"
    for aspect, component in aspects:
        c.ok(f"site domain aspect new {aspect} tva {component}")
        for unit in units:
            c.ok(f"site domain aspect select {aspect} {unit}")
            c.ok(f"site domain aspect set periods {periods}")


def analyze(q, flow_file, perf_out=None):
    """Links the flow file into the site's flow directory and times `site analyze`."""
    name = "1_bench.flow"
    target = os.path.join(q.base, "var/sites/bench/flow", name)
    if not os.path.exists(target):
        os.link(flow_file, target)
    perf = None
    if perf_out:
        perf = subprocess.Popen(["perf", "record", "-F", "199", "-o", perf_out, "-p",
                                 str(q.proc.pid)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(1.0)
    c0 = cpu_seconds(q.proc.pid)
    t0 = time.perf_counter()
    r = q.cli.cmd(f"site analyze {name}", timeout=3600)
    dt = time.perf_counter() - t0
    cpu = cpu_seconds(q.proc.pid) - c0
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait(timeout=120)
    if r.code != 200:
        raise RuntimeError(f"site analyze answered {r.code}: {r.text}")
    m = re.search(r"complete: (\d+) flows, (\d+) filtered, (\d+) ignored, (\d+) dropped", r.text)
    if not m:
        raise RuntimeError("unexpected analyze reply: " + r.text)
    return dt, cpu, [int(x) for x in m.groups()], r.text.strip()


def tva_sum(q, aspect, unit, key_word):
    c = q.cli
    c.ok(f"site domain aspect select {aspect} {unit}")
    key = c.ok(f"site domain aspect makekey {key_word}").lines[0]
    r = c.cmd(f"site domain aspect get tva sum 1 4000000000 {key}")
    if r.code != 200 or not r.lines:
        return None
    return sum(float(x) for x in r.lines[0].split())


# ------------------------------------------------------------------------------------------------
# nfcapd and nfdump.

def capture(flowgen, flow_file, flows, workdir, rate):
    """Replays the flow file into nfcapd; returns the one nfdump file holding all flows."""
    capdir = os.path.join(workdir, "cap")
    os.makedirs(capdir)
    port = free_port()
    log = open(os.path.join(workdir, "nfcapd.log"), "w")
    cap = subprocess.Popen(["nfcapd", "-w", capdir, "-b", "127.0.0.1", "-p", str(port),
                            "-B", "16777216", "-t", "3600"], stdout=log, stderr=subprocess.STDOUT)

    def bound():
        out = subprocess.run(["ss", "-Hulnp", f"sport = :{port}"], capture_output=True,
                             text=True).stdout
        return "nfcapd" in out
    try:
        if not wait_for(bound, 20):
            raise RuntimeError("nfcapd did not start")
        out = subprocess.run([flowgen, "send", flow_file, str(port), str(rate)], check=True,
                             capture_output=True, text=True).stdout
        sent = int(out.split()[1])
        time.sleep(1.0)
    finally:
        cap.send_signal(signal.SIGTERM)
        cap.wait(timeout=120)
        log.close()
    files = sorted(f for f in glob.glob(os.path.join(capdir, "nfcapd.*")) if "current" not in f)
    if not files:
        raise RuntimeError("nfcapd wrote no file")
    path = files[0]
    if len(files) > 1:
        # The replay crossed nfcapd's rotation: merge the files into one.
        path = os.path.join(workdir, "nfcapd.merged")
        subprocess.run(["nfdump", "-R", capdir, "-w", path], check=True, capture_output=True)
    info = subprocess.run(["nfdump", "-r", path, "-I"], capture_output=True, text=True).stdout
    m = re.search(r"^Flows:\s*(\d+)", info, re.M)
    stored = int(m.group(1)) if m else 0
    return path, sent, stored


def timed(cmd, runs):
    """[(wall seconds, CPU seconds)] of `runs` runs of a command."""
    times = []
    for _ in range(runs):
        u0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dt = time.perf_counter() - t0
        u1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        times.append((dt, u1.ru_utime + u1.ru_stime - u0.ru_utime - u0.ru_stime))
    return times


def nfdump_tops(text):
    """{section title: [(key, bytes)]} from nfdump -N statistics output."""
    tops = {}
    section = None
    for line in text.splitlines():
        m = re.match(r"Top \d+ (.*) ordered by bytes:", line)
        if m:
            section = tops.setdefault(m.group(1), [])
            continue
        if section is None or line.startswith("Date first seen"):
            continue
        m = re.match(r"\S+ \S+\s+\S+\s+\S+\s+(\S+)\s+(\d+)\(\s*[\d.]+\)\s+(\d+)\(\s*[\d.]+\)\s+"
                     r"(\d+)\(", line)
        if m:
            section.append((m.group(1), int(m.group(4))))
        elif not line.strip():
            section = None
    return tops


def rate(flows, seconds):
    return flows / seconds / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--flows", type=int, default=10_000_000)
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--runs", type=int, default=1, help="qarvod runs per configuration")
    ap.add_argument("--nfdump-runs", type=int, default=3)
    ap.add_argument("--rate", type=int, default=30000, help="replay packets/s into nfcapd")
    ap.add_argument("--periods", default="hour day",
                    help="periods of the five-aspect configuration; several configurations "
                         "separated by commas, each optionally with its own thread counts "
                         "(e.g. 'day@1,hour@1/2'); the cross-check needs day")
    ap.add_argument("--full-threads", help="thread counts of the five-aspect runs "
                                           "(default: --threads)")
    ap.add_argument("--mem-limit", type=float, default=10,
                    help="address-space limit of each qarvod in GiB (a run over it fails)")
    ap.add_argument("--only", choices=("full", "one"), help="only one qarvod configuration")
    ap.add_argument("--skip-nfdump", action="store_true",
                    help="no nfcapd, nfdump, cross-check or query comparison")
    ap.add_argument("--query", action="store_true",
                    help="also time `site aspect get data top 20` against nfdump -n 20")
    ap.add_argument("--perf", help="perf record one qarvod analyze into this file")
    ap.add_argument("--perf-match", default="",
                    help="the first measurement whose label holds this text is recorded")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    threads = [int(x) for x in args.threads.split(",")]
    mem_limit = int(args.mem_limit * (1 << 30))
    tmp = tempfile.mkdtemp(prefix="qarvo-analysis-")
    try:
        flowgen = os.path.join(tmp, "flowgen")
        subprocess.run(["cc", "-O2", "-o", flowgen, os.path.join(HERE, "flowgen.c")], check=True)
        flow_file = os.path.join(tmp, "bench.flow")
        # Flow times lie in the current hour, at least a minute into it.
        if int(time.time()) % 3600 < 61:
            time.sleep(61 - int(time.time()) % 3600)
        now = int(time.time())
        gen = subprocess.run([flowgen, "gen", str(args.flows), str(SEED), str(now), flow_file],
                             check=True, capture_output=True, text=True).stdout.splitlines()
        truth = {"src": [], "dstport": []}
        for line in gen:
            kind, key, *rest = line.split()
            if kind == "total":
                print(f"generated {key} flows, {rest[0]} packets, {rest[1]} octets "
                      f"({os.path.getsize(flow_file) >> 20} MiB flow file)")
            else:
                truth[kind].append((key, int(rest[0])))

        results = {}
        nfdump_file = None
        nf_tops = {}
        if not args.skip_nfdump:
            nfdump_file, sent, stored = capture(flowgen, flow_file, args.flows, tmp, args.rate)
            print(f"nfcapd: sent {sent} flows, stored {stored} "
                  f"({os.path.getsize(nfdump_file) >> 20} MiB)")
            if stored != args.flows or sent != args.flows:
                sys.exit("nfcapd lost flows: lower --rate")
        print(f"load average before measuring: {loadavg()}", flush=True)
        if nfdump_file:
            results["nfdump 5 stats"] = timed(["nfdump", "-r", nfdump_file] + NFDUMP_FULL,
                                              args.nfdump_runs)
            results["nfdump -s srcip/bytes"] = timed(
                ["nfdump", "-r", nfdump_file, "-s", "srcip/bytes"], args.nfdump_runs)
            nf_tops = nfdump_tops(subprocess.run(
                ["nfdump", "-N", "-r", nfdump_file] + NFDUMP_FULL, check=True,
                capture_output=True, text=True).stdout)

        crosscheck = None
        memory = {}
        failures = []
        query = None
        configs = []
        # The one-aspect runs first: they need the flows inside the current hour.
        if args.only in (None, "one"):
            configs.append((None, "ip_src octets hour", threads))
        if args.only in (None, "full"):
            full_threads = ([int(x) for x in args.full_threads.split(",")] if args.full_threads
                            else threads)
            for entry in args.periods.split(","):
                periods, _, own = entry.partition("@")
                n = len(periods.split())
                configs.append((periods, f"5 aspects x 3 units x {n} period{'s' if n > 1 else ''} "
                                         f"({periods})",
                                [int(x) for x in own.split("/")] if own else full_threads))
        perf_done = False
        labels = {}
        for periods, name, config_threads in configs:
            full = periods is not None
            for t in config_threads:
                label = f"qarvod {name}, {t} thread{'s' if t > 1 else ''}"
                labels.setdefault(periods, []).append(label)
                for run in range(args.runs):
                    work = tempfile.mkdtemp(dir=tmp)
                    q = Qarvod(args.build, work, mem_limit)
                    try:
                        setup_site(q, t, full, periods)
                        perf_out = None
                        if args.perf and not perf_done and args.perf_match in label:
                            perf_out, perf_done = args.perf, True
                        try:
                            dt, cpu, counts, reply = analyze(q, flow_file, perf_out)
                        except RuntimeError as e:
                            try:
                                status = q.proc.wait(timeout=10)
                            except subprocess.TimeoutExpired:
                                status = "still running"
                            failures.append(f"{label}: {e} (qarvod exit status {status}; "
                                            f"address-space limit {args.mem_limit} GiB)")
                            print(failures[-1], flush=True)
                            break
                        if counts[0] != args.flows or any(counts[1:]):
                            failures.append(f"{label}: not every flow counted: {reply}")
                            print(failures[-1], flush=True)
                        results.setdefault(label, []).append((dt, cpu))
                        memory[label] = q.memory()
                        print(f"{label}: {dt:.3f} s wall, {cpu:.2f} s CPU", flush=True)
                        if full and nf_tops and crosscheck is None and "day" in periods.split():
                            crosscheck = check(q, nf_tops, truth)
                        if full and args.query and query is None and nfdump_file:
                            query = time_query(q, nfdump_file, args.nfdump_runs)
                    finally:
                        q.stop()
                        if not args.keep:
                            shutil.rmtree(work, ignore_errors=True)
        print(f"load average after measuring: {loadavg()}")

        print()
        print(f"{'measurement':66s} {'wall s':>7s} {'M flows/s':>9s} {'CPU s':>7s} "
              f"{'M flows/CPU s':>13s}  RSS MiB (peak/after)")
        for label, times in results.items():
            wall = min(t[0] for t in times)
            cpu = min(t[1] for t in times)
            mem = memory.get(label)
            mem_text = f"{mem['VmHWM']}/{mem['VmRSS']}" if mem else ""
            print(f"{label:66s} {wall:7.3f} {rate(args.flows, wall):9.2f} {cpu:7.2f} "
                  f"{rate(args.flows, cpu) if cpu else float('inf'):13.2f}  {mem_text}")
        for f in failures:
            print("FAILED " + f)
        print("(best of the runs; CPU: user + system of all threads)")
        print()

        def ratio(a, b):
            if a in results and b in results:
                wall = min(t[0] for t in results[b]) / min(t[0] for t in results[a])
                cpu_a = min(t[1] for t in results[a])
                cpu = min(t[1] for t in results[b]) / cpu_a if cpu_a else float("inf")
                print(f"{a}  vs  {b}: {wall:.2f}x wall flows/s, {cpu:.2f}x per CPU second")
        for periods, config_labels in labels.items():
            peer = "nfdump -s srcip/bytes" if periods is None else "nfdump 5 stats"
            for label in config_labels:
                ratio(label, peer)
            if len(config_labels) > 1:
                ratio(config_labels[-1], config_labels[0])
        if crosscheck:
            print()
            print(crosscheck)
        if query:
            print()
            print(query)
    finally:
        if args.keep:
            print(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def check(q, nf_tops, truth):
    """Compares the top-10 lists of nfdump and the generator with qarvod's day sums."""
    lines = ["cross-check, day period, octets (nfdump / generator / qarvod):"]
    bad = 0
    q.cli.ok("site period select day")
    for title, aspect, kind in (("Src IP Addr", "src_ip", "src"), ("Dst Port", "dst_port", "dstport")):
        nf = nf_tops.get(title, [])
        gen = truth[kind]
        if [k for k, _ in nf] != [k for k, _ in gen]:
            bad += 1
            lines.append(f"  {title}: nfdump's top-10 keys {[k for k, _ in nf]} differ from the "
                         f"generator's {[k for k, _ in gen]}")
        qarvod = [(k, tva_sum(q, aspect, "octets", k)) for k, _ in gen]
        order = [k for k, _ in sorted(qarvod, key=lambda kv: -(kv[1] or 0))]
        if order != [k for k, _ in gen]:
            bad += 1
            lines.append(f"  {title}: qarvod orders the generator's top-10 as {order}")
        for (key, g), (_, nv), (_, qv) in zip(gen, nf, qarvod):
            same = g == nv and qv is not None and int(qv) == g
            bad += not same
            lines.append(f"  {title:12s} {key:>16s} {nv:>14d} {g:>14d} "
                         f"{'missing' if qv is None else int(qv):>14}{'' if same else '  MISMATCH'}")
    bad += check_get_data(q, nf_tops, lines)
    lines.append("cross-check: " + ("all equal" if bad == 0 else f"{bad} differences"))
    return "\n".join(lines)


def key_text(aspect, hex_key):
    """The address or port a key of the src_ip or dst_port aspect holds."""
    raw = bytes.fromhex(hex_key)
    if aspect == "src_ip":
        address = ipaddress.IPv6Address(raw[:16])
        return str(address.ipv4_mapped or address)
    return str(int.from_bytes(raw[:2], "little"))  # integers are in host byte order


def check_get_data(q, nf_tops, lines):
    """qarvod's own top-10 (`aspect get data top 10 legendonly`, day period) against nfdump's."""
    bad = 0
    for title, aspect in (("Src IP Addr", "src_ip"), ("Dst Port", "dst_port")):
        q.cli.ok(f"site domain aspect select {aspect} octets")
        r = q.cli.cmd("site domain aspect get data top 10 legendonly")
        if r.code != 200:
            lines.append(f"  get data top 10 ({aspect}) answered {r.code}: {r.text.strip()[:200]}")
            return 1
        try:
            items = json.loads(r.text)["items"]
            got = [(key_text(aspect, it["id"]), round(sum(it["total"]))) for it in items
                   if "id" in it and all(c in "0123456789abcdef" for c in it["id"])]
        except (ValueError, KeyError, TypeError) as e:
            lines.append(f"  get data top 10 ({aspect}): unreadable answer ({e})")
            return 1
        want = list(nf_tops.get(title, []))
        same = got == want
        bad += not same
        lines.append(f"  {title}: qarvod's `get data top 10` {'equals' if same else 'DIFFERS FROM'} "
                     f"nfdump's top-10 (keys, order and bytes)")
        if not same:
            lines.append(f"    qarvod {got}\n    nfdump {want}")
    return bad


def time_query(q, nfdump_file, runs):
    c = q.cli
    c.ok("site period select day")
    c.ok("site domain aspect select src_ip octets")
    times = []
    for _ in range(max(runs, 3)):
        t0 = time.perf_counter()
        r = c.cmd("site domain aspect get data top 20")
        times.append(time.perf_counter() - t0)
        if r.code != 200:
            return f"`get data top 20` answered {r.code}: {r.text.strip()[:200]}"
    nf = min(t[0] for t in timed(["nfdump", "-r", nfdump_file, "-s", "srcip/bytes", "-n", "20"],
                                 runs))
    return (f"query top 20 source addresses: qarvod `get data` {min(times) * 1e3:.2f} ms, "
            f"nfdump -s srcip/bytes -n 20 {nf * 1e3:.1f} ms ({nf / min(times):.0f}x)")


if __name__ == "__main__":
    sys.exit(main())
