#!/usr/bin/python3
"""The device's side of the ICE exchange, run inside the device namespace.

The fake gateway forwards each client offer to our Unix socket as one JSON
line and relays our one-line answer. Per offer we take the controlled role
with a fresh aioice connection, answer with our candidates, run the checks,
answer the client's datagram, free the UDP port and start the lab's OpenVPN
server on that very port, so the client's tunnel rides the punched mapping.

Each offer is one attempt; --modes says how each attempt behaves (the last
mode repeats), which lets tests stage refusals and hostile answers.
"""
import argparse
import asyncio
import ipaddress
import json
import logging
import os
import signal
import subprocess
import sys
import time

from aioice import Candidate, Connection

MODES = ("ice", "public", "refuse", "mute", "hostile-index",
         "hostile-hostname", "hostile-linefeed")
REFUSAL_MESSAGE = "The device is busy with another negotiation"
HOSTILE_HOSTNAME = "device.lab.invalid"
HOSTILE_LINEFEED_TAIL = "\nup /bin/sh"
OFFER_KEYS = ["candidates", "password", "username", "index"]
PUBLIC_PORT = 1194
READ_LIMIT = 10      # seconds for the gateway to deliver an offer line
CHECK_LIMIT = 90     # the client waits up to 10 s before its checks
HELLO_LIMIT = 30
SERVER_READY_LIMIT = 10
READY_MARK = "Initialization Sequence Completed"

log = logging.getLogger("ice_peer")


class BadOffer(Exception):
    pass


def parseCandidateLine(line, acceptHost=False):
    """Strict: the wire form has single blanks and no "a=candidate:"; a
    server-reflexive or relayed candidate, or with acceptHost also a host
    one (a client without NAT)."""
    if not isinstance(line, str) or line.startswith("a=candidate:"):
        raise BadOffer("candidate line must be text without a=candidate: prefix")
    bits = line.split(" ")
    if any(b == "" or b != b.strip() for b in bits) or len(bits) < 8:
        raise BadOffer("malformed candidate line %r" % line)
    if bits[6] != "typ":
        raise BadOffer("no typ keyword in candidate line %r" % line)
    try:
        ipaddress.IPv4Address(bits[4])
        cand = Candidate.from_sdp(line)
    except ValueError as exc:
        raise BadOffer("unparsable candidate line %r: %s" % (line, exc))
    if cand.component != 1 or cand.transport.lower() != "udp":
        raise BadOffer("candidate is not UDP component 1: %r" % line)
    if acceptHost and cand.type == "host" and cand.related_address is None:
        return cand
    # A relayed candidate is just another address to the device.
    if cand.type not in ("srflx", "relay") or cand.related_port is None:
        raise BadOffer("offered candidate is not server-reflexive or relayed: %r" % line)
    return cand


def parseOffer(raw, acceptHost=False):
    """Accept the offer object, or a whole request body that carries one."""
    try:
        msg = json.loads(raw)
    except ValueError as exc:
        raise BadOffer("offer is not JSON: %s" % exc)
    if isinstance(msg, dict) and isinstance(msg.get("offer"), dict):
        msg = msg["offer"]
    if not isinstance(msg, dict) or list(msg.keys()) != OFFER_KEYS:
        raise BadOffer("offer keys must be %s in this order" % OFFER_KEYS)
    cands = msg["candidates"]
    if not isinstance(cands, list) or len(cands) != 1:
        raise BadOffer("offer must carry exactly one candidate")
    for key in ("username", "password"):
        if not isinstance(msg[key], str) or not msg[key]:
            raise BadOffer("offer %s must be non-empty text" % key)
    if type(msg["index"]) is not int or msg["index"] != 0:
        raise BadOffer("offer index must be 0")
    return msg, [parseCandidateLine(c, acceptHost) for c in cands]


def srflxIndex(candidates):
    for i, cand in enumerate(candidates):
        if cand.type == "srflx":
            return i
    return -1


def answerFor(mode, conn, candidates, index):
    lines = [c.to_sdp() for c in candidates]
    if mode == "hostile-index":
        index = len(lines)
    elif mode == "hostile-hostname":
        lines[index] = lines[index].replace(
            " %s " % candidates[index].host, " %s " % HOSTILE_HOSTNAME, 1)
    elif mode == "hostile-linefeed":
        lines[index] = lines[index].replace(
            " %s " % candidates[index].host,
            " %s%s " % (candidates[index].host, HOSTILE_LINEFEED_TAIL), 1)
    return {"index": index, "candidates": lines,
            "username": conn.local_username, "password": conn.local_password}


class OvpnServer:
    """One OpenVPN server process at a time, started from a fixed argv
    (which names its log file) plus the port and address of this start."""

    def __init__(self, settings, workdir):
        self.argv = settings.get("argv") if settings else None
        self.logPath = settings.get("log") if settings else None
        self.outPath = os.path.join(workdir, "device-openvpn.out")
        self.proc = None

    def start(self, local, port):
        self.stop()
        if not self.argv:
            log.info("no OpenVPN server configured for %s:%d", local, port)
            return
        self.logStart = self.logSize()
        argv = self.argv + ["--port", str(port), "--local", local]
        log.info("starting OpenVPN server: %s", " ".join(argv))
        with open(self.outPath, "ab") as out:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=out,
                                         stdin=subprocess.DEVNULL)

    def logSize(self):
        try:
            return os.path.getsize(self.logPath)
        except (OSError, TypeError):
            return 0

    def logSinceStart(self):
        try:
            with open(self.logPath, "rb") as f:
                f.seek(self.logStart)
                return f.read().decode(errors="replace")
        except (OSError, TypeError):
            return ""

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    async def waitReady(self):
        if self.proc is None:
            return False
        deadline = time.monotonic() + SERVER_READY_LIMIT
        while time.monotonic() < deadline and self.running():
            if READY_MARK in self.logSinceStart():
                log.info("OpenVPN server ready, pid %d", self.proc.pid)
                return True
            await asyncio.sleep(0.05)
        log.error("OpenVPN server not ready (exit status %s), see %s",
                  self.proc.poll(), self.logPath)
        return False

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        log.info("OpenVPN server pid %d ended with %s",
                 self.proc.pid, self.proc.returncode)
        self.proc = None


class Peer:
    def __init__(self, args):
        self.stun = args.stun
        self.modes = args.modes
        self.acceptHost = args.accept_host
        self.server = OvpnServer(args.server_settings, args.workdir)
        self.attempts = 0
        self.task = None
        self.conn = None

    def modeFor(self, attempt):
        return self.modes[min(attempt, len(self.modes)) - 1]

    async def handle(self, reader, writer):
        self.attempts += 1
        attempt = self.attempts
        mode = self.modeFor(attempt)
        await self.dropAttempt()
        try:
            raw = await asyncio.wait_for(reader.readline(), READ_LIMIT)
            log.info("attempt %d (%s): offer %s", attempt, mode, raw.decode(
                errors="replace").rstrip())
            answer, work = await self.prepare(mode, raw)
        except (BadOffer, OSError, asyncio.TimeoutError) as exc:
            reason = str(exc) or "no offer line"
            log.error("attempt %d: %s", attempt, reason)
            answer, work = {"error": "Bad offer: %s" % reason}, None
        await self.reply(writer, attempt, answer)
        if work is not None:
            self.task = asyncio.ensure_future(self.runAttempt(attempt, *work))

    async def reply(self, writer, attempt, answer):
        log.info("attempt %d: answer %s", attempt, json.dumps(answer))
        try:
            writer.write(json.dumps(answer).encode() + b"\n")
            await writer.drain()
            writer.close()
            await writer.wait_closed()
        except OSError as exc:
            log.error("attempt %d: answer not delivered: %s", attempt, exc)

    async def prepare(self, mode, raw):
        offer, remote = parseOffer(raw, self.acceptHost)
        if mode == "refuse":
            return {"error": REFUSAL_MESSAGE}, None
        if mode == "public":
            return await self.preparePublic(), None
        self.conn = Connection(ice_controlling=False, components=1,
                               stun_server=self.stun, use_ipv6=False)
        await self.conn.gather_candidates()
        local = self.conn.local_candidates
        index = srflxIndex(local)
        if index < 0:
            return {"error": "The device found no server-reflexive candidate"}, None
        answer = answerFor(mode, self.conn, local, index)
        if mode.startswith("hostile-"):
            await self.dropAttempt()
            return answer, None
        return answer, (mode, offer, remote, local[index])

    async def preparePublic(self):
        """A device with a public address: no checks, server on its port."""
        conn = Connection(ice_controlling=False, components=1, use_ipv6=False)
        await conn.gather_candidates()
        host = conn.local_candidates[0]
        answer = answerFor("public", conn, conn.local_candidates, -1)
        await conn.close()
        self.server.start(host.host, PUBLIC_PORT)
        await self.server.waitReady()
        return answer

    async def runAttempt(self, attempt, mode, offer, remote, chosen):
        conn = self.conn
        try:
            await self.punch(attempt, mode, conn, offer, remote)
        except (ConnectionError, asyncio.TimeoutError) as exc:
            log.error("attempt %d: ICE failed: %r", attempt, exc)
            return
        finally:
            await conn.close()
            if self.conn is conn:
                self.conn = None
        if mode == "ice":
            self.server.start(chosen.related_address, chosen.related_port)
            await self.server.waitReady()

    async def punch(self, attempt, mode, conn, offer, remote):
        conn.remote_username = offer["username"]
        conn.remote_password = offer["password"]
        for cand in remote:
            await conn.add_remote_candidate(cand)
        await conn.add_remote_candidate(None)
        await asyncio.wait_for(conn.connect(), CHECK_LIMIT)
        pair = conn._nominated.get(1)
        log.info("attempt %d: checks succeeded on %s", attempt, pair)
        data, component = await asyncio.wait_for(conn.recvfrom(), HELLO_LIMIT)
        log.info("attempt %d: received %r on component %d",
                 attempt, data, component)
        if mode == "mute":
            log.info("attempt %d: staying mute", attempt)
            return
        await conn.sendto(b"Hello from the device!", component)

    async def dropAttempt(self):
        if self.task is not None and not self.task.done():
            self.task.cancel()
            try:
                await self.task
            except asyncio.CancelledError:
                pass
        self.task = None
        if self.conn is not None:
            await self.conn.close()
            self.conn = None
        self.server.stop()


def parseArgs(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--socket", required=True)
    p.add_argument("--stun", required=True, help="address:port")
    p.add_argument("--workdir", required=True)
    p.add_argument("--modes", default="ice",
                   help="comma-separated mode per attempt, the last repeats")
    p.add_argument("--accept-host", action="store_true",
                   help="also accept a host candidate (a client without NAT)")
    p.add_argument("--server", dest="server_settings",
                   help='JSON file {"argv": [...], "log": path}: the OpenVPN '
                        "server without --port and --local, and its log")
    args = p.parse_args(argv)
    host, _, port = args.stun.rpartition(":")
    args.stun = (host, int(port))
    args.modes = args.modes.split(",")
    bad = [m for m in args.modes if m not in MODES]
    if bad:
        p.error("unknown modes %s (known: %s)" % (bad, ", ".join(MODES)))
    if args.server_settings:
        with open(args.server_settings) as f:
            args.server_settings = json.load(f)
    return args


async def serve(args):
    peer = Peer(args)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = await asyncio.start_unix_server(peer.handle, path=args.socket)
    log.info("listening on %s, STUN %s:%d, modes %s", args.socket,
             args.stun[0], args.stun[1], ",".join(args.modes))
    await stop.wait()
    log.info("stopping")
    server.close()
    await peer.dropAttempt()
    os.unlink(args.socket)


def main(argv=None):
    args = parseArgs(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(
        filename=os.path.join(args.workdir, "ice-peer.log"), level=logging.INFO,
        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
