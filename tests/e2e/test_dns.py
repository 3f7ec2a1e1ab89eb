"""DNS through the tunnel: the OpenVPN lab's device pushes its DNS server (a
dnsmasq on its tunnel address that knows files.corp.test) and the domain
corp.test. The client's runs have a mount namespace of their own (that of
their PID namespace), in which /etc and /usr are private overlays: the
resolver file and the resolver manager the runs see are the test's alone.

  openresolv        its files unpacked from the Debian package into the /usr
                    overlay, its state in the test's directory;
  no manager        the program's up/down script then does nothing;
  systemd-resolved  cannot run here: a stand-in resolvectl records its
                    arguments, and /run/systemd/resolve says the service runs.

The program's own up/down script is also run by itself, with pushed options
that no device should send, for each manager (stand-ins of resolvectl and
resolvconf record what they are given): on the cases of
tests/support/pushed_dns_cases.json, which the client's reader of the pushed
options is tested on too, and on cases of its own.
"""

import contextlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from harness import IsolatedClient, client_fixture, dns_script
from setups import tunnel_setup

TUNNEL_SERVER = "10.213.8.1"  # the lab device's tunnel address
FILES_ADDR = "10.213.8.77"
PUSHES = ["dhcp-option DNS " + TUNNEL_SERVER, "dhcp-option DOMAIN corp.test"]
RESOLV_CONF = b"# the machine's own\nnameserver 192.0.2.53\noptions timeout:1 attempts:1\n"
WARNING = ("WARNING: The device pushed DNS servers or domains, but nothing on this machine can "
           "apply them: names of the company network will not resolve. Install systemd-resolved, "
           "resolvconf or openresolv.")
STAND_IN = "#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s\n"
# resolvconf's stand-in also keeps what it reads (the entry's lines).
RESOLVCONF_STAND_IN = STAND_IN + "cat >> %s.in\n"
SHARED_CASES = json.loads((Path(__file__).parent.parent / "support" / "pushed_dns_cases.json").read_text())

client = client_fixture("vsase-dns", IsolatedClient)


@pytest.fixture(scope="session")
def openresolv():
    """openresolv's files, unpacked from its Debian package once into the
    build tree (never installed)."""
    cache = Path(os.environ.get("VORLAN_BUILD") or "/tmp") / "test-debs" / "openresolv"
    root = cache / "root"
    if not (root / "sbin" / "resolvconf").exists():
        shutil.rmtree(cache, ignore_errors=True)
        cache.mkdir(parents=True)
        got = subprocess.run(["apt-get", "download", "openresolv"], cwd=cache, capture_output=True,
                             text=True, timeout=300)
        debs = list(cache.glob("openresolv_*.deb"))
        assert got.returncode == 0 and len(debs) == 1, got.stdout + got.stderr
        subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(root)], check=True)
    return root


def inside(client, *cmd, check=True):
    return subprocess.run(client.inside(list(cmd)), capture_output=True, check=check, timeout=30)


def resolv_conf(client):
    return inside(client, "cat", "/etc/resolv.conf").stdout


@contextlib.contextmanager
def dns_lab(client, settings, tmp_path, usr_files=(), etc_files=(), resolved=False, pushes=PUSHES):
    """The OpenVPN lab whose device pushes pushes and answers files.corp.test;
    the runs' /etc and /usr are overlays whose upper layers start with
    RESOLV_CONF and the files given ((path below /usr or /etc, bytes, mode) each)."""
    with tunnel_setup(client, settings, tmp_path, pushes=pushes) as s:
        lab = s.lab
        pidfile = tmp_path / "dnsmasq.pid"
        output = tmp_path / "dnsmasq.out"
        lab.net.start(lab.device, ["/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                   "--no-resolv", "--no-hosts", "--log-facility=-",
                                   "--pid-file=%s" % pidfile,
                                   "--host-record=files.corp.test,%s" % FILES_ADDR],
                      str(output), "dnsmasq",
                      ready=lambda: "started" in output.read_text(errors="replace"))
        layers = {}
        for top in ("etc", "usr"):
            layers[top] = tmp_path / ("%s-upper" % top)
            (tmp_path / ("%s-work" % top)).mkdir()
            layers[top].mkdir()
        etc_files = [("resolv.conf", RESOLV_CONF, 0o644)] + list(etc_files)
        for top, files in (("etc", etc_files), ("usr", usr_files)):
            for path, content, mode in files:
                target = layers[top] / path
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(content)
                target.chmod(mode)
        for top in ("etc", "usr"):
            inside(client, "mount", "-t", "overlay", "overlay", "-o",
                   "lowerdir=/%s,upperdir=%s,workdir=%s" % (top, layers[top], tmp_path / ("%s-work" % top)),
                   "/" + top)
        if resolved:
            inside(client, "mount", "-t", "tmpfs", "tmpfs", "/run")
            inside(client, "mkdir", "-p", "/run/systemd/resolve")
        s.etc_layer = layers["etc"]
        yield s


def connect(s):
    res = s.connect(input_text="1\n")
    assert res.returncode == 0, res.stdout + res.stderr
    assert "\nConnected to VC1000A1 (Head Office).\n" in res.stdout, res.stdout
    return res


def profile_scripts(s):
    return [line for line in Path(s.profile).read_text().split("\n") if line.split(" ")[0] in ("up", "down")]


def dns_item(s):
    res = s.client.run_client(["-n", "-j"], timeout=30)
    return {k: v for k, v in json.loads(res.stdout)["dns"].items() if k != "detail"}


def openresolv_files(openresolv, tmp_path):
    """The /usr and /etc files of openresolv as installed and configured on a
    machine, its state in the test's directory."""
    files = [("sbin/resolvconf", (openresolv / "sbin/resolvconf").read_bytes(), 0o755)]
    files += [("lib/resolvconf/" + p.name, p.read_bytes(), 0o644)
              for p in (openresolv / "lib/resolvconf").iterdir() if p.is_file()]
    conf = ("resolvconf.conf", b"resolv_conf=/etc/resolv.conf\nstate_dir=%s\n" % bytes(tmp_path / "resolvconf"),
            0o644)
    return {"usr_files": files, "etc_files": [conf]}


def test_pushed_dns_takes_effect_through_openresolv_and_goes_at_disconnect(client, settings, tmp_path,
                                                                           openresolv):
    with dns_lab(client, settings, tmp_path, **openresolv_files(openresolv, tmp_path)) as s:
        before = resolv_conf(client)
        assert before == RESOLV_CONF
        assert dns_item(s) == {"status": "ok", "manager": "openresolv", "pushedServersApply": True}

        for ending in ("disconnect", "killed daemon"):
            res = connect(s)
            assert "WARNING" not in res.stdout, res.stdout
            assert profile_scripts(s) == ["up " + dns_script(client.program), "down " + dns_script(client.program)]
            during = resolv_conf(client).decode()
            assert "nameserver %s\n" % TUNNEL_SERVER in during and "search corp.test" in during, during
            found = inside(client, "getent", "hosts", "files.corp.test", check=False)
            assert found.stdout.decode().split() == [FILES_ADDR, "files.corp.test"], found

            if ending == "killed daemon":
                # No down script runs: the next disconnect takes the settings back.
                for pid in s.daemons():
                    os.kill(pid, signal.SIGKILL)
                assert s.wait_no_daemon() == []
                assert resolv_conf(client) != before
            res = s.run("-d")
            assert res.returncode == 0, res.stdout
            assert resolv_conf(client) == before, ending
            assert s.wait_no_daemon() == []
            assert resolv_conf(client) == before, ending


def test_pushed_dns_without_a_resolver_manager_is_warned_about_once(client, settings, tmp_path):
    with dns_lab(client, settings, tmp_path) as s:
        assert dns_item(s) == {"status": "problem", "manager": None, "pushedServersApply": False}
        res = connect(s)
        assert res.stdout.count(WARNING) == 1, res.stdout
        assert re.search(r"\bsucceeded\.\n\n" + re.escape(WARNING) + r"\n\nConnected to ", res.stdout), res.stdout
        assert client.program_log().count(WARNING) == 1
        assert s.tunnel_address() and s.pings()
        assert profile_scripts(s) == ["up " + dns_script(client.program), "down " + dns_script(client.program)]
        assert resolv_conf(client) == RESOLV_CONF
        assert s.run("-d").returncode == 0
        assert s.wait_no_daemon() == []
        # Nothing in /etc but the resolver file, unchanged.
        assert os.listdir(s.etc_layer) == ["resolv.conf"]
        assert resolv_conf(client) == RESOLV_CONF


def test_pushed_dns_goes_to_the_tunnel_link_through_resolvectl(client, settings, tmp_path):
    record = tmp_path / "resolvectl.args"
    stand_in = (STAND_IN % record).encode()
    with dns_lab(client, settings, tmp_path, usr_files=[("bin/resolvectl", stand_in, 0o755)],
                 resolved=True) as s:
        assert dns_item(s) == {"status": "ok", "manager": "systemd-resolved", "pushedServersApply": True}
        res = connect(s)
        assert "WARNING" not in res.stdout, res.stdout
        assert profile_scripts(s) == ["up " + dns_script(client.program), "down " + dns_script(client.program)]
        assert record.read_text().splitlines() == [
            "dns trelvpn " + TUNNEL_SERVER, "domain trelvpn ~corp.test", "default-route trelvpn false"]
        assert s.run("-d").returncode == 0
        assert s.wait_no_daemon() == []
        assert record.read_text().splitlines()[3:] == ["revert trelvpn"]
        assert resolv_conf(client) == RESOLV_CONF


# A name planted by another user where a pushed pattern would match it: a
# first "nameserver" line and resolver options after line feeds.
PLANTED = "x\nnameserver 198.51.100.66\noptions ndots:15 attempts:5 timeout:30\nsearch planted.test"


def test_hostile_pushed_values_change_nothing_but_the_tunnels_entry(client, settings, tmp_path, openresolv):
    """Patterns pushed as domains are values, never expanded: the names of a
    root-only directory and of a file another user planted stay out of the
    resolver file, and the domain that would walk the whole tree costs
    nothing; a malformed server drops itself alone."""
    secret = Path(tempfile.mkdtemp(prefix="vsase-dns-secret-"))
    shared = Path(tempfile.mkdtemp(prefix="vsase-dns-shared-"))
    try:
        (secret / "root-only-name").write_text("")
        shared.chmod(0o1777)
        (shared / PLANTED).write_text("")
        os.chown(shared / PLANTED, client.account.pw_uid, client.account.pw_gid)
        pushes = ["dhcp-option DNS 010.0.0.1", "dhcp-option DNS " + TUNNEL_SERVER,
                  "dhcp-option DOMAIN %s/*" % secret, "dhcp-option DOMAIN %s/*" % shared,
                  "dhcp-option DOMAIN /*/*/*/*/*/*/*/*", "dhcp-option DOMAIN corp.test"]
        with dns_lab(client, settings, tmp_path, pushes=pushes, **openresolv_files(openresolv, tmp_path)) as s:
            res = connect(s)
            assert "WARNING" not in res.stdout, res.stdout
            during = resolv_conf(client).decode()
            # openresolv writes the entries it holds: the tunnel's, and nothing more.
            lines = [line for line in during.splitlines() if line and not line.startswith("#")]
            assert sorted(lines) == ["nameserver " + TUNNEL_SERVER, "search corp.test"], during
            found = inside(client, "getent", "hosts", "files.corp.test", check=False)
            assert found.stdout.decode().split() == [FILES_ADDR, "files.corp.test"], found
            assert s.run("-d").returncode == 0
            assert s.wait_no_daemon() == []
            assert resolv_conf(client) == RESOLV_CONF
    finally:
        shutil.rmtree(secret)
        shutil.rmtree(shared)


# The script OpenVPN runs as root is checked as the program's modules are:
# through the descriptor it was opened by, root's in a tree only root can change.
UNSAFE_SCRIPTS = {
    "owned by the user": lambda path, account, marker: (
        Path(path).write_text("#!/bin/sh\ntouch %s\n" % marker), os.chmod(path, 0o755),
        os.chown(path, account.pw_uid, account.pw_gid)),
    "writable by its group": lambda path, account, marker: (
        Path(path).write_text("#!/bin/sh\ntouch %s\n" % marker), os.chmod(path, 0o775)),
    "a link to a root-only script": lambda path, account, marker: (
        Path(path + ".real").write_text("#!/bin/sh\ntouch %s\n" % marker), os.chmod(path + ".real", 0o755),
        os.symlink(path + ".real", path)),
}


@pytest.mark.parametrize("kind", sorted(UNSAFE_SCRIPTS))
def test_an_up_down_script_others_could_change_is_refused(client, settings, tmp_path, kind):
    directory = tempfile.mkdtemp(prefix="dns-script-", dir=os.environ["VORLAN_BUILD"])
    try:
        os.chmod(directory, 0o755)
        os.link(os.environ["VORLAN_BIN"], os.path.join(directory, "vorlan-sase"))
        for module in ("vorlan-sase-crypto.so", "vorlan-sase-https.so", "vorlan-sase-ice.so"):
            shutil.copy(os.path.join(os.environ["VORLAN_BUILD"], module), directory)
        script, marker = os.path.join(directory, "update-dns"), tmp_path / "ran"
        UNSAFE_SCRIPTS[kind](script, client.account, marker)
        client.program = os.path.join(directory, "vorlan-sase")
        with dns_lab(client, settings, tmp_path, usr_files=[("bin/resolvectl", b"#!/bin/sh\n", 0o755)],
                     resolved=True) as s:
            res = s.connect(input_text="1\n")
            assert res.returncode == 1, res.stdout
            assert re.search(r"Refusing the up/down script %s: .+ \(the script and every directory above it "
                             r"must be root's and writable by no one else\)\.\n" % re.escape(script), res.stdout), \
                res.stdout
            assert "terminated unexpectedly" not in res.stdout and s.daemons() == []
            assert not marker.exists()
    finally:
        shutil.rmtree(directory)


# --- the up/down script by itself --------------------------------------------

def run_script(script, tmp_path, env, manager="systemd-resolved", script_type="up"):
    """The up/down script run as OpenVPN runs it, with env beyond
    script_type and dev, in a mount namespace whose /usr holds the manager's
    stand-in ("systemd-resolved", "resolvconf" or None) and whose /run is
    empty but for what says systemd-resolved runs. Returns the stand-in's
    calls (argument lines) and what it read, and the script's error output."""
    record, mark = tmp_path / "args", tmp_path / "MARK"
    usr, work = tmp_path / "usr", tmp_path / "work"
    for directory in (usr / "bin", usr / "sbin", work):
        directory.mkdir(parents=True, exist_ok=True)
    run = ""
    stand_ins = {"systemd-resolved": (usr / "bin" / "resolvectl", STAND_IN % record),
                 "resolvconf": (usr / "sbin" / "resolvconf", RESOLVCONF_STAND_IN % (record, record))}
    for name, (path, text) in stand_ins.items():
        if name == manager:
            path.write_text(text)
            path.chmod(0o755)
        else:
            # A whiteout: the machine's own program, if any, is not there for the script.
            os.mknod(path, stat.S_IFCHR, os.makedev(0, 0))
    if manager == "systemd-resolved":
        run = " && mkdir -p /run/systemd/resolve"
    overlay = "lowerdir=/usr,upperdir=%s,workdir=%s" % (usr, work)
    res = subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                          'mount -t overlay overlay -o "$1" /usr && mount -t tmpfs tmpfs /run%s && exec "$2"' % run,
                          "sh", overlay, script],
                         env={"script_type": script_type, "dev": "trelvpn", **env}, cwd=tmp_path,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert res.returncode == 0, res.stderr
    assert not mark.exists()
    calls = record.read_text().splitlines() if record.exists() else []
    entry = Path(str(record) + ".in")
    return calls, entry.read_text() if entry.exists() else "", res.stderr


def manager_calls(manager, servers, domains):
    """What the script gives each manager for these servers and domains: the
    calls, and the resolvconf entry's lines."""
    if not servers:
        return [], ""
    if manager == "resolvconf":
        lines = "".join("nameserver %s\n" % s for s in servers)
        lines += "search %s\n" % " ".join(domains) if domains else ""
        return ["-a trelvpn.openvpn"], lines
    calls = ["dns trelvpn " + " ".join(servers)]
    if domains:
        calls += ["domain trelvpn " + " ".join("~" + d for d in domains), "default-route trelvpn false"]
    return calls, ""


def foreign_options(options):
    return {"foreign_option_%d" % (i + 1): option for i, option in enumerate(options)}


MANAGERS = ["systemd-resolved", "resolvconf"]


@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("case", SHARED_CASES, ids=[c["name"] for c in SHARED_CASES])
def test_up_script_applies_what_the_client_reads_as_pushed(client_program, tmp_path, case, manager):
    calls, entry, _ = run_script(dns_script(client_program), tmp_path, foreign_options(case["options"]), manager)
    assert (calls, entry) == manager_calls(manager, case["servers"], case["domains"])


SCRIPT_CASES = [
    # name, environment beyond script_type, resolvectl's calls
    ("servers and domains", {"foreign_option_1": "dhcp-option DNS 10.0.0.1",
                             "foreign_option_2": "dhcp-option DOMAIN-SEARCH corp.test.",
                             "foreign_option_3": "dhcp-option DNS6 fd00::53",
                             "foreign_option_4": "dhcp-option DOMAIN b.corp"},
     ["dns trelvpn 10.0.0.1 fd00::53", "domain trelvpn ~corp.test ~b.corp", "default-route trelvpn false"]),
    ("servers only", {"foreign_option_1": "dhcp-option DNS 10.0.0.1"}, ["dns trelvpn 10.0.0.1"]),
    ("nothing pushed", {"foreign_option_1": "dhcp-option WINS 10.0.0.9"}, []),
    ("hostile values", {"foreign_option_1": "dhcp-option DNS 10.0.0.1;touch MARK",
                        "foreign_option_2": "dhcp-option DNS $(touch MARK)",
                        "foreign_option_3": "dhcp-option DOMAIN `touch MARK`.corp",
                        "foreign_option_4": "dhcp-option DOMAIN *",
                        "foreign_option_5": "dhcp-option DNS 256.0.0.1",
                        "foreign_option_6": "dhcp-option DOMAIN corp.test -x",
                        "foreign_option_7": "dhcp-option DNS -1.2.3.4",
                        "foreign_option_8": "dhcp-option DNS 10.0.0.2",
                        "foreign_option_9": "dhcp-option DOMAIN -h",
                        "foreign_option_10": "dhcp-option DNS6 12345::1",
                        "foreign_option_11": "dhcp-option DNS6 1::2::3"},
     ["dns trelvpn 10.0.0.2"]),
    ("options after a gap are not read", {"foreign_option_2": "dhcp-option DNS 10.0.0.1"}, []),
    ("a device name that is not one", {"dev": "trelvpn x", "foreign_option_1": "dhcp-option DNS 10.0.0.1"},
     []),
    ("a line feed inside an option", {"foreign_option_1": "dhcp-option DNS 10.0.0.1",
                                      "foreign_option_2": "dhcp-option DOMAIN corp.test\nnameserver 10.9.9.9"},
     ["dns trelvpn 10.0.0.1"]),
]


@pytest.mark.parametrize("name,env,calls", SCRIPT_CASES, ids=[c[0] for c in SCRIPT_CASES])
def test_up_script_passes_on_only_addresses_and_domain_names(client_program, tmp_path, name, env, calls):
    assert run_script(dns_script(client_program), tmp_path, env)[0] == calls


@pytest.mark.parametrize("manager,calls", [("systemd-resolved", ["revert trelvpn"]),
                                           ("resolvconf", ["-d trelvpn.openvpn"]), (None, [])])
def test_down_script_takes_back_the_tunnels_settings_only(client_program, tmp_path, manager, calls):
    env = foreign_options(["dhcp-option DNS 10.0.0.1"])
    assert run_script(dns_script(client_program), tmp_path, env, manager, "down")[0] == calls


def test_up_script_without_a_manager_changes_nothing(client_program, tmp_path):
    calls, entry, err = run_script(dns_script(client_program), tmp_path,
                                   foreign_options(["dhcp-option DNS 10.0.0.1"]), None)
    assert (calls, entry, err) == ([], "", "")


def test_a_pattern_pushed_as_a_domain_is_never_expanded(client_program, tmp_path):
    """A pushed pattern is a value: a name it would match stays out of the
    entry, and one that would walk the whole tree is not walked."""
    planted = tmp_path / "dir"
    planted.mkdir()
    (planted / PLANTED).write_text("")
    options = ["dhcp-option DNS 10.0.0.1", "dhcp-option DOMAIN %s/*" % planted,
               "dhcp-option DOMAIN %s/*/" % tmp_path, "dhcp-option DOMAIN /*/*/*/*/*/*/*/*",
               "dhcp-option DOMAIN corp.test"]
    for manager in MANAGERS:
        (tmp_path / manager).mkdir()
        calls, entry, err = run_script(dns_script(client_program), tmp_path / manager, foreign_options(options),
                                       manager)
        assert (calls, entry) == manager_calls(manager, ["10.0.0.1"], ["corp.test"]), manager
        assert "planted" not in err and "198.51.100.66" not in err
