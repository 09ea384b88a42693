#!/usr/bin/env python3
"""Shows qarvod at work on real export packets.

Sets up a site "demo" with the router 127.0.0.1 and three aspects (source address, destination
port, protocol) on a running qarvod, replays the bundled sample exports of an independent exporter
(NetFlow 5, NetFlow 9 and IPFIX, recorded in 2024) over UDP to the daemon's flow port with their
export times moved to now, waits until the collector has handed them to the analysis, and prints
the top talkers and top destination ports as `get data` returns them.

    scripts/see_it_work.py                  # asks for root's password
    QARVO_PASSWORD=... scripts/see_it_work.py --versions 5

The collector hands a site's buffer to the analysis when it is full or five minutes after the last
hand-over, so the first answer can take up to five minutes.
"""

import argparse
import getpass
import json
import os
import socket
import struct
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLES = os.path.join(REPO, "tests", "flow", "testdata", "softflowd")


class Cli:
    """A client of the command port: one request line, one reply (code and text)."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=30)
        self.buf = b""
        code, text = self.reply()
        if code != 200:
            raise SystemExit(f"qarvod did not greet us: {code} {text}")

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("qarvod closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def reply(self):
        first = self.line()
        code, rest = int(first[:3]), first[4:]
        if code % 100 == 1 and rest.isdigit():  # multi-line: count, lines, "NNN OK"
            lines = [self.line() for _ in range(int(rest))]
            return int(self.line()[:3]), "\n".join(lines)
        return code, rest

    def cmd(self, text, show=True, accept=(200,)):
        self.sock.sendall(text.encode() + b"\n")
        code, reply = self.reply()
        if show:
            print(f"> {text}\n{code} {reply}" if "\n" not in reply else f"> {text}\n{reply}\n")
        if accept and code not in accept:
            raise SystemExit(f"'{text}' was answered with {code}: {reply}")
        return code, reply


def entries(path):
    """The export packets of a stored flow file: (entry header, packet) per entry."""
    data = open(path, "rb").read()
    pos = 0
    while pos + 4 <= len(data):
        length = struct.unpack_from(">I", data, pos)[0]
        head = 11 if data[pos + 4] == 4 else 23
        if length < head or pos + length > len(data):
            break
        yield data[pos + head:pos + length]
        pos += length


def ipfix_fields(body, pos, count):
    fields = []
    for _ in range(count):
        ftype, flen = struct.unpack_from(">HH", body, pos)
        pos += 4
        if ftype & 0x8000:
            ftype &= 0x7FFF
            pos += 4  # enterprise number
        fields.append((ftype, flen))
    return fields, pos


def move_ipfix(packet, delta, templates):
    """Adds delta seconds to an IPFIX message: its export time, the exporter's init time (field
    160, which uptime-relative flow times count from) and absolute flow times (fields 150-153)."""
    p = bytearray(packet)
    struct.pack_into(">I", p, 4, struct.unpack_from(">I", p, 4)[0] + delta)
    shift = {150: delta, 151: delta, 152: delta * 1000, 153: delta * 1000, 160: delta * 1000}
    pos = 16
    while pos + 4 <= len(p):
        set_id, set_len = struct.unpack_from(">HH", p, pos)
        if set_len < 4 or pos + set_len > len(p):
            break
        body, end = pos + 4, pos + set_len
        if set_id in (2, 3):
            while body + 4 <= end:
                tid, count = struct.unpack_from(">HH", p, body)
                body += 4
                if set_id == 3:
                    body += 2  # scope field count
                if count == 0:
                    break
                templates[tid], body = ipfix_fields(p, body, count)
        elif set_id >= 256 and set_id in templates:
            fields = templates[set_id]
            size = sum(flen for _, flen in fields)
            while size and body + size <= end:
                for ftype, flen in fields:
                    if ftype in shift and flen in (4, 8):
                        fmt = ">I" if flen == 4 else ">Q"
                        struct.pack_into(fmt, p, body, struct.unpack_from(fmt, p, body)[0] + shift[ftype])
                    body += flen
        pos = end
    return bytes(p)


def moved_packets(version, now):
    """The sample's packets with their time base moved so that the last export happens now."""
    name = {5: "softflowd-v5.flow", 9: "softflowd-v9.flow", 10: "softflowd-v10.flow"}[version]
    packets = list(entries(os.path.join(SAMPLES, name)))
    time_at = 8 if version in (5, 9) else 4
    last = max(struct.unpack_from(">I", p, time_at)[0] for p in packets)
    delta = now - last
    if version != 10:
        out = []
        for p in packets:
            q = bytearray(p)
            struct.pack_into(">I", q, 8, struct.unpack_from(">I", q, 8)[0] + delta)
            out.append(bytes(q))
        return out
    templates = {}
    return [move_ipfix(p, delta, templates) for p in packets]


def top(cli, aspect, unit):
    """The items of `get data top 10 total` (none while nothing is analysed)."""
    cli.cmd(f"site domain aspect select {aspect} {unit}", show=False)
    code, doc = cli.cmd("site domain aspect get data top 10 total", show=False, accept=None)
    return json.loads(doc)["items"] if code == 200 else []


def total_of(items):
    return sum(sum(i["total"]) for i in items if i["id"] == "TOTAL")


def show_top(cli, aspect, unit, title):
    print(f"\n{title}  (> site domain aspect select {aspect} {unit}; get data top 10 total)")
    for item in top(cli, aspect, unit):
        print(f"  {item['caption']:<40} {sum(item['total']):>14,.0f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="localhost", help="qarvod's command host (localhost)")
    ap.add_argument("--port", type=int, default=9084, help="qarvod's command port (9084)")
    ap.add_argument("--flow-port", type=int, default=2055, help="qarvod's flow port (2055)")
    ap.add_argument("--user", default="root")
    ap.add_argument("--site", default="demo")
    ap.add_argument("--versions", default="5,9,10", help="sample exports to send (5,9,10)")
    ap.add_argument("--wait", type=int, default=330, help="seconds to wait for the analysis")
    args = ap.parse_args()

    password = os.environ.get("QARVO_PASSWORD") or getpass.getpass(f"Password of {args.user}: ")
    cli = Cli(args.host, args.port)
    cli.cmd(f"session login -qarvo- {args.user} {password}", show=False)

    code, _ = cli.cmd(f"site select {args.site}", show=False, accept=None)
    if code != 200:
        cli.cmd(f"site new {args.site}")
        cli.cmd(f"site select {args.site}")
        cli.cmd("site set routers 127.0.0.1")
        cli.cmd("site domain select 0")
        for name, components in (("talkers", "ip_src"), ("ports", "port_dst"), ("protocols", "protocol")):
            cli.cmd(f"site domain aspect new {name} tva {components}")
            for unit in ("octets", "packets"):
                cli.cmd(f"site domain aspect select {name} {unit}")
                cli.cmd("site domain aspect set periods hour day")
        cli.cmd("site saveconfig")
    cli.cmd("site domain select 0", show=False)
    cli.cmd("site period select hour", show=False)

    before = total_of(top(cli, "talkers", "octets"))
    now = int(time.time())
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    for version in (int(v) for v in args.versions.split(",")):
        for packet in moved_packets(version, now):
            sender.sendto(packet, ("127.0.0.1", args.flow_port))
            sent += 1
            time.sleep(0.001)
    print(f"\nSent {sent} export packets to 127.0.0.1:{args.flow_port}; waiting for the analysis "
          f"(the collector hands the buffer over within five minutes)...")

    deadline = time.time() + args.wait
    while time.time() < deadline:
        if total_of(top(cli, "talkers", "octets")) > before:
            show_top(cli, "talkers", "octets", "Top talkers by octets")
            show_top(cli, "ports", "octets", "Top destination ports by octets")
            show_top(cli, "protocols", "packets", "Protocols by packets")
            return 0
        time.sleep(10)
    print("No data yet: is qarvod collecting on that port? See 'system show buffers'.")
    return 1


if __name__ == "__main__":
    sys.exit(main())
