"""The relay through the configuration's TURN server, in the NAT lab with
coturn serving TURN (tests/lab/nat_lab.py, relay=True): a client behind a
symmetric NAT, which no punched path gets through to a device behind a home
router, connects through the relay, and the relay forwarder of ours carries
OpenVPN's datagrams. Then what must hold around it: the forwarder ends with
the tunnel, takes datagrams only from OpenVPN's port, never shows the relay
password, and a relay that cannot serve ends the connect with one line.
"""

import contextlib
import json
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import IsolatedClient, client_fixture
from lab.nat_lab import BLACKHOLE_ADDR, RELAY_PASSWORD
from setups import nat_setup, pings

client = client_fixture("vsase-relay", IsolatedClient)

DEVICE = "VC1000A1 (Head Office)"
RELAY = "203.0.113.1:8743"
CONNECTED = "\nConnected to %s.\n" % DEVICE
THROUGH_RELAY = "\nInitiating Vorlan SASE Client negotiations through the relay %s" % RELAY
PUNCHED_FAILURE = "Failed to complete Vorlan SASE Client negotiations with %s!" % DEVICE
LIMIT = 20  # seconds for processes to end; bounds a wait, never asserted


def forwarder_program(client):
    return os.path.realpath(os.path.join(os.path.dirname(client.program), "vorlan-sase-relay"))


def forwarders(client):
    """Pids of live relay forwarders in the client's PID namespace."""
    program = forwarder_program(client)
    space = os.readlink("/proc/%d/ns/pid" % client.init_pid)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            if os.readlink("/proc/%s/exe" % entry) != program:
                continue
            if os.readlink("/proc/%s/ns/pid" % entry) != space:
                continue
            state = re.search(r"^State:\s+(\S)", Path("/proc/%s/status" % entry).read_text(), re.M)
            if state and state.group(1) != "Z":
                found.append(int(entry))
    return found


def wait_gone(probe, limit=LIMIT):
    deadline = time.monotonic() + limit
    while probe() and time.monotonic() < deadline:
        time.sleep(0.1)
    return probe()


def assert_no_allocation_left(s):
    """Every allocation the relay made (its log, with -v) was deleted by the client's side."""
    path = Path(s.lab.workdir, "turnserver.log")

    def undeleted():
        log = path.read_text()
        made = set(re.findall(r"session (\d+): new,", log))
        deleted = set(re.findall(r"session (\d+): refreshed, .*lifetime=0$", log, re.M))
        return made - deleted if made else {"no allocation logged"}
    assert wait_gone(undeleted) == set(), path.read_text()


def relay_log(s):
    path = os.path.join(s.client.state_dir, "relay.log")
    return Path(path).read_text(errors="replace") if os.path.exists(path) else ""


def why(s, res):
    errors = "".join(re.findall(r"^.*:ERROR\].*\n", s.client.program_log(), re.M))
    return res.stdout + errors + relay_log(s)


def run_in_lab(s, args, env_extra=None, timeout=60):
    return s.client.run_client(args, netns=s.lab.client_ns.name, env_extra=env_extra, timeout=timeout)


def assert_relayed(s, res):
    assert res.returncode == 0, why(s, res)
    assert res.stdout.endswith(CONNECTED + "\n"), why(s, res)
    remote = s.profile_lines()[4].split(" ")
    assert remote[1] == "127.0.0.1", s.profile_lines()
    assert pings(s.lab), why(s, res)


@contextlib.contextmanager
def relayed_tunnel(client, settings, tmp_path, relay_settings, *args):
    """A client behind a symmetric NAT connected through the relay (-x)."""
    with nat_setup(client, settings, tmp_path, client_kind="symmetric", relay=True) as s:
        res = s.run("-x", *args, env_extra=relay_settings["good"])
        assert_relayed(s, res)
        yield s, res


def test_relayed_connect_status_and_disconnect(client, settings, tmp_path, relay_settings):
    with relayed_tunnel(client, settings, tmp_path, relay_settings) as (s, res):
        assert THROUGH_RELAY in res.stdout and "direct " not in res.stdout, res.stdout
        [forwarder] = forwarders(client)
        status = Path("/proc/%d/status" % forwarder).read_text()
        nobody = str(__import__("pwd").getpwnam("nobody").pw_uid)
        assert re.search(r"^Uid:\s+%s\s+%s\s+%s\s+%s$" % ((nobody,) * 4), status, re.M), status
        for what in ("cmdline", "environ"):
            assert RELAY_PASSWORD.encode() not in Path("/proc/%d/%s" % (forwarder, what)).read_bytes()
        # The checks' ICE libraries ended with the checks: the forwarder that stays holds none of them.
        maps = Path("/proc/%d/maps" % forwarder).read_text()
        assert "libnice" not in maps and "libglib" not in maps, maps

        text = run_in_lab(s, ["-s"], relay_settings["good"])
        assert "\tRelayed through %s\n" % RELAY in text.stdout, text.stdout
        report = json.loads(run_in_lab(s, ["-s", "-j"], relay_settings["good"]).stdout)
        assert report["path"] == "relayed", report

        res = run_in_lab(s, ["-d"], relay_settings["good"])
        assert res.returncode == 0 and "Disconnected from %s." % DEVICE in res.stdout, res.stdout
        assert wait_gone(s.daemons) == []
        assert wait_gone(lambda: forwarders(client)) == [], relay_log(s)
        assert not os.path.exists(os.path.join(client.state_dir, "relay"))
        assert "the tunnel's daemon ended" in relay_log(s), relay_log(s)
        client.assert_no_secret_in_logs(RELAY_PASSWORD)
        # Every allocation made (the connect's test and the tunnel's) was deleted at the relay.
        assert_no_allocation_left(s)


def test_relay_after_three_failed_negotiations(client, settings, tmp_path, relay_settings):
    # Only the negotiation after which nothing more is tried says " Exiting ...".
    with nat_setup(client, settings, tmp_path, client_kind="symmetric", relay=True) as s:
        res = s.run("-k", env_extra=relay_settings["good"])
        assert_relayed(s, res)
        assert res.stdout.count(PUNCHED_FAILURE + "\n") == 3, res.stdout
        assert "Exiting ..." not in res.stdout, res.stdout
        assert res.stdout.count(THROUGH_RELAY.replace("Initiating", "Initiating another attempt at")) == 1


def test_forwarder_refuses_datagrams_from_another_local_port(client, settings, tmp_path, relay_settings):
    with relayed_tunnel(client, settings, tmp_path, relay_settings) as (s, _):
        listen = int(s.profile_lines()[4].split(" ")[2])
        sender = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                  "[s.sendto(b'not from OpenVPN', ('127.0.0.1', %d)) for _ in range(3)]" % listen)
        s.lab.client_ns.run(["python3", "-c", sender])
        assert pings(s.lab)
        run_in_lab(s, ["-d"], relay_settings["good"])
        assert wait_gone(lambda: forwarders(client)) == []
        log = relay_log(s)
        assert re.search(r"refused 3 datagrams that did not come from OpenVPN's port", log), log
        assert re.search(r"refused 3 from local ports", log), log


def test_interrupt_of_a_watched_relayed_tunnel_leaves_nothing(client, settings, tmp_path, relay_settings):
    with nat_setup(client, settings, tmp_path, client_kind="symmetric", relay=True) as s:
        out_path = tmp_path / "watcher.out"
        args = ["-c", "-w", "-x", "-u", "alice", "-p", __import__("harness").PASSWORD, "-t", "VC1000A1"]
        with open(out_path, "w") as out:
            proc = subprocess.Popen(client.command(args), env=client.env(relay_settings["good"]),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        client._procs.append(proc)
        deadline = time.monotonic() + 90
        while "Watching the tunnel" not in out_path.read_text() and time.monotonic() < deadline:
            assert proc.poll() is None, out_path.read_text()
            time.sleep(0.2)
        assert forwarders(client) and s.daemons(), out_path.read_text()
        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C reaches the terminal's process group
        assert proc.wait(LIMIT) == 0, out_path.read_text()
        assert wait_gone(s.daemons) == []
        assert wait_gone(lambda: forwarders(client)) == [], relay_log(s)
        assert_no_allocation_left(s)


def test_interrupt_during_the_relayed_negotiation_leaves_nothing(client, settings, tmp_path,
                                                                 relay_settings):
    with nat_setup(client, settings, tmp_path, client_kind="symmetric", relay=True) as s:
        args = ["-c", "-x", "-y", "10", "-u", "alice", "-p", __import__("harness").PASSWORD,
                "-t", "VC1000A1"]
        proc = subprocess.Popen(client.command(args), env=client.env(relay_settings["good"]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                                start_new_session=True)
        client._procs.append(proc)
        # The forwarder waits its 10 s before the checks meanwhile.
        deadline = time.monotonic() + 30
        while not forwarders(client) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert forwarders(client)
        time.sleep(1)
        os.killpg(proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=LIMIT)
        assert wait_gone(lambda: forwarders(client)) == [], out + relay_log(s)
        assert wait_gone(s.daemons) == []
        assert_no_allocation_left(s)


@pytest.mark.parametrize("case", ["wrong-credentials", "unreachable"])
def test_a_relay_that_cannot_serve_ends_the_connect_with_one_line(client, settings, tmp_path,
                                                                  relay_settings, case):
    options = {"blackhole": True} if case == "unreachable" else {}
    with nat_setup(client, settings, tmp_path, client_kind="symmetric", relay=True, **options) as s:
        relay = RELAY
        if case == "unreachable":
            cfg = client.read_config()
            cfg["QA"]["turn"]["host"] = BLACKHOLE_ADDR
            client.write_config(cfg)
            relay = "%s:8743" % BLACKHOLE_ADDR
        env = relay_settings["wrong" if case == "wrong-credentials" else "good"]
        res = s.run("-x", env_extra=env)
        line = {"wrong-credentials": "The relay %s refused the credentials of the installation settings (401 "
                                     % relay,
                "unreachable": "The relay %s cannot be reached (no answer within 5 s)!" % relay}[case]
        assert res.returncode == 1, why(s, res)
        assert "\n" + line in res.stdout, why(s, res)
        assert res.stdout.rstrip().splitlines()[-1].startswith(line), res.stdout
        assert s.daemons() == [] and forwarders(client) == []
        client.assert_no_secret_in_logs(RELAY_PASSWORD)


def start_watcher(client, env, out_path, *args):
    command = client.command(["-c", "-w", "-x", "-l", "f", "-u", "alice", "-p",
                              __import__("harness").PASSWORD, "-t", "VC1000A1", *args])
    with open(out_path, "w") as out:
        proc = subprocess.Popen(command, env=client.env(env), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
    client._procs.append(proc)
    return proc


def wait_output(proc, out_path, text, count=1, limit=120):
    deadline = time.monotonic() + limit
    while out_path.read_text().count(text) < count and time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        time.sleep(0.2)
    return out_path.read_text().count(text) >= count


def test_watcher_moves_a_relayed_tunnel_to_another_network(client, settings, tmp_path, relay_settings):
    # The old allocation dies with the old network; the repair negotiates
    # through the relay again from the new one, with a new forwarder.
    # The device takes any MAC: the new network's interface has another one.
    with nat_setup(client, settings, tmp_path, client_kind="symmetric", relay=True, strict_mac=False) as s:
        out_path = tmp_path / "watcher.out"
        proc = start_watcher(client, relay_settings["good"], out_path)
        assert wait_output(proc, out_path, "Watching the tunnel"), out_path.read_text()
        [before] = forwarders(client)
        s.lab.move_client()
        assert wait_output(proc, out_path, " is up again."), out_path.read_text() + relay_log(s)
        assert s.profile_lines()[4].split(" ")[1] == "127.0.0.1"
        assert pings(s.lab), out_path.read_text()
        after = forwarders(client)
        assert len(after) == 1 and after != [before], (before, after)
        # SIGTERM to the program itself (nsenter, its parent, would die of it).
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            os.kill(int(f.read().split()[0]), signal.SIGTERM)
        assert proc.wait(LIMIT) == 0, out_path.read_text()
        assert wait_gone(s.daemons) == [] and wait_gone(lambda: forwarders(client)) == []


@pytest.mark.parametrize("credentials, status, verdict", [("good", "ok", "likely"),
                                                           ("wrong", "problem", "unlikely")])
def test_check_tries_the_relay(client, settings, tmp_path, relay_settings, credentials, status, verdict):
    with nat_setup(client, settings, tmp_path, client_kind="symmetric", relay=True, stun_alt=True) as s:
        res = run_in_lab(s, ["-n", "-j"], relay_settings[credentials])
        report = json.loads(res.stdout)
        assert report["relay"]["status"] == status, report["relay"]
        assert report["relay"]["configured"] is True
        assert report["natMapping"]["behaviour"] == "endpoint-dependent", report["natMapping"]
        assert report["natTraversal"]["verdict"] == verdict, report["natTraversal"]
        if verdict == "likely":
            assert report["natTraversal"]["reason"].startswith("through the relay %s" % RELAY), report
        else:
            assert "refused the credentials" in report["relay"]["detail"], report["relay"]
        assert forwarders(client) == []
        client.assert_no_secret_in_logs(RELAY_PASSWORD)


def test_check_without_a_relay_configured(client, settings, tmp_path):
    with nat_setup(client, settings, tmp_path, client_kind="symmetric", relay=True, stun_alt=True) as s:
        report = json.loads(run_in_lab(s, ["-n", "-j"]).stdout)
        assert report["relay"]["status"] == "unknown" and report["relay"]["configured"] is False, report
        assert report["natTraversal"]["verdict"] == "unlikely", report
