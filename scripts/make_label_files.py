#!/usr/bin/env python3
"""Writes the label definition files of the default base directory (dist/base/etc and
dist/base/flags) from the system's services and protocols lists (Debian's netbase package) and the
tables below. Run it by hand after changing the tables; the generated files are kept in the repo.

    python3 scripts/make_label_files.py [--services /etc/services] [--protocols /etc/protocols]

Each line of a definition file holds the arguments of one `system misc ... set` command. The first
line that fails stops its file, so every service names a defined application and every port and
protocol name appears once.
"""
import argparse
import os
import re

# Applications: id, name, description. NETMNG is the management application.
APPLICATIONS = [
    (1, "WEB", "World Wide Web"),
    (2, "MAIL", "Electronic mail"),
    (3, "DNS", "Domain name service"),
    (4, "FILE", "File transfer and file sharing"),
    (5, "REMOTE", "Remote login and remote desktop"),
    (6, "NETMNG", "Network management"),
    (7, "DATABASE", "Database access"),
    (8, "CHAT", "Chat and instant messaging"),
    (9, "NEWS", "Usenet news"),
    (10, "DIRECTORY", "Directory and authentication services"),
    (11, "VPN", "Tunnels and virtual private networks"),
    (12, "MEDIA", "Voice, video and streaming"),
    (13, "ROUTING", "Routing protocols"),
    (14, "TIME", "Time services"),
    (15, "PRINT", "Printing"),
    (16, "GAMES", "Games"),
    (17, "OTHER", "Other services"),
]

# Service name (as in the services list) to application; anything else is OTHER.
SERVICE_APPLICATION = {
    "http": "WEB", "https": "WEB", "http-alt": "WEB", "webcache": "WEB", "gopher": "WEB",
    "smtp": "MAIL", "submission": "MAIL", "submissions": "MAIL", "pop3": "MAIL", "pop3s": "MAIL",
    "imap2": "MAIL", "imaps": "MAIL", "pop2": "MAIL", "sieve": "MAIL", "lmtp": "MAIL",
    "domain": "DNS", "mdns": "DNS", "domain-s": "DNS", "llmnr": "DNS",
    "ftp": "FILE", "ftp-data": "FILE", "ftps": "FILE", "ftps-data": "FILE", "tftp": "FILE",
    "nfs": "FILE", "rsync": "FILE", "microsoft-ds": "FILE", "netbios-ssn": "FILE",
    "netbios-ns": "FILE", "netbios-dgm": "FILE", "afpovertcp": "FILE", "sunrpc": "FILE",
    "git": "FILE", "svn": "FILE", "iscsi-target": "FILE",
    "ssh": "REMOTE", "telnet": "REMOTE", "telnets": "REMOTE", "login": "REMOTE", "shell": "REMOTE",
    "exec": "REMOTE", "x11": "REMOTE", "x11-1": "REMOTE", "x11-2": "REMOTE", "x11-3": "REMOTE",
    "x11-4": "REMOTE", "x11-5": "REMOTE", "x11-6": "REMOTE", "x11-7": "REMOTE",
    "ms-wbt-server": "REMOTE", "kpasswd": "DIRECTORY",
    "snmp": "NETMNG", "snmp-trap": "NETMNG", "syslog": "NETMNG", "syslog-tls": "NETMNG",
    "bootps": "NETMNG", "bootpc": "NETMNG", "dhcpv6-client": "NETMNG", "dhcpv6-server": "NETMNG",
    "nut": "NETMNG", "zabbix-agent": "NETMNG", "zabbix-trapper": "NETMNG", "nrpe": "NETMNG",
    "icinga2": "NETMNG", "nsca": "NETMNG", "munin": "NETMNG", "netconf": "NETMNG",
    "mysql": "DATABASE", "postgresql": "DATABASE", "ms-sql-s": "DATABASE", "ms-sql-m": "DATABASE",
    "redis": "DATABASE", "mongodb": "DATABASE", "memcached": "DATABASE",
    "ircs-u": "CHAT", "ircd": "CHAT", "xmpp-client": "CHAT", "xmpp-server": "CHAT",
    "nntp": "NEWS", "nntps": "NEWS",
    "ldap": "DIRECTORY", "ldaps": "DIRECTORY", "kerberos": "DIRECTORY", "kerberos-adm": "DIRECTORY",
    "kerberos4": "DIRECTORY", "kerberos-master": "DIRECTORY", "radius": "DIRECTORY",
    "radius-acct": "DIRECTORY", "tacacs": "DIRECTORY", "auth": "DIRECTORY",
    "isakmp": "VPN", "ipsec-nat-t": "VPN", "openvpn": "VPN", "l2f": "VPN", "pptp": "VPN",
    "wireguard": "VPN",
    "rtsp": "MEDIA", "sip": "MEDIA", "sip-tls": "MEDIA", "rtmp": "MEDIA", "mms": "MEDIA",
    "bgp": "ROUTING", "router": "ROUTING", "ripng": "ROUTING", "bfd-control": "ROUTING",
    "bfd-echo": "ROUTING", "ospfd": "ROUTING", "bgpd": "ROUTING", "zebra": "ROUTING",
    "ntp": "TIME", "time": "TIME", "daytime": "TIME", "ptp-event": "TIME", "ptp-general": "TIME",
    "printer": "PRINT", "ipp": "PRINT",
}

# ICMPv4 and ICMPv6: type -> (name, {code: name}).
ICMP4 = {
    0: ("Echo Reply", {}),
    3: ("Destination Unreachable", {
        0: "Net Unreachable", 1: "Host Unreachable", 2: "Protocol Unreachable",
        3: "Port Unreachable", 4: "Fragmentation Needed", 5: "Source Route Failed",
        6: "Destination Network Unknown", 7: "Destination Host Unknown",
        8: "Source Host Isolated", 9: "Network Administratively Prohibited",
        10: "Host Administratively Prohibited", 11: "Network Unreachable for TOS",
        12: "Host Unreachable for TOS", 13: "Communication Administratively Prohibited",
        14: "Host Precedence Violation", 15: "Precedence Cutoff in Effect"}),
    4: ("Source Quench", {}),
    5: ("Redirect", {0: "Redirect for Network", 1: "Redirect for Host",
                     2: "Redirect for TOS and Network", 3: "Redirect for TOS and Host"}),
    8: ("Echo Request", {}),
    9: ("Router Advertisement", {}),
    10: ("Router Solicitation", {}),
    11: ("Time Exceeded", {0: "TTL Exceeded in Transit", 1: "Fragment Reassembly Time Exceeded"}),
    12: ("Parameter Problem", {0: "Pointer Indicates the Error", 1: "Missing a Required Option",
                               2: "Bad Length"}),
    13: ("Timestamp", {}),
    14: ("Timestamp Reply", {}),
    15: ("Information Request", {}),
    16: ("Information Reply", {}),
    17: ("Address Mask Request", {}),
    18: ("Address Mask Reply", {}),
    30: ("Traceroute", {}),
    42: ("Extended Echo Request", {}),
    43: ("Extended Echo Reply", {}),
}
ICMP6 = {
    1: ("Destination Unreachable", {
        0: "No Route to Destination", 1: "Administratively Prohibited",
        2: "Beyond Scope of Source Address", 3: "Address Unreachable", 4: "Port Unreachable",
        5: "Source Address Failed Policy", 6: "Reject Route to Destination",
        7: "Error in Source Routing Header"}),
    2: ("Packet Too Big", {}),
    3: ("Time Exceeded", {0: "Hop Limit Exceeded in Transit",
                          1: "Fragment Reassembly Time Exceeded"}),
    4: ("Parameter Problem", {0: "Erroneous Header Field", 1: "Unrecognized Next Header",
                              2: "Unrecognized IPv6 Option"}),
    128: ("Echo Request", {}),
    129: ("Echo Reply", {}),
    130: ("Multicast Listener Query", {}),
    131: ("Multicast Listener Report", {}),
    132: ("Multicast Listener Done", {}),
    133: ("Router Solicitation", {}),
    134: ("Router Advertisement", {}),
    135: ("Neighbor Solicitation", {}),
    136: ("Neighbor Advertisement", {}),
    137: ("Redirect", {}),
    138: ("Router Renumbering", {}),
    141: ("Inverse Neighbor Discovery Solicitation", {}),
    142: ("Inverse Neighbor Discovery Advertisement", {}),
    143: ("Multicast Listener Report v2", {}),
    144: ("Home Agent Address Discovery Request", {}),
    145: ("Home Agent Address Discovery Reply", {}),
    151: ("Multicast Router Advertisement", {}),
    152: ("Multicast Router Solicitation", {}),
    153: ("Multicast Router Termination", {}),
}

# DSCP code points.
DSCP = [(0, "CS0 (Best Effort)"), (8, "CS1"), (10, "AF11"), (12, "AF12"), (14, "AF13"),
        (16, "CS2"), (18, "AF21"), (20, "AF22"), (22, "AF23"), (24, "CS3"), (26, "AF31"),
        (28, "AF32"), (30, "AF33"), (32, "CS4"), (34, "AF41"), (36, "AF42"), (38, "AF43"),
        (40, "CS5"), (44, "VOICE-ADMIT"), (46, "EF"), (48, "CS6"), (56, "CS7"), (1, "LE")]
ECN = ["", " ECT(1)", " ECT(0)", " CE"]

# Some well-known autonomous systems: number, name, description.
ASNS = [
    (174, "COGENT-174", "Cogent Communications"),
    (701, "UUNET", "Verizon Business"),
    (714, "APPLE-ENGINEERING", "Apple Inc."),
    (1299, "TWELVE99", "Arelion (Telia Carrier)"),
    (2906, "AS-SSI", "Netflix Streaming Services"),
    (2914, "NTT-LTD-2914", "NTT America"),
    (3257, "GTT-BACKBONE", "GTT Communications"),
    (3320, "DTAG", "Deutsche Telekom AG"),
    (3356, "LEVEL3", "Lumen (Level 3 Parent)"),
    (6453, "AS6453", "TATA Communications"),
    (6461, "ZAYO-6461", "Zayo Bandwidth"),
    (6762, "SEABONE-NET", "Telecom Italia Sparkle"),
    (6939, "HURRICANE", "Hurricane Electric"),
    (7018, "ATT-INTERNET4", "AT&T Services"),
    (8075, "MICROSOFT-CORP-MSN-AS-BLOCK", "Microsoft Corporation"),
    (13335, "CLOUDFLARENET", "Cloudflare, Inc."),
    (15169, "GOOGLE", "Google LLC"),
    (16509, "AMAZON-02", "Amazon.com, Inc."),
    (20940, "AKAMAI-ASN1", "Akamai International"),
    (23456, "AS_TRANS", "4-byte AS number transition"),
    (32934, "FACEBOOK", "Meta Platforms, Inc."),
    (36040, "YOUTUBE", "Google LLC (YouTube)"),
    (54113, "FASTLY", "Fastly, Inc."),
]

FLAGS = ["at Austria", "be Belgium", "ch Switzerland", "de Germany", "dk Denmark", "es Spain",
         "fi Finland", "fr France", "gb United Kingdom", "it Italy", "nl Netherlands",
         "no Norway", "pl Poland", "se Sweden", "us United States"]

HEADER = ("# {what}, loaded at start-up and by \"system rehash\".\n"
          "# Each line holds the arguments of \"system misc {command}\": {args}\n"
          "# Generated by scripts/make_label_files.py.\n")


def quote(text):
    text = text.replace("\\", "").replace('"', "'").strip()
    return '"' + text + '"'


def parse_services(path):
    """First definition of each port: (name, port, protocol, description)."""
    seen = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        comment = ""
        if "#" in line:
            line, comment = line.split("#", 1)
        parts = line.split()
        if len(parts) < 2 or "/" not in parts[1]:
            continue
        port, proto = parts[1].split("/", 1)
        if not port.isdigit() or not 1 <= int(port) <= 65535:
            continue
        port = int(port)
        if proto not in ("tcp", "udp", "sctp") or port in seen:
            continue
        desc = comment.strip() or parts[0]
        seen[port] = (parts[0], port, proto, desc)
    return [seen[p] for p in sorted(seen)]


def parse_protocols(path):
    """(number, name, description) with names unique regardless of case."""
    out, names, numbers = [], set(), set()
    for line in open(path, encoding="utf-8", errors="replace"):
        comment = ""
        if "#" in line:
            line, comment = line.split("#", 1)
        parts = line.split()
        if len(parts) < 2 or not parts[1].isdigit():
            continue
        name = parts[2] if len(parts) > 2 else parts[0].upper()
        if name.upper() in names or int(parts[1]) in numbers:
            continue
        names.add(name.upper())
        numbers.add(int(parts[1]))
        out.append((int(parts[1]), name, comment.strip() or parts[0]))
    return out


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--services", default="/etc/services")
    ap.add_argument("--protocols", default="/etc/protocols")
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dist", "base")
    ap.add_argument("--out", default=root)
    a = ap.parse_args()
    etc = os.path.join(a.out, "etc")
    os.makedirs(etc, exist_ok=True)
    os.makedirs(os.path.join(a.out, "flags"), exist_ok=True)

    names = {name for _, name, _ in APPLICATIONS}
    text = HEADER.format(what="Applications", command="application set", args="<name> <id> <description>")
    for app_id, name, desc in APPLICATIONS:
        text += f"{name} {app_id} {quote(desc)}\n"
    write(os.path.join(etc, "applications"), text)

    text = HEADER.format(what="Services", command="service set",
                         args="<name> <port> <protocol> <application> <description>")
    for name, port, proto, desc in parse_services(a.services):
        app = SERVICE_APPLICATION.get(name, "OTHER")
        assert app in names, app
        if not re.fullmatch(r"[A-Za-z0-9._+-]+", name):
            continue
        text += f"{name} {port} {proto} {app} {quote(desc)}\n"
    write(os.path.join(etc, "services"), text)

    for version, table in ((4, ICMP4), (6, ICMP6)):
        text = HEADER.format(what=f"ICMPv{version} types (two hex digits) and codes (type and code, "
                             "four hex digits)", command=f"icmp set ipv{version}",
                             args="<code> <description>")
        for t in sorted(table):
            name, codes = table[t]
            text += f"{t:02x} {quote(name)}\n"
            for c in sorted(codes):
                text += f"{t:02x}{c:02x} {quote(codes[c])}\n"
        write(os.path.join(etc, f"icmp{version}"), text)

    text = HEADER.format(what="IP protocols", command="protocol set", args="<code> <name> <description>")
    for number, name, desc in parse_protocols(a.protocols):
        text += f"{number} {name} {quote(desc)}\n"
    write(os.path.join(etc, "protocols"), text)

    text = HEADER.format(what="TOS byte values (DSCP and ECN bits, decimal)", command="tos set",
                         args="<code> <description>")
    for dscp, name in sorted(DSCP):
        for ecn, suffix in enumerate(ECN):
            text += f"{dscp << 2 | ecn} {quote(name + suffix)}\n"
    write(os.path.join(etc, "tos"), text)

    text = HEADER.format(what="Interface names (index@exporter, for example 3@192.0.2.1)",
                         command="interface set", args="<code> <name> <description>")
    text += "#3@192.0.2.1 ge-0/0/3 \"uplink to the provider\"\n"
    write(os.path.join(etc, "interfaces"), text)

    text = HEADER.format(what="AS numbers (16-bit as <num>, 32-bit as <num> or <high>.<low>)",
                         command="asn set", args="<number> <name> <description>")
    for number, name, desc in ASNS:
        text += f"{number} {name} {quote(desc)}\n"
    write(os.path.join(etc, "asn"), text)

    write(os.path.join(a.out, "flags", "flags.txt"), "".join(f + "\n" for f in FLAGS))


if __name__ == "__main__":
    main()
