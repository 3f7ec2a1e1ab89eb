"""Starts and stops the fake gateway (fake_gateway.py) for one test.

    with FakeGateway(scenario) as gw:            # 127.0.0.1, a free port
        gw.port, gw.ca_file, gw.url("vc/get/1")
        gw.set_scenario(new_dict)                # read by the next request
        gw.requests()                            # every request so far

The CA and the server certificate are made once per process (per SAN set) and
shared by every gateway of a test session.
"""

import atexit
import copy
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

try:
    from . import pki
except ImportError:
    import pki

PYTHON = "/usr/bin/python3"
SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_gateway.py")
START_TIMEOUT = 20
STOP_GRACE = 5

_pki_dir = None
_ca = None
_server_certs = {}
_stranger = None


def lab_ca():
    """The session's CA (pki.CA), made on first use and removed at exit."""
    global _pki_dir, _ca
    if _ca is None:
        _pki_dir = tempfile.mkdtemp(prefix="vsase-lab-pki-")
        atexit.register(shutil.rmtree, _pki_dir, True)
        _ca = pki.make_ca(_pki_dir)
    return _ca


def lab_server_cert(sans=()):
    """(cert, key) for a gateway reachable at 127.0.0.1, localhost and sans."""
    key = tuple(pki.san_list(sans))
    if key not in _server_certs:
        name = "gateway%d" % len(_server_certs)
        _server_certs[key] = pki.make_server_cert(lab_ca(), _pki_dir, name, sans=sans)
    return _server_certs[key]


def stranger_server_cert(sans=()):
    """(cert, key) like lab_server_cert's, but issued by a CA that no client
    of the lab trusts."""
    global _stranger
    lab_ca()
    directory = os.path.join(_pki_dir, "stranger")
    if _stranger is None:
        _stranger = pki.make_ca(directory, cn="Stranger CA")
    key = ("stranger",) + tuple(pki.san_list(sans))
    if key not in _server_certs:
        name = "gateway%d" % len(_server_certs)
        _server_certs[key] = pki.make_server_cert(_stranger, directory, name, sans=sans)
    return _server_certs[key]


def with_account(gw, **changes):
    """Changes members of the gateway's first account, keeping the rest of its scenario."""
    scenario = copy.deepcopy(gw.scenario)
    scenario["accounts"][0].update(changes)
    gw.set_scenario(scenario)


def with_faults(gw, faults):
    """Gives the gateway these faults, keeping the rest of its scenario."""
    scenario = copy.deepcopy(gw.scenario)
    scenario["faults"] = faults
    gw.set_scenario(scenario)


class FakeGateway:
    """The fake gateway as a context manager.

    scenario: dict written to the scenario file (see fake_gateway.py).
    state_dir: where the scenario, port file, request log and server log go;
      a temporary directory (removed on exit) when None.
    netns: run the server inside this network namespace.
    host, port: address to listen on; host is added to the certificate.
    untrusted: the certificate comes from a CA the clients do not trust.
    """

    def __init__(self, scenario, state_dir=None, netns=None, host="127.0.0.1", port=0,
                 untrusted=False):
        self.untrusted = untrusted
        self.scenario = copy.deepcopy(scenario)
        self._own_dir = state_dir is None
        self.state_dir = state_dir
        self.netns = netns
        self.host = host
        self.port = port or None
        self.proc = None
        self.returncode = None
        self.ca_file = lab_ca().cert

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        if self._own_dir:
            self.state_dir = tempfile.mkdtemp(prefix="vsase-gateway-")
        os.makedirs(self.state_dir, exist_ok=True)
        for stale in ("port", "requests.jsonl"):
            if os.path.exists(self.path(stale)):
                os.unlink(self.path(stale))
        open(self.path("requests.jsonl"), "w").close()
        self.set_scenario(self.scenario)
        cert, key = (stranger_server_cert if self.untrusted else lab_server_cert)([self.host])
        cmd = [PYTHON, SERVER_SCRIPT, "--scenario", self.path("scenario.json"),
               "--state-dir", self.state_dir, "--cert", cert, "--key", key,
               "--host", self.host, "--port", str(self.port or 0)]
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        with open(self.path("server.log"), "ab") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        self.port = self._wait_for_port()

    def _wait_for_port(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if os.path.exists(self.path("port")):
                with open(self.path("port")) as f:
                    return int(f.read())
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("fake gateway did not start:\n" + self.server_log())

    def stop(self):
        """Ends the server by its PID: SIGTERM, then SIGKILL after a grace time."""
        if self.proc is not None and self.returncode is None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(STOP_GRACE)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.returncode = self.proc.returncode
        if self._own_dir and self.state_dir and os.path.isdir(self.state_dir):
            shutil.rmtree(self.state_dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.state_dir, name)

    def set_scenario(self, scenario):
        """Replaces the scenario; the next request sees it whole."""
        self.scenario = copy.deepcopy(scenario)
        tmp = self.path("scenario.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.scenario, f, indent=2)
        os.rename(tmp, self.path("scenario.json"))

    def requests(self, route=None):
        """Recorded requests, oldest first; only those of route when given
        (the path below /agw/, e.g. "account/login-sase-user")."""
        entries = []
        with open(self.path("requests.jsonl"), encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    entries.append(json.loads(line))
        if route is not None:
            entries = [e for e in entries if e.get("route") == route]
        return entries

    def routes(self):
        """The routes requested so far, in order."""
        return [e.get("route") for e in self.requests()]

    def server_log(self):
        try:
            with open(self.path("server.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def url(self, route=""):
        return "https://%s:%d/agw/%s" % (self.host, self.port, route)

    @property
    def endpoint(self):
        """The gateway as --gateway takes it: "host:port"."""
        return "%s:%d" % (self.host, self.port)
