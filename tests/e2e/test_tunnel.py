"""The device choice and the tunnel through the real program: the fake gateway
and the client in one network namespace, a real OpenVPN server in another
(tests/lab/ovpn_lab.py). Connect, status, disconnect and clear end to end,
the outcomes of a tunnel start, and the checks that keep the gateway's
values out of the profile's directives.

Every run writes its traces to the log file (-l f).
"""

import contextlib
import copy
import hashlib
import json
import os
import platform
import re
import shutil
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pexpect
import pytest

from harness import (CLOSED, PASSWORD, UNRECOVERABLE, IsolatedClient, client_fixture, dns_script,
                     error_logged, pid_inside, process_space, spun)
from lab import netns
from lab.fake_gateway import decipher
from lab.gateway import lab_ca
from setups import RUN_LIMIT, gateway_in, gateway_setup, scenario_for, tunnel_setup

LOGOUT = "account/logout-sase-user"
HEAD = "VC1000A1 (Head Office)"
BRANCH = "VC1000B2 (Branch)"
MENU = ("\nConnect to:\n"
        "\n\tVORLAN CORES:\n"
        "\t* 1) VC1000A1 (Head Office)\n"
        "\t  2) VC1000B2 (Branch)\n"
        "\n\tVORLAN CORES:\n"
        "\t  3) VC2000C3 (Partner)\n"
        "\n\tEXIT:\n\t  q) Quit\n"
        "\nSelection (1): ")
AUTH_FAILURE = "\nAuthentication failure! Please check your username/password and retry.\n"
CONTINUE = "\nDo you wish to continue (active connection will terminate)? (Y/N*): "
ANOTHER = "\nDo you want to select a different Vorlan Core? (Y*/N): "
REFUSAL = "Cannot make a Vorlan SASE Client connection. "

# An account of its own, so that these runs never share a home with another
# suite's runs.
client = client_fixture("vsase-tun", IsolatedClient)


def attempt(device, word):
    return spun("\b\nAttempting direct VPN connection to %s ...  " % device, word)


def sh(command):
    return subprocess.run(["/bin/bash", "-c", command], capture_output=True, text=True).stdout


def expected_profile(lab, state_dir, program):
    """The profile line by line as the template gives it, for the lab's server
    and the program's own up/down script beside it."""
    cfg = lab.vpn_config()
    udp = cfg["Protocol"].lower() == "udp"
    lines = ["client", "dev trelvpn", "dev-type tun", "proto " + cfg["Protocol"].lower(),
             "remote %s %s" % (cfg["Hostname"], cfg["Port"]), "resolv-retry infinite", "nobind",
             "cipher AES-256-CBC", "remote-cert-tls server", "auth-user-pass " + state_dir + "auth",
             "auth-retry none", "reneg-sec %s" % cfg["renegSec"],
             "explicit-exit-notify 2" if udp else "",
             "status " + state_dir + "client-status.log 2", "log-append " + state_dir + "client.log",
             "script-security 2", "up " + dns_script(program), "down " + dns_script(program), "push-peer-info",
             "setenv UV_hostname " + socket.gethostname(), "setenv UV_mac " + lab.client_mac,
             "setenv UV_kidmode 0",
             'setenv UV_os_ver "%s"' % "_".join(
                 platform.freedesktop_os_release().get("PRETTY_NAME", "Linux").split()),
             "setenv UV_app_ver " + sh("dpkg -s vorlan-sase 2>/dev/null | awk -F: '/Version/{print $2}'").strip(),
             "verb 3", "mute 20", "", "<ca>", cfg["CACertificate"], "</ca>", "",
             "<tls-crypt>\n" + cfg["tlsCrypt"] + "</tls-crypt>"]
    return "\n".join(lines) + "\n"


# --- connect, status, disconnect --------------------------------------------

@pytest.mark.parametrize("remember", [False, True])
def test_connect_status_and_disconnect(client, settings, tmp_path, remember):
    with tunnel_setup(client, settings, tmp_path) as s:
        res = s.connect(*(["-r"] if remember else []), input_text="2\n")
        assert res.returncode == 0, res.stdout
        assert re.fullmatch(re.escape(MENU) + attempt(BRANCH, "succeeded.") +
                            re.escape("\nConnected to %s.\n" % BRANCH + CLOSED), res.stdout), res.stdout
        assert s.tunnel_address() and s.pings()
        assert Path(s.profile).read_text() == expected_profile(s.lab, client.state_dir, client.program)
        st = os.stat(s.profile)
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o600, 0, 0)
        assert client.read_config()["connectTo"] == {
            "VC_id": "vc-102", "VCName": "Branch", "SerialNum": "VC1000B2", "conType": "VPN"}
        mac_digits = s.lab.client_mac.replace(":", "")
        if remember:
            user_line, cipher_line = Path(client.creds_file).read_text().split("\n")[:2]
            assert user_line == "alice" + mac_digits
            assert decipher(client.settings["secretKeys"]["QA"], cipher_line) == PASSWORD
        else:
            assert not os.path.exists(client.creds_file)
        assert [a["form"] for a in s.lab.auth_log()] == ["hashed"]
        daemon = s.daemons()
        assert len(daemon) == 1
        # the traced run logged the tunnel parameters, but not the static key in them
        log = client.program_log()
        assert '"tlsCrypt": "***"' in log
        key_lines = [line for line in s.lab.server.tls_crypt.split("\n") if len(line) == 32]
        assert key_lines and not any(line in log for line in key_lines)
        assert stat.S_IMODE(os.stat(client.log_file).st_mode) == 0o600

        res = s.run("-s")
        assert res.returncode == 0, res.stdout
        head = ("\nVorlan SASE Client STATUS\n\tConnected to %s\n\tUsing config %s\n\n"
                % (BRANCH, s.profile))
        assert res.stdout.startswith(head), res.stdout
        report = res.stdout[len(head):]
        assert report.startswith("Vorlan SASE Client STATISTICS\n\tUpdated,"), report
        # The figures are the running tunnel's, and say when they were taken.
        assert re.search(r"\tEND\n\tStatistics taken \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d "
                         r"\(\d+ s ago\)\n\tPath: direct, remote [\d.]+:\d+\n\tTunnel address: [\d.]+\n"
                         r"\tUp for \d+ s, since [\dT:+-]+\n" + re.escape(CLOSED) + "$", report), report
        assert all(line.startswith("\t") for line in report.split("\n")[1:-2]), report

        res = s.run("-d", input_text="y\n" if remember else None)
        assert res.returncode == 0, res.stdout
        logout = "\nDo you want to log out? (Y/N*): " if remember else ""
        assert res.stdout == "\nDisconnected from %s.\n" % BRANCH + logout + CLOSED
        assert s.wait_no_daemon() == []
        assert not os.path.exists(client.creds_file)

        res = s.run("-d")
        assert (res.returncode, res.stdout) == (0, "\nNo active Vorlan SASE Client connection found.\n"
                                                + CLOSED)
        res = s.run("-s")
        assert (res.returncode, res.stdout) == (0, "\nVorlan SASE Client STATUS\n\tNot connected\n"
                                                + CLOSED)
        assert s.gateway.requests(LOGOUT) == []


def test_the_daemon_holds_no_descriptor_its_runner_left_open(client, settings, tmp_path):
    held_file = str(tmp_path / "held-by-the-runner")
    held = os.open(held_file, os.O_RDONLY | os.O_CREAT, 0o600)
    try:
        with tunnel_setup(client, settings, tmp_path) as s:
            res = s.connect(input_text="2\n", pass_fds=(held,))
            assert res.returncode == 0, res.stdout
            [daemon] = s.daemons()
            fd_dir = "/proc/%d/fd" % daemon
            targets = [os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)]
            assert held_file not in targets, targets
            assert s.run("-d").returncode == 0
    finally:
        os.close(held)


def test_connect_while_up_declined_then_clear(client, settings, tmp_path):
    with tunnel_setup(client, settings, tmp_path) as s:
        res = s.connect("-t", "vc1000a1")
        assert res.returncode == 0, res.stdout
        assert "Connect to:" not in res.stdout
        daemon = s.daemons()
        config_bytes = Path(client.config_file).read_bytes()

        res = s.connect("-t", "VC1000B2", "-e", "production", input_text="n\n", env_line="")
        assert res.returncode == 0, res.stdout
        assert res.stdout == ("\nThere is an active Vorlan SASE Client connection to %s.\n" % HEAD +
                              CONTINUE)
        assert Path(client.config_file).read_bytes() == config_bytes
        assert s.daemons() == daemon and s.tunnel_address()

        res = s.run("-a", input_text="y\n")
        assert res.returncode == 0, res.stdout
        assert res.stdout == (
            "\nThere is an active Vorlan SASE Client connection to %s.\n" % HEAD +
            "\nAre you sure you want to clear all saved configurations (active connection will "
            "terminate)? (Y/N*): " +
            "\nDisconnected from %s.\n" % HEAD + "\nAll saved configurations have been cleared.\n" + CLOSED)
        assert s.wait_no_daemon() == []
        for path in (client.config_dir, client.cache_dir, client.state_dir):
            assert not os.path.exists(path), path


@contextlib.contextmanager
def tunnel_device(client, settings, tmp_path):
    """A tunnel device with an address and no daemon of the client's: the
    gateway and the client's process space in a namespace of their own."""
    with netns.NetLab() as net:
        ns = net.namespace("tun")
        process_space(net, ns, client)
        ns.ip("tuntap", "add", "dev", "trelvpn", "mode", "tun")
        ns.addr("trelvpn", "10.213.9.2/24")
        with gateway_in(client, ns.name, scenario_for(settings), tmp_path) as s:
            client.write_qa_config(s.gateway, connectTo={
                "VC_id": "vc-101", "VCName": "Head Office", "SerialNum": "VC1000A1", "conType": "VPNUser"})
            yield s


def start_decoy(client, cmd):
    """A process beside the client's runs, in their process space; it ends
    with that space. Returns its nsenter, which waits for it."""
    proc = subprocess.Popen(client.inside(cmd), stdin=subprocess.DEVNULL)
    children = Path("/proc/%d/task/%d/children" % (proc.pid, proc.pid))
    deadline = time.monotonic() + 10
    while not children.read_text().split():
        assert proc.poll() is None and time.monotonic() < deadline, "the decoy did not start"
        time.sleep(0.02)
    return proc


def pid_of(argv):
    """The pid (as this test sees it) of the process whose argument list is argv."""
    wanted = [a.encode() for a in argv]
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            with contextlib.suppress(OSError), open("/proc/%s/cmdline" % pid, "rb") as f:
                if f.read().split(b"\0")[:-1] == wanted:
                    return int(pid)
        time.sleep(0.05)
    raise AssertionError("%s did not start" % argv)


def root_daemon(client, name, netns_name=None):
    """A daemon of the tunnel as the client starts one (root's OpenVPN on a
    profile in the state directory), on a peer that never answers; in the
    client's process space, and in the network namespace netns_name when
    given (the client's otherwise)."""
    os.makedirs(client.state_dir, 0o700, exist_ok=True)
    profile, key = client.state_dir + name + ".ovpn", client.state_dir + name + ".key"
    subprocess.run(["/usr/sbin/openvpn", "--genkey", "secret", key], check=True, capture_output=True)
    Path(profile).write_text("dev null\nproto udp\nremote 127.0.0.1 9\nnobind\nsecret %s\n"
                             "cipher AES-256-CBC\nlog /dev/null\n" % key)
    argv = ["/usr/sbin/openvpn", "--daemon", "trelvpn", "--config", profile]
    start = client.inside(argv)
    if netns_name:
        start = ["nsenter", "-t", str(client.init_pid), "-p", "-m", "--net=/run/netns/" + netns_name, "--", *argv]
    # It detaches: once its starting process has ended, the daemon is the one left.
    subprocess.run(start, check=True, stdin=subprocess.DEVNULL, timeout=10)
    return pid_of(argv), profile


def users_fake_daemon(client, text):
    """A process of the client's account named openvpn (a shell copied under
    that name) whose arguments are the daemon's, with text after a line feed;
    returns its nsenter, which waits for it (it ends with the process space)."""
    program = os.path.join(client.home, "openvpn")
    shutil.copy("/bin/sh", program)
    os.chown(program, client.account.pw_uid, client.account.pw_gid)
    argv = [program, "-c", "sleep 600; :", "openvpn", "--daemon", "trelvpn", "--config",
            client.state_dir + "fake.ovpn\n" + text]
    ids = [str(client.account.pw_uid), str(client.account.pw_gid)]
    return start_decoy(client, ["setpriv", "--reuid", ids[0], "--regid", ids[1], "--clear-groups", *argv])


def alive(pid):
    with contextlib.suppress(OSError), open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    return False


def test_status_of_a_tunnel_device_without_its_daemon(client, settings, tmp_path):
    with tunnel_device(client, settings, tmp_path) as s:
        res = s.run("-s")
        assert (res.returncode, res.stdout) == (0, (
            "\nVorlan SASE Client STATUS\n\tConnected to %s\n"
            "\tUsing config (not known: no OpenVPN process of the tunnel was found)\n\n"
            "\n\tNo statistics written by the running tunnel yet\n"
            "\tPath: not known\n\tTunnel address: 10.213.9.2\n\tUp since: not known\n" % HEAD) + CLOSED)
        # The same as JSON: what the device shows, and null for every fact of a daemon.
        res = s.run("-s", "-j", env_line="")
        status = json.loads(res.stdout)
        tunnel = status.pop("tunnel")
        assert (res.returncode, status) == (0, {
            "connected": True, "mode": "tunnel", "state": "up",
            "device": {"serial": "VC1000A1", "name": "Head Office", "conType": "VPNUser"},
            "environment": "QA", "path": None, "remote": None, "tunnelAddress": "10.213.9.2",
            "upSince": None, "profile": None, "daemonPid": None, "since": None,
            "statistics": None, "watch": None})
        assert tunnel["interface"] == "trelvpn"
        assert [a for a in tunnel["addresses"] if "." in a] == ["10.213.9.2/24"]


# The lines of a status whose daemon is not known: the device's address only.
UNKNOWN_DAEMON_LINES = "\tPath: not known\n\tTunnel address: 10.213.9.2\n\tUp since: not known\n"


@pytest.mark.parametrize("daemons,why", [
    (0, "no OpenVPN process of the tunnel was found"),
    (2, r"2 OpenVPN processes of the tunnel run: \d+, \d+"),
], ids=["no daemon", "two daemons"])
def test_figures_of_a_tunnel_whose_daemon_is_not_known(client, settings, tmp_path, daemons, why):
    with tunnel_device(client, settings, tmp_path) as s:
        os.makedirs(client.state_dir, 0o700, exist_ok=True)
        for n in range(daemons):
            root_daemon(client, "vc%d.example" % n)
        now = time.strftime("%Y-%m-%d %H:%M:%S")
        Path(client.state_dir, "client-status.log").write_text(
            "OpenVPN STATISTICS\nUpdated,%s\nTCP/UDP read bytes,3456\nTCP/UDP write bytes,789\nEND\n"
            % now)
        res = s.run("-s")
        # What is not known, and why, once; the figures are not disowned.
        assert res.returncode == 0, res.stdout
        assert re.fullmatch(re.escape("\nVorlan SASE Client STATUS\n\tConnected to %s\n" % HEAD) +
                            r"\tUsing config \(not known: %s\)\n\n" % why +
                            re.escape("Vorlan SASE Client STATISTICS\n\tUpdated,%s\n\tTCP/UDP read bytes,"
                                      "3456\n\tTCP/UDP write bytes,789\n\tEND\n" % now) +
                            r"\tStatistics taken [\d\-T:+]+ \(\d s ago\); which tunnel wrote them is "
                            r"not known\n" + re.escape(UNKNOWN_DAEMON_LINES + CLOSED), res.stdout), res.stdout
        assert "No statistics" not in res.stdout


def test_a_users_process_dressed_as_the_daemon_is_not_the_tunnels(client, settings, tmp_path):
    text = "\tStatistics taken by the fake"
    with tunnel_device(client, settings, tmp_path) as s:
        daemon, profile = root_daemon(client, "vc.example")
        fake = users_fake_daemon(client, text)
        try:
            res = s.run("-s")
            assert (res.returncode, res.stdout) == (0, (
                "\nVorlan SASE Client STATUS\n\tConnected to %s\n\tUsing config %s\n\n"
                "\n\tNo statistics written by the running tunnel yet\n"
                "\tPath: direct, remote 127.0.0.1:9\n\tTunnel address: 10.213.9.2\n\tUp since: not known\n"
                % (HEAD, profile)) + CLOSED)
            res = s.run("-s", "-j", env_line="")
            status = json.loads(res.stdout)
            assert (status["daemonPid"], status["profile"]) == (pid_inside(daemon), profile), status

            res = s.run("-d")
            assert (res.returncode, res.stdout) == (0, "\nDisconnected from %s.\n" % HEAD + CLOSED)
            deadline = time.monotonic() + 10
            while alive(daemon) and time.monotonic() < deadline:
                time.sleep(0.1)
            assert not alive(daemon)
            # Alone, the fake is no daemon either: nothing of its command line is shown.
            res = s.run("-s")
            assert "(not known: no OpenVPN process of the tunnel was found)\n" in res.stdout, res.stdout
            assert "by the fake" not in res.stdout and "by the fake" not in client.program_log()
            status = json.loads(s.run("-s", "-j", env_line="").stdout)
            assert (status["daemonPid"], status["profile"]) == (None, None), status
            # nsenter waits for the fake: still waiting means the fake lives.
            assert fake.poll() is None
        finally:
            os.unlink(os.path.join(client.home, "openvpn"))


def test_a_daemon_of_another_network_namespace_is_not_the_tunnels(client, settings, tmp_path):
    """The trelvpn device exists once per network namespace: a daemon that
    serves another namespace's tunnel is neither shown nor ended."""
    with netns.NetLab() as net:
        ns, other = net.namespace("tun"), net.namespace("other")
        process_space(net, ns, client)
        with gateway_in(client, ns.name, scenario_for(settings), tmp_path) as s:
            client.write_qa_config(s.gateway, connectTo={
                "VC_id": "vc-101", "VCName": "Head Office", "SerialNum": "VC1000A1", "conType": "VPNUser"})
            theirs, _ = root_daemon(client, "vc.other", netns_name=other.name)
            # Nothing up here: the status sweeps stray daemons of this namespace only.
            res = s.run("-s")
            assert (res.returncode, res.stdout) == (0, "\nVorlan SASE Client STATUS\n\tNot connected\n" + CLOSED)
            assert alive(theirs)
            # A tunnel here too: its daemon alone is the tunnel's.
            ns.ip("tuntap", "add", "dev", "trelvpn", "mode", "tun")
            ns.addr("trelvpn", "10.213.9.2/24")
            own, profile = root_daemon(client, "vc.example")
            status = json.loads(s.run("-s", "-j", env_line="").stdout)
            assert (status["daemonPid"], status["profile"]) == (pid_inside(own), profile), status
            res = s.run("-d")
            assert res.returncode == 0, res.stdout
            deadline = time.monotonic() + 10
            while alive(own) and time.monotonic() < deadline:
                time.sleep(0.1)
            assert not alive(own)
            assert alive(theirs)
            os.kill(theirs, signal.SIGTERM)


# --- what a tunnel start can end with ------------------------------------------

def test_password_refused_by_the_server(client, settings, tmp_path):
    with tunnel_setup(client, settings, tmp_path, server_password="not the same") as s:
        res = s.connect("-t", "VC1000A1")
        assert res.returncode == UNRECOVERABLE, res.stdout
        assert re.search(attempt(HEAD, "FAILED!") + re.escape(AUTH_FAILURE + CLOSED) + "$", res.stdout), \
            res.stdout
        assert error_logged(client, "Authentication failure!")
        assert s.wait_no_daemon() == []


def test_failed_connect_after_ending_the_running_tunnel_says_so_once(client, settings, tmp_path):
    with tunnel_setup(client, settings, tmp_path) as s:
        res = s.connect("-t", "VC1000A1")
        assert res.returncode == 0 and s.daemons(), res.stdout
        s.lab.set_accounts({"alice": "not the same any more"})
        res = s.connect("-t", "VC1000A1", input_text="y\n")
        assert res.returncode == UNRECOVERABLE, res.stdout
        assert res.stdout.startswith("\nThere is an active Vorlan SASE Client connection to %s.\n" % HEAD +
                                     CONTINUE + "\nDisconnected from %s.\n" % HEAD), res.stdout
        assert res.stdout.count("Disconnected from") == 1, res.stdout
        assert re.search(attempt(HEAD, "FAILED!") + re.escape(AUTH_FAILURE + CLOSED) + "$", res.stdout), \
            res.stdout
        assert s.wait_no_daemon() == []


@pytest.mark.parametrize("proto", ["udp", "tcp"])
def test_keys_and_certificates_as_the_tools_write_them(client, settings, tmp_path, proto):
    with tunnel_setup(client, settings, tmp_path, proto=proto, keys_as_written=True) as s:
        config = s.lab.vpn_config()
        assert config["tlsCrypt"].startswith("#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN")
        assert re.match(r"subject=.*\nissuer=.*\n-----BEGIN CERTIFICATE-----\n", config["CACertificate"])
        res = s.connect("-t", "VC1000A1")
        assert res.returncode == 0, res.stdout
        assert re.search(attempt(HEAD, "succeeded.") + re.escape("\nConnected to %s.\n" % HEAD + CLOSED) + "$",
                         res.stdout), res.stdout
        assert s.tunnel_address() and s.pings()
        assert Path(s.profile).read_text() == expected_profile(s.lab, client.state_dir, client.program)


def test_silent_tcp_server_times_out_and_tcp_cannot_negotiate(client, settings, tmp_path):
    with tunnel_setup(client, settings, tmp_path, proto="tcp", start=False) as s:
        res = s.connect("-t", "VC1000A1")
        assert res.returncode == 1, res.stdout
        assert re.search(attempt(HEAD, "TIMEOUT!") + re.escape(
            "\nCannot attempt Vorlan SASE Client negotiations via TCP protocol.\n"
            "VPN User protocol on %s needs to be set to UDP! Exiting ...\n" % HEAD + CLOSED) + "$",
            res.stdout), res.stdout
        assert error_logged(client, "Direct Vorlan SASE Client connection timed-out!")
        assert s.wait_no_daemon() == []

        # --skip: no direct attempt; the site-to-site server is named "In"
        res = s.connect("-t", "VC1000B2", "-k")
        assert res.returncode == 1, res.stdout
        assert "Attempting" not in res.stdout
        assert res.stdout.endswith(
            "\nCannot attempt Vorlan SASE Client negotiations via TCP protocol.\n"
            "VPN In protocol on %s needs to be set to UDP! Exiting ...\n" % BRANCH + CLOSED)


def test_a_daemon_that_dies_at_start_leaves_its_last_line_as_the_reason(client, settings, tmp_path):
    # A certificate in form only: OpenVPN cannot load it and gives up at once.
    config = {"enabled": True, "Protocol": "tcp", "Hostname": "127.0.0.1", "Port": 1194,
              "renegSec": 0, "tlsCrypt": "",
              "CACertificate": "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"}
    with gateway_setup(client, settings, tmp_path, vpn_config=config) as s:
        res = s.connect("-t", "VC1000A1")
        assert res.returncode == 1, res.stdout
        assert re.search(attempt(HEAD, "FAILED!") + re.escape(
            "\nVorlan SASE Client connection terminated unexpectedly!\n"), res.stdout), res.stdout
        assert re.search(r"\]\[vorlanLogger:ERROR\].* >> The OpenVPN process of the tunnel ended: "
                         r"\d{4}-\d\d-\d\d [\d:]+ Exiting due to fatal error$", client.program_log(), re.M), \
            client.program_log()[-3000:]
        assert not error_logged(client, "The OpenVPN process of the tunnel ended without a word in its log")


@pytest.mark.parametrize("con_type, server", [("VPNUser", "User"), ("VPN", "In")])
def test_udp6_cannot_negotiate(client, settings, tmp_path, con_type, server):
    config = {"enabled": True, "Protocol": "udp6", "Hostname": "::1", "Port": 1194, "renegSec": 0,
              "tlsCrypt": "", "CACertificate": lab_cert()}
    target = "VC1000A1" if con_type == "VPNUser" else "VC1000B2"
    with gateway_setup(client, settings, tmp_path, vpn_config=config) as s:
        res = s.connect("-t", target, "-k")
        assert res.returncode == 1, res.stdout
        assert "Attempting" not in res.stdout
        assert res.stdout.endswith(
            "\nCannot attempt Vorlan SASE Client negotiations via IPv6: NAT traversal needs IPv4.\n"
            "VPN %s protocol on %s needs to be set to UDP or UDP4! Exiting ...\n"
            % (server, HEAD if con_type == "VPNUser" else BRANCH) + CLOSED), res.stdout
        assert s.gateway.requests("vc/vpn/remote-candidates") == []


def interrupt_until_it_ends(child):
    """Ctrl-C after Ctrl-C, so that some arrive while the first one's teardown runs."""
    for _ in range(2000):
        if not child.isalive():
            return
        child.sendintr()
        time.sleep(0.005)


@pytest.mark.parametrize("interrupts", ["one", "many"])
def test_interrupt_while_waiting_for_the_tunnel(client, settings, tmp_path, interrupts):
    with tunnel_setup(client, settings, tmp_path, start=False) as s:
        args = ["-c", "-u", "alice", "-p", PASSWORD, "-t", "VC1000A1", "-l", "f"]
        child = client.spawn_client(args, timeout=RUN_LIMIT)
        child.expect_exact("Attempting direct VPN connection to %s ...  " % HEAD)
        assert s.wait_detached(10)
        if interrupts == "one":
            child.sendintr()
        else:
            interrupt_until_it_ends(child)
        child.expect(pexpect.EOF)
        child.close()
        assert (child.exitstatus, child.signalstatus) == (0, None), child.before
        rest = child.before.replace("^C", "")
        assert re.fullmatch(r"(?:\x08[/\-\\|])*\s*", rest), repr(rest)
        assert s.wait_no_daemon() == []
        assert "Exit processing done" in client.program_log()


# A file name that a shell would expand into a pattern matching every process.
PLANTED = "openvpn.|.|trelvpn"
# Processes beside the client that no teardown may touch: any process at all,
# and one whose command line holds "openvpn" and other words.
DECOYS = [["sleep", "1000"], ["sh", "-c", "sleep 1000; : openvpn --daemon --config x"]]


@pytest.mark.parametrize("how", ["disconnect", "clear", "interrupt"])
def test_teardown_signals_only_the_tunnels_daemons(client, settings, tmp_path, how):
    work = tmp_path / "work"
    work.mkdir()
    (work / PLANTED).write_text("")
    client.workdir = str(work)
    with gateway_setup(client, settings, tmp_path) as s:
        decoys = [start_decoy(client, cmd) for cmd in DECOYS]
        if how == "interrupt":
            child = client.spawn_client(["-c", "-u", "alice", "-l", "f"], timeout=RUN_LIMIT)
            child.expect_exact("Password: ")
            child.sendintr()
            child.expect(pexpect.EOF)
            child.close()
            assert child.exitstatus == 0, child.before
        else:
            res = s.run({"disconnect": "-d", "clear": "-a"}[how])
            assert res.returncode == 0, res.stdout
            assert res.stdout.endswith({"disconnect": "\nNo active Vorlan SASE Client connection found.\n",
                                        "clear": "\nAll saved configurations have been cleared.\n"}[how]
                                       + CLOSED), res.stdout
        # nsenter waits for its decoy: still waiting means the decoy lives.
        assert [d.poll() for d in decoys] == [None] * len(decoys)


# --- company network --------------------------------------------------------------

def test_company_network_connect_and_disconnect(client, settings, tmp_path):
    local = "\nLocally connected to the company network.\n" + CLOSED
    with gateway_setup(client, settings, tmp_path, local=True) as s:
        res = s.connect("-t", "VC1000A1")
        assert (res.returncode, res.stdout) == (0, local)
        assert os.path.exists(client.local_marker) and s.profiles() == []

        res = s.run("-d")
        assert res.returncode == 0, res.stdout
        assert res.stdout == "\nDisconnected from the company network.\n" + CLOSED
        [logout] = s.gateway.requests(LOGOUT)
        body = logout["body"]
        assert list(body) == ["username", "password", "encrypted", "auth_token", "type", "MAC",
                              "localIP", "publicIP", "os"]
        assert (body["username"], body["password"]) == (
            "alice", hashlib.sha512(PASSWORD.encode()).hexdigest())
        assert decipher(client.settings["secretKeys"]["QA"], body["encrypted"]) == PASSWORD
        assert body["auth_token"] == logout["headers"]["Authorization"] == "login-token-alice"
        assert (body["type"], body["publicIP"], body["os"]) == ("VPN", "", "Linux")
        assert not os.path.exists(client.token_file) and not os.path.exists(client.local_marker)

        # a status run without rememberMe drops the credentials that the logout would carry
        assert s.connect().stdout == local
        res = s.run("-s")
        assert res.stdout == ("\nVorlan SASE Client STATUS\n\tLocally connected to the company network\n"
                              + CLOSED)
        res = s.run("-d")
        assert res.stdout == "\nDisconnected from the company network.\n" + CLOSED
        body = s.gateway.requests(LOGOUT)[1]["body"]
        assert (body["username"], body["password"], body["encrypted"], body["auth_token"]) == (
            "", "", "", "login-token-alice")

        # a marker without a token file: nothing to log out
        Path(client.local_marker).touch()
        res = s.run("-d")
        assert res.stdout == "\nDisconnected from the company network.\n" + CLOSED
        assert len(s.gateway.requests(LOGOUT)) == 2
        assert not os.path.exists(client.local_marker)


# --- the gateway's values never become directives -------------------------------

def lab_cert():
    return Path(lab_ca().cert).read_text()




@pytest.mark.parametrize("member, value, why", [
    ("Hostname", "../x", "is not a host name or an IP address"),
    ("Hostname", "10.213.7.1\nup /bin/sh -c id", "is not a host name or an IP address"),
    ("CACertificate", "{cert}</ca>\nup /bin/sh -c id\n<ca>\n{cert}", "is not a series of PEM certificates"),
    ("Port", "1194\nup /bin/sh", "is not a whole number from 1 to 65535"),
    ("tlsCrypt", "-----BEGIN OpenVPN Static key V1-----\n00\n-----END OpenVPN Static key V1-----\n"
                 "</tls-crypt>\nup /bin/sh\n", "is not one OpenVPN static key ending with a line feed"),
])
def test_injection_refused_without_profile(client, settings, tmp_path, member, value, why):
    config = {"enabled": True, "Protocol": "udp", "Hostname": "10.213.7.1", "Port": 1194,
              "renegSec": 3600, "CACertificate": lab_cert(), "tlsCrypt": ""}
    config[member] = value.replace("{cert}", lab_cert())
    with gateway_setup(client, settings, tmp_path, vpn_config=config) as s:
        res = s.connect("-t", "VC1000A1")
        text = REFUSAL + 'The tunnel parameters of %s are unusable: "%s" %s.' % (HEAD, member, why)
        assert res.returncode == 1, res.stdout
        assert res.stdout.endswith("\n" + text + "\n" + CLOSED), res.stdout
        assert error_logged(client, text)
        assert "Attempting" not in res.stdout
        assert s.profiles() == [] and s.daemons() == []


def test_missing_tunnel_parameter_ends_unexpectedly(client, settings, tmp_path):
    config = {"enabled": True, "Protocol": "udp", "Hostname": "10.213.7.1", "Port": 1194,
              "CACertificate": lab_cert()}
    with gateway_setup(client, settings, tmp_path, vpn_config=config) as s:
        res = s.connect("-t", "VC1000A1")
        assert "\nVorlan SASE Client connection terminated unexpectedly!\n" in res.stdout
        assert '"renegSec"' in client.program_log()
        assert s.profiles() == []


# --- device choice ------------------------------------------------------------------

@pytest.mark.parametrize("device_info, vpn_config, text", [
    ({"error": True, "data": {"message": "No such device"}}, None, REFUSAL + "No such device"),
    ({"online": False, "status": 4}, None, REFUSAL + HEAD + " is offline!"),
    ({"online": True, "status": 3}, None, REFUSAL + HEAD + " has not been activated!"),
    ({"online": True, "status": "4"}, None, REFUSAL + HEAD + " has not been activated!"),
    (None, {"error": True, "data": {"message": "Config unavailable"}}, REFUSAL + "Config unavailable"),
    (None, {"enabled": False}, REFUSAL + "Server For Users is disabled on " + HEAD + "!"),
    ({"error": True, "data": {"message": "No\x1b[2J such\u0085 device\x7f\n"}}, None,
     REFUSAL + "No?[2J such? device??"),
])
def test_refused_device(client, settings, tmp_path, device_info, vpn_config, text):
    with gateway_setup(client, settings, tmp_path) as s:
        scenario = copy.deepcopy(s.gateway.scenario)
        if device_info is not None:
            scenario["deviceInfo"]["vc-101"] = device_info
        if vpn_config is not None:
            scenario["vpnConfig"]["vc-101"] = vpn_config
        s.gateway.set_scenario(scenario)
        res = s.connect("-t", "VC1000A1", input_text="n\n")
        assert res.returncode == 0, res.stdout
        assert res.stdout.endswith("\n" + text + "\n" + ANOTHER + CLOSED), res.stdout
        assert error_logged(client, text)
        assert client.read_config()["connectTo"]["VC_id"] == "vc-101"
        assert s.profiles() == []


def test_gateway_texts_lose_their_terminal_controls(client, settings, tmp_path):
    serial, name = "VC1000A1\x1b[8m", "Head\x1b]0;owned\x07 Office\u009b2J\r"
    shown = "VC1000A1?[8m (Head?]0;owned? Office?2J?)"
    with gateway_setup(client, settings, tmp_path,
                       devices=[{"VC_id": "vc-101", "VCName": name, "SerialNum": serial,
                                 "conType": "VPNUser"}]) as s:
        scenario = copy.deepcopy(s.gateway.scenario)
        scenario["deviceInfo"]["vc-101"] = {"online": False, "status": 4}
        s.gateway.set_scenario(scenario)
        res = s.connect(input_text="\nn\n")
        assert res.returncode == 0, res.stdout
        assert "\t* 1) " + shown + "\n" in res.stdout
        assert res.stdout.endswith("\n" + REFUSAL + shown + " is offline!\n" + ANOTHER + CLOSED), res.stdout
        assert error_logged(client, REFUSAL + shown + " is offline!")
        for control in ("\x1b", "\x07", "\r", "\u009b"):
            assert control not in res.stdout and control not in client.program_log()


def test_refused_target_then_menu_and_choices(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path) as s:
        scenario = copy.deepcopy(s.gateway.scenario)
        scenario["deviceInfo"]["vc-102"] = {"online": False, "status": 4}
        scenario["accounts"][0]["guestDevices"].append({"VC_id": "vc-301", "VCName": "No type",
                                                        "SerialNum": "VC3000D4"})
        s.gateway.set_scenario(scenario)
        # the refused device stays the choice and is preselected; the target is dropped
        res = s.connect("-t", "vc1000b2", input_text="\n0\nQ\n5\n4\nq\n")
        assert res.returncode == 0, res.stdout
        invalid = "Invalid selection, should be between 1 - 4. Try again ...\n"
        assert res.stdout.endswith(
            "\n" + REFUSAL + BRANCH + " is offline!\n" + ANOTHER +
            "\nConnect to:\n\n\tVORLAN CORES:\n\t  1) VC1000A1 (Head Office)\n\t* 2) VC1000B2 (Branch)\n"
            "\n\tVORLAN CORES:\n\t  3) VC2000C3 (Partner)\n\t  4) VC3000D4 (No type)\n"
            "\n\tEXIT:\n\t  q) Quit\n" + ("\nSelection (2): " + invalid) * 3 +
            "\nSelection (2): Vorlan Core VC3000D4 cannot be selected: its record lacks \"conType\". "
            "Please choose another one.\n\nSelection (2): " + CLOSED), res.stdout


def test_same_choice_in_another_member_order_leaves_the_file_alone(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path) as s:
        scenario = copy.deepcopy(s.gateway.scenario)
        scenario["deviceInfo"]["vc-101"] = {"online": False, "status": 4}
        s.gateway.set_scenario(scenario)
        config = client.qa_config(s.gateway, connectTo={
            "conType": "VPNUser", "SerialNum": "VC1000A1", "VCName": "Head Office", "VC_id": "vc-101"})
        reordered = dict(reversed(list(config.items())))
        client.write_user_file(client.config_file, json.dumps(reordered, indent=2), 0o644)
        before = Path(client.config_file).read_bytes()
        res = s.connect("-t", "VC1000A1", input_text="n\n")
        assert res.returncode == 0, res.stdout
        assert "is offline!" in res.stdout
        assert Path(client.config_file).read_bytes() == before


def test_unknown_target(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path) as s:
        prompt = ("\nVorlan Core with this serial number does not exist in your account!\n\n"
                  "Do you wish to select one from your account? (Y*/N): ")
        res = s.connect("-t", "VC9999", input_text="N\n")
        assert (res.returncode, res.stdout) == (0, prompt + CLOSED)
        res = s.connect("-t", "VC9999", input_text="\nq\n")
        assert res.returncode == 0
        assert res.stdout == prompt + MENU + CLOSED


def test_no_devices(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path, devices=[], guestDevices=[]) as s:
        res = s.connect()
        assert res.returncode == 1, res.stdout
        assert res.stdout == ("\nConnect to:\nNo Vorlan Cores available to connect to! Exiting ... \n"
                              + CLOSED)
