"""DNS through the tunnel: the OpenVPN lab's device pushes its DNS server (a
dnsmasq on its tunnel address that knows files.corp.test) and the domain
corp.test. The client's runs have a mount namespace of their own (that of
their PID namespace), in which /etc and /usr are private overlays: the
resolver file and the resolver manager the runs see are the test's alone.

  openresolv        its files unpacked from the Debian package into the /usr
                    overlay, its state in the test's directory;
  no manager        nothing but Debian's up/down script, which then does nothing;
  systemd-resolved  cannot run here: a stand-in resolvectl records its
                    arguments, and /run/systemd/resolve says the service runs.

The program's own up/down script is also run by itself, with pushed options
that no device should send.
"""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from harness import IsolatedClient, client_fixture
from setups import tunnel_setup

TUNNEL_SERVER = "10.213.8.1"  # the lab device's tunnel address
FILES_ADDR = "10.213.8.77"
PUSHES = ["dhcp-option DNS " + TUNNEL_SERVER, "dhcp-option DOMAIN corp.test"]
RESOLV_CONF = b"# the machine's own\nnameserver 192.0.2.53\noptions timeout:1 attempts:1\n"
WARNING = ("WARNING: The device pushed DNS servers or domains, but nothing on this machine can "
           "apply them: names of the company network will not resolve. Install systemd-resolved, "
           "resolvconf or openresolv.")
DEBIAN_SCRIPT = "/etc/openvpn/update-resolv-conf"
STAND_IN = "#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s\n"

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
def dns_lab(client, settings, tmp_path, usr_files=(), etc_files=(), resolved=False):
    """The OpenVPN lab whose device pushes PUSHES and answers files.corp.test;
    the runs' /etc and /usr are overlays whose upper layers start with
    RESOLV_CONF and the files given ((path below /usr or /etc, bytes, mode) each)."""
    with tunnel_setup(client, settings, tmp_path, pushes=PUSHES) as s:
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


def test_pushed_dns_takes_effect_through_openresolv_and_goes_at_disconnect(client, settings, tmp_path,
                                                                           openresolv):
    files = [("sbin/resolvconf", (openresolv / "sbin/resolvconf").read_bytes(), 0o755)]
    files += [("lib/resolvconf/" + p.name, p.read_bytes(), 0o644)
              for p in (openresolv / "lib/resolvconf").iterdir() if p.is_file()]
    # openresolv as configured on a machine, its state in the test's directory
    conf = ("resolvconf.conf", b"resolv_conf=/etc/resolv.conf\nstate_dir=%s\n" % bytes(tmp_path / "resolvconf"),
            0o644)
    with dns_lab(client, settings, tmp_path, usr_files=files, etc_files=[conf]) as s:
        before = resolv_conf(client)
        assert before == RESOLV_CONF
        assert dns_item(s) == {"status": "ok", "manager": "openresolv", "pushedServersApply": True}

        for ending in ("disconnect", "killed daemon"):
            res = connect(s)
            assert "WARNING" not in res.stdout, res.stdout
            assert profile_scripts(s) == ["up " + DEBIAN_SCRIPT, "down " + DEBIAN_SCRIPT]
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
        assert profile_scripts(s) == ["up " + DEBIAN_SCRIPT, "down " + DEBIAN_SCRIPT]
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
        script = os.path.join(os.path.dirname(client.program), "update-dns")
        assert profile_scripts(s) == ["up " + script, "down " + script]
        assert record.read_text().splitlines() == [
            "dns trelvpn " + TUNNEL_SERVER, "domain trelvpn ~corp.test", "default-route trelvpn false"]
        assert s.run("-d").returncode == 0
        assert s.wait_no_daemon() == []
        assert record.read_text().splitlines()[3:] == ["revert trelvpn"]
        assert resolv_conf(client) == RESOLV_CONF


# --- the up/down script by itself --------------------------------------------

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
]


@pytest.mark.parametrize("name,env,calls", SCRIPT_CASES, ids=[c[0] for c in SCRIPT_CASES])
def test_up_script_passes_on_only_addresses_and_domain_names(client_program, tmp_path, name, env, calls):
    script = os.path.join(os.path.dirname(client_program), "update-dns")
    record, mark = tmp_path / "args", tmp_path / "MARK"
    usr, work = tmp_path / "usr", tmp_path / "work"
    (usr / "bin").mkdir(parents=True)
    work.mkdir()
    (usr / "bin" / "resolvectl").write_text(STAND_IN % record)
    (usr / "bin" / "resolvectl").chmod(0o755)
    overlay = "lowerdir=/usr,upperdir=%s,workdir=%s" % (usr, work)
    res = subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                          'mount -t overlay overlay -o "$1" /usr && exec "$2"', "sh", overlay, script],
                         env={"script_type": "up", "dev": "trelvpn", **env}, cwd=tmp_path,
                         capture_output=True, text=True, timeout=30)
    assert res.returncode == 0, res.stderr
    assert (record.read_text().splitlines() if record.exists() else []) == calls, res.stderr
    assert not mark.exists()
