"""Throwaway PKI for the lab, made with the openssl command line.

    ca = make_ca("/tmp/x")                       # CA(cert=..., key=..., dir=...)
    cert, key = make_server_cert(ca, "/tmp/x", "gateway", sans=["DNS:gw.lab"])

Server certificates always name IP:127.0.0.1 and DNS:localhost besides the
given SANs ("IP:10.0.0.1", "DNS:host"; a bare name becomes DNS:, a bare
address IP:). With server_auth (the default) they carry
extendedKeyUsage=serverAuth, which OpenVPN's clients insist on. Keys are EC
P-256: quick to make, accepted by every TLS stack in the lab.
"""

import ipaddress
import os
import secrets
import subprocess
from collections import namedtuple

CA = namedtuple("CA", "cert key dir")

OPENSSL = "/usr/bin/openssl"
DAYS = "3650"

CA_EXTENSIONS = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = {cn}
[ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""

LEAF_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {sans}
"""


def _openssl(*args):
    subprocess.run([OPENSSL, *args], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _write(path, text, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def _new_key(path):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", path)
    os.chmod(path, 0o600)


def make_ca(directory, cn="Vorlan Lab CA"):
    """Creates ca.pem and ca.key in directory; returns CA(cert, key, dir)."""
    os.makedirs(directory, exist_ok=True)
    cert = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "ca.key")
    cnf = os.path.join(directory, "ca.cnf")
    _write(cnf, CA_EXTENSIONS.format(cn=cn))
    _new_key(key)
    _openssl("req", "-new", "-x509", "-config", cnf, "-extensions", "ext",
             "-key", key, "-out", cert, "-days", DAYS,
             "-set_serial", str(secrets.randbits(63)))
    return CA(cert, key, directory)


def _san_entry(name):
    if ":" in name and name.split(":", 1)[0] in ("DNS", "IP", "email", "URI"):
        return name
    try:
        ipaddress.ip_address(name)
        return "IP:" + name
    except ValueError:
        return "DNS:" + name


def san_list(sans=()):
    """The subjectAltName entries a server certificate gets, in order."""
    entries = ["IP:127.0.0.1", "DNS:localhost"]
    for name in sans:
        entry = _san_entry(name)
        if entry not in entries:
            entries.append(entry)
    return entries


def make_server_cert(ca, directory, name, sans=(), server_auth=True):
    """Creates <name>.pem and <name>.key in directory, signed by ca.

    The subject CN is name. Returns (cert_path, key_path)."""
    os.makedirs(directory, exist_ok=True)
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    csr = os.path.join(directory, name + ".csr")
    ext = os.path.join(directory, name + ".ext")
    text = LEAF_EXTENSIONS.format(sans=", ".join(san_list(sans)))
    if server_auth:
        text += "extendedKeyUsage = serverAuth\n"
    _write(ext, text)
    _new_key(key)
    _openssl("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + name)
    _openssl("x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key,
             "-set_serial", str(secrets.randbits(63)), "-days", DAYS,
             "-extfile", ext, "-out", cert)
    os.unlink(csr)
    return cert, key
