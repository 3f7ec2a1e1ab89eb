"""The relay's rows of the benchmark (bench.py runs them after its own).

- A relayed connect of a client behind a symmetric NAT with -k: start to
  "Connected to", beside the three failed negotiations before it + 5 s.
- A relayed connect with -x (the relay at once): start to "Connected to",
  beside the relay's allocation test (from the program's log) + the waits of
  one negotiation and the tunnel start + 3 s.
- Through the relay against a punched path, in the same run: iperf3's
  throughput through the tunnel (target: at least 80 % of the punched
  path's) and ping's round-trip time (target: under 1 ms added).
- The relay forwarder's resident memory (target: under 10 MiB) and its CPU
  share over IDLE_SPAN seconds with no traffic (target: under 0.5 %).

A row that misses its target says so.
"""

import contextlib
import json
import os
import re
import statistics
import subprocess
import sys
import time

import netns
from client_setup import punch_lab, random_text, write_settings
from nat_lab import RELAY_PASSWORD, RELAY_USER

# The waits of a connect through the relay at once (the program's constants):
# 1 s before the checks, 1 s after the datagram exchange, the tunnel start's
# own 1 s pause.
RELAY_WAITS = 1 + 1 + 1
IDLE_SPAN = 20
IPERF_SECONDS = 5
PINGS = 20
LAB_USER = "alice"
RUN_LIMIT = 180
inside = netns.in_pid_namespace


def say(text):
    print(text, file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values) if values else float("nan")


def text(values, unit, digits=2, scale=1.0):
    if not values:
        return "n/a"
    v = [x * scale for x in values]
    f = "%%.%df" % digits
    return (f + " %s (" + f + "/" + f + ")") % (median(v), unit, min(v), max(v))


def verdict(ok):
    return "meets it" if ok else "**misses it**"


def relay_settings(settings, workdir):
    os.makedirs(os.path.join(workdir, "relay-settings"), mode=0o700)
    data = dict(settings, relay={"username": RELAY_USER, "password": RELAY_PASSWORD})
    return write_settings(os.path.join(workdir, "relay-settings"), data)[0]


class Timed:
    """One connect in the lab's PID namespace, its output lines time-stamped."""

    def __init__(self, program, env, init, argv):
        self.start = time.monotonic()
        self.proc = subprocess.Popen(inside(init, [program] + argv), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        for line in self.proc.stdout:
            self.lines.append((time.monotonic() - self.start, line))
        self.proc.wait(RUN_LIMIT)

    def at(self, text, nth=1):
        found = [t for t, line in self.lines if text in line]
        return found[nth - 1] if len(found) >= nth else None


def forwarder_pid(program, init):
    real = os.path.realpath(os.path.join(os.path.dirname(program), "vorlan-sase-relay"))
    space = os.readlink("/proc/%d/ns/pid" % init)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            if os.readlink("/proc/%s/exe" % pid) == real and os.readlink("/proc/%s/ns/pid" % pid) == space:
                return int(pid)
    return None


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def through_tunnel(lab):
    """iperf3's throughput (Mbit/s, client to device) and ping's mean RTT (ms)."""
    server = lab.net.spawn(lab.device_ns, ["iperf3", "-s", "-B", lab.server_tunnel_ip],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        out = lab.client_ns.run(["iperf3", "-c", lab.server_tunnel_ip, "-t", str(IPERF_SECONDS), "-J"],
                                check=False).stdout
        mbits = json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6 if out else None
    except (ValueError, KeyError):
        mbits = None
    finally:
        lab.net.stop(server)
    out = lab.client_ns.run(["ping", "-q", "-c", str(PINGS), "-i", "0.2", lab.server_tunnel_ip],
                            check=False).stdout
    found = re.search(r"= [\d.]+/([\d.]+)/", out)
    return mbits, float(found.group(1)) if found else None


def connect_args(lab, gw, password, *extra):
    return ["-c", "-l", "f", "-u", LAB_USER, "-p", password, "-t", "VCDEMO01", "-g", gw.endpoint,
            "-o", "%s:%d" % (lab.stun_addr, lab.stun_port), *extra]


def relay_runs(args, acct, env_of, settings, workdir, log_file, wait_quiet):
    """Every figure of the relay's rows; env_of(settings_file) gives a run's environment."""
    password = random_text(12)
    env = env_of(relay_settings(settings, workdir))
    r = {"atOnce": [], "allocation": [], "afterFailures": [], "threeFailures": [],
         "punchedPath": None, "relayedPath": None, "rss": None, "rssAnon": None, "idle": None}
    with punch_lab(os.path.join(workdir, "relay-punched"), settings, LAB_USER, password, "bench",
                   relay=True) as (lab, gw, _, init):
        run = Timed(args.program, env, init, connect_args(lab, gw, password, "-k"))
        if run.at("Connected to"):
            r["punchedPath"] = through_tunnel(lab)
        subprocess.run(inside(init, [args.program, "-d"]), env=env, capture_output=True)
        wait_quiet(init, lab.client_ns)
    with punch_lab(os.path.join(workdir, "relay-symmetric"), settings, LAB_USER, password, "bench",
                   relay=True, client_kind="symmetric") as (lab, gw, _, init):
        for n in range(args.lab_runs):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(log_file)
            run = Timed(args.program, env, init, connect_args(lab, gw, password, "-x"))
            end = run.at("Connected to")
            if end is not None:
                r["atOnce"].append(end)
            with contextlib.suppress(FileNotFoundError), open(log_file) as f:
                found = re.search(r"allocated \S+ for its test in ([\d.]+) s", f.read())
                if found:
                    r["allocation"].append(float(found.group(1)))
            say("  relayed connect (-x) %d: %s s" % (n + 1, "%.2f" % end if end else "n/a"))
            if n == args.lab_runs - 1 and end is not None:
                r["relayedPath"] = through_tunnel(lab)
                pid = forwarder_pid(args.program, init)
                if pid:
                    with open("/proc/%d/status" % pid) as f:
                        status = f.read()
                    r["rss"] = int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024
                    r["rssAnon"] = int(re.search(r"RssAnon:\s+(\d+)", status).group(1)) / 1024
                    c0 = cpu_seconds(pid)
                    time.sleep(IDLE_SPAN)
                    r["idle"] = (cpu_seconds(pid) - c0) / IDLE_SPAN
            subprocess.run(inside(init, [args.program, "-d"]), env=env, capture_output=True)
            wait_quiet(init, lab.client_ns)
        for n in range(min(args.lab_runs, 2)):
            run = Timed(args.program, env, init, connect_args(lab, gw, password, "-k"))
            end, failed = run.at("Connected to"), run.at("Failed to complete", 3)
            if end is not None and failed is not None:
                r["afterFailures"].append(end)
                r["threeFailures"].append(failed)
            say("  relayed connect (-k) %d: %s s" % (n + 1, "%.2f" % end if end else "n/a"))
            subprocess.run(inside(init, [args.program, "-d"]), env=env, capture_output=True)
            wait_quiet(init, lab.client_ns)
    return r


def table_rows(r):
    """The rows, in the table's form (| Run | Wall | CPU | Peak RSS | Reference | Reference wall | Ratio |)."""
    if not r:
        return ""
    rows = []
    if r["afterFailures"]:
        target = median(r["threeFailures"]) + 5
        rows.append("| relayed connect (-k) to \"Connected to\" | %s | | | three failed negotiations %s + 5 s, "
                    "%s | %.2f s | +%.2f s |"
                    % (text(r["afterFailures"], "s"), text(r["threeFailures"], "s"),
                       verdict(median(r["afterFailures"]) <= target), target,
                       median(r["afterFailures"]) - target + 5))
    if r["atOnce"]:
        target = median(r["allocation"]) + RELAY_WAITS + 3
        rows.append("| relayed connect (-x) to \"Connected to\" | %s | | | allocation %s + waits %d s + 3 s, "
                    "%s | %.2f s | +%.2f s |"
                    % (text(r["atOnce"], "s"), text(r["allocation"], "s", 3), RELAY_WAITS,
                       verdict(median(r["atOnce"]) <= target), target,
                       median(r["atOnce"]) - median(r["allocation"]) - RELAY_WAITS))
    punched, relayed = r["punchedPath"], r["relayedPath"]
    if punched and relayed and punched[0] and relayed[0]:
        share = relayed[0] / punched[0]
        rows.append("| throughput through the relay (iperf3, %d s) | %.0f Mbit/s | | | punched path %.0f Mbit/s, "
                    "at least 80 %%, %s | | %.0f %% |"
                    % (IPERF_SECONDS, relayed[0], punched[0], verdict(share >= 0.8), share * 100))
    if punched and relayed and punched[1] and relayed[1]:
        added = relayed[1] - punched[1]
        rows.append("| round trip through the relay (ping x%d) | %.3f ms | | | punched path %.3f ms, under "
                    "1 ms added, %s | | +%.3f ms |" % (PINGS, relayed[1], punched[1], verdict(added < 1), added))
    if r["rss"] is not None:
        rows.append("| relay forwarder: resident memory | | | %.1f MiB (its own %.1f MiB, the rest pages of "
                    "shared libraries) | target 10 MiB, %s | | |"
                    % (r["rss"], r["rssAnon"], verdict(r["rss"] < 10)))
    if r["idle"] is not None:
        rows.append("| relay forwarder: CPU while idle (%d s) | | %.3f %% | | target 0.5 %%, %s | | |"
                    % (IDLE_SPAN, r["idle"] * 100, verdict(r["idle"] < 0.005)))
    return "\n" + "\n".join(rows) if rows else ""
