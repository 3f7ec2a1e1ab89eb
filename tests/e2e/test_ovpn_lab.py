"""The OpenVPN lab itself, checked with Debian's openvpn as the client.

No client binary needed: a hand-written profile in the client namespace
must bring a tunnel up with either credential form, and be refused with
anything else, so the product's end-to-end tests can trust the lab.
"""

import hashlib
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from lab import netns  # noqa: E402
from lab.ovpn_lab import OpenVPNLab  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root (namespaces)")

ACCOUNTS = {"alice": "Secret-1", "bob": "Other pass 2"}
CLIENT_DEV = "vsasecl0"
UP = "Initialization Sequence Completed"
REFUSED = "AUTH_FAILED"
OUTCOME_LIMIT = 30.0  # seconds; bounds the wait, never asserted


def sha512(text):
    return hashlib.sha512(text.encode()).hexdigest()


def profile_text(lab, creds, log):
    cfg = lab.vpn_config("VPN")
    lines = ["client", f"dev {CLIENT_DEV}", "dev-type tun",
             f"proto {cfg['Protocol'].lower()}",
             f"remote {cfg['Hostname']} {cfg['Port']}", "nobind",
             "cipher AES-256-CBC", "remote-cert-tls server",
             f"auth-user-pass {creds}", "auth-retry none",
             f"reneg-sec {cfg['renegSec']}", f"log {log}", "verb 3",
             "<ca>", cfg["CACertificate"], "</ca>",
             "<tls-crypt>", cfg["tlsCrypt"] + "</tls-crypt>"]
    if cfg["Protocol"].lower() == "udp":
        lines.insert(6, "explicit-exit-notify 2")
    return "\n".join(lines) + "\n"


class Client:
    """openvpn in the foreground in the client namespace, tracked by the lab."""

    def __init__(self, lab, user, password):
        self.lab = lab
        self.dir = tempfile.mkdtemp(prefix="client-", dir=lab.dir)
        creds = os.path.join(self.dir, "auth.txt")
        with open(os.open(creds, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(f"{user}\n{password}\n")
        self.log_path = os.path.join(self.dir, "client.log")
        conf = os.path.join(self.dir, "client.conf")
        with open(conf, "w") as f:
            f.write(profile_text(lab, creds, self.log_path))
        self.proc = lab.net.spawn(lab.client, ["openvpn", "--config", conf],
                                  stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

    def log(self):
        try:
            return Path(self.log_path).read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def outcome(self):
        """UP or REFUSED, whichever the log shows first; None if neither."""
        deadline = time.monotonic() + OUTCOME_LIMIT
        while time.monotonic() < deadline:
            text = self.log()
            for mark in (REFUSED, UP):
                if mark in text:
                    return mark
            if self.proc.poll() is not None:
                return None
            time.sleep(0.1)
        return None

    def stop(self):
        self.lab.net.stop(self.proc)


@pytest.fixture(scope="module", params=["udp", "tcp"])
def lab(request):
    with OpenVPNLab(proto=request.param, port=1194, accounts=ACCOUNTS) as lab:
        yield lab


def mac_digits(lab):
    return lab.client_mac.replace(":", "")


# (user name, password) from the lab -> outcome, accepted form
CASES = {
    "hashed": (lambda lab: ("alice" + mac_digits(lab), sha512("Secret-1")),
               UP, "hashed"),
    "plain": (lambda lab: ("bob", "Other pass 2"), UP, "plain"),
    "hashed wrong password": (
        lambda lab: ("alice" + mac_digits(lab), sha512("Secret-2")),
        REFUSED, None),
    "plain wrong password": (lambda lab: ("bob", "Secret-1"), REFUSED, None),
    "hashed other MAC": (lambda lab: ("alice" + "0a" * 6, sha512("Secret-1")),
                         REFUSED, None),
    "hash sent as plain": (lambda lab: ("alice", sha512("Secret-1")),
                           REFUSED, None),
    "clear password with MAC": (
        lambda lab: ("alice" + mac_digits(lab), "Secret-1"), REFUSED, None),
    "unknown user": (lambda lab: ("carol", "Secret-1"), REFUSED, None),
}


@pytest.mark.parametrize("case", CASES)
def test_login_forms(lab, case):
    make, expected, form = CASES[case]
    user, password = make(lab)
    client = Client(lab, user, password)
    try:
        assert client.outcome() == expected, client.log()[-3000:]
        if expected == UP:
            ping = lab.client.run(["ping", "-c", "3", "-W", "2",
                                   lab.server_tunnel_ip], check=False)
            assert ping.returncode == 0, ping.stdout
    finally:
        client.stop()
    assert lab.auth_log()[-1] == {"user": user, "form": form,
                                  "accepted": form is not None}


def test_vpn_config_form(lab):
    cfg = lab.vpn_config("VPN")
    assert list(cfg) == ["enabled", "Protocol", "Hostname", "Port",
                         "renegSec", "CACertificate", "tlsCrypt"]
    assert cfg["enabled"] is True and cfg["Protocol"] == lab.proto
    assert (cfg["Hostname"], cfg["Port"]) == (lab.server_addr, 1194)
    assert cfg["CACertificate"].startswith("-----BEGIN CERTIFICATE-----")
    assert cfg["CACertificate"].endswith("-----END CERTIFICATE-----")
    key = cfg["tlsCrypt"]
    assert key.startswith("-----BEGIN OpenVPN Static key V1-----\n")
    assert key.endswith("-----END OpenVPN Static key V1-----\n")
    assert "#" not in key


@pytest.mark.parametrize("proto", ["udp", "tcp"])
def test_keys_as_the_tools_write_them_bring_the_tunnel_up(proto):
    with OpenVPNLab(proto=proto, accounts=ACCOUNTS, keys_as_written=True) as lab:
        cfg = lab.vpn_config("VPN")
        assert cfg["tlsCrypt"].startswith("#\n# 2048 bit OpenVPN static key\n#\n"
                                          "-----BEGIN OpenVPN Static key V1-----\n")
        head = cfg["CACertificate"].split("\n")
        assert head[0].startswith("subject=") and head[1].startswith("issuer=")
        assert head[2] == "-----BEGIN CERTIFICATE-----"
        client = Client(lab, "bob", "Other pass 2")
        try:
            assert client.outcome() == UP, client.log()[-3000:]
        finally:
            client.stop()


def test_client_network_probe_finds_identity(lab):
    probe = "ip route show | awk '/^default.*dev/{print $5}'"
    ifname = lab.client.run(["bash", "-c", probe]).stdout.strip()
    shown = lab.client.run(["ip", "addr", "show", ifname]).stdout
    assert f"link/ether {lab.client_mac} " in shown
    assert f"inet {lab.client_addr}/24 " in shown


def test_no_lab_process_matches_the_client_kill_pattern(lab):
    for ns in (lab.client, lab.device):
        for pid in ns.pids():
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
            assert b"trelvpn" not in cmdline


@pytest.mark.parametrize("proto", ["udp", "tcp"])
def test_silent_server_never_answers(proto):
    with OpenVPNLab(proto=proto, port=1194, accounts=ACCOUNTS,
                    start=False) as lab:
        probe = lab.client.run(
            [sys.executable, "-c", SILENCE_PROBE, proto, lab.server_addr,
             "1194"], check=False)
    assert probe.stdout.strip() == "silent", probe.stdout + probe.stderr


# Prints "silent" when the port neither answers nor refuses within 2 s.
SILENCE_PROBE = """
import socket, sys
proto, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
kind = socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
s.settimeout(2)
try:
    s.connect((host, port))
    if proto == "udp":
        s.send(b"hello")
        s.recv(100)
    print("answered")
except socket.timeout:
    print("silent")
except OSError as err:
    print("refused", err)
"""


def test_closing_leaves_nothing_behind():
    with OpenVPNLab(accounts=ACCOUNTS) as lab:
        client = Client(lab, "bob", "Other pass 2")
        assert client.outcome() == UP, client.log()[-3000:]
        names = [lab.client_ns, lab.device_ns]
        pids = [client.proc.pid, lab.server.proc.pid]
        workdir = lab.dir
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True,
                            text=True).stdout
    assert not [n for n in names if n in listed]
    assert not [p for p in pids if netns.pid_alive(p)]
    assert not os.path.exists(workdir)


def test_failure_inside_still_cleans_up():
    with pytest.raises(RuntimeError, match="boom"):
        with OpenVPNLab(accounts=ACCOUNTS) as lab:
            names, pid = [lab.client_ns, lab.device_ns], lab.server.proc.pid
            raise RuntimeError("boom")
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True,
                            text=True).stdout
    assert not [n for n in names if n in listed]
    assert not netns.pid_alive(pid)
