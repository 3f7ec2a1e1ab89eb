"""The labs around the client for one test, each with the fake gateway
handing out its devices and config.json pointing the client at it.

  default_scenario  the gateway's scenario: alice, two devices and a guest device.
  tunnel_setup      the OpenVPN lab (tests/lab/ovpn_lab.py), the gateway in
                    its client namespace; yields a TunnelSetup.
  gateway_setup     no OpenVPN server: the gateway and the client in a
                    namespace of their own; yields a TunnelSetup.
  nat_setup         the NAT lab (tests/lab/nat_lab.py), the gateway on its
                    wan; yields a NatSetup.

Each set-up starts a PID namespace for the client's runs where they will
run (process_space: an IsolatedClient runs there) and ends the tunnel
daemons its runs left.
"""

import contextlib
import copy
import json
import os
import re
import signal
import time
from pathlib import Path

from harness import PASSWORD, RUNNING_QA, leads_session, openvpn_daemons, process_space
from lab import netns
from lab.gateway import FakeGateway, lab_ca
from lab.nat_lab import NatLab
from lab.ovpn_lab import OpenVPNLab

RUN_LIMIT = 120      # seconds; bounds a run in the OpenVPN lab, never asserted
NAT_RUN_LIMIT = 300  # seconds; bounds a run in the NAT lab, never asserted
EXIT_LIMIT = 15      # seconds for killed daemons to end; bounds a wait, never asserted


def device(vc_id, serial, name, con_type="VPNUser"):
    return {"VC_id": vc_id, "VCName": name, "SerialNum": serial, "conType": con_type}


def default_scenario(settings_data, ca_pem):
    """One account alice / PASSWORD without two-factor step, two devices and a
    guest device, each online, activated and serving UDP at 127.0.0.1:1194."""
    devices = [device("vc-101", "VC1000A1", "Head Office"),
               device("vc-102", "VC1000B2", "Branch", "VPN")]
    guests = [device("vc-201", "VC2000C3", "Partner", "VPNGuest")]
    info, configs = {}, {}
    for d in devices + guests:
        info[d["VC_id"]] = {"online": True, "status": 4}
        configs[d["VC_id"]] = {"enabled": True, "Protocol": "udp", "Hostname": "127.0.0.1",
                               "Port": 1194, "renegSec": 0, "CACertificate": ca_pem,
                               "tlsCrypt": ""}
    return {
        "applicationToken": settings_data["applicationToken"],
        "keyText": settings_data["secretKeys"]["QA"],
        "accounts": [{"username": "alice", "password": PASSWORD, "twoFactor": None,
                      "local": False, "devices": devices, "guestDevices": guests,
                      "token": "login-token-alice", "token2fa": "2fa-token-alice"}],
        "deviceInfo": info,
        "vpnConfig": configs,
        "remoteCandidates": {"answers": []},
    }


def scenario_for(settings, vpn_config=None, **account):
    """default_scenario with vpn_config for every device and account's members
    for alice's."""
    scenario = default_scenario(settings["data"], Path(lab_ca().cert).read_text())
    if vpn_config is not None:
        for vc_id in scenario["vpnConfig"]:
            scenario["vpnConfig"][vc_id] = copy.deepcopy(vpn_config)
    scenario["accounts"][0].update(account)
    return scenario


class Daemons:
    """The OpenVPN daemons that the client started for a set-up's runs; as a
    context manager, it ends them on leaving."""

    def daemons(self):
        """Their pids."""
        raise NotImplementedError

    def wait_detached(self, limit):
        """Pids of the daemons once one has detached, or [] after limit s.
        OpenVPN's parent carries the daemon's arguments until it forks and
        exits; a scan of /proc that starts before the fork and reads the
        parent after its exit sees neither, so a sighting of the parent
        promises nothing about the next scan."""
        deadline = time.monotonic() + limit
        while True:
            found = [pid for pid in self.daemons() if leads_session(pid)]
            if found or time.monotonic() >= deadline:
                return found
            time.sleep(0.1)

    def wait_no_daemon(self):
        deadline = time.monotonic() + EXIT_LIMIT
        while self.daemons() and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.daemons()

    def stop_daemons(self):
        for pid in self.daemons():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        self.wait_no_daemon()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop_daemons()
        return False


class TunnelSetup(Daemons):
    """The client, the gateway in the client's namespace and, when given, the lab."""

    def __init__(self, client, gateway, ns, lab=None):
        self.client, self.gateway, self.ns, self.lab = client, gateway, ns, lab

    def run(self, *args, input_text=None, env_line=RUNNING_QA, pass_fds=()):
        """A run to its end; its stdout without the environment line that
        every run in the lab's QA environment begins with."""
        res = self.client.run_client(["-l", "f", *args], input_text=input_text, timeout=RUN_LIMIT,
                                     pass_fds=pass_fds)
        assert res.stdout.startswith(env_line), res.stdout
        res.stdout = res.stdout[len(env_line):]
        return res

    def connect(self, *args, **kwargs):
        return self.run("-c", "-u", "alice", "-p", PASSWORD, *args, **kwargs)

    @property
    def profile(self):
        return os.path.join(self.client.state_dir, self.lab.vpn_config()["Hostname"] + ".ovpn")

    def profiles(self):
        state = Path(self.client.state_dir)
        return sorted(p.name for p in state.glob("*.ovpn")) if state.is_dir() else []

    def daemons(self):
        """Pids of the OpenVPN daemons the client started for this run's user."""
        return openvpn_daemons(lambda argv: argv[1:3] == [b"--daemon", b"trelvpn"] and
                               argv[-1].startswith(self.client.state_dir.encode()))

    def tunnel_address(self):
        res = self.lab.client.run(["ip", "-4", "addr", "show", "dev", "trelvpn"], check=False)
        found = re.search(r"inet (\d+\.\d+\.\d+\.\d+)", res.stdout)
        return found.group(1) if found else None

    def pings(self):
        return self.lab.client.run(["ping", "-c", "2", "-W", "3", self.lab.server_tunnel_ip],
                                   check=False).returncode == 0


@contextlib.contextmanager
def gateway_in(client, ns, scenario, tmp_path, lab=None):
    with FakeGateway(scenario, state_dir=str(tmp_path / "gateway"), netns=ns) as gateway, \
            TunnelSetup(client, gateway, ns, lab) as setup:
        client.write_qa_config(gateway)
        yield setup


@contextlib.contextmanager
def tunnel_setup(client, settings, tmp_path, server_password=PASSWORD, **lab_options):
    """The OpenVPN lab with the gateway handing out its server."""
    with OpenVPNLab(accounts={"alice": server_password}, **lab_options) as lab:
        process_space(lab.net, lab.client, client)
        scenario = scenario_for(settings, lab.vpn_config())
        with gateway_in(client, lab.client_ns, scenario, tmp_path, lab) as setup:
            yield setup


@contextlib.contextmanager
def gateway_setup(client, settings, tmp_path, vpn_config=None, **account):
    """No OpenVPN server: the gateway and the client in a namespace of their own."""
    with netns.NetLab() as net:
        ns = net.namespace("tun")
        process_space(net, ns, client)
        with gateway_in(client, ns.name, scenario_for(settings, vpn_config, **account),
                        tmp_path) as setup:
            yield setup


class NatSetup(Daemons):
    """The client in the NAT lab's client namespace, the gateway on its wan."""

    def __init__(self, client, lab, gateway):
        self.client, self.lab, self.gateway = client, lab, gateway
        self.profile = os.path.join(client.state_dir, lab.vpn_config()["Hostname"] + ".ovpn")

    def run(self, *extra, target="VC1000A1", env_extra=None):
        args = ["-c", "-u", "alice", "-p", PASSWORD, "-t", target, "-l", "f"] + list(extra)
        return self.client.run_client(args, netns=self.lab.client_ns.name, timeout=NAT_RUN_LIMIT,
                                      env_extra=env_extra)

    def offers(self):
        return [r["body"] for r in self.gateway.requests("vc/vpn/remote-candidates")]

    def answers(self):
        """The device peer's answers, one per offer it got."""
        text = Path(self.lab.peer_log).read_text()
        return [json.loads(m) for m in re.findall(r"attempt \d+: answer (\{.*\})", text)]

    def profile_lines(self):
        return Path(self.profile).read_text().split("\n")

    def daemons(self):
        """Pids of OpenVPN daemons that the client started on this profile."""
        return openvpn_daemons(lambda argv: self.profile.encode() in argv)


@contextlib.contextmanager
def nat_setup(client, settings, tmp_path, answers=None, protocol=None, **lab_options):
    """The NAT lab whose device takes alice, the gateway handing out its
    server and answering offers through its ICE peer (or with answers)."""
    with NatLab(str(tmp_path / "lab"), accounts={"alice": PASSWORD}, **lab_options) as lab:
        vpn_config = lab.vpn_config()
        if protocol:
            vpn_config["Protocol"] = protocol
        scenario = scenario_for(settings, vpn_config)
        scenario["remoteCandidates"] = ({"answers": answers} if answers is not None
                                        else {"peerSocket": lab.peer_socket})
        with lab.gateway(scenario, str(tmp_path / "gateway")) as gateway, \
                NatSetup(client, lab, gateway) as setup:
            process_space(lab.net, lab.client_ns, client)
            client.write_qa_config(gateway, stun_host=lab.stun_addr, stun_port=lab.stun_port)
            yield setup


def pings(lab, tries=5):
    """Whether the device's tunnel address answers from the NAT lab's client.

    One ping at a time until the first answer: on the lab's lossy path (10 %
    each way) two pings both went unanswered about once in thirty tunnels."""
    return any(lab.client_ns.run(["ping", "-c", "1", "-W", "3", lab.server_tunnel_ip],
                                 check=False).returncode == 0 for _ in range(tries))
