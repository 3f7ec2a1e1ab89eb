#!/usr/bin/python3
"""A stand-in for the cloud's application gateway: real HTTPS, six routes under
/agw/, answers from a scenario file that is read afresh on every request.

    fake_gateway.py --scenario FILE --state-dir DIR --cert PEM --key PEM
                    [--host 127.0.0.1] [--port 0]

Once listening it writes the bound port to DIR/port; every request is appended
to DIR/requests.jsonl as {"method","path","query","route","headers","body"}.

Scenario (JSON object):
  applicationToken   expected ATOKEN header
  keyText            key text the client enciphers `encrypted` with
  accounts           [{"username","password","twoFactor": code|null,
                       "auth": str (optional), "local": bool,
                       "devices": [...], "guestDevices": [...],
                       "token": login token, "token2fa": two-factor token}]
  deviceInfo         {VC_id: data object, or a whole envelope {"error":..,"data":..}}
  vpnConfig          {"VC_id/conType" or VC_id: data object or envelope}
  remoteCandidates   {"peerSocket": unix socket path} or {"answers": [...]}:
                     each answer {"index",...} or {"error": "message"}
  twoFactorRefusalStatus  HTTP status of a refused code (default 401)
  checkToken         false: device routes take any Authorization (default true)
  faults             {route or "*": {"status": N, "json": {...}} |
                                    {"html502": true} | {"hang": true} |
                                    {"raw": body text, "status": N (default 200)},
                                    {"cut": true} (half the answer, then the
                                    connection closed),
                      optionally "times": N (only the first N requests of it)}
Route names in `faults` are the paths below /agw/ without identifiers:
  account/login-sase-user, account/validate2FAToken, account/logout-sase-user,
  vc/get, vc/vpn/config, vc/vpn/remote-candidates
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PREFIX = "/agw/"
PEER_TIMEOUT = 60
HTML_502 = (b"<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
            b"<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n")


def refusal(message):
    return {"error": True, "data": {"message": message}}


def accepted(data):
    return {"error": False, "data": data}


def _key(key_text):
    return hashlib.sha256(key_text.encode("utf-8")).digest()


def encipher(key_text, clear):
    """The client's string cipher, for tests that play the client."""
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(clear.encode("utf-8")) + padder.finalize()
    enc = Cipher(algorithms.AES(_key(key_text)), modes.CBC(iv)).encryptor()
    return base64.b64encode(iv + enc.update(padded) + enc.finalize()).decode("ascii")


def decipher(key_text, text):
    """The gateway's side of the client's string cipher; None when it fails."""
    try:
        raw = base64.b64decode(text, validate=False)
        if len(raw) < 32 or len(raw) % 16:
            return None
        dec = Cipher(algorithms.AES(_key(key_text)), modes.CBC(raw[:16])).decryptor()
        padded = dec.update(raw[16:]) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return (unpadder.update(padded) + unpadder.finalize()).decode("utf-8")
    except (ValueError, TypeError):
        return None


def route_name(route):
    for prefix in ("vc/get/", "vc/vpn/config/"):
        if route.startswith(prefix):
            return prefix[:-1]
    return route


class GatewayState:
    """What the gateway remembers between requests of one process."""

    def __init__(self, scenario_file, state_dir):
        self.scenario_file = scenario_file
        self.requests_file = os.path.join(state_dir, "requests.jsonl")
        self.lock = threading.Lock()
        self.valid_tokens = set()
        self.counts = {}
        self.stopping = threading.Event()

    def scenario(self):
        with open(self.scenario_file, encoding="utf-8") as f:
            return json.load(f)

    def count(self, name):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + 1
            return self.counts[name]

    def record(self, entry):
        line = json.dumps(entry) + "\n"
        with self.lock, open(self.requests_file, "a", encoding="utf-8") as f:
            f.write(line)

    def accept_token(self, token):
        with self.lock:
            self.valid_tokens.add(token)

    def token_valid(self, token):
        with self.lock:
            return token in self.valid_tokens


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 300

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))
        sys.stderr.flush()

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        text = raw.decode("utf-8", errors="replace")
        try:
            return json.loads(text)
        except ValueError:
            return text

    def serve(self, method):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        route = url.path[len(PREFIX):] if url.path.startswith(PREFIX) else None
        body = self.read_body()
        headers = {}
        for name, value in self.headers.items():
            headers[name] = headers[name] + ", " + value if name in headers else value
        state.record({"method": method, "path": url.path, "query": url.query,
                      "route": route, "headers": headers, "body": body})
        scenario = state.scenario()
        name = route_name(route) if route is not None else None
        fault = self.fault_for(scenario, name)
        if fault is not None:
            return self.misbehave(fault)
        if self.headers.get("ATOKEN") != scenario.get("applicationToken"):
            return self.answer(401, refusal("Invalid application token"))
        status, envelope = Routes(state, scenario, self.headers, body).dispatch(
            method, route)
        self.answer(status, envelope)

    def fault_for(self, scenario, name):
        faults = scenario.get("faults") or {}
        for key in (name, "*"):
            fault = faults.get(key) if key is not None else None
            if fault is None:
                continue
            times = fault.get("times")
            if times is None or self.server.state.count("fault:" + key) <= times:
                return fault
        return None

    def misbehave(self, fault):
        if fault.get("hang"):
            # Holds the connection open without a word until the gateway stops.
            self.server.state.stopping.wait()
            self.close_connection = True
            return
        if fault.get("html502"):
            return self.send(502, "text/html", HTML_502)
        if "raw" in fault:
            return self.send(int(fault.get("status", 200)), "application/json",
                             fault["raw"].encode("utf-8"))
        if fault.get("cut"):
            payload = json.dumps(fault.get("json", refusal("Server error"))).encode("utf-8")
            self.send_response(int(fault.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload[:len(payload) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.answer(int(fault.get("status", 500)), fault.get("json", refusal("Server error")))

    def answer(self, status, obj):
        self.send(status, "application/json", json.dumps(obj).encode("utf-8"))

    def send(self, status, content_type, payload):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()


class Routes:
    """The gateway's answer to one request: dispatch() gives (status, envelope)."""

    def __init__(self, state, scenario, headers, body):
        self.state = state
        self.scenario = scenario
        self.authorization = headers.get("Authorization", "")
        self.body = body if isinstance(body, dict) else {}

    def dispatch(self, method, route):
        table = {
            ("POST", "account/login-sase-user"): self.login,
            ("POST", "account/validate2FAToken"): self.two_factor,
            ("POST", "account/logout-sase-user"): self.logout,
            ("POST", "vc/vpn/remote-candidates"): self.remote_candidates,
        }
        if route is not None and (method, route) in table:
            return table[(method, route)]()
        if route is not None and method == "GET":
            parts = route.split("/")
            if len(parts) == 3 and parts[:2] == ["vc", "get"]:
                return self.device_info(parts[2])
            if len(parts) == 5 and parts[:3] == ["vc", "vpn", "config"]:
                return self.vpn_config(parts[3], parts[4])
        return 404, refusal("No such route")

    def account(self, username):
        for acc in self.scenario.get("accounts", []):
            if acc.get("username") == username:
                return acc
        return None

    def credentials_match(self, acc, hashed, encrypted):
        clear = decipher(self.scenario.get("keyText", ""), encrypted or "")
        if acc is None or clear is None or clear != acc.get("password"):
            return False
        return hashed == hashlib.sha512(clear.encode("utf-8")).hexdigest()

    def login(self):
        acc = self.account(self.body.get("username"))
        if not self.credentials_match(acc, self.body.get("password"),
                                      self.body.get("encrypted")):
            return 401, refusal("Invalid email or password")
        data = {"auth_token": acc["token"], "two_factor_auth": bool(acc.get("twoFactor"))}
        if acc.get("auth") is not None:
            data["auth"] = acc["auth"]
        data["local"] = bool(acc.get("local"))
        data["VPNUser"] = acc.get("devices", [])
        data["VPNGuestUsers"] = acc.get("guestDevices", [])
        if not acc.get("twoFactor"):
            self.state.accept_token(acc["token"])
        return 200, accepted(data)

    def two_factor(self):
        acc = self.account(self.body.get("email"))
        status = int(self.scenario.get("twoFactorRefusalStatus", 401))
        if acc is None or not acc.get("twoFactor") or self.authorization != acc.get("token"):
            return status, refusal("Invalid Token")
        if not self.credentials_match(acc, self.body.get("password"),
                                      self.body.get("encrypted")):
            return 401, refusal("Invalid email or password")
        if self.body.get("token") != str(acc["twoFactor"]).lower():
            return status, refusal("Invalid Token")
        self.state.accept_token(acc["token2fa"])
        return 200, accepted({"auth_token": acc["token2fa"]})

    def logout(self):
        return 200, accepted({"message": "Logged out"})

    def authorized(self):
        if self.scenario.get("checkToken", True) is False:
            return True
        return self.state.token_valid(self.authorization)

    def device_info(self, vc_id):
        if not self.authorized():
            return 401, refusal("Unauthorized")
        return 200, envelope_of(self.scenario.get("deviceInfo", {}).get(vc_id),
                                "Device not found")

    def vpn_config(self, vc_id, con_type):
        if not self.authorized():
            return 401, refusal("Unauthorized")
        configs = self.scenario.get("vpnConfig", {})
        entry = configs.get(vc_id + "/" + con_type, configs.get(vc_id))
        return 200, envelope_of(entry, "VPN configuration not found")

    def remote_candidates(self):
        if not self.authorized():
            return 401, refusal("Unauthorized")
        source = self.scenario.get("remoteCandidates") or {}
        if "peerSocket" in source:
            answer = ask_peer(source["peerSocket"], self.body.get("offer"))
        else:
            answers = source.get("answers", [])
            n = self.state.count("remote-candidates") - 1
            answer = answers[n] if n < len(answers) else {"error": "Device did not answer"}
        if isinstance(answer, dict) and "error" in answer:
            return 200, refusal(str(answer["error"]))
        return 200, accepted(answer)


def envelope_of(entry, missing_message):
    if entry is None:
        return refusal(missing_message)
    if isinstance(entry, dict) and "error" in entry:
        return entry
    return accepted(entry)


def ask_peer(path, offer):
    """One line of JSON to the device's stand-in, one line back."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(PEER_TIMEOUT)
            s.connect(path)
            s.sendall(json.dumps(offer).encode("utf-8") + b"\n")
            with s.makefile("rb") as f:
                line = f.readline()
        return json.loads(line)
    except (OSError, ValueError) as e:
        return {"error": "Device did not answer (%s)" % e}


class GatewayServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, state):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, Handler)
        self.context = context
        self.state = state

    def finish_request(self, request, client_address):
        # The handshake runs here, in the connection's own thread, so a client
        # that stalls in it holds up nobody else.
        request.settimeout(30)
        # As production front ends do: without it, an answer's header and body
        # writes meet the client's delayed acknowledgement (40 ms per request
        # on a kept-alive connection).
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("TLS handshake with %s failed: %s\n" % (client_address, e))
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()


def write_port(state_dir, port):
    tmp = os.path.join(state_dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, os.path.join(state_dir, "port"))


def main():
    p = argparse.ArgumentParser(description="Fake cloud application gateway")
    p.add_argument("--scenario", required=True)
    p.add_argument("--state-dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(a.cert, a.key)
    state = GatewayState(a.scenario, a.state_dir)
    server = GatewayServer((a.host, a.port), context, state)

    def stop(signum, frame):
        state.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    write_port(a.state_dir, server.server_address[1])
    sys.stderr.write("listening on %s:%d\n" % server.server_address[:2])
    sys.stderr.flush()
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
