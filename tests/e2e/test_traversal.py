"""NAT traversal through the real program: ICE with the device through the
fake gateway, across two NAT routers and a real STUN server (tests/lab/
nat_lab.py), then OpenVPN on the punched path.

The client runs in the lab's client namespace (in a PID namespace there), the gateway and the STUN
server on the lab's "wan", the device's ICE peer and OpenVPN server behind
the device's router. Every run writes its traces to the log file (-l f).
"""

import datetime
import json
import os
import re
import time

import pexpect
import pytest

from harness import PASSWORD, IsolatedClient, client_fixture, error_logged, spun
from lab.nat_lab import REFUSAL_MESSAGE
from setups import NAT_RUN_LIMIT, nat_setup, pings

DEVICE = "VC1000A1 (Head Office)"
GUEST = "VC2000C3 (Partner)"
NEGOTIATING = "Vorlan SASE Client negotiations (this may take a few seconds) ...  "
FIRST = "\nInitiating " + NEGOTIATING
AGAIN = "\nInitiating another attempt at " + NEGOTIATING
PUBLIC_WARNING = "VPN Server has a public IP and no NAT, bypassing Vorlan SASE Client negotiations!"
LOG_TIME = "%Y-%m-%d %H:%M:%S,%f"
# Nothing answers at the device's address before the punch: the direct
# attempt times out, or OpenVPN gives up first.
DIRECT_FAILED = (re.escape("\nAttempting direct VPN connection to %s ...  " % DEVICE) +
                 r"(TIMEOUT!\n|FAILED!\n\nVorlan SASE Client connection terminated unexpectedly!\n)")

# An account of its own, so that these slow runs never share a home with
# another suite's runs; in a PID namespace of the lab's (nat_setup starts it).
client = client_fixture("vsase-nat", IsolatedClient)


def tunnel_up(device):
    return (spun("\b\nAttempting TrelVPN connection to %s ...  " % device, "succeeded.") +
            re.escape("\nConnected to %s.\n" % device))


def unable(device):
    return re.escape("\nUnable to complete Vorlan SASE Client negotiations with %s!\n" % device)


def failed_checks(device, last):
    return re.escape("\nFailed to complete Vorlan SASE Client negotiations with %s!%s\n"
                     % (device, " Exiting ..." if last else ""))


def traces(log, message):
    """(time, text) of every log line whose message starts with message."""
    pattern = r"^\[([\d\- :,]+)\]\[vorlanLogger:\w+\]\[[^\]]*\] \w+\(\) >> (%s.*)$" % re.escape(message)
    return [(datetime.datetime.strptime(t, LOG_TIME), m) for t, m in re.findall(pattern, log, re.M)]


def json_after(log, heading):
    """The JSON document that follows the trace line heading."""
    start = log.index(heading + "\n") + len(heading) + 1
    return json.JSONDecoder().raw_decode(log[start:])[0]


def full_trace(log):
    start = log.index("Local candidates message =>")
    return log[start:log.index("\n[", start)]


# Every UDP transport may be punched; "udp4" also names the address family.
@pytest.mark.parametrize("protocol", ["udp", "UDP4"])
def test_punched_tunnel_after_failed_direct_attempt(client, settings, tmp_path, protocol):
    with nat_setup(client, settings, tmp_path, protocol=protocol) as s:
        res = s.run()
        out, log = res.stdout, client.program_log()
        assert res.returncode == 0, out
        lines = s.profile_lines()
        assert (lines[3], lines[12]) == ("proto " + protocol.lower(), "explicit-exit-notify 2")
        assert re.search(DIRECT_FAILED + spun(FIRST, "done.") + tunnel_up(DEVICE) + "$", out), out
        assert pings(s.lab)
        # The device's server saw the client's router: both NATs crossed.
        assert "[AF_INET]%s:" % s.lab.client_public in s.lab.server_log()

        [offer] = [body["offer"] for body in s.offers()]
        [answer] = s.answers()
        local = offer["candidates"][0].split(" ")
        remote = answer["candidates"][answer["index"]].split(" ")
        assert local[4] == s.lab.client_public and local[7] == "srflx"
        assert local[8:12] == ["raddr", s.lab.client_addr, "rport", local[11]]
        assert remote[4] == s.lab.device_public
        lines = s.profile_lines()
        assert lines[4] == "remote %s %s" % (remote[4], remote[5])
        assert lines[6] == "lport %s" % local[11]
        assert os.stat(s.profile).st_mode & 0o777 == 0o600

        # The full offer only in the trace, its password masked; the sent form on the wire.
        full = json_after(log, "Local candidates message =>")
        assert list(full) == ["candidates", "password", "username", "index"]
        assert full["password"] == "***" and full["username"] == offer["username"]
        assert full["candidates"][full["index"]] == offer["candidates"][0]
        assert offer["index"] == 0 and len(offer["candidates"]) == 1
        assert len(offer["password"]) >= 22 and offer["password"] not in full_trace(log)
        chosen = json_after(log, "Selected local candidate =>")
        assert (chosen["host"], chosen["port"], chosen["related_port"]) == (
            local[4], int(local[5]), int(local[11]))
        assert traces(log, "sending b'Hello!' on component 1")
        assert traces(log, "received b'Hello from the device!' on component 1")
        # libnice's own messages reach the log through the root logger.
        assert re.search(r"^\[[^\]]*\]\[libnice[\w-]*:DEBUG\]", log, re.M)


def test_symmetric_device_nat_is_reached_where_the_checks_reached_it(client, settings, tmp_path):
    # The device's router gives its flow towards the client another port than
    # the one the STUN server saw: the checks succeed over the peer-reflexive
    # address, and only that address carries the tunnel.
    with nat_setup(client, settings, tmp_path, client_nat=False, device_kind="symmetric") as s:
        res = s.run("-k")
        out, log = res.stdout, client.program_log()
        assert res.returncode == 0, out
        assert re.search(spun(FIRST, "done.") + tunnel_up(DEVICE) + "$", out), out
        assert pings(s.lab)
        [answer] = s.answers()
        answered = answer["candidates"][answer["index"]].split(" ")
        remote = s.profile_lines()[4].split(" ")
        assert remote[:2] == ["remote", s.lab.device_public]
        assert remote[2] != answered[5]
        assert traces(log, "the checks reached the device at %s:%s, not at its answered candidate %s:%s"
                      % (s.lab.device_public, remote[2], answered[4], answered[5]))


def test_client_without_nat_offers_its_host_candidate(client, settings, tmp_path):
    with nat_setup(client, settings, tmp_path, client_nat=False) as s:
        res = s.run("-k")
        out, log = res.stdout, client.program_log()
        assert res.returncode == 0, out
        assert re.search(spun(FIRST, "done.") + tunnel_up(DEVICE) + "$", out), out
        assert "No server-reflexive" not in out and "STUN" not in out
        assert pings(s.lab)
        assert "[AF_INET]%s:" % s.lab.client_addr in s.lab.server_log()

        [offer] = [body["offer"] for body in s.offers()]
        local = offer["candidates"][0].split(" ")
        assert local[4] == s.lab.client_addr
        assert local[6:8] == ["typ", "host"] and "raddr" not in local
        lines = s.profile_lines()
        assert lines[6] == "lport %s" % local[5]
        [answer] = s.answers()
        remote = answer["candidates"][answer["index"]].split(" ")
        assert lines[4] == "remote %s %s" % (remote[4], remote[5])
        chosen = json_after(log, "Selected local candidate =>")
        assert (chosen["type"], chosen["related_address"], chosen["related_port"]) == ("host", None, None)


def test_request_body_and_guest_flag(client, settings, tmp_path):
    with nat_setup(client, settings, tmp_path, peer_mode="refuse-first") as s:
        res = s.run("-k")
        out = res.stdout
        assert res.returncode == 0, out
        assert "Attempting direct" not in out
        assert re.search(spun(FIRST, "FAILED!") + re.escape(REFUSAL_MESSAGE + "\n") + unable(DEVICE) +
                         spun(AGAIN, "done.") + tunnel_up(DEVICE) + "$", out), out
        assert error_logged(client, REFUSAL_MESSAGE)
        bodies = s.offers()
        assert len(bodies) == 2
        for body in bodies:
            assert list(body) == ["clientID", "peerVC_id", "guest", "offer", "delay"]
            assert body["clientID"].isdigit() and abs(int(body["clientID"]) / 1000 - time.time()) < 3600
            assert (body["peerVC_id"], body["guest"], body["delay"]) == ("vc-101", False, 1)
        assert pings(s.lab)


def test_skip_and_delay_one_second(client, settings, tmp_path):
    with nat_setup(client, settings, tmp_path) as s:
        res = s.run("-k", "-y", "1")
        out, log = res.stdout, client.program_log()
        assert res.returncode == 0, out
        assert re.search(r"^\*\*\* Running in QA environment \*\*\*\n" + spun(FIRST, "done.") +
                         tunnel_up(DEVICE) + "$", out), out
        [(waited, wait_text)] = traces(log, "waiting ")
        assert wait_text == "waiting 1 s before the connectivity checks"
        [(sent, _)] = traces(log, "sending b'Hello!'")
        assert (sent - waited).total_seconds() >= 1


def test_public_device_skips_the_checks(client, settings, tmp_path):
    with nat_setup(client, settings, tmp_path, peer_mode="public") as s:
        res = s.run("-k")
        out, log = res.stdout, client.program_log()
        assert res.returncode == 0, out
        assert re.search(spun(FIRST, "done.") + tunnel_up(DEVICE) + "$", out), out
        assert PUBLIC_WARNING not in out
        assert re.search(r"\]\[vorlanLogger:WARNING\].* >> %s$" % re.escape(PUBLIC_WARNING), log, re.M)
        assert not traces(log, "waiting ") and not traces(log, "sending ")
        lines = s.profile_lines()
        assert lines[4] == "remote %s 1194" % s.lab.device_public
        assert lines[6] == "nobind"
        assert pings(s.lab)


def test_symmetric_nat_fails_three_times(client, settings, tmp_path):
    with nat_setup(client, settings, tmp_path, symmetric=True) as s:
        res = s.run("-k")
        out, log = res.stdout, client.program_log()
        assert res.returncode == 1, out
        attempt = [spun(FIRST, "FAILED!")] + [spun(AGAIN, "FAILED!")] * 2
        expected = "".join(a + failed_checks(DEVICE, i == 2) for i, a in enumerate(attempt))
        assert re.search(expected, out), out
        assert "Connected to" not in out and "Attempting" not in out
        assert [t for _, t in traces(log, "waiting ")] == [
            "waiting %d s before the connectivity checks" % d for d in (2, 5, 10)]
        failure = "Failed to complete Vorlan SASE Client negotiations with %s!" % DEVICE
        assert len(re.findall(r"\]\[vorlanLogger:ERROR\].* >> %s\n.*:ERROR\].* >> ICE connectivity checks"
                              % re.escape(failure), log)) == 3
        assert s.daemons() == []
        assert s.lab.server_log() == ""


@pytest.mark.parametrize("mode", ["hostile-index", "hostile-hostname", "hostile-linefeed"])
def test_hostile_answer_fails_the_attempt(client, settings, tmp_path, mode):
    with nat_setup(client, settings, tmp_path, peer_mode=mode) as s:
        res = s.run("-k", target="VC2000C3")
        out = res.stdout
        assert res.returncode == 1, out
        reason = re.escape("Unusable negotiation answer from %s: " % GUEST) + r"[^\n]*(index|candidate)[^\n]*!\n"
        attempt = [spun(FIRST, "FAILED!")] + [spun(AGAIN, "FAILED!")] * 2
        assert re.search("".join(a + reason + unable(GUEST) for a in attempt) + "$", out), out
        assert "unexpectedly" not in out and "Attempting" not in out
        assert all(body["guest"] is True and body["peerVC_id"] == "vc-201" for body in s.offers())
        lines = s.profile_lines()
        assert lines[4] == "remote %s 1194" % s.lab.device_public
        assert lines[6] == "nobind"


def test_malformed_answers_fail_each_attempt(client, settings, tmp_path):
    line = "1 1 udp 1694498815 203.0.113.20 40000 typ srflx raddr 10.231.72.2 rport 40000"
    good = {"index": 0, "candidates": [line], "username": "abcd", "password": "p" * 22}
    answers = [dict(good, index="0"), {k: v for k, v in good.items() if k != "candidates"},
               dict(good, username=1234)]
    with nat_setup(client, settings, tmp_path, answers=answers) as s:
        res = s.run("-k")
        out = res.stdout
        assert res.returncode == 1, out
        reasons = ["member 'index' is missing or not a position",
                   "member 'candidates' is missing or not a list of candidates",
                   "member 'username' is missing or not an ICE user name fragment"]
        for reason in reasons:
            text = "Unusable negotiation answer from %s: %s!" % (DEVICE, reason)
            assert "  FAILED!\n%s\n" % text in out, out
            assert error_logged(client, text)
        assert "unexpectedly" not in out


def test_interrupt_during_negotiation_frees_everything(client, settings, tmp_path):
    with nat_setup(client, settings, tmp_path) as s:
        args = ["-c", "-u", "alice", "-p", PASSWORD, "-t", "VC1000A1", "-l", "f", "-k", "-y", "30"]
        child = client.spawn_client(args, netns=s.lab.client_ns.name, timeout=NAT_RUN_LIMIT)
        child.expect_exact(FIRST)
        deadline = time.monotonic() + 60
        while not traces(client.program_log(), "waiting ") and time.monotonic() < deadline:
            time.sleep(0.1)
        child.sendintr()
        child.expect(pexpect.EOF)
        child.close()
        assert child.exitstatus == 0
        log = client.program_log()
        assert not traces(log, "sending ")
        assert re.search(r"close\(\) >> Method invoked => .*KeyboardInterrupt", log)
        assert s.daemons() == []
        lines = s.profile_lines()
        assert lines[6] == "nobind"
