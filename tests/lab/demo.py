#!/usr/bin/python3
"""The lab behind scripts/demo: a real connect through two NATs, a STUN
server, a fake cloud gateway and a device with a real OpenVPN server.

    demo.py run  --program PATH    lab up, connect, status, disconnect, lab down
    demo.py keep --program PATH    the same, then the lab stays up for trying by hand
    demo.py stop                   tears a kept lab down

The lab lives in a keeper process of its own (a new session, so a Ctrl-C at
the terminal reaches only the driver, which then stops the keeper in order).
The keeper builds the lab, writes STATE_FILE with every PID and namespace it
owns, and tears everything down on SIGTERM. `stop` uses the state file, and
also cleans up after a keeper that died without doing so.

Everything lives in network namespaces (see nat_lab.py) and one root-only
temporary directory; the client runs as the throwaway account ACCOUNT, in a
PID namespace of its own inside the lab's client namespace, so that the
tunnel daemons it stops are never a tunnel of this machine.
"""

import argparse
import contextlib
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pexpect

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import netns  # noqa: E402
from client_setup import (DEVICE, STATE_ROOT, forget_account, make_account,  # noqa: E402
                          punch_lab, random_text, sudo_env, write_settings)

STATE_DIR = "/run/vorlan-sase-demo"
STATE_FILE = os.path.join(STATE_DIR, "state.json")
ACCOUNT = "vsase-demo"
DEMO_USER = "demo"
RUN_LIMIT = 300     # seconds for one client run
READY_LIMIT = 120   # seconds for the lab to come up
STOP_LIMIT = 60     # seconds for the keeper to tear the lab down


class Stop(Exception):
    """SIGTERM (or SIGINT, SIGHUP) for the keeper."""


def say(text=""):
    print(text, flush=True)


def pidAlive(pid):
    return bool(pid) and netns.pid_alive(pid)


def readState():
    try:
        with open(STATE_FILE) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def writeState(state):
    os.makedirs(STATE_DIR, mode=0o700, exist_ok=True)
    tmp = STATE_FILE + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f, indent=2)
    os.rename(tmp, STATE_FILE)


# --- the keeper: builds the lab, holds it, tears it down -------------------

def ensureAccount(cleanups):
    """The account the client runs as (through "sudo"); made here and removed
    at the end unless it was there before."""
    account, created = make_account(ACCOUNT)
    stateRootMade = not os.path.isdir(STATE_ROOT)
    cleanups.callback(forgetAccount, created, stateRootMade)
    return account, created, stateRootMade


def forgetAccount(created, stateRootMade):
    """Removes what the client kept for ACCOUNT, and the account if ours."""
    forget_account(ACCOUNT, created)
    if stateRootMade:
        with contextlib.suppress(OSError):
            os.rmdir(STATE_ROOT)


def buildLab(workdir, stack):
    tempfile.tempdir = workdir  # the lab's certificates go there too
    account, created, stateRootMade = ensureAccount(stack)
    settingsFile, settings = write_settings(workdir)
    password = random_text(12)
    lab, gw, holder, init = stack.enter_context(
        punch_lab(workdir, settings, DEMO_USER, password, "demo", announce=say))
    return {
        "keeper": os.getpid(), "workdir": workdir, "settings": settingsFile,
        "account": account.pw_name, "accountUid": account.pw_uid,
        "accountCreated": created, "stateRootMade": stateRootMade,
        "user": DEMO_USER, "password": password, "device": DEVICE,
        "gateway": gw.endpoint, "stun": "%s:%d" % (lab.stun_addr, lab.stun_port),
        "clientNs": lab.client_ns.name, "deviceNs": lab.device_ns.name,
        "namespaces": [ns.name for ns in lab.net.namespaces],
        "pids": [gw.proc.pid, lab.stunProc.pid, lab.peerProc.pid, holder.pid, init],
        "clientInit": init, "serverTunnelIp": lab.server_tunnel_ip,
        "peerLog": lab.peer_log,
    }


def raiseStop(signum, frame):
    raise Stop()


def keeper(workdir, readyFd):
    """Never returns: the process ends once the lab is down again."""
    os.setsid()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, raiseStop)
    status = 0
    with contextlib.ExitStack() as stack:
        try:
            state = buildLab(workdir, stack)
            writeState(state)
            os.write(readyFd, (json.dumps(state) + "\n").encode())
            os.close(readyFd)
            quiet(os.path.join(workdir, "keeper.log"))
            while True:
                signal.pause()
        except Stop:
            pass
        except BaseException as err:  # reported to the driver, then cleaned up
            status = 1
            with contextlib.suppress(OSError):
                os.write(readyFd, ("ERROR " + describe(err) + "\n").encode())
        finally:
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                signal.signal(sig, signal.SIG_IGN)
    # The stack is closed: processes stopped, namespaces deleted, account gone.
    shutil.rmtree(workdir, ignore_errors=True)
    with contextlib.suppress(FileNotFoundError):
        if (readState() or {}).get("keeper") == os.getpid():
            os.unlink(STATE_FILE)
    os._exit(status)


def describe(err):
    return ("%s: %s" % (type(err).__name__, err)).replace("\n", " ")


def quiet(logPath):
    """Off the terminal: the driver may end and its terminal close."""
    fd = os.open(logPath, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.dup2(fd, 1)
    os.dup2(fd, 2)


# --- stopping: by the keeper's PID, then a sweep of what the state names ---

def stopLab(state):
    keeperPid = state.get("keeper")
    if pidAlive(keeperPid):
        os.kill(keeperPid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_LIMIT
        while pidAlive(keeperPid) and time.monotonic() < deadline:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(keeperPid, os.WNOHANG)
            time.sleep(0.1)
        if pidAlive(keeperPid):
            netns.kill_pid(keeperPid)
    sweep(state)


def sweep(state):
    """What a keeper that died too early left behind, by PID and by name."""
    existing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    names = {line.split()[0] for line in existing.splitlines() if line.strip()}
    for name in state.get("namespaces", []):
        if name in names:
            pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True,
                                  text=True).stdout.split()
            for pid in pids:
                netns.kill_pid(int(pid))
    for pid in state.get("pids", []):
        if pidAlive(pid):
            netns.kill_pid(pid)
    for name in state.get("namespaces", []):
        if name in names:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
    if state.get("account"):
        forgetAccount(state.get("accountCreated"), state.get("stateRootMade"))
    workdir = state.get("workdir", "")
    if os.path.basename(workdir).startswith("vsase-demo-"):
        shutil.rmtree(workdir, ignore_errors=True)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(STATE_FILE)


# --- the driver ------------------------------------------------------------

def startKeeper():
    workdir = tempfile.mkdtemp(prefix="vsase-demo-")
    os.chmod(workdir, 0o700)
    readFd, writeFd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(readFd)
        try:
            keeper(workdir, writeFd)
        finally:
            os._exit(1)
    os.close(writeFd)
    return pid, readFd


def awaitReady(keeperPid, readFd):
    """The lab's state once up; None when the keeper failed (it said why)."""
    data = b""
    deadline = time.monotonic() + READY_LIMIT
    try:
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([readFd], [], [], left)[0]:
                break
            chunk = os.read(readFd, 4096)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(readFd)
    line = data.decode(errors="replace").strip()
    if line.startswith("{"):
        return json.loads(line)
    say("The lab did not start: %s" % (line[len("ERROR "):] if line else "no answer from it"))
    return None


class Client:
    """The client program as "sudo" run by ACCOUNT would run it, inside the
    lab's client namespace and PID namespace."""

    def __init__(self, program, state):
        self.program = program
        self.state = state
        self.env = sudo_env(state["account"], state["accountUid"], state["settings"],
                            TERM=os.environ.get("TERM", "dumb"))

    def argv(self, args):
        # A Ctrl-C must reach the program alone, which then closes its
        # session and stops its tunnel.
        return netns.in_pid_namespace(self.state["clientInit"], [self.program, *args])

    def shown(self, args):
        return "sudo ip netns exec %s vorlan-sase %s" % (self.state["clientNs"], " ".join(args))

    def run(self, args, menuAnswer=None):
        """Runs the program in a terminal of its own, echoing what it prints;
        returns its exit status."""
        say("\n$ " + self.shown(args))
        child = pexpect.spawn(self.argv(args)[0], self.argv(args)[1:], env=self.env,
                              encoding="utf-8", timeout=RUN_LIMIT, dimensions=(40, 160))
        child.logfile_read = sys.stdout
        try:
            if menuAnswer is not None:
                if child.expect([r"Selection \(\d*\): ", pexpect.EOF]) == 0:
                    child.sendline(menuAnswer)
            child.expect(pexpect.EOF)
        except KeyboardInterrupt:
            child.sendintr()
            with contextlib.suppress(pexpect.ExceptionPexpect):
                child.expect(pexpect.EOF, timeout=20)
            raise
        finally:
            child.close(force=True)
        return child.exitstatus if child.exitstatus is not None else 128 + (child.signalstatus or 0)


def ping(state):
    say("\n$ sudo ip netns exec %s ping -c 3 %s    # through the tunnel"
        % (state["clientNs"], state["serverTunnelIp"]))
    res = subprocess.run(["ip", "netns", "exec", state["clientNs"], "ping", "-c", "3", "-W", "2",
                          state["serverTunnelIp"]], text=True, capture_output=True)
    say(res.stdout.rstrip())
    return res.returncode == 0


def flow(program, state):
    """Connect (choosing the device at the menu), status, disconnect.
    True when the tunnel came up and carried traffic."""
    client = Client(program, state)
    say("\nConnecting as %r; the answer at the device menu is typed for you. The device's"
        "\nOpenVPN server does not answer directly, so the direct attempt times out after"
        "\n15 s; then the client punches a path over ICE and starts OpenVPN on it." % state["user"])
    connect = ["-c", "-u", state["user"], "-p", state["password"], "-g", state["gateway"],
               "-o", state["stun"]]
    up = client.run(connect, menuAnswer="1") == 0
    carried = up and ping(state)
    client.run(["-s"])
    client.run(["-d"])
    return up and carried


def handCommands(program, state):
    prefix = "sudo VORLAN_SASE_SETTINGS=%s ip netns exec %s %s" % (
        state["settings"], state["clientNs"], program)
    lines = [
        "",
        "The lab keeps running. Try the client by hand:",
        "",
        "  %s -c -g %s -o %s" % (prefix, state["gateway"], state["stun"]),
        "      user name: %s   password: %s   device: %s" % (
            state["user"], state["password"], state["device"]["SerialNum"]),
        "  %s -s" % prefix,
        "  %s -d" % prefix,
        "  %s -a" % prefix,
        "",
        "Add -l f to any of them for traces in ~/.cache/vorlan-sase/log/vorlan-sase.log.",
        "These run as you and keep their files in your home, as an installed client",
        "would; -a removes them. The device's ICE log: %s" % state["peerLog"],
        "",
        "Stop the lab:  sudo scripts/demo --stop",
    ]
    say("\n".join(lines))


def demo(program, keep):
    old = readState()
    if old and pidAlive(old.get("keeper")):
        say("A demo lab is already running (see %s): stop it with  sudo scripts/demo --stop"
            % STATE_FILE)
        return 1
    if old:
        sweep(old)
    keeperPid, readFd = startKeeper()
    state, ok, interrupted = None, False, False
    try:
        state = awaitReady(keeperPid, readFd)
        if state is None:
            return 1
        say("Lab up: gateway %s, STUN server %s, client namespace %s."
            % (state["gateway"], state["stun"], state["clientNs"]))
        ok = flow(program, state)
    except KeyboardInterrupt:
        say("\nInterrupted: stopping the lab ...")
        keep, interrupted = False, True
    finally:
        if not keep or state is None:
            signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not cut the teardown short
            stopLab(state or {"keeper": keeperPid})
            with contextlib.suppress(ChildProcessError):
                os.waitpid(keeperPid, 0)
    if ok:
        say("\nThe tunnel came up through both NATs and carried traffic.")
    elif not interrupted:
        say("\nThe tunnel did not come up; see the output above.")
    if keep:
        handCommands(program, state)
    else:
        say("Everything the demo started is stopped and its namespaces are deleted.")
    return 0 if ok else 1


def stop():
    state = readState()
    if state is None:
        say("No demo lab is running.")
        return 0
    stopLab(state)
    say("The demo lab is stopped and its namespaces are deleted.")
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("mode", choices=["run", "keep", "stop"])
    p.add_argument("--program", help="the client program to run")
    args = p.parse_args(argv)
    if os.geteuid() != 0:
        say("The demo needs root: run it with sudo.")
        return 1
    if args.mode == "stop":
        return stop()
    if not args.program or not os.access(args.program, os.X_OK):
        p.error("--program must name the built client program")
    return demo(os.path.abspath(args.program), args.mode == "keep")


if __name__ == "__main__":
    sys.exit(main())
