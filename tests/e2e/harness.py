"""The real client program as the end-to-end tests run it.

  ClientHarness    the program run as an account through sudo would run it:
                   its environment, its files, runs to their end or in a
                   pseudo-terminal, and the checks of what they left.
  IsolatedClient   the same, inside a PID namespace of the test's own
                   (process_space), for runs that end tunnel daemons.
  client_fixture   a test module's `client` fixture: one of them for an
                   account of the module's own.
  harness_for      the harness of one test, wiped first and its runs ended last.

The lab set-ups around the client are in setups.py; conftest.py holds the
fixtures every module shares.

Parallel runs (pytest-xdist, -n N). A module runs beside the others when
  - every run of the client is an IsolatedClient's, in a PID namespace of the
    test's own with a /run/vorlan-sase of its own (process_space; tunnel_setup,
    gateway_setup and nat_setup start one): a run in the machine's PID
    namespace sees, and a status or a disconnect ends, every other test's
    tunnel daemons, and takes the one machine-wide single-instance lock;
  - its client is a client_fixture of the module's own account (one account
    per worker, see worker_account), never the shared vsase-test;
  - its namespaces, links and servers come from the lab (NetLab names are
    unique per process, the fake gateway on 127.0.0.1 takes a free port);
  - it changes nothing else that the machine shares: no package, no file
    outside its account's and its lab's, no host route, link or firewall rule.
A test whose `client` is not an IsolatedClient is marked serial by itself
(runs_alone, conftest.py); any other module that cannot run beside others says
`pytestmark = pytest.mark.serial`. Serial tests run apart from the parallel
ones, one at a time (-m serial, without -n; the ctest entry e2e-serial). A
worker refuses a serial test.
"""

import contextlib
import fcntl
import io
import json
import os
import re
import secrets
import shutil
import signal
import stat
import string
import subprocess
import sys
import time

import pexpect
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from lab.netns import in_pid_namespace, pid_namespace  # noqa: E402
from lab.client_setup import STATE_ROOT, make_account, sudo_env  # noqa: E402

TEST_USER = "vsase-test"
PASSWORD = "S3cret pass"
STOP_GRACE = 5
# The exit status of a run that only a person can mend (refused or missing
# credentials, a device the gateway refuses): a service is not restarted after it.
UNRECOVERABLE = 3
KEY_ALPHABET = string.ascii_letters + string.digits + "!#%&*+-=?@^_~"
# Held by a test for its whole length where tests share an account, its files
# and the program's single-instance lock, even across test runs.
E2E_LOCK = "/tmp/vsase-e2e.lock"


def random_text(length):
    return "".join(secrets.choice(KEY_ALPHABET) for _ in range(length))


def openvpn_daemons(matches):
    """Pids of OpenVPN processes whose argument list (bytes) matches."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == b"openvpn" and matches(argv):
            found.append(int(pid))
    return found


def leads_session(pid):
    """Whether the process leads a session of its own, as a daemon does once
    it has detached from whoever started it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return int(fields[3]) == pid  # state, parent, group, session


def dns_script(program):
    """The program's own up/down script, which a build puts beside it."""
    return os.path.join(os.path.dirname(program), "update-dns")


def pid_inside(pid):
    """The number that the process has in its own PID namespace."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^NSpid:.*\s(\d+)$", f.read(), re.M).group(1))


def ensure_account(name):
    """The account name, made (with its own group and home) when missing."""
    return make_account(name)[0]


def worker_account(name):
    """name, with the pytest-xdist worker's id ("vsase-tun-gw1") when the
    tests run in parallel: each worker's runs keep their own home, state
    directory and daemons."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    return "%s-%s" % (name, worker) if worker else name


RUNNING_QA = "*** Running in QA environment ***\n"
CLOSED = "\n"  # the empty line with which close ends the output

# The spinner's glyphs, each after a backspace, as they appear on a terminal.
GLYPHS = r"(?:\x08[/\-\\|])*"


def plain(text):
    """text as the program writes it where standard output is no terminal:
    without its backspaces (and so without the spinner, whose glyphs each
    come after one)."""
    return text.replace("\b", "")


def user_directory(parent, account):
    """A new directory under parent that the account owns and may write to."""
    path = os.path.join(parent, "user-dir")
    os.mkdir(path, 0o755)
    os.chown(path, account.pw_uid, account.pw_gid)
    return path


def marker_library(path, marker):
    """Builds a shared library at path whose constructor creates marker: the
    evidence that a process loaded it."""
    source = path + ".c"
    with open(source, "w") as f:
        f.write('#include <fcntl.h>\n#include <unistd.h>\n'
                '__attribute__((constructor)) static void mark(void) {\n'
                '    close(open("%s", O_WRONLY | O_CREAT, 0644));\n}\n' % marker)
    subprocess.run(["/usr/bin/gcc", "-shared", "-fPIC", "-o", path, source], check=True)
    os.unlink(source)
    return path


def spun(text, word):
    """text, then the result word, as a run without a terminal writes them:
    no glyphs and no backspaces between them."""
    return re.escape(plain(text) + word + "\n")


def error_logged(client, text):
    """The program log's ERROR line whose whole message is text, or None."""
    return re.search(r"\]\[vorlanLogger:ERROR\].* >> %s$" % re.escape(text), client.program_log(), re.M)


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
    """The client program run as the account through sudo would run it."""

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
        env = sudo_env(self.account.pw_name, self.account.pw_uid, self.settings_file)
        env.update(env_extra or {})
        return env

    def command(self, args, netns=None):
        cmd = [self.program] + list(args)
        return ["ip", "netns", "exec", netns] + cmd if netns else cmd

    def run_client(self, args, input_text=None, netns=None, timeout=120, env_extra=None, cwd=None,
                   pass_fds=()):
        """Runs the program to its end without a terminal, in working
        directory cwd (default: the tests'), holding also the descriptors
        pass_fds; returns the CompletedProcess (text). Fails the test when it
        outlives timeout."""
        cmd = self.command(args, netns)
        proc = subprocess.Popen(cmd, env=self.env(env_extra), text=True, cwd=cwd, pass_fds=pass_fds,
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


class IsolatedClient(ClientHarness):
    """The client run inside a PID namespace of the test's own (see
    process_space), so that its scan for the tunnel's OpenVPN daemons (which it
    stops) sees only the daemons of this test's runs, never another suite's."""

    init_pid = None
    workdir = None  # the runs' working directory; None: the file system's root

    def command(self, args, netns=None):
        # The program installs its own interrupt handler; nsenter ignores
        # the interrupt and waits for it.
        assert self.init_pid, "no process space: start one with process_space()"
        return in_pid_namespace(self.init_pid, [self.program, *args], self.workdir)

    def inside(self, cmd):
        """cmd as started inside the process space (nsenter stays its parent)."""
        return ["nsenter", "-t", str(self.init_pid), "-p", "-m", "-n", "--", *cmd]


def process_space(net, ns, client):
    """A PID namespace inside network namespace ns for the client's runs,
    lasting until net closes, with a /run/vorlan-sase of its own (the
    single-instance lock). The client's daemons live on in it from one run
    to the next, as they would on a machine."""
    _, client.init_pid = pid_namespace(net, ns, private_run=True)


@contextlib.contextmanager
def e2e_lock():
    with open(E2E_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@contextlib.contextmanager
def harness_for(program, account, settings, harness_class=ClientHarness):
    """A harness_class for the program run as account, its files wiped first;
    every run it started is ended at the end."""
    harness = harness_class(program, account, settings)
    harness.wipe()
    try:
        yield harness
    finally:
        harness.stop_all()


def client_fixture(account_name, harness_class=ClientHarness, locked=False):
    """A `client` fixture: harness_for the program (VORLAN_BIN) run as the
    account account_name (one per parallel worker, see worker_account), made
    when missing. An account of a module's own keeps its runs from ever
    sharing a home with another module's runs; locked: the test holds
    E2E_LOCK throughout. A test with a client that is not an IsolatedClient
    is serial (see runs_alone)."""
    def client(client_program, settings):
        with contextlib.ExitStack() as stack:
            if locked:
                stack.enter_context(e2e_lock())
            account = ensure_account(worker_account(account_name))
            yield stack.enter_context(harness_for(client_program, account, settings,
                                                  harness_class))
    client.isolated = issubclass(harness_class, IsolatedClient)
    return pytest.fixture(client)


def runs_alone(item):
    """Whether the test item must run alone: marked serial, or its `client`
    fixture runs the program in the machine's PID namespace."""
    if item.get_closest_marker("serial"):
        return True
    defs = item._fixtureinfo.name2fixturedefs.get("client")
    return bool(defs) and not getattr(defs[-1].func, "isolated", False)
