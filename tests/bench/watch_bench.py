"""The watcher's rows of the benchmark (bench.py runs them with the labs).

- A path that dies in silence, N times each: from the death to the first
  ping through the tunnel again. Punched: the client's router gets a new
  public address (NAT lab, -k); direct: the device's server dies without a
  word and comes back (OpenVPN lab). Target: 45 s, the worst run included.
  Between two deaths the watcher rests longer than its quick-repair pace,
  so that each repair is measured alone.
- The punched repair after a network switch (the client moves behind
  another NAT), N fresh NAT labs: whether the repair's first attempt
  brought the tunnel up. Target: every one.
- The watcher's CPU share over 30 s with nothing happening while its
  liveness check runs (the lab server pushes a ping interval; the same
  watcher then repairs the direct deaths through that check, which its
  output shows). CPU time is read in clock ticks (10 ms): 0.000 % means
  less than one tick in 30 s.

Asserts nothing; a figure that misses its target says so in the table.
"""

import os
import time

import bench as B
import netns
from client_setup import forget_account, punch_lab, random_text, scenario
from gateway import FakeGateway
from ovpn_lab import OpenVPNLab

SILENT_TARGET = 45.0  # seconds from the death of a path to traffic again
IDLE_TARGET = 0.005   # share of one CPU
UP_AGAIN = " is up again."
# What the watcher says when its liveness check, and nothing else, saw the path die.
SILENT = "Nothing came through the tunnel: repairing the tunnel to "
# Longer than the watcher's quick-repair pace (60 s) once the silence (25 s)
# is counted: the next death is repaired without a pause.
REST = 40


def output(watcher):
    with open(watcher.out) as f:
        return f.read()


def wait_up_again(watcher, count, limit=B.RUN_LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if output(watcher).count(UP_AGAIN) >= count:
            return True
        time.sleep(0.2)
    return False


def deaths(args, watcher, name, kill, ping):
    """N deaths of the path, each timed from kill() (the server's own
    restart included) to ping() answered; the watcher rests after each."""
    times = []
    for n in range(args.watch_runs):
        died = time.monotonic()
        kill()
        took = ping()
        took = time.monotonic() - died if took is not None else None
        times.append(took)
        B.say("  silent death, %s %d: %s s" % (name, n + 1, "%.2f" % took if took else "n/a"))
        wait_up_again(watcher, n + 1)
        time.sleep(REST)
    return times


def silent_restart(server):
    """The server dies without a word and starts again, its clients forgotten."""
    server.proc.kill()
    server.proc.wait()
    server.proc = None
    server.start()


def silent_punched(args, env, settings, workdir, login):
    """N renumberings of the client's router in one NAT lab."""
    labdir = os.path.join(workdir, "watch-silent-nat")
    password = login[3]
    with punch_lab(labdir, settings, B.LAB_USER, password, "bench", strict_mac=False) as (lab, gw, _, init):
        watcher = B.Watcher(args.program, env, init,
                            login + ["-k", "-g", gw.endpoint, "-o", "%s:%d" % (lab.stun_addr, lab.stun_port)],
                            os.path.join(labdir, "watch.out"))
        try:
            times = deaths(args, watcher, "punched", lambda: lab.renumber_router("client"),
                           lambda: B.first_ping(lab.client_ns, lab.server_tunnel_ip))
        finally:
            watcher.stop()
            B.wait_quiet(init, lab.client_ns)
    return times


def silent_direct(args, env, settings, workdir, login):
    """N silent restarts of the device's server in one OpenVPN lab; also
    the idle CPU of the watcher before the first."""
    idle = []
    password = login[3]
    with OpenVPNLab(accounts={B.LAB_USER: password}, strict_mac=False) as lab:
        _, init = netns.pid_namespace(lab.net, lab.client)
        with FakeGateway(scenario(settings, lab.vpn_config(), B.LAB_USER, password, "bench"),
                         state_dir=os.path.join(workdir, "gw-watch-silent"), netns=lab.client_ns) as gw:
            watcher = B.Watcher(args.program, env, init, login + ["-g", gw.endpoint, "-o", "127.0.0.1:8743"],
                                os.path.join(workdir, "watch-silent-direct.out"))
            try:
                idle.append(watcher.idle_cpu())
                times = deaths(args, watcher, "direct", lambda: silent_restart(lab.server),
                               lambda: B.first_ping(lab.client, lab.server_tunnel_ip))
            finally:
                watcher.stop()
                B.wait_quiet(init, lab.client)
    return times, idle


def first_attempts(args, acct, env, settings, workdir, login):
    """N network switches, each in a fresh NAT lab: did the first attempt do?"""
    results = []
    password = login[3]
    for n in range(args.watch_runs):
        forget_account(B.ACCOUNT, False)
        labdir = os.path.join(workdir, "watch-switch-%d" % n)
        with punch_lab(labdir, settings, B.LAB_USER, password, "bench", strict_mac=False) as (lab, gw, _, init):
            watcher = B.Watcher(args.program, env, init,
                                login + ["-k", "-g", gw.endpoint, "-o", "%s:%d" % (lab.stun_addr, lab.stun_port)],
                                os.path.join(labdir, "watch.out"))
            try:
                lab.move_client()
                up = wait_up_again(watcher, 1)
                text = output(watcher)
                first = up and "(attempt 2)" not in text and "The repair failed" not in text
                results.append(first)
                B.say("  network switch %d: %s" % (n + 1, "first attempt" if first else "not at the first attempt"))
            finally:
                watcher.stop()
                B.wait_quiet(init, lab.client_ns)
    return results


def run(args, acct, settings_file, settings, workdir):
    """The figures of the rows (rows() prints them)."""
    env = B.client_env(acct, settings_file)
    password = random_text(12)
    login = ["-u", B.LAB_USER, "-p", password, "-t", "VCDEMO01"]
    forget_account(B.ACCOUNT, False)
    direct, idle = silent_direct(args, env, settings, workdir, login)
    # The watcher measured idle is the one whose liveness check repaired the deaths.
    with open(os.path.join(workdir, "watch-silent-direct.out"), errors="replace") as f:
        liveness = SILENT in f.read()
    forget_account(B.ACCOUNT, False)
    punched = silent_punched(args, env, settings, workdir, login)
    firsts = first_attempts(args, acct, env, settings, workdir, login)
    return direct, punched, firsts, idle, liveness


def verdict(met):
    return "met" if met else "MISSED"


def silent_row(name, times):
    done = [t for t in times if t is not None]
    if not done:
        return "| watcher: silent death to first ping, %s | n/a | | | target | %.0f s | MISSED: never up |" % (
            name, SILENT_TARGET)
    fig = B.Figure(done, "s", digits=2)
    worst = max(done)
    missed = len(done) < len(times) or worst > SILENT_TARGET
    return "| watcher: silent death to first ping, %s (median, worst %.2f s, %d/%d up) | %s | | | target | %.0f s | %s |" % (
        name, worst, len(done), len(times), fig.text(), SILENT_TARGET, verdict(not missed))


def rows(figures):
    direct, punched, firsts, idle, liveness = figures
    lines = [silent_row("punched, the client's router renumbered", punched),
             silent_row("direct, the server dies without a word", direct)]
    ok = sum(1 for f in firsts if f)
    lines.append("| watcher: punched network switch repaired at its first attempt | %d of %d | | | target | all | %s |"
                 % (ok, len(firsts), verdict(bool(firsts) and ok == len(firsts))))
    fig = B.Figure(idle, "%", scale=100, digits=3)
    lines.append("| watcher: CPU while idle, liveness check %s (%d s) | | %s | | target | %.1f %% | %s |"
                 % ("on" if liveness else "OFF (not measured as asked)", B.IDLE_SPAN, fig.text(),
                    IDLE_TARGET * 100, verdict(liveness and max(idle) < IDLE_TARGET)))
    return lines
