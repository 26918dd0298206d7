#!/usr/bin/python3
"""Loopback DNS server for the libvarden tests.

Serves every *.zone file of a directory (the format of tests/dns/README.md,
the same one the in-memory DNS layer reads) over UDP and TCP, answering
authoritatively: records in file order, CNAME chains followed, NXDOMAIN,
NODATA, SERVFAIL and REFUSED outcomes, records of other types riding along
in answers, answers held back for a name's DELAY (each question waits in a
thread of its own, so a slow name never holds up the others), UDP
answers over 512 bytes (or every one of a name's TRUNCATE) truncated so
that the resolver asks again over TCP, and no answer at all to a name's
STALL (over one transport or both). A TCP connection carries any number
of questions, answered as each is ready (as RFC 7766 asks of a server:
a resolver may send them one after another without waiting).
A negative answer (NXDOMAIN, or no record of the type) carries in its
Authority section the SOA record (TYPE6) of the nearest enclosing name that
has one, as a real server does; a zone without one sends none. Each
question answered, or stalled, is appended to a query log as "<name>
<TYPE>" (name in lower case without the trailing dot, octets outside
0x21..0x7e written \\DDD).
--delay holds back the answer to every question whose name has no DELAY of
its own, names that do not exist included, so that a benchmark can count
the round trips a client waits. --log-times writes each line when its
answer goes out, as "<arrived> <answered> <name> <TYPE>" (seconds of
time.monotonic(); "-" for a stalled question that is never answered): a
question that arrived after another's answer was sent may have waited for
it, one that arrived before cannot have.

Run it with Debian's /usr/bin/python3 (python3-dnslib):
    zone_server.py --zones DIR [--address 127.0.0.1] [--port 53]
                   [--log FILE] [--log-times] [--delay SECONDS] [--ready FILE]
    zone_server.py --check FILE     (parse one zone file and stop)
A bad zone line stops the server before it binds, naming file and line.
"""

import argparse
import binascii
import glob
import os
import re
import socket
import struct
import sys
import threading
import time

from dnslib import AAAA, CNAME, MX, NS, PTR, QTYPE, RCODE, RD, RR, TXT, A, DNSError, DNSLabel, DNSRecord
from dnslib.server import DNSHandler, DNSLogger, DNSServer

MAX_CNAME_STEPS = 8
TYPES = {"A": 1, "NS": 2, "CNAME": 5, "PTR": 12, "MX": 15, "TXT": 16, "AAAA": 28, "SPF": 99}
OUTCOMES = {"NXDOMAIN", "NODATA", "SERVFAIL", "REFUSED", "FORMERR"}
ANY = 255
MAX_DELAY = 60.0  # seconds; longer would only hang a test run
# How long a stalled question holds its thread (and a TCP connection)
# before the server lets it go without an answer.
STALL_SECONDS = 120.0


class Stalled(DNSError):
    """No answer is sent for this question."""


class ZoneError(Exception):
    pass


def key(name):
    """Table key of a name: its octets (a DNSLabel's labels joined by dots,
    or the bytes of a zone owner), ASCII letters in lower case, no trailing
    dot. Labels are taken as the wire carries them, any octet in any."""
    if isinstance(name, DNSLabel):
        name = b".".join(name.label)
    elif name.endswith(b"."):
        name = name[:-1]
    return name.lower()


def shown(k):
    """A key as the query log writes it: octets outside 0x21..0x7e as \\DDD."""
    return "".join(chr(c) if 0x21 <= c <= 0x7e else "\\%03d" % c for c in k)


def tokens(line):
    """Words and quoted strings (bytes, quoted flag); '#' starting a word ends the line."""
    out, i, n = [], 0, len(line)
    while i < n:
        c = line[i]
        if c.isspace():
            i += 1
            continue
        if c == "#":
            break
        if c == '"':
            i += 1
            text = bytearray()
            while True:
                if i >= n:
                    raise ZoneError("unterminated string")
                d = line[i]
                i += 1
                if d == '"':
                    break
                if d != "\\":
                    text += d.encode("utf-8")
                    continue
                if i >= n:
                    raise ZoneError("lone backslash")
                if line[i].isdigit():
                    digits = line[i:i + 3]
                    if len(digits) != 3 or not digits.isdigit() or int(digits) > 255:
                        raise ZoneError("bad \\DDD escape")
                    text.append(int(digits))
                    i += 3
                else:
                    text += line[i].encode("utf-8")
                    i += 1
            out.append((bytes(text), True))
        else:
            j = i
            while j < n and not line[j].isspace():
                j += 1
            out.append((line[i:j].encode("utf-8"), False))
            i = j
    return out


def digits(tok):
    return not tok[1] and tok[0].isdigit() and len(tok[0]) <= 9


def rtype(tok):
    if tok[1]:
        return 0
    word = tok[0].decode().upper()
    if word in TYPES:
        return TYPES[word]
    if word == "ANY":
        return ANY
    if word.startswith("TYPE") and word[4:].isdigit() and 1 <= int(word[4:]) <= 65535:
        return int(word[4:])
    return 0


def generic(data):
    """RFC 3597 data: \\# <length> <hex>..., or None."""
    if len(data) < 2 or data[0] != (b"\\#", False) or not digits(data[1]):
        return None
    want = int(data[1][0])
    hexs = b"".join(t[0] for t in data[2:])
    if len(hexs) != 2 * want:
        raise ZoneError("generic data length")
    try:
        return binascii.unhexlify(hexs)
    except binascii.Error:
        raise ZoneError("generic data hex")


def host(tok):
    if tok[1] or not tok[0] or len(tok[0]) > 1024:
        raise ZoneError("bad host name")
    return tok[0].decode()


def rdata(t, data):
    """The dnslib record data for type t."""
    if not data:
        raise ZoneError("missing data")
    raw = generic(data)
    if raw is not None:
        return RD(raw)
    if t in (1, 28):
        if len(data) != 1 or data[0][1]:
            raise ZoneError("bad address")
        family = socket.AF_INET if t == 1 else socket.AF_INET6
        try:
            socket.inet_pton(family, data[0][0].decode())
        except OSError:
            raise ZoneError("bad address")
        return A(data[0][0].decode()) if t == 1 else AAAA(data[0][0].decode())
    if t == 15:
        if len(data) == 2 and digits(data[0]) and int(data[0][0]) <= 65535:
            return MX(host(data[1]), int(data[0][0]))
        if len(data) == 1:
            return MX(host(data[0]), 0)
        raise ZoneError("bad MX")
    if t in (12, 5, 2):
        if len(data) != 1:
            raise ZoneError("bad host")
        return {12: PTR, 5: CNAME, 2: NS}[t](host(data[0]))
    if t in (16, 99):
        if len(data) == 1 and not data[0][1]:
            strings = [data[0][0]]
        elif all(q for _, q in data):
            strings = [s for s, _ in data]
        else:
            raise ZoneError("mixed TXT data")
        if any(len(s) > 255 for s in strings):
            raise ZoneError("character-string over 255 bytes")
        if any(b"\0" in s for s in strings):
            raise ZoneError("NUL in TXT")
        return TXT(strings)
    raise ZoneError("type needs generic data")


def seconds(tok):
    """A delay in seconds: digits with an optional fraction, up to MAX_DELAY."""
    if tok[1] or not re.fullmatch(rb"[0-9]{1,3}(\.[0-9]{1,3})?", tok[0]):
        raise ZoneError("bad delay")
    value = float(tok[0])
    if value > MAX_DELAY:
        raise ZoneError("delay over %d seconds" % MAX_DELAY)
    return value


def delay_option(text):
    """--delay: the number a DELAY line takes."""
    try:
        return seconds((text.encode(), False))
    except ZoneError as e:
        raise argparse.ArgumentTypeError(str(e))


class Zone:
    def __init__(self):
        self.names = {}  # key -> {"records": [(type, ttl, rdata, extra_for)], "outcomes": {type: word}}
        # key -> seconds. Kept apart from names: a delay alone does not
        # make a name exist. So are the transport rules: key -> True for
        # TRUNCATE, key -> {"udp", "tcp"} for STALL.
        self.delays = {}
        # The delay of every name without a DELAY line (--delay).
        self.default_delay = 0.0
        self.truncate = {}
        self.stall = {}

    def entry(self, name):
        return self.names.setdefault(key(name), {"records": [], "outcomes": {}})

    def add_line(self, line):
        toks = tokens(line)
        if not toks:
            return
        if len(toks) < 2:
            raise ZoneError("bad line")
        # The owner's octets as written; a quoted owner may hold any
        # (blanks, "#", escapes), its dots still ending labels.
        name = toks[0][0]
        if not key(name):
            raise ZoneError("empty name")
        if toks[1] == (b"DELAY", False):
            if len(toks) != 3:
                raise ZoneError("DELAY takes one number of seconds")
            self.delays[key(name)] = seconds(toks[2])
            return
        if toks[1] == (b"TRUNCATE", False):
            if len(toks) != 2:
                raise ZoneError("TRUNCATE takes nothing")
            self.truncate[key(name)] = True
            return
        if toks[1] == (b"STALL", False):
            ways = {b"UDP": {"udp"}, b"TCP": {"tcp"}}
            if len(toks) == 2:
                self.stall[key(name)] = {"udp", "tcp"}
            elif len(toks) == 3 and not toks[2][1] and toks[2][0] in ways:
                self.stall.setdefault(key(name), set()).update(ways[toks[2][0]])
            else:
                raise ZoneError("STALL takes UDP, TCP or nothing")
            return
        i, ttl = 1, 0
        if digits(toks[i]):
            ttl = int(toks[i][0])
            i += 1
            if i >= len(toks):
                raise ZoneError("missing type")
        word = toks[i][0].decode() if not toks[i][1] else ""
        if word in OUTCOMES:
            if i + 1 != len(toks):
                raise ZoneError("junk after outcome")
            self.entry(name)["outcomes"][ANY] = word
            return
        t = rtype(toks[i])
        i += 1
        if t == 0 or i >= len(toks):
            raise ZoneError("bad type")
        word = toks[i][0].decode() if not toks[i][1] else ""
        if word in OUTCOMES and i + 1 == len(toks):
            self.entry(name)["outcomes"][t] = word
            return
        extra_for = 0
        if word == "EXTRA":
            extra_for = t
            i += 1
            if i >= len(toks):
                raise ZoneError("EXTRA without type")
            t = rtype(toks[i])
            i += 1
            if t in (0, ANY) or i >= len(toks):
                raise ZoneError("bad EXTRA type")
        if t == ANY:
            raise ZoneError("ANY is no record type")
        self.entry(name)["records"].append((t, ttl, rdata(t, toks[i:]), extra_for))

    def load(self, path):
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                try:
                    self.add_line(line.rstrip("\n"))
                except ZoneError as e:
                    raise ZoneError("%s:%d: %s" % (path, number, e))

    def answer(self, qname, qtype):
        """(rcode name, [RR]) for one question."""
        owner, k, rrs = qname, key(qname), []
        for _ in range(MAX_CNAME_STEPS + 1):
            e = self.names.get(k)
            if e is None:
                return "NXDOMAIN", rrs
            outcome = e["outcomes"].get(qtype, e["outcomes"].get(ANY))
            if outcome == "NODATA":
                return "NOERROR", rrs
            if outcome:
                return outcome, rrs
            has_type = any(t == qtype and x == 0 for t, _, _, x in e["records"])
            cname = next((r for r in e["records"] if r[0] == 5 and r[3] == 0), None)
            if not has_type and cname is not None and qtype != 5:
                rrs.append(RR(owner, 5, ttl=cname[1], rdata=cname[2]))
                owner = cname[2].label
                k = key(owner)
                continue
            for t, ttl, rd, x in e["records"]:
                if (x == 0 and t == qtype) or x == qtype:
                    rrs.append(RR(owner, t, ttl=ttl, rdata=rd))
            return "NOERROR", rrs
        return "NOERROR", rrs  # a loop: only the chain

    def soa(self, qname):
        """The SOA record (TYPE6) of the nearest enclosing name, or None."""
        labels = qname.label
        for i in range(len(labels)):
            owner = DNSLabel(labels[i:])
            e = self.names.get(key(owner))
            for t, ttl, rd, x in e["records"] if e else []:
                if t == 6 and x == 0:
                    return RR(owner, 6, ttl=ttl, rdata=rd)
        return None


class Resolver:
    def __init__(self, zone, log_path, log_times=False):
        self.zone = zone
        self.log_path = log_path
        self.log_times = log_times
        self.lock = threading.Lock()

    def log(self, request, arrived=None, answered=None):
        """Notes one question; the timed log takes its arrival and the time
        its answer went out (None: never)."""
        if not self.log_path:
            return
        q = request.q
        line = "%s %s\n" % (shown(key(q.qname)), QTYPE.get(q.qtype))
        if self.log_times:
            line = "%.6f %s %s" % (arrived, "-" if answered is None else "%.6f" % answered, line)
        with self.lock, open(self.log_path, "a") as f:
            f.write(line)

    def resolve(self, request, handler):
        reply = request.reply()
        q = request.q
        rcode, rrs = self.zone.answer(q.qname, q.qtype)
        delay = self.zone.delays.get(key(q.qname), self.zone.default_delay)
        if delay:
            time.sleep(delay)
        reply.header.rcode = getattr(RCODE, rcode)
        for rr in rrs:
            reply.add_answer(rr)
        if rcode in ("NOERROR", "NXDOMAIN") and not any(rr.rtype == q.qtype for rr in rrs):
            soa = self.zone.soa(q.qname)
            if soa is not None:
                reply.add_auth(soa)
        return reply


def read_exactly(sock, n):
    """n bytes from a stream socket, or None at its end."""
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            return None
        data += more
    return data


class Handler(DNSHandler):
    """UDP answers over 512 bytes (no EDNS) go out truncated, so that the
    client asks again over TCP. The truncated reply keeps its question:
    resolvers drop replies that do not echo it. Over TCP every question
    of the connection is answered, each in a thread of its own (a DELAY
    or a STALL holds up no other), until the client closes."""

    def handle(self):
        if self.server.socket_type != socket.SOCK_STREAM:
            super().handle()
            return
        self.protocol = "tcp"
        send_lock = threading.Lock()
        workers = []

        def answer(data):
            try:
                rdata = self.get_reply(data)
            except DNSError as e:
                self.server.logger.log_error(self, e)
                return
            with send_lock:
                try:
                    self.request.sendall(struct.pack("!H", len(rdata)) + rdata)
                except OSError:
                    pass

        while True:
            try:
                head = read_exactly(self.request, 2)
                if head is None:
                    break
                data = read_exactly(self.request, struct.unpack("!H", head)[0])
            except OSError:
                break
            if data is None:
                break
            t = threading.Thread(target=answer, args=(data,), daemon=True)
            t.start()
            workers.append(t)
        for t in workers:
            t.join()

    def get_reply(self, data):
        request = DNSRecord.parse(data)
        zone = self.server.resolver.zone
        resolver = self.server.resolver
        name = key(request.q.qname)
        arrived = time.monotonic()
        if self.protocol in zone.stall.get(name, ()):
            resolver.log(request, arrived)
            time.sleep(STALL_SECONDS)
            raise Stalled()
        # The plain log notes a question as it arrives, the timed one once
        # its answer is made (a moment before it is sent).
        if not resolver.log_times:
            resolver.log(request)
        reply = resolver.resolve(request, self)
        rdata = reply.pack()
        if self.protocol == "udp" and (len(rdata) > 512 or name in zone.truncate):
            short = request.reply()
            short.header.rcode = reply.header.rcode
            short.header.tc = 1
            rdata = short.pack()
        if resolver.log_times:
            resolver.log(request, arrived, time.monotonic())
        return rdata


class QuietLogger(DNSLogger):
    def __init__(self):
        super().__init__(log="-recv,-send,-request,-reply,-truncated,-data")

    def log_error(self, handler, e):
        if not isinstance(e, Stalled):
            super().log_error(handler, e)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zones")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("--log")
    ap.add_argument("--log-times", action="store_true",
                    help="write each question's arrival and answer times in front of it")
    ap.add_argument("--delay", type=delay_option, default=0.0, metavar="SECONDS",
                    help="answer every name without a DELAY line of its own that late")
    ap.add_argument("--ready")
    ap.add_argument("--check", metavar="FILE", help="only parse FILE, exit 1 naming a bad line")
    args = ap.parse_args()

    zone = Zone()
    try:
        if args.check:
            zone.load(args.check)
            return 0
        for path in sorted(glob.glob(os.path.join(args.zones, "*.zone"))):
            zone.load(path)
    except (ZoneError, OSError, UnicodeDecodeError) as e:
        print("zone_server: %s" % e, file=sys.stderr)
        return 1
    if not args.zones:
        ap.error("--zones or --check is required")

    zone.default_delay = args.delay
    resolver = Resolver(zone, args.log, args.log_times)
    servers = [DNSServer(resolver, port=args.port, address=args.address, tcp=tcp,
                         logger=QuietLogger(), handler=Handler) for tcp in (False, True)]
    for s in servers:
        s.start_thread()
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("%d\n" % os.getpid())
    try:
        while all(s.isAlive() for s in servers):
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
