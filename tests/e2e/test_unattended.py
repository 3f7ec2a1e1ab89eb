"""Runs that scripts and services drive: the output without a terminal, the
runs that ask nothing (--batch), the password from a file or standard
input, prompts whose input ends or stays silent, a disconnect that returns
once the daemon has ended, the status during a connect, and a gateway name
that does not resolve. Through the real program, the fake gateway and, for
the tunnels, the OpenVPN lab.
"""

import hashlib
import json
import os
import re
import subprocess
from pathlib import Path

import pexpect
import pytest

from harness import CLOSED, PASSWORD, RUNNING_QA, IsolatedClient, client_fixture, process_space
from lab import netns
from setups import RUN_LIMIT, gateway_setup, tunnel_setup
from test_faults import HEAD, config_state, creds_state, remember_files

HEAD_TEXT = "VC1000A1 (Head Office)"
HASHED = hashlib.sha512(PASSWORD.encode()).hexdigest()
LOGIN = "account/login-sase-user"
# A run that logs in and then needs the device menu, which --batch cannot show.
UNKNOWN_SERIAL = ["-t", "NOSUCH", "--batch"]
MENU_REFUSED = ("\nSelection (1): \nCannot ask \"Selection (1)\" in a run with --batch: give the "
                "device's serial number with -t.\n")

client = client_fixture("vsase-unatt", IsolatedClient)


# --- the output without a terminal, and on one -------------------------------------------

def test_a_connect_without_a_terminal_writes_no_spinner_and_no_backspace(client, settings, tmp_path):
    with tunnel_setup(client, settings, tmp_path) as s:
        res = s.connect("-t", "VC1000A1")
        assert res.returncode == 0, res.stdout
        assert "\b" not in res.stdout and not re.search(r"[/\\|-]succeeded", res.stdout), repr(res.stdout)
        assert ("\nAttempting direct VPN connection to %s ...  succeeded.\n" % HEAD_TEXT) in res.stdout
        res = s.run("-d")
        assert "\b" not in res.stdout


def test_a_connect_on_a_terminal_still_spins_and_erases(client, settings, tmp_path):
    with tunnel_setup(client, settings, tmp_path) as s:
        child = client.spawn_client(["-c", "-u", "alice", "-p", PASSWORD, "-t", "VC1000A1"],
                                    timeout=RUN_LIMIT)
        # The terminal turns each line feed into CR LF.
        child.expect_exact("\x08\r\nAttempting direct VPN connection to %s ...  " % HEAD_TEXT)
        child.expect_exact("\x08succeeded.\r\n")
        # The first poll comes a second after the start: several glyphs, each erasing the last.
        assert re.fullmatch(r"(?:\x08[/\-\\|]){2,}", child.before), repr(child.before)
        child.expect(pexpect.EOF)
        child.close()
        assert child.exitstatus == 0


# --- --batch and the end of input at every prompt -------------------------------------------

# name: (command line, account, what the run prints after the environment line, status)
BATCH = {
    "private cloud and user name": (
        ["-c", "--batch"], {},
        "\nConnect to a Private Vorlan Cloud (Y/N*): N (--batch)\n\nUsername: \nCannot ask "
        "\"Username\" in a run with --batch: give it with -u and the password with -p or -f.\n", 2),
    "password": (
        ["-c", "--batch", "-u", "alice"], {},
        "Password: \nCannot ask \"Password\" in a run with --batch: give it with -p or, kept off the "
        "command line, with -f.\n", 2),
    "device menu": (["-c", "--batch", "-u", "alice", "-p", PASSWORD], {}, None, 2),
    "unknown serial": (["-c", "-u", "alice", "-p", PASSWORD] + UNKNOWN_SERIAL, {}, None, 2),
    "two-factor code": (
        ["-c", "--batch", "-u", "alice", "-p", PASSWORD], {"twoFactor": "123456"},
        "\nTwo factor verification code: \nCannot ask \"Two factor verification code\" in a run with "
        "--batch.\n", 2),
}


@pytest.mark.parametrize("prompt", sorted(BATCH))
def test_batch_answers_no_prompt(client, settings, tmp_path, prompt):
    args, account, printed, status = BATCH[prompt]
    with gateway_setup(client, settings, tmp_path, **account) as s:
        remember_files(client, s.gateway, {}, False)
        # Input that would answer every prompt is there, and never read.
        res = s.run(*args, input_text="y\nalice\n%s\n1\n123456\ny\n" % PASSWORD)
        assert res.returncode == status, res.stdout
        if printed:
            assert res.stdout == printed, res.stdout
        else:
            assert res.stdout.endswith(MENU_REFUSED + CLOSED), res.stdout
        assert "unexpectedly" not in res.stdout
        assert s.daemons() == []


def test_batch_takes_the_default_at_the_unknown_serial_and_the_log_out(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path) as s:
        remember_files(client, s.gateway, {}, False)
        res = s.run("-c", "-u", "alice", "-p", PASSWORD, *UNKNOWN_SERIAL)
        assert "Do you wish to select one from your account? (Y*/N): Y (--batch)\n" in res.stdout
        remember_files(client, s.gateway, HEAD, True)
        res = s.run("-d", "--batch", input_text="y\n")
        assert (res.returncode, res.stdout) == (0, "\nNo active Vorlan SASE Client connection found.\n"
                                                   "\nDo you want to log out? (Y/N*): N (--batch)\n" + CLOSED)
        assert creds_state(client) == "valid"


def test_the_end_of_input_at_the_log_out_keeps_the_files_and_says_so(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path) as s:
        remember_files(client, s.gateway, HEAD, True)
        before = config_state(client)
        res = s.run("-d")
        assert (res.returncode, res.stdout) == (0, "\nNo active Vorlan SASE Client connection found.\n"
                                                   "\nDo you want to log out? (Y/N*): N (the input has "
                                                   "ended)\n" + CLOSED)
        # Close ran to its end: the remembered login and the configuration stay.
        assert "Exit processing done" in client.program_log()
        assert (creds_state(client), config_state(client)) == ("valid", before)


def test_the_end_of_input_at_a_required_answer_ends_the_run_in_one_line(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path) as s:
        remember_files(client, s.gateway, {}, False)
        res = s.run("-c")
        assert (res.returncode, res.stdout) == (1, (
            "\nConnect to a Private Vorlan Cloud (Y/N*): N (the input has ended)\n\nUsername: \n"
            "The input ended before an answer to \"Username\". Exiting ...\n"))
        assert "EOF" not in res.stdout and "unexpectedly" not in res.stdout
        res = s.run("-c", "-u", "alice", "-p", PASSWORD)
        assert res.returncode == 1
        assert res.stdout.endswith("\nSelection (1): \nThe input ended before an answer to \"Selection (1)\". "
                                   "Exiting ...\n" + CLOSED), res.stdout


def settings_with(client, tmp_path, **members):
    """The lab settings with members added, in a root-only file of its own."""
    directory = tmp_path / "settings"
    directory.mkdir(mode=0o700)
    path = directory / "settings.json"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(dict(client.settings, **members), f)
    return {"VORLAN_SASE_SETTINGS": str(path)}


def test_a_silent_prompt_gives_up_after_the_idle_limit(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path) as s:
        remember_files(client, s.gateway, {}, False)
        env = settings_with(client, tmp_path, promptIdleSeconds=2)
        # Input that stays open and says nothing, as a forgotten terminal would.
        proc = subprocess.Popen(client.command(["-c"]), env=client.env(env), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                start_new_session=True)
        try:
            proc.wait(timeout=RUN_LIMIT)
        finally:
            proc.stdin.close()
        out = proc.stdout.read()
        assert proc.returncode == 1, out
        assert out == RUNNING_QA + (
            "\nConnect to a Private Vorlan Cloud (Y/N*): \nNo answer to \"Connect to a Private Vorlan "
            "Cloud (Y/N*)\" within 2 s. Exiting ...\n"), out
        # The lock is free again: the next run is not refused.
        assert s.run("-s").returncode == 0


# --- the password off the command line ------------------------------------------------------

def logged_in_with_password(gateway):
    [login] = gateway.requests(LOGIN)
    return login["body"]["password"] == HASHED


def test_the_password_from_standard_input(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path) as s:
        remember_files(client, s.gateway, {}, False)
        res = s.run("-c", "-u", "alice", "-f", "-", *UNKNOWN_SERIAL, input_text=PASSWORD + "\n")
        assert res.returncode == 2 and res.stdout.endswith(MENU_REFUSED + CLOSED), res.stdout
        assert logged_in_with_password(s.gateway)


def users_file(client, name, text, mode=0o600):
    path = os.path.join(client.home, name)
    client.write_user_file(path, text, mode)
    return path


def test_the_password_from_a_file_of_the_users(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path) as s:
        remember_files(client, s.gateway, {}, False)
        path = users_file(client, "pw", PASSWORD + "\n")
        res = s.run("-c", "-u", "alice", "-f", path, *UNKNOWN_SERIAL)
        assert res.returncode == 2, res.stdout + res.stderr
        assert logged_in_with_password(s.gateway)


def refused_source(path, why):
    return ("vorlan-sase: error: argument -f/--read-password: cannot take the password from %s: %s\n"
            % (path, why))


def test_a_password_file_that_is_no_file_of_the_users_is_refused(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path) as s:
        remember_files(client, s.gateway, {}, False)
        target = users_file(client, "pw", PASSWORD + "\n")
        link = os.path.join(client.home, "pw-link")
        if os.path.lexists(link):  # an earlier run's: the account's home outlives the runs
            os.unlink(link)
        os.symlink(target, link)
        # Root's file: a password sent to a gateway the command line may name.
        roots = str(tmp_path / "roots-secret")
        Path(roots).write_text("root's secret\n")
        empty = users_file(client, "empty", "\n")
        cases = [(link, "it is a symbolic link"), (roots, "it is not %s's" % client.account.pw_name),
                 (empty, "it holds no password on its first line"),
                 (os.path.join(client.home, "missing"), "No such file or directory")]
        for path, why in cases:
            res = client.run_client(["-c", "-u", "alice", "-f", path])
            assert (res.returncode, res.stdout, res.stderr) == (2, "", refused_source(path, why))
        assert s.gateway.requests(LOGIN) == []


# --- the status and the disconnect ----------------------------------------------------------

def test_a_disconnect_returns_once_the_daemon_has_ended(client, settings, tmp_path):
    with tunnel_setup(client, settings, tmp_path) as s:
        assert s.connect("-t", "VC1000A1").returncode == 0
        assert s.daemons()
        res = s.run("-d")
        assert res.returncode == 0, res.stdout
        # No wait here: the disconnect has waited.
        assert s.daemons() == []
        status = json.loads(s.run("-s", "-j", env_line="").stdout)
        assert (status["state"], status["connected"]) == ("down", False)


def test_a_status_during_a_connect_says_connecting(client, settings, tmp_path):
    with gateway_setup(client, settings, tmp_path) as s:
        remember_files(client, s.gateway, {}, False)
        child = client.spawn_client(["-c"], timeout=RUN_LIMIT)
        child.expect_exact("Connect to a Private Vorlan Cloud (Y/N*): ")
        status = json.loads(s.run("-s", "-j", env_line="").stdout)
        assert status["state"] == "connecting" and status["connected"] is False, status
        text = s.run("-s", env_line="").stdout
        assert re.fullmatch(r"\nVorlan SASE Client STATUS\n\tConnecting: process \d+ is bringing the "
                            r"tunnel up\n\n", text), text
        child.sendintr()
        child.expect(pexpect.EOF)
        child.close()
        status = json.loads(s.run("-s", "-j", env_line="").stdout)
        assert status["state"] == "down", status


def test_a_gateway_name_that_does_not_resolve_is_named_as_the_cause(client, settings, tmp_path):
    with netns.NetLab() as net:
        ns = net.namespace("nodns")  # no route: a name server is never reached
        process_space(net, ns, client)
        client.wipe()
        res = client.run_client(["-c", "-u", "alice", "-p", PASSWORD, "-g", "gw.vorlan.invalid:443",
                                 "-o", "127.0.0.1:8743"], timeout=RUN_LIMIT)
        assert res.returncode == 1
        assert re.search(r"\nCause: the name gw\.vorlan\.invalid could not be resolved \(.+\)\.\n"
                         r"Run \"vorlan-sase -n\" to check this machine's network and the cloud's "
                         r"servers\.\n", res.stdout), res.stdout
