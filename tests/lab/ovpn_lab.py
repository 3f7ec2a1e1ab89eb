"""A real OpenVPN 2 server for the client to connect to, in namespaces.

`OpenVPNServer` is the server alone, for any namespace of any topology: its
PKI (throwaway CA, server certificate with serverAuth), tls-crypt key, the
user check script and the accounts it accepts. `OpenVPNLab` is the plain
two-namespace lab around one:

    with OpenVPNLab(proto="udp", port=1194,
                    accounts={"alice": "Secret-1"}) as lab:
        gateway_answer = lab.vpn_config("VPN")
        # run the client in lab.client_ns: its default route leads to
        # the device, so the network probe finds a MAC and an address

    device ns "vsase-device-<pid>-<n>"        client ns "vsase-client-<pid>-<n>"
      eth0 10.213.7.1/24  <---- veth ---->  eth0 10.213.7.2/24, default via .1
      OpenVPN server, tun "vsasesrv0",
      tunnel 10.213.8.0/24, server 10.213.8.1

Users are accepted in two forms (see ovpn/verify_auth.py): the user name
followed by 12 MAC digits with the SHA-512 hex of the password, or the user
name with the clear password. Nothing here names the client's tunnel device
or daemon, so the client's own kill pattern never matches a lab process.
"""

import json
import os
import shutil
import string
import subprocess

try:
    from . import netns, pki
except ImportError:
    import netns
    import pki

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "ovpn", "server.conf.in")
VERIFY_SCRIPT = os.path.join(HERE, "ovpn", "verify_auth.py")
READY_MARK = "Initialization Sequence Completed"
READY_LIMIT = 15.0  # seconds for the server to come up


def tls_crypt_text(path):
    """The key as a client profile's <tls-crypt> block holds it."""
    with open(path) as f:
        lines = [l for l in f.read().splitlines() if l and not l.startswith("#")]
    return "\n".join(lines) + "\n"


class OpenVPNServer:
    """One OpenVPN server in namespace `ns`, its files in `workdir`.

    `proto` is "udp" or "tcp"; `accounts` maps user names to passwords;
    `macs` limits the hashed form's MAC digits (12 lower-case hex digits
    each; empty: any). Processes are tracked by `net` (a netns.NetLab).
    `keys_as_written` makes the key with `openvpn --genkey secret` and hands
    out key and CA certificate as the tools print them: the key with its "#"
    comment lines, the certificate as `openssl x509 -subject -issuer` shows it.
    `pushes` are options pushed to every client ("dhcp-option DNS 10.213.8.1").
    `exit_notify` makes the server tell its clients when it stops, so that
    they restart their connection at once.
    """

    def __init__(self, net, ns, workdir, proto="udp", port=1194, local=None,
                 accounts=None, macs=(), dev="vsasesrv0",
                 tunnel_net="10.213.8.0", name="device", sans=(),
                 keys_as_written=False, pushes=(), exit_notify=False):
        self.net, self.ns, self.dir = net, ns, workdir
        self.exit_notify = exit_notify
        self.keys_as_written = keys_as_written
        self.proto = proto.lower()
        if self.proto not in ("udp", "tcp"):
            raise ValueError(f"proto must be udp or tcp, not {proto!r}")
        self.port, self.local = int(port), local
        self.tunnel_ip = tunnel_net.rsplit(".", 1)[0] + ".1"
        self.proc = None
        self.log_path = os.path.join(workdir, "server.log")
        self._make_files(name, sans, dev, tunnel_net, pushes)
        self.set_accounts(accounts or {}, macs)

    def _make_files(self, name, sans, dev, tunnel_net, pushes):
        ca = pki.make_ca(os.path.join(self.dir, "pki"))
        cert, key = pki.make_server_cert(ca, os.path.join(self.dir, "pki"),
                                         name, sans=sans, server_auth=True)
        self.ca_path = ca.cert
        self.tls_crypt_path = os.path.join(self.dir, "tc.key")
        kind = "secret" if self.keys_as_written else "tls-crypt"
        subprocess.run(["openvpn", "--genkey", kind, self.tls_crypt_path],
                       check=True, capture_output=True)
        self.verify_path = os.path.join(self.dir, "verify_auth.py")
        shutil.copyfile(VERIFY_SCRIPT, self.verify_path)
        os.chmod(self.verify_path, 0o755)
        with open(TEMPLATE) as f:
            text = string.Template(f.read()).substitute(
                dev=dev, tunnel_net=tunnel_net,
                proto="udp" if self.proto == "udp" else "tcp-server",
                ca=ca.cert, cert=cert, key=key, tls_crypt=self.tls_crypt_path,
                verify=self.verify_path, tmp_dir=self.dir,
                pushes="".join('push "%s"\n' % p for p in pushes))
        self.config_path = os.path.join(self.dir, "server.conf")
        with open(self.config_path, "w") as f:
            f.write(text)

    def set_accounts(self, accounts, macs=()):
        """Replace the accepted accounts; takes effect at the next login."""
        with open(os.path.join(self.dir, "accounts.json"), "w") as f:
            json.dump({"accounts": dict(accounts), "macs": list(macs)}, f)

    @property
    def ca_pem(self):
        """The CA certificate in PEM, without its final line feed; as
        written: openssl's whole output, subject and issuer lines first."""
        if self.keys_as_written:
            return subprocess.run(["openssl", "x509", "-in", self.ca_path, "-subject", "-issuer"],
                                  check=True, capture_output=True, text=True).stdout
        with open(self.ca_path) as f:
            return f.read().rstrip("\n")

    @property
    def tls_crypt(self):
        if self.keys_as_written:
            with open(self.tls_crypt_path) as f:
                return f.read()
        return tls_crypt_text(self.tls_crypt_path)

    def argv(self):
        """The server's command line without --port, --local and logging."""
        return ["openvpn", "--config", self.config_path]

    def start(self, port=None, local=None, wait=True):
        """Start (or restart) the server; by default wait until it is up."""
        self.stop()
        if port is not None:
            self.port = int(port)
        if local is not None:
            self.local = local
        argv = self.argv() + ["--port", str(self.port),
                              "--log-append", self.log_path]
        if self.local:
            argv += ["--local", self.local]
        if self.exit_notify:
            argv += ["--explicit-exit-notify", "1"]
        start_at = self._log_size()
        self.proc = self.net.start(
            self.ns, argv, os.path.join(self.dir, "server.out"), "OpenVPN server",
            (lambda: READY_MARK in self.log(start_at)) if wait else None, READY_LIMIT,
            detail=lambda: ":\n" + self.log(start_at)[-3000:])
        return self.proc

    def _log_size(self):
        return os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0

    def stop(self):
        if self.proc is not None:
            self.net.stop(self.proc)
            self.proc = None

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def drop_port(self, port=None):
        """Make the port silent: incoming packets vanish, no ICMP refusal."""
        self.ns.iptables("-A", "INPUT", "-p", self.proto, "--dport",
                         str(port or self.port), "-j", "DROP")

    def log(self, offset=0):
        """The server's log text from byte `offset` on ('' before a start)."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def auth_log(self):
        """Every login attempt so far: {"user", "form", "accepted"} dicts;
        form is "hashed", "plain" or None (refused)."""
        try:
            with open(os.path.join(self.dir, "auth.log")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []


class ServerLab(netns.Lab):
    """A lab around one OpenVPNServer, `self.server`, that the client reaches
    at `self.server_host` over `self.proto` from an interface with the MAC
    `self.client_mac`; with strict_mac the hashed login form takes that
    MAC's digits alone."""

    def __init__(self, workdir, prefix, accounts, strict_mac):
        self.accounts = dict(accounts or {})
        self.strict_mac = strict_mac
        super().__init__(workdir, prefix)

    def accepted_macs(self):
        return [self.client_mac.replace(":", "")] if self.strict_mac else []

    def vpn_config(self, conType=None):
        """The gateway's tunnel parameters for the server. The lab has one
        server, so `conType` does not change them."""
        return {"enabled": True, "Protocol": self.proto,
                "Hostname": self.server_host, "Port": self.server.port,
                "renegSec": 3600, "CACertificate": self.server.ca_pem,
                "tlsCrypt": self.server.tls_crypt}

    def server_log(self):
        """The server's log, every start so far."""
        return self.server.log()

    def auth_log(self):
        return self.server.auth_log()

    def set_accounts(self, accounts):
        self.accounts = dict(accounts)
        self.server.set_accounts(self.accounts, self.accepted_macs())


class OpenVPNLab(ServerLab):
    """Device and client namespaces joined by a veth pair, and the server.

    start=False leaves the server stopped; drop (default: not start) adds an
    iptables DROP of the port so the server "never answers"; exit_notify:
    see OpenVPNServer. strict_mac
    makes the hashed form accept only the client interface's MAC digits.
    keys_as_written, pushes: see OpenVPNServer.
    """

    SUBNET = "10.213.7"
    TUNNEL_NET = "10.213.8.0"
    CLIENT_IF = "eth0"

    def __init__(self, proto="udp", port=1194, accounts=None, start=True,
                 drop=None, local=None, strict_mac=True, keys_as_written=False, pushes=(),
                 exit_notify=False):
        self.proto, self.port, self.local = proto, int(port), local
        self.pushes = tuple(pushes)
        self.exit_notify = exit_notify
        self.keys_as_written = keys_as_written
        self._start = start
        self._drop = (not start) if drop is None else drop
        self.server_addr = self.SUBNET + ".1"
        self.server_host = self.server_addr
        self.client_addr = self.SUBNET + ".2"
        self.server_tunnel_ip = self.TUNNEL_NET.rsplit(".", 1)[0] + ".1"
        super().__init__(None, "vsase-ovpnlab-", accounts, strict_mac)

    def build(self):
        self.device = self.net.namespace("device")
        self.client = self.net.namespace("client")
        self.net.veth(self.device, "eth0", self.server_addr + "/24",
                      self.client, self.CLIENT_IF, self.client_addr + "/24")
        self.client.route("default", via=self.server_addr)
        self.client_mac = self.client.mac(self.CLIENT_IF)
        self.server = OpenVPNServer(
            self.net, self.device, self.dir, proto=self.proto, port=self.port,
            local=self.local, accounts=self.accounts, macs=self.accepted_macs(),
            tunnel_net=self.TUNNEL_NET, sans=[self.server_addr],
            keys_as_written=self.keys_as_written, pushes=self.pushes,
            exit_notify=self.exit_notify)
        if self._drop:
            self.server.drop_port()
        if self._start:
            self.server.start()

    @property
    def client_ns(self):
        return self.client.name

    @property
    def device_ns(self):
        return self.device.name

    def start_server(self, port=None, local=None):
        return self.server.start(port=port, local=local)

    def stop_server(self):
        self.server.stop()
