"""The program entry through the real binary: parser, combination rule,
version request, single-instance lock, top-level handlers and exit statuses."""

import os
import signal
import subprocess
import time

import pytest

USAGE = "usage: vorlan-sase [-h] (-c | -d | -s | -a | -v | -n)"
COMBINATION = ("vorlan-sase: error: arguments -u/--username or -p/--password or -t/--target or "
               "-r/--remember only allowed with argument -c/--connect")


@pytest.mark.parametrize("args", [[], ["-c", "-s"], ["-c", "--bogus"], ["-d", "-e", "staging"],
                                  ["-c", "-y", "x"], ["-c", "-u"], ["-s", "--c"]])
def test_parser_errors_end_with_status_2(client, args):
    r = client.run_client(args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith(USAGE)
    assert "vorlan-sase: error: " in r.stderr


@pytest.mark.parametrize("args", [["-s", "-u", "bob"], ["-d", "-t", "SN"], ["-v", "-r"],
                                  ["-a", "--pass=x"]])
def test_login_options_only_with_connect(client, args):
    r = client.run_client(args)
    assert r.returncode == 0
    assert r.stdout.splitlines()[:2] == [r.stdout.splitlines()[0], COMBINATION]
    assert r.stdout.startswith(USAGE)
    # nothing of the session was touched
    assert not os.path.exists(client.config_dir)


def test_help_exits_0(client):
    r = client.run_client(["--help"])
    assert r.returncode == 0
    assert "Command line interface to establish TrelVPN session to a Vorlan Core device" in r.stdout


def test_version_without_package_is_one_clear_line(client):
    if subprocess.run(["dpkg", "-s", "vorlan-sase"], capture_output=True).returncode == 0:
        pytest.skip("the package is installed on this machine")
    r = client.run_client(["-v"])
    assert r.returncode == 0
    assert r.stdout.strip().splitlines() == [
        "The vorlan-sase package is not installed, so its version is unknown."]


def test_version_replaces_every_hyphen(client, tmp_path):
    # A stand-in dpkg on the search path answers for the package.
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "dpkg").write_text("#!/bin/sh\nprintf 'Package: vorlan-sase\\nVersion: 1.2.3\\n"
                               "Description: Vorlan SASE - client-side tool\\n'\n")
    (fake / "dpkg").chmod(0o755)
    r = client.run_client(["--vers"], env_extra={"PATH": "%s:/usr/sbin:/usr/bin:/sbin:/bin" % fake})
    assert r.returncode == 0
    assert r.stdout == " Vorlan SASE version 1.2.3 - clientversion 1.2.3 -side tool\n"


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


def test_second_instance_refused_and_lock_freed_after_sigkill(client):
    first = client.spawn_client(["-c"])
    first.expect_exact("Connect to a Private Vorlan Cloud (Y/N*): ")
    second = client.run_client(["-s"])
    assert second.returncode == 0
    assert second.stdout == "One instance of vorlan-sase already running, exiting ...\n"
    os.kill(first.pid, signal.SIGKILL)
    first.expect(pexpect_eof())
    third = client.run_client(["-s"])
    assert "already running" not in third.stdout
    assert "Vorlan SASE Client STATUS" in third.stdout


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
    assert r.stdout.endswith("\b\nVorlan SASE Client connection terminated unexpectedly!\n")
    log = client.program_log()
    assert "[vorlanLogger:ERROR]" in log and "Fatal error during Vorlan SASE Client processing:" in log
