"""Which shared libraries a run loads: runs that talk to neither the gateway
nor a device load neither libcurl nor libnice and GLib, and runs that encrypt
nothing no libcrypto; a run that talks to the gateway loads libcurl through
the program's HTTPS module, and only that."""

import re

import pytest

HTTPS = ("vorlan-sase-https.so", "libcurl.so")
ICE = ("vorlan-sase-ice.so", "libnice.so", "libglib-2.0.so", "libgio-2.0.so")
CRYPTO = ("vorlan-sase-crypto.so", "libcrypto.so")


def loaded(stderr):
    """File names of the libraries the dynamic loader opened (LD_DEBUG=libs)."""
    return set(re.findall(r"calling init: \S*/([^/\s]+)", stderr))


def any_of(names, libraries):
    return sorted(lib for lib in libraries for name in names if lib.startswith(name))


@pytest.mark.parametrize("args, answer", [(["-s"], None), (["-d"], None), (["-v"], None),
                                          (["--help"], None), (["-a"], "y\n")])
def test_runs_without_the_network_load_neither_module(client, args, answer):
    res = client.run_client(args, input_text=answer, env_extra={"LD_DEBUG": "libs"})
    assert res.returncode == 0, res.stdout + res.stderr[-2000:]
    libraries = loaded(res.stderr)
    assert libraries, "the loader reported no library: " + res.stderr[-2000:]
    assert any_of(HTTPS + ICE, libraries) == []
    assert any_of(CRYPTO, libraries) == []


def test_gateway_request_loads_the_https_module_alone(client):
    res = client.run_client(["-c", "-u", "alice", "-p", "x", "-g", "127.0.0.1:9", "-o", "127.0.0.1:8743"],
                            env_extra={"LD_DEBUG": "libs"})
    assert res.returncode == 1
    assert "Failed to communicate with Vorlan SASE cloud (https://127.0.0.1:9)" in res.stdout
    libraries = loaded(res.stderr)
    assert any_of(HTTPS, libraries) == ["libcurl.so.4", "vorlan-sase-https.so"]
    assert any_of(ICE, libraries) == []
