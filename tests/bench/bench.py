#!/usr/bin/python3
"""Benchmark of the client program (scripts/bench starts it).

    bench.py --program PATH --empty PATH [--runs N] [--lab-runs M] [--no-labs] [--relay-only]

Prints one table: medians (min/max) of every figure beside its reference,
measured in the same run. It asserts nothing.

- Short runs (-s and -d with nothing connected, -v, --help), N times each,
  each started through /usr/bin/time: wall time (measured here), CPU time
  (user + system, from wait4(2) on /usr/bin/time, so with microsecond
  resolution rather than its 10 ms output) and peak RSS (its %M) of the
  whole process tree. References: status_floor.sh (the child processes a
  status used to start), an empty C program, `dpkg -s vorlan-sase`.
- A direct connect in the OpenVPN lab, M times: start to "Connected to",
  beside a bare `openvpn` on the same profile to "Initialization Sequence
  Completed".
- A punched connect in the NAT lab, M times: start to "Connected to", beside
  the waits the connect must make, the ICE checks and a bare openvpn.
- The client's CPU time while it waits for a tunnel, as a share of the wait.
- The relay's rows (relay_bench.py).
- The watcher (-c -w), M times each: from a network change to the first
  ping through the tunnel, for a direct tunnel (the client's address
  changes, OpenVPN lab) and a punched one (the client moves behind another
  NAT, NAT lab); and its CPU share over 30 s with nothing happening.

Everything runs as root, in namespaces: the short runs in a PID namespace of
their own (a status kills the tunnel daemons it can see), the connects in the
labs of tests/lab. The machine-wide lock of the end-to-end tests is held
throughout, so no test runs beside the benchmark.
"""

import argparse
import contextlib
import fcntl
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pexpect

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

import netns  # noqa: E402
from client_setup import (STATE_ROOT, forget_account, make_account, punch_lab,  # noqa: E402
                          random_text, scenario, sudo_env, write_settings)
from gateway import FakeGateway  # noqa: E402
from ovpn_lab import OpenVPNLab  # noqa: E402

import relay_bench  # noqa: E402

E2E_LOCK = "/tmp/vsase-e2e.lock"
FLOOR_SCRIPT = os.path.join(HERE, "status_floor.sh")
ACCOUNT = "vsase-bench"
LAB_USER = "alice"
READY_MARK = "Initialization Sequence Completed"
RUN_LIMIT = 120

# The waits a punched connect must make after its direct attempt (the
# program's constants): the first negotiation's 2 s before the checks, 1 s
# after the datagram exchange, 6 s after the profile rewrite, and the punched
# tunnel's own 1 s pause. The direct attempt before them lasts until OpenVPN
# gives up (in the NAT lab its daemon stops at once) or 1 s + 15 s.
PUNCH_WAITS = 2 + 1 + 6 + 1


def say(text=""):
    print(text, file=sys.stderr, flush=True)


# --- figures -----------------------------------------------------------------

class Figure:
    def __init__(self, values, unit, scale=1.0, digits=1):
        self.values = [v * scale for v in values]
        self.unit, self.digits = unit, digits

    @property
    def median(self):
        return statistics.median(self.values) if self.values else float("nan")

    def text(self):
        if not self.values:
            return "n/a"
        f = "%%.%df" % self.digits
        return (f + " %s (" + f + "/" + f + ")") % (self.median, self.unit, min(self.values),
                                                   max(self.values))


def ratio(a, b):
    return "%.2f" % (a.median / b.median) if b.median else "n/a"


# --- short runs ----------------------------------------------------------------

SILENT = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
          (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
          (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]


def measure(argv, env, runs):
    """Wall (ms), CPU (ms) and peak RSS (MiB) of runs runs of argv, each
    started by /usr/bin/time: a process's peak RSS counts the memory of the
    process it was forked from, so it must be forked from a small one."""
    wall, cpu, rss = [], [], []
    report = os.path.join(tempfile.gettempdir(), "time-%d" % os.getpid())
    for _ in range(runs):
        timed = ["/usr/bin/time", "-f", "%M", "-o", report, "--"] + argv
        start = time.perf_counter()
        pid = os.posix_spawn(timed[0], timed, env, file_actions=SILENT)
        _, status, usage = os.wait4(pid, 0)
        wall.append((time.perf_counter() - start) * 1000)
        cpu.append((usage.ru_utime + usage.ru_stime) * 1000)
        with open(report) as f:
            rss.append(int(f.read().split()[-1]) / 1024)
    return Figure(wall, "ms"), Figure(cpu, "ms"), Figure(rss, "MiB")


def short_runs(args, env):
    """Runs inside a PID namespace of its own: called through `unshare`."""
    rows = {}
    program = args.program
    for name, argv in [("status", [program, "-s"]), ("disconnect", [program, "-d"]),
                       ("version", [program, "-v"]), ("help", [program, "--help"]),
                       ("floor", ["/bin/bash", FLOOR_SCRIPT]), ("empty", [args.empty]),
                       ("dpkg", ["/usr/bin/dpkg", "-s", "vorlan-sase"])]:
        quiet = {"PATH": env["PATH"]} if name in ("floor", "empty", "dpkg") else env
        # One unmeasured run first: the first one creates the user's files.
        measure(argv, quiet, 1)
        rows[name] = [f.__dict__ for f in measure(argv, quiet, args.runs)]
    return rows


def short_runs_isolated(args, env):
    """The short runs in a fresh PID namespace (the status and the floor
    script kill every tunnel daemon they see); returns their figures."""
    out = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable,
                          os.path.abspath(__file__), "--short-only", "--program", args.program,
                          "--empty", args.empty, "--runs", str(args.runs),
                          "--env", json.dumps(env)], check=True, capture_output=True, text=True)
    rows = {}
    for name, figures in json.loads(out.stdout).items():
        rows[name] = []
        for f in figures:
            fig = Figure([], f["unit"], digits=f["digits"])
            fig.values = f["values"]
            rows[name].append(fig)
    return rows

# --- the account -----------------------------------------------------------------

def client_env(acct, settings_file):
    return sudo_env(acct.pw_name, acct.pw_uid, settings_file, TERM="dumb")


# --- the connects ------------------------------------------------------------------

inside = netns.in_pid_namespace


def cpu_seconds(pid):
    """User plus system time of one process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def client_pid(program):
    """The running client (the only one: the e2e lock is held), not one of
    its forked children that has yet to run its command."""
    real = os.path.realpath(program)
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            if os.readlink("/proc/%s/exe" % pid) == real:
                with open("/proc/%s/stat" % pid) as f:
                    found[int(pid)] = int(f.read().rsplit(")", 1)[1].split()[1])
    return next(pid for pid, parent in found.items() if parent not in found)


class Connect:
    """One connect run, timed: start to "Connected to", and the client's CPU
    share over each wait for a tunnel (pairs of expected texts)."""

    def __init__(self, program, env, argv):
        self.program = program
        self.child = pexpect.spawn(argv[0], argv[1:], env=env, encoding="utf-8",
                                   timeout=RUN_LIMIT, dimensions=(40, 200))
        # pexpect waits 50 ms before each line it types by default: a user's
        # answer is not the program's time.
        self.child.delaybeforesend = None
        self.start = time.monotonic()
        self.waits, self.spans = [], []

    def until(self, text):
        self.child.expect_exact(text if isinstance(text, list) else [text])
        return time.monotonic()

    def cpu_over(self, begin_text, end_text):
        """The client's CPU share between the two texts."""
        self.until(begin_text)
        pid = client_pid(self.program)
        t0, c0 = time.monotonic(), cpu_seconds(pid)
        self.until(end_text)
        t1, c1 = time.monotonic(), cpu_seconds(pid)
        self.waits.append((c1 - c0) / (t1 - t0))
        self.spans.append(t1 - t0)
        return t1

    def finish(self):
        self.child.expect(pexpect.EOF)
        self.child.close(force=True)
        return self.child.exitstatus


def copy_profile(profile, workdir, password):
    """A copy of the client's profile with log, status and credentials files
    of its own (the lab's server also takes the clear password; the client
    removes its own credentials file when it ends)."""
    log = os.path.join(workdir, "bare.log")
    text = open(profile).read()
    fd = os.open(os.path.join(workdir, "bare-auth"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("%s\n%s\n" % (LAB_USER, password))
    text = re.sub(r"^auth-user-pass .*$", "auth-user-pass " + os.path.join(workdir, "bare-auth"),
                  text, flags=re.M)
    text = re.sub(r"^log-append .*$", "log-append " + log, text, flags=re.M)
    text = re.sub(r"^status .*$", "status " + os.path.join(workdir, "bare-status.log"), text,
                  flags=re.M)
    copy = os.path.join(workdir, "bare.conf")
    fd = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return copy, log


def bare_openvpn(copy, log, init):
    """Seconds from starting openvpn on the copied profile to its
    "Initialization Sequence Completed"; stopped by PID."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(log)
    start = time.monotonic()
    proc = subprocess.Popen(inside(init, ["openvpn", "--config", copy]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = None
    try:
        while time.monotonic() - start < 30 and proc.poll() is None:
            with contextlib.suppress(FileNotFoundError), open(log) as f:
                if READY_MARK in f.read():
                    took = time.monotonic() - start
                    break
            time.sleep(0.005)
    finally:
        stop_tree(proc)
    return took


def stop_tree(proc):
    """Stops a process started through nsenter and everything below it, by PID."""
    for pid in reversed(descendants(proc.pid)):
        netns.kill_pid(pid)
    netns.kill_pid(proc.pid)
    with contextlib.suppress(subprocess.TimeoutExpired):
        proc.wait(timeout=10)


def descendants(pid):
    out = []
    with contextlib.suppress(OSError), open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        for child in f.read().split():
            out.append(int(child))
            out += descendants(int(child))
    return out


def openvpn_in(init):
    """Pids of the OpenVPN processes in the PID namespace of init."""
    space = os.readlink("/proc/%d/ns/pid" % init)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() == "openvpn" and os.readlink("/proc/%s/ns/pid" % pid) == space:
                    found.append(pid)
    return found


def wait_quiet(init, ns_obj, limit=20):
    """Until no OpenVPN process runs in the PID namespace and the tunnel
    device is gone: a new start would find the device name busy."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if not openvpn_in(init) and \
                ns_obj.run(["ip", "link", "show", "trelvpn"], check=False).returncode != 0:
            return
        time.sleep(0.1)


def direct_connects(args, acct, settings_file, settings, workdir):
    """M direct connects in the OpenVPN lab, each followed by a disconnect
    and a bare openvpn on the profile the client wrote."""
    password = random_text(12)
    env = client_env(acct, settings_file)
    times, bare, cpu = [], [], []
    with OpenVPNLab(accounts={LAB_USER: password}, strict_mac=False) as lab:
        _, init = netns.pid_namespace(lab.net, lab.client)
        with FakeGateway(scenario(settings, lab.vpn_config(), LAB_USER, password, "bench"),
                         state_dir=os.path.join(workdir, "gw-direct"), netns=lab.client_ns) as gw:
            connect = ["-c", "-u", LAB_USER, "-p", password, "-g", gw.endpoint, "-o",
                       "127.0.0.1:8743"]
            profile = os.path.join(STATE_ROOT, acct.pw_name,
                                   lab.vpn_config()["Hostname"] + ".ovpn")
            for n in range(args.lab_runs):
                run = Connect(args.program, env, inside(init, [args.program] + connect))
                run.until("Selection (")
                run.child.sendline("1")
                end = run.cpu_over("Attempting direct VPN connection", "Connected to")
                times.append(end - run.start)
                cpu += run.waits
                run.finish()
                copy, log = copy_profile(profile, workdir, password)
                subprocess.run(inside(init, [args.program, "-d"]), env=env, capture_output=True)
                wait_quiet(init, lab.client)
                took = bare_openvpn(copy, log, init)
                if took is not None:
                    bare.append(took)
                wait_quiet(init, lab.client)
                say("  direct connect %d: %.2f s, bare openvpn %s s"
                    % (n + 1, times[-1], "%.2f" % took if took else "n/a"))
    return times, bare, cpu


def ice_checks(log_text):
    """Seconds the ICE checks took in the last negotiation of a run's log:
    from the end of the wait before them to the device's datagram. The
    exchange needs both agents' checks done: the client's end when it sends
    its probe, the device's when it answers (the lab device's agent finishes
    only when every pair has succeeded or timed out, its pair towards the
    client's unreachable host candidate included)."""
    stamp = r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})\]"

    def seconds(text):
        day, clock = text.split(" ")
        h, m, rest = clock.split(":")
        s, ms = rest.split(",")
        return int(h) * 3600 + int(m) * 60 + int(s) + int(ms) / 1000

    waits = re.findall(stamp + r".*waiting (\d+) s before the connectivity checks", log_text)
    sends = re.findall(stamp + r".*received b'Hello from the device!'", log_text)
    if not waits or not sends:
        return None
    (begin, delay), end = waits[-1], sends[-1]
    return seconds(end) - seconds(begin) - int(delay)


def punched_connects(args, acct, settings_file, settings, workdir):
    """M punched connects in the NAT lab (the direct attempt times out)."""
    password = random_text(12)
    env = client_env(acct, settings_file)
    times, checks, cpu_direct, cpu_punch, direct_spans = [], [], [], [], []
    log_file = os.path.join(acct.pw_dir, ".cache", "vorlan-sase", "log", "vorlan-sase.log")
    with punch_lab(workdir, settings, LAB_USER, password,
                   "bench") as (lab, gw, _, init):
        connect = ["-c", "-l", "f", "-u", LAB_USER, "-p", password, "-g", gw.endpoint,
                   "-o", "%s:%d" % (lab.stun_addr, lab.stun_port)]
        for n in range(args.lab_runs):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(log_file)
            run = Connect(args.program, env, inside(init, [args.program] + connect))
            run.until("Selection (")
            run.child.sendline("1")
            run.cpu_over("Attempting direct VPN connection", ["TIMEOUT!", "FAILED!"])
            end = run.cpu_over("Initiating", "Connected to")
            times.append(end - run.start)
            cpu_direct.append(run.waits[0])
            direct_spans.append(run.spans[0])
            cpu_punch.append(run.waits[1])
            run.finish()
            with contextlib.suppress(FileNotFoundError), open(log_file) as f:
                took = ice_checks(f.read())
                if took is not None:
                    checks.append(took)
            subprocess.run(inside(init, [args.program, "-d"]), env=env, capture_output=True)
            wait_quiet(init, lab.client_ns)
            say("  punched connect %d: %.2f s, ICE checks %s s"
                % (n + 1, times[-1], "%.2f" % checks[-1] if checks else "n/a"))
    return times, checks, cpu_direct, cpu_punch, direct_spans


# --- the watcher ---------------------------------------------------------------------

WATCHING = "Watching the tunnel to "
IDLE_SPAN = 30  # seconds the idle watcher is measured


class Watcher:
    """The program with -c -w in the PID namespace of init, its output in a file."""

    def __init__(self, program, env, init, argv, out):
        self.out = out
        with open(out, "w") as f:
            self.proc = subprocess.Popen(inside(init, [program, "-c", "-w", *argv]), env=env,
                                         stdin=subprocess.DEVNULL, stdout=f,
                                         stderr=subprocess.STDOUT)
        deadline = time.monotonic() + RUN_LIMIT
        while WATCHING not in open(out).read():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the watcher did not start:\n" + open(out).read())
            time.sleep(0.1)

    def pid(self):
        return descendants(self.proc.pid)[0]

    def idle_cpu(self):
        pid = self.pid()
        c0 = cpu_seconds(pid)
        time.sleep(IDLE_SPAN)
        return (cpu_seconds(pid) - c0) / IDLE_SPAN

    def stop(self):
        stop_tree(self.proc)


def first_ping(ns_obj, address, limit=RUN_LIMIT):
    """Seconds until a ping through the tunnel is answered."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if ns_obj.run(["ping", "-c", "1", "-W", "1", address], check=False).returncode == 0:
            return time.monotonic() - start
    return None


def watcher_repairs(args, acct, settings_file, settings, workdir):
    """The watcher's repairs: direct (M address changes in one OpenVPN lab),
    punched (M NAT labs, the client moved once in each), and its idle CPU."""
    password = random_text(12)
    env = client_env(acct, settings_file)
    login = ["-u", LAB_USER, "-p", password, "-t", "VCDEMO01"]
    direct, punched, idle = [], [], []
    with OpenVPNLab(accounts={LAB_USER: password}, strict_mac=False) as lab:
        _, init = netns.pid_namespace(lab.net, lab.client)
        with FakeGateway(scenario(settings, lab.vpn_config(), LAB_USER, password, "bench"),
                         state_dir=os.path.join(workdir, "gw-watch"), netns=lab.client_ns) as gw:
            watcher = Watcher(args.program, env, init, login + ["-g", gw.endpoint, "-o", "127.0.0.1:8743"],
                              os.path.join(workdir, "watch-direct.out"))
            try:
                idle.append(watcher.idle_cpu())
                addresses = [lab.client_addr, lab.SUBNET + ".3"]
                for n in range(args.lab_runs):
                    old, new = addresses[n % 2], addresses[(n + 1) % 2]
                    lab.client.ip("addr", "del", old + "/24", "dev", lab.CLIENT_IF)
                    lab.client.addr(lab.CLIENT_IF, new + "/24")
                    lab.client.route("default", via=lab.server_addr)
                    took = first_ping(lab.client, lab.server_tunnel_ip)
                    if took is not None:
                        direct.append(took)
                    say("  direct repair %d: %s s" % (n + 1, "%.2f" % took if took else "n/a"))
                    time.sleep(5)
            finally:
                watcher.stop()
                wait_quiet(init, lab.client)
    for n in range(args.lab_runs):
        forget_account(ACCOUNT, False)
        labdir = os.path.join(workdir, "watch-nat-%d" % n)
        with punch_lab(labdir, settings, LAB_USER, password, "bench", strict_mac=False) as (lab, gw, _, init):
            watcher = Watcher(args.program, env, init,
                              login + ["-k", "-g", gw.endpoint, "-o", "%s:%d" % (lab.stun_addr, lab.stun_port)],
                              os.path.join(labdir, "watch.out"))
            try:
                lab.move_client()
                took = first_ping(lab.client_ns, lab.server_tunnel_ip)
                if took is not None:
                    punched.append(took)
                say("  punched repair %d: %s s" % (n + 1, "%.2f" % took if took else "n/a"))
            finally:
                watcher.stop()
                wait_quiet(init, lab.client_ns)
    return direct, punched, idle


def relay_runs(args, acct, settings, workdir):
    log_file = os.path.join(acct.pw_dir, ".cache", "vorlan-sase", "log", "vorlan-sase.log")
    return relay_bench.relay_runs(args, acct, lambda f: client_env(acct, f), settings, workdir, log_file,
                                  wait_quiet)


# --- the table ------------------------------------------------------------------

def table(short, direct, punched, watch, args):
    lines = []
    add = lines.append
    add("Medians (min/max); short runs x%d, connects x%d" % (args.runs, args.lab_runs))
    add("")
    add("| Run | Wall | CPU | Peak RSS | Reference | Reference wall | Ratio |")
    add("|---|---|---|---|---|---|---|")
    refs = {"status": ("status_floor.sh", "floor"), "disconnect": ("status_floor.sh", "floor"),
            "help": ("empty C program", "empty"), "version": ("dpkg -s vorlan-sase", "dpkg")}
    for name, option in [("status", "-s"), ("disconnect", "-d"), ("version", "-v"),
                         ("help", "--help")]:
        wall, cpu, rss = short[name]
        ref_name, ref = refs[name]
        rwall, rcpu, rrss = short[ref]
        add("| `%s` | %s | %s | %s | %s | %s, CPU %s, RSS %s | %s |"
            % (option, wall.text(), cpu.text(), rss.text(), ref_name, rwall.text(), rcpu.text(),
               rrss.text(), ratio(wall, rwall)))
    if direct:
        times, bare, cpu = direct
        t, b = Figure(times, "s", digits=2), Figure(bare, "s", digits=2)
        add("| direct connect to \"Connected to\" | %s | | | bare openvpn to \"%s\" | %s | +%.2f s |"
            % (t.text(), READY_MARK, b.text(), t.median - b.median))
    if punched:
        times, checks, cpu_direct, cpu_punch, spans = punched
        t, c = Figure(times, "s", digits=2), Figure(checks, "s", digits=2)
        d = Figure(spans, "s", digits=2)
        bare_median = Figure(direct[1], "s").median if direct else 0.0
        floor = d.median + PUNCH_WAITS + c.median + bare_median
        add("| punched connect to \"Connected to\" | %s | | | failed direct attempt %s + waits "
            "%d s + ICE checks %s + bare openvpn %.2f s | %.2f s | +%.2f s |"
            % (t.text(), d.text(), PUNCH_WAITS, c.text(), bare_median, floor, t.median - floor))
        cd = Figure(cpu_direct, "%", scale=100, digits=2)
        cp = Figure(cpu_punch, "%", scale=100, digits=2)
        add("| CPU while waiting: failed direct attempt in the NAT lab | | %s of the wait | | | | |"
            % cd.text())
        add("| CPU while waiting: negotiation and punched tunnel | | %s of the wait | | | | |"
            % cp.text())
    if direct:
        cd = Figure(direct[2], "%", scale=100, digits=2)
        add("| CPU while waiting: direct tunnel in the OpenVPN lab | | %s of the wait | | | | |"
            % cd.text())
    if watch:
        repaired_direct, repaired_punched, idle = watch
        add("| watcher: address change to first ping, direct | %s | | | target | 5 s | |"
            % Figure(repaired_direct, "s", digits=2).text())
        checks = Figure(punched[1], "s").median if punched else 0.0
        bare_median = Figure(direct[1], "s").median if direct else 0.0
        target = PUNCH_WAITS + checks + bare_median + 3
        add("| watcher: move behind another NAT to first ping, punched | %s | | | waits %d s + ICE "
            "checks %.2f s + bare openvpn %.2f s + 3 s | %.2f s | |"
            % (Figure(repaired_punched, "s", digits=2).text(), PUNCH_WAITS, checks, bare_median, target))
        add("| watcher: CPU while idle (%d s) | | %s | | target | 0.5 %% | |"
            % (IDLE_SPAN, Figure(idle, "%", scale=100, digits=3).text()))
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--program", required=True)
    p.add_argument("--empty", required=True, help="an empty C program, the start-up reference")
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--lab-runs", type=int, default=5)
    p.add_argument("--no-labs", action="store_true")
    p.add_argument("--short-only", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--relay-only", action="store_true", help="only the relay's rows")
    p.add_argument("--env", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.program = os.path.abspath(args.program)
    if args.short_only:
        print(json.dumps(short_runs(args, json.loads(args.env))))
        return 0
    if os.geteuid() != 0:
        say("The benchmark needs root (namespaces, a throwaway account, OpenVPN).")
        return 1
    with open(E2E_LOCK, "w") as lock:
        say("Waiting for the end-to-end test lock %s ..." % E2E_LOCK)
        fcntl.flock(lock, fcntl.LOCK_EX)
        workdir = tempfile.mkdtemp(prefix="vsase-bench-")
        os.chmod(workdir, 0o700)
        tempfile.tempdir = workdir
        acct, created = make_account(ACCOUNT)
        try:
            settings_file, settings = write_settings(workdir)
            forget_account(ACCOUNT, False)
            direct = punched = watch = relay = None
            if args.relay_only:
                relay = relay_runs(args, acct, settings, workdir)
                print(relay_bench.table_rows(relay).lstrip("\n"))
                return 0
            say("Short runs (x%d) ..." % args.runs)
            short = short_runs_isolated(args, client_env(acct, settings_file))
            if not args.no_labs:
                say("Direct connects in the OpenVPN lab (x%d) ..." % args.lab_runs)
                direct = direct_connects(args, acct, settings_file, settings, workdir)
                forget_account(ACCOUNT, False)
                say("Punched connects in the NAT lab (x%d) ..." % args.lab_runs)
                punched = punched_connects(args, acct, settings_file, settings, workdir)
                forget_account(ACCOUNT, False)
                say("The watcher's repairs (x%d each) and its idle CPU ..." % args.lab_runs)
                watch = watcher_repairs(args, acct, settings_file, settings, workdir)
                forget_account(ACCOUNT, False)
                say("The relay (x%d) ..." % args.lab_runs)
                relay = relay_runs(args, acct, settings, workdir)
            print(table(short, direct, punched, watch, args) + relay_bench.table_rows(relay))
        finally:
            forget_account(ACCOUNT, created)
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
