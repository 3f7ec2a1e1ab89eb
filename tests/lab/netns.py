"""Network namespaces for the end-to-end lab.

A `NetLab` owns every namespace and process that a test builds; closing it
(also through `with`, also after an exception, also at interpreter exit)
kills those processes by PID and deletes those namespaces, so one test
leaves nothing behind for the next.

    with NetLab() as net:
        a = net.namespace("a")            # "vsase-a-<pid>-<n>", lo up
        b = net.namespace("b")
        net.veth(a, "eth0", "10.213.9.1/24", b, "eth0", "10.213.9.2/24")
        b.route("default", via="10.213.9.1")
        server = net.spawn(a, ["some-server", "--flag"])
        print(b.run(["ping", "-c1", "10.213.9.1"]).stdout)

Names carry the creating process's PID and a counter, so a leftover of a
crashed run never collides with a new one, and several labs can live in one
test process. Interfaces are created directly inside their namespaces, never
in the host's, so their names only need to be unique per namespace.

`Lab` is the base of the labs built on a `NetLab` (nat_lab.py, ovpn_lab.py):
a working directory, built on entering, all undone on leaving.
`NetLab.start` starts a daemon and waits until it is ready;
`pid_namespace` gives runs of the client a PID namespace of their own, and
`in_pid_namespace` the command line that enters it.

Only processes this module started, or that run inside a namespace it
created, are ever signalled; nothing is matched by name or pattern.
"""

import atexit
import contextlib
import itertools
import os
import shutil
import signal
import subprocess
import tempfile
import time
import weakref

PREFIX = "vsase"
KILL_GRACE = 5.0  # seconds between SIGTERM and SIGKILL
READY_LIMIT = 10.0  # seconds for a started daemon to become ready
START_LIMIT = 10.0  # seconds for a PID namespace's first process to appear
KEEP_ENV = "VSASE_LAB_KEEP"  # set to keep a lab's files for a post-mortem
RUN_DIR = "/run/vorlan-sase"  # the directory of the client's single-instance lock

_counter = itertools.count(1)
_open_labs = weakref.WeakSet()


def unique_name(base):
    """A namespace name that no other run, or other lab of this run, uses."""
    return f"{PREFIX}-{base}-{os.getpid()}-{next(_counter)}"


def _sh(argv, check=True, timeout=30, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    res = subprocess.run(argv, timeout=timeout, **kw)
    if check and res.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({res.returncode}): "
                           f"{(res.stderr or '').strip()}")
    return res


def pid_alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def kill_pid(pid, grace=KILL_GRACE):
    """SIGTERM, wait up to `grace` s, then SIGKILL. Returns once it is gone."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 2.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            _reap(pid)
            if not pid_alive(pid):
                return
            time.sleep(0.05)


def _reap(pid):
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def read_pidfile(path, timeout=5.0):
    """The PID written by a daemon's --writepid/--pidfile, waiting for it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                return int(text)
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError(f"no PID in {path}")
        time.sleep(0.05)


def wait_ready(what, proc, ready, limit=READY_LIMIT, detail=str):
    """Waits until `ready()` holds; raises when `proc` (a Popen) ends first
    or `limit` seconds pass. `detail()` is added to the error's text."""
    deadline = time.monotonic() + limit
    while not ready():
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.poll()}{detail()}")
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} not ready within {limit:g} s{detail()}")
        time.sleep(0.05)


def in_pid_namespace(init, argv, workdir=None):
    """`argv` as run inside the PID (and mount and network) namespace whose
    first process is `init`, in `workdir` (default: the file system's root).
    nsenter waits for the program as its parent and ignores a keyboard
    interrupt: it must outlive one, or the terminal hangs the program up
    before its own interrupt handling has run."""
    wd = ["--wd=" + workdir] if workdir else []
    return ["/bin/sh", "-c", 'trap "" INT; exec nsenter -t %d -p -m -n "$@"' % init,
            "sh", *wd, "--", *argv]


class NetNS:
    """One named network namespace; `create()` makes it, `delete()` removes it."""

    def __init__(self, base):
        self.base = base
        self.name = unique_name(base)
        self.created = False

    def __repr__(self):
        return f"NetNS({self.name!r})"

    def create(self):
        _sh(["ip", "netns", "add", self.name])
        self.created = True
        self.ip("link", "set", "lo", "up")
        return self

    def delete(self):
        if self.created:
            _sh(["ip", "netns", "del", self.name], check=False)
            self.created = False

    def argv(self, cmd):
        """`cmd` (an argument vector) as run inside this namespace."""
        return ["ip", "netns", "exec", self.name, *cmd]

    def run(self, cmd, check=True, timeout=30, **kw):
        """Run `cmd` inside; text output captured. Raises on failure if `check`."""
        return _sh(self.argv(cmd), check=check, timeout=timeout, **kw)

    def popen(self, cmd, **kw):
        """Start `cmd` inside. `ip netns exec` execs it, so the PID is the
        program's own. Not tracked: prefer `NetLab.spawn`."""
        return subprocess.Popen(self.argv(cmd), **kw)

    def ip(self, *args, check=True):
        return _sh(["ip", "-n", self.name, *args], check=check)

    def link_up(self, ifname):
        self.ip("link", "set", ifname, "up")

    def addr(self, ifname, cidr):
        """Add an address such as "10.213.9.1/24" to `ifname`."""
        self.ip("addr", "add", cidr, "dev", ifname)

    def route(self, dest, via=None, dev=None):
        """Add a route; `dest` may be "default"."""
        args = ["route", "add", dest]
        if via:
            args += ["via", via]
        if dev:
            args += ["dev", dev]
        self.ip(*args)

    def mac(self, ifname):
        """MAC address of `ifname`, colon form, lower case."""
        fields = self.ip("-o", "link", "show", ifname).stdout.split()
        return fields[fields.index("link/ether") + 1]

    def iptables(self, *args, table=None):
        cmd = ["iptables", "-w"] + (["-t", table] if table else []) + list(args)
        return self.run(cmd)

    def sysctl(self, key, value):
        self.run(["sysctl", "-q", "-w", f"{key}={value}"])

    def pids(self):
        """PIDs of every process living in this namespace."""
        if not self.created:
            return []
        res = _sh(["ip", "netns", "pids", self.name], check=False)
        return [int(p) for p in res.stdout.split()]


class NetLab:
    """Owner of namespaces and processes; `close()` undoes everything.

    Cleanup order: callbacks (last added first), tracked processes (last
    started first), then any process still inside one of our namespaces,
    then the namespaces themselves.
    """

    def __init__(self):
        self.namespaces = []
        self._procs = []    # Popen objects or bare PIDs
        self._cleanups = []
        _open_labs.add(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def namespace(self, base):
        """Create and own a namespace "vsase-<base>-<pid>-<n>" with lo up."""
        ns = NetNS(base)
        self.namespaces.append(ns)
        ns.create()
        return ns

    def veth(self, ns_a, if_a, cidr_a, ns_b, if_b, cidr_b):
        """A veth pair between two namespaces, both ends up; a cidr of None
        leaves that end without an address (e.g. for a bridge port)."""
        _sh(["ip", "link", "add", if_a, "netns", ns_a.name, "type", "veth",
             "peer", "name", if_b, "netns", ns_b.name])
        for ns, ifname, cidr in ((ns_a, if_a, cidr_a), (ns_b, if_b, cidr_b)):
            if cidr:
                ns.addr(ifname, cidr)
            ns.link_up(ifname)

    def spawn(self, ns, cmd, **popen_kw):
        """Start `cmd` inside `ns` (None: on the host) and track it."""
        argv = ns.argv(cmd) if ns is not None else list(cmd)
        popen_kw.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, **popen_kw)
        self._procs.append(proc)
        return proc

    def start(self, ns, cmd, output, what, ready=None, limit=READY_LIMIT, detail=str):
        """Start and track the daemon `cmd` inside `ns`, its output appended
        to the file `output`; given the probe `ready`, wait until it holds
        (see wait_ready)."""
        with open(output, "ab") as out:
            proc = self.spawn(ns, cmd, stdout=out, stderr=out)
        if ready is not None:
            wait_ready(what, proc, ready, limit, detail)
        return proc

    def track_pid(self, pid):
        """Track a daemon that detached (PID from its pid file)."""
        self._procs.append(int(pid))
        return int(pid)

    def stop(self, proc, grace=KILL_GRACE):
        """Stop one tracked process (Popen or PID) now and forget it."""
        if proc in self._procs:
            self._procs.remove(proc)
        self._kill(proc, grace)

    @staticmethod
    def _kill(proc, grace=KILL_GRACE):
        if isinstance(proc, int):
            kill_pid(proc, grace)
        elif proc.poll() is None:
            kill_pid(proc.pid, grace)
            proc.wait(timeout=5)

    def add_cleanup(self, fn):
        """Run `fn()` first at close (e.g. undo a mount)."""
        self._cleanups.append(fn)

    def close(self):
        errors = []
        while self._cleanups:
            self._guard(self._cleanups.pop(), errors)
        while self._procs:
            proc = self._procs.pop()
            self._guard(lambda p=proc: self._kill(p), errors)
        for ns in reversed(self.namespaces):
            for pid in ns.pids():
                self._guard(lambda p=pid: kill_pid(p), errors)
        while self.namespaces:
            self._guard(self.namespaces.pop().delete, errors)
        _open_labs.discard(self)
        if errors:
            raise errors[0]

    def _guard(self, fn, errors):
        try:
            fn()
        except Exception as err:  # keep cleaning; report the first failure
            errors.append(err)


def pid_namespace(net, ns, private_run=False):
    """A PID namespace inside network namespace `ns` (None: the host's),
    lasting until `net` closes; returns (the Popen of its holder, the PID of
    its first process). That first process only waits (and reaps): daemons
    started in the namespace live on in it from one run to the next, as on a
    machine. private_run: the namespace's mounts get a tmpfs of their own at
    RUN_DIR, so the single-instance lock of its runs is theirs alone and
    runs in other namespaces go on at the same time."""
    hold = "trap 'exit 0' TERM; while :; do sleep 1; done"
    if private_run:
        os.makedirs(RUN_DIR, mode=0o700, exist_ok=True)
        hold = f"mount -t tmpfs -o mode=0700,size=1m vsase-run {RUN_DIR} && {hold}"
    # Off the caller's output: a holder that outlives its caller (the demo's
    # kept lab) must not keep the caller's pipe open.
    holder = net.spawn(ns, ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                            "/bin/sh", "-c", hold],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    children = f"/proc/{holder.pid}/task/{holder.pid}/children"
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError), open(children) as f:
            found = f.read().split()
            if found:
                init = int(found[0])
                net.add_cleanup(lambda: kill_pid(init))
                if private_run:
                    _wait_for_mount(init, RUN_DIR, deadline)
                return holder, init
        time.sleep(0.02)
    raise RuntimeError("the PID namespace did not start")


def _wait_for_mount(pid, path, deadline):
    """Waits until the mounts of process pid show one at path."""
    while time.monotonic() < deadline and pid_alive(pid):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/mountinfo") as f:
            if any(line.split()[4] == path for line in f):
                return
        time.sleep(0.02)
    raise RuntimeError(f"no private {path} in the PID namespace")


class Lab:
    """A lab of namespaces and processes (`self.net`, a NetLab) with a working
    directory (`self.workdir`; a temporary one when None). Entering it runs
    `build()`; leaving it, also after a failed build, stops every process by
    PID, deletes every namespace and removes the directory if the lab made it
    (unless VSASE_LAB_KEEP is set)."""

    def __init__(self, workdir=None, prefix="vsase-lab-"):
        self.owns_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix=prefix)
        os.makedirs(self.workdir, exist_ok=True)
        self.net = NetLab()

    @property
    def dir(self):
        return self.workdir

    def build(self):
        raise NotImplementedError

    def __enter__(self):
        try:
            self.build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        try:
            self.net.close()
        finally:
            if self.owns_workdir and not os.environ.get(KEEP_ENV):
                shutil.rmtree(self.workdir, ignore_errors=True)


def _close_leftover_labs():
    for lab in list(_open_labs):
        try:
            lab.close()
        except Exception:
            pass


atexit.register(_close_leftover_labs)
