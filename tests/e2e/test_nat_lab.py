"""The NAT lab itself, proven without the client program.

An aioice agent in the client namespace plays the client's ICE part and
Debian's openvpn its tunnel, so the product's NAT traversal tests can trust
that the lab punches through both NATs, that its direct target stays
silent, that a symmetric client NAT defeats ICE, and that the device peer's
staged answers (refusal, public address, hostile answers) are what they claim.
"""

import json
import os
import socket
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from lab.nat_lab import REFUSAL_MESSAGE, NatLab  # noqa: E402
from lab import ice_peer  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root (namespaces)")

ACCOUNTS = {"alice": "Secret-1"}
CLIENT_DEV = "vnatcl0"
UP = "Initialization Sequence Completed"
OUTCOME_LIMIT = 30.0  # seconds; bounds waits, never asserted
ICE_CLIENT = str(Path(__file__).resolve().parents[1] / "lab" / "ice_client.py")
FAKE_SRFLX = ("c0ffee 1 udp 1694498815 203.0.113.10 40000 typ srflx "
              "raddr 10.231.71.2 rport 40000")


@pytest.fixture(scope="module")
def plain_lab(tmp_path_factory):
    with NatLab(str(tmp_path_factory.mktemp("natlab"))) as lab:
        yield lab


def run_ice_client(lab, delay=0):
    """The client's negotiation from its namespace; its one-line verdict."""
    res = lab.client_ns.run(
        ["/usr/bin/python3", ICE_CLIENT, "--socket", lab.peer_socket,
         "--stun", "%s:%d" % (lab.stun_addr, lab.stun_port),
         "--lan-addr", lab.client_addr, "--delay", str(delay),
         "--log", os.path.join(lab.workdir, "ice-client.log")], timeout=120)
    return json.loads(res.stdout)


def ask_peer(lab, offer):
    """What the fake gateway does: one JSON line out, one back."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(OUTCOME_LIMIT)
        s.connect(lab.peer_socket)
        s.sendall(json.dumps(offer).encode() + b"\n")
        with s.makefile("rb") as f:
            return json.loads(f.readline())


def offer(**changes):
    base = {"candidates": [FAKE_SRFLX], "password": "p" * 22,
            "username": "abcd", "index": 0}
    base.update(changes)
    return base


def start_tunnel(lab, remote_host, remote_port, lport=None):
    """openvpn in the foreground in the client namespace; True once up."""
    cfg = lab.vpn_config("VPNUser")
    creds = os.path.join(lab.workdir, "client-auth.txt")
    with open(os.open(creds, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("alice\n%s\n" % ACCOUNTS["alice"])
    log = os.path.join(lab.workdir, "client-openvpn.log")
    lines = ["client", "dev %s" % CLIENT_DEV, "dev-type tun", "proto udp",
             "remote %s %s" % (remote_host, remote_port),
             "lport %d" % lport if lport else "nobind",
             "remote-cert-tls server", "auth-user-pass %s" % creds,
             "auth-retry none", "verb 3", "<ca>", cfg["CACertificate"],
             "</ca>", "<tls-crypt>", cfg["tlsCrypt"] + "</tls-crypt>"]
    profile = os.path.join(lab.workdir, "client.ovpn")
    with open(profile, "w") as f:
        f.write("\n".join(lines) + "\n")
    proc = lab.net.spawn(lab.client_ns, ["openvpn", "--config", profile,
                                         "--log-append", log])
    deadline = time.monotonic() + OUTCOME_LIMIT
    while time.monotonic() < deadline and proc.poll() is None:
        if os.path.exists(log) and UP in Path(log).read_text(errors="replace"):
            return True
        time.sleep(0.1)
    return False


def pings(lab, address):
    res = lab.client_ns.run(["ping", "-c", "2", "-W", "3", address],
                            check=False)
    return res.returncode == 0


def silent(lab, host, port):
    """No answer of any kind (reply or ICMP refusal) to a datagram."""
    code = ("import socket,sys\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "s.settimeout(3)\n"
            "s.connect((sys.argv[1],int(sys.argv[2])))\n"
            "s.send(b'\\x38hello')\n"
            "try:\n s.recv(100)\nexcept socket.timeout:\n sys.exit(0)\n"
            "except OSError:\n pass\n"
            "sys.exit(1)\n")
    res = lab.client_ns.run(["/usr/bin/python3", "-c", code, host, str(port)],
                            check=False)
    return res.returncode == 0


def test_tunnel_on_punched_path_crosses_both_nats(tmp_path):
    with NatLab(str(tmp_path), accounts=ACCOUNTS) as lab:
        cfg = lab.vpn_config("VPNUser")
        assert cfg["Hostname"] == lab.device_public
        assert silent(lab, cfg["Hostname"], cfg["Port"])

        result = run_ice_client(lab, delay=2)  # the client's first wait
        assert result["ok"], result
        assert result["remoteHost"] == lab.device_public
        assert start_tunnel(lab, result["remoteHost"], result["remotePort"],
                            lport=result["lport"])
        assert pings(lab, lab.server_tunnel_ip)
        # The server saw the client's router, not the client: both NATs crossed.
        assert "[AF_INET]%s:" % lab.client_public in lab.server_log()
        assert lab.auth_log()[-1]["accepted"]


def test_symmetric_client_nat_defeats_ice(tmp_path):
    with NatLab(str(tmp_path), symmetric=True, accounts=ACCOUNTS) as lab:
        result = run_ice_client(lab)
        assert not result["ok"], result
        assert lab.server_log() == ""


def test_every_offer_is_a_new_attempt(tmp_path):
    with NatLab(str(tmp_path), peer_mode="refuse-first",
                accounts=ACCOUNTS) as lab:
        first = run_ice_client(lab)
        assert not first["ok"] and REFUSAL_MESSAGE in first["error"]
        ports = set()
        for _ in range(2):
            result = run_ice_client(lab)
            assert result["ok"], result
            ports.add(result["remotePort"])
        assert len(ports) == 2  # a fresh ICE connection per attempt
        assert lab.server_log().count(UP) == 2
        assert start_tunnel(lab, result["remoteHost"], result["remotePort"],
                            lport=result["lport"])
        assert pings(lab, lab.server_tunnel_ip)


def test_mute_device_leaves_the_client_waiting(tmp_path):
    with NatLab(str(tmp_path), peer_mode="mute") as lab:
        result = run_ice_client(lab)
        assert not result["ok"] and "Timeout" in result["error"], result
        assert "received b'Hello!'" in Path(lab.peer_log).read_text()
        assert lab.server_log() == ""


def test_public_device_answers_minus_one_and_serves_direct(tmp_path):
    with NatLab(str(tmp_path), peer_mode="public", accounts=ACCOUNTS) as lab:
        answer = ask_peer(lab, offer())
        assert answer["index"] == -1
        assert set(answer) == {"index", "candidates", "username", "password"}
        cfg = lab.vpn_config("VPNUser")
        assert start_tunnel(lab, cfg["Hostname"], cfg["Port"])
        assert pings(lab, lab.server_tunnel_ip)


def field_at_index(answer):
    return answer["candidates"][answer["index"]].split(" ")[4]


@pytest.mark.parametrize("mode, check", [
    ("hostile-index", lambda a: a["index"] == len(a["candidates"])),
    ("hostile-hostname",
     lambda a: field_at_index(a) == ice_peer.HOSTILE_HOSTNAME),
    ("hostile-linefeed", lambda a: "\n" in field_at_index(a)),
])
def test_hostile_answers(tmp_path, mode, check):
    with NatLab(str(tmp_path), peer_mode=mode) as lab:
        answer = ask_peer(lab, offer())
        assert check(answer), answer
        assert lab.server_log() == ""


def test_client_without_nat_host_offer_accepted(tmp_path):
    with NatLab(str(tmp_path), client_nat=False) as lab:
        route = lab.client_ns.run(["ip", "route", "show", "default"]).stdout
        assert "via %s dev eth0" % lab.stun_addr in route
        host = "c0ffee 1 udp 2130706431 %s 40000 typ host" % lab.client_addr
        answer = ask_peer(lab, offer(candidates=[host]))
        assert "error" not in answer, answer
        assert answer["candidates"][answer["index"]].split(" ")[4] == lab.device_public


@pytest.mark.parametrize("bad", [
    offer(candidates=["a=candidate:" + FAKE_SRFLX]),
    offer(candidates=[FAKE_SRFLX.split(" raddr")[0].replace("srflx", "host")]),
    offer(candidates=[FAKE_SRFLX, FAKE_SRFLX]),
    offer(candidates=[FAKE_SRFLX.replace(" 1 udp", "  1 udp")]),
    offer(index=1),
    offer(password=""),
    {"username": "abcd", "password": "p" * 22, "candidates": [FAKE_SRFLX],
     "index": 0},
], ids=["prefixed", "host", "two", "double-blank", "index", "no-password",
        "key-order"])
def test_device_rejects_malformed_offers(plain_lab, bad):
    answer = ask_peer(plain_lab, bad)
    assert answer["error"].startswith("Bad offer: "), answer
