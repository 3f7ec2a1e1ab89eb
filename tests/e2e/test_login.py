"""Logging in through the real program against the fake gateway: the HTTPS
transport, the login exchange with its two-factor step, and the login dialogue
in its explicit, remembered and interactive modes.

Every run writes DEBUG traces to the log file (-l f), and after every test
neither the password, its digest nor a gateway token may appear in any log,
any file under the cache and state directories, or anything the runs printed.
"""

import hashlib
import json
import os
import re
import signal
import socket
import stat
import subprocess
import time

import pexpect
import pytest

import lab.gateway
from harness import CLOSED, PASSWORD, RUNNING_QA, UNRECOVERABLE
from lab.fake_gateway import decipher, encipher
from lab.gateway import FakeGateway, lab_ca, with_account, with_faults

LOGIN = "account/login-sase-user"
TWO_FACTOR = "account/validate2FAToken"
HASHED = hashlib.sha512(PASSWORD.encode()).hexdigest()
LOGIN_TOKEN = "login-token-alice"
TWO_FACTOR_TOKEN = "2fa-token-alice"
OLD_TOKEN = "old-token-of-a-company-network-session"
MENU_PROMPT = "Selection (1): "
UNEXPECTED = "\nVorlan SASE Client connection terminated unexpectedly!\n"


def failure_text(proto_server_port, cause):
    """The lines of a gateway that cannot be reached, as a pattern: cause is
    the pattern of the failed step's text."""
    return (re.escape("\nFailed to communicate with Vorlan SASE cloud (" + proto_server_port +
                      "), please try again later.\nCause: ") + cause +
            re.escape(".\nRun \"vorlan-sase -n\" to check this machine's network and the cloud's servers.\n"
                      "If the problem persists please contact Vorlan support!\n\n"))


@pytest.fixture(autouse=True)
def no_secret_anywhere(client):
    yield
    client.assert_no_secret_in_logs(PASSWORD, HASHED, LOGIN_TOKEN, TWO_FACTOR_TOKEN, OLD_TOKEN)


def key_text(client):
    # "custom" has no key text of its own in the lab settings: it shares QA's
    return client.settings["secretKeys"]["QA"]


def remember(client, gateway, password=PASSWORD, user_word="alice001122334455"):
    """A previous run that kept alice logged in."""
    client.write_qa_config(gateway, rememberMe=True)
    client.write_user_file(client.creds_file,
                           user_word + "\n" + encipher(key_text(client), password) + "\n")


def token_in_file(client):
    with open(client.token_file) as f:
        return decipher(key_text(client), f.read())


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(client, *options, input_text="q\n", **kwargs):
    """A connect run without a terminal; "q" leaves the device menu."""
    return client.run_client(["-c", "-l", "f", *options], input_text=input_text, **kwargs)


def spawn(client, *options):
    return client.spawn_client(["-c", "-l", "f", *options])


def finish(child):
    """Waits for the end; returns the exit status and the text seen, with plain line feeds."""
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, child.logfile_read.getvalue().replace("\r\n", "\n")


def mac_digits(gateway):
    return gateway.requests(LOGIN)[0]["body"]["MAC"].replace(":", "")


# --- transport ---------------------------------------------------------------

@pytest.mark.parametrize("connect_to, vc_id", [
    ({}, ""),
    ({"VC_id": "vc-102", "VCName": "Branch", "SerialNum": "VC1000B2", "conType": "VPN"}, "vc-102"),
])
def test_first_login_request(client, gateway, connect_to, vc_id):
    client.write_qa_config(gateway, connectTo=connect_to)
    r = connect(client, "-u", "alice", "-p", PASSWORD)
    assert r.returncode == 0, r.stdout
    first = gateway.requests()[0]
    assert (first["method"], first["route"], first["query"]) == ("POST", LOGIN, "")
    headers = first["headers"]
    assert headers["Authorization"] == "" and headers["VC_id"] == vc_id
    assert headers["ATOKEN"] == client.settings["applicationToken"]
    assert headers["Content-Type"] == "application/json"
    body = first["body"]
    assert list(body) == ["username", "password", "encrypted", "type", "MAC", "localIP",
                          "publicIP", "os"]
    assert body["username"] == "alice" and body["password"] == HASHED
    assert decipher(key_text(client), body["encrypted"]) == PASSWORD
    assert (body["type"], body["publicIP"], body["os"]) == ("VPN", "", "Linux")


def test_traces_mask_secrets_and_show_answers(client, gateway):
    client.write_qa_config(gateway)
    r = connect(client, "-u", "alice", "-p", PASSWORD)
    assert r.returncode == 0
    log = client.program_log()
    invoked = [line for line in log.splitlines()
               if "Method invoked => " in line and LOGIN in line]
    assert len(invoked) == 1
    assert '"alice"' in invoked[0] and '"password":"***"' in invoked[0]
    assert '"encrypted":"***"' in invoked[0]
    assert "response.status_code = 200" in log
    # the answer is written out with 4-space indentation, its token masked
    assert 'response.json() = {\n    "error": false,\n    "data": {\n        "auth_token": "***",' in log


@pytest.mark.parametrize("fault, message, status", [
    # the gateway refuses with HTTP status 401: only a person can mend that
    (None, "Invalid email or password", UNRECOVERABLE),
    # a gateway in trouble may be well again later
    ({"status": 500, "json": {"error": True, "data": {"message": "Service unavailable"}}},
     "Service unavailable", 1),
])
def test_json_refusal_reaches_the_dialogue_whatever_the_status(client, gateway, fault, message, status):
    client.write_qa_config(gateway)
    if fault:
        with_faults(gateway, {LOGIN: fault})
    r = connect(client, "-u", "alice", "-p", PASSWORD + "x")
    assert r.returncode == status
    assert r.stdout.endswith("\nERROR!! " + message + "\n\n" + CLOSED)
    assert "Failed to communicate" not in r.stdout
    assert gateway.routes() == [LOGIN]
    assert not os.path.exists(client.token_file)


DEEP_ANSWER = '{"error": false, "data": {"x": ' + "[" * 200000 + "]" * 200000 + "}}"
HUGE_NUMBER_ANSWER = '{"error": false, "data": {"auth_token": "t", "n": 1e400}}'


@pytest.mark.parametrize("fault,cause", [
    ({"html502": True}, r"[\d.:]+ answered with HTTP status 502, not with JSON"),
    ({"hang": True}, r"[\d.:]+ gave no complete answer \(Timeout was reached: .*\)"),
    ({"raw": DEEP_ANSWER}, r"[\d.:]+ answered with HTTP status 200, not with JSON"),
    ({"raw": HUGE_NUMBER_ANSWER}, r"[\d.:]+ answered with HTTP status 200, not with JSON")],
    ids=["html", "hang", "deep", "huge number"])
def test_gateway_failure_ends_the_run(client, gateway, fault, cause):
    client.write_qa_config(gateway)
    with_faults(gateway, {"*": fault})
    # the client's own time limits end a silent gateway well within a minute
    r = connect(client, "-u", "alice", "-p", PASSWORD, timeout=60)
    assert r.returncode == 1
    assert re.fullmatch(re.escape(RUNNING_QA) + failure_text("https://" + gateway.endpoint, cause),
                        r.stdout), r.stdout
    assert "[vorlanLogger:ERROR]" in client.program_log()
    assert not os.path.exists(client.token_file)
    assert os.path.exists(client.creds_file)  # close, which would remove it, did not run


def test_interrupt_during_a_gateway_call(client, gateway):
    client.write_qa_config(gateway)
    with_faults(gateway, {"*": {"hang": True}})
    child = spawn(client, "-u", "alice", "-p", PASSWORD)
    deadline = time.monotonic() + 20
    while not gateway.requests() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert gateway.routes() == [LOGIN]
    child.kill(signal.SIGINT)
    status, seen = finish(child)
    assert status == 0
    assert "Failed to communicate" not in seen and "unexpectedly" not in seen


def test_closed_port_ends_the_run(client, gateway):
    port = closed_port()
    client.write_qa_config(gateway)
    r = connect(client, "-u", "alice", "-p", PASSWORD, "-g", "127.0.0.1:%d" % port,
                "-o", "127.0.0.1:8743")
    assert r.returncode == 1
    assert re.fullmatch(re.escape(RUNNING_QA) + failure_text(
        "https://127.0.0.1:%d" % port,
        r"no connection to 127\.0\.0\.1:%d could be made \(Couldn't connect to server: .*\)" % port),
        r.stdout), r.stdout
    # the failure's own description is the whole message of the ERROR line
    assert re.search(r"\]\[vorlanLogger:ERROR\].* >> Couldn't connect to server: .*127\.0\.0\.1 port %d"
                     % port, client.program_log(), re.M), client.program_log()


@pytest.fixture
def untrusting_settings(client, tmp_path):
    """The lab settings without the lab CA: only the system's authorities are trusted."""
    directory = tmp_path / "settings"
    directory.mkdir(mode=0o700)
    path = directory / "settings.json"
    data = {k: v for k, v in client.settings.items() if k != "caBundle"}
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(data, f)
    return {"VORLAN_SASE_SETTINGS": str(path)}


def test_untrusted_certificate_ends_the_run(client, gateway, untrusting_settings):
    client.write_qa_config(gateway)
    r = connect(client, "-u", "alice", "-p", PASSWORD, env_extra=untrusting_settings)
    assert r.returncode == 1
    assert re.fullmatch(re.escape(RUNNING_QA) + failure_text(
        "https://" + gateway.endpoint, r"the TLS handshake with [\d.:]+ failed \(SSL peer certificate .*\)"),
        r.stdout), r.stdout
    assert gateway.requests() == []
    assert "SSL peer certificate" in client.program_log()


@pytest.fixture
def misnamed_gateway(monkeypatch, tmp_path, settings):
    """A gateway at 127.0.0.1 whose certificate, from the trusted lab CA, names another host."""
    ca = lab_ca()
    key, csr, cert, ext = (str(tmp_path / n) for n in ("gw.key", "gw.csr", "gw.pem", "gw.ext"))
    with open(ext, "w") as f:
        f.write("subjectAltName = DNS:elsewhere.example\nextendedKeyUsage = serverAuth\n")
    for cmd in (["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key],
                ["req", "-new", "-key", key, "-out", csr, "-subj", "/CN=elsewhere.example"],
                ["x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-set_serial", "7",
                 "-days", "2", "-extfile", ext, "-out", cert]):
        subprocess.run(["/usr/bin/openssl", *cmd], check=True, capture_output=True)
    monkeypatch.setattr(lab.gateway, "lab_server_cert", lambda sans=(): (cert, key))
    scenario = {"applicationToken": settings["data"]["applicationToken"], "accounts": []}
    with FakeGateway(scenario, state_dir=str(tmp_path / "gw")) as gw:
        yield gw


def test_certificate_for_another_host_ends_the_run(client, misnamed_gateway):
    client.write_qa_config(misnamed_gateway)
    r = connect(client, "-u", "alice", "-p", PASSWORD)
    assert r.returncode == 1
    assert re.fullmatch(re.escape(RUNNING_QA) + failure_text(
        "https://" + misnamed_gateway.endpoint, r"the TLS handshake with [\d.:]+ failed \(.*\)"),
        r.stdout), r.stdout
    assert misnamed_gateway.requests() == []


@pytest.mark.parametrize("answer, member", [
    ({"error": False, "data": {"VPNUser": [], "VPNGuestUsers": []}}, "auth_token"),
    ({"error": False, "data": {"auth_token": "t", "VPNUser": {"vc": 1}, "VPNGuestUsers": []}},
     "VPNUser"),
    ({"error": False, "data": {"auth_token": "t", "VPNUser": []}}, "VPNGuestUsers"),
    ({"error": True, "data": {}}, "message"),
    ({"data": {}}, "error"),
    ([1, 2], "error"),
    ({"error": False, "data": "accepted"}, "data"),
])
def test_incomplete_login_answer_ends_unexpectedly(client, gateway, answer, member):
    client.write_qa_config(gateway)
    with_faults(gateway, {LOGIN: {"status": 200, "json": answer}})
    r = connect(client, "-u", "alice", "-p", PASSWORD)
    assert r.returncode == 1
    assert r.stdout == RUNNING_QA + UNEXPECTED
    fatal = client.program_log().split("Fatal error during Vorlan SASE Client processing:")
    assert len(fatal) == 2 and member in fatal[1]
    assert not os.path.exists(client.token_file)


def test_two_factor_answer_without_token_ends_unexpectedly(client, gateway):
    with_account(gateway, twoFactor="123456")
    with_faults(gateway, {TWO_FACTOR: {"status": 200, "json": {"error": False, "data": {}}}})
    client.write_qa_config(gateway)
    r = connect(client, "-u", "alice", "-p", PASSWORD, input_text="123456\n")
    assert r.returncode == 1
    assert r.stdout.endswith(UNEXPECTED)
    assert "auth_token" in client.program_log().split("Fatal error")[1]


# --- private cloud -----------------------------------------------------------

def test_gateway_option_switches_to_the_private_cloud(client, gateway):
    # the saved environment's gateway is dead: only the private one can answer
    client.write_qa_config(gateway)
    cfg = client.read_config()
    cfg["QA"]["cloudapi"]["port"] = str(closed_port())
    client.write_config(cfg)
    r = connect(client, "-u", "alice", "-p", PASSWORD, "-g", gateway.endpoint,
                "-o", "127.0.0.1:8743")
    assert r.returncode == 0, r.stdout
    assert gateway.routes() == [LOGIN]
    saved = client.read_config()
    assert saved["env"] == "custom"
    server = {"host": "127.0.0.1", "port": 8743}
    assert saved["custom"] == {"cloudapi": {"proto": "https://", "server": "127.0.0.1",
                                            "port": str(gateway.port)},
                               "stun": server, "turn": server}


@pytest.mark.parametrize("options", [
    ["-g", "127.0.0.1"],
    ["-g", "127.0.0.1:1:2", "-o", "127.0.0.1:8743"],
    ["-g", "127.0.0.1:443", "-o", "127.0.0.1"],
    ["-g", "127.0.0.1:443", "-o", "127.0.0.1:stun"],
])
def test_malformed_private_cloud_options(client, gateway, options):
    client.write_qa_config(gateway)
    with open(client.config_file, "rb") as f:
        before = f.read()
    r = connect(client, "-u", "alice", "-p", PASSWORD, *options)
    assert r.returncode == 1
    assert r.stdout == RUNNING_QA + UNEXPECTED
    assert gateway.requests() == []
    with open(client.config_file, "rb") as f:
        assert f.read() == before


def test_private_cloud_question(client, gateway):
    client.write_qa_config(gateway)
    cfg = client.read_config()
    cfg["QA"]["cloudapi"]["port"] = str(closed_port())
    client.write_config(cfg)
    child = spawn(client)
    for prompt, answer in (("\nConnect to a Private Vorlan Cloud (Y/N*): ", "Y"),
                           ("Application Gateway (FQDN): ", "LocalHost"),
                           ("Application Gateway Port: ", str(gateway.port)),
                           ("TrelVPN Server (FQDN): ", "STUN.Lab.Example"),
                           ("TrelVPN Server Port: ", "8743"),
                           ("\nUsername: ", "alice"),
                           ("Password: ", PASSWORD),
                           ("\nKeep me logged-in (Y/N*): ", "n"),
                           (MENU_PROMPT, "q")):
        child.expect_exact(prompt.replace("\n", "\r\n"))
        child.sendline(answer)
    status, _ = finish(child)
    assert status == 0
    saved = client.read_config()
    assert saved["env"] == "custom"
    assert saved["custom"]["cloudapi"] == {"proto": "https://", "server": "localhost",
                                           "port": str(gateway.port)}
    assert saved["custom"]["stun"] == {"host": "stun.lab.example", "port": 8743}


def test_saved_private_cloud_asks_no_question(client, gateway):
    server = {"host": "127.0.0.1", "port": 8743}
    client.write_qa_config(gateway, env="custom", custom={
        "cloudapi": {"proto": "https://", "server": "127.0.0.1", "port": str(gateway.port)},
        "stun": server, "turn": server})
    child = spawn(client)
    child.expect_exact(["Username: ", "Private Vorlan Cloud"])
    assert child.after == "Username: "
    child.sendline("alice")
    child.expect_exact("Password: ")
    child.sendline(PASSWORD)
    child.expect_exact("Keep me logged-in (Y/N*): ")
    child.sendline("")
    child.expect_exact(MENU_PROMPT)
    child.sendline("q")
    assert finish(child)[0] == 0
    assert gateway.routes() == [LOGIN]


# --- explicit mode -----------------------------------------------------------

def test_explicit_login_remembers_and_writes_openvpn_copy(client, gateway):
    client.write_qa_config(gateway)
    child = spawn(client, "-u", "ALICE", "-p", PASSWORD, "-r")
    child.expect_exact(MENU_PROMPT)
    copy_stat = os.lstat(client.ovpn_creds)
    assert stat.S_IMODE(copy_stat.st_mode) == 0o600 and copy_stat.st_uid == 0
    with open(client.ovpn_creds) as f:
        assert f.read() == "alice" + mac_digits(gateway) + "\n" + HASHED + "\n"
    # the file in the home keeps its content until close
    assert os.path.getsize(client.creds_file) == 0
    assert token_in_file(client) == LOGIN_TOKEN
    assert stat.S_IMODE(os.lstat(client.token_file).st_mode) == 0o600
    child.sendline("q")
    assert finish(child)[0] == 0
    assert client.read_config()["rememberMe"] is True
    with open(client.creds_file) as f:
        user_word, cipher_word = f.read().split()
    assert user_word == "alice" + mac_digits(gateway)
    assert decipher(key_text(client), cipher_word) == PASSWORD
    assert not os.path.exists(client.ovpn_creds)


@pytest.mark.parametrize("auth, form", [
    (None, "hashed"), ("Vorlan", "hashed"), ("vorlan", "plain"), ("Directory", "plain"),
])
def test_openvpn_credentials_form_follows_the_account_source(client, gateway, auth, form):
    with_account(gateway, auth=auth)
    client.write_qa_config(gateway)
    child = spawn(client, "-u", "alice", "-p", PASSWORD)
    child.expect_exact(MENU_PROMPT)
    with open(client.ovpn_creds) as f:
        content = f.read()
    child.sendline("q")
    assert finish(child)[0] == 0
    if form == "hashed":
        assert content == "alice" + mac_digits(gateway) + "\n" + HASHED + "\n"
    else:
        assert content == "alice\n" + PASSWORD + "\n"


def test_explicit_user_without_password_is_asked(client, gateway):
    client.write_qa_config(gateway)
    child = spawn(client, "-u", "alice")
    child.expect_exact("Password: ")
    child.sendline(PASSWORD)
    child.expect_exact(MENU_PROMPT)
    child.sendline("q")
    status, seen = finish(child)
    assert status == 0
    assert gateway.routes() == [LOGIN]


def test_explicit_refusal_drops_remembered_credentials(client, gateway):
    remember(client, gateway)
    r = connect(client, "-u", "alice", "-p", "wrong")
    assert r.returncode == UNRECOVERABLE
    assert r.stdout.endswith("\nERROR!! Invalid email or password\n\n" + CLOSED)
    assert gateway.routes() == [LOGIN]
    assert client.read_config()["rememberMe"] is False
    assert not os.path.exists(client.creds_file)
    assert "[vorlanLogger:ERROR]" in client.program_log()


def test_explicit_two_factor_wrong_codes_cost_tries(client, gateway):
    with_account(gateway, twoFactor="123456")
    client.write_qa_config(gateway)
    r = connect(client, "-u", "alice", "-p", PASSWORD, input_text="\nABC\n3\n")
    assert r.returncode == UNRECOVERABLE
    assert r.stdout.count("\nInvalid two factor verification code! Try again ...\n") == 2
    assert r.stdout.count("\nInvalid two factor verification code! Exiting ...\n") == 1
    assert gateway.routes() == [LOGIN, TWO_FACTOR, TWO_FACTOR, TWO_FACTOR]
    # codes go lower-cased, an empty line as the empty text
    assert [c["body"]["token"] for c in gateway.requests(TWO_FACTOR)] == ["", "abc", "3"]


# --- remembered mode ---------------------------------------------------------

def test_remembered_login_needs_no_prompt(client, gateway):
    remember(client, gateway)
    r = connect(client)
    assert r.returncode == 0, r.stdout
    assert gateway.routes() == [LOGIN]
    assert gateway.requests(LOGIN)[0]["body"]["username"] == "alice"


def test_status_request_makes_no_gateway_call(client, gateway):
    remember(client, gateway)
    r = client.run_client(["-s", "-l", "f"])
    assert r.returncode == 0
    assert gateway.requests() == []


def test_remembered_credentials_refused_as_invalid(client, gateway):
    remember(client, gateway, password="an old password")
    r = connect(client)
    assert r.returncode == UNRECOVERABLE
    assert r.stdout.endswith("Invalid email or password\n"
                             "Failed to authenticate user with saved credentials! Exiting ...\n" + CLOSED)
    assert gateway.routes() == [LOGIN]
    assert client.read_config()["rememberMe"] is False
    assert not os.path.exists(client.creds_file)
    assert "Failed to authenticate user with saved credentials! Exiting ..." in client.program_log()


def test_remembered_other_refusal_stops_at_once(client, gateway):
    remember(client, gateway)
    with_faults(gateway, {LOGIN: {"status": 403, "json": {"error": True,
                                                          "data": {"message": "Account locked"}}}})
    r = connect(client)
    assert r.returncode == UNRECOVERABLE
    assert r.stdout.endswith("\nERROR!! Account locked\n\n" + CLOSED)
    assert gateway.routes() == [LOGIN]
    assert client.read_config()["rememberMe"] is True


def test_remembered_two_factor_three_wrong_codes(client, gateway):
    with_account(gateway, twoFactor="123456")
    remember(client, gateway)
    child = spawn(client)
    for _ in range(3):
        child.expect_exact("\r\nTwo factor verification code: ")
        child.sendline("000000")
    status, seen = finish(child)
    assert status == UNRECOVERABLE
    assert seen.count("\nInvalid two factor verification code! Try again ...\n") == 2
    assert seen.count("\nInvalid two factor verification code! Exiting ...\n") == 1
    assert gateway.routes() == [LOGIN, TWO_FACTOR, TWO_FACTOR, TWO_FACTOR]


def test_remembered_login_with_private_cloud_keeps_cipher_text(client, gateway):
    remember(client, gateway)
    with open(client.creds_file) as f:
        cipher_word = f.read().split()[1]
    r = connect(client, "-g", gateway.endpoint, "-o", "127.0.0.1:8743")
    assert r.returncode == 0, r.stdout
    assert gateway.requests(LOGIN)[0]["body"]["encrypted"] == cipher_word


# --- interactive mode --------------------------------------------------------

def login_prompts(child, username, password):
    child.expect_exact("\r\nUsername: ")
    child.sendline(username)
    child.expect_exact("Password: ")
    child.sendline(password)


def test_interactive_three_wrong_passwords(client, gateway):
    client.write_qa_config(gateway)
    child = spawn(client)
    child.expect_exact("Connect to a Private Vorlan Cloud (Y/N*): ")
    child.sendline("")
    for attempt in range(3):
        login_prompts(child, "alice", "wrong %d" % attempt)
    status, seen = finish(child)
    assert status == UNRECOVERABLE
    assert seen.count("\nInvalid email or password\n\n") == 2
    assert seen.endswith("\nFailed to authenticate user! Exiting ...\n" + CLOSED)
    assert gateway.routes() == [LOGIN] * 3
    assert "Failed to authenticate user! Exiting ..." in client.program_log()
    assert client.read_config()["rememberMe"] is False


def test_interactive_two_wrong_then_right(client, gateway):
    client.write_qa_config(gateway)
    child = spawn(client)
    child.expect_exact("Connect to a Private Vorlan Cloud (Y/N*): ")
    child.sendline("n")
    login_prompts(child, "alice", "wrong")
    login_prompts(child, "bob", PASSWORD)
    login_prompts(child, "Alice", PASSWORD)
    child.expect_exact("\r\nKeep me logged-in (Y/N*): ")
    child.sendline("Y")
    child.expect_exact(MENU_PROMPT)
    child.sendline("q")
    status, seen = finish(child)
    assert status == 0
    assert seen.count("\nInvalid email or password\n\n") == 2
    assert [r["body"]["username"] for r in gateway.requests(LOGIN)] == ["alice", "bob", "alice"]
    assert client.read_config()["rememberMe"] is True


def test_interactive_two_factor_wrong_then_right_code(client, gateway):
    with_account(gateway, twoFactor="ab12cd")
    client.write_qa_config(gateway)
    child = spawn(client)
    child.expect_exact("Connect to a Private Vorlan Cloud (Y/N*): ")
    child.sendline("")
    login_prompts(child, "alice", PASSWORD)
    child.expect_exact("\r\nTwo factor verification code: ")
    child.sendline("999999")
    child.expect_exact("\r\nInvalid two factor verification code! Try again ...\r\n")
    assert token_in_file(client) == LOGIN_TOKEN
    # the login step passed: only the code is asked again
    child.expect_exact(["\r\nTwo factor verification code: ", "Username: "])
    assert "Two factor" in child.after
    child.sendline("AB12CD")
    child.expect_exact("\r\nKeep me logged-in (Y/N*): ")
    assert token_in_file(client) == TWO_FACTOR_TOKEN
    child.sendline("n")
    child.expect_exact(MENU_PROMPT)
    child.sendline("q")
    assert finish(child)[0] == 0
    assert gateway.routes() == [LOGIN, TWO_FACTOR, TWO_FACTOR]
    codes = gateway.requests(TWO_FACTOR)
    assert list(codes[1]["body"]) == ["email", "password", "encrypted", "token"]
    assert [c["body"]["token"] for c in codes] == ["999999", "ab12cd"]
    assert all(c["headers"]["Authorization"] == LOGIN_TOKEN for c in codes)
    assert codes[1]["body"]["email"] == "alice" and codes[1]["body"]["password"] == HASHED


def test_interrupt_at_password_prompt_restores_echo(client, gateway):
    client.write_qa_config(gateway)
    child = spawn(client)
    child.expect_exact("Connect to a Private Vorlan Cloud (Y/N*): ")
    child.sendline("")
    child.expect_exact("Username: ")
    child.sendline("alice")
    child.expect_exact("Password: ")
    child.sendintr()
    child.expect(pexpect.EOF)
    assert child.getecho() is True
    child.close()
    assert child.exitstatus == 0
    assert gateway.requests() == []


# --- an active connection ----------------------------------------------------

@pytest.mark.parametrize("answer", ["n", ""])
def test_declined_active_connection_changes_nothing(client, gateway, answer):
    client.write_qa_config(gateway)
    client.write_user_file(client.local_marker, "")
    with open(client.config_file, "rb") as f:
        before = f.read()
    r = client.run_client(["-c", "-l", "f", "--env", "production"], input_text=answer + "\n")
    assert r.returncode == 0
    assert r.stdout.endswith(
        "\nThere is an active local connection to the company network.\n"
        "\nDo you wish to continue (active connection will terminate)? (Y/N*): ")
    assert gateway.requests() == []
    with open(client.config_file, "rb") as f:
        assert f.read() == before


def test_ended_company_network_session_then_login(client, gateway):
    client.write_qa_config(gateway)
    client.write_user_file(client.local_marker, "")
    client.write_user_file(client.token_file, encipher(key_text(client), OLD_TOKEN))
    r = client.run_client(["-c", "-l", "f", "-u", "alice", "-p", PASSWORD], input_text="y\nq\n")
    assert r.returncode == 0, r.stdout
    assert "\nDisconnected from the company network.\n" in r.stdout
    assert gateway.routes() == ["account/logout-sase-user", LOGIN]
    assert not os.path.exists(client.local_marker)
    assert token_in_file(client) == LOGIN_TOKEN
