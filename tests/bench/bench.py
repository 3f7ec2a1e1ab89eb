#!/usr/bin/python3
"""Benchmark of the client program (scripts/bench starts it).

    bench.py --program PATH --empty PATH [--runs N] [--lab-runs M] [--no-labs]
             [--watch-runs K] [--only-watch] [--relay-only]

Prints one table: medians (min/max) of every figure beside its reference,
measured in the same run, each row with its target and whether it met it
(figures.py). It asserts nothing.

- Short runs (-s and -d with nothing connected, -v, --help) and their
  references, N rounds in which each runs once (in turn, the order reversed
  every other round, so that a busy moment of the machine falls on both
  sides of a ratio): wall time and CPU time (user + system of the whole
  process tree, from wait4(2)) of the program started directly, and peak
  RSS from a few more runs started through /usr/bin/time (its %M), which
  are not timed: /usr/bin/time costs about 2 ms of its own. References:
  status_floor.sh (the child processes a status used to start), an empty C
  program, `dpkg -s vorlan-sase`.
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
- The watcher's silent deaths, first attempts and idle CPU with its
  liveness check on, --watch-runs times each: watch_bench.py.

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
import subprocess
import sys
import tempfile
import time

import pexpect

from figures import Figure, Row, at_most, excess, median, ratio, render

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


# --- targets -------------------------------------------------------------------

# Upper bounds, one per row. A status and a disconnect with nothing connected
# are run by scripts every few seconds: a small share of the commands they
# once started. --help must stay close to a bare process start and -v well
# below the package query it replaces. A direct connect may add the mandated
# 1 s pause and little more to a bare openvpn; a punched one little more than
# its mandated waits. Waiting for a tunnel, and a watcher with nothing to do,
# use next to no CPU.
STATUS_SHARE = 0.12          # of status_floor.sh, for -s and for -d
VERSION_SHARE = 0.5          # of dpkg -s vorlan-sase
HELP_TIMES = 2.0             # an empty C program's start
DIRECT_EXTRA = 1.2           # s over a bare openvpn
PUNCHED_EXTRA = 1.0          # s over the failed direct attempt, waits, ICE checks, bare openvpn
WAIT_CPU = 1.0               # % of one core while waiting for a tunnel
REPAIR_DIRECT = 5.0          # s from an address change to the first ping
REPAIR_PUNCHED_SLACK = 3.0   # s over the waits, ICE checks and a bare openvpn
IDLE_CPU = 0.5               # % of one core, a watcher with nothing happening
RSS_RUNS = 5                 # runs through /usr/bin/time for each peak RSS


# --- short runs ----------------------------------------------------------------

SILENT = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
          (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
          (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]


def timed_run(argv, env):
    """Wall and CPU time (ms) of one run of argv, started directly."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=SILENT)
    _, _, usage = os.wait4(pid, 0)
    return (time.perf_counter() - start) * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def peak_rss(argv, env, runs):
    """Peak RSS (MiB) of the process tree of argv, from /usr/bin/time: a
    process's peak RSS counts the memory of the process it was forked from,
    so it must be forked from a small one."""
    report = os.path.join(tempfile.gettempdir(), "time-%d" % os.getpid())
    rss = []
    for _ in range(runs):
        timed = ["/usr/bin/time", "-f", "%M", "-o", report, "--"] + argv
        os.wait4(os.posix_spawn(timed[0], timed, env, file_actions=SILENT), 0)
        with open(report) as f:
            rss.append(int(f.read().split()[-1]) / 1024)
    return rss


SHORT_RUNS = ["status", "disconnect", "version", "help", "floor", "empty", "dpkg"]


def short_runs(args, env):
    """Runs inside a PID namespace of its own: called through `unshare`.
    Interleaved: round after round, each command once, in an order that
    turns around every round."""
    program = args.program
    argvs = {"status": [program, "-s"], "disconnect": [program, "-d"], "version": [program, "-v"],
             "help": [program, "--help"], "floor": ["/bin/bash", FLOOR_SCRIPT],
             "empty": [args.empty], "dpkg": ["/usr/bin/dpkg", "-s", "vorlan-sase"]}
    envs = {name: {"PATH": env["PATH"]} if name in ("floor", "empty", "dpkg") else env
            for name in SHORT_RUNS}
    # One unmeasured run first: the first one creates the user's files.
    for name in SHORT_RUNS:
        timed_run(argvs[name], envs[name])
    wall = {name: [] for name in SHORT_RUNS}
    cpu = {name: [] for name in SHORT_RUNS}
    for n in range(args.runs):
        for name in (SHORT_RUNS if n % 2 == 0 else SHORT_RUNS[::-1]):
            w, c = timed_run(argvs[name], envs[name])
            wall[name].append(w)
            cpu[name].append(c)
    return {name: {"wall": wall[name], "cpu": cpu[name],
                   "rss": peak_rss(argvs[name], envs[name], min(RSS_RUNS, args.runs))}
            for name in SHORT_RUNS}


def short_runs_isolated(args, env):
    """The short runs in a fresh PID namespace (the status and the floor
    script kill every tunnel daemon they see); returns their figures."""
    out = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable,
                          os.path.abspath(__file__), "--short-only", "--program", args.program,
                          "--empty", args.empty, "--runs", str(args.runs),
                          "--env", json.dumps(env)], check=True, capture_output=True, text=True)
    return {name: (Figure(f["wall"], "ms", digits=2), Figure(f["cpu"], "ms", digits=2),
                   Figure(f["rss"], "MiB"))
            for name, f in json.loads(out.stdout).items()}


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

def short_text(figures):
    wall, cpu, rss = figures
    return "wall %s, CPU %s, peak RSS %s" % (wall.text(), cpu.text(), rss.text())


def short_rows(short):
    """-s, -d, -v and --help, each against its reference."""
    rows = []
    for name, option, ref_name, ref, target in [
            ("status", "-s", "status_floor.sh", "floor", at_most(STATUS_SHARE, "of the floor")),
            ("disconnect", "-d", "status_floor.sh", "floor", at_most(STATUS_SHARE, "of the floor")),
            ("version", "-v", "dpkg -s vorlan-sase", "dpkg", at_most(VERSION_SHARE, "of dpkg -s")),
            ("help", "--help", "empty C program", "empty", at_most(HELP_TIMES, "times an empty program"))]:
        rows.append(Row("`%s`" % option, short_text(short[name]),
                        "%s: %s" % (ref_name, short_text(short[ref])),
                        ratio(short[name][0], short[ref][0]), target))
    return rows


def connect_rows(direct, punched):
    """The connects against what they must wait for, and the CPU while waiting."""
    rows = []
    bare_median = Figure(direct[1], "s").median if direct else 0.0
    if direct:
        times, bare, _ = direct
        t, b = Figure(times, "s", digits=2), Figure(bare, "s", digits=2)
        rows.append(Row("direct connect to \"Connected to\"", t.text(),
                        "bare openvpn to \"%s\": %s" % (READY_MARK, b.text()),
                        excess(t, b.median, "s"), at_most(DIRECT_EXTRA, "s more")))
    if punched:
        times, checks, cpu_direct, cpu_punch, spans = punched
        t, c = Figure(times, "s", digits=2), Figure(checks, "s", digits=2)
        d = Figure(spans, "s", digits=2)
        floor = d.median + PUNCH_WAITS + c.median + bare_median
        rows.append(Row("punched connect to \"Connected to\"", t.text(),
                        "failed direct attempt %s + waits %d s + ICE checks %s + bare openvpn "
                        "%.2f s = %.2f s" % (d.text(), PUNCH_WAITS, c.text(), bare_median, floor),
                        excess(t, floor, "s"), at_most(PUNCHED_EXTRA, "s more")))
        for what, values in [("failed direct attempt in the NAT lab", cpu_direct),
                             ("negotiation and punched tunnel", cpu_punch)]:
            f = Figure(values, "%", scale=100, digits=2)
            rows.append(Row("CPU while waiting: " + what, f.text() + " of the wait", "",
                            median(f), at_most(WAIT_CPU, "%")))
    if direct:
        f = Figure(direct[2], "%", scale=100, digits=2)
        rows.append(Row("CPU while waiting: direct tunnel in the OpenVPN lab", f.text() + " of the wait",
                        "", median(f), at_most(WAIT_CPU, "%")))
    return rows


def watcher_rows(watch, direct, punched):
    """The watcher's repairs and its idle CPU."""
    repaired_direct, repaired_punched, idle = watch
    checks = Figure(punched[1], "s").median if punched else 0.0
    bare_median = Figure(direct[1], "s").median if direct else 0.0
    slow = PUNCH_WAITS + checks + bare_median + REPAIR_PUNCHED_SLACK
    fd = Figure(repaired_direct, "s", digits=2)
    fp = Figure(repaired_punched, "s", digits=2)
    fi = Figure(idle, "%", scale=100, digits=3)
    return [
        Row("watcher: address change to first ping, direct", fd.text(), "", median(fd),
            at_most(REPAIR_DIRECT, "s")),
        Row("watcher: move behind another NAT to first ping, punched", fp.text(),
            "waits %d s + ICE checks %.2f s + bare openvpn %.2f s + %g s"
            % (PUNCH_WAITS, checks, bare_median, REPAIR_PUNCHED_SLACK),
            median(fp), at_most(slow, "s", digits=2)),
        Row("watcher: CPU while idle (%d s)" % IDLE_SPAN, fi.text(), "", median(fi),
            at_most(IDLE_CPU, "%"))]


def table(short, direct, punched, watch, args):
    rows = short_rows(short)
    if direct or punched:
        rows += connect_rows(direct, punched)
    if watch:
        rows += watcher_rows(watch, direct, punched)
    return "Medians (min/max); short runs x%d (interleaved), connects x%d\n\n%s" % (
        args.runs, args.lab_runs, render(rows))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--program", required=True)
    p.add_argument("--empty", required=True, help="an empty C program, the start-up reference")
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--lab-runs", type=int, default=5)
    p.add_argument("--no-labs", action="store_true")
    p.add_argument("--watch-runs", type=int, default=10, help="runs of each row of watch_bench.py")
    p.add_argument("--only-watch", action="store_true", help="the short runs and watch_bench.py's rows only")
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
            silent = None
            if not args.no_labs and not args.only_watch:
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
            if not args.no_labs:
                import watch_bench
                forget_account(ACCOUNT, False)
                say("The watcher's silent deaths and first attempts (x%d each) ..." % args.watch_runs)
                silent = watch_bench.rows(watch_bench.run(args, acct, settings_file, settings, workdir))
            print(table(short, direct, punched, watch, args) + relay_bench.table_rows(relay))
            if silent:
                print("\n".join(silent))
        finally:
            forget_account(ACCOUNT, created)
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
