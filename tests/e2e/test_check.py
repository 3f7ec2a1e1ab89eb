"""The network check (-n) and the JSON status (-s -j) through the real
program in the NAT lab (tests/lab/nat_lab.py): the client behind its own
router, the fake gateway and coturn on the lab's "wan".

The check's cases differ only in the lab, the configured endpoints and the
verdicts; each runs the check in its JSON form, reads it whole and, for
the first case, also in its text form.
"""

import contextlib
import json
import os
import re
import time
from pathlib import Path

import pytest

from harness import IsolatedClient, client_fixture, pid_inside, process_space
from lab.nat_lab import BLACKHOLE_ADDR, NatLab
from setups import nat_setup, pings, scenario_for

# Bounds a check run, never asserted as a speed: the program bounds each of
# its waits itself (a few seconds), so a run that needs longer waits somewhere
# without a limit.
CHECK_LIMIT = 20
ITEMS = ["defaultRoute", "gatewayName", "gatewayTcp", "gatewayTls", "stunServer", "natMapping",
         "relay", "openvpn", "tun"]
STATUS_KEYS = ["connected", "mode", "state", "device", "environment", "path", "remote",
               "tunnelAddress", "upSince", "profile", "daemonPid", "since", "tunnel", "statistics",
               "watch"]
DEVICE = {"serial": "VC1000A1", "name": "Head Office", "conType": "VPNUser"}

# An account of its own, so that these runs never share a home with another
# suite's runs; in a PID namespace of the lab's (see process_space): a status
# that finds no tunnel ends every stray daemon it sees, and must see only ours.
client = client_fixture("vsase-check", IsolatedClient)


@contextlib.contextmanager
def check_lab(client, settings, tmp_path, untrusted=False, gateway_at=None, stun_at=None,
              **lab_options):
    """The lab and the gateway; the client's configuration names them, or the
    lab's black hole in place of one of them."""
    with NatLab(str(tmp_path / "lab"), **lab_options) as lab, \
            lab.gateway(scenario_for(settings), str(tmp_path / "gateway"),
                        untrusted=untrusted) as gateway:
        cfg = client.qa_config(gateway, stun_host=stun_at or lab.stun_addr,
                               stun_port=lab.stun_port)
        if gateway_at:
            cfg["QA"]["cloudapi"]["server"] = gateway_at
        client.write_config(cfg)
        process_space(lab.net, lab.client_ns, client)
        yield lab, gateway


def run_check(client, lab, *extra):
    return client.run_client(["-n"] + list(extra), netns=lab.client_ns.name, timeout=CHECK_LIMIT)


def statuses(report):
    return {key: report[key]["status"] for key in ITEMS}


# The lab's settings give no relay credentials (test_relay.py checks a configured relay).
ALL_OK = {**dict.fromkeys(ITEMS, "ok"), "relay": "unknown"}
CASES = [
    # name, lab and endpoints, item statuses that differ from ok, verdicts, exit status
    ("normal NAT", {"stun_alt": True}, {}, ("possible", "likely"), 0),
    ("symmetric NAT", {"stun_alt": True, "symmetric": True}, {"natMapping": "problem"},
     ("possible", "unlikely"), 0),
    ("STUN server without a second address", {}, {"natMapping": "unknown"},
     ("possible", "unknown"), 0),
    ("black-holed STUN server", {"stun_alt": True, "blackhole": True, "stun_at": "blackhole"},
     {"stunServer": "problem", "natMapping": "problem"}, ("possible", "unlikely"), 0),
    ("black-holed gateway", {"stun_alt": True, "blackhole": True, "gateway_at": "blackhole"},
     {"gatewayTcp": "problem", "gatewayTls": "problem"}, ("blocked", "unlikely"), 1),
    ("untrusted gateway certificate", {"stun_alt": True, "untrusted": True},
     {"gatewayTls": "problem"}, ("blocked", "unlikely"), 1),
]


@pytest.mark.parametrize("name,options,problems,verdicts,exit_status", CASES,
                         ids=[c[0] for c in CASES])
def test_network_check(client, settings, tmp_path, name, options, problems, verdicts,
                       exit_status):
    options = dict(options)
    for key in ("stun_at", "gateway_at"):
        if options.get(key) == "blackhole":
            options[key] = BLACKHOLE_ADDR
    with check_lab(client, settings, tmp_path, **options) as (lab, gateway):
        config_before = Path(client.config_file).read_bytes()
        res = run_check(client, lab, "-j")
        assert res.returncode == exit_status, res.stdout + res.stderr
        report = json.loads(res.stdout)
        # The item dns depends on the machine's resolver manager, not on the lab (see test_dns.py).
        assert list(report) == ITEMS + ["dns", "directTunnel", "natTraversal", "connectPossible"]
        assert statuses(report) == {**ALL_OK, **problems}, json.dumps(report, indent=1)
        assert (report["directTunnel"]["verdict"], report["natTraversal"]["verdict"]) == verdicts
        assert report["connectPossible"] == (exit_status == 0)
        # Nothing connected, nothing saved, nothing asked of the gateway but a handshake.
        assert Path(client.config_file).read_bytes() == config_before
        assert gateway.requests() == []
        assert lab.client_ns.run(["ip", "link", "show", "trelvpn"], check=False).returncode != 0

        route = report["defaultRoute"]
        assert (route["interface"], route["gateway"], route["address"], route["mac"]) == (
            "eth0", "10.231.71.1", lab.client_addr, lab.client_ns.mac("eth0"))
        assert report["openvpn"]["version"].startswith("2.")
        if report["stunServer"]["status"] == "ok":
            assert report["stunServer"]["mappedAddress"] == lab.client_public
        else:
            assert report["stunServer"]["detail"].endswith("no answer within 2.5 s")
        mapping = report["natMapping"]
        if "stun_alt" in options and report["stunServer"]["status"] == "ok":
            assert mapping["otherAddress"] == "203.0.113.2:8744"
            same = mapping["otherMapping"] == "%s:%d" % (
                report["stunServer"]["mappedAddress"], report["stunServer"]["mappedPort"])
            assert same == (mapping["behaviour"] == "endpoint-independent")
        if "untrusted" in options:
            assert "certificate" in report["gatewayTls"]["detail"], report["gatewayTls"]
        if "gateway_at" in options:
            assert report["gatewayTcp"]["seconds"] is None
            assert report["gatewayTcp"]["detail"].endswith("no answer within 2.5 s"), report["gatewayTcp"]
        if exit_status == 0:
            timings = [report[k]["seconds"] for k in ("gatewayName", "gatewayTcp", "gatewayTls")]
            assert all(isinstance(t, float) and t >= 0 for t in timings), timings

        if name == "normal NAT":
            text = run_check(client, lab)
            assert text.returncode == 0, text.stdout
            lines = text.stdout.split("\n")
            assert lines[:3] == ["*** Running in QA environment ***", "",
                                 "Vorlan SASE Client NETWORK CHECK"], lines
            marks = [re.match(r"\t(ok|problem|unknown) +([^:]+):", line) for line in lines[3:3 + len(ITEMS)]]
            assert [m.group(1) for m in marks] == [ALL_OK[key] for key in ITEMS], lines
            assert re.search(r"\n\tdirect tunnel: possible \(.+\)\n\tNAT traversal: likely "
                             r"\(the NAT keeps one mapping for every destination\)\n\n$", text.stdout)


def test_the_check_names_the_default_route_the_connect_takes(client, settings, tmp_path):
    with check_lab(client, settings, tmp_path) as (lab, _):
        # An unreachable default route with a lower metric than the real one.
        lab.client_ns.ip("route", "del", "default")
        lab.client_ns.ip("route", "add", "default", "via", "10.231.71.1", "dev", "eth0", "metric", "100")
        lab.client_ns.ip("route", "add", "unreachable", "default", "metric", "1")
        res = run_check(client, lab, "-j")
        route = json.loads(res.stdout)["defaultRoute"]
        assert (route["status"], route["interface"], route["gateway"], route["address"], route["mac"]) == (
            "ok", "eth0", "10.231.71.1", lab.client_addr, lab.client_ns.mac("eth0")), route


def test_json_is_a_usage_error_with_requests_that_have_no_json_form(client, settings, tmp_path):
    with check_lab(client, settings, tmp_path) as (lab, _):
        client.wipe()
        for request in ("-c", "-d", "-a", "-v"):
            res = client.run_client([request, "-j"])
            assert res.returncode == 2, res.stdout
            assert res.stdout == ""
            assert re.search(r"error: argument -j/--json: not allowed with argument %s/--\w+\n$"
                             % request, res.stderr), res.stderr
        assert not os.path.exists(client.config_dir)


def test_json_status_not_connected(client, settings, tmp_path):
    with check_lab(client, settings, tmp_path) as (lab, _):
        res = client.run_client(["-s", "-j"], netns=lab.client_ns.name)
        assert res.returncode == 0, res.stderr
        status = json.loads(res.stdout)
        assert status == {"connected": False, "mode": "none", "state": "down", "device": None,
                          "environment": "QA", "path": None, "remote": None, "tunnelAddress": None,
                          "upSince": None, "profile": None, "daemonPid": None, "since": None,
                          "tunnel": None, "statistics": None, "watch": None}
        assert list(status) == STATUS_KEYS


def wait_statistics_after(client, moment, limit=6):
    """Waits until OpenVPN has written its statistics (every 2 s) after
    moment (time.time()); a status read before then may show none of what
    was sent since."""
    path = os.path.join(client.state_dir, "client-status.log")
    deadline = time.monotonic() + limit
    while os.stat(path).st_mtime <= moment and time.monotonic() < deadline:
        time.sleep(0.1)


def test_json_status_of_a_punched_tunnel_with_live_statistics(client, settings, tmp_path):
    with nat_setup(client, settings, tmp_path) as s:
        res = s.run("-k")
        assert res.returncode == 0, res.stdout
        assert pings(s.lab)
        wait_statistics_after(client, time.time())
        [daemon] = [pid_inside(pid) for pid in s.daemons()]
        lport = int(s.profile_lines()[6].split(" ")[1])
        remote = s.profile_lines()[4].split(" ")

        res = client.run_client(["-s", "-j"], netns=s.lab.client_ns.name)
        assert res.returncode == 0, res.stderr
        status = json.loads(res.stdout)
        assert list(status) == STATUS_KEYS
        assert (status["connected"], status["mode"], status["device"], status["environment"]) == (
            True, "tunnel", DEVICE, "QA")
        assert (status["state"], status["path"]) == ("up", "punched")
        assert status["remote"] == {"address": remote[1], "port": int(remote[2]), "localPort": lport}
        assert (status["profile"], status["daemonPid"]) == (s.profile, daemon)
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", status["since"])
        [address] = [a for a in status["tunnel"]["addresses"] if "." in a]
        assert status["tunnel"]["interface"] == "trelvpn" and address.startswith("10.231.73."), status
        assert status["tunnelAddress"] == address.split("/")[0]
        assert status["upSince"] == status["since"]
        stats = status["statistics"]
        # Right after the connect and the pings: counted, and only seconds old.
        assert stats["bytesIn"] > 0 and stats["bytesOut"] > 0, stats
        assert stats["ageSeconds"] <= 5, stats
        assert stats["takenAt"] >= status["since"]

        text = client.run_client(["-s"], netns=s.lab.client_ns.name).stdout
        assert re.search(r"\n\tStatistics taken \d{4}-\d\d-\d\dT[\d:]+[+-][\d:]+ \([0-5] s ago\)\n",
                         text), text
        # The same facts for people, after the status file's lines.
        assert re.search(r"\n\tPath: punched, remote %s:%s\n\tTunnel address: %s\n"
                         r"\tUp for \d+ s, since %s\n" % (re.escape(remote[1]), remote[2],
                                                         re.escape(status["tunnelAddress"]),
                                                         re.escape(status["since"])), text), text
