"""Session start-up through the real binary: files, ownership, the default
configuration, environments, the root check, tunnel probes and planted links."""

import json
import os
import pwd
import shutil
import subprocess

import pytest

from harness import marker_library, user_directory

DEFAULT_CONFIG = {
    "rememberMe": False,
    "connectTo": {},
    "env": "production",
    "production": {"cloudapi": {"proto": "https://", "server": "agw.vorlan.example", "port": "443"},
                   "stun": {"host": "stun.vorlan.example", "port": 8743},
                   "turn": {"host": "stun.vorlan.example", "port": 8743}},
    "QA": {"cloudapi": {"proto": "https://", "server": "agw.qa.vorlan.example", "port": "443"},
           "stun": {"host": "stun.qa.vorlan.example", "port": 8743},
           "turn": {"host": "stun.qa.vorlan.example", "port": 8743}},
    "development": {"cloudapi": {"proto": "https://", "server": "agw.dev.vorlan.example", "port": "443"},
                    "stun": {"host": "stun.qa.vorlan.example", "port": 8743},
                    "turn": {"host": "stun.qa.vorlan.example", "port": 8743}},
}


def owner(path):
    return pwd.getpwuid(os.lstat(path).st_uid).pw_name


def mode(path):
    return os.lstat(path).st_mode & 0o7777


def test_first_run_creates_and_hands_over(client):
    os.makedirs(client.home, exist_ok=True)
    config_parent = os.path.dirname(client.config_dir.rstrip("/"))
    subprocess.run(["rm", "-rf", config_parent], check=True)
    r = client.run_client(["-s"])
    assert r.returncode == 0, r.stdout
    with open(client.config_file, "rb") as f:
        assert f.read() == json.dumps(DEFAULT_CONFIG, indent=4).encode()
    for path in (client.config_dir, client.config_file, client.log_dir, client.log_file):
        assert owner(path) == "vsase-test", path
    # the parent made on the way keeps root as owner
    assert owner(config_parent) == "root"
    assert mode(client.state_dir) == 0o700 and owner(client.state_dir) == "root"
    for path in (client.ovpn_log, os.path.join(client.state_dir, "client-status.log")):
        assert owner(path) == "root" and mode(path) == 0o600
    # a status run without rememberMe leaves no credentials file behind
    assert not os.path.exists(client.creds_file)
    assert "Vorlan SASE Client STATUS" in r.stdout


def test_env_override_is_announced_and_saved(client):
    client.write_config(DEFAULT_CONFIG)
    r = client.run_client(["-s", "--env", "QA"])
    assert r.stdout.startswith("*** Running in QA environment ***\n")
    assert client.read_config()["env"] == "QA"
    with open(client.config_file, "rb") as f:
        assert f.read().endswith(b"}\n")


def test_saved_custom_announced_every_run(client):
    cfg = dict(DEFAULT_CONFIG, env="custom")
    cfg["custom"] = DEFAULT_CONFIG["QA"]
    client.write_config(cfg)
    for _ in range(2):
        r = client.run_client(["-s"])
        assert r.stdout.startswith("*** Running in custom environment ***\n")


@pytest.mark.parametrize("content", ["[1, 2]", '{"connectTo": {}, "rememberMe": false}',
                                     '{"env": "staging", "connectTo": {}, "rememberMe": false}',
                                     '{"env": "QA", "rememberMe": false}'])
def test_unusable_config_ends_unexpectedly_and_stays(client, content):
    client.write_config({})
    client.write_user_file(client.config_file, content, 0o644)
    r = client.run_client(["-s"])
    assert r.returncode == 1
    assert "Vorlan SASE Client connection terminated unexpectedly!" in r.stdout
    assert client.read_text(client.config_file) == content


@pytest.mark.parametrize("env", ["staging", "qa", ""])
def test_unknown_environment_is_announced_before_it_fails(client, env):
    content = json.dumps(dict(DEFAULT_CONFIG, env=env), indent=4)
    client.write_config({})
    client.write_user_file(client.config_file, content, 0o644)
    r = client.run_client(["-s"])
    assert r.returncode == 1
    assert r.stdout == ("*** Running in %s environment ***\n" % env +
                        "\nVorlan SASE Client connection terminated unexpectedly!\n")
    assert client.read_text(client.config_file) == content


UNPARSEABLE_CONFIGS = ["not json at all", '{"rememberMe": false, "n": 1e400}',
                       '{"a": ' + "[" * 200000 + "]" * 200000 + "}"]


@pytest.mark.parametrize("content", UNPARSEABLE_CONFIGS, ids=["text", "huge number", "deep"])
def test_config_without_json_gets_default(client, content):
    client.write_config({})
    client.write_user_file(client.config_file, content, 0o644)
    r = client.run_client(["-s"])
    assert r.returncode == 0, r.stdout
    assert "unexpectedly" not in r.stdout
    assert client.read_text(client.config_file) == json.dumps(DEFAULT_CONFIG, indent=4)


@pytest.mark.parametrize("content", UNPARSEABLE_CONFIGS, ids=["text", "huge number", "deep"])
def test_clear_works_whatever_the_config_holds(client, content):
    client.write_config({})
    client.write_user_file(client.config_file, content, 0o644)
    r = client.run_client(["-a"])
    assert (r.returncode, r.stdout) == (0, "\nAll saved configurations have been cleared.\n\n")
    assert not os.path.exists(client.config_file)


# Members that only later steps use do not stop the root check.
@pytest.mark.parametrize("config", [None,
                                    {k: v for k, v in DEFAULT_CONFIG.items() if k != "connectTo"},
                                    {k: v for k, v in DEFAULT_CONFIG.items() if k != "rememberMe"},
                                    dict(DEFAULT_CONFIG, connectTo=[], rememberMe="yes")],
                         ids=["first run", "no connectTo", "no rememberMe", "wrong types"])
def test_root_check_refuses_unprivileged_run(client, test_account, config):
    uid, gid = test_account.pw_uid, test_account.pw_gid
    # a user who never ran the program: ~/.config and ~/.cache are the user's own
    for name in (".config", ".cache"):
        subprocess.run(["rm", "-rf", os.path.join(client.home, name)], check=True)
    if config is not None:
        client.write_config(config)
    env = client.env({"USER": test_account.pw_name})
    del env["SUDO_UID"], env["SUDO_USER"]

    def drop():
        os.setgid(gid)
        os.setgroups([])
        os.setuid(uid)

    r = subprocess.run([client.program, "-s"], env=env, preexec_fn=drop, capture_output=True,
                       text=True, stdin=subprocess.DEVNULL, timeout=60, start_new_session=True)
    assert r.returncode == 0
    assert r.stdout == "You need to run this script with sudo or as root.\n"
    assert owner(client.config_file) == "vsase-test"


def test_disconnect_reads_remembered_credentials_only_with_marker(client):
    client.write_config(DEFAULT_CONFIG)
    client.write_user_file(client.creds_file, "one two three\n")
    client.run_client(["-d"])
    assert "malformed or empty" not in client.program_log()
    client.write_user_file(client.local_marker, "")
    client.write_user_file(client.creds_file, "one two three\n")
    client.run_client(["-d"])
    assert "File %s malformed or empty." % client.creds_file in client.program_log()


@pytest.fixture
def root_file(tmp_path):
    path = "/var/tmp/vsase-victim-%d" % os.getpid()
    with open(path, "w") as f:
        f.write("precious")
    os.chmod(path, 0o640)
    yield path
    os.unlink(path)


def assert_untouched(path):
    st = os.lstat(path)
    assert (st.st_uid, st.st_mode & 0o7777) == (0, 0o640)
    with open(path) as f:
        assert f.read() == "precious"


@pytest.mark.parametrize("kind", ["symlink", "hardlink"])
@pytest.mark.parametrize("which", ["config.json", ".creds", ".tok", "log"])
def test_planted_links_are_refused(client, root_file, kind, which):
    client.write_config(DEFAULT_CONFIG)
    os.makedirs(client.log_dir, exist_ok=True)
    target = {"config.json": client.config_file, ".creds": client.creds_file,
              ".tok": client.token_file, "log": client.log_file}[which]
    if os.path.exists(target):
        os.unlink(target)
    if kind == "symlink":
        os.symlink(root_file, target)
    else:
        os.link(root_file, target)
    client.write_user_file(client.local_marker, "")
    client.run_client(["-d"])
    assert_untouched(root_file)


def test_planted_log_directory_link_is_refused(client, root_file, tmp_path):
    os.makedirs(client.cache_dir, exist_ok=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.symlink(str(elsewhere), client.log_dir)
    r = client.run_client(["-s"])
    assert r.returncode != 0
    assert list(elsewhere.iterdir()) == []
    assert os.stat(str(elsewhere)).st_uid == 0


def test_ipv6_only_tunnel_device_counts_as_active(client, tmp_path):
    ns = "vsase-v6-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        sh = lambda *c: subprocess.run(["ip", "netns", "exec", ns] + list(c), check=True)
        sh("ip", "link", "add", "trelvpn", "type", "veth", "peer", "name", "vsasepeer")
        sh("ip", "link", "set", "vsasepeer", "up")
        sh("ip", "link", "set", "trelvpn", "up")
        sh("ip", "-6", "addr", "add", "fd00:77::2/64", "dev", "trelvpn", "nodad")
        cfg = dict(DEFAULT_CONFIG, connectTo={"VC_id": "vc-1", "VCName": "Lab", "SerialNum": "SN9",
                                              "conType": "VPNUser"})
        client.write_config(cfg)
        r = client.run_client(["-s"], netns=ns)
        assert "\tConnected to SN9 (Lab)" in r.stdout
    finally:
        subprocess.run(["ip", "netns", "del", ns])


def test_network_identity_of_an_interface_named_like_a_command(client, tmp_path):
    # Interface names may hold ";", "$" and "{" (not blanks or "/"): the name
    # is data, and the probe still finds the interface's MAC and address.
    ns = "vsase-if-%d" % os.getpid()
    name = "d;touch${IFS}x"
    work = tmp_path / "work"
    work.mkdir()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        ip = lambda *c: subprocess.run(["ip", "-n", ns] + list(c), check=True)
        ip("link", "add", name, "type", "veth", "peer", "name", "vsasepeer")
        ip("link", "set", name, "address", "02:1a:2b:3c:4d:61")
        ip("link", "set", "vsasepeer", "up")
        ip("link", "set", name, "up")
        ip("addr", "add", "10.213.7.2/24", "dev", name)
        ip("route", "add", "default", "via", "10.213.7.1", "dev", name)
        client.write_config(DEFAULT_CONFIG)
        r = client.run_client(["-d", "-l", "f"], netns=ns, cwd=str(work))
        assert r.returncode == 0, r.stdout
        assert list(work.iterdir()) == []
        assert "interface=%s, MAC=02:1a:2b:3c:4d:61, IP=10.213.7.2" % name in client.program_log()
    finally:
        subprocess.run(["ip", "netns", "del", ns])


@pytest.mark.parametrize("args, printed", [
    (["-s"], "\nVorlan SASE Client STATUS\n\tNot connected\n"),
    (["-d"], "\nNo active Vorlan SASE Client connection found.\n"),
])
def test_nothing_connected_starts_no_program(client, tmp_path, args, printed):
    # Every probe of a status or disconnect is made in the process itself:
    # the trace holds the program's own execve and nothing else.
    client.write_config(DEFAULT_CONFIG)
    trace = tmp_path / "execve.trace"
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none",
                        "-o", str(trace), "--"] + client.command(args),
                       # the leak checker of a sanitizer build cannot run under a tracer
                       env=client.env({"ASAN_OPTIONS": "detect_leaks=0"}), capture_output=True, text=True, stdin=subprocess.DEVNULL,
                       timeout=120, start_new_session=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == printed + "\n"
    started = [line for line in trace.read_text().splitlines() if "execve(" in line]
    assert len(started) == 1 and '"%s"' % client.program in started[0], started


def plant(kind, directory):
    """What a caller who keeps their environment through sudo plants for a
    root run: the variables, and the file that appears if the run obeys them."""
    marker = os.path.join(directory, "obeyed")
    if kind == "OPENSSL_CONF":  # a provider of the user's, loaded by libcrypto
        provider = marker_library(os.path.join(directory, "provider.so"), marker)
        conf = os.path.join(directory, "openssl.cnf")
        with open(conf, "w") as f:
            f.write("openssl_conf = init\n[init]\nproviders = providers\n[providers]\nown = own\n"
                    "[own]\nmodule = %s\nactivate = 1\n" % provider)
        return {"OPENSSL_CONF": conf}, marker
    if kind == "SSLKEYLOGFILE":  # the TLS secrets written where the user says
        return {"SSLKEYLOGFILE": marker}, marker
    fake = os.path.join(directory, "openvpn")  # PATH: the user's own openvpn
    with open(fake, "w") as f:
        f.write("#!/bin/sh\n: > %s\n" % marker)
    os.chmod(fake, 0o755)
    return {"PATH": directory + ":/usr/sbin:/usr/bin:/sbin:/bin"}, marker


@pytest.mark.parametrize("kind, args", [
    ("OPENSSL_CONF", ["-c", "-u", "alice", "-p", "x"]),
    ("SSLKEYLOGFILE", ["-c", "-u", "alice", "-p", "x"]),
    ("PATH", ["-n"]),
])
def test_a_root_run_obeys_no_variable_of_the_callers(client, gateway, test_account, tmp_path, kind, args):
    directory = user_directory(str(tmp_path), test_account)
    env, marker = plant(kind, directory)
    client.write_qa_config(gateway)
    r = client.run_client(args + client.gateway_args(gateway), input_text="q\n", env_extra=env)
    assert r.returncode in (0, 1, 3), r.stdout + r.stderr[-2000:]  # 3: the login refused
    assert not os.path.exists(marker), kind + " was obeyed"


def test_settings_named_in_a_users_directory_are_refused(client, gateway, test_account, tmp_path):
    directory = user_directory(str(tmp_path), test_account)
    settings = os.path.join(directory, "settings.json")
    shutil.copy(client.settings_file, settings)  # root's file, mode 0600, in the user's directory
    client.write_qa_config(gateway)
    r = client.run_client(["-c", "-u", "alice", "-p", "x"] + client.gateway_args(gateway),
                            input_text="q\n", env_extra={"VORLAN_SASE_SETTINGS": settings})
    assert r.returncode == 1
    assert ("Installation settings: refusing the file VORLAN_SASE_SETTINGS names; it must be a regular file "
            "that root owns in directories that root owns, none of them writable by others than root, and hold the "
            "installation settings.\n"
            in r.stdout)
    assert gateway.requests() == []


def test_a_named_settings_file_says_nothing_of_what_it_is(client, gateway, tmp_path):
    """A root-only file of the machine's and a path where nothing is give the
    same line: a caller learns nothing of which root-only paths exist."""
    client.write_qa_config(gateway)
    seen = set()
    for named in ("/etc/shadow", str(tmp_path / "nothing-here.json"), "/etc"):
        r = client.run_client(["-c", "-u", "alice", "-p", "x"] + client.gateway_args(gateway),
                              input_text="q\n", env_extra={"VORLAN_SASE_SETTINGS": named})
        assert r.returncode == 1, r.stdout
        assert named not in r.stdout and "JSON" not in r.stdout, r.stdout
        seen.add(r.stdout)
    assert len(seen) == 1, seen
    assert gateway.requests() == []
