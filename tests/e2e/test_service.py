"""The package and its unit vorlan-sase@.service under a real systemd: a
Debian 12 container (tests/lab/container.py) in the OpenVPN lab's client
namespace, the package installed there with dpkg, the unit started and
stopped with systemctl, then the package upgraded, removed and purged.

The container boots once for the module; the tests run in file order and
each leaves the machine as the next one expects it.
"""

import copy
import json
import os
import re
import shutil
import subprocess
import time

import pytest

from harness import PASSWORD, ClientHarness
from lab.container import Container, cached_root
from lab.gateway import FakeGateway, lab_ca
from lab.ovpn_lab import OpenVPNLab
from setups import scenario_for

# systemd-nspawn and a lab of its own; the container's OpenVPN would show in
# the /proc of every other test's scan.
pytestmark = pytest.mark.serial

USER = "vsase-svc"
UNIT = "vorlan-sase@%s.service" % USER
SUDO = {"USER": "root", "SUDO_USER": USER}
START_LIMIT = 120  # seconds; bounds a start, never asserted
STATE = "/var/lib/vorlan-sase"
EXIT_LIMIT = 15    # seconds for a daemon to end; bounds a wait, never asserted


def depends(deb):
    """The names of the package's dependencies (the first of alternatives)."""
    text = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True, check=True).stdout
    return sorted({item.split("|")[0].split("(")[0].strip() for item in text.split(",") if item.strip()})


def upgraded_copy(deb, workdir):
    """The package again with a later version and a changed unit file: what
    an upgrade installs."""
    tree = os.path.join(workdir, "upgrade-tree")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    text = open(control).read()
    version = re.search(r"^Version: (.+)$", text, re.M).group(1)
    open(control, "w").write(text.replace("Version: " + version, "Version: %s+1" % version))
    with open(os.path.join(tree, "lib/systemd/system/vorlan-sase@.service"), "a") as unit:
        unit.write("# upgraded\n")
    out = os.path.join(workdir, "vorlan-sase_upgraded.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True, capture_output=True)
    return out, version + "+1"


def journal(box):
    """The unit's journal entries as (monotonic microseconds, message); a
    message the journal keeps as bytes (not plain text) is a list."""
    res = box.run(["journalctl", "-u", UNIT, "-o", "json", "--no-pager"])
    entries = [json.loads(line) for line in res.stdout.splitlines() if line.strip()]
    return [(int(e["__MONOTONIC_TIMESTAMP"]), e["MESSAGE"]) for e in entries if "MESSAGE" in e]


def as_text(message):
    return message if isinstance(message, str) else bytes(message).decode("utf-8", "replace")


def left_of_the_package(box):
    """What exists of the package's and the service's paths."""
    paths = ["/usr/bin/vorlan-sase", "/lib/systemd/system/vorlan-sase@.service", "/etc/vorlan-sase/settings.json",
             STATE, "/etc/systemd/system/multi-user.target.wants/" + UNIT,
             "/home/%s/.config/vorlan-sase/config.json" % USER]
    return {p for p in paths if os.path.lexists(box.path(p))}


def openvpn_in(box, limit=EXIT_LIMIT):
    """The container's OpenVPN processes, once none is left or after limit s
    (a disconnect does not wait for the daemon to end)."""
    deadline = time.monotonic() + limit
    while True:
        pids = box.run(["pgrep", "-x", "openvpn"], check=False).stdout.split()
        if not pids or time.monotonic() >= deadline:
            return pids
        time.sleep(0.1)


def remember(box):
    """Once by hand, as the manual page says: remember the credentials and
    the device; then disconnect, staying logged in."""
    res = box.run(["vorlan-sase", "-c", "-u", "alice", "-p", PASSWORD, "-r", "-t", "VC1000A1"],
                  env=SUDO, timeout=START_LIMIT)
    assert "Connected to VC1000A1 (Head Office)." in res.stdout, res.stdout
    box.run(["vorlan-sase", "-d"], input_text="n\n", env=SUDO)
    assert not openvpn_in(box)


class Machine:
    def __init__(self, lab, gateway, box, scenario, deb, workdir):
        self.lab, self.gateway, self.box, self.scenario, self.deb = lab, gateway, box, scenario, deb
        self.workdir = workdir

    def tunnel_device(self):
        return self.lab.client.run(["ip", "link", "show", "trelvpn"], check=False).returncode == 0

    def pings(self):
        return self.lab.client.run(["ping", "-c", "2", "-W", "3", self.lab.server_tunnel_ip],
                                   check=False).returncode == 0

    def logins(self):
        return len(self.gateway.requests("account/login-sase-user"))

    def install(self, deb):
        shutil.copy(deb, self.box.path("/root/package.deb"))
        return self.box.run(["dpkg", "-i", "/root/package.deb"])


@pytest.fixture(scope="module")
def machine(deb, settings, tmp_path_factory):
    workdir = str(tmp_path_factory.mktemp("service"))
    root = cached_root(depends(deb))
    with OpenVPNLab(accounts={"alice": PASSWORD}) as lab:
        scenario = scenario_for(settings, lab.vpn_config())
        with FakeGateway(scenario, state_dir=os.path.join(workdir, "gateway"), netns=lab.client_ns) as gateway, \
                Container(root, lab.client_ns, workdir) as box:
            m = Machine(lab, gateway, box, scenario, deb, workdir)
            m.install(deb)
            shutil.copy(lab_ca().cert, box.path("/root/lab-ca.pem"))
            data = dict(settings["data"], caBundle="/root/lab-ca.pem")
            with open(box.path("/etc/vorlan-sase/settings.json"), "w") as f:
                json.dump(data, f)
            box.run(["useradd", "--create-home", USER])
            config = ClientHarness.qa_config(None, gateway)
            box.run(["install", "-d", "-o", USER, "-g", USER, "/home/%s/.config" % USER,
                     "/home/%s/.config/vorlan-sase" % USER])
            box.run(["install", "-o", USER, "-g", USER, "-m", "600", "/dev/stdin",
                     "/home/%s/.config/vorlan-sase/config.json" % USER], input_text=json.dumps(config, indent=4))
            remember(box)
            yield m


def test_start_is_done_once_the_tunnel_is_up_and_says_so(machine):
    box = machine.box
    box.run(["systemctl", "start", "--no-block", UNIT])
    seen = []
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        state = box.show(UNIT, "ActiveState")["ActiveState"]
        # Read after the state: an "active" unit must already have its tunnel.
        seen.append((state, machine.tunnel_device()))
        if state != "activating":
            break
        time.sleep(0.05)
    assert seen[-1] == ("active", True), seen
    assert ("activating", False) in seen, seen
    facts = box.show(UNIT, "SubState", "StatusText", "NRestarts", "ExecMainStartTimestampMonotonic",
                     "ActiveEnterTimestampMonotonic")
    # OpenVPN is given a second before its log is first read: a READY at
    # the program's start would come sooner.
    assert int(facts["ActiveEnterTimestampMonotonic"]) - int(facts["ExecMainStartTimestampMonotonic"]) > 1e6, facts
    assert facts["SubState"] == "running" and facts["NRestarts"] == "0", facts
    assert facts["StatusText"] == "The tunnel to VC1000A1 (Head Office): up, 0 repairs", facts
    assert machine.pings()
    messages = [as_text(m) for _, m in journal(box)]
    assert any(m.startswith("Watching the tunnel to VC1000A1 (Head Office)") for m in messages), messages


def test_the_journal_holds_plain_lines(machine):
    entries = journal(machine.box)
    assert entries
    blobs = [m for _, m in entries if not isinstance(m, str)]
    assert not blobs, [as_text(m) for m in blobs]
    assert not [m for _, m in entries if re.search(r"[\x00-\x08\x0b-\x1f\x7f]", m)]


def test_stop_disconnects_and_leaves_nothing(machine):
    box = machine.box
    box.run(["systemctl", "stop", UNIT])
    facts = box.show(UNIT, "ActiveState", "Result")
    assert facts == {"ActiveState": "inactive", "Result": "success"}, facts
    assert not openvpn_in(box)
    assert not machine.tunnel_device()
    left = set(os.listdir(box.path("%s/%s" % (STATE, USER))))
    assert not left & {"watch.json", "auth"}, left
    assert "Disconnected from VC1000A1 (Head Office)." in [as_text(m) for _, m in journal(box)]


def test_a_refused_login_fails_the_unit_without_restarts(machine):
    box = machine.box
    refused = copy.deepcopy(machine.scenario)
    refused["accounts"][0]["password"] = "another password"
    machine.gateway.set_scenario(refused)
    try:
        before = machine.logins()
        res = box.run(["systemctl", "start", UNIT], check=False, timeout=START_LIMIT)
        assert res.returncode != 0
        facts = box.show(UNIT, "ActiveState", "SubState", "Result", "ExecMainStatus", "NRestarts")
        # "failed", not "auto-restart": nothing will log in again.
        assert facts == {"ActiveState": "failed", "SubState": "failed", "Result": "exit-code",
                         "ExecMainStatus": "3", "NRestarts": "0"}, facts
        assert machine.logins() == before + 1
        assert not openvpn_in(box)
    finally:
        machine.gateway.set_scenario(machine.scenario)
        box.run(["systemctl", "reset-failed", UNIT], check=False)


def test_upgrade_restarts_the_running_unit_remove_stops_it_purge_clears_the_state(machine):
    box = machine.box
    # The refused login made the program forget the credentials.
    remember(box)
    box.run(["systemctl", "enable", UNIT])
    box.run(["systemctl", "start", UNIT], timeout=START_LIMIT)
    first = box.show(UNIT, "MainPID")["MainPID"]
    everything = left_of_the_package(box)
    assert everything == {"/usr/bin/vorlan-sase", "/lib/systemd/system/vorlan-sase@.service",
                          "/etc/vorlan-sase/settings.json", STATE,
                          "/etc/systemd/system/multi-user.target.wants/" + UNIT,
                          "/home/%s/.config/vorlan-sase/config.json" % USER}, everything

    upgraded, version = upgraded_copy(machine.deb, machine.workdir)
    machine.install(upgraded)
    facts = box.show(UNIT, "ActiveState", "MainPID", "NeedDaemonReload")
    # The new unit file is loaded (daemon-reload) and the watcher runs anew on it.
    assert facts["ActiveState"] == "active" and facts["NeedDaemonReload"] == "no", facts
    assert facts["MainPID"] not in (first, "0"), (first, facts)
    assert box.run(["dpkg-query", "-W", "-f=${Version}", "vorlan-sase"]).stdout == version
    assert machine.pings()
    assert left_of_the_package(box) == everything

    box.run(["dpkg", "--remove", "vorlan-sase"])
    assert box.show(UNIT, "ActiveState")["ActiveState"] in ("inactive", "failed")
    assert not openvpn_in(box) and not machine.tunnel_device()
    after_remove = left_of_the_package(box)
    # The conffile, the state and the administrator's enabling stay for a reinstall.
    assert after_remove == everything - {"/usr/bin/vorlan-sase", "/lib/systemd/system/vorlan-sase@.service"}, \
        after_remove

    box.run(["dpkg", "--purge", "vorlan-sase"])
    after_purge = left_of_the_package(box)
    # The users' own files are theirs: "vorlan-sase -a" clears them.
    assert after_purge == {"/home/%s/.config/vorlan-sase/config.json" % USER}, after_purge
    assert not os.path.lexists(box.path("/etc/vorlan-sase"))
