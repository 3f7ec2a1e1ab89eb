"""What a run of the client program needs around it, for the demo
(demo.py) and the benchmark (tests/bench/bench.py): a throwaway account to
run as (through "sudo"), fresh installation settings, the gateway's scenario
of one device, and the NAT lab with the gateway on its wan and a PID
namespace for the runs.

    acct, created = make_account(name)
    settings_file, settings = write_settings(workdir)
    with punch_lab(workdir, settings, user, password, tag) as (lab, gateway, holder, init):
        subprocess.run(netns.in_pid_namespace(init, [program, "-c", ...]),
                       env=sudo_env(acct.pw_name, acct.pw_uid, settings_file))
    forget_account(acct.pw_name, created)
"""

import contextlib
import json
import os
import pwd
import secrets
import shutil
import string
import subprocess

try:
    from . import netns
    from .gateway import lab_ca
    from .nat_lab import NatLab
except ImportError:
    import netns
    from gateway import lab_ca
    from nat_lab import NatLab

STATE_ROOT = "/var/lib/vorlan-sase"
BASE_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
GATEWAY_PORT = 443
DEVICE = {"VC_id": "vc-demo-1", "VCName": "Demo Lab", "SerialNum": "VCDEMO01",
          "conType": "VPNUser"}
TEXT = string.ascii_letters + string.digits


def random_text(n):
    return "".join(secrets.choice(TEXT) for _ in range(n))


def make_account(name):
    """The account name (made, with its own group and home, when missing) and
    whether it was made here."""
    try:
        return pwd.getpwnam(name), False
    except KeyError:
        subprocess.run(["useradd", "-m", "-U", "-s", "/usr/sbin/nologin", name],
                       check=True, env={"PATH": BASE_PATH})
        return pwd.getpwnam(name), True


def forget_account(name, created):
    """Removes what the client kept for the account, and the account itself
    when make_account made it."""
    try:
        home = pwd.getpwnam(name).pw_dir
    except KeyError:
        home = None
    paths = [os.path.join(STATE_ROOT, name)]
    if home:
        paths += [os.path.join(home, ".config", "vorlan-sase"),
                  os.path.join(home, ".cache", "vorlan-sase")]
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
    if created and home:
        subprocess.run(["userdel", "-r", name], capture_output=True, env={"PATH": BASE_PATH})


def sudo_env(user, uid, settings_file, **extra):
    """The environment of the program as "sudo" run by the account user
    (numbered uid) gives it, with the installation settings settings_file."""
    return {"PATH": BASE_PATH, "USER": "root", "SUDO_USER": user,
            "SUDO_UID": str(uid), "HOME": "/root", "LANG": "C.UTF-8",
            "VORLAN_SASE_SETTINGS": settings_file, **extra}


def write_settings(workdir, data=None):
    """Installation settings in workdir/settings.json, mode 0600: data, or
    for the lab's cloud with fresh secrets; returns (the file, its content)."""
    data = data or {"applicationToken": random_text(48),
                    "secretKeys": {"production": random_text(32), "QA": random_text(32),
                                   "development": random_text(32)},
                    "caBundle": lab_ca().cert}
    path = os.path.join(workdir, "settings.json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(data, f, indent=4)
    return path, data


def scenario(settings, vpn_config, user, password, tag, remote=None):
    """The gateway's scenario: one account, user, with DEVICE alone, which
    hands out vpn_config; tag names its tokens."""
    return {"applicationToken": settings["applicationToken"],
            "keyText": settings["secretKeys"]["QA"],  # a private cloud shares QA's key
            "accounts": [{"username": user, "password": password, "twoFactor": None,
                          "local": False, "devices": [DEVICE], "guestDevices": [],
                          "token": tag + "-login-token", "token2fa": tag + "-2fa-token"}],
            "deviceInfo": {DEVICE["VC_id"]: {"online": True, "status": 4}},
            "vpnConfig": {DEVICE["VC_id"]: vpn_config},
            "remoteCandidates": remote or {}}


@contextlib.contextmanager
def punch_lab(workdir, settings, user, password, tag, announce=lambda text: None, **lab_options):
    """The NAT lab (in workdir/lab, made with lab_options) whose device takes
    user and password, the gateway on its wan at GATEWAY_PORT handing that
    device out, and a PID namespace in its client namespace. Yields (lab,
    gateway, the PID namespace's holder, its first process); announce(text)
    tells each step."""
    announce("Starting the lab: namespaces, NAT routers, STUN server, device ...")
    with NatLab(os.path.join(workdir, "lab"), accounts={user: password}, **lab_options) as lab:
        announce("Starting the fake cloud gateway at %s:%d ..." % (lab.cloud_addr, GATEWAY_PORT))
        answers = scenario(settings, lab.vpn_config(), user, password, tag,
                           {"peerSocket": lab.peer_socket})
        with lab.gateway(answers, os.path.join(workdir, "gateway"), port=GATEWAY_PORT) as gw:
            holder, init = netns.pid_namespace(lab.net, lab.client_ns)
            yield lab, gw, holder, init
