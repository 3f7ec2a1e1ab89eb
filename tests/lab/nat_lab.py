"""Two NATs, a STUN server and an ICE-speaking device, in network namespaces.

    with NatLab(workdir=None, symmetric=False, peer_mode="ice",
                accounts={"alice": "pw"}, strict_mac=True, client_nat=True,
                stun_alt=False, blackhole=False, client_kind=None,
                device_kind=None, same_lan=False, loss=0.0, relay=False) as lab:
        lab.client_ns, lab.device_ns, lab.wan_ns     # netns.NetNS objects
        lab.client_addr, lab.device_addr             # LAN addresses
        lab.client_public, lab.device_public         # the routers' WAN sides
        lab.stun_addr, lab.stun_port                 # coturn, STUN only, 8743
        lab.relay_user, lab.relay_password           # relay=True: coturn serves TURN too
        lab.stun_alt_addr  # stun_alt=True: coturn's second address (None otherwise)
        lab.blackhole_addr # blackhole=True: a wan address that drops everything
        lab.cloud_addr     # run the fake gateway in lab.wan_ns at this address
        lab.peer_socket    # the fake gateway's remoteCandidates "peerSocket"
        lab.peer_log       # the ICE peer's log (lab.workdir/ice-peer.log)
        lab.vpn_config("VPNUser")  # tunnel parameters for the gateway
        lab.server_tunnel_ip, lab.server_log(), lab.auth_log()
        lab.set_accounts({...}); lab.net.spawn(ns, argv)  # tracked process
        lab.move_client()  # the client moves behind a second NAT router
        lab.renumber_router("client")  # a router's new public address (or "device")

peer_mode is a preset of PEER_MODES or a list of ice_peer.MODES, one per
offer (the last repeats). workdir None: a temporary directory, removed on
exit unless VSASE_LAB_KEEP is set. Everything started is stopped by PID and
every namespace deleted on exit, also after a failure.

Topology (all addresses live only inside these namespaces; the routers and
the wan have no default route, so nothing can leave the lab):

    client 10.231.71.2 -- crouter 10.231.71.1 | 203.0.113.10 --+
                                                                 wan br0 203.0.113.1 (STUN :8743)
    device 10.231.72.2 -- drouter 10.231.72.1 | 203.0.113.20 --+

Both routers masquerade what leaves their WAN side and drop unsolicited
input there, as home routers do; without that drop the device's first check
makes the client's router pick another port for the client's flow and ICE
never completes. symmetric=True gives the client's router random ports per
flow, which no ICE pair can get through.

client_kind and device_kind choose the NAT in front of each side (the
NATs users sit behind), overriding symmetric and client_nat:
    "public"     no NAT: the host sits on the wan (the device's server runs
                 from the start on its public address)
    "cone"       MASQUERADE: one public port per local port, whatever the
                 destination; only answers get in (port-restricted cone)
    "symmetric"  MASQUERADE --random-fully: a public port per destination
    "double"     a home router (MASQUERADE) behind a carrier-grade NAT
                 (MASQUERADE) on 100.64.0.0/24 (client) or 100.64.1.0/24
                 (device), both endpoint-independent
    "forward"    (device only) "cone" plus a forward of port 1194 to the
                 device, whose server runs from the start
same_lan=True puts client (10.231.71.2) and device (10.231.71.3) behind one
"cone" router that does not hairpin: a packet to its own public address
never comes back in. loss=0.1 drops that share of the packets each way
through the client's first router (iptables' statistic match: this kernel
has no netem, so no latency).

client_nat=False puts the client on the wan itself (203.0.113.30, default
route via the wan's 203.0.113.1), with no router in front of it: a machine
whose default-route address is public. Its offer then carries a host
candidate, which the device peer accepts only in this lab.

stun_alt=True gives the STUN server a second address, 203.0.113.2: coturn
then also listens on port 8744 of both and names the other address and port
in every answer (OTHER-ADDRESS), so a client can see whether its NAT keeps
one mapping for two destinations. blackhole=True adds 203.0.113.3 to the
wan, where every packet is dropped without an answer.

relay=True makes coturn serve TURN as well as STUN on the same address and
port, with long-term credentials (RELAY_USER, RELAY_PASSWORD, realm
RELAY_REALM), relaying from ports 49152-49999 of its own address. It is
refused peer addresses it has no route to (the LANs behind the routers):
asked to permit one, coturn would drop the whole allocation.

The device's OpenVPN server only starts once the ICE peer has punched a path
(or, with peer_mode "public", on the device router's forwarded port 1194);
before that nothing answers at the address vpn_config() names, so the
client's direct attempt fails.
"""

import json
import os

# As the caller imports the lab: as the package "lab" (the tests) or from its
# folder (the demo, the benchmark). One gateway module a process, so that
# every gateway has the certificate of the one CA its clients trust.
try:
    from . import ice_peer
    from .gateway import FakeGateway
    from .ovpn_lab import OpenVPNServer, ServerLab
except ImportError:
    import ice_peer
    from gateway import FakeGateway
    from ovpn_lab import OpenVPNServer, ServerLab

STUN_PORT = 8743
PUBLIC_PORT = ice_peer.PUBLIC_PORT
WAN_NET = "203.0.113.{}"
STUN_ADDR = WAN_NET.format(1)
STUN_ALT_ADDR = WAN_NET.format(2)
BLACKHOLE_ADDR = WAN_NET.format(3)
CLIENT_WAN = WAN_NET.format(10)
CLIENT_WITHOUT_NAT = WAN_NET.format(30)
DEVICE_WAN = WAN_NET.format(20)
CLIENT_LAN = "10.231.71.{}"
CLIENT_CGN = "100.64.0.{}"
DEVICE_CGN = "100.64.1.{}"
CLIENT_KINDS = ("public", "cone", "symmetric", "double")
DEVICE_KINDS = ("public", "cone", "symmetric", "double", "forward")
MOVED_WAN = WAN_NET.format(11)
RENUMBERED_WAN = {"client": WAN_NET.format(12), "device": WAN_NET.format(22)}
WAN_BRIDGE_MAC = "02:00:cb:00:71:01"
MOVED_LAN = "10.231.74.{}"
DEVICE_LAN = "10.231.72.{}"
TUNNEL_NET = "10.231.73.0"
SERVER_DEV = "vnatsrv0"
PEER_MODES = {
    "ice": ["ice"],
    "public": ["public"],
    "refuse": ["refuse"],
    "refuse-first": ["refuse", "ice"],
    "mute": ["mute"],
    "hostile-index": ["hostile-index"],
    "hostile-hostname": ["hostile-hostname"],
    "hostile-linefeed": ["hostile-linefeed"],
}
REFUSAL_MESSAGE = ice_peer.REFUSAL_MESSAGE
FORBIDDEN = "trelvpn"
HERE = os.path.dirname(os.path.abspath(__file__))
TURNSERVER = "/usr/bin/turnserver"
RELAY_USER = "vsase-relay"
RELAY_PASSWORD = "relay-lab-pw-7Qm2x"
RELAY_REALM = "relay.lab.invalid"
# Peers the relay cannot reach: every LAN of the lab, behind its routers.
RELAY_DENIED_PEERS = ["10.0.0.0-10.255.255.255", "100.64.0.0-100.127.255.255"]
PYTHON = "/usr/bin/python3"


def modesOf(peer_mode):
    """A preset name, or a list of per-attempt modes (the last repeats)."""
    if isinstance(peer_mode, str):
        if peer_mode not in PEER_MODES:
            raise ValueError("unknown peer_mode %r" % peer_mode)
        return PEER_MODES[peer_mode]
    modes = list(peer_mode)
    bad = [m for m in modes if m not in ice_peer.MODES]
    if not modes or bad:
        raise ValueError("bad peer modes %r" % modes)
    return modes


class NatLab(ServerLab):
    def __init__(self, workdir=None, symmetric=False, peer_mode="ice",
                 accounts=None, strict_mac=True, client_nat=True, stun_alt=False,
                 blackhole=False, client_kind=None, device_kind=None, same_lan=False,
                 loss=0.0, relay=False):
        self.modes = modesOf(peer_mode)
        self.relay = relay
        self.relay_user, self.relay_password = RELAY_USER, RELAY_PASSWORD
        self.stun_alt_addr = STUN_ALT_ADDR if stun_alt else None
        self.blackhole_addr = BLACKHOLE_ADDR if blackhole else None
        self.clientKind = client_kind or (
            "public" if not client_nat else "symmetric" if symmetric else "cone")
        self.deviceKind = device_kind or "cone"
        self.sameLan = same_lan
        self.loss = loss
        if self.clientKind not in CLIENT_KINDS or self.deviceKind not in DEVICE_KINDS:
            raise ValueError("unknown NAT kind %r/%r" % (self.clientKind, self.deviceKind))
        if same_lan and (self.clientKind, self.deviceKind) != ("cone", "cone"):
            raise ValueError("same_lan puts both sides behind one cone NAT")
        if loss and self.clientKind == "public":
            raise ValueError("loss is staged on the client's router")
        self.symmetric = self.clientKind == "symmetric"
        self.clientNat = self.clientKind != "public"
        if FORBIDDEN in (workdir or "").lower():
            # Lab command lines name it; the client kills what matches.
            raise ValueError("lab directory must not contain %r" % FORBIDDEN)
        super().__init__(workdir, "vnatlab-", accounts, strict_mac)
        self.proto = "udp"
        # The device router's WAN address: nothing answers there until the
        # peer opens a path.
        self.server_host = CLIENT_WAN if same_lan else DEVICE_WAN
        self.stun_addr = STUN_ADDR
        self.cloud_addr = STUN_ADDR
        self.stun_port = STUN_PORT
        self.client_addr = CLIENT_LAN.format(2) if self.clientNat else CLIENT_WITHOUT_NAT
        self.client_public = CLIENT_WAN if self.clientNat else CLIENT_WITHOUT_NAT
        if same_lan:
            self.device_addr, self.device_public = CLIENT_LAN.format(3), CLIENT_WAN
        elif self.deviceKind == "public":
            self.device_addr = self.device_public = DEVICE_WAN
        else:
            self.device_addr, self.device_public = DEVICE_LAN.format(2), DEVICE_WAN
        self.peer_socket = os.path.join(self.workdir, "ice-peer.sock")
        self.peer_log = os.path.join(self.workdir, "ice-peer.log")
        self.server = None

    def build(self):
        self.buildTopology()
        self.makeServer()
        self.startStun()
        self.startPeer()
        if self.deviceKind in ("public", "forward"):
            self.server.start()

    def makeServer(self):
        """Files only: the ICE peer starts it once a path is punched."""
        self.client_mac = self.client_ns.mac("eth0")
        self.server = OpenVPNServer(
            self.net, self.device_ns, os.path.join(self.workdir, "ovpn"),
            proto=self.proto, port=PUBLIC_PORT, local=self.device_addr,
            accounts=self.accounts, macs=self.accepted_macs(), dev=SERVER_DEV,
            tunnel_net=TUNNEL_NET, sans=[DEVICE_WAN])
        self.server_tunnel_ip = self.server.tunnel_ip
        self.serverSettings = os.path.join(self.workdir, "device-server.json")
        with open(self.serverSettings, "w") as f:
            json.dump({"argv": self.server.argv() + [
                "--log-append", self.server.log_path],
                "log": self.server.log_path}, f)

    def gateway(self, scenario, state_dir, **options):
        """A FakeGateway (not yet started: use it with `with`) on the wan at
        cloud_addr; options as FakeGateway takes them (port, untrusted)."""
        return FakeGateway(scenario, state_dir=state_dir, netns=self.wan_ns.name,
                           host=self.cloud_addr, **options)

    def buildTopology(self):
        net = self.net
        self.wan_ns = net.namespace("wan")
        # A fixed MAC: a bridge without one takes its lowest port's, which
        # changes when a router joins later (move_client), and the routers'
        # neighbour entries for the wan then point nowhere for a while.
        self.wan_ns.ip("link", "add", "br0", "address", WAN_BRIDGE_MAC, "type", "bridge")
        self.wan_ns.addr("br0", STUN_ADDR + "/24")
        self.wan_ns.link_up("br0")
        if self.stun_alt_addr:
            self.wan_ns.addr("br0", self.stun_alt_addr + "/24")
        if self.blackhole_addr:
            self.wan_ns.addr("br0", self.blackhole_addr + "/24")
            self.wan_ns.iptables("-A", "INPUT", "-d", self.blackhole_addr, "-j", "DROP")
        if self.sameLan:
            self.buildSharedLan()
        else:
            self.client_router_ns, self.client_ns = self.side(
                "c", self.clientKind, CLIENT_WAN, CLIENT_WITHOUT_NAT, CLIENT_LAN, CLIENT_CGN)
            self.device_router_ns, self.device_ns = self.side(
                "d", self.deviceKind, DEVICE_WAN, DEVICE_WAN, DEVICE_LAN, DEVICE_CGN)
        if self.loss:
            self.stageLoss(self.client_router_ns)
        if "public" in self.modes or self.deviceKind == "forward":
            self.forwardPublicPort()

    def side(self, letter, kind, wanAddr, publicAddr, lan, cgn):
        """(router, host) of one side; the router is the host's first hop
        (None for a public host)."""
        host = "client" if letter == "c" else "device"
        if kind == "public":
            return None, self.wanHost(host, letter + "l", publicAddr)
        if kind == "double":
            carrier = self.router(letter + "cgn", letter + "g", wanAddr, cgn, False)
            router = self.innerRouter(letter + "home", carrier, cgn, lan)
        else:
            router = self.router(letter + "router", letter + "r", wanAddr, lan,
                                 kind == "symmetric")
        return router, self.lanHost(host, router, lan)

    def buildSharedLan(self):
        """Client and device on one switched LAN behind one cone router."""
        router = self.router("lrouter", "cr", CLIENT_WAN, CLIENT_LAN, False, lanBridge=True)
        self.client_router_ns = self.device_router_ns = router
        # The LAN is switched: where the host's bridged frames pass through
        # iptables (br_netfilter), its FORWARD policy must not drop them.
        router.iptables("-I", "FORWARD", "1", "-i", "lan0", "-o", "lan0", "-j", "ACCEPT")
        self.client_ns = self.bridgedHost("client", router, "lc", CLIENT_LAN.format(2))
        self.device_ns = self.bridgedHost("device", router, "ld", CLIENT_LAN.format(3))

    def bridgedHost(self, base, routerNs, port, addr):
        ns = self.net.namespace(base)
        self.net.veth(routerNs, port, None, ns, "eth0", addr + "/24")
        routerNs.ip("link", "set", port, "master", "lan0")
        ns.route("default", via=CLIENT_LAN.format(1))
        return ns

    def stageLoss(self, routerNs):
        """Random loss each way through the router, before anything else."""
        for way in ("lan0", "wan0"):
            routerNs.iptables("-I", "FORWARD", "1", "-i", way, "-m", "statistic", "--mode",
                              "random", "--probability", str(self.loss), "-j", "DROP")

    def router(self, base, wanPort, wanAddr, lan, randomPorts, lanBridge=False):
        """A NAT router on the wan; lan is its LAN's address pattern. With
        lanBridge its LAN side is a bridge lan0 (with the router's LAN
        address) that hosts join as ports."""
        ns = self.net.namespace(base)
        self.net.veth(self.wan_ns, wanPort, None, ns, "wan0", wanAddr + "/24")
        self.wan_ns.ip("link", "set", wanPort, "master", "br0")
        if lanBridge:
            ns.ip("link", "add", "lan0", "type", "bridge")
            ns.addr("lan0", lan.format(1) + "/24")
            ns.link_up("lan0")
        self.natRules(ns, randomPorts)
        return ns

    def innerRouter(self, base, upstreamNs, upstreamLan, lan):
        """A home router whose WAN side is a LAN of upstreamNs (a carrier's
        NAT): it masquerades as well, so the flow crosses two NATs."""
        ns = self.net.namespace(base)
        self.net.veth(upstreamNs, "lan0", upstreamLan.format(1) + "/24",
                      ns, "wan0", upstreamLan.format(2) + "/24")
        ns.route("default", via=upstreamLan.format(1))
        self.natRules(ns, False)
        return ns

    def natRules(self, ns, randomPorts):
        ns.sysctl("net.ipv4.ip_forward", 1)
        masquerade = ["POSTROUTING", "-o", "wan0", "-j", "MASQUERADE"]
        if randomPorts:
            masquerade.append("--random-fully")
        ns.iptables("-A", *masquerade, table="nat")
        ns.iptables("-P", "FORWARD", "DROP")
        ns.iptables("-A", "FORWARD", "-i", "lan0", "-o", "wan0", "-j", "ACCEPT")
        ns.iptables("-A", "FORWARD", "-m", "conntrack", "--ctstate",
                    "ESTABLISHED,RELATED", "-j", "ACCEPT")
        ns.iptables("-A", "INPUT", "-i", "wan0", "-m", "conntrack",
                    "--ctstate", "NEW", "-j", "DROP")

    def move_client(self):
        """The client moves to another network, as a laptop does: a new link
        to a second NAT router with another public address (203.0.113.11,
        LAN 10.231.74.0/24) becomes its default route, and the old link goes
        down. The interface, its MAC and its address change with it."""
        router = self.router("crouter2", "cr2", MOVED_WAN, MOVED_LAN, self.symmetric)
        self.net.veth(router, "lan0", MOVED_LAN.format(1) + "/24",
                      self.client_ns, "eth1", MOVED_LAN.format(2) + "/24")
        self.client_ns.ip("link", "set", "eth0", "down")
        self.client_ns.route("default", via=MOVED_LAN.format(1))
        self.client_addr = MOVED_LAN.format(2)
        self.client_public = MOVED_WAN

    def renumber_router(self, side):
        """The router of side ("client" or "device") gets a new public
        address from its provider, as after a reboot: its WAN address goes
        (and with it every MASQUERADE mapping the kernel kept) and another
        comes (the first one again at the next call). Nothing changes on the
        host behind it. Cone routers only."""
        kind = self.clientKind if side == "client" else self.deviceKind
        if kind != "cone" or self.sameLan:
            raise ValueError("renumber_router needs a cone router of its own")
        ns = self.client_router_ns if side == "client" else self.device_router_ns
        old = self.client_public if side == "client" else self.device_public
        first = CLIENT_WAN if side == "client" else DEVICE_WAN
        # Again and again: back and forth between two addresses.
        new = RENUMBERED_WAN[side] if old == first else first
        ns.ip("addr", "del", old + "/24", "dev", "wan0")
        ns.addr("wan0", new + "/24")
        if side == "client":
            self.client_public = new
        else:
            self.device_public = new

    def lanHost(self, base, routerNs, lan):
        ns = self.net.namespace(base)
        self.net.veth(routerNs, "lan0", lan.format(1) + "/24",
                      ns, "eth0", lan.format(2) + "/24")
        ns.route("default", via=lan.format(1))
        return ns

    def wanHost(self, base, wanPort, addr):
        """A host on the wan itself: no NAT, its address is its public one."""
        ns = self.net.namespace(base)
        self.net.veth(self.wan_ns, wanPort, None, ns, "eth0", addr + "/24")
        self.wan_ns.ip("link", "set", wanPort, "master", "br0")
        ns.route("default", via=STUN_ADDR)
        return ns

    def forwardPublicPort(self):
        """A device "with a public address": its router forwards port 1194."""
        ns = self.device_router_ns
        ns.iptables("-A", "PREROUTING", "-i", "wan0", "-p", "udp", "--dport",
                    str(PUBLIC_PORT), "-j", "DNAT", "--to-destination",
                    "%s:%d" % (self.device_addr, PUBLIC_PORT), table="nat")
        ns.iptables("-A", "FORWARD", "-i", "wan0", "-o", "lan0", "-m",
                    "conntrack", "--ctstate", "DNAT", "-j", "ACCEPT")

    def startStun(self):
        d = self.workdir
        listen = ["-L", STUN_ADDR]
        if self.stun_alt_addr:
            listen += ["-L", self.stun_alt_addr]
        if self.relay:
            mode = ["--lt-cred-mech", "--user", "%s:%s" % (RELAY_USER, RELAY_PASSWORD),
                    "--realm", RELAY_REALM, "--relay-ip", STUN_ADDR, "--no-tcp-relay",
                    "--min-port", "49152", "--max-port", "49999"]
            mode += [arg for peer in RELAY_DENIED_PEERS for arg in ("--denied-peer-ip", peer)]
        else:
            mode = ["--stun-only"]
        cmd = [TURNSERVER, "-n"] + mode + listen + [
               "-p", str(STUN_PORT), "--no-tls", "--no-dtls", "--no-tcp",
               "--no-cli", "--simple-log"] + (["-v"] if self.relay else []) + [
               "--pidfile", os.path.join(d, "turnserver.pid"),
               "--log-file", os.path.join(d, "turnserver.log"),
               "--userdb", os.path.join(d, "turnserver.db")]
        self.stunProc = self.net.start(
            self.wan_ns, cmd, os.path.join(d, "turnserver.out"), "STUN server",
            lambda: self.udpListening(self.wan_ns, STUN_ADDR, STUN_PORT))

    def udpListening(self, ns, addr, port):
        out = ns.run(["ss", "-Hnlu", "src", "%s:%d" % (addr, port)]).stdout
        return bool(out.strip())

    def startPeer(self):
        cmd = [PYTHON, os.path.join(HERE, "ice_peer.py"),
               "--socket", self.peer_socket,
               "--stun", "%s:%d" % (STUN_ADDR, STUN_PORT),
               "--workdir", self.workdir,
               "--modes", ",".join(self.modes),
               "--server", self.serverSettings]
        if not self.clientNat:
            cmd.append("--accept-host")
        self.peerProc = self.net.start(
            self.device_ns, cmd, os.path.join(self.workdir, "ice-peer.out"), "ICE peer",
            self.peerListening, detail=lambda: ", see " + self.peer_log)

    def peerListening(self):
        """Its log says so; a probe connection would count as an attempt."""
        try:
            with open(self.peer_log) as f:
                return "listening on" in f.read()
        except FileNotFoundError:
            return False
