"""Fixtures for running the real client against the lab.

Fixtures:
  settings   (session) the installation settings: a dict with "file" (its path)
             and "data" (its content).
  gateway    FakeGateway on 127.0.0.1 with default_scenario(); see tests/lab/gateway.py.
  client     ClientHarness for one test: the program, its environment, its paths.
             Skips unless VORLAN_BIN names an executable and the tests run as root.

The client runs as if through sudo by the account vsase-test, whose state is
wiped before each test.
"""

import base64
import fcntl
import io
import json
import os
import pwd
import re
import secrets
import shutil
import signal
import stat
import string
import subprocess
import sys
import tempfile
import time

import pexpect
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from lab.gateway import FakeGateway, lab_ca  # noqa: E402

TEST_USER = "vsase-test"
PASSWORD = "S3cret pass"
STATE_ROOT = "/var/lib/vorlan-sase/"
BASE_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
STOP_GRACE = 5
KEY_ALPHABET = string.ascii_letters + string.digits + "!#%&*+-=?@^_~"


def random_text(length):
    return "".join(secrets.choice(KEY_ALPHABET) for _ in range(length))


def device(vc_id, serial, name, con_type="VPNUser"):
    return {"VC_id": vc_id, "VCName": name, "SerialNum": serial, "conType": con_type}


def default_scenario(settings_data, ca_pem):
    """One account alice / PASSWORD without two-factor step, two devices and a
    guest device, each online, activated and serving UDP at 127.0.0.1:1194."""
    devices = [device("vc-101", "VC1000A1", "Head Office"),
               device("vc-102", "VC1000B2", "Branch", "VPN")]
    guests = [device("vc-201", "VC2000C3", "Partner", "VPNGuest")]
    info, configs = {}, {}
    for d in devices + guests:
        info[d["VC_id"]] = {"online": True, "status": 4}
        configs[d["VC_id"]] = {"enabled": True, "Protocol": "udp", "Hostname": "127.0.0.1",
                               "Port": 1194, "renegSec": 0, "CACertificate": ca_pem,
                               "tlsCrypt": ""}
    return {
        "applicationToken": settings_data["applicationToken"],
        "keyText": settings_data["secretKeys"]["QA"],
        "accounts": [{"username": "alice", "password": PASSWORD, "twoFactor": None,
                      "local": False, "devices": devices, "guestDevices": guests,
                      "token": "login-token-alice", "token2fa": "2fa-token-alice"}],
        "deviceInfo": info,
        "vpnConfig": configs,
        "remoteCandidates": {"answers": []},
    }


@pytest.fixture(scope="session")
def settings():
    """Settings file in a root-owned 0700 directory, mode 0600."""
    directory = tempfile.mkdtemp(prefix="vsase-settings-")
    os.chmod(directory, 0o700)
    data = {
        "applicationToken": base64.b64encode(secrets.token_bytes(36)).decode(),
        "secretKeys": {"production": random_text(30), "QA": random_text(30),
                       "development": random_text(29)},
        "caBundle": lab_ca().cert,
    }
    path = os.path.join(directory, "settings.json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(data, f, indent=4)
    yield {"file": path, "data": data}
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def gateway(settings, tmp_path):
    with open(lab_ca().cert) as f:
        ca_pem = f.read()
    with FakeGateway(default_scenario(settings["data"], ca_pem),
                     state_dir=str(tmp_path / "gateway")) as gw:
        yield gw


@pytest.fixture(scope="session")
def client_program():
    binary = os.environ.get("VORLAN_BIN")
    if not binary:
        pytest.skip("VORLAN_BIN is not set: end-to-end tests need the client program")
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        pytest.skip("VORLAN_BIN=%s is not an executable file" % binary)
    if os.geteuid() != 0:
        pytest.skip("end-to-end tests must run as root")
    return os.path.abspath(binary)


def openvpn_daemons(matches):
    """Pids of OpenVPN processes whose argument list (bytes) matches."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv[:1] == [b"openvpn"] and matches(argv):
            found.append(int(pid))
    return found


def ensure_account(name):
    """The account name, made (with its own group and home) when missing."""
    try:
        return pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "-m", "-U", "-s", "/usr/sbin/nologin", name],
                       check=True, env={"PATH": BASE_PATH})
        return pwd.getpwnam(name)


# The spinner's glyphs, each after a backspace, as they appear on the console.
GLYPHS = r"(?:\x08[/\-\\|])*"


def spun(text, word):
    """text, then the spinner's glyphs, then the result word."""
    return re.escape(text) + GLYPHS + re.escape("\b" + word + "\n")


@pytest.fixture(scope="session")
def test_account(client_program):
    return ensure_account(TEST_USER)


@pytest.fixture
def client(client_program, test_account, settings):
    # One client test at a time on this machine: they share the test account,
    # its files and the program's single-instance lock, even across test runs.
    with open("/tmp/vsase-e2e.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        harness = ClientHarness(client_program, test_account, settings)
        harness.wipe()
        try:
            yield harness
        finally:
            harness.stop_all()


def remove_tree(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def stop_process(pid, alive):
    """Ends a process the harness started, by its PID: SIGTERM to the process
    group it leads, then SIGKILL after a grace time."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if not alive():
            return
        try:
            os.killpg(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + STOP_GRACE
        while alive() and time.monotonic() < deadline:
            time.sleep(0.05)


class ClientHarness:
    """The client program run as vsase-test through sudo would run it."""

    def __init__(self, program, account, settings):
        self.program = program
        self.account = account
        self.settings = settings["data"]
        self.settings_file = settings["file"]
        self.home = account.pw_dir
        self.config_dir = os.path.join(self.home, ".config", "vorlan-sase")
        self.cache_dir = os.path.join(self.home, ".cache", "vorlan-sase")
        self.log_dir = os.path.join(self.cache_dir, "log")
        self.log_file = os.path.join(self.log_dir, "vorlan-sase.log")
        self.state_dir = os.path.join(STATE_ROOT, account.pw_name) + "/"
        self.config_file = os.path.join(self.config_dir, "config.json")
        self.creds_file = os.path.join(self.config_dir, ".creds")
        self.token_file = os.path.join(self.config_dir, ".tok")
        self.local_marker = os.path.join(self.config_dir, ".local")
        self.ovpn_log = os.path.join(self.state_dir, "client.log")
        self.ovpn_creds = os.path.join(self.state_dir, "auth")
        self.captured = []
        self._procs = []
        self._children = []

    def wipe(self):
        for path in (self.config_dir, self.cache_dir, self.state_dir.rstrip("/")):
            remove_tree(path)

    def env(self, env_extra=None):
        env = {"PATH": BASE_PATH, "USER": "root", "SUDO_USER": self.account.pw_name,
               "SUDO_UID": str(self.account.pw_uid), "HOME": "/root", "LANG": "C.UTF-8",
               "VORLAN_SASE_SETTINGS": self.settings_file}
        env.update(env_extra or {})
        return env

    def command(self, args, netns=None):
        cmd = [self.program] + list(args)
        return ["ip", "netns", "exec", netns] + cmd if netns else cmd

    def run_client(self, args, input_text=None, netns=None, timeout=120, env_extra=None, cwd=None):
        """Runs the program to its end without a terminal, in working
        directory cwd (default: the tests'); returns the CompletedProcess
        (text). Fails the test when it outlives timeout."""
        cmd = self.command(args, netns)
        proc = subprocess.Popen(cmd, env=self.env(env_extra), text=True, cwd=cwd,
                                stdin=subprocess.PIPE if input_text is not None
                                else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        self._procs.append(proc)
        try:
            out, err = proc.communicate(input_text, timeout=timeout)
        except subprocess.TimeoutExpired:
            stop_process(proc.pid, lambda: proc.poll() is None)
            out, err = proc.communicate()
            self.captured += [out, err]
            pytest.fail("%s still running after %ss\nstdout:\n%s\nstderr:\n%s"
                        % (cmd, timeout, out, err))
        self.captured += [out, err]
        return subprocess.CompletedProcess(cmd, proc.returncode, out, err)

    def spawn_client(self, args, netns=None, timeout=60, env_extra=None):
        """Starts the program in a pseudo-terminal; returns the pexpect child.
        Its transcript is kept for assert_no_secret_in_logs."""
        cmd = self.command(args, netns)
        transcript = io.StringIO()
        child = pexpect.spawn(cmd[0], cmd[1:], env=self.env(env_extra), encoding="utf-8",
                              timeout=timeout, dimensions=(40, 200))
        child.logfile_read = transcript
        self._children.append((child, transcript))
        return child

    def gateway_args(self, gateway, stun="127.0.0.1:8743"):
        """Options that point the client at gateway as a private cloud."""
        return ["-g", gateway.endpoint, "-o", stun]

    def qa_config(self, gateway, stun_host="127.0.0.1", stun_port=8743, **members):
        """config.json content with env "QA" whose gateway is the fake one;
        members (rememberMe, connectTo, ...) override the defaults."""
        def endpoint(server, port, stun):
            return {"cloudapi": {"proto": "https://", "server": server, "port": port},
                    "stun": {"host": stun, "port": stun_port},
                    "turn": {"host": stun, "port": stun_port}}
        cfg = {"rememberMe": False, "connectTo": {}, "env": "QA",
               "production": endpoint("agw.vorlan.example", "443", "stun.vorlan.example"),
               "QA": endpoint(gateway.host, str(gateway.port), stun_host),
               "development": endpoint("agw.dev.vorlan.example", "443",
                                       "stun.qa.vorlan.example")}
        cfg.update(members)
        return cfg

    def write_qa_config(self, gateway, **kwargs):
        cfg = self.qa_config(gateway, **kwargs)
        self.write_config(cfg)
        return cfg

    def _make_user_dir(self, path):
        parent = os.path.dirname(path.rstrip("/"))
        if not os.path.isdir(parent):
            self._make_user_dir(parent)
        if not os.path.isdir(path):
            os.mkdir(path, 0o755)
            os.chown(path, self.account.pw_uid, self.account.pw_gid)

    def write_config(self, obj):
        """Writes config.json as the client does, owned by the test user."""
        self._make_user_dir(self.config_dir)
        self.write_user_file(self.config_file, json.dumps(obj, indent=4))

    def write_user_file(self, path, text, mode=0o600):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, mode)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            os.fchown(f.fileno(), self.account.pw_uid, self.account.pw_gid)
            os.fchmod(f.fileno(), mode)
            f.write(text)

    def read_config(self):
        with open(self.config_file, encoding="utf-8") as f:
            return json.load(f)

    def read_text(self, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def program_log(self):
        return self.read_text(self.log_file) if os.path.exists(self.log_file) else ""

    def transcripts(self):
        return [t.getvalue() for _, t in self._children]

    def assert_no_secret_in_logs(self, secret, *more):
        """No given text in the program log, in any other file under the cache
        and state directories but OpenVPN's own credentials copy, or in
        anything the runs printed."""
        sources = {"captured output #%d" % i: text
                   for i, text in enumerate(self.captured + self.transcripts())}
        for root in (self.cache_dir, self.state_dir):
            for dirpath, _, files in os.walk(root):
                for name in files:
                    path = os.path.join(dirpath, name)
                    if path != self.ovpn_creds and stat.S_ISREG(os.lstat(path).st_mode):
                        sources[path] = self.read_text(path)
        sources[self.log_file] = self.program_log()
        for what in (secret,) + more:
            leaks = [name for name, text in sources.items() if text and what in text]
            assert not leaks, "secret %r found in %s" % (what, leaks)

    def stop_all(self):
        for proc in self._procs:
            stop_process(proc.pid, lambda p=proc: p.poll() is None)
        for child, _ in self._children:
            stop_process(child.pid, child.isalive)
            child.close(force=True)
