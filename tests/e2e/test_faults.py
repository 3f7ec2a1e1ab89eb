"""Sudden death and hostile conditions through the real program, in the lab
with a real OpenVPN server: SIGKILL at random moments of a connect, a
disconnect, a clear and a login that keeps the user logged in; the OpenVPN
daemon killed while the client watches it; the gateway closing the
connection in the middle of an answer; a full disk; SIGINT at every prompt.
After each, the files the user keeps parse, nothing saved is lost, no lock
is held and the next run works.

The kill moments come from a fixed seed (VORLAN_FAULT_SEED overrides it),
printed with the figures of the run.
"""

import contextlib
import fcntl
import json
import os
import random
import signal
import subprocess
import time
from pathlib import Path

import pexpect
import pytest

from harness import PASSWORD, IsolatedClient, client_fixture
from lab.fake_gateway import decipher, encipher
from setups import EXIT_LIMIT, RUN_LIMIT, gateway_setup, tunnel_setup

SEED = int(os.environ.get("VORLAN_FAULT_SEED", "1215"))
# Kills per phase: 52 in all.
KILLS = {"connect": 14, "disconnect": 12, "clear": 12, "login": 14}
HEAD = {"VC_id": "vc-101", "VCName": "Head Office", "SerialNum": "VC1000A1", "conType": "VPNUser"}
BRANCH = {"VC_id": "vc-102", "VCName": "Branch", "SerialNum": "VC1000B2", "conType": "VPN"}
LOGIN = "account/login-sase-user"
START_LIMIT = 10  # seconds for the program to appear under nsenter; bounds a wait

# An account of its own, so that these runs never share a home with another
# suite's runs.
client = client_fixture("vsase-fault", IsolatedClient)


def program_pid(proc):
    """The program's PID: nsenter, which the harness runs, waits for it as its child."""
    children = "/proc/%d/task/%d/children" % (proc.pid, proc.pid)
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline and proc.poll() is None:
        with contextlib.suppress(OSError):
            found = Path(children).read_text().split()
            if found:
                return int(found[0])
        time.sleep(0.005)
    return None


def killed_run(client, args, input_text, delay):
    """Starts a run and sends its program SIGKILL after delay seconds. True
    when the kill ended it; False when it had ended before."""
    proc = subprocess.Popen(client.command(["-l", "f", *args]), env=client.env(), text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    client._procs.append(proc)
    pid = program_pid(proc)
    if input_text:
        with contextlib.suppress(BrokenPipeError):
            proc.stdin.write(input_text)
            proc.stdin.flush()
    time.sleep(delay)
    if pid is not None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    proc.communicate(timeout=RUN_LIMIT)
    # nsenter ends itself with the signal that ended the program.
    return proc.returncode == -signal.SIGKILL


def unlocked(path):
    """True when nobody holds the file's lock (or it does not exist)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def config_state(client):
    """"absent", or the saved choices of config.json; fails unless it parses."""
    if not os.path.exists(client.config_file):
        return "absent"
    text = Path(client.config_file).read_text()
    if text == "":
        return "empty"
    cfg = json.loads(text)
    return {key: cfg.get(key) for key in ("env", "connectTo", "rememberMe", "QA")}


def creds_state(client):
    """"absent", "empty", or "valid" when the file holds alice and her password."""
    if not os.path.exists(client.creds_file):
        return "absent"
    text = Path(client.creds_file).read_text()
    if text == "":
        return "empty"
    user_word, cipher_word = text.split()
    assert user_word.startswith("alice")
    assert decipher(client.settings["secretKeys"]["QA"], cipher_word) == PASSWORD
    return "valid"


def settle_daemons(s):
    """A daemon that a kill left behind may only be one whose tunnel comes
    up; returns "none", "up" or "stray"."""
    deadline = time.monotonic() + EXIT_LIMIT
    while time.monotonic() < deadline:
        if not s.daemons():
            return "none"
        if s.tunnel_address():
            return "up"
        time.sleep(0.2)
    return "stray"


def remember_files(client, gateway, connect_to, remember):
    client.write_qa_config(gateway, connectTo=connect_to, rememberMe=remember)
    if remember:
        client.write_user_file(client.creds_file, "alice525400123456\n" +
                               encipher(client.settings["secretKeys"]["QA"], PASSWORD) + "\n")
    elif os.path.exists(client.creds_file):
        os.unlink(client.creds_file)


class Phase:
    """One kind of run to kill: how to prepare for it, the run, the states
    that count as old or new, and the run that tidies up after it."""

    def __init__(self, name, s):
        self.name, self.s, self.client = name, s, s.client

    def prepare(self):
        c, gw = self.client, self.s.gateway
        if self.name == "connect":
            remember_files(c, gw, HEAD, False)
        elif self.name == "disconnect":
            remember_files(c, gw, HEAD, True)
            assert self.s.run("-c", "-t", "VC1000A1").returncode == 0
        elif self.name == "clear":
            remember_files(c, gw, HEAD, True)
        else:
            remember_files(c, gw, HEAD, False)
        self.before = config_state(c)

    def run(self):
        """The arguments and the typed input of the run."""
        return {"connect": (["-c", "-u", "alice", "-p", PASSWORD, "-t", "VC1000B2"], ""),
                "disconnect": (["-d"], "n\n"),
                "clear": (["-a"], ""),
                "login": (["-c"], "n\nalice\n%s\ny\n\n" % PASSWORD)}[self.name]

    def check(self):
        """The files after a kill; returns (config outcome, credentials outcome)."""
        c = self.client
        assert unlocked(c.config_file) and unlocked(c.creds_file)
        cfg, creds = config_state(c), creds_state(c)
        if self.name == "clear":
            # Cleared or not yet: each file is gone or as it was.
            assert cfg in ("absent", self.before), cfg
            assert creds in ("absent", "valid"), creds
        else:
            assert cfg not in ("absent", "empty"), cfg
            new = dict(self.before)
            if self.name == "connect":
                new["connectTo"] = BRANCH
            if self.name == "login":
                new["rememberMe"] = True
            assert cfg in (self.before, new), cfg
            if cfg["rememberMe"]:
                assert creds == "valid", creds
        outcome = "absent" if cfg == "absent" else "old" if cfg == self.before else "new"
        return outcome, creds

    def tidy(self):
        """The next run works: the tunnel is taken down and no daemon stays."""
        if self.name == "clear":
            res = self.s.run("-s", env_line="")
        else:
            res = self.s.run("-d", input_text="y\n", env_line="")
        assert res.returncode == 0, res.stdout
        assert self.s.wait_no_daemon() == []


def calibrate(phase):
    """The length of one run of the phase, not killed: the kill moments are
    drawn from it. Never asserted."""
    phase.prepare()
    args, text = phase.run()
    start = time.monotonic()
    res = phase.client.run_client(["-l", "f", *args], input_text=text, timeout=RUN_LIMIT)
    took = time.monotonic() - start
    assert res.returncode == 0, res.stdout
    phase.tidy()
    return took


def test_sigkill_at_random_moments_loses_nothing(client, settings, tmp_path, capsys):
    rng = random.Random(SEED)
    figures = {}
    with tunnel_setup(client, settings, tmp_path) as s:
        for name, kills in KILLS.items():
            phase = Phase(name, s)
            length = calibrate(phase)
            tally = {"kills": 0, "ended first": 0, "old": 0, "new": 0, "absent": 0,
                     "daemon up": 0, "creds": {}}
            while tally["kills"] < kills:
                phase.prepare()
                args, text = phase.run()
                if not killed_run(client, args, text, rng.uniform(0, length)):
                    tally["ended first"] += 1
                    phase.tidy()
                    continue
                tally["kills"] += 1
                outcome, creds = phase.check()
                tally[outcome] += 1
                tally["creds"][creds] = tally["creds"].get(creds, 0) + 1
                daemons = settle_daemons(s)
                assert daemons != "stray", "an OpenVPN daemon without a tunnel outlived the kill"
                tally["daemon up"] += daemons == "up"
                phase.tidy()
            figures[name] = dict(tally, seconds=round(length, 1))
    with capsys.disabled():
        print("\nSIGKILL figures (seed %d):" % SEED)
        for name, tally in figures.items():
            print("  %-10s %s" % (name, json.dumps(tally)))
    assert sum(t["kills"] for t in figures.values()) >= 50


# --- the daemon, the gateway, the disk -------------------------------------------

def test_daemon_killed_while_the_client_watches(client, settings, tmp_path):
    # A silent TCP server: the client would wait its whole time for an answer.
    with tunnel_setup(client, settings, tmp_path, proto="tcp", start=False) as s:
        remember_files(client, s.gateway, HEAD, False)
        before = config_state(client)
        child = client.spawn_client(["-c", "-u", "alice", "-p", PASSWORD, "-t", "VC1000A1", "-l", "f"],
                                    timeout=RUN_LIMIT)
        child.expect_exact("Attempting direct VPN connection to VC1000A1 (Head Office) ...  ")
        for pid in s.wait_detached(START_LIMIT):
            os.kill(pid, signal.SIGKILL)
        child.expect(pexpect.EOF)
        child.close()
        seen = child.before
        assert "FAILED!" in seen and "TIMEOUT!" not in seen, seen
        assert "Vorlan SASE Client connection terminated unexpectedly!" in seen, seen
        assert child.exitstatus == 1
        assert s.wait_no_daemon() == []
        assert config_state(client) == before
        assert s.run("-s", env_line="").returncode == 0


@pytest.mark.parametrize("route, args", [
    (LOGIN, ["-c", "-u", "alice", "-p", PASSWORD]),
    ("vc/get", ["-c", "-u", "alice", "-p", PASSWORD, "-t", "VC1000B2"]),
    ("vc/vpn/config", ["-c", "-u", "alice", "-p", PASSWORD, "-t", "VC1000B2"]),
])
def test_gateway_closing_the_connection_mid_answer(client, settings, tmp_path, route, args):
    with gateway_setup(client, settings, tmp_path) as s:
        remember_files(client, s.gateway, HEAD, False)
        before = config_state(client)
        scenario = dict(s.gateway.scenario)
        scenario["faults"] = {route: {"cut": True, "json": {"error": False, "data": {"x": "y" * 4000}}}}
        s.gateway.set_scenario(scenario)
        res = s.run(*args)
        assert res.returncode == 1, res.stdout
        assert "Failed to communicate with Vorlan SASE cloud (https://%s:%d), please try again later." % (
            s.gateway.host, s.gateway.port) in res.stdout, res.stdout
        assert "unexpectedly" not in res.stdout
        assert s.gateway.routes()[-1].startswith(route)
        # A device chosen before the gateway failed is kept; nothing else changed.
        cfg = config_state(client)
        assert cfg == before or (route != LOGIN and cfg == dict(before, connectTo=BRANCH)), cfg
        assert s.daemons() == []


FULL_HOME_SIZE = "512k"


@contextlib.contextmanager
def full_home(client, s):
    """The account's home as a small tmpfs inside the runs' own mount space,
    filled up after the test's files are written; yields a function that
    reads a file of the home as the runs see it."""
    root = "/proc/%d/root" % client.init_pid
    enter = ["nsenter", "-t", str(client.init_pid), "-m", "--"]
    subprocess.run(enter + ["mount", "-t", "tmpfs", "-o", "size=" + FULL_HOME_SIZE + ",mode=0755",
                            "vsase-full", client.home], check=True)
    subprocess.run(enter + ["chown", "%d:%d" % (client.account.pw_uid, client.account.pw_gid), client.home],
                   check=True)
    try:
        yield root
    finally:
        subprocess.run(enter + ["umount", client.home], check=False)


def fill(root, home):
    """Fills the file system of home to the last block; returns what df said before."""
    usage = subprocess.run(["df", "-k", root + home], capture_output=True, text=True).stdout
    with contextlib.suppress(OSError):
        with open(root + home + "/filler", "wb") as f:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
    return usage


def seen_from(root, path):
    return Path(root + path)


@pytest.mark.parametrize("remember, unwritable", [(False, "config.json"), (True, ".creds")])
def test_full_disk_keeps_the_old_content(client, settings, tmp_path, remember, unwritable):
    with gateway_setup(client, settings, tmp_path) as s, full_home(client, s) as root:
        # The files are written as the runs see them, in the tmpfs home.
        view = IsolatedView(client, root)
        view.write_qa_config(s.gateway, connectTo=HEAD, rememberMe=remember)
        if remember:
            view.write_user_file(view.creds_file, "alice525400123456\n" +
                                 encipher(client.settings["secretKeys"]["QA"], PASSWORD) + "\n")
        res = client.run_client(["-s"])  # makes the directories and the log while there is room
        assert res.returncode == 0, res.stdout
        files = {p: seen_from(root, p).read_bytes() for p in (view.config_file, view.creds_file)
                 if seen_from(root, p).exists()}
        assert view.config_file in files and (view.creds_file in files) == remember
        log = seen_from(root, view.log_file)
        log_before = log.read_bytes() if log.exists() else b""
        print(fill(root, client.home))
        # -e changes the environment, so close must write config.json (and,
        # remembering, the credentials file first).
        res = client.run_client(["-s", "-e", "development", "-l", "f"])
        assert res.returncode == 1, res.stdout
        failed = [line for line in res.stdout.splitlines() if "No space left on device" in line]
        assert len(failed) == 1 and unwritable in failed[0], res.stdout
        assert "unexpectedly" not in res.stdout
        assert res.stderr.count("Cannot write the log file") == 1, res.stderr
        assert "No space left on device" in res.stderr
        for path, content in files.items():
            assert seen_from(root, path).read_bytes() == content, path
        assert seen_from(root, view.log_file).read_bytes().startswith(log_before)
        leftovers = [p.name for p in seen_from(root, view.config_dir).iterdir() if p.name.endswith(".new")]
        assert leftovers == []


class IsolatedView:
    """The harness's file helpers on the home as the runs see it."""

    def __init__(self, client, root):
        self.client, self.root = client, root
        for name in ("config_dir", "config_file", "creds_file", "log_file"):
            setattr(self, name, getattr(client, name))

    def write_qa_config(self, gateway, **members):
        cfg = self.client.qa_config(gateway, **members)
        self._make_dirs()
        self._write(self.config_file, json.dumps(cfg, indent=4))

    def write_user_file(self, path, text):
        self._make_dirs()
        self._write(path, text)

    def _make_dirs(self):
        a = self.client.account
        path = self.root + self.client.home
        for part in (".config", "vorlan-sase"):
            path = os.path.join(path, part)
            if not os.path.isdir(path):
                os.mkdir(path, 0o755)
                os.chown(path, a.pw_uid, a.pw_gid)

    def _write(self, path, text):
        a = self.client.account
        fd = os.open(self.root + path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "w") as f:
            os.fchown(f.fileno(), a.pw_uid, a.pw_gid)
            f.write(text)


# --- SIGINT at every prompt ----------------------------------------------------------

PROMPTS = {
    "private cloud": ("Connect to a Private Vorlan Cloud (Y/N*): ", ["-c"], []),
    "user name": ("Username: ", ["-c"], [""]),
    "password": ("Password: ", ["-c"], ["", "alice"]),
    "keep me logged-in": ("Keep me logged-in (Y/N*): ", ["-c"], ["", "alice", PASSWORD]),
    "device menu": ("Selection (1): ", ["-c", "-u", "alice", "-p", PASSWORD], []),
    "unknown serial": ("Do you wish to select one from your account? (Y*/N): ",
                       ["-c", "-u", "alice", "-p", PASSWORD, "-t", "NOSUCH"], []),
    "two-factor code": ("Two factor verification code: ", ["-c", "-u", "alice", "-p", PASSWORD], []),
    "log out": ("Do you want to log out? (Y/N*): ", ["-d"], []),
}


@pytest.mark.parametrize("prompt", sorted(PROMPTS))
def test_sigint_at_every_prompt(client, settings, tmp_path, prompt):
    text, args, answers = PROMPTS[prompt]
    account = {"twoFactor": "123456"} if prompt == "two-factor code" else {}
    with gateway_setup(client, settings, tmp_path, **account) as s:
        remember_files(client, s.gateway, HEAD, prompt == "log out")
        before = config_state(client)
        creds_before = creds_state(client)
        child = client.spawn_client(["-l", "f", *args], timeout=RUN_LIMIT)
        for answer in answers:
            child.expect([r"\(Y/N\*\): ", "Username: ", "Password: "])
            child.sendline(answer)
        child.expect_exact(text)
        child.sendintr()
        child.expect(pexpect.EOF)
        assert child.getecho() is True
        child.close()
        assert child.exitstatus == 0
        assert "unexpectedly" not in child.before
        assert config_state(client) == before
        assert creds_state(client) in (creds_before, "empty" if creds_before == "absent" else creds_before)
        assert unlocked(client.config_file) and unlocked(client.creds_file)
        assert s.daemons() == []
        assert s.run("-s").returncode == 0
