#!/usr/bin/python3
"""A controlling ICE agent (aioice) that plays the client's part against the
lab's device peer, so the lab can be proven without the client program.

Run inside the client namespace. It gathers, offers its server-reflexive
candidate whose base is --lan-addr straight to the peer's Unix socket (what
the fake gateway would relay), waits --delay s as the client does, runs the
checks, sends "Hello!", waits for one
datagram, waits 1 s and closes, freeing its port. It prints one JSON line:
  {"ok": true, "lport": P, "remoteHost": H, "remotePort": N, "received": T}
  {"ok": false, "error": "..."}
"""
import argparse
import asyncio
import json
import logging
import socket
import sys

from aioice import Candidate, Connection

CHECK_LIMIT = 20
HELLO_LIMIT = 10
PEER_LIMIT = 30


def chooseCandidate(candidates, lanAddr):
    for cand in candidates:
        if cand.type == "srflx" and cand.related_address == lanAddr:
            return cand
    raise ConnectionError("no server-reflexive candidate based on %s" % lanAddr)


def askPeer(path, offer):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(PEER_LIMIT)
        s.connect(path)
        s.sendall(json.dumps(offer).encode() + b"\n")
        with s.makefile("rb") as f:
            return json.loads(f.readline())


async def negotiate(args):
    conn = Connection(ice_controlling=True, components=1,
                      stun_server=args.stun, use_ipv6=False)
    try:
        await conn.gather_candidates()
        chosen = chooseCandidate(conn.local_candidates, args.lan_addr)
        offer = {"candidates": [chosen.to_sdp()],
                 "password": conn.local_password,
                 "username": conn.local_username, "index": 0}
        answer = askPeer(args.socket, offer)
        if "error" in answer:
            return {"ok": False, "error": "device refused: %s" % answer["error"]}
        for line in answer["candidates"]:
            await conn.add_remote_candidate(Candidate.from_sdp(line))
        await conn.add_remote_candidate(None)
        conn.remote_username = answer["username"]
        conn.remote_password = answer["password"]
        remote = Candidate.from_sdp(answer["candidates"][answer["index"]])
        await asyncio.sleep(args.delay)
        await asyncio.wait_for(conn.connect(), CHECK_LIMIT)
        await conn.sendto(b"Hello!", 1)
        data, _ = await asyncio.wait_for(conn.recvfrom(), HELLO_LIMIT)
        await asyncio.sleep(1)
        return {"ok": True, "lport": chosen.related_port,
                "remoteHost": remote.host, "remotePort": remote.port,
                "received": data.decode(errors="replace")}
    except (ConnectionError, asyncio.TimeoutError, OSError) as exc:
        return {"ok": False, "error": repr(exc)}
    finally:
        await conn.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--socket", required=True)
    p.add_argument("--stun", required=True, help="address:port")
    p.add_argument("--lan-addr", required=True)
    p.add_argument("--delay", type=float, default=0,
                   help="seconds between the answer and the checks")
    p.add_argument("--log")
    args = p.parse_args()
    host, _, port = args.stun.rpartition(":")
    args.stun = (host, int(port))
    if args.log:
        logging.basicConfig(filename=args.log, level=logging.INFO,
                            format="%(asctime)s %(name)s %(message)s")
    print(json.dumps(asyncio.run(negotiate(args))), flush=True)


if __name__ == "__main__":
    sys.exit(main())
