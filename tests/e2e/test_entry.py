"""The program entry through the real binary: parser, combination rule,
version request, single-instance lock, top-level handlers and exit statuses."""

import json
import os
import signal
import subprocess

import pytest

USAGE = "usage: vorlan-sase [-h] (-c | -d | -s | -a | -v | -n)"
COMBINATION = ("vorlan-sase: error: arguments -u/--username or -p/--password or -t/--target or "
               "-r/--remember only allowed with argument -c/--connect")


@pytest.mark.parametrize("args", [[], ["-c", "-s"], ["-c", "--bogus"], ["-d", "-e", "staging"],
                                  ["-c", "-y", "x"], ["-c", "-u"], ["-s", "--c"],
                                  ["-d", "-t", "-s"], ["-c", "-u", "-s"], ["-c", "-p", "--remember"],
                                  ["-s", "--", "x"], ["--", ""], ["-d", "--", "-s"]])
def test_parser_errors_end_with_status_2(client, args):
    r = client.run_client(args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith(USAGE)
    assert "vorlan-sase: error: " in r.stderr
    # nothing of the session was touched
    assert not os.path.exists(client.config_dir)


@pytest.mark.parametrize("args, option", [(["-d", "-t", "-s"], "-t/--target"),
                                          (["-c", "-u", "-s"], "-u/--username")])
def test_an_option_is_never_taken_as_a_value(client, args, option):
    r = client.run_client(args)
    assert r.stderr.endswith("vorlan-sase: error: argument %s: expected one argument\n" % option)


@pytest.mark.parametrize("args", [["-s", "-u", "bob"], ["-d", "-t", "SN"], ["-v", "-r"],
                                  ["-a", "--pass=x"]])
def test_login_options_only_with_connect(client, args):
    r = client.run_client(args)
    assert r.returncode == 2
    assert r.stderr == ""
    assert r.stdout.splitlines()[:2] == [r.stdout.splitlines()[0], COMBINATION]
    assert r.stdout.startswith(USAGE)
    # nothing of the session was touched
    assert not os.path.exists(client.config_dir)


@pytest.mark.parametrize("args", [["--help"], ["-h", "-c", "-s"], ["-s", "-h", "--bogus"]])
def test_help_exits_0(client, args):
    r = client.run_client(args)
    assert r.returncode == 0
    assert "Command line interface to establish TrelVPN session to a Vorlan Core device" in r.stdout
    assert r.stderr == ""


def with_package_database(program, tmp_path, status):
    """A launcher of program that sees a package database of the test's own
    (status as its status file) in a mount namespace of its own."""
    db = tmp_path / "dpkg"
    (db / "updates").mkdir(parents=True)
    (db / "status").write_text(status)
    launcher = tmp_path / "with-database"
    launcher.write_text("#!/bin/sh\nexec unshare -m --propagation private sh -c "
                        "'mount --bind \"$0\" /var/lib/dpkg && exec \"$@\"' %s %s \"$@\"\n"
                        % (db, program))
    launcher.chmod(0o755)
    return str(launcher)


def test_version_without_package_is_one_clear_line(client, tmp_path):
    client.program = with_package_database(
        client.program, tmp_path, "Package: openvpn\nStatus: install ok installed\nVersion: 2.6\n")
    r = client.run_client(["-v"])
    assert r.returncode == 0
    assert r.stdout.strip().splitlines() == [
        "The vorlan-sase package is not installed, so its version is unknown."]


@pytest.mark.parametrize("renamed", [False, True])
def test_version_replaces_every_hyphen(client, tmp_path, renamed):
    # The package database answers for the package under its own name only,
    # whatever the program file is called.
    program = renamed_copy(client.program, tmp_path) if renamed else client.program
    client.program = with_package_database(
        program, tmp_path, "Package: vorlan-sase\nStatus: install ok installed\nVersion: 1.2.3\n"
        "Description: Vorlan SASE - client-side tool\n")
    r = client.run_client(["--vers"])
    assert r.returncode == 0
    assert r.stdout == " Vorlan SASE version 1.2.3 - clientversion 1.2.3 -side tool\n"


def renamed_copy(program, tmp_path):
    """The program under another file name (a link to it)."""
    link = tmp_path / "renamed-client"
    link.symlink_to(program)
    return str(link)


def test_logging_switch_file_and_console(client, gateway):
    r = client.run_client(["-s", "-l", "f"])
    assert r.returncode == 0
    log = client.program_log()
    assert "[vorlanLogger:DEBUG][" in log and "args: " in log
    assert "DEBUG" not in r.stdout
    client.wipe()
    r = client.run_client(["-s", "-l", "c"])
    assert "[DEBUG:main.cpp:" in r.stdout and "args: " in r.stdout
    assert "DEBUG" not in client.program_log()


def test_password_masked_in_args_trace(client, gateway):
    r = client.run_client(["-c", "-u", "nobody", "-p", "Pa55-word!", "-l", "c"] +
                          client.gateway_args(gateway))
    assert "Pa55-word!" not in r.stdout
    assert '"password":"***"' in r.stdout


def hold_the_lock(client, gateway):
    """A run that holds the single-instance lock at a prompt and is no
    connect (a status beside a connect says it is connecting): a disconnect
    of remembered credentials at its log-out question."""
    client.write_qa_config(gateway, rememberMe=True)
    first = client.spawn_client(["-d"])
    first.expect_exact("Do you want to log out? (Y/N*): ")
    return first


def test_second_instance_refused_and_lock_freed_after_sigkill(client, gateway, tmp_path):
    first = hold_the_lock(client, gateway)
    second = client.run_client(["-s"])
    assert second.returncode == 0
    assert second.stdout == "One instance of vorlan-sase already running, exiting ...\n"
    # a copy under another name is the same program
    client.program = renamed_copy(client.program, tmp_path)
    second = client.run_client(["-s"])
    assert second.stdout == "One instance of vorlan-sase already running, exiting ...\n"
    os.kill(first.pid, signal.SIGKILL)
    first.expect(pexpect_eof())
    third = client.run_client(["-s"])
    assert "already running" not in third.stdout
    assert "Vorlan SASE Client STATUS" in third.stdout


@pytest.mark.parametrize("args", [["-s", "-j"], ["-n", "--json"]])
def test_json_run_refused_by_the_lock_says_so_in_json(client, gateway, args):
    first = hold_the_lock(client, gateway)
    try:
        second = client.run_client(args)
        assert second.returncode == 1
        assert json.loads(second.stdout) == {"error": "instanceRunning",
                                             "message": "One instance of vorlan-sase already running"}
    finally:
        os.kill(first.pid, signal.SIGKILL)
        first.expect(pexpect_eof())


def test_unprivileged_squatter_blocks_no_run(client, test_account):
    # Any local user can bind the abstract socket name the runs use as a hint.
    squat = ("import socket, sys, time\n"
             "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
             "s.bind(b'\\0vorlan-sase')\n"
             "print('bound', flush=True)\n"
             "time.sleep(120)\n")

    def drop():
        os.setgid(test_account.pw_gid)
        os.setgroups([])
        os.setuid(test_account.pw_uid)

    squatter = subprocess.Popen(["python3", "-c", squat], preexec_fn=drop, stdout=subprocess.PIPE,
                                text=True, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        assert squatter.stdout.readline() == "bound\n"
        r = client.run_client(["-s"])
        assert r.returncode == 0
        assert "already running" not in r.stdout
        assert "Vorlan SASE Client STATUS" in r.stdout
    finally:
        squatter.kill()
        squatter.wait()


def test_no_core_dumps(client):
    child = client.spawn_client(["-c"])
    child.expect_exact("Connect to a Private Vorlan Cloud (Y/N*): ")
    with open("/proc/%d/limits" % child.pid) as f:
        [core] = [line.split() for line in f if line.startswith("Max core file size")]
    assert core[4:6] == ["0", "0"], core
    child.kill(signal.SIGKILL)


def pexpect_eof():
    import pexpect
    return pexpect.EOF


def test_interrupt_at_prompt_prints_nothing_more(client):
    child = client.spawn_client(["-c"])
    child.expect_exact("Connect to a Private Vorlan Cloud (Y/N*): ")
    child.sendline("n")
    child.expect_exact("Username: ")
    child.sendline("alice")
    child.expect_exact("Password: ")
    child.kill(signal.SIGINT)
    child.expect(pexpect_eof())
    child.close()
    assert child.exitstatus == 0
    assert "terminated unexpectedly" not in child.before
    assert not os.path.exists(client.ovpn_creds)


def test_unexpected_failure_path(client):
    # -g without -o cannot be split into a private cloud
    r = client.run_client(["-c", "-g", "gw.example:443"])
    assert r.returncode == 1
    assert r.stdout.endswith("\nVorlan SASE Client connection terminated unexpectedly!\n")
    assert "\b" not in r.stdout
    log = client.program_log()
    assert "[vorlanLogger:ERROR]" in log and "Fatal error during Vorlan SASE Client processing:" in log
