"""The fake gateway itself, spoken to over HTTPS the way the client does."""

import base64
import copy
import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import threading
import urllib.error
import urllib.request

import pytest

from harness import PASSWORD
from lab.fake_gateway import encipher
from lab.gateway import FakeGateway, with_account, with_faults

LOGIN = "account/login-sase-user"
TWO_FACTOR = "account/validate2FAToken"
LOGOUT = "account/logout-sase-user"
CANDIDATES = "vc/vpn/remote-candidates"


def tls_context(gw):
    return ssl.create_default_context(cafile=gw.ca_file)


def call(gw, route, body=None, token="", atoken=None, vc_id="", timeout=10, host=None):
    """One request with the client's four headers, their names kept as
    written; returns (status, answer), answer being the parsed JSON or, when
    the body is no JSON, its text."""
    conn = http.client.HTTPSConnection(host or gw.host, gw.port, timeout=timeout,
                                       context=tls_context(gw))
    headers = {"Content-Type": "application/json",
               "ATOKEN": gw.scenario["applicationToken"] if atoken is None else atoken,
               "Authorization": token, "VC_id": vc_id}
    try:
        conn.request("GET" if body is None else "POST", "/agw/" + route,
                     body=None if body is None else json.dumps(body), headers=headers)
        resp = conn.getresponse()
        status, raw = resp.status, resp.read()
    finally:
        conn.close()
    try:
        return status, json.loads(raw)
    except ValueError:
        return status, raw.decode()


def login_body(gw, username="alice", password=PASSWORD, key_text=None, hashed=None):
    key = gw.scenario["keyText"] if key_text is None else key_text
    return {"username": username,
            "password": hashed or hashlib.sha512(password.encode()).hexdigest(),
            "encrypted": encipher(key, password), "type": "VPN",
            "MAC": "02:00:00:00:00:01", "localIP": "192.0.2.10", "publicIP": "", "os": "Linux"}


def logged_in(gw):
    status, answer = call(gw, LOGIN, login_body(gw))
    assert (status, answer["error"]) == (200, False)
    return answer["data"]["auth_token"]


def test_login_answer_and_recorded_request(gateway):
    body = login_body(gateway)
    status, answer = call(gateway, LOGIN, body)
    assert status == 200
    acc = gateway.scenario["accounts"][0]
    assert answer == {"error": False, "data": {
        "auth_token": acc["token"], "two_factor_auth": False, "local": False,
        "VPNUser": acc["devices"], "VPNGuestUsers": acc["guestDevices"]}}
    [rec] = gateway.requests()
    assert (rec["method"], rec["path"], rec["query"], rec["route"]) == (
        "POST", "/agw/" + LOGIN, "", LOGIN)
    assert list(rec["body"]) == list(body) and rec["body"] == body
    # Empty header values arrive and are recorded under the names as sent.
    assert rec["headers"]["Authorization"] == "" and rec["headers"]["VC_id"] == ""
    assert rec["headers"]["ATOKEN"] == gateway.scenario["applicationToken"]


def test_login_accepts_a_password_enciphered_by_openssl(gateway):
    key = hashlib.sha256(gateway.scenario["keyText"].encode()).digest()
    iv = os.urandom(16)
    enc = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
                         input=PASSWORD.encode(), capture_output=True, check=True).stdout
    body = login_body(gateway)
    body["encrypted"] = base64.b64encode(iv + enc).decode()
    assert call(gateway, LOGIN, body)[0] == 200


@pytest.mark.parametrize("change", [
    {"password": "S3cret Pass"},
    {"username": "Alice"},
    {"username": "bob"},
    {"key_text": "another key text of thirty chr"},
    {"hashed": hashlib.sha512(b"other").hexdigest()},
    {"hashed": hashlib.sha512(PASSWORD.encode()).hexdigest().upper()},
])
def test_login_refusals(gateway, change):
    status, answer = call(gateway, LOGIN, login_body(gateway, **change))
    assert status == 401
    assert answer == {"error": True, "data": {"message": "Invalid email or password"}}


@pytest.mark.parametrize("atoken", ["", "x" * 48])
def test_application_token_checked_on_every_route(gateway, atoken):
    for route, body in [(LOGIN, login_body(gateway)), ("vc/get/vc-101", None)]:
        status, answer = call(gateway, route, body, atoken=atoken)
        assert status == 401
        assert answer == {"error": True, "data": {"message": "Invalid application token"}}


def test_other_source_and_company_network_members(gateway):
    with_account(gateway, auth="Directory", local=True)
    data = call(gateway, LOGIN, login_body(gateway))[1]["data"]
    assert (data["auth"], data["local"]) == ("Directory", True)


def test_two_factor_flow(gateway):
    with_account(gateway, twoFactor="Ab12Cd")
    acc = gateway.scenario["accounts"][0]
    data = call(gateway, LOGIN, login_body(gateway))[1]["data"]
    assert data["two_factor_auth"] is True and data["auth_token"] == acc["token"]
    assert call(gateway, "vc/get/vc-101", token=acc["token"])[0] == 401

    def code(text, token=acc["token"]):
        body = login_body(gateway)
        body = {"email": "alice", "password": body["password"],
                "encrypted": body["encrypted"], "token": text}
        return call(gateway, TWO_FACTOR, body, token=token)

    invalid = (401, {"error": True, "data": {"message": "Invalid Token"}})
    assert code("000000") == invalid
    assert code("AB12CD") == invalid
    assert code("ab12cd", token="") == invalid
    assert code("ab12cd") == (200, {"error": False, "data": {"auth_token": acc["token2fa"]}})
    assert call(gateway, "vc/get/vc-101", token=acc["token2fa"])[1]["error"] is False
    assert gateway.routes() == [LOGIN, "vc/get/vc-101"] + [TWO_FACTOR] * 4 + ["vc/get/vc-101"]


def test_two_factor_refusal_status_is_configurable(gateway):
    with_account(gateway, twoFactor="123456")
    sc = copy.deepcopy(gateway.scenario)
    sc["twoFactorRefusalStatus"] = 200
    gateway.set_scenario(sc)
    token = call(gateway, LOGIN, login_body(gateway))[1]["data"]["auth_token"]
    creds = login_body(gateway)
    body = {"email": "alice", "password": creds["password"],
            "encrypted": creds["encrypted"], "token": "1"}
    assert call(gateway, TWO_FACTOR, body, token=token) == (
        200, {"error": True, "data": {"message": "Invalid Token"}})


def test_device_routes(gateway):
    sc = copy.deepcopy(gateway.scenario)
    sc["deviceInfo"]["vc-102"] = {"error": True, "data": {"message": "Device is offline"}}
    sc["vpnConfig"]["vc-101/VPNUser"] = {"enabled": True, "Protocol": "tcp"}
    gateway.set_scenario(sc)
    assert call(gateway, "vc/get/vc-101") == (401, {"error": True,
                                                    "data": {"message": "Unauthorized"}})
    token = logged_in(gateway)
    cases = [
        ("vc/get/vc-101", {"error": False, "data": {"online": True, "status": 4}}),
        ("vc/get/vc-102", {"error": True, "data": {"message": "Device is offline"}}),
        ("vc/get/nope", {"error": True, "data": {"message": "Device not found"}}),
        ("vc/vpn/config/vc-101/VPNUser", {"error": False,
                                          "data": {"enabled": True, "Protocol": "tcp"}}),
        ("vc/vpn/config/vc-101/VPN", {"error": False, "data": sc["vpnConfig"]["vc-101"]}),
        ("vc/vpn/config/nope/VPN", {"error": True,
                                    "data": {"message": "VPN configuration not found"}}),
    ]
    for route, expected in cases:
        assert call(gateway, route, token=token, vc_id="vc-101") == (200, expected), route
    rec = gateway.requests("vc/get/vc-101")[-1]
    assert rec["method"] == "GET" and rec["body"] == "" and rec["headers"]["VC_id"] == "vc-101"


def test_logout_is_accepted_and_recorded(gateway):
    body = {"username": "", "password": "", "encrypted": "", "auth_token": "t"}
    assert call(gateway, LOGOUT, body, token="t")[1]["error"] is False
    assert gateway.requests(LOGOUT)[0]["body"] == body


def test_query_and_unknown_route_recorded(gateway):
    assert call(gateway, "no/such/route?a=1&b=x%20y")[0] == 404
    rec = gateway.requests()[0]
    assert (rec["path"], rec["query"]) == ("/agw/no/such/route", "a=1&b=x%20y")


def test_remote_candidates_fixed_answers(gateway):
    sc = copy.deepcopy(gateway.scenario)
    first = {"index": 0, "candidates": ["1 1 udp 1 192.0.2.1 5000 typ srflx"],
             "username": "u", "password": "p"}
    sc["remoteCandidates"] = {"answers": [{"error": "Peer busy"}, first]}
    gateway.set_scenario(sc)
    token = logged_in(gateway)
    body = {"clientID": "1", "peerVC_id": "vc-101", "guest": False, "offer": {}, "delay": 1}
    answers = [call(gateway, CANDIDATES, body, token=token)[1] for _ in range(3)]
    assert answers == [{"error": True, "data": {"message": "Peer busy"}},
                       {"error": False, "data": first},
                       {"error": True, "data": {"message": "Device did not answer"}}]


def peer(path, reply):
    """A device stand-in on a Unix socket: answers one line with reply."""
    received = []
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(1)

    def serve():
        conn, _ = srv.accept()
        with conn, conn.makefile("rwb") as f:
            received.append(json.loads(f.readline()))
            f.write(json.dumps(reply).encode() + b"\n")
        srv.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return received, thread


@pytest.mark.parametrize("reply, expected", [
    ({"index": -1}, {"error": False, "data": {"index": -1}}),
    ({"error": "No such peer"}, {"error": True, "data": {"message": "No such peer"}}),
])
def test_remote_candidates_through_peer_socket(gateway, tmp_path, reply, expected):
    path = str(tmp_path / "peer.sock")
    received, thread = peer(path, reply)
    sc = copy.deepcopy(gateway.scenario)
    sc["remoteCandidates"] = {"peerSocket": path}
    gateway.set_scenario(sc)
    offer = {"candidates": ["c1"], "username": "uf", "password": "pw", "index": 0}
    body = {"clientID": "1", "peerVC_id": "vc-101", "guest": True, "offer": offer, "delay": 1}
    assert call(gateway, CANDIDATES, body, token=logged_in(gateway)) == (200, expected)
    thread.join(10)
    assert received == [offer]


@pytest.mark.parametrize("faults, route, expected", [
    ({LOGIN: {"status": 500, "json": {"error": True, "data": {"message": "boom"}}}},
     LOGIN, (500, {"error": True, "data": {"message": "boom"}})),
    ({"*": {"status": 401, "json": {"error": True, "data": {"message": "x"}}}},
     "vc/get/vc-101", (401, {"error": True, "data": {"message": "x"}})),
    ({"vc/get": {"html502": True}}, "vc/get/vc-101", 502),
])
def test_faults(gateway, faults, route, expected):
    with_faults(gateway, faults)
    status, answer = call(gateway, route, login_body(gateway) if route == LOGIN else None)
    if isinstance(expected, int):
        assert status == expected and "<html>" in answer
    else:
        assert (status, answer) == expected


def test_fault_limited_to_first_requests(gateway):
    with_faults(gateway, {LOGIN: {"status": 500, "times": 1}})
    statuses = [call(gateway, LOGIN, login_body(gateway))[0] for _ in range(2)]
    assert statuses == [500, 200]


def test_cut_answer_ends_mid_body(gateway):
    answer = {"error": False, "data": {"filler": "x" * 1000}}
    with_faults(gateway, {LOGIN: {"cut": True, "json": answer}})
    with pytest.raises(http.client.IncompleteRead) as cut:
        call(gateway, LOGIN, login_body(gateway))
    assert 0 < len(cut.value.partial) < len(json.dumps(answer))
    assert call(gateway, LOGOUT, {})[0] == 200


def test_hanging_route_blocks_nobody(gateway):
    with_faults(gateway, {LOGIN: {"hang": True}})
    with pytest.raises(TimeoutError):
        call(gateway, LOGIN, login_body(gateway), timeout=1)
    assert call(gateway, LOGOUT, {})[0] == 200
    assert gateway.routes() == [LOGIN, LOGOUT]
    gateway.stop()
    assert gateway.returncode == 0  # ended on SIGTERM, not killed


def test_certificate_names_and_trust(gateway):
    assert call(gateway, LOGOUT, {}, host="localhost")[0] == 200
    req = urllib.request.Request(gateway.url(LOGOUT), data=b"{}", method="POST")
    with pytest.raises(urllib.error.URLError) as e:
        urllib.request.urlopen(req, context=ssl.create_default_context(), timeout=10)
    assert isinstance(e.value.reason, ssl.SSLCertVerificationError)


@pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")
def test_gateway_inside_a_network_namespace(gateway, tmp_path):
    ns = "vsase-gw-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        with FakeGateway(gateway.scenario, state_dir=str(tmp_path / "ns"), netns=ns) as gw:
            probe = ("import ssl,urllib.request as u;r=u.Request('%s',data=b'{}',"
                     "headers={'ATOKEN':'%s'});print(u.urlopen(r,context="
                     "ssl.create_default_context(cafile='%s')).status)"
                     % (gw.url(LOGOUT), gw.scenario["applicationToken"], gw.ca_file))
            out = subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", probe],
                                 capture_output=True, text=True, timeout=60)
            assert out.stdout.strip() == "200", out.stderr
            assert gw.routes() == [LOGOUT]
        assert gw.returncode == 0
    finally:
        subprocess.run(["ip", "netns", "del", ns])
