"""A Debian 12 machine with systemd as its PID 1, for tests of the package
and its unit under a real service manager: systemd-nspawn booting a root
made by mmdebstrap from Debian's mirror.

  cached_root(packages)  the root with those packages (and systemd), built
                         once and kept in ROOT_CACHE (a few hundred MB; its
                         name is a digest of the package list), so that the
                         runs of one CI job build it once.
  Container              that root booted with a volatile overlay (every run
                         starts from the cached root; nothing it writes
                         outlives it), in a network namespace of the lab's,
                         with /dev/net/tun; run() runs a command inside,
                         path() names a file of its file system from here.

The host's PID 1 need not be systemd: nspawn runs without the host's bus
(--register=no --keep-unit) on the hybrid cgroup hierarchy it finds.
"""

import contextlib
import fcntl
import hashlib
import os
import shutil
import signal
import subprocess
import time

ROOT_CACHE = "/var/tmp/vsase-containers"
SUITE = "bookworm"
BASE_PACKAGES = ("systemd", "systemd-sysv", "dbus", "ca-certificates", "iproute2", "procps", "passwd")
BUILD_LIMIT = 900  # seconds; bounds the root's build, never asserted
BOOT_LIMIT = 60    # seconds; bounds the boot, never asserted
STOP_LIMIT = 30


def cached_root(packages):
    """The directory of a root with BASE_PACKAGES and packages installed,
    built when the cache lacks it (one builder at a time)."""
    names = sorted(set(BASE_PACKAGES) | set(packages))
    digest = hashlib.sha256((SUITE + " " + " ".join(names)).encode()).hexdigest()[:16]
    root = os.path.join(ROOT_CACHE, digest)
    os.makedirs(ROOT_CACHE, mode=0o700, exist_ok=True)
    with open(os.path.join(ROOT_CACHE, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(os.path.join(root, ".complete")):
            return root
        shutil.rmtree(root, ignore_errors=True)
        partial = root + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        subprocess.run(["mmdebstrap", "--variant=apt", "--include=" + ",".join(names),
                        "--dpkgopt=path-exclude=/usr/share/doc/*", "--dpkgopt=path-exclude=/usr/share/man/*",
                        "--dpkgopt=path-exclude=/usr/share/locale/*", SUITE, partial],
                       check=True, capture_output=True, timeout=BUILD_LIMIT)
        with open(os.path.join(partial, "etc", "hostname"), "w") as f:
            f.write("vsase-container\n")
        # No console login waiting on a terminal that is not there.
        for unit in ("console-getty.service", "getty.target"):
            os.symlink("/dev/null", os.path.join(partial, "etc", "systemd", "system", unit))
        open(os.path.join(partial, ".complete"), "w").close()
        os.rename(partial, root)
        return root


class Container:
    """The cached root booted in network namespace netns (a name under
    /run/netns), binds given as (host path, container path) read-only."""

    def __init__(self, root, netns, workdir, binds=()):
        self.root, self.netns, self.workdir, self.binds = root, netns, workdir, list(binds)
        self.proc = None
        self.leader = None

    def __enter__(self):
        argv = ["systemd-nspawn", "--quiet", "--boot", "--directory", self.root, "--volatile=overlay",
                "--register=no", "--keep-unit", "--console=pipe",
                "--network-namespace-path=/run/netns/" + self.netns, "--bind=/dev/net/tun",
                # nspawn keeps CAP_NET_ADMIN only for a network it made itself.
                "--capability=CAP_NET_ADMIN"]
        argv += ["--bind-ro=%s:%s" % bind for bind in self.binds]
        self.log = os.path.join(self.workdir, "container.log")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        try:
            self.leader = self._wait_for_leader()
            # "running" or "degraded": the boot is over either way.
            self.run(["systemctl", "is-system-running", "--wait"], check=False, timeout=BOOT_LIMIT)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _wait_for_leader(self):
        deadline = time.monotonic() + BOOT_LIMIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("systemd-nspawn ended: " + open(self.log).read()[-3000:])
            with contextlib.suppress(OSError):
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    children = f.read().split()
                for pid in children:
                    with open("/proc/%s/comm" % pid) as f:
                        if f.read().strip() == "systemd":
                            return int(pid)
            time.sleep(0.1)
        raise RuntimeError("no systemd in the container after %d s" % BOOT_LIMIT)

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            # The first SIGTERM halts the container's systemd, the second ends it at once.
            for sig in (signal.SIGTERM, signal.SIGTERM, signal.SIGKILL):
                os.kill(self.proc.pid, sig)
                try:
                    self.proc.wait(STOP_LIMIT)
                    break
                except subprocess.TimeoutExpired:
                    continue
        return False

    def command(self, argv):
        return ["nsenter", "--target", str(self.leader), "--mount", "--uts", "--ipc", "--net", "--pid",
                "--cgroup", "--root", "--wd=/", "--"] + list(argv)

    def run(self, argv, input_text=None, check=True, timeout=120, env=None):
        """argv run inside, with a clean environment (env added)."""
        environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        environment.update(env or {})
        res = subprocess.run(self.command(argv), input=input_text, text=True, capture_output=True,
                             timeout=timeout, env=environment,
                             stdin=None if input_text is not None else subprocess.DEVNULL)
        if check and res.returncode != 0:
            raise AssertionError("%s: status %d\n%s%s" % (argv, res.returncode, res.stdout, res.stderr))
        return res

    def path(self, path):
        """path inside the container, as this process reaches it."""
        return "/proc/%d/root%s" % (self.leader, path)

    def show(self, unit, *properties):
        """systemctl show's values of the unit, as a dict."""
        res = self.run(["systemctl", "show", unit, "-p", ",".join(properties)])
        return dict(line.split("=", 1) for line in res.stdout.splitlines() if "=" in line)
