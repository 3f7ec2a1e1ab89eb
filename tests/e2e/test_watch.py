"""The watcher (-c -w) through the real program: a real OpenVPN server, real
NATs, faults made in the lab while the watcher runs, and what it repairs.

One table: each row makes one fault and names what must follow.
"""

import contextlib
import copy
import json
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import (PASSWORD, UNRECOVERABLE, IsolatedClient, client_fixture, ensure_account, harness_for,
                     process_space, worker_account)
from setups import gateway_setup, nat_setup, pings, tunnel_setup

client = client_fixture("vsase-watch", IsolatedClient)
# The machine-wide record of the one watcher, in the process space's own /run.
RECORD = "/run/vorlan-sase/watch.json"
SILENT = "Nothing came through the tunnel: repairing the tunnel to "

WATCHING = "Watching the tunnel to "
UP_AGAIN = " is up again."
FAILED = "The repair failed: "
AUTH_FAILURE = "Authentication failure! Please check your username/password and retry."
LIMIT = 90  # seconds; bounds the waits, never asserted
UDP6_REFUSAL = ("\nCannot attempt Vorlan SASE Client negotiations via IPv6: NAT traversal needs IPv4.\n"
                "VPN User protocol on VC1000A1 (Head Office) needs to be set to UDP or UDP4! Exiting ...\n")
# A certificate in form only: OpenVPN cannot load it and gives up at once.
FORM_ONLY_CA = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"


class Watcher:
    """The program run with -c -w in the background, its output in a file."""

    def __init__(self, client, args, out_path, env_extra=None):
        self.client = client
        self.out_path = out_path
        with open(out_path, "w") as out:
            self.proc = subprocess.Popen(client.command(["-c", "-w", "-l", "f", *args]),
                                         env=client.env(env_extra), stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        client._procs.append(self.proc)

    def output(self):
        return Path(self.out_path).read_text(errors="replace")

    def wait_for(self, text, count=1, limit=LIMIT):
        """Until text stands count times in the output; False when the
        watcher ended first or the limit passed."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.output().count(text) >= count:
                return True
            if self.proc.poll() is not None:
                return self.output().count(text) >= count
            time.sleep(0.2)
        return False

    def wait(self, limit=LIMIT):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            return None

    def pid(self):
        """The program's own pid (nsenter, which the Popen started, is its parent)."""
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
            return int(f.read().split()[0])

    def inner_pid(self):
        """The program's pid as its own PID namespace numbers it."""
        return ns_pid(self.pid())

    def footprint(self):
        """Open files, resident memory (kB) and child processes."""
        pid = self.pid()
        fds = len(os.listdir("/proc/%d/fd" % pid))
        rss = int(re.search(r"VmRSS:\s+(\d+)", Path("/proc/%d/status" % pid).read_text()).group(1))
        children = Path("/proc/%d/task/%d/children" % (pid, pid)).read_text().split()
        return fds, rss, len(children)


def ns_pid(host_pid):
    """A process's number inside its PID namespace (the last of NSpid)."""
    return int(re.search(r"NSpid:\s+([\d\s]+)\n", Path("/proc/%d/status" % host_pid).read_text())
               .group(1).split()[-1])


def record_exists(client):
    return subprocess.run(client.inside(["test", "-e", RECORD])).returncode == 0


def status_json(client):
    res = client.run_client(["-s", "-j"], timeout=LIMIT)
    return json.loads(res.stdout[res.stdout.index("{"):])


def kill_daemon(setup, sig=signal.SIGKILL):
    for pid in setup.daemons():
        os.kill(pid, sig)


def tunnel_pings(setup):
    return setup.pings() if hasattr(setup, "pings") else pings(setup.lab)


def pings_within(setup, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if tunnel_pings(setup):
            return True
    return False


def move_client(setup, watcher):
    setup.lab.move_client()


def client_router_renumbered(setup, watcher):
    """The client's router gets a new public address: nothing changes on the
    client, the punched path is dead, only the silence tells."""
    setup.lab.renumber_router("client")
    assert watcher.wait_for(SILENT), watcher.output()


def device_router_renumbered(setup, watcher):
    setup.lab.renumber_router("device")
    assert watcher.wait_for(SILENT), watcher.output()


def server_restarts_silently(setup, watcher):
    """The device's server dies without a word (a power cut) and comes back:
    it knows the client's session no more and drops what it sends, so
    nothing comes back through the direct tunnel."""
    setup.lab.server.proc.kill()
    setup.lab.server.proc.wait()
    setup.lab.server.proc = None
    setup.lab.server.start()
    assert watcher.wait_for(SILENT), watcher.output()


def change_address(setup, watcher):
    """The client's address changes; the old one, and its routes, go."""
    ns = setup.lab.client
    ns.ip("addr", "del", setup.lab.client_addr + "/24", "dev", "eth0")
    ns.addr("eth0", "10.213.7.3/24")
    ns.route("default", via=setup.lab.server_addr)


def restart_server(setup, watcher):
    setup.lab.server.stop()
    time.sleep(2)
    setup.lab.server.start()


def gateway_down_for_a_while(setup, watcher):
    """The gateway refuses every connection through the first repair attempt."""
    rule = ["OUTPUT", "-p", "tcp", "--dport", str(setup.gateway.port),
            "-j", "REJECT", "--reject-with", "tcp-reset"]
    setup.lab.client.iptables("-I", *rule)
    kill_daemon(setup)
    assert watcher.wait_for(FAILED), watcher.output()
    setup.lab.client.iptables("-D", *rule)


def refuse_login_then_kill_daemon(setup, watcher):
    setup.lab.set_accounts({"alice": "another password"})
    kill_daemon(setup)


def device_info_then_kill_daemon(info):
    """The gateway now answers for the device with info; the daemon dies,
    and the reconnect asks the gateway about the device again."""
    def fault(setup, watcher):
        scenario = copy.deepcopy(setup.gateway.scenario)
        scenario["deviceInfo"]["vc-101"] = info
        setup.gateway.set_scenario(scenario)
        kill_daemon(setup)
    fault.__name__ = "device_%s_then_kill_daemon" % ("refused" if "error" in info else "offline")
    return fault


def disconnect_during_repair(setup, watcher):
    """-d while the repair waits for a server that does not answer."""
    setup.lab.server.stop()
    kill_daemon(setup)
    assert watcher.wait_for("repairing the tunnel"), watcher.output()
    # A status meanwhile says so and leaves the watcher's daemon alone.
    res = setup.client.run_client(["-s"], timeout=LIMIT)
    assert "\tBeing repaired: the tunnel to VC1000A1 (Head Office) is not up yet\n" in res.stdout, res.stdout
    assert re.search(r"\tWatched by process \d+: being repaired, 0 repairs\n", res.stdout), res.stdout
    assert watcher.proc.poll() is None
    res = setup.client.run_client(["-d"], timeout=LIMIT)
    assert res.returncode == 0, res.stdout
    assert "Disconnected from VC1000A1 (Head Office)." in res.stdout, res.stdout


def device_turns_udp6(setup, watcher):
    """The device now serves udp6, on a profile whose direct start fails at
    once: the reconnect refuses the negotiation as a connect does, and the
    repair fails and waits for its next attempt."""
    scenario = copy.deepcopy(setup.gateway.scenario)
    for config in scenario["vpnConfig"].values():
        config.update(Protocol="udp6", CACertificate=FORM_ONLY_CA)
    setup.gateway.set_scenario(scenario)
    kill_daemon(setup)
    assert watcher.wait_for(FAILED), watcher.output()
    assert UDP6_REFUSAL + "\n[" in watcher.output(), watcher.output()
    assert FAILED + "the tunnel did not come up; next attempt in 5 s.\n" in watcher.output(), watcher.output()
    assert "Initiating" not in watcher.output(), watcher.output()
    assert setup.gateway.requests("vc/vpn/remote-candidates") == []
    assert watcher.proc.poll() is None
    res = setup.client.run_client(["-d"], timeout=LIMIT)
    assert res.returncode == 0, res.stdout


# The sanitizer build keeps freed memory in quarantine (256 MB), so that its
# resident size grows with every allocation, freed or not: a footprint that
# must stay flat is read with the quarantine off (leaks still show).
FLAT_MEMORY = {"ASAN_OPTIONS": "quarantine_size_mb=0"}


def twenty_repairs(setup, watcher):
    """OpenVPN told to restart its connection 20 times; the watcher repairs
    each, and what it holds (files, memory, children) stays flat (run with
    FLAT_MEMORY, see there)."""
    first = None
    for done in range(1, 21):
        kill_daemon(setup, signal.SIGUSR1)
        assert watcher.wait_for(UP_AGAIN, count=done), watcher.output()
        if done == 2:
            first = watcher.footprint()
    fds, rss, children = watcher.footprint()
    assert (fds, children) == first[::2], (first, (fds, rss, children))
    assert rss - first[1] < 8 * 1024, (first, rss)


REPAIRED = "repaired"
REPAIRED_ONCE = "repaired once"  # and the watcher counts exactly that one repair
ROWS = [
    # lab, fault, outcome: REPAIRED, REPAIRED_ONCE, or (status, text of the output)
    ("nat", move_client, REPAIRED),
    ("nat", client_router_renumbered, REPAIRED_ONCE),
    ("nat", device_router_renumbered, REPAIRED_ONCE),
    ("direct", server_restarts_silently, REPAIRED_ONCE),
    ("direct", change_address, REPAIRED),
    ("notifying", restart_server, REPAIRED),
    ("direct", gateway_down_for_a_while, REPAIRED),
    ("direct", refuse_login_then_kill_daemon, (UNRECOVERABLE, AUTH_FAILURE)),
    # The device no longer the account's: nothing to wait for. Offline: it may come back.
    ("direct", device_info_then_kill_daemon({"error": True, "data": {"message": "No such device"}}),
     (UNRECOVERABLE, "No such device")),
    ("direct", device_info_then_kill_daemon({"online": False, "status": 4}), (1, " is offline!")),
    ("direct", disconnect_during_repair, (0, "\nDisconnected from VC1000A1 (Head Office).")),
    ("direct", device_turns_udp6, (0, "\nDisconnected from VC1000A1 (Head Office).")),
    ("direct", twenty_repairs, REPAIRED),
]


@contextlib.contextmanager
def lab_for(kind, client, settings, tmp_path):
    if kind == "nat":
        # The moved client has another MAC: the device takes any.
        with nat_setup(client, settings, tmp_path, strict_mac=False) as setup:
            process_space(setup.lab.net, setup.lab.client_ns, client)
            yield setup
    else:
        with tunnel_setup(client, settings, tmp_path, exit_notify=kind == "notifying") as setup:
            yield setup


@pytest.mark.parametrize("kind, fault, outcome", ROWS, ids=[f.__name__ for _, f, _ in ROWS])
def test_watcher_after_fault(client, settings, tmp_path, kind, fault, outcome):
    with lab_for(kind, client, settings, tmp_path) as setup:
        # The NAT lab's direct target never answers: straight to the negotiation.
        skip = ["-k"] if kind == "nat" else []
        watcher = Watcher(client, ["-u", "alice", "-p", PASSWORD, "-t", "VC1000A1", *skip],
                          str(tmp_path / "watcher.out"), FLAT_MEMORY if fault is twenty_repairs else None)
        assert watcher.wait_for(WATCHING), watcher.output()
        offers = len(setup.offers()) if kind == "nat" else 0
        fault(setup, watcher)
        if outcome in (REPAIRED, REPAIRED_ONCE):
            assert watcher.wait_for(UP_AGAIN), watcher.output()
            assert pings_within(setup, 20), watcher.output()
            if kind == "nat":
                assert len(setup.offers()) > offers
                assert "[AF_INET]%s:" % setup.lab.client_public in setup.lab.server_log()
            if outcome == REPAIRED_ONCE:
                watch = status_json(client)["watch"]
                assert (watch["state"], watch["repairs"], watch["lastError"]) == ("up", 1, None), watch
                assert watcher.output().count(UP_AGAIN) == 1, watcher.output()
            client.run_client(["-d"], timeout=LIMIT)
            assert watcher.wait() == 0, watcher.output()
        else:
            status, text = outcome
            assert watcher.wait() == status, watcher.output()
            assert text in watcher.output()
        assert not setup.wait_no_daemon()
        assert not record_exists(client)


def test_status_connect_and_sigterm_beside_a_watcher(client, settings, tmp_path):
    with tunnel_setup(client, settings, tmp_path) as setup:
        watcher = Watcher(client, ["-u", "alice", "-p", PASSWORD, "-t", "VC1000A1"],
                          str(tmp_path / "watcher.out"))
        assert watcher.wait_for(WATCHING), watcher.output()
        assert ('\nWatching the tunnel to VC1000A1 (Head Office); press Ctrl-C or run '
                '"vorlan-sase -d" to disconnect.\n') in watcher.output()
        # A watched tunnel is kept up on purpose: a pushed "inactive" would end it again and again.
        assert Path(setup.profile).read_text().endswith('\npull-filter ignore "inactive"\n')

        # Between repairs the lock is free: status and version work.
        res = setup.run("-s")
        assert res.returncode == 0 and "\tConnected to VC1000A1 (Head Office)\n" in res.stdout
        assert re.search(r"\n\tWatched by process \d+: up, 0 repairs\n", res.stdout), res.stdout
        status = json.loads(setup.run("-s", "-j", env_line="").stdout)
        watch = status["watch"]
        assert list(watch) == ["pid", "state", "repairs", "lastRepair", "lastError", "nextAttempt"], watch
        assert isinstance(watch["pid"], int) and watch["pid"] == watcher.inner_pid()
        assert (watch["state"], watch["repairs"], watch["lastRepair"], watch["lastError"],
                watch["nextAttempt"]) == ("up", 0, None, None, None)
        assert "already running" not in client.run_client(["-v"]).stdout

        # A second connect would fight the watcher over the tunnel.
        res = setup.connect("-t", "VC1000A1", env_line="")
        assert res.returncode == 1, res.stdout
        assert re.search(r"^The watcher \(process \d+\) keeps the Vorlan SASE Client connection up; "
                         r'run "vorlan-sase -d" first to end it.\n$', res.stdout), res.stdout
        assert watcher.proc.poll() is None and setup.pings()

        # SIGTERM (as Ctrl-C) disconnects and ends the watcher with status 0.
        os.kill(watcher.pid(), signal.SIGTERM)
        assert watcher.wait() == 0, watcher.output()
        assert watcher.output().endswith("\nDisconnected from VC1000A1 (Head Office).\n")
        assert not setup.wait_no_daemon()
        assert json.loads(setup.run("-s", "-j", env_line="").stdout)["watch"] is None


@pytest.mark.parametrize("args, message", [
    ([], "A watcher without a terminal needs remembered credentials: connect once with -r.\n"),
    (["-u", "alice", "-p", PASSWORD], "A watcher without a terminal needs a stored device: connect once with -t.\n"),
], ids=["no remembered credentials", "no stored device"])
def test_watcher_without_terminal_never_prompts(client, settings, tmp_path, args, message):
    with gateway_setup(client, settings, tmp_path) as setup:
        res = setup.run("-c", "-w", *args)
        assert (res.returncode, res.stdout) == (UNRECOVERABLE, message)
        assert setup.gateway.requests() == []


@pytest.fixture
def other_user(client_program, settings, client):
    """A second user of the same machine: its runs in the client's process space."""
    account = ensure_account(worker_account("vsase-watch2"))
    with harness_for(client_program, account, settings, IsolatedClient) as other:
        yield other


def test_one_watcher_per_machine(client, other_user, settings, tmp_path):
    """Another user's -c -w is refused while the first user's watcher lives;
    that user's -s and -d see it; the first watcher is left alone meanwhile."""
    with tunnel_setup(client, settings, tmp_path) as setup:
        other_user.init_pid = client.init_pid
        watcher = Watcher(client, ["-u", "alice", "-p", PASSWORD, "-t", "VC1000A1"],
                          str(tmp_path / "watcher.out"))
        assert watcher.wait_for(WATCHING), watcher.output()
        requests = len(setup.gateway.requests())
        refused = other_user.run_client(["-c", "-w", "-u", "alice", "-p", PASSWORD, "-t", "VC1000A1"],
                                        timeout=LIMIT)
        assert refused.returncode == 1, refused.stdout
        assert refused.stdout == (
            'The watcher (process %d of user %s) keeps the Vorlan SASE Client connection up; '
            'run "vorlan-sase -d" first to end it.\n' % (watcher.inner_pid(), client.account.pw_name)), refused.stdout
        assert len(setup.gateway.requests()) == requests
        # The first watcher keeps its tunnel, untouched.
        time.sleep(15)
        assert setup.pings() and watcher.proc.poll() is None
        seen = other_user.run_client(["-s"], timeout=LIMIT).stdout
        assert "\tWatched by process %d of user %s: up, 0 repairs\n" % (
            watcher.inner_pid(), client.account.pw_name) in seen, seen
        assert status_json(client)["watch"]["repairs"] == 0
        assert "repairing" not in watcher.output(), watcher.output()
        # The tunnel is the machine's: any user's disconnect ends it, watcher and all.
        res = other_user.run_client(["-d"], timeout=LIMIT)
        assert res.returncode == 0, res.stdout
        assert watcher.wait() == 0, watcher.output()
        assert not setup.wait_no_daemon()
        assert not record_exists(client)


def stale_record(client, tmp_path, pid, start):
    record = {"pid": pid, "start": start, "boot": Path("/proc/sys/kernel/random/boot_id").read_text().strip(),
              "uid": 0, "user": client.account.pw_name, "profile": "/var/lib/vorlan-sase/x/y.ovpn", "state": "up",
              "repairs": 0, "last": None, "lastError": None, "nextAttempt": None}
    subprocess.run(client.inside(["sh", "-c", "mkdir -p -m 700 /run/vorlan-sase && cat > " + RECORD]),
                   input=json.dumps(record), text=True, check=True)


@pytest.mark.parametrize("taken_by", ["another program", "a later process"])
def test_stale_record_whose_number_is_taken(client, settings, tmp_path, taken_by):
    """The record names a number another root process now has: the connect
    goes ahead, and a disconnect leaves that process alone."""
    with tunnel_setup(client, settings, tmp_path) as setup:
        holder = subprocess.Popen(client.inside(["sleep", "300"]), start_new_session=True)
        client._procs.append(holder)
        deadline = time.monotonic() + 10
        while not Path("/proc/%d/task/%d/children" % (holder.pid, holder.pid)).read_text().split():
            assert time.monotonic() < deadline
            time.sleep(0.05)
        host_pid = int(Path("/proc/%d/task/%d/children" % (holder.pid, holder.pid)).read_text().split()[0])
        start = int(Path("/proc/%d/stat" % host_pid).read_text().rsplit(")", 1)[1].split()[19])
        # The program's own file at a later start: the number changed hands.
        stale_record(client, tmp_path, ns_pid(host_pid), start if taken_by == "another program" else start + 1)
        res = setup.connect("-t", "VC1000A1")
        assert res.returncode == 0 and "succeeded." in res.stdout, res.stdout
        assert "keeps the Vorlan SASE Client connection up" not in res.stdout
        assert "Watched by" not in setup.run("-s").stdout
        res = setup.run("-d")
        assert res.returncode == 0 and "Disconnected from VC1000A1 (Head Office)." in res.stdout, res.stdout
        assert holder.poll() is None and os.path.exists("/proc/%d" % host_pid)
        assert not setup.wait_no_daemon()


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGQUIT], ids=["SIGHUP", "SIGQUIT"])
def test_hangup_and_quit_end_the_watcher_as_sigterm_does(client, settings, tmp_path, sig):
    with tunnel_setup(client, settings, tmp_path) as setup:
        watcher = Watcher(client, ["-u", "alice", "-p", PASSWORD, "-t", "VC1000A1"],
                          str(tmp_path / "watcher.out"))
        assert watcher.wait_for(WATCHING), watcher.output()
        assert record_exists(client)
        os.kill(watcher.pid(), sig)
        assert watcher.wait() == 0, watcher.output()
        assert watcher.output().endswith("\nDisconnected from VC1000A1 (Head Office).\n"), watcher.output()
        assert not setup.wait_no_daemon()
        assert not record_exists(client)
        assert status_json(client)["watch"] is None
